/*
 * Wraps the POSIX socket calls behind Channel. Sends and receives pass MSG_DONTWAIT and retry on
 * EINTR, and they turn "would block" into a zero or NOTHING result rather than an error. The
 * descriptor is closed at most once, through the -1 sentinel.
 */
#include "libs/quorl/net/Channel.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>

namespace libs::quorl::net {

namespace {

// EAGAIN and EWOULDBLOCK may be distinct values, so both are checked.
bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

Channel& Channel::operator=(Channel&& other) noexcept {
  if (this != &other) {
    // The old descriptor is closed first so that it does not leak; release() leaves other at -1,
    // so its destructor closes nothing.
    close();
    fd_ = other.release();
  }
  return *this;
}

void Channel::close() {
  if (fd_ < 0) return;
  ::close(fd_);  // the descriptor is gone even when close reports a failure
  fd_ = -1;
}

bool Channel::setConnectionOptions() {
  const int on = 1;
  return ::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
         ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

ssize_t Channel::write(const char* bytes, size_t length) {
  if (length == 0) return 0;
  for (;;) {
    // MSG_NOSIGNAL suppresses SIGPIPE for this call; MSG_DONTWAIT keeps it non-blocking whatever
    // the descriptor's mode.
    const ssize_t n = ::send(fd_, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return wouldBlock(errno) ? 0 : -1;
  }
}

ssize_t Channel::read(char* buffer, size_t capacity) {
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, capacity, MSG_DONTWAIT);
    if (n > 0) return n;
    // recv returning 0 is the peer's orderly shutdown; NOTHING (also 0) is returned only for
    // would-block.
    if (n == 0) return END_OF_STREAM;
    if (errno == EINTR) continue;
    return wouldBlock(errno) ? NOTHING : FAILED;
  }
}

bool Channel::shutdownWrite() { return fd_ >= 0 && ::shutdown(fd_, SHUT_WR) == 0; }

std::optional<size_t> Channel::unacknowledgedBytes() const {
  int queued = 0;
  // A failing ioctl or a negative count yields none.
  if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<size_t>(queued);
}

void Channel::ignoreBrokenPipe() {
  static std::once_flag once;
  // call_once installs the handler once even when several threads call this.
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace libs::quorl::net
