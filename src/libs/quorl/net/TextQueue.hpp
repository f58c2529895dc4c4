#ifndef LIBS_QUORL_NET_TEXTQUEUE_HPP
#define LIBS_QUORL_NET_TEXTQUEUE_HPP

#include <cstddef>
#include <deque>
#include <string>

#include "libs/quorl/net/InputBacklog.hpp"

namespace libs::quorl::net {

// A first-in-first-out queue of shared texts. The queue's own texts (push)
// are bounded in number and in code units: a text that would cross either
// bound is refused, so a peer that stops reading cannot make the queue grow
// without end. Texts shared with other queues (offer, the broadcasts) are
// best-effort instead: one is taken only while the queue holds no more than a
// high-water mark of code units, and does not count against the own bounds.
//
// Not synchronised: its owner guards it (a Socket holds one lock for every
// use of its queue, which also keeps "queue only while connected" one step).
class TextQueue {
 public:
  TextQueue(size_t maxTexts, size_t maxUnits) : maxTexts_(maxTexts), maxUnits_(maxUnits) {}

  TextQueue(const TextQueue&) = delete;
  TextQueue& operator=(const TextQueue&) = delete;

  // Appends an own text (moved from); false, leaving the queue and text as
  // they were, when a bound would be crossed.
  bool push(std::u16string&& text);

  // Appends a shared text unless the queue already holds more than highWater
  // code units (own and shared together); false when it was not taken.
  bool offer(SharedText text, size_t highWater);

  // Removes and returns the head; null when the queue is empty.
  SharedText pop();

  // Drops every queued text.
  void clear();

  size_t size() const;
  // Code units of every queued text, own and shared.
  size_t units() const;

 private:
  struct Entry {
    SharedText text;
    bool own;
  };

  // Whether an own text of units fits the bounds.
  bool fits(size_t units) const;
  void add(SharedText text, bool own);

  const size_t maxTexts_;
  const size_t maxUnits_;
  std::deque<Entry> texts_;
  size_t ownTexts_ = 0;
  size_t ownUnits_ = 0;
  size_t units_ = 0;  // own and shared
};

}  // namespace libs::quorl::net

#endif
