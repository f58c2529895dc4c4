#ifndef LIBS_QUORL_UTIL_RINGBUFFER_HPP
#define LIBS_QUORL_UTIL_RINGBUFFER_HPP

#include <concepts>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "libs/quorl/util/Text.hpp"

namespace libs::quorl::util {

// Holds up to a fixed number of entries in the order they were added; once
// full, each new entry replaces the oldest. Entries are held by reference
// (std::shared_ptr<T>); a missing entry (nullptr) is an entry like any other.
//
// Slots are reused in circular order: while the buffer is not full, entry i
// (from the oldest) sits in slot i; once full, the oldest sits in slot
// offset, the newest in the slot before it. offset is kept below the
// capacity, so it never overflows however many entries pass through.
//
// A buffer of capacity 0 holds nothing: addObject ignores the entry.
//
// Thread affinity: none; one thread at a time.
template <typename T>
class RingBuffer {
 public:
  using Entry = std::shared_ptr<T>;

  // Throws std::invalid_argument for a negative capacity.
  explicit RingBuffer(int32_t capacity) : objects_(slotsFor(capacity)) {}

  // Adds entry as the newest, replacing the oldest when the buffer is full.
  void addObject(Entry entry) {
    const int32_t capacity = getMaxSize();
    if (capacity == 0) return;
    if (size_ == capacity) {
      objects_[static_cast<size_t>(offset_)] = std::move(entry);
      offset_ = offset_ + 1 == capacity ? 0 : offset_ + 1;
    } else {
      objects_[static_cast<size_t>(size_)] = std::move(entry);
      ++size_;
    }
  }

  // The entry i places from the oldest (0 is the oldest); none when i lies
  // outside 0 .. getSize() - 1.
  Entry getObject(int32_t i) const {
    if (i < 0 || i >= size_) return nullptr;
    return objects_[slot(i)];
  }

  // The entry i places from the newest (0 is the newest); none when i lies
  // outside 0 .. getSize() - 1.
  Entry getLastObject(int32_t i) const {
    if (i < 0 || i >= size_) return nullptr;
    return objects_[slot(size_ - 1 - i)];
  }

  // Replaces the newest entry; an empty buffer ignores the call.
  void setLastObject(Entry entry) {
    if (size_ == 0) return;
    objects_[slot(size_ - 1)] = std::move(entry);
  }

  int32_t getSize() const { return size_; }
  int32_t getMaxSize() const { return static_cast<int32_t>(objects_.size()); }

  // Empties every slot; the next entry goes into slot 0 again.
  void removeAll() {
    for (auto& object : objects_) object.reset();
    offset_ = 0;
    size_ = 0;
  }

  // "RingBuffer:\n", then per entry from the oldest two blanks, the entry's
  // text form and "\n"; a missing entry is written null. Entries have a text
  // form when T is a text, an integer or has a toString() giving a text.
  std::u16string toString() const {
    std::u16string text = u"RingBuffer:\n";
    for (int32_t i = 0; i < size_; ++i) {
      const Entry& entry = objects_[slot(i)];
      text += u"  ";
      text += entry ? textOf(*entry) : u"null";
      text += u"\n";
    }
    return text;
  }

 private:
  static size_t slotsFor(int32_t capacity) {
    if (capacity < 0) throw std::invalid_argument("RingBuffer capacity must not be negative");
    return static_cast<size_t>(capacity);
  }

  // The slot of the entry i places from the oldest, 0 <= i < size_. offset_ is
  // non-zero only while the buffer is full, so size_ is then the capacity.
  size_t slot(int32_t i) const {
    return static_cast<size_t>((static_cast<int64_t>(i) + offset_) % size_);
  }

  static std::u16string textOf(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::u16string_view>) {
      return std::u16string(std::u16string_view(value));
    } else if constexpr (std::is_same_v<T, bool>) {
      return value ? u"true" : u"false";
    } else if constexpr (std::is_integral_v<T>) {
      return Text::toText(static_cast<int64_t>(value));
    } else {
      return value.toString();
    }
  }

  std::vector<Entry> objects_;
  int32_t offset_ = 0;  // entries replaced since the buffer became full, modulo the capacity
  int32_t size_ = 0;
};

}  // namespace libs::quorl::util

#endif
