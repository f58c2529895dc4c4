#ifndef STORELOG_HPP
#define STORELOG_HPP

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "StoreFileSystem.hpp"

// The store's log: time-stamped lines appended to a plain text file under
// "logs", filed by date as logs/YYYY/MM/DD/<unique id>.xml. A new file is
// started by the first line written more than ROTATION_TIME ms after the
// current file was opened.
//
// Each line is "YYYY.MM.DD HH:MM:SS: " (local time), the text, and a line
// feed unless the text ends with one. A line is written when
// 1 <= threshold <= level (the Debugger's threshold) and reaches the file
// before append returns. Every call is also echoed to the Debugger's output
// at level 1. The text is written as given: callers hand in client and
// stored text already masked and escaped through LogText, each as its own
// layout needs (a second, textual masking of the finished line would hide
// parts of values and texts that the reader had read as such).
//
// Log files are created readable and writable by their owner only.
//
// Thread affinity: one thread at a time (the main thread while the store
// opens, the dispatcher thread afterwards); no locks.
class StoreLog {
 public:
  static constexpr int64_t ROTATION_TIME = 3600000;
  static constexpr std::u16string_view LOG_DIRECTORY = u"logs";

  // root is put in front of every path: empty for the working directory,
  // otherwise a directory path ending with "/". Files are reached through fs.
  explicit StoreLog(std::u16string root, std::shared_ptr<StoreFileSystem> fs = StoreFileSystem::local());
  // Closes the file without writing a line.
  ~StoreLog();

  StoreLog(const StoreLog&) = delete;
  StoreLog& operator=(const StoreLog&) = delete;

  // Makes "logs" when it is missing and opens the first log file. Returns
  // none on success, else a one-line message for standard error.
  std::optional<std::string> open();

  // Logs the text at the level (see the class comment). A missing text is
  // echoed as "null" and never written. After a failed rotation nothing more
  // is written for the rest of the run; a failed write is reported on
  // standard error and the next call tries again.
  void append(const std::optional<std::u16string>& text, int32_t level);

  // Closes the current file; a failure is reported on standard error. The
  // log stays closed.
  void close();

  bool isOpen() const { return file_ != nullptr; }

  // The current file's path relative to the root ("" when none is open).
  const std::u16string& getPath() const { return path_; }

  // When the current file was opened, in ms since the epoch.
  int64_t getInitTime() const { return initTime_; }

  // Makes base/YYYY, base/YYYY/MM and base/YYYY/MM/DD from the first eight
  // characters of id, each when it is missing, and returns
  // base/YYYY/MM/DD/id; none when an argument is missing, the id is shorter
  // than eight characters, or a directory cannot be made.
  std::optional<std::u16string> createLogDirectory(const std::optional<std::u16string>& base,
                                                   const std::optional<std::u16string>& id) const;


 private:
  // Opens a new file named after a fresh unique id; none on success, else
  // the reason.
  std::optional<std::string> openFile();
  // Closes the current file; false when the system reports a failure.
  bool closeFile();

  std::u16string root_;
  std::shared_ptr<StoreFileSystem> fs_;
  std::unique_ptr<StoreFileSystem::AppendFile> file_;
  std::u16string path_;
  int64_t initTime_ = 0;
};

#endif
