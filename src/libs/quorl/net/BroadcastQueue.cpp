#include "libs/quorl/net/BroadcastQueue.hpp"

#include <algorithm>

#include "libs/quorl/net/Protocol.hpp"
#include "libs/quorl/net/TextQueue.hpp"

namespace libs::quorl::net {

bool BroadcastQueue::push(std::u16string&& text, const std::optional<std::u16string>& sender) {
  Room& room = sender ? senders_ : notices_;
  // Moving the text into the shared block keeps its buffer, and so its size.
  const size_t bytes = TextQueue::allocatedBytes(text.capacity()) + (sender ? sender->capacity() * 2 : 0);
  if (room.texts >= MAX_TEXTS || bytes > MAX_BYTES - std::min(room.bytes, MAX_BYTES)) return false;
  if (sender) {
    auto [at, added] = perSender_.try_emplace(*sender, 0);
    if (at->second >= MAX_PER_SENDER) return false;
    ++at->second;
  }
  ++room.texts;
  room.bytes += bytes;
  const size_t wireBytes = Protocol::encodedSize(text);
  (sender ? senderTexts_ : noticeTexts_).push_back({{shareText(std::move(text)), wireBytes}, bytes, sender});
  return true;
}

BroadcastQueue::Broadcast BroadcastQueue::pop() {
  if (!noticeTexts_.empty()) return take(noticeTexts_, notices_);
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
}

size_t BroadcastQueue::queuedFrom(const std::u16string& sender) const {
  const auto at = perSender_.find(sender);
  return at == perSender_.end() ? 0 : at->second;
}

}  // namespace libs::quorl::net
