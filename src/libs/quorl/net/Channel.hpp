#ifndef LIBS_QUORL_NET_CHANNEL_HPP
#define LIBS_QUORL_NET_CHANNEL_HPP

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace libs::quorl::net {

// Owns one TCP socket descriptor and closes it once. Reads and writes never
// block (the descriptor is put in non-blocking mode by whoever opens it) and
// never raise SIGPIPE.
//
// Thread affinity: one thread at a time (the thread that serves the connection).
class Channel {
 public:
  // Results of read besides a positive count of bytes.
  static constexpr ssize_t NOTHING = 0;
  static constexpr ssize_t END_OF_STREAM = -1;
  static constexpr ssize_t FAILED = -2;

  Channel() = default;
  explicit Channel(int fd) : fd_(fd) {}
  ~Channel() { close(); }

  Channel(Channel&& other) noexcept : fd_(other.release()) {}
  Channel& operator=(Channel&& other) noexcept;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Closes the descriptor, ignoring a failure; the channel is closed afterwards.
  void close();

  // Enables keep-alive and no-delay; false when either fails.
  bool setConnectionOptions();

  // One non-blocking write of up to length bytes: the number taken (0 when the
  // channel takes nothing now), or -1 on an I/O failure.
  ssize_t write(const char* bytes, size_t length);

  // One non-blocking read into buffer: a positive count, NOTHING, END_OF_STREAM
  // (the peer closed its side) or FAILED.
  ssize_t read(char* buffer, size_t capacity);

  // Shuts the sending side down: the peer reads the end of the stream once
  // it has every byte written before. False when that fails.
  bool shutdownWrite();

  // The bytes written that the peer has not yet acknowledged (the end of the
  // stream included, once shut down); none when the kernel does not tell.
  std::optional<size_t> unacknowledgedBytes() const;

  // Makes writes to a peer that has gone away fail with an error instead of
  // ending the process. Idempotent; any thread.
  static void ignoreBrokenPipe();

 private:
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

  int fd_ = -1;
};

}  // namespace libs::quorl::net

#endif
