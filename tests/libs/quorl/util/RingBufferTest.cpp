/*
 * Tests a fixed-capacity ring buffer of shared pointers. Adding past capacity drops the oldest
 * entry. Entries read by index from the oldest end and from the newest end must agree. Any index
 * outside the held entries gives null. The text form lists the entries one per line. The two
 * helpers read the whole buffer both ways, so every case checks getObject and getLastObject
 * against the same expected list.
 */
#include "libs/quorl/util/RingBuffer.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <vector>

using libs::quorl::util::RingBuffer;

namespace {

using Buffer = RingBuffer<std::u16string>;

// addObject takes shared pointers, so each literal is wrapped here before it is added.
std::shared_ptr<std::u16string> text(const char16_t* value) { return std::make_shared<std::u16string>(value); }

// The entries from the oldest, read with getObject, "null" for a missing one.
std::vector<std::u16string> oldestFirst(const Buffer& buffer) {
  std::vector<std::u16string> entries;
  for (int32_t i = 0; i < buffer.getSize(); ++i) {
    auto entry = buffer.getObject(i);
    // A stored null entry is still counted in the size; it is recorded as "null", the same word
    // toString prints for it.
    entries.push_back(entry ? *entry : u"null");
  }
  return entries;
}

// The same read from the newest end with getLastObject, reversed.
std::vector<std::u16string> oldestFirstFromTheEnd(const Buffer& buffer) {
  std::vector<std::u16string> entries;
  // getLastObject(0) is the newest entry, so walking i down from size - 1 to 0 yields the oldest
  // first and gives the same order as oldestFirst.
  for (int32_t i = buffer.getSize() - 1; i >= 0; --i) {
    auto entry = buffer.getLastObject(i);
    entries.push_back(entry ? *entry : u"null");
  }
  return entries;
}

}  // namespace

TEST(RingBufferTest, WrapsAndOverwritesTheOldestEntry) {
  struct Case {
    int32_t capacity;
    std::vector<const char16_t*> added;
    std::vector<std::u16string> held;
  };
  // With capacity 3 and seven adds a to g, only the last three, e, f and g, remain. With capacity
  // 2 and a, null, c, null, the last two are kept: c and a null entry. Capacity 0 keeps nothing.
  const Case cases[] = {
      {3, {}, {}},
      {3, {u"a", u"b"}, {u"a", u"b"}},
      {3, {u"a", u"b", u"c"}, {u"a", u"b", u"c"}},
      {3, {u"a", u"b", u"c", u"d"}, {u"b", u"c", u"d"}},
      {3, {u"a", u"b", u"c", u"d", u"e", u"f", u"g"}, {u"e", u"f", u"g"}},
      {1, {u"a", u"b", u"c"}, {u"c"}},
      {2, {u"a", nullptr, u"c", nullptr}, {u"c", u"null"}},
      {0, {u"a", u"b"}, {}},
  };
  for (const auto& c : cases) {
    Buffer buffer(c.capacity);
    for (const char16_t* value : c.added) buffer.addObject(value ? text(value) : nullptr);
    EXPECT_EQ(buffer.getMaxSize(), c.capacity);
    EXPECT_EQ(buffer.getSize(), static_cast<int32_t>(c.held.size()));
    EXPECT_EQ(oldestFirst(buffer), c.held) << c.capacity << " " << c.added.size();
    EXPECT_EQ(oldestFirstFromTheEnd(buffer), c.held) << c.capacity << " " << c.added.size();
    // The size itself and both int extremes are outside, so negative or large indices give null
    // and do not wrap around.
    for (int32_t outside : {-1, buffer.getSize(), INT32_MIN, INT32_MAX}) {
      EXPECT_EQ(buffer.getObject(outside), nullptr);
      EXPECT_EQ(buffer.getLastObject(outside), nullptr);
    }
  }
}

TEST(RingBufferTest, TextFormAndReplacingTheNewest) {
  Buffer buffer(3);
  EXPECT_EQ(buffer.toString(), u"RingBuffer:\n");
  for (const char16_t* value : {u"a", u"b", u"c", u"d"}) buffer.addObject(text(value));
  EXPECT_EQ(buffer.toString(), u"RingBuffer:\n  b\n  c\n  d\n");

  // setLastObject overwrites the newest slot in place; the oldest entry and the size stay as they
  // were.
  buffer.setLastObject(text(u"x"));
  EXPECT_EQ(*buffer.getLastObject(0), u"x");
  EXPECT_EQ(*buffer.getObject(0), u"b");
  buffer.setLastObject(nullptr);
  EXPECT_EQ(buffer.toString(), u"RingBuffer:\n  b\n  c\n  null\n");
  EXPECT_EQ(buffer.getSize(), 3);

  // Entries that are not strings are printed as their value, so -7 keeps its sign.
  RingBuffer<int> numbers(2);
  numbers.addObject(std::make_shared<int>(-7));
  EXPECT_EQ(numbers.toString(), u"RingBuffer:\n  -7\n");
}

TEST(RingBufferTest, RemoveAllStartsAfreshAndEmptyBuffersIgnoreReplacement) {
  Buffer buffer(3);
  buffer.setLastObject(text(u"ignored"));  // empty: nothing to replace
  EXPECT_EQ(buffer.getSize(), 0);

  for (const char16_t* value : {u"a", u"b", u"c", u"d", u"e"}) buffer.addObject(text(value));
  // removeAll empties the buffer but keeps its capacity. The four adds that follow drop p, just as
  // in a new buffer.
  buffer.removeAll();
  EXPECT_EQ(buffer.getSize(), 0);
  EXPECT_EQ(buffer.getMaxSize(), 3);
  EXPECT_EQ(buffer.getObject(0), nullptr);
  for (const char16_t* value : {u"p", u"q", u"r", u"s"}) buffer.addObject(text(value));
  EXPECT_EQ(oldestFirst(buffer), (std::vector<std::u16string>{u"q", u"r", u"s"}));

  Buffer none(0);
  none.addObject(text(u"a"));
  none.setLastObject(text(u"b"));
  EXPECT_EQ(none.getSize(), 0);
  EXPECT_EQ(none.getLastObject(0), nullptr);
  EXPECT_EQ(none.toString(), u"RingBuffer:\n");

  // A negative capacity is rejected when the buffer is built, while 0 is allowed.
  EXPECT_THROW(Buffer(-1), std::invalid_argument);
}
