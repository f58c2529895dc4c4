#include "libs/quorl/net/BroadcastQueue.hpp"

#include <gtest/gtest.h>

#include <string>

#include "libs/quorl/net/Protocol.hpp"
#include "libs/quorl/util/Text.hpp"

using libs::quorl::net::BroadcastQueue;
using libs::quorl::net::Protocol;
using libs::quorl::util::Text;

namespace {

std::u16string line(int n) { return u"<msg id=\"broadcast\" message=\"" + std::u16string(size_t(n % 50), u'&') + u"\"/>"; }

}  // namespace

// A sender holds at most MAX_PER_SENDER texts; the others' texts and the
// notices are queued as before, and the sender's share comes back as its
// texts leave. The notices go out first, the senders' texts in the order
// queued.
TEST(BroadcastQueueTest, EachSenderHasAFairShare) {
  BroadcastQueue queue;
  for (size_t i = 0; i < BroadcastQueue::MAX_PER_SENDER; ++i) EXPECT_TRUE(queue.push(line(int(i)), u"flooder"));
  std::u16string refused = line(99);
  EXPECT_FALSE(queue.push(std::move(refused), u"flooder"));
  EXPECT_EQ(refused, line(99));
  EXPECT_TRUE(queue.push(u"other", u"honest"));
  EXPECT_TRUE(queue.push(u"notice", std::nullopt));
  EXPECT_TRUE(queue.push(u"second notice", std::nullopt));
  EXPECT_EQ(queue.queuedFrom(u"flooder"), BroadcastQueue::MAX_PER_SENDER);

  EXPECT_EQ(**queue.pop().text, u"notice");  // ahead of every sender's text
  EXPECT_EQ(**queue.pop().text, u"second notice");
  const BroadcastQueue::Broadcast first = queue.pop();
  ASSERT_TRUE(first.text);
  EXPECT_EQ(**first.text, line(0));
  EXPECT_EQ(first.wireBytes, Protocol::encodedSize(line(0)));
  EXPECT_TRUE(queue.push(line(1), u"flooder"));  // one left: room for one more
  EXPECT_FALSE(queue.push(line(2), u"flooder"));
  EXPECT_TRUE(queue.push(u"late notice", std::nullopt));
  EXPECT_EQ(**queue.pop().text, u"late notice");
  for (size_t i = 1; i < BroadcastQueue::MAX_PER_SENDER; ++i) queue.pop();
  EXPECT_EQ(**queue.pop().text, u"other");
  EXPECT_EQ(**queue.pop().text, line(1));
  EXPECT_EQ(queue.pop().text, nullptr);
  EXPECT_EQ(queue.queuedFrom(u"flooder"), 0u);
}

// Senders together fill at most their room; notices have a room of their own
// that the senders' texts never take.
TEST(BroadcastQueueTest, NoticesAreNeverRefusedForTheSendersRoom) {
  BroadcastQueue queue;
  for (int64_t sender = 0; sender < int64_t{BroadcastQueue::MAX_TEXTS}; ++sender) {
    ASSERT_TRUE(queue.push(u"x", u"s" + Text::toText(sender)));
  }
  EXPECT_FALSE(queue.push(u"x", u"newcomer"));
  for (size_t i = 0; i < BroadcastQueue::MAX_TEXTS; ++i) ASSERT_TRUE(queue.push(u"notice", std::nullopt));
  EXPECT_FALSE(queue.push(u"notice", std::nullopt));  // notices are bounded as well

  BroadcastQueue bytes;
  const std::u16string big(size_t{1} << 20, u'b');  // 2 MiB allocated
  EXPECT_TRUE(bytes.push(std::u16string(big), u"a"));
  EXPECT_FALSE(bytes.push(std::u16string(big), u"b"));  // the senders' room is 4 MiB
  EXPECT_TRUE(bytes.push(std::u16string(big), std::nullopt));
  bytes.clear();
  EXPECT_EQ(bytes.size(), 0u);
  EXPECT_TRUE(bytes.push(std::u16string(big), u"b"));
}
