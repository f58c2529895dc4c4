#ifndef LIBS_QUORL_UTIL_PROCESSEVENT_HPP
#define LIBS_QUORL_UTIL_PROCESSEVENT_HPP

#include <cstdint>
#include <optional>
#include <string>

namespace libs::quorl::util {

class ShellProcess;

// One report of a ShellProcess, handed straight to its ProcessListener: a
// plain value, not an event of the dispatcher. The source is the reporting
// shell; it is valid for the duration of the listener call.
class ProcessEvent {
 public:
  // A run has begun; data is the empty text.
  static constexpr int32_t STARTED = 1;
  // A run has ended; data is the exit code in decimal.
  static constexpr int32_t STOPPED = 2;
  // A line the shell wrote (without its line end), a command just sent
  // (followed by "\n"), or "Unable to initialize shell process.".
  static constexpr int32_t LINE_READ = 3;

  ProcessEvent(int32_t id, std::optional<std::u16string> data, const ShellProcess* source)
      : id_(id), data_(std::move(data)), source_(source) {}

  int32_t getID() const { return id_; }
  const std::optional<std::u16string>& getData() const { return data_; }
  const ShellProcess* getSource() const { return source_; }

  // "ProcessEvent (id=<kind>, data=[<data>], src=[<source>])"; a missing data
  // text or source is written as null, an id without a name in decimal.
  std::u16string toString() const;

 private:
  int32_t id_;
  std::optional<std::u16string> data_;
  const ShellProcess* source_;
};

}  // namespace libs::quorl::util

#endif
