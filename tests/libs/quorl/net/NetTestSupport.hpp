#ifndef TESTS_LIBS_QUORL_NET_NETTESTSUPPORT_HPP
#define TESTS_LIBS_QUORL_NET_NETTESTSUPPORT_HPP

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/quorl/net/Protocol.hpp"
#include "libs/quorl/net/Socket.hpp"
#include "libs/quorl/net/SocketEvent.hpp"
#include "libs/quorl/net/SocketListener.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator replaces malloc; it tells its own count.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace nettest {

using namespace std::chrono_literals;
using libs::quorl::net::Protocol;
using libs::quorl::net::Socket;
using libs::quorl::net::SocketEvent;
using libs::quorl::net::SocketListener;

// The bytes the allocator has handed out and not yet got back, in the whole
// process: a test that reads it twice must keep other threads quiet meanwhile.
inline size_t allocatedBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// One delivered event, copied out of the dispatcher thread.
struct Seen {
  int32_t id;
  std::shared_ptr<Socket> socket;
  std::optional<std::u16string> data;
  std::optional<std::u16string> host;
  int32_t port;
};

// Records every socket event it is handed; tests wait on it with a bound.
class Recorder : public SocketListener {
 public:
  void handleSocketEvent(const SocketEvent& e) override {
    if (onEvent) onEvent(e);
    std::lock_guard<std::mutex> guard(mutex_);
    seen_.push_back({e.getID(), e.getSocket(), e.getData(), e.getHost(), e.getPort()});
    changed_.notify_all();
  }

  // Waits (at most limit) until pred holds for the events seen so far.
  bool waitUntil(const std::function<bool(const std::vector<Seen>&)>& pred,
                 std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pred(seen_); });
  }

  // Waits for the n-th event (1-based) with this id, optionally from this socket.
  std::optional<Seen> waitFor(int32_t id, const Socket* socket = nullptr, size_t n = 1,
                              std::chrono::milliseconds limit = 10s) {
    std::optional<Seen> found;
    waitUntil(
        [&](const std::vector<Seen>& seen) {
          size_t count = 0;
          for (const Seen& s : seen) {
            if (s.id == id && (!socket || s.socket.get() == socket) && ++count == n) {
              found = s;
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> guard(mutex_);
    return seen_;
  }

  // The ids of the events of one socket, in order.
  std::vector<int32_t> idsOf(const Socket* socket) {
    std::vector<int32_t> ids;
    for (const Seen& s : seen()) {
      if (s.socket.get() == socket) ids.push_back(s.id);
    }
    return ids;
  }

  // Set before any event arrives; runs on the dispatcher thread.
  std::function<void(const SocketEvent&)> onEvent;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
};

// A blocking loopback client speaking the wire format.
class Client {
 public:
  explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  // The client's own port, as the server sees it.
  int localPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }

  bool sendBytes(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  bool sendText(const std::u16string& text) { return sendBytes(Protocol::encode(text)); }

  // Reads until count messages are decoded, the server closes or 5 s pass.
  std::vector<std::u16string> receive(size_t count) {
    std::vector<std::u16string> messages;
    char buffer[8192];
    while (messages.size() < count) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      for (auto& m : protocol_.decode(std::string_view(buffer, static_cast<size_t>(n)))) messages.push_back(m);
    }
    return messages;
  }

  // Waits (at most 5 s) until some bytes have arrived, without taking them.
  bool bytesArrived() {
    char byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK) == 1;
  }

  // Shuts the sending side down: the server reads the end of the stream.
  bool shutdownWrite() { return ::shutdown(fd_, SHUT_WR) == 0; }

  // True when the server closed the connection (end of stream within 5 s).
  bool closedByServer() {
    char buffer[8192];
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool connected_ = false;
  Protocol protocol_;
};

}  // namespace nettest

#endif
