#ifndef LIBS_QUORL_NET_BROADCASTQUEUE_HPP
#define LIBS_QUORL_NET_BROADCASTQUEUE_HPP

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "libs/quorl/net/InputBacklog.hpp"

namespace libs::quorl::net {

// The texts waiting to be handed to every connection, each with the count of
// its framed bytes (made once here, for every connection that takes it).
//
// A text comes either from a sender, named by the caller (a player), or from
// no one (the application's own notices). Each side has a room of its own of
// MAX_TEXTS texts and MAX_BYTES bytes (counted as allocated,
// TextQueue::allocatedBytes), so that senders never crowd out the notices;
// and a sender holds at most MAX_PER_SENDER texts at a time, so that one
// sender cannot crowd out the others. A text beyond a bound is refused.
// Notices go out before the senders' texts, so that senders never delay them
// either; each side leaves first in first out.
//
// Not synchronised: its owner guards it.
class BroadcastQueue {
 public:
  static constexpr size_t MAX_TEXTS = 1000;
  static constexpr size_t MAX_BYTES = size_t{4} << 20;
  static constexpr size_t MAX_PER_SENDER = 8;

  struct Broadcast {
    SharedText text;  // null when none
    size_t wireBytes = 0;
  };

  BroadcastQueue() = default;
  BroadcastQueue(const BroadcastQueue&) = delete;
  BroadcastQueue& operator=(const BroadcastQueue&) = delete;

  // Appends text (moved from) for sender, none for a notice; false, leaving
  // the queue and the text as they were, when a bound would be crossed.
  bool push(std::u16string&& text, const std::optional<std::u16string>& sender);

  // Removes and returns the head; a null text when the queue is empty.
  Broadcast pop();

  // Drops every queued text.
  void clear();

  size_t size() const { return noticeTexts_.size() + senderTexts_.size(); }
  // Texts queued for sender.
  size_t queuedFrom(const std::u16string& sender) const;

 private:
  struct Room {
    size_t texts = 0;
    size_t bytes = 0;
  };
  struct Entry {
    Broadcast broadcast;
    size_t bytes;
    std::optional<std::u16string> sender;
  };

  // Takes the head of texts, which belong to room.
  Broadcast take(std::deque<Entry>& texts, Room& room);

  std::deque<Entry> noticeTexts_;
  std::deque<Entry> senderTexts_;
  Room senders_;
  Room notices_;
  std::unordered_map<std::u16string, size_t> perSender_;
};

}  // namespace libs::quorl::net

#endif
