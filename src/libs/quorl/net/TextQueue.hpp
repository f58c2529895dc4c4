#ifndef LIBS_QUORL_NET_TEXTQUEUE_HPP
#define LIBS_QUORL_NET_TEXTQUEUE_HPP

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace libs::quorl::net {

// A first-in-first-out queue of texts with two bounds: the number of texts and
// the code units of all texts together. A text that would cross either bound is
// refused, so a peer that stops reading cannot make the queue grow without end.
//
// Thread-safe: every operation may be called from any thread.
class TextQueue {
 public:
  TextQueue(size_t maxTexts, size_t maxUnits) : maxTexts_(maxTexts), maxUnits_(maxUnits) {}

  TextQueue(const TextQueue&) = delete;
  TextQueue& operator=(const TextQueue&) = delete;

  // Appends text (moved from); false, leaving the queue and text as they
  // were, when a bound would be crossed.
  bool push(std::u16string&& text);

  // Removes and returns the head; none when the queue is empty.
  std::optional<std::u16string> pop();

  // Drops every queued text.
  void clear();

  size_t size() const;

 private:
  const size_t maxTexts_;
  const size_t maxUnits_;
  mutable std::mutex mutex_;
  std::deque<std::u16string> texts_;  // guarded by mutex_
  size_t units_ = 0;                  // guarded by mutex_
};

}  // namespace libs::quorl::net

#endif
