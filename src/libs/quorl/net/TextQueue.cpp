#include "libs/quorl/net/TextQueue.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace libs::quorl::net {

namespace {

// The chunk the allocator hands out for a request of n bytes: n plus one
// word of header, rounded up to 16 bytes, at least 32 (glibc's malloc on a
// 64-bit system; other allocators hold about as much).
size_t heapBytes(size_t n) { return std::max<size_t>(32, (n + sizeof(size_t) + 15) & ~size_t{15}); }

// Code units a string holds in place, without a buffer of its own.
constexpr size_t IN_PLACE_UNITS = 15 / sizeof(char16_t);

// The block std::make_shared allocates for a text: the control block and the
// optional string.
struct SharedBlock {
  void* vtable;
  int counts[2];
  std::optional<std::u16string> text;
};

// The entries the lists keep room for once empty; after a burst beyond it
// they give their memory back.
constexpr size_t KEPT_ENTRIES = 64;

}  // namespace

size_t TextQueue::allocatedBytes(size_t capacity) {
  size_t bytes = heapBytes(sizeof(SharedBlock)) + sizeof(Entry);
  if (capacity > IN_PLACE_UNITS) bytes += heapBytes((capacity + 1) * sizeof(char16_t));
  return bytes;
}

size_t TextQueue::allocatedBytes(const SharedText& text) {
  return allocatedBytes(text && *text ? (*text)->capacity() : 0);
}

void TextQueue::add(Entry entry) {
  if (entry.own) {
    ++ownTexts_;
    ownBytes_ += entry.bytes;
  } else {
    sharedBytes_ += entry.bytes;
    sharedWire_ += entry.wire;
  }
  texts_.push_back(std::move(entry));
  queuedPeak_ = std::max(queuedPeak_, texts_.size());
}

void TextQueue::release(const Entry& entry) {
  if (entry.own) {
    ownBytes_ -= entry.bytes;
  } else {
    sharedBytes_ -= entry.bytes;
    sharedWire_ -= entry.wire;
  }
}

bool TextQueue::push(std::u16string&& text, bool closeAfter) {
  // Moving the text into the shared block keeps its buffer, and so its size.
  const size_t bytes = allocatedBytes(text.capacity());
  if (ownTexts_ >= maxTexts_ || bytes > maxBytes_ - std::min(ownBytes_, maxBytes_)) return false;
  add({shareText(std::move(text)), bytes, 0, true, closeAfter});
  return true;
}

bool TextQueue::offer(SharedText text, size_t wireBytes, size_t limitBytes, size_t writtenOfHead) {
  const size_t bytes = allocatedBytes(text);
  if (sharedBytes_ > 0) {
    size_t ahead = sharedWire_;
    if (head_ < inProgress_.size() && !inProgress_[head_].own) {
      ahead -= std::min(writtenOfHead, inProgress_[head_].wire);
    }
    if (ahead >= limitBytes || bytes > maxSharedBytes_ - std::min(sharedBytes_, maxSharedBytes_)) return false;
  }
  add({std::move(text), bytes, wireBytes, false, false});
  return true;
}

SharedText TextQueue::pop(bool& last) {
  last = false;
  if (texts_.empty()) return nullptr;
  inProgress_.push_back(std::move(texts_.front()));
  texts_.pop_front();
  const Entry& taken = inProgress_.back();
  if (taken.own) --ownTexts_;
  last = taken.closeAfter;
  SharedText text = taken.text;
  compact();
  return text;
}

bool TextQueue::finish() {
  if (head_ == inProgress_.size()) return false;
  Entry& finished = inProgress_[head_++];
  const bool closeAfter = finished.closeAfter;
  release(finished);
  finished.text.reset();
  compact();
  return closeAfter;
}

void TextQueue::compact() {
  if (head_ == inProgress_.size()) {
    inProgress_.clear();
    head_ = 0;
  } else if (head_ >= inProgress_.size() - head_) {
    // Each entry moved here is one of at most as many as were finished
    // since the last move: linear in all.
    inProgress_.erase(inProgress_.begin(), inProgress_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  if (inProgress_.empty() && inProgress_.capacity() > KEPT_ENTRIES) std::vector<Entry>().swap(inProgress_);
  if (texts_.empty() && queuedPeak_ > KEPT_ENTRIES) {
    // A deque keeps the map it grew to; a fresh one holds one node.
    std::deque<Entry>().swap(texts_);
    queuedPeak_ = 0;
  }
}

void TextQueue::clear() {
  texts_.clear();
  inProgress_.clear();
  head_ = 0;
  compact();
  ownTexts_ = 0;
  ownBytes_ = 0;
  sharedBytes_ = 0;
  sharedWire_ = 0;
}

size_t TextQueue::size() const { return texts_.size(); }

}  // namespace libs::quorl::net
