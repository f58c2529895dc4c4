#ifndef LIBS_QUORL_NET_BROADCASTQUEUE_HPP
#define LIBS_QUORL_NET_BROADCASTQUEUE_HPP

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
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
// Announcements (announce) tell a change of one state the application keeps
// (the town crier's: who rules), each from the state before to the state
// after, and are told in the order of the changes. They take no room and no
// share and are never refused; instead, changes that wait are told together,
// from the state before the first to the state after the last, and not at
// all once that is no change. A change a sender caused waits among the
// senders' texts, in the place of the first such change not yet handed out
// (at most one such announcement waits, and later changes of any sender join
// it); a change of the application's own waits among the notices, and an
// announcement waiting among the senders' texts then moves there first, so
// that the order holds. At most MAX_ANNOUNCEMENTS wait among the notices; a
// further change joins the last of them.
//
// Not synchronised: its owner guards it.
class BroadcastQueue {
 public:
  static constexpr size_t MAX_TEXTS = 1000;
  static constexpr size_t MAX_BYTES = size_t{4} << 20;
  static constexpr size_t MAX_PER_SENDER = 8;
  static constexpr size_t MAX_ANNOUNCEMENTS = 8;

  // The text that tells the change from one state to another.
  using Compose = std::function<std::u16string(const std::u16string& from, const std::u16string& to)>;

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

  // Queues the announcement of the change from -> to (nothing when they are
  // the same), composed by compose, with the notices when notice, otherwise
  // among the senders' texts; it may join the announcements waiting, which
  // are then composed again (see the class).
  void announce(const std::u16string& from, const std::u16string& to, bool notice, const Compose& compose);

  // Removes and returns the head; a null text when the queue is empty.
  Broadcast pop();

  // Drops every queued text.
  void clear();

  size_t size() const { return noticeTexts_.size() + senderTexts_.size() + early_.size() + (late_ ? 1 : 0); }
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
    uint64_t number;  // in the order of its side
  };
  struct Announcement {
    std::u16string from;
    std::u16string to;
    Broadcast broadcast;
    uint64_t before;  // goes out ahead of the text of this number of its side, and of those after it
  };

  // Takes the head of texts, which belong to room.
  Broadcast take(std::deque<Entry>& texts, Room& room);
  // Tells the change to `to` in announcement too; false when it tells no
  // change any more.
  static bool join(Announcement& announcement, const std::u16string& to, const Compose& compose);
  // The broadcast of the text that compose makes for the change.
  static Broadcast tell(const std::u16string& from, const std::u16string& to, const Compose& compose);
  // Appends an announcement among the notices, or joins it to the last one
  // there when MAX_ANNOUNCEMENTS wait.
  void announceEarly(Announcement announcement, const Compose& compose);

  std::deque<Entry> noticeTexts_;
  std::deque<Entry> senderTexts_;
  Room senders_;
  Room notices_;
  std::unordered_map<std::u16string, size_t> perSender_;
  uint64_t nextNotice_ = 0;  // the number of the next notice
  uint64_t nextSender_ = 0;  // the number of the next sender's text
  std::deque<Announcement> early_;    // among the notices, in order
  std::optional<Announcement> late_;  // among the senders' texts
};

}  // namespace libs::quorl::net

#endif
