#include "libs/quorl/net/BroadcastQueue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/quorl/net/Protocol.hpp"
#include "libs/quorl/util/Text.hpp"

using libs::quorl::net::BroadcastQueue;
using libs::quorl::net::Protocol;
using libs::quorl::util::Text;

namespace {

// The text of an announcement: "from>to".
std::u16string told(const std::u16string& from, const std::u16string& to) { return from + u">" + to; }

// Every text the queue hands out, in order, until it is empty.
std::vector<std::u16string> handedOut(BroadcastQueue& queue) {
  std::vector<std::u16string> texts;
  for (BroadcastQueue::Broadcast broadcast = queue.pop(); broadcast.text; broadcast = queue.pop()) {
    texts.push_back(**broadcast.text);
    EXPECT_EQ(broadcast.wireBytes, Protocol::encodedSize(texts.back()));
  }
  return texts;
}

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

// Announcements go out in the order of the changes, whoever caused them. A
// sender's change waits among the senders' texts, also beyond a full share,
// and later changes join it; the application's own change moves it ahead of
// itself among the notices, and both go before every sender's text.
TEST(BroadcastQueueTest, AnnouncementsKeepTheOrderOfTheChanges) {
  BroadcastQueue queue;
  std::vector<std::u16string> expected{u"notice", u"A>C", u"C>D"};
  for (size_t i = 0; i < BroadcastQueue::MAX_PER_SENDER; ++i) {
    ASSERT_TRUE(queue.push(line(int(i)), u"crowner"));
    expected.push_back(line(int(i)));
  }
  queue.announce(u"A", u"B", false, told);  // the crowner's share is full
  EXPECT_FALSE(queue.push(line(99), u"crowner"));
  EXPECT_TRUE(queue.push(u"other", u"honest"));
  expected.push_back(u"other");
  queue.announce(u"B", u"C", false, told);  // joins the one waiting
  EXPECT_TRUE(queue.push(u"notice", std::nullopt));
  queue.announce(u"C", u"D", true, told);
  EXPECT_EQ(queue.size(), BroadcastQueue::MAX_PER_SENDER + 4);
  EXPECT_EQ(handedOut(queue), expected);

  // A sender's change waits in the place of its first change; one that
  // leaves the state as it was before it is not told.
  queue.announce(u"A", u"B", false, told);
  queue.announce(u"B", u"A", false, told);
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_TRUE(queue.push(u"first", u"x"));
  queue.announce(u"A", u"B", false, told);
  EXPECT_TRUE(queue.push(u"second", u"y"));
  queue.announce(u"B", u"C", false, told);
  EXPECT_TRUE(queue.push(u"notice", std::nullopt));
  EXPECT_EQ(handedOut(queue), (std::vector<std::u16string>{u"notice", u"first", u"A>C", u"second"}));
  queue.announce(u"A", u"B", false, told);
  queue.clear();
  EXPECT_EQ(queue.pop().text, nullptr);
}

// Among the notices at most MAX_ANNOUNCEMENTS wait; a further change joins
// the last of them, which goes when it leaves the state as it was.
TEST(BroadcastQueueTest, AnnouncementsAmongTheNoticesAreBounded) {
  const auto state = [](size_t n) { return u"S" + Text::toText(static_cast<int64_t>(n)); };
  BroadcastQueue queue;
  const size_t changes = BroadcastQueue::MAX_ANNOUNCEMENTS + 2;
  for (size_t i = 0; i < changes; ++i) queue.announce(state(i), state(i + 1), true, told);
  std::vector<std::u16string> expected;
  for (size_t i = 0; i + 1 < BroadcastQueue::MAX_ANNOUNCEMENTS; ++i) expected.push_back(told(state(i), state(i + 1)));
  expected.push_back(told(state(BroadcastQueue::MAX_ANNOUNCEMENTS - 1), state(changes)));
  EXPECT_EQ(queue.size(), BroadcastQueue::MAX_ANNOUNCEMENTS);
  queue.announce(state(changes), state(BroadcastQueue::MAX_ANNOUNCEMENTS - 1), true, told);  // back again
  expected.pop_back();
  EXPECT_EQ(handedOut(queue), expected);
}
