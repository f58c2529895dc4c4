#ifndef LIBS_QUORL_NET_INPUTBACKLOG_HPP
#define LIBS_QUORL_NET_INPUTBACKLOG_HPP

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace libs::quorl::net {

// A message text shared, never copied, by every queue and event that carries
// it: a broadcast is one text however many connections it goes to. A queued
// text is never none; an event's null pointer stands for none.
using SharedText = std::shared_ptr<const std::optional<std::u16string>>;

inline SharedText shareText(std::u16string text) {
  return std::make_shared<const std::optional<std::u16string>>(std::move(text));
}

// The received messages of one connection that were posted (DATA_RECEIVED)
// but not yet handled. Each posted message holds a Credit; the credit gives
// its count back when the event is destroyed, that is once it was delivered or
// dropped. While the backlog is full the connection is not read from, so a
// client that sends faster than the server handles waits in its own TCP
// window instead of filling the server's memory.
//
// Thread-safe: the serving thread takes credits, any thread returns them.
class InputBacklog : public std::enable_shared_from_this<InputBacklog> {
 public:
  // Reading stops while this many messages, or this many code units of them,
  // wait to be handled. An honest client never has more than a few in flight.
  static constexpr size_t MAX_MESSAGES = 32;
  static constexpr size_t MAX_UNITS = size_t{1} << 20;

  // One posted message's share of the backlog; move-only, returned once.
  class Credit {
   public:
    Credit() = default;
    Credit(std::shared_ptr<InputBacklog> backlog, size_t units) : backlog_(std::move(backlog)), units_(units) {}
    ~Credit() { release(); }
    Credit(Credit&& other) noexcept = default;
    Credit& operator=(Credit&& other) noexcept {
      if (this != &other) {
        release();
        backlog_ = std::move(other.backlog_);
        units_ = other.units_;
      }
      return *this;
    }
    Credit(const Credit&) = delete;
    Credit& operator=(const Credit&) = delete;

   private:
    void release() {
      if (backlog_) backlog_->give(units_);
      backlog_.reset();
    }

    std::shared_ptr<InputBacklog> backlog_;
    size_t units_ = 0;
  };

  // Counts one message of units code units until the credit goes.
  Credit take(size_t units) {
    messages_.fetch_add(1);
    units_.fetch_add(units);
    return Credit(shared_from_this(), units);
  }

  // True while reading must wait.
  bool full() const { return messages_.load() >= MAX_MESSAGES || units_.load() >= MAX_UNITS; }

  size_t messages() const { return messages_.load(); }
  size_t units() const { return units_.load(); }

 private:
  void give(size_t units) {
    units_.fetch_sub(units);
    messages_.fetch_sub(1);
  }

  std::atomic<size_t> messages_{0};
  std::atomic<size_t> units_{0};
};

}  // namespace libs::quorl::net

#endif
