#include "libs/quorl/net/Socket.hpp"

#include <gtest/gtest.h>

#include "NetTestSupport.hpp"
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "libs/quorl/net/Channel.hpp"
#include "libs/quorl/net/TextQueue.hpp"
#include "libs/quorl/net/Transfer.hpp"

using namespace libs::quorl::net;
using libs::quorl::util::EventDispatcher;
using nettest::Recorder;
using nettest::Seen;

namespace {

// The allocated size of a short text, one that needs no buffer of its own.
const size_t SHORT = TextQueue::allocatedBytes(0);

// A socket whose state the test sets; its queue takes 3 short texts unless
// told otherwise.
class TestSocket : public Socket {
 public:
  TestSocket(EventDispatcher& dispatcher, std::weak_ptr<SocketListener> listener,
             QueueBounds bounds = {3, 3 * SHORT, true})
      : Socket(dispatcher, std::move(listener), Protocol::DEFAULT_MSG_BUF_SIZE, bounds) {}
  std::u16string toString() const override { return u"test"; }
  using Socket::QueueBounds;
  using Socket::setHost;
  using Socket::setPort;
  using Socket::setStatus;
  size_t queued() const { return queuedTexts(); }
  // The close as the serving thread makes it, on a connection without a channel.
  void close() {
    Channel channel;
    Transfer transfer(getProtocol());
    closeConnection(channel, transfer);
  }
};

class SocketTest : public ::testing::Test {
 protected:
  EventDispatcher dispatcher;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<TestSocket> socket = std::make_shared<TestSocket>(dispatcher, recorder);
};

}  // namespace

TEST(SocketMessageTest, BuildsTheMsgElementWithoutEscaping) {
  using A = Socket::Attributes;
  struct Case {
    std::optional<std::u16string> id;
    A attributes;
    std::optional<std::u16string> body;
    std::u16string text;
  };
  const Case cases[] = {
      {u"ping", {}, std::nullopt, u"<msg id=\"ping\"/>"},
      {u"x", {{u"a", u"1"}, {u"b", u"2"}}, u"x", u"<msg id=\"x\" a=\"1\" b=\"2\">x</msg>"},
      {std::nullopt, {{std::nullopt, std::nullopt}}, std::nullopt, u"<msg id=\"null\" null=\"null\"/>"},
      {u"q", {{u"v", u"say \"<&>\""}}, u"", u"<msg id=\"q\" v=\"say \"<&>\"\"></msg>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Socket::buildMessage(c.id, c.attributes, c.body), c.text);
  EXPECT_EQ(Socket::buildMessage(u"ping", {}, std::nullopt).size(), 16u);
  // The builder allocates the text at its length, not more.
  const std::u16string value(70000, u'v');
  for (const std::optional<std::u16string>& body : {std::optional<std::u16string>(), std::optional(value)}) {
    const std::u16string text = Socket::buildMessage(u"broadcast", {{u"message", value}, {u"admin", u"false"}}, body);
    EXPECT_EQ(text.capacity(), text.size());
  }
}

TEST_F(SocketTest, SendOutsideConnectedPostsSendFailedWithTheText) {
  socket->setHost(u"10.0.0.1");
  socket->setPort(4000);
  for (int32_t status : {Socket::DISCONNECTED, Socket::CONNECTING, Socket::DISCONNECTING}) {
    socket->setStatus(status);
    socket->sendMessage(u"ping");
  }
  ASSERT_TRUE(recorder->waitFor(SocketEvent::SEND_FAILED, socket.get(), 3));
  for (const Seen& seen : recorder->seen()) {
    EXPECT_EQ(seen.id, SocketEvent::SEND_FAILED);
    EXPECT_EQ(seen.socket, socket);
    EXPECT_EQ(seen.data, u"<msg id=\"ping\"/>");
    EXPECT_EQ(seen.host, u"10.0.0.1");
    EXPECT_EQ(seen.port, 4000);
  }
  EXPECT_EQ(socket->queued(), 0u);
}

TEST_F(SocketTest, DisconnectOnlyLeavesAnOpenState) {
  const std::pair<int32_t, int32_t> cases[] = {{Socket::DISCONNECTED, Socket::DISCONNECTED},
                                               {Socket::CONNECTING, Socket::DISCONNECTING},
                                               {Socket::CONNECTED, Socket::DISCONNECTING},
                                               {Socket::DISCONNECTING, Socket::DISCONNECTING}};
  for (const auto& [from, to] : cases) {
    socket->setStatus(from);
    socket->disconnect();
    EXPECT_EQ(socket->getStatus(), to) << from;
    socket->disconnect();
    EXPECT_EQ(socket->getStatus(), to) << from;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(recorder->seen().empty());
}

TEST_F(SocketTest, FullQueueRefusesTheTextAndClosesTheSocket) {
  socket->setStatus(Socket::CONNECTED);
  socket->send(u"12345");
  socket->send(u"67890");
  EXPECT_EQ(socket->queued(), 2u);
  EXPECT_TRUE(socket->isConnected());
  const std::u16string longer(100, u'x');  // a buffer of its own: beyond the bytes left
  socket->send(longer);
  EXPECT_EQ(socket->getStatus(), Socket::DISCONNECTING);
  auto failed = recorder->waitFor(SocketEvent::SEND_FAILED, socket.get());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->data, longer);
}

TEST_F(SocketTest, HandlerIsKeptAsGiven) {
  EXPECT_EQ(socket->getSocketHandler(), nullptr);
  auto handler = std::make_shared<int>(7);
  socket->setSocketHandler(handler);
  EXPECT_EQ(socket->getSocketHandler(), handler);
  EXPECT_EQ(socket->getHost(), std::nullopt);
  EXPECT_EQ(socket->getPort(), -1);
  EXPECT_EQ(socket->getStatus(), Socket::DISCONNECTED);
}

TEST(SocketBlockSizeTest, OnlyValuesInRangeAreTaken) {
  const std::pair<int32_t, int32_t> cases[] = {
      {1023, 1024}, {1048577, 1024}, {4096, 4096}, {0, 4096}, {1048576, 1048576}, {1024, 1024}};
  for (const auto& [given, taken] : cases) {
    Socket::setBlockSize(given);
    EXPECT_EQ(Socket::getBlockSize(), taken) << given;
  }
}

TEST(SocketEventTest, TextForm) {
  EventDispatcher dispatcher;
  auto socket = std::make_shared<TestSocket>(dispatcher, std::weak_ptr<SocketListener>());
  std::weak_ptr<SocketListener> none;
  EXPECT_EQ(SocketEvent(SocketEvent::CONNECTED, socket, none, std::nullopt, std::nullopt, 45678).toString(),
            u"SocketEvent (id=CONNECTED, data=[null], source=[localhost:45678])");
  EXPECT_EQ(SocketEvent(SocketEvent::DATA_SENT, socket, none, u"t", u"1.2.3.4", 5).toString(),
            u"SocketEvent (id=DATA_SENT, data=[t], source=[1.2.3.4:5])");
  EXPECT_EQ(SocketEvent(SocketEvent::UNKNOWN_EVENT, nullptr, none, std::nullopt, u"h", 5).toString(),
            u"SocketEvent (id=UNKNOWN_EVENT, data=[null], source=[localhost:null])");
  EXPECT_EQ(SocketEvent::nameOf(12), u"INVALID_PACKET");
  EXPECT_EQ(SocketEvent::nameOf(13), u"UNKNOWN_EVENT");
}

TEST(TextQueueTest, BoundsRefuseWithoutLosingTheText) {
  TextQueue queue(2, 2 * SHORT, SIZE_MAX);
  std::u16string a = u"abc", b(8, u'b'), c = u"de", d = u"x";
  EXPECT_TRUE(queue.push(std::move(a)));
  EXPECT_FALSE(queue.push(std::move(b)));  // a buffer of its own: more than the bytes left
  EXPECT_EQ(b, std::u16string(8, u'b'));
  EXPECT_TRUE(queue.push(std::move(c)));
  EXPECT_FALSE(queue.push(std::move(d)));  // 3 texts
  EXPECT_EQ(*queue.pop(), u"abc");
  EXPECT_FALSE(queue.push(std::move(d)));  // the text in progress still counts
  queue.finish();
  EXPECT_TRUE(queue.push(std::move(d)));
  queue.clear();
  EXPECT_EQ(queue.pop(), nullptr);
  EXPECT_EQ(queue.ownBytes(), 0u);
  EXPECT_TRUE(queue.push(u"zz"));
}

// Texts count at what the allocator holds for them: about two bytes per code
// unit of room, whatever the length, plus a fixed overhead.
TEST(TextQueueTest, TextsCountAsAllocated) {
  EXPECT_EQ(TextQueue::allocatedBytes(7), SHORT);  // held in place
  for (size_t capacity : {size_t{8}, size_t{80}, size_t{1} << 20}) {
    const size_t bytes = TextQueue::allocatedBytes(capacity);
    EXPECT_GE(bytes, SHORT + 2 * capacity) << capacity;
    EXPECT_LE(bytes, SHORT + 2 * capacity + 48) << capacity;
  }
  std::u16string text(100, u't');
  text.reserve(1000);
  const size_t capacity = text.capacity();
  EXPECT_EQ(TextQueue::allocatedBytes(shareText(std::u16string(text))), TextQueue::allocatedBytes(100));
  EXPECT_EQ(TextQueue::allocatedBytes(shareText(std::move(text))), TextQueue::allocatedBytes(capacity));
  text.assign(100, u't');
  text.reserve(1000);
  TextQueue queue(SIZE_MAX, SIZE_MAX, SIZE_MAX);
  ASSERT_TRUE(queue.push(std::move(text)));
  EXPECT_GE(queue.ownBytes(), 2000u);  // the room reserved, not the 100 units used
}

// A connection's bound takes two of the longest replies, one in progress and
// one queued, but not a third.
TEST(TextQueueTest, TwoOfTheLongestOwnTextsFit) {
  TextQueue queue(SIZE_MAX, Socket::MAX_QUEUED_BYTES, SIZE_MAX);
  const std::u16string longest(Socket::MAX_QUEUED_UNITS, u'l');
  EXPECT_TRUE(queue.push(std::u16string(longest)));
  ASSERT_TRUE(queue.pop());
  EXPECT_TRUE(queue.push(std::u16string(longest)));
  EXPECT_FALSE(queue.push(std::u16string(longest)));
  EXPECT_LE(queue.ownBytes(), Socket::MAX_QUEUED_BYTES);
}

// Broadcasts are taken while the framed bytes of those ahead of them stay
// below the limit, whatever the own texts queued or in progress: short lines
// handed out behind a long reply of its own are all taken. What is written of
// the oldest broadcast in progress is no longer ahead.
TEST(TextQueueTest, SharedTextsAreTakenWhileTheBroadcastsAheadAreFewBytes) {
  constexpr size_t LIMIT = 4000;
  TextQueue queue(SIZE_MAX, SIZE_MAX, SIZE_MAX);
  const SharedText broadcast = shareText(u"0123456789");
  ASSERT_TRUE(queue.push(std::u16string(100000, u'r')));          // a long reply of its own
  ASSERT_TRUE(queue.pop());                                       // in progress
  ASSERT_TRUE(queue.push(std::u16string(100000, u'q')));          // and another queued
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(queue.offer(broadcast, 100, LIMIT, 0)) << i;  // 0 to 3900 ahead
  EXPECT_FALSE(queue.offer(broadcast, 100, LIMIT, 0));            // 4000 ahead
  EXPECT_FALSE(queue.offer(broadcast, 100, LIMIT, 60000));        // what is written of the reply is not ahead
  queue.clear();

  EXPECT_TRUE(queue.offer(broadcast, 5000, LIMIT, 0));            // none held: any one is taken
  queue.clear();
  EXPECT_TRUE(queue.offer(broadcast, 3000, LIMIT, 0));
  EXPECT_TRUE(queue.offer(broadcast, 0, LIMIT, 0));               // an empty text: no bytes
  EXPECT_TRUE(queue.offer(broadcast, 999, LIMIT, 0));             // 3000 ahead
  EXPECT_TRUE(queue.offer(broadcast, 1, LIMIT, 0));               // 3999 ahead
  EXPECT_FALSE(queue.offer(broadcast, 1, LIMIT, 0));              // 4000 ahead
  EXPECT_EQ(queue.pop(), broadcast);                              // the same text, not a copy
  EXPECT_FALSE(queue.offer(broadcast, 1, LIMIT, 0));              // in progress, none of it written
  EXPECT_TRUE(queue.offer(broadcast, 1, LIMIT, 1));               // 1 byte of it written: 3999 ahead
  EXPECT_FALSE(queue.offer(broadcast, 1, LIMIT, 1));              // 4000 ahead
  ASSERT_TRUE(queue.pop());                                       // two in progress, the oldest still 1 byte written
  EXPECT_FALSE(queue.offer(broadcast, 1, LIMIT, 1));
  EXPECT_TRUE(queue.offer(broadcast, 1, LIMIT, 3000));            // the oldest written whole: 1001 ahead
  queue.finish();                                                 // the oldest done: 1002 ahead
  EXPECT_TRUE(queue.offer(broadcast, 2998, LIMIT, 0));            // the empty one is the oldest now
  EXPECT_FALSE(queue.offer(broadcast, 1, LIMIT, 0));              // 4000 ahead
  queue.clear();
  EXPECT_EQ(queue.sharedBytes(), 0u);
}

// An own text may be the connection's last: finishing it says so, and only it.
TEST(TextQueueTest, TheLastTextIsMarked) {
  TextQueue queue(SIZE_MAX, SIZE_MAX, SIZE_MAX);
  ASSERT_TRUE(queue.push(u"reply"));
  ASSERT_TRUE(queue.offer(shareText(u"chat"), 4, 20000, 0));
  ASSERT_TRUE(queue.push(u"last", true));
  ASSERT_TRUE(queue.offer(shareText(u"more chat"), 9, 20000, 0));
  std::vector<std::pair<std::u16string, bool>> finished;
  while (const SharedText text = queue.pop()) finished.emplace_back(**text, queue.finish());
  EXPECT_EQ(finished, (std::vector<std::pair<std::u16string, bool>>{
                          {u"reply", false}, {u"chat", false}, {u"last", true}, {u"more chat", false}}));
  EXPECT_FALSE(queue.finish());
}

// Texts in progress finish in the order taken, each once, however many are in
// progress and however taking and finishing interleave (the finished ones are
// removed together now and then).
TEST(TextQueueTest, TextsInProgressFinishInOrderWhateverTheirNumber) {
  constexpr size_t COUNT = 5000;
  TextQueue queue(SIZE_MAX, SIZE_MAX, SIZE_MAX);
  std::vector<bool> marks;  // every seventh own text is marked: finish tells which
  for (size_t i = 0; i < COUNT; ++i) {
    if (i % 3 == 0) {
      ASSERT_TRUE(queue.offer(shareText(u"shared"), 10, SIZE_MAX, 0));
      marks.push_back(false);
    } else {
      marks.push_back(i % 7 == 0);
      ASSERT_TRUE(queue.push(u"own", marks.back()));
    }
  }
  size_t taken = 0, finished = 0;
  for (size_t round = 1; finished < COUNT; ++round) {
    for (size_t n = 0; n < round && taken < COUNT; ++n, ++taken) ASSERT_TRUE(queue.pop());
    const size_t finishes = taken == COUNT ? COUNT - finished : round / 2;
    for (size_t n = 0; n < finishes; ++n, ++finished) ASSERT_EQ(queue.finish(), marks[finished]) << finished;
    ASSERT_EQ(queue.inProgress(), taken - finished);
  }
  EXPECT_FALSE(queue.finish());
  EXPECT_EQ(queue.ownBytes(), 0u);
  EXPECT_EQ(queue.sharedBytes(), 0u);
}

// After a burst the queue gives back the room its lists took for it: what it
// holds once empty does not grow with the burst.
TEST(TextQueueTest, ABurstsRoomIsGivenBack) {
  TextQueue queue(SIZE_MAX, SIZE_MAX, SIZE_MAX);
  ASSERT_TRUE(queue.push(u"first"));
  queue.pop();
  queue.finish();
  const size_t before = nettest::allocatedBytes();
  for (size_t i = 0; i < 20000; ++i) ASSERT_TRUE(queue.push(u"<msg id=\"ping\"/>"));
  while (queue.pop()) {
  }
  for (size_t i = 0; i < 20000; ++i) queue.finish();
  EXPECT_EQ(queue.inProgress(), 0u);
  EXPECT_LE(nettest::allocatedBytes(), before + 4096);
}

// A transfer holds framed bytes only while texts are in progress, and then
// about what they need, not a whole block.
TEST(TransferTest, FramedBytesAreHeldOnlyWhileTextsAreInProgress) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  Channel channel(fds[0]);
  Protocol protocol;
  Transfer transfer(protocol);
  std::vector<SharedText> texts{shareText(u"<msg id=\"one\"/>"), shareText(u"<msg id=\"two\"/>")};
  size_t next = 0, ready = 1;  // the texts handed out so far, and those that may be
  const Transfer::NextText take = [&](bool& last) {
    last = false;
    return next < ready ? texts[next++] : nullptr;
  };
  const int32_t block = Socket::MAX_BLOCK_SIZE;
  const std::string filler(65536, 'f');
  const size_t idle = nettest::allocatedBytes();
  transfer.send(channel, block, take);
  EXPECT_EQ(transfer.sent().size(), 1u);
  transfer.sent().clear();
  EXPECT_LE(nettest::allocatedBytes(), idle + 128);  // the lists' room for one text
  EXPECT_FALSE(transfer.send(channel, block, take).active);  // nothing waits
  EXPECT_LE(nettest::allocatedBytes(), idle + 128);

  // The peer takes nothing more: the text stays in progress with its bytes.
  while (channel.write(filler.data(), filler.size()) > 0) {
  }
  ready = 2;
  EXPECT_TRUE(transfer.send(channel, block, take).active);
  EXPECT_TRUE(transfer.sending());
  EXPECT_LE(nettest::allocatedBytes(), idle + 4096);

  // Once written, nothing stays.
  char buffer[65536];
  while (::read(fds[1], buffer, sizeof buffer) > 0) {
  }
  transfer.send(channel, block, take);
  EXPECT_FALSE(transfer.sending());
  EXPECT_EQ(transfer.sent().size(), 1u);
  transfer.sent().clear();
  EXPECT_LE(nettest::allocatedBytes(), idle + 128);
  ::close(fds[1]);
}

// The broadcasts a queue holds are bounded by their allocated size too, each
// counted in full by every queue that holds it.
TEST(TextQueueTest, SharedTextsAreBoundedByTheirAllocatedSize) {
  const SharedText broadcast = shareText(std::u16string(1000, u'b'));
  const size_t bytes = TextQueue::allocatedBytes(broadcast);
  TextQueue first(SIZE_MAX, SIZE_MAX, 2 * bytes), second(SIZE_MAX, SIZE_MAX, 2 * bytes);
  for (TextQueue* queue : {&first, &second}) {
    EXPECT_TRUE(queue->offer(broadcast, 1, SIZE_MAX, 0));
    EXPECT_TRUE(queue->offer(broadcast, 1, SIZE_MAX, 0));
    EXPECT_FALSE(queue->offer(broadcast, 1, SIZE_MAX, 0));
    EXPECT_EQ(queue->sharedBytes(), 2 * bytes);
  }
  first.pop();  // in progress: still held
  EXPECT_FALSE(first.offer(broadcast, 1, SIZE_MAX, 0));
  first.finish();
  EXPECT_TRUE(first.offer(broadcast, 1, SIZE_MAX, 0));
}

// Texts sent from another thread while the connection closes: once it is
// closed nothing stays queued; every text either went into the queue before the
// close emptied it, or was refused with SEND_FAILED.
TEST(SocketCloseTest, NothingIsQueuedAfterTheClose) {
  EventDispatcher dispatcher;
  auto recorder = std::make_shared<Recorder>();
  // The race is narrow: many rounds make it likely that one hits it.
  for (int round = 0; round < 500; ++round) {
    auto socket =
        std::make_shared<TestSocket>(dispatcher, recorder, TestSocket::QueueBounds{SIZE_MAX, SIZE_MAX, true});
    socket->setStatus(Socket::CONNECTED);
    std::atomic<bool> started{false};
    std::thread sender([&] {
      started = true;
      while (socket->getStatus() != Socket::DISCONNECTED) socket->send(u"x");
      socket->send(u"last");
    });
    while (!started) std::this_thread::yield();
    socket->disconnect();
    socket->close();
    sender.join();
    ASSERT_EQ(socket->queued(), 0u) << "round " << round;
  }
}
