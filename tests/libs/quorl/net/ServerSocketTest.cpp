#include "libs/quorl/net/ServerSocket.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "NetTestSupport.hpp"
#include "libs/quorl/net/InputBacklog.hpp"
#include "libs/quorl/net/ListenSocket.hpp"
#include "libs/quorl/util/Debugger.hpp"
#include "libs/quorl/xml/XMLTree.hpp"

using namespace libs::quorl::net;
using libs::quorl::util::Debugger;
using libs::quorl::util::EventDispatcher;
using nettest::Client;
using nettest::Recorder;
using nettest::Seen;
using namespace std::chrono_literals;

namespace {

constexpr int32_t CONNECTED = SocketEvent::CONNECTED;
constexpr int32_t DISCONNECTED = SocketEvent::DISCONNECTED;

class ServerSocketTest : public ::testing::Test {
 protected:
  ~ServerSocketTest() override {
    server->disconnect();
    server->join();
  }

  // Listens on a port the system picks and waits for the listening CONNECTED.
  int listen() {
    const std::vector<int32_t> ids = recorder->idsOf(server.get());
    const auto before = static_cast<size_t>(std::count(ids.begin(), ids.end(), CONNECTED));
    server->listen(0);
    EXPECT_TRUE(recorder->waitFor(CONNECTED, server.get(), before + 1));
    EXPECT_TRUE(server->isListening());
    return server->getLocalPort();
  }

  // Arms acceptance, connects a client and returns the connection made for it.
  // n counts the clients accepted in this test so far, this one included.
  std::shared_ptr<ListenSocket> connect(Client& client, size_t n) {
    server->accept();
    EXPECT_TRUE(client.connected());
    std::shared_ptr<ListenSocket> connection;
    recorder->waitUntil([&](const std::vector<Seen>& seen) {
      size_t count = 0;
      for (const Seen& s : seen) {
        if (s.id == CONNECTED && s.socket != server && ++count == n) {
          connection = std::dynamic_pointer_cast<ListenSocket>(s.socket);
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(connection);
    return connection;
  }

  EventDispatcher dispatcher;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<ServerSocket> server = std::make_shared<ServerSocket>(dispatcher, recorder);
};

const std::u16string PING = u"<msg id=\"ping\"/>";

}  // namespace

TEST_F(ServerSocketTest, ExchangesMessagesWithOneClientUntilThePeerCloses) {
  const int port = listen();
  EXPECT_EQ(server->getPort(), 0);
  EXPECT_FALSE(server->isAccepting());
  Client client(port);
  auto connection = connect(client, 1);
  ASSERT_TRUE(connection);
  EXPECT_FALSE(server->isAccepting());
  EXPECT_EQ(connection->getHost(), u"127.0.0.1");
  EXPECT_EQ(connection->getPort(), client.localPort());
  EXPECT_EQ(connection->getSocket(), server);
  EXPECT_EQ(server->toString(), u"[sockets=1, accepting=false]");
  EXPECT_EQ(connection->toString(),
            u"[host=127.0.0.1, port=" + libs::quorl::util::Text::toText(client.localPort()) + u", status=2]");

  // Two messages in one write arrive as two events, in order.
  ASSERT_TRUE(client.sendBytes(Protocol::encode(PING) + Protocol::encode(u"<msg id=\"b\">&<</msg>")));
  auto second = recorder->waitFor(SocketEvent::DATA_RECEIVED, connection.get(), 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data, u"<msg id=\"b\">&<</msg>");
  EXPECT_EQ(second->host, u"127.0.0.1");
  EXPECT_EQ(recorder->waitFor(SocketEvent::DATA_RECEIVED, connection.get())->data, PING);

  connection->sendMessage(u"pong", {{u"n", u"1"}});
  EXPECT_EQ(client.receive(1), std::vector<std::u16string>{u"<msg id=\"pong\" n=\"1\"/>"});
  auto sent = recorder->waitFor(SocketEvent::DATA_SENT, connection.get());
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->data, u"<msg id=\"pong\" n=\"1\"/>");

  const int clientPort = client.localPort();
  client.close();
  auto closed = recorder->waitFor(DISCONNECTED, connection.get());
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->host, u"127.0.0.1");
  EXPECT_EQ(closed->port, clientPort);
  std::vector<int32_t> ids = recorder->idsOf(connection.get());
  EXPECT_EQ(ids.front(), CONNECTED);
  EXPECT_EQ(ids.back(), DISCONNECTED);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), SocketEvent::RECEIVE_FAILED), 0);
  EXPECT_EQ(connection->toString(), u"[host=null, port=-1, status=0]");

  // A closed connection stays usable as an object.
  connection->disconnect();
  connection->send(PING);
  EXPECT_TRUE(recorder->waitFor(SocketEvent::SEND_FAILED, connection.get()));
}

TEST_F(ServerSocketTest, AcceptanceTakesOneClientPerArming) {
  const int port = listen();
  Client first(port);
  Client second(port);
  auto one = connect(first, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->getPort(), first.localPort());
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(server->toString(), u"[sockets=1, accepting=false]");
  auto two = connect(second, 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->getPort(), second.localPort());
}

TEST_F(ServerSocketTest, BroadcastsReachEveryClientInOrder) {
  const int port = listen();
  server->sendMessage(u"lost");  // taken while no client is connected
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (server->queuedBroadcasts() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(server->queuedBroadcasts(), 0u);
  Client a(port), b(port), c(port);
  std::vector<std::shared_ptr<ListenSocket>> connections = {connect(a, 1), connect(b, 2), connect(c, 3)};
  for (auto& connection : connections) ASSERT_TRUE(connection);
  connections[1]->sendMessage(u"own");  // queued before the broadcasts reach it
  for (const char16_t* id : {u"b1", u"b2", u"b3"}) server->sendMessage(id);
  const std::vector<std::u16string> broadcasts = {u"<msg id=\"b1\"/>", u"<msg id=\"b2\"/>", u"<msg id=\"b3\"/>"};
  EXPECT_EQ(a.receive(3), broadcasts);
  EXPECT_EQ(c.receive(3), broadcasts);
  std::vector<std::u16string> own = b.receive(4);
  ASSERT_EQ(own.size(), 4u);
  EXPECT_EQ(own[0], u"<msg id=\"own\"/>");
  for (auto& connection : connections) {
    EXPECT_TRUE(recorder->waitFor(SocketEvent::DATA_SENT, connection.get(), 3)) << "DATA_SENT per broadcast";
  }
}

// A client that reads promptly gets every broadcast, also those handed out
// while a long message of its own is being written: its own texts never count
// as being behind.
TEST_F(ServerSocketTest, ReadingClientGetsBroadcastsBehindItsOwnLongMessage) {
  Socket::setBlockSize(16384);  // some ten passes for the long message
  const int port = listen();
  Client client(port);
  auto connection = connect(client, 1);
  ASSERT_TRUE(connection);
  const std::u16string own = u"<msg id=\"own\">" + std::u16string(160000, u'o') + u"</msg>";
  connection->send(own);
  std::vector<std::u16string> expected{own};
  for (int64_t i = 0; i < 5; ++i) {
    expected.push_back(u"<msg id=\"b" + libs::quorl::util::Text::toText(i) + u"\"/>");
    EXPECT_TRUE(server->broadcast(expected.back(), u"sender" + libs::quorl::util::Text::toText(i)));
    std::this_thread::sleep_for(60ms);  // one per pass, while the long message is written
  }
  EXPECT_EQ(client.receive(6), expected);
  Socket::setBlockSize(Socket::MIN_BLOCK_SIZE);
}

// A connection's last text closes it once that text is out: a broadcast
// written ahead of it does not close it first, and what is queued behind it
// is dropped.
TEST_F(ServerSocketTest, ALastTextClosesTheConnectionOnceItIsOut) {
  const int port = listen();
  Client client(port);
  auto connection = connect(client, 1);
  ASSERT_TRUE(connection);
  const std::u16string chat = u"<msg id=\"chat\">" + std::u16string(20000, u'c') + u"</msg>";  // 20 passes
  EXPECT_TRUE(server->broadcast(chat, u"talker"));
  ASSERT_TRUE(client.bytesArrived());  // handed out, and being written
  connection->sendAndClose(u"<msg id=\"last\"/>");
  connection->send(u"<msg id=\"after\"/>");
  EXPECT_EQ(client.receive(3), (std::vector<std::u16string>{chat, u"<msg id=\"last\"/>"}));
  EXPECT_TRUE(client.closedByServer());
  ASSERT_TRUE(recorder->waitFor(DISCONNECTED, connection.get()));
  const std::vector<int32_t> ids = recorder->idsOf(connection.get());
  EXPECT_EQ(std::count(ids.begin(), ids.end(), SocketEvent::DATA_SENT), 2);
}

// A last text goes out whole before the close, over several passes when it
// does not fit what is left of the block it starts in: longer than a block,
// and a short one behind a text that ends just before the end of a block.
TEST_F(ServerSocketTest, ALastTextAcrossABlockGoesOutWhole) {
  const int port = listen();
  const size_t block = static_cast<size_t>(Socket::getBlockSize());
  std::u16string ahead = u"<msg id=\"ahead\"></msg>";
  while (Protocol::encode(ahead).size() < block - 10) ahead.insert(16, 1, u'a');
  ASSERT_EQ(Protocol::encode(ahead).size(), block - 10);
  const std::u16string longLast = u"<msg id=\"last\">" + std::u16string(3 * block, u'l') + u"</msg>";
  const std::u16string shortLast = u"<msg id=\"last\"/>";
  const std::vector<std::vector<std::u16string>> cases = {{longLast}, {ahead, shortLast}};
  size_t clients = 0;
  for (const std::vector<std::u16string>& texts : cases) {
    SCOPED_TRACE(texts.size());
    Client client(port);
    auto connection = connect(client, ++clients);
    ASSERT_TRUE(connection);
    for (size_t i = 0; i + 1 < texts.size(); ++i) connection->send(texts[i]);
    connection->sendAndClose(texts.back());
    EXPECT_EQ(client.receive(texts.size()), texts);
    EXPECT_TRUE(client.closedByServer());
    EXPECT_TRUE(recorder->waitFor(DISCONNECTED, connection.get()));
  }
}

// A sender's texts beyond its share are refused with SEND_FAILED, while
// another sender's and the notices are queued; nothing is queued while not
// listening.
TEST_F(ServerSocketTest, BroadcastsBeyondASendersShareAreRefused) {
  EXPECT_FALSE(server->broadcast(PING, u"early"));
  ASSERT_TRUE(recorder->waitFor(SocketEvent::SEND_FAILED, server.get()));
  listen();
  size_t queued = 0;
  while (server->broadcast(PING, u"flooder")) ++queued;
  // A pass takes one text at most, so the share, not the queue's bound, ends
  // the loop unless hundreds of passes run meanwhile.
  EXPECT_GE(queued, BroadcastQueue::MAX_PER_SENDER);
  EXPECT_LT(queued, BroadcastQueue::MAX_TEXTS / 2);
  EXPECT_TRUE(server->broadcast(PING, u"other"));
  server->send(PING);
  auto refused = recorder->waitFor(SocketEvent::SEND_FAILED, server.get(), 2);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->data, PING);
  std::this_thread::sleep_for(300ms);
  const std::vector<int32_t> ids = recorder->idsOf(server.get());
  EXPECT_EQ(std::count(ids.begin(), ids.end(), SocketEvent::SEND_FAILED), 2);
}

TEST_F(ServerSocketTest, LongMessageIsWrittenOneBlockPerPass) {
  char logPath[] = "/tmp/net-log-XXXXXX";
  const int fd = ::mkstemp(logPath);
  ASSERT_GE(fd, 0);
  ::close(fd);
  Debugger::setOutputStream(libs::quorl::util::Text::fromUtf8(logPath));
  Debugger::setDebugLevel(Debugger::FLOOD);

  // An escaped text of 2480 characters goes out as 2500 bytes.
  const std::u16string head = u"<msg id=\"big\">", tail = u"</msg>";
  const size_t frame = libs::quorl::xml::XMLTree::addEntities(head + tail).size();
  const std::u16string big = head + std::u16string(2480 - frame, u'a') + tail;
  ASSERT_EQ(Protocol::encode(big).size(), 2500u);

  const int port = listen();
  Client client(port);
  auto connection = connect(client, 1);
  ASSERT_TRUE(connection);
  connection->send(big);
  connection->send(u"");  // no bytes at all: a write of 0 and DATA_SENT at once
  EXPECT_EQ(client.receive(1), std::vector<std::u16string>{big});
  ASSERT_TRUE(recorder->waitFor(SocketEvent::DATA_SENT, connection.get()));
  auto empty = recorder->waitFor(SocketEvent::DATA_SENT, connection.get(), 2);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->data, u"");
  Debugger::setDebugLevel(Debugger::SILENT);
  Debugger::closeOutputStream();

  std::ifstream in(logPath);
  std::stringstream log;
  log << in.rdbuf();
  std::remove(logPath);
  EXPECT_NE(log.str().find("Bytes sent = 1024, remaining = 1476\n"
                           "Bytes sent = 2048, remaining = 452\n"
                           "Bytes sent = 2500, remaining = 0\n"
                           "Bytes sent = 0, remaining = 0\n"),
            std::string::npos)
      << log.str();
}

TEST_F(ServerSocketTest, CloseRequestDropsWhatIsStillQueued) {
  const int port = listen();
  Client client(port);
  auto connection = connect(client, 1);
  ASSERT_TRUE(connection);
  // Each message needs a thousand passes, so none can be out before the close.
  const std::u16string big = u"<msg id=\"big\">" + std::u16string(Socket::MAX_QUEUED_UNITS - 100, u'a') + u"</msg>";
  connection->send(big);
  connection->send(big);
  connection->disconnect();
  EXPECT_EQ(connection->getStatus(), Socket::DISCONNECTING);
  ASSERT_TRUE(recorder->waitFor(DISCONNECTED, connection.get()));
  EXPECT_TRUE(client.closedByServer());
  EXPECT_EQ(recorder->idsOf(connection.get()), (std::vector<int32_t>{CONNECTED, DISCONNECTED}));
}

TEST_F(ServerSocketTest, DisconnectClosesEveryConnectionThenTheListeningSocket) {
  const int port = listen();
  Client a(port), b(port);
  auto first = connect(a, 1);
  auto second = connect(b, 2);
  ASSERT_TRUE(first && second);
  server->disconnect();
  auto closed = recorder->waitFor(DISCONNECTED, server.get());
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->port, 0);  // the port listen was given
  std::vector<Seen> seen = recorder->seen();
  std::vector<const Socket*> order;
  for (const Seen& s : seen) {
    if (s.id == DISCONNECTED) order.push_back(s.socket.get());
  }
  EXPECT_EQ(order, (std::vector<const Socket*>{first.get(), second.get(), server.get()}));
  EXPECT_FALSE(server->isListening());
  EXPECT_EQ(server->toString(), u"[sockets=0, accepting=false]");
  EXPECT_EQ(server->getPort(), -1);
  EXPECT_TRUE(a.closedByServer());
  EXPECT_TRUE(b.closedByServer());
  server->sendMessage(u"late");
  EXPECT_EQ(recorder->waitFor(SocketEvent::SEND_FAILED, server.get())->data, u"<msg id=\"late\"/>");
}

TEST_F(ServerSocketTest, CloseRightAfterListenIsNeverLostAndListenWorksAgain) {
  for (int round = 1; round <= 20; ++round) {
    server->listen(0);
    server->disconnect();
    ASSERT_TRUE(recorder->waitFor(DISCONNECTED, server.get(), static_cast<size_t>(round))) << round;
  }
  // Each round ends with DISCONNECTED; a CONNECTED, when the thread was quicker, comes before it.
  std::vector<int32_t> ids = recorder->idsOf(server.get());
  EXPECT_EQ(std::count(ids.begin(), ids.end(), DISCONNECTED), 20);
  EXPECT_EQ(ids.back(), DISCONNECTED);
  const int port = listen();
  Client client(port);
  EXPECT_TRUE(connect(client, 1));
}

TEST_F(ServerSocketTest, ListenRejectsBadPortsAndPortsInUse) {
  for (int32_t port : {65536, -1}) {
    server->listen(port);
    auto invalid = recorder->waitFor(SocketEvent::INVALID_PORT, server.get(), port == -1 ? 2 : 1);
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->port, port);
    EXPECT_EQ(server->getStatus(), Socket::DISCONNECTED);
  }
  const int port = listen();
  server->listen(port);  // already listening: nothing
  auto other = std::make_shared<ServerSocket>(dispatcher, recorder);
  other->listen(port);
  auto failed = recorder->waitFor(SocketEvent::LISTEN_FAILED, other.get());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->port, port);
  EXPECT_EQ(other->getPort(), -1);
  EXPECT_FALSE(other->isListening());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(recorder->idsOf(server.get()), (std::vector<int32_t>{SocketEvent::INVALID_PORT,
                                                                  SocketEvent::INVALID_PORT, CONNECTED}));
}

TEST_F(ServerSocketTest, DamagedStreamIsReportedAndTheConnectionGoesOn) {
  const int port = listen();
  Client client(port);
  auto connection = connect(client, 1);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(client.sendBytes(std::string("\x80") + Protocol::encode(PING)));
  auto invalid = recorder->waitFor(SocketEvent::DATA_RECEIVED, connection.get());
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->data, std::u16string(Protocol::INVALID_HEADER));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(client.sendText(PING));
  EXPECT_EQ(recorder->waitFor(SocketEvent::DATA_RECEIVED, connection.get(), 2)->data, PING);
}

TEST_F(ServerSocketTest, ClientThatStopsReadingIsClosedOnceItsQueueIsFull) {
  const int port = listen();
  Client client(port);
  auto connection = connect(client, 1);
  ASSERT_TRUE(connection);
  const std::u16string megabyte = u"<msg id=\"m\">" + std::u16string(1 << 20, u'a') + u"</msg>";
  for (int i = 0; i < 6 && connection->isConnected(); ++i) connection->send(megabyte);
  auto refused = recorder->waitFor(SocketEvent::SEND_FAILED, connection.get());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->data, megabyte);
  EXPECT_TRUE(recorder->waitFor(DISCONNECTED, connection.get()));
  EXPECT_TRUE(server->isListening());
}

// The broadcast queue is bounded in number: texts are sent until one is
// refused. The network thread takes one per pass, so the queue's bound is
// reached unless a thousand passes run while twice as many are sent.
TEST_F(ServerSocketTest, BroadcastQueueIsBounded) {
  listen();
  size_t sent = 0;
  while (sent < 2 * BroadcastQueue::MAX_TEXTS && server->notice(u"<msg id=\"flood\"/>")) ++sent;
  EXPECT_GE(sent, BroadcastQueue::MAX_TEXTS);
  auto refused = recorder->waitFor(SocketEvent::SEND_FAILED, server.get());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->data, u"<msg id=\"flood\"/>");
  EXPECT_TRUE(server->isListening());
}

namespace {

// Holds the dispatcher inside the first DATA_RECEIVED until opened.
class Gate {
 public:
  void hold(const SocketEvent& e) {
    if (e.getID() != SocketEvent::DATA_RECEIVED) return;
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

std::u16string numbered(size_t i) { return u"<msg id=\"n\" i=\"" + libs::quorl::util::Text::toText(int64_t(i)) + u"\"/>"; }

// A loopback client that reads nothing and offers the server a small window.
int stalledClient(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

}  // namespace

// A peer that writes far more messages than the dispatcher handles: once the
// bound of unhandled messages is reached the connection is not read from, the
// rest waits in the kernel; writing to the peer goes on meanwhile; once the
// dispatcher goes on, every message arrives, in order.
TEST_F(ServerSocketTest, ReadingWaitsWhileTooManyReceivedMessagesAreUnhandled) {
  Gate gate;
  recorder->onEvent = [&gate](const SocketEvent& e) { gate.hold(e); };
  const int port = listen();
  Client client(port);
  auto connection = connect(client, 1);
  ASSERT_TRUE(connection);

  constexpr size_t COUNT = 1500;
  std::string wire;
  for (size_t i = 0; i < COUNT; ++i) wire += Protocol::encode(numbered(i));
  std::thread writer([&] { client.sendBytes(wire); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (connection->backlog().messages() < InputBacklog::MAX_MESSAGES &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(500ms);  // ten passes that post nothing more
  EXPECT_EQ(connection->backlog().messages(), InputBacklog::MAX_MESSAGES);

  connection->sendMessage(u"meanwhile");
  EXPECT_EQ(client.receive(1), std::vector<std::u16string>{u"<msg id=\"meanwhile\"/>"});

  gate.open();
  writer.join();
  ASSERT_TRUE(recorder->waitFor(SocketEvent::DATA_RECEIVED, connection.get(), COUNT, 20s));
  size_t next = 0;
  for (const Seen& s : recorder->seen()) {
    if (s.id == SocketEvent::DATA_RECEIVED) {
      EXPECT_EQ(s.data, numbered(next++));
    }
  }
  EXPECT_EQ(next, COUNT);
  EXPECT_TRUE(connection->isConnected());
  // An event's credit goes back once its handler has returned, which may be
  // just after the recorder has seen the last one.
  const auto drained = std::chrono::steady_clock::now() + 5s;
  while (connection->backlog().messages() > 0 && std::chrono::steady_clock::now() < drained) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(connection->backlog().messages(), 0u);
  EXPECT_EQ(connection->backlog().units(), 0u);
}

// Large broadcasts while one client reads nothing: the reading client gets
// every one, in order; the stalled one misses those that came while it was
// too far behind, but is not closed, and what it gets later is whole.
TEST_F(ServerSocketTest, ClientTooFarBehindMissesBroadcastsButStaysConnected) {
  Socket::setBlockSize(Socket::MAX_BLOCK_SIZE);  // so that the reader keeps up quickly
  const int port = listen();
  Client reader(port);
  auto readerConnection = connect(reader, 1);
  server->accept();
  const int stalled = stalledClient(port);
  std::shared_ptr<ListenSocket> stalledConnection;
  recorder->waitUntil([&](const std::vector<Seen>& seen) {
    size_t count = 0;
    for (const Seen& s : seen) {
      if (s.id == CONNECTED && s.socket != server && ++count == 2) {
        stalledConnection = std::dynamic_pointer_cast<ListenSocket>(s.socket);
      }
    }
    return stalledConnection != nullptr;
  });
  ASSERT_TRUE(readerConnection && stalledConnection);

  // Some 6 MB in all, far more than a connection holds of broadcasts and
  // what the kernel takes for a client with a small window. One at a time, so that the reader
  // is never behind.
  std::vector<std::u16string> sent;
  for (size_t n = 0; n < 24; ++n) {
    sent.push_back(u"<msg id=\"b\" n=\"" + libs::quorl::util::Text::toText(int64_t(n)) + u"\">" +
                   std::u16string(256 * 1024, static_cast<char16_t>(u'a' + n % 26)) + u"</msg>");
    server->send(sent.back());
    ASSERT_EQ(reader.receive(1), std::vector<std::u16string>{sent.back()}) << "broadcast " << n;
  }
  EXPECT_TRUE(stalledConnection->isConnected());
  EXPECT_TRUE(readerConnection->isConnected());
  const std::vector<Seen> seen = recorder->seen();
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const Seen& s) { return s.id == SocketEvent::SEND_FAILED; }),
            0);

  // Reading now, the stalled client gets an ordered part of them, each whole.
  timeval timeout{2, 0};
  ::setsockopt(stalled, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  Protocol protocol;
  std::vector<std::u16string> got;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(stalled, buffer, sizeof buffer, 0)) > 0;) {
    for (auto& m : protocol.decode(std::string_view(buffer, static_cast<size_t>(n)))) got.push_back(m);
  }
  ::close(stalled);
  EXPECT_LT(got.size(), sent.size());
  EXPECT_FALSE(got.empty());
  auto at = sent.begin();
  for (const std::u16string& m : got) {
    at = std::find(at, sent.end(), m);
    ASSERT_NE(at, sent.end()) << "a broadcast out of order or damaged";
  }
  Socket::setBlockSize(Socket::MIN_BLOCK_SIZE);
}

// The broadcast queue is bounded in allocated bytes too: a broadcast that
// would take it beyond BroadcastQueue::MAX_BYTES is refused with SEND_FAILED.
// The texts are short on the wire but hold 2 MiB each, so they are made and
// queued quickly; the network thread takes one per pass, so the bound is
// reached unless hundreds of passes run while they are sent (fewer than the
// queue's bound in number, which cannot refuse them).
TEST_F(ServerSocketTest, BroadcastQueueIsBoundedInBytes) {
  listen();
  const std::u16string text = u"<msg id=\"big\"/>";
  std::u16string big = text;
  size_t sent = 0;
  for (; sent < BroadcastQueue::MAX_TEXTS / 2; ++sent) {
    big = text;
    big.reserve(size_t{1} << 20);
    ASSERT_GE(TextQueue::allocatedBytes(big.capacity()), size_t{2} << 20);
    if (!server->notice(std::move(big))) break;
  }
  EXPECT_LT(sent, BroadcastQueue::MAX_TEXTS / 2) << "never refused";
  auto refused = recorder->waitFor(SocketEvent::SEND_FAILED, server.get());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->data, text);
  EXPECT_TRUE(server->isListening());
}

// After its last text a connection lingers while the peer has not
// acknowledged it: what the peer sends meanwhile is thrown away and cannot
// reset the connection, so a peer that reads late still gets the text and
// then the end of the stream, and the connection is closed (DISCONNECTED)
// only then. A peer that never reads holds it no longer than the linger time.
TEST_F(ServerSocketTest, ALastTextLingersUntilThePeerHasIt) {
  const int port = listen();
  const std::u16string ahead = u"<msg id=\"ahead\">" + std::u16string(12000, u'a') + u"</msg>";
  const std::u16string last = u"<msg id=\"last\"/>";
  size_t clients = 0;
  for (const bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "a peer that reads late" : "a peer that never reads");
    // A peer that reads is given far more time than the test takes to get
    // there; one that never reads is given a few seconds.
    const int64_t linger = reads ? Socket::LINGER_MILLIS : 3000;
    server->setLingerMillis(linger);  // taken by the connection when it is accepted
    server->accept();
    const int peer = stalledClient(port);  // a small window: the texts wait in the server's kernel
    ++clients;
    std::shared_ptr<ListenSocket> connection;
    recorder->waitUntil([&](const std::vector<Seen>& seen) {
      size_t count = 0;
      for (const Seen& s : seen) {
        if (s.id == CONNECTED && s.socket != server && ++count == clients) {
          connection = std::dynamic_pointer_cast<ListenSocket>(s.socket);
        }
      }
      return connection != nullptr;
    });
    ASSERT_TRUE(connection);

    const auto start = std::chrono::steady_clock::now();
    connection->send(ahead);
    connection->sendAndClose(last);
    ASSERT_TRUE(recorder->waitFor(SocketEvent::DATA_SENT, connection.get(), 2));  // both written
    const std::string ping = Protocol::encode(PING);
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(::send(peer, ping.data(), ping.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ping.size()));
      std::this_thread::sleep_for(30ms);
    }
    const std::vector<int32_t> ids = recorder->idsOf(connection.get());
    if (reads) {
      EXPECT_EQ(std::count(ids.begin(), ids.end(), DISCONNECTED), 0) << "closed before the peer had the text";
    }
    EXPECT_EQ(std::count(ids.begin(), ids.end(), SocketEvent::DATA_RECEIVED), 0);
    if (reads) {
      timeval timeout{5, 0};
      ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      Protocol protocol;
      std::vector<std::u16string> got;
      char buffer[4096];
      ssize_t n;
      while ((n = ::recv(peer, buffer, sizeof buffer, 0)) > 0) {
        for (auto& m : protocol.decode(std::string_view(buffer, static_cast<size_t>(n)))) got.push_back(m);
      }
      EXPECT_EQ(n, 0) << "no end of stream after the last text";
      EXPECT_EQ(got, (std::vector<std::u16string>{ahead, last}));
    }
    EXPECT_TRUE(recorder->waitFor(DISCONNECTED, connection.get()));
    if (!reads) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(linger));
    }
    const std::vector<int32_t> closed = recorder->idsOf(connection.get());
    EXPECT_EQ(std::count(closed.begin(), closed.end(), SocketEvent::RECEIVE_FAILED), 0);
    ::close(peer);
  }
}

// A peer that half-closes after its messages still gets every answer: the
// end of its stream ends reading, the messages read are handled, what is
// queued for them (ordinary replies, or a last one) is written, and only then
// the connection closes, without a failure. The answers are queued only once
// the network thread has had a second to read the end of the stream.
TEST_F(ServerSocketTest, APeerThatHalfClosesGetsItsAnswers) {
  std::atomic<bool> lastReply{false};
  recorder->onEvent = [&lastReply](const SocketEvent& e) {
    if (e.getID() != SocketEvent::DATA_RECEIVED) return;
    const std::shared_ptr<Socket> connection = e.getSocket();
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (connection->isConnected() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    const std::u16string reply = u"<msg id=\"re\">" + e.getData().value_or(u"") + u"</msg>";
    if (lastReply && e.getData() == u"<msg id=\"b\"/>") {
      connection->sendAndClose(reply);
    } else {
      connection->send(reply);
    }
  };
  const int port = listen();
  size_t clients = 0;
  for (const bool last : {false, true}) {
    SCOPED_TRACE(last ? "a last reply" : "ordinary replies");
    lastReply = last;
    Client client(port);
    auto connection = connect(client, ++clients);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(client.sendBytes(Protocol::encode(PING) + Protocol::encode(u"<msg id=\"b\"/>")));
    ASSERT_TRUE(client.shutdownWrite());
    EXPECT_EQ(client.receive(2), (std::vector<std::u16string>{u"<msg id=\"re\">" + PING + u"</msg>",
                                                              u"<msg id=\"re\"><msg id=\"b\"/></msg>"}));
    EXPECT_TRUE(client.closedByServer());
    ASSERT_TRUE(recorder->waitFor(DISCONNECTED, connection.get()));
    const std::vector<int32_t> ids = recorder->idsOf(connection.get());
    EXPECT_EQ(std::count(ids.begin(), ids.end(), SocketEvent::DATA_SENT), 2);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), SocketEvent::SEND_FAILED), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), SocketEvent::RECEIVE_FAILED), 0);
  }
}

// A peer that half-closes and does not take its answer holds its connection
// no longer than the linger time.
TEST_F(ServerSocketTest, APeerThatHalfClosesAndDoesNotReadIsClosedAfterTheLinger) {
  constexpr int64_t LINGER = 2000;
  server->setLingerMillis(LINGER);
  // About a thousand passes of writing: far beyond the linger time.
  const std::u16string answer = u"<msg id=\"a\">" + std::u16string(Socket::MAX_QUEUED_UNITS - 100, u'a') + u"</msg>";
  recorder->onEvent = [&answer](const SocketEvent& e) {
    if (e.getID() == SocketEvent::DATA_RECEIVED) e.getSocket()->send(answer);
  };
  const int port = listen();
  server->accept();
  const int peer = stalledClient(port);
  ASSERT_TRUE(recorder->waitUntil([&](const std::vector<Seen>& seen) {
    return std::any_of(seen.begin(), seen.end(), [&](const Seen& s) { return s.id == CONNECTED && s.socket != server; });
  }));
  const std::string ping = Protocol::encode(PING);
  ASSERT_EQ(::send(peer, ping.data(), ping.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ping.size()));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::shutdown(peer, SHUT_WR), 0);
  auto closed = recorder->waitUntil(
      [&](const std::vector<Seen>& seen) {
        return std::any_of(seen.begin(), seen.end(),
                           [&](const Seen& s) { return s.id == DISCONNECTED && s.socket != server; });
      },
      30s);
  EXPECT_TRUE(closed);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(LINGER));
  ::close(peer);
}
