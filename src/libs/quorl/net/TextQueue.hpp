#ifndef LIBS_QUORL_NET_TEXTQUEUE_HPP
#define LIBS_QUORL_NET_TEXTQUEUE_HPP

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "libs/quorl/net/InputBacklog.hpp"

namespace libs::quorl::net {

// The outgoing queue of one connection: a first-in-first-out queue of shared
// texts, and the accounting of those taken out to be written (in progress,
// oldest first) until finish() or clear(). Every text counts at the bytes the
// allocator holds for it (allocatedBytes), overhead included, for as long as
// the queue holds it or it is in progress.
//
// The queue's own texts (push, the replies) are bounded in number and in
// bytes: a text that would cross either bound is refused, so a peer that stops
// reading cannot make the queue grow without end. An own text may ask for the
// close once it is written (a last reply). Texts shared with other queues
// (offer, the broadcasts) are best-effort instead and bounded apart: one is
// taken only while the framed bytes of the shared texts ahead of it (queued,
// and the unwritten rest of those in progress) stay below a given count, and
// while those it holds stay within maxSharedBytes. A writing step writes
// texts together up to one block, so those bytes are the time the writing
// takes. The size of an own text, in progress or queued, never keeps a shared
// text out.
//
// Not synchronised: its owner guards it (a Socket holds one lock for every
// use of its queue, which also keeps "queue only while connected" one step).
class TextQueue {
 public:
  TextQueue(size_t maxTexts, size_t maxBytes, size_t maxSharedBytes)
      : maxTexts_(maxTexts), maxBytes_(maxBytes), maxSharedBytes_(maxSharedBytes) {}

  TextQueue(const TextQueue&) = delete;
  TextQueue& operator=(const TextQueue&) = delete;

  // The bytes the allocator holds for a shared text (its string's buffer and
  // the shared block, each with the allocator's own overhead) plus the
  // queue's entry for it.
  static size_t allocatedBytes(const SharedText& text);
  // The same for a text whose string has room for capacity code units.
  static size_t allocatedBytes(size_t capacity);

  // Appends an own text (moved from); false, leaving the queue and text as
  // they were, when a bound would be crossed. closeAfter marks the text after
  // which the connection closes (finish tells).
  bool push(std::u16string&& text, bool closeAfter = false);

  // Appends a shared text of wireBytes framed bytes unless the shared texts
  // ahead of it (queued, and those in progress less the writtenOfHead bytes
  // written of the oldest one in progress when that is shared) take limitBytes
  // framed bytes or more, or the shared texts held would cross
  // maxSharedBytes. A queue that holds no shared text takes any one. False
  // when it was not taken.
  bool offer(SharedText text, size_t wireBytes, size_t limitBytes, size_t writtenOfHead);

  // Removes and returns the head, which joins the texts in progress; null
  // when the queue is empty. last tells whether it was pushed with
  // closeAfter.
  SharedText pop(bool& last);
  SharedText pop() {
    bool last = false;
    return pop(last);
  }

  // The oldest text in progress was written: it counts no more, and its
  // text is let go. True when it was pushed with closeAfter. Constant time,
  // amortised: the entries finished are removed together.
  bool finish();

  // Drops every queued text and the texts in progress.
  void clear();

  // The number of queued texts (those in progress not included).
  size_t size() const;
  // The number of texts in progress.
  size_t inProgress() const { return inProgress_.size() - head_; }
  // Allocated bytes of the own texts, queued and in progress.
  size_t ownBytes() const { return ownBytes_; }
  // Allocated bytes of the shared texts, queued and in progress.
  size_t sharedBytes() const { return sharedBytes_; }

 private:
  struct Entry {
    SharedText text;
    size_t bytes = 0;  // allocatedBytes
    size_t wire = 0;   // framed bytes of a shared text; 0 for an own one
    bool own = false;
    bool closeAfter = false;
  };

  void add(Entry entry);
  // Takes the entry's bytes off the counts.
  void release(const Entry& entry);
  // Removes the finished entries at the front of inProgress_ once they are
  // as many as the rest, and gives back what the lists took for a burst once
  // they are empty.
  void compact();

  const size_t maxTexts_;
  const size_t maxBytes_;
  const size_t maxSharedBytes_;
  std::deque<Entry> texts_;
  // Oldest first, from head_ on (the entries before it are finished); one
  // block's worth at most: a few texts, or tens of thousands of short ones
  // at the largest block size.
  std::vector<Entry> inProgress_;
  size_t head_ = 0;
  size_t queuedPeak_ = 0;   // the most texts queued since the queue was last emptied
  size_t ownTexts_ = 0;     // queued
  size_t ownBytes_ = 0;     // queued and in progress
  size_t sharedBytes_ = 0;  // queued and in progress
  size_t sharedWire_ = 0;   // queued and in progress
};

}  // namespace libs::quorl::net

#endif
