/*
 * Queues broadcast texts in two rooms, notices (no sender) and senders' texts, each capped in
 * count and bytes, with a cap per sender. Announcements of a change from one name to another are
 * kept apart: those that come with a notice in early_, at most one other in late_, each
 * remembering the text number before which it was made. pop serves early announcements, notices,
 * the late announcement, then senders' texts, placing each announcement ahead of the texts queued
 * after it.
 */
#include "libs/quorl/net/BroadcastQueue.hpp"

#include <algorithm>

#include "libs/quorl/net/Protocol.hpp"
#include "libs/quorl/net/TextQueue.hpp"

namespace libs::quorl::net {

bool BroadcastQueue::push(std::u16string&& text, const std::optional<std::u16string>& sender) {
  Room& room = sender ? senders_ : notices_;
  // Moving the text into the shared block keeps its buffer, and so its size.
  const size_t bytes = TextQueue::allocatedBytes(text.capacity()) + (sender ? sender->capacity() * 2 : 0);
  // The subtraction is clamped so it cannot wrap: a room holding MAX_BYTES or more has space for
  // no text.
  if (room.texts >= MAX_TEXTS || bytes > MAX_BYTES - std::min(room.bytes, MAX_BYTES)) return false;
  if (sender) {
    // A new sender starts at zero; take erases the entry when its count falls back to zero.
    auto [at, added] = perSender_.try_emplace(*sender, 0);
    if (at->second >= MAX_PER_SENDER) return false;
    ++at->second;
  }
  ++room.texts;
  room.bytes += bytes;
  const size_t wireBytes = Protocol::encodedSize(text);
  // Numbers rise separately in each room and are compared with an announcement's before in pop.
  const uint64_t number = sender ? nextSender_++ : nextNotice_++;
  (sender ? senderTexts_ : noticeTexts_).push_back({{shareText(std::move(text)), wireBytes}, bytes, sender, number});
  return true;
}

BroadcastQueue::Broadcast BroadcastQueue::tell(const std::u16string& from, const std::u16string& to,
                                               const Compose& compose) {
  std::u16string text = compose(from, to);
  const size_t wireBytes = Protocol::encodedSize(text);
  return {shareText(std::move(text)), wireBytes};
}

bool BroadcastQueue::join(Announcement& announcement, const std::u16string& to, const Compose& compose) {
  announcement.to = to;
  if (announcement.from == announcement.to) return false;
  announcement.broadcast = BroadcastQueue::tell(announcement.from, announcement.to, compose);
  return true;
}

void BroadcastQueue::announce(const std::u16string& from, const std::u16string& to, bool notice,
                              const Compose& compose) {
  if (from == to) return;
  if (!notice) {
    if (!late_) {
      late_ = Announcement{from, to, BroadcastQueue::tell(from, to, compose), nextSender_};
    } else if (!join(*late_, to, compose)) {
      late_.reset();
    }
    return;
  }
  // The change waiting among the senders' texts came before this one.
  if (late_) {
    announceEarly(std::move(*late_), compose);
    late_.reset();
  }
  announceEarly({from, to, {}, 0}, compose);
}

void BroadcastQueue::announceEarly(Announcement announcement, const Compose& compose) {
  if (early_.size() >= MAX_ANNOUNCEMENTS) {
    // When the list is full, the newest announcement absorbs this one the same way late_ does.
    if (!join(early_.back(), announcement.to, compose)) early_.pop_back();
    return;
  }
  if (!announcement.broadcast.text) {
    announcement.broadcast = BroadcastQueue::tell(announcement.from, announcement.to, compose);
  }
  // Texts numbered from here on were queued after this announcement.
  announcement.before = nextNotice_;
  early_.push_back(std::move(announcement));
}

BroadcastQueue::Broadcast BroadcastQueue::pop() {
  // With notices 5 and 6 queued and an announcement whose before is 7, pop gives 5, 6, then the
  // announcement, then notice 7 and later ones.
  if (!early_.empty() && (noticeTexts_.empty() || noticeTexts_.front().number >= early_.front().before)) {
    Broadcast broadcast = std::move(early_.front().broadcast);
    early_.pop_front();
    return broadcast;
  }
  if (!noticeTexts_.empty()) return take(noticeTexts_, notices_);
  if (late_ && (senderTexts_.empty() || senderTexts_.front().number >= late_->before)) {
    Broadcast broadcast = std::move(late_->broadcast);
    late_.reset();
    return broadcast;
  }
  if (!senderTexts_.empty()) return take(senderTexts_, senders_);
  return {};
}

BroadcastQueue::Broadcast BroadcastQueue::take(std::deque<Entry>& texts, Room& room) {
  Entry entry = std::move(texts.front());
  texts.pop_front();
  --room.texts;
  room.bytes -= entry.bytes;
  if (entry.sender) {
    auto at = perSender_.find(*entry.sender);
    // Every queued sender's text has a count entry, so find does not miss here.
    if (--at->second == 0) perSender_.erase(at);
  }
  return std::move(entry.broadcast);
}

void BroadcastQueue::clear() {
  noticeTexts_.clear();
  senderTexts_.clear();
  senders_ = {};
  notices_ = {};
  perSender_.clear();
  early_.clear();
  late_.reset();
}

size_t BroadcastQueue::queuedFrom(const std::u16string& sender) const {
  const auto at = perSender_.find(sender);
  return at == perSender_.end() ? 0 : at->second;
}

}  // namespace libs::quorl::net
