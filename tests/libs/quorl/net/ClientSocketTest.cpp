#include "libs/quorl/net/ClientSocket.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "NetTestSupport.hpp"
#include "libs/quorl/net/ServerSocket.hpp"
#include "libs/quorl/net/SocketEvent.hpp"
#include "libs/quorl/util/EventDispatcher.hpp"
#include "libs/quorl/util/Text.hpp"

using namespace libs::quorl::net;
using libs::quorl::util::EventDispatcher;
using libs::quorl::util::Text;
using namespace std::chrono_literals;

namespace {

using nettest::Recorder;
using nettest::Seen;

// The data of the events with id from socket, once there are count of them
// (or of all there are after a generous wait).
std::vector<std::u16string> dataOf(Recorder& recorder, const Socket* socket, int32_t id, size_t count) {
  recorder.waitFor(id, socket, count);
  std::vector<std::u16string> data;
  for (const Seen& s : recorder.seen()) {
    if (s.socket.get() == socket && s.id == id) data.push_back(s.data.value_or(u"(none)"));
  }
  return data;
}

// A TCP socket bound to a loopback port of the system's choice, listening
// with backlog unless that is below 0; its receive buffer is set to rcvbuf
// first when that is above 0. Closed with the object.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog, int rcvbuf = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address_;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address_), sizeof address_), 0);
    if (backlog >= 0) {
      EXPECT_EQ(::listen(fd_, backlog), 0);
    }
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length), 0);
  }
  ~LoopbackListener() { ::close(fd_); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int fd() const { return fd_; }
  const sockaddr_in& address() const { return address_; }
  int32_t port() const { return ntohs(address_.sin_port); }

 private:
  int fd_;
  sockaddr_in address_{};
};

// Milliseconds since start, for a call made in a handler.
int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// A loopback port on which nothing listens, as far as one can tell.
int32_t freePort() { return LoopbackListener(-1).port(); }

class ClientSocketTest : public ::testing::Test {
 protected:
  void TearDown() override {
    client_->disconnect();
    client_->join();
    if (server_) {
      server_->disconnect();
      server_->join();
    }
  }

  // Starts our own server on a port of the system's choice.
  int32_t startServer() {
    server_ = std::make_shared<ServerSocket>(dispatcher_, recorder_);
    server_->listen(0);
    EXPECT_TRUE(recorder_->waitFor(SocketEvent::CONNECTED, server_.get()));
    return server_->getLocalPort();
  }

  // Lets the server accept the n-th client of the test, connects the client
  // and returns the server's side of the new connection.
  std::shared_ptr<Socket> connectClient(int32_t port, size_t n = 1) {
    server_->accept();
    client_->connect(u"127.0.0.1", port);
    EXPECT_TRUE(recorder_->waitFor(SocketEvent::CONNECTED, client_.get(), n));
    std::shared_ptr<Socket> accepted;
    recorder_->waitUntil([&](const std::vector<Seen>& seen) {
      size_t count = 0;
      for (const Seen& s : seen) {
        if (s.id == SocketEvent::CONNECTED && s.socket != client_ && s.socket != server_ && ++count == n) {
          accepted = s.socket;
          return true;
        }
      }
      return false;
    });
    return accepted;
  }

  // Connects the client to a peer that never reads (SilentPeer) and sends a
  // long text and a last one: once both are written the client lingers.
  ::testing::AssertionResult lingerTowards(int32_t port) {
    client_->connect(u"127.0.0.1", port);
    if (!recorder_->waitFor(SocketEvent::CONNECTED, client_.get())) return ::testing::AssertionFailure() << "no connect";
    client_->send(u"<msg id=\"ahead\">" + std::u16string(12000, u'a') + u"</msg>");
    client_->sendAndClose(u"<msg id=\"last\"/>");
    if (!recorder_->waitFor(SocketEvent::DATA_SENT, client_.get(), 2)) return ::testing::AssertionFailure() << "not sent";
    if (!recorder_->waitUntil([&](const std::vector<Seen>&) { return client_->getStatus() == Socket::DISCONNECTING; })) {
      return ::testing::AssertionFailure() << "no linger";
    }
    return ::testing::AssertionSuccess();
  }

  EventDispatcher dispatcher_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<ClientSocket> client_ = std::make_shared<ClientSocket>(dispatcher_, recorder_);
  std::shared_ptr<ServerSocket> server_;
};

}  // namespace

TEST_F(ClientSocketTest, ExchangesMessagesBothWaysAndClosesFromTheClient) {
  const int32_t port = startServer();
  EXPECT_EQ(client_->toString(), u"[host=null, port=-1, status=0]");
  auto peer = connectClient(port);
  ASSERT_TRUE(peer);
  EXPECT_TRUE(client_->isConnected());
  EXPECT_EQ(client_->toString(), u"[host=127.0.0.1, port=" + Text::toText(port) + u", status=2]");

  // A short message, then one of many blocks with characters the wire escapes.
  const std::u16string large =
      u"<msg id=\"big\">" + std::u16string(5000, u'x') + u"\u00e9&<>\"=\uffff\n</msg>";
  client_->sendMessage(u"ping");
  client_->send(large);
  peer->sendMessage(u"pong", {{u"a", u"1"}});
  peer->send(large);

  const std::vector<std::u16string> fromClient{u"<msg id=\"ping\"/>", large};
  const std::vector<std::u16string> fromServer{u"<msg id=\"pong\" a=\"1\"/>", large};
  EXPECT_EQ(dataOf(*recorder_, peer.get(), SocketEvent::DATA_RECEIVED, 2), fromClient);
  EXPECT_EQ(dataOf(*recorder_, client_.get(), SocketEvent::DATA_RECEIVED, 2), fromServer);
  EXPECT_EQ(dataOf(*recorder_, client_.get(), SocketEvent::DATA_SENT, 2), fromClient);

  client_->disconnect();
  auto closed = recorder_->waitFor(SocketEvent::DISCONNECTED, client_.get());
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->host, u"127.0.0.1");
  EXPECT_EQ(closed->port, port);
  EXPECT_TRUE(recorder_->waitFor(SocketEvent::DISCONNECTED, peer.get()));
  EXPECT_EQ(client_->toString(), u"[host=null, port=-1, status=0]");

  auto ids = recorder_->idsOf(client_.get());
  EXPECT_EQ(ids.front(), SocketEvent::CONNECTED);
  EXPECT_EQ(ids.back(), SocketEvent::DISCONNECTED);
  EXPECT_EQ(ids.size(), 6u);  // and the two sent, the two received: no failure
}

TEST_F(ClientSocketTest, ServerSideCloseEndsTheConnectionAndTheClientMayConnectAgain) {
  const int32_t port = startServer();
  auto peer = connectClient(port);
  ASSERT_TRUE(peer);
  client_->connect(u"127.0.0.1", port);  // already connected: nothing happens
  peer->disconnect();
  auto closed = recorder_->waitFor(SocketEvent::DISCONNECTED, client_.get());
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->port, port);
  EXPECT_EQ(recorder_->idsOf(client_.get()), (std::vector<int32_t>{SocketEvent::CONNECTED, SocketEvent::DISCONNECTED}));
  EXPECT_FALSE(client_->isConnected());

  // A new connection, with a fresh decoder and nothing left over.
  auto peer2 = connectClient(port, 2);
  ASSERT_TRUE(peer2);
  client_->sendMessage(u"again");
  EXPECT_EQ(dataOf(*recorder_, peer2.get(), SocketEvent::DATA_RECEIVED, 1),
            (std::vector<std::u16string>{u"<msg id=\"again\"/>"}));

  // The whole server going away closes the client the same way.
  server_->disconnect();
  EXPECT_TRUE(recorder_->waitFor(SocketEvent::DISCONNECTED, client_.get(), 2));
  EXPECT_EQ(recorder_->idsOf(client_.get()),
            (std::vector<int32_t>{SocketEvent::CONNECTED, SocketEvent::DISCONNECTED, SocketEvent::CONNECTED,
                                  SocketEvent::DATA_SENT, SocketEvent::DISCONNECTED}));
}

TEST_F(ClientSocketTest, RefusedConnectionFailsThenCloses) {
  const int32_t port = freePort();
  client_->connect(u"127.0.0.1", port);
  auto closed = recorder_->waitFor(SocketEvent::DISCONNECTED, client_.get());
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->host, u"127.0.0.1");
  EXPECT_EQ(closed->port, port);
  EXPECT_EQ(recorder_->idsOf(client_.get()),
            (std::vector<int32_t>{SocketEvent::CONNECT_FAILED, SocketEvent::DISCONNECTED}));
  EXPECT_EQ(client_->toString(), u"[host=null, port=-1, status=0]");
}

TEST_F(ClientSocketTest, RequestsThatCannotStartPostOneEventAndChangeNothing) {
  struct Case {
    std::optional<std::u16string> host;
    int32_t port;
    int32_t id;
  };
  const int32_t port = freePort();
  const Case cases[] = {
      {std::nullopt, port, SocketEvent::UNKNOWN_HOST},
      {std::nullopt, 70000, SocketEvent::UNKNOWN_HOST},  // the host is tested first
      {u"127.0.0.1", 70000, SocketEvent::INVALID_PORT},
      {u"127.0.0.1", 65536, SocketEvent::INVALID_PORT},
      {u"127.0.0.1", -1, SocketEvent::INVALID_PORT},
      {u"nosuch.invalid", port, SocketEvent::CONNECT_FAILED},
      {u"", port, SocketEvent::CONNECT_FAILED},
      {std::u16string(u"127.0.0.1\0.x", 12), port, SocketEvent::CONNECT_FAILED},
      {u"no such host", port, SocketEvent::CONNECT_FAILED},
  };
  std::vector<std::shared_ptr<ClientSocket>> clients;
  for (const Case& c : cases) {
    auto client = clients.emplace_back(std::make_shared<ClientSocket>(dispatcher_, recorder_));
    client->connect(c.host, c.port);
    auto event = recorder_->waitFor(c.id, client.get());
    ASSERT_TRUE(event) << Text::toUtf8(c.host.value_or(u"none")) << " " << c.port;
    EXPECT_EQ(event->host, c.id == SocketEvent::UNKNOWN_HOST ? std::nullopt : c.host);
    EXPECT_EQ(event->port, c.port);
    EXPECT_EQ(event->data, std::nullopt);
    EXPECT_EQ(client->toString(), u"[host=null, port=-1, status=0]");
  }
  std::this_thread::sleep_for(300ms);  // nothing follows
  for (const auto& client : clients) EXPECT_EQ(recorder_->idsOf(client.get()).size(), 1u);
}

TEST_F(ClientSocketTest, SendBeforeConnectedFailsWithTheText) {
  client_->send(u"<msg id=\"early\"/>");
  auto failed = recorder_->waitFor(SocketEvent::SEND_FAILED, client_.get());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->data, u"<msg id=\"early\"/>");
  EXPECT_EQ(failed->host, std::nullopt);
  EXPECT_EQ(failed->port, -1);
}

namespace {

// A listening socket whose one-place backlog is taken by a connection it never
// accepts: further connects to it stay pending.
class FullBacklog : public LoopbackListener {
 public:
  FullBacklog() : LoopbackListener(0), filler_(::socket(AF_INET, SOCK_STREAM, 0)) {
    EXPECT_EQ(::connect(filler_, reinterpret_cast<const sockaddr*>(&address()), sizeof(sockaddr_in)), 0);
  }
  ~FullBacklog() { ::close(filler_); }

 private:
  int filler_;
};

}  // namespace

TEST_F(ClientSocketTest, PendingConnectCanBeAbandoned) {
  FullBacklog pending;
  client_->connect(u"127.0.0.1", pending.port());
  std::this_thread::sleep_for(200ms);  // a few tries to finish the connect
  EXPECT_EQ(client_->getStatus(), Socket::CONNECTING);
  EXPECT_EQ(client_->toString(), u"[host=127.0.0.1, port=" + Text::toText(pending.port()) + u", status=1]");

  client_->send(u"<msg id=\"early\"/>");
  client_->connect(u"127.0.0.1", pending.port());  // already connecting: nothing happens
  client_->disconnect();
  ASSERT_TRUE(recorder_->waitFor(SocketEvent::DISCONNECTED, client_.get()));
  EXPECT_EQ(recorder_->idsOf(client_.get()),
            (std::vector<int32_t>{SocketEvent::SEND_FAILED, SocketEvent::DISCONNECTED}));
}

// Texts still queued when a connection closes are dropped with it: the next
// connection carries only what was sent on it.
TEST_F(ClientSocketTest, NextConnectionSendsNothingOfTheEarlierOne) {
  const int32_t port = startServer();
  ASSERT_TRUE(connectClient(port));
  const std::u16string big = u"<msg id=\"old\">" + std::u16string(20000, u'o') + u"</msg>";
  for (int i = 0; i < 5; ++i) client_->send(big);  // many passes of 1024 bytes each
  client_->disconnect();
  ASSERT_TRUE(recorder_->waitFor(SocketEvent::DISCONNECTED, client_.get()));
  client_->join();

  auto peer = connectClient(port, 2);
  ASSERT_TRUE(peer);
  client_->sendMessage(u"fresh");
  EXPECT_EQ(dataOf(*recorder_, peer.get(), SocketEvent::DATA_RECEIVED, 1),
            (std::vector<std::u16string>{u"<msg id=\"fresh\"/>"}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(dataOf(*recorder_, peer.get(), SocketEvent::DATA_RECEIVED, 1).size(), 1u);
}

namespace {

// A listening socket whose connections offer a small window and are never
// read: a client's last text stays unacknowledged, so the client lingers.
class SilentPeer : public LoopbackListener {
 public:
  SilentPeer() : LoopbackListener(8, 4096) {}
};

}  // namespace

// After its last text to a peer that never reads, the client lingers; the
// owner's disconnect() ends the linger at once: the connection closes within
// a pass or so, with one DISCONNECTED, and join() does not wait for the
// linger (30 s).
TEST_F(ClientSocketTest, DisconnectEndsALingerAtOnce) {
  SilentPeer peer;
  ASSERT_TRUE(lingerTowards(peer.port()));
  const auto start = std::chrono::steady_clock::now();
  client_->disconnect();
  client_->join();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(Socket::LINGER_MILLIS / 3)) << "waited for the linger";
  EXPECT_EQ(client_->getStatus(), Socket::DISCONNECTED);
  ASSERT_TRUE(recorder_->waitFor(SocketEvent::DISCONNECTED, client_.get()));
  std::this_thread::sleep_for(200ms);  // nothing follows
  EXPECT_EQ(recorder_->idsOf(client_.get()),
            (std::vector<int32_t>{SocketEvent::CONNECTED, SocketEvent::DATA_SENT, SocketEvent::DATA_SENT,
                                  SocketEvent::DISCONNECTED}));
}

// A connect() made while the client lingers is carried out once the linger
// ends: the earlier connection's DISCONNECTED comes first, then the new
// CONNECTED; nothing is dropped.
TEST_F(ClientSocketTest, ConnectDuringALingerIsMadeOnceItEnds) {
  SilentPeer peer;
  const int32_t port = startServer();
  client_->setLingerMillis(1500);
  ASSERT_TRUE(lingerTowards(peer.port()));
  server_->accept();
  client_->connect(u"127.0.0.1", port);
  EXPECT_NE(client_->getStatus(), Socket::DISCONNECTED);
  ASSERT_TRUE(recorder_->waitFor(SocketEvent::CONNECTED, client_.get(), 2));
  EXPECT_EQ(recorder_->idsOf(client_.get()),
            (std::vector<int32_t>{SocketEvent::CONNECTED, SocketEvent::DATA_SENT, SocketEvent::DATA_SENT,
                                  SocketEvent::DISCONNECTED, SocketEvent::CONNECTED}));
  client_->sendMessage(u"fresh");
  ASSERT_TRUE(recorder_->waitUntil([&](const std::vector<Seen>& seen) {
    return std::any_of(seen.begin(), seen.end(), [&](const Seen& s) {
      return s.id == SocketEvent::DATA_RECEIVED && s.socket != client_ && s.data == u"<msg id=\"fresh\"/>";
    });
  }));
}

// The owner's disconnect() cancels a connect still waiting for a close: the
// earlier connection ends with its DISCONNECTED, the connect is answered with
// CONNECT_FAILED after it, and the socket ends disconnected.
TEST_F(ClientSocketTest, DisconnectCancelsAConnectWaitingForAClose) {
  SilentPeer peer;
  const int32_t port = startServer();
  ASSERT_TRUE(lingerTowards(peer.port()));
  server_->accept();
  client_->connect(u"127.0.0.1", port);
  client_->disconnect();
  const auto failed = recorder_->waitFor(SocketEvent::CONNECT_FAILED, client_.get());
  ASSERT_TRUE(failed) << "the cancelled connect got no answer";
  EXPECT_EQ(failed->host, u"127.0.0.1");
  EXPECT_EQ(failed->port, port);
  client_->join();
  EXPECT_EQ(client_->getStatus(), Socket::DISCONNECTED);
  std::this_thread::sleep_for(300ms);  // nothing follows
  EXPECT_EQ(recorder_->idsOf(client_.get()),
            (std::vector<int32_t>{SocketEvent::CONNECTED, SocketEvent::DATA_SENT, SocketEvent::DATA_SENT,
                                  SocketEvent::DISCONNECTED, SocketEvent::CONNECT_FAILED}));
  EXPECT_EQ(client_->getStatus(), Socket::DISCONNECTED);
}

namespace {

// A loopback server of one connection, driven by the test: it accepts, sends
// framed texts, ends its stream and reads what the client answers.
class ScriptedPeer : public LoopbackListener {
 public:
  // rcvbuf above 0 sets its receive buffer: a small one keeps what the
  // client answers from being written while the peer does not read.
  explicit ScriptedPeer(int rcvbuf = 0) : LoopbackListener(8, rcvbuf) {}
  ~ScriptedPeer() {
    if (connection_ >= 0) ::close(connection_);
  }

  // Takes the client's connection (it is in the backlog once the client saw CONNECTED).
  bool accept() {
    connection_ = ::accept(fd(), nullptr, nullptr);
    timeval timeout{10, 0};
    ::setsockopt(connection_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return connection_ >= 0;
  }

  // Sends the text framed, then ends the stream.
  bool sendLastAndEnd(const std::u16string& text) {
    const std::string bytes = Protocol::encode(text);
    return ::send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()) &&
           ::shutdown(connection_, SHUT_WR) == 0;
  }

  // Every message the client sends until it closes (or 10 s of silence).
  std::vector<std::u16string> receiveUntilClosed() {
    std::vector<std::u16string> messages;
    Protocol protocol;
    char buffer[8192];
    ssize_t n;
    while ((n = ::recv(connection_, buffer, sizeof buffer, 0)) > 0) {
      for (auto& m : protocol.decode(std::string_view(buffer, static_cast<size_t>(n)))) messages.push_back(m);
    }
    return messages;
  }

 private:
  int connection_ = -1;
};

}  // namespace

// A handler that connects while the client lingers after its last text does
// not hold the dispatcher: connect() returns at once, other sockets' events
// go on being delivered, and the connection asked for is made once the
// linger ends, after the earlier connection's DISCONNECTED.
TEST_F(ClientSocketTest, ConnectInAHandlerDuringALingerHoldsNothingUp) {
  auto silent = std::make_unique<SilentPeer>();
  const int32_t port = startServer();
  std::atomic<int64_t> connectMillis{-1};
  std::atomic<int32_t> statusAtNext{-1};
  recorder_->onEvent = [&](const SocketEvent& e) {
    if (e.getID() != SocketEvent::DATA_RECEIVED || e.getSocket() == client_) return;
    if (e.getData() == u"<msg id=\"go\"/>") {
      const auto start = std::chrono::steady_clock::now();
      client_->connect(u"127.0.0.1", port);
      connectMillis = millisSince(start);
    } else if (e.getData() == u"<msg id=\"next\"/>") {
      statusAtNext = client_->getStatus();
    }
  };
  // Another connection to our server, whose messages the handler sees.
  server_->accept();
  nettest::Client other(port);
  ASSERT_TRUE(other.connected());

  ASSERT_TRUE(lingerTowards(silent->port()));

  ASSERT_TRUE(other.sendText(u"<msg id=\"go\"/>"));
  ASSERT_TRUE(other.sendText(u"<msg id=\"next\"/>"));
  ASSERT_TRUE(recorder_->waitUntil([&](const std::vector<Seen>& seen) {
    return std::any_of(seen.begin(), seen.end(),
                       [](const Seen& s) { return s.data == u"<msg id=\"next\"/>"; });
  }, std::chrono::milliseconds(Socket::LINGER_MILLIS * 2)));
  EXPECT_LT(connectMillis.load(), Socket::LINGER_MILLIS / 3) << "connect() waited for the linger";
  EXPECT_EQ(statusAtNext.load(), Socket::DISCONNECTING) << "the next event waited for the linger";

  // The silent peer goes away: the linger ends and the connect is carried out.
  server_->accept();
  silent.reset();
  ASSERT_TRUE(recorder_->waitFor(SocketEvent::CONNECTED, client_.get(), 2));
  client_->disconnect();
  ASSERT_TRUE(recorder_->waitFor(SocketEvent::DISCONNECTED, client_.get(), 2));
  std::this_thread::sleep_for(200ms);  // nothing follows
  EXPECT_EQ(recorder_->idsOf(client_.get()),
            (std::vector<int32_t>{SocketEvent::CONNECTED, SocketEvent::DATA_SENT, SocketEvent::DATA_SENT,
                                  SocketEvent::DISCONNECTED, SocketEvent::CONNECTED, SocketEvent::DISCONNECTED}));
}

// The server sends one last message and ends its stream; the handler of that
// message answers it and joins the client thread. The join returns once the
// answer is written, without waiting for the message it is handling.
TEST_F(ClientSocketTest, JoinInTheHandlerOfTheServersLastMessage) {
  ScriptedPeer peer;
  std::atomic<int64_t> joinMillis{-1};
  recorder_->onEvent = [&](const SocketEvent& e) {
    if (e.getID() != SocketEvent::DATA_RECEIVED || e.getData() != u"<msg id=\"last\"/>") return;
    client_->sendMessage(u"answer");
    const auto start = std::chrono::steady_clock::now();
    client_->join();
    joinMillis = millisSince(start);
  };
  client_->connect(u"127.0.0.1", peer.port());
  ASSERT_TRUE(recorder_->waitFor(SocketEvent::CONNECTED, client_.get()));
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(peer.sendLastAndEnd(u"<msg id=\"last\"/>"));
  EXPECT_EQ(peer.receiveUntilClosed(), (std::vector<std::u16string>{u"<msg id=\"answer\"/>"}));
  ASSERT_TRUE(recorder_->waitFor(SocketEvent::DISCONNECTED, client_.get(), 1,
                                 std::chrono::milliseconds(Socket::LINGER_MILLIS * 2)));
  EXPECT_LT(joinMillis.load(), Socket::LINGER_MILLIS / 6) << "join() waited for the message being handled";
  EXPECT_EQ(recorder_->idsOf(client_.get()),
            (std::vector<int32_t>{SocketEvent::CONNECTED, SocketEvent::DATA_RECEIVED, SocketEvent::DATA_SENT,
                                  SocketEvent::DISCONNECTED}));
}

// A handler that joins the client thread once the last text is out does not
// wait for the linger towards a peer that never reads.
TEST_F(ClientSocketTest, JoinInAHandlerEndsALinger) {
  SilentPeer peer;
  std::atomic<int64_t> joinMillis{-1};
  recorder_->onEvent = [&](const SocketEvent& e) {
    if (e.getID() != SocketEvent::DATA_SENT || e.getData() != u"<msg id=\"last\"/>") return;
    const auto start = std::chrono::steady_clock::now();
    client_->join();
    joinMillis = millisSince(start);
  };
  client_->connect(u"127.0.0.1", peer.port());
  ASSERT_TRUE(recorder_->waitFor(SocketEvent::CONNECTED, client_.get()));
  client_->send(u"<msg id=\"ahead\">" + std::u16string(12000, u'a') + u"</msg>");
  client_->sendAndClose(u"<msg id=\"last\"/>");
  ASSERT_TRUE(recorder_->waitFor(SocketEvent::DISCONNECTED, client_.get(), 1,
                                 std::chrono::milliseconds(Socket::LINGER_MILLIS * 2)));
  EXPECT_LT(joinMillis.load(), Socket::LINGER_MILLIS / 3) << "join() waited for the linger";
  EXPECT_EQ(recorder_->idsOf(client_.get()),
            (std::vector<int32_t>{SocketEvent::CONNECTED, SocketEvent::DATA_SENT, SocketEvent::DATA_SENT,
                                  SocketEvent::DISCONNECTED}));
}

namespace {

// A loopback server of one connection that sends numbered messages of about
// 1 KB ("<msg id=\"flood\" n=\"N\">...") as fast as the client takes them:
// count of them, then it closes the connection; it gives up once destroyed.
class FloodingPeer : public LoopbackListener {
 public:
  explicit FloodingPeer(size_t count) : LoopbackListener(8) {
    thread_ = std::thread([this, count] { run(count); });
  }
  ~FloodingPeer() {
    stop_ = true;
    thread_.join();
  }
  // The text of message n.
  static std::u16string message(size_t n) {
    return u"<msg id=\"flood\" n=\"" + Text::toText(static_cast<int64_t>(n)) + u"\">" + std::u16string(1000, u'f') +
           u"</msg>";
  }
  // Whether every message was sent and the connection closed.
  bool closed() const { return closed_; }

 private:
  void run(size_t count) {
    pollfd listening{fd(), POLLIN, 0};
    while (!stop_ && ::poll(&listening, 1, 50) == 0) {
    }
    if (stop_) return;
    const int connection = ::accept(fd(), nullptr, nullptr);
    timeval timeout{0, 100000};  // a full window is looked at again every 100 ms
    ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    for (size_t n = 0; n < count && !stop_; ++n) {
      const std::string bytes = Protocol::encode(message(n));
      size_t done = 0;
      while (done < bytes.size() && !stop_) {
        const ssize_t sent = ::send(connection, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent > 0) {
          done += static_cast<size_t>(sent);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          stop_ = true;
        }
      }
    }
    closed_ = !stop_;
    ::close(connection);
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

}  // namespace

// join() waits for the connection served when it is called: a connect that
// another thread makes while join() waits for a linger to end is carried
// out, but join() returns when the linger ends.
TEST_F(ClientSocketTest, JoinDoesNotWaitForAConnectMadeAfterIt) {
  SilentPeer silent;
  const int32_t port = startServer();
  client_->setLingerMillis(3000);
  ASSERT_TRUE(lingerTowards(silent.port()));
  server_->accept();
  std::atomic<bool> joining{false};
  auto joined = std::async(std::launch::async, [&] {
    joining = true;
    client_->join();
  });
  while (!joining) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(client_->getStatus(), Socket::DISCONNECTING);
  client_->connect(u"127.0.0.1", port);
  const bool returned = joined.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "join() waited for a connection started after it";
  EXPECT_TRUE(recorder_->waitFor(SocketEvent::CONNECTED, client_.get(), 2));
  if (returned) {
    EXPECT_NE(client_->getStatus(), Socket::DISCONNECTED);
  }
  client_->disconnect();
  joined.wait();
  EXPECT_TRUE(recorder_->waitFor(SocketEvent::DISCONNECTED, client_.get(), 2));
}

// The same from a handler: the handler of the last text's DATA_SENT has
// another thread connect to a server that floods (the connect waits for the
// linger's end) and joins. The join ends the linger and returns once that
// close has ended, not holding the dispatcher for the new connection, and
// the new connection reads within its backlog's bound, losing nothing.
TEST_F(ClientSocketTest, JoinInAHandlerDoesNotWaitForTheConnectWaitingForTheClose) {
  SilentPeer silent;
  FloodingPeer flood(100000);
  std::atomic<int64_t> joinMillis{-1};
  std::atomic<size_t> backlogSeen{0};
  bool blocked = false;  // the dispatcher thread only
  recorder_->onEvent = [&](const SocketEvent& e) {
    if (e.getID() == SocketEvent::DATA_SENT && e.getData() == u"<msg id=\"last\"/>") {
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (client_->getStatus() != Socket::DISCONNECTING && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
      std::thread([&] { client_->connect(u"127.0.0.1", flood.port()); }).join();
      const auto start = std::chrono::steady_clock::now();
      client_->join();
      joinMillis = millisSince(start);
    } else if (e.getID() == SocketEvent::DATA_RECEIVED && !blocked) {
      // The dispatcher holds the new connection's first message until its
      // backlog is full, and a little longer.
      blocked = true;
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (client_->backlog().messages() < InputBacklog::MAX_MESSAGES && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
      }
      std::this_thread::sleep_for(300ms);
      backlogSeen = client_->backlog().messages();
    }
  };
  client_->connect(u"127.0.0.1", silent.port());
  ASSERT_TRUE(recorder_->waitFor(SocketEvent::CONNECTED, client_.get()));
  client_->send(u"<msg id=\"ahead\">" + std::u16string(12000, u'a') + u"</msg>");
  client_->sendAndClose(u"<msg id=\"last\"/>");

  const size_t wanted = 3 * InputBacklog::MAX_MESSAGES;
  EXPECT_TRUE(recorder_->waitFor(SocketEvent::DATA_RECEIVED, client_.get(), wanted, 40s)) << "the dispatcher stayed held";
  client_->disconnect();
  ASSERT_TRUE(recorder_->waitFor(SocketEvent::DISCONNECTED, client_.get(), 2, 40s));
  EXPECT_GE(joinMillis.load(), 0);
  EXPECT_LT(joinMillis.load(), Socket::LINGER_MILLIS / 3) << "join() waited for the later connection";
  EXPECT_EQ(backlogSeen.load(), InputBacklog::MAX_MESSAGES);
  const std::vector<std::u16string> data = dataOf(*recorder_, client_.get(), SocketEvent::DATA_RECEIVED, wanted);
  ASSERT_GE(data.size(), wanted);
  for (size_t n = 0; n < wanted; ++n) ASSERT_EQ(data[n], FloodingPeer::message(n)) << "message " << n;
  const std::vector<int32_t> ids = recorder_->idsOf(client_.get());
  const std::vector<int32_t> first{SocketEvent::CONNECTED, SocketEvent::DATA_SENT, SocketEvent::DATA_SENT,
                                   SocketEvent::DISCONNECTED, SocketEvent::CONNECTED};
  ASSERT_GE(ids.size(), first.size());
  EXPECT_EQ(std::vector<int32_t>(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(first.size())), first);
}

// A handler that joins a connection the server keeps sending on holds at
// most the backlog's bound of its messages: what arrives beyond it while the
// dispatcher waits is dropped, and join() returns once the server closes.
TEST_F(ClientSocketTest, JoinInAHandlerOnAFloodingConnectionHoldsTheBacklogsBound) {
  FloodingPeer flood(1000);
  std::atomic<int64_t> joinMillis{-1};
  recorder_->onEvent = [&](const SocketEvent& e) {
    if (e.getID() != SocketEvent::CONNECTED) return;
    const auto start = std::chrono::steady_clock::now();
    client_->join();
    joinMillis = millisSince(start);
  };
  client_->connect(u"127.0.0.1", flood.port());
  ASSERT_TRUE(recorder_->waitFor(SocketEvent::DISCONNECTED, client_.get(), 1, 60s)) << "join() did not return";
  EXPECT_TRUE(flood.closed());
  EXPECT_GE(joinMillis.load(), 0);
  std::vector<int32_t> expected{SocketEvent::CONNECTED};
  expected.insert(expected.end(), InputBacklog::MAX_MESSAGES, SocketEvent::DATA_RECEIVED);
  expected.push_back(SocketEvent::DISCONNECTED);
  EXPECT_EQ(recorder_->idsOf(client_.get()), expected);
  const std::vector<std::u16string> data =
      dataOf(*recorder_, client_.get(), SocketEvent::DATA_RECEIVED, InputBacklog::MAX_MESSAGES);
  for (size_t n = 0; n < data.size(); ++n) ASSERT_EQ(data[n], FloodingPeer::message(n)) << "message " << n;
}
