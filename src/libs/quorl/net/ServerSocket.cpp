/*
 * Runs a TCP listening socket and its network thread. listen opens a non-blocking IPv4 channel and
 * starts the thread, which first moves CONNECTING to CONNECTED and then repeats pass(). Each pass
 * accepts at most one armed client, pops one broadcast, hands it to each connection and steps that
 * connection. Callers on other threads reach the broadcast queue only under broadcastMutex_, and
 * close() empties it and sets DISCONNECTED in that same lock. listenMutex_ orders listen against
 * join, and a new listen joins the previous thread before starting its own.
 */
#include "libs/quorl/net/ServerSocket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <exception>

#include "libs/quorl/util/Debugger.hpp"
#include "libs/quorl/util/Text.hpp"

namespace libs::quorl::net {

using util::Debugger;
using util::Text;

namespace {

// A non-blocking channel listening on the wildcard address; closed when any step fails.
Channel openListeningChannel(int32_t port, int32_t& boundPort) {
  // SOCK_NONBLOCK makes accept4 in acceptClient return EAGAIN instead of stalling the pass loop
  // when no client is pending.
  Channel channel(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!channel.isOpen()) return channel;
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof address;
  // getsockname reads back the port actually bound, which matters for port 0; any failing step
  // closes the channel, and the caller treats a closed channel as LISTEN_FAILED.
  if (::setsockopt(channel.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(channel.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(channel.fd(), ServerSocket::BACKLOG) != 0 ||
      ::getsockname(channel.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    channel.close();
    return channel;
  }
  boundPort = ntohs(address.sin_port);
  return channel;
}

// Errors of accept that concern one pending client that has gone already, not
// the listening channel: treated as "none pending".
bool clientGone(int error) {
  switch (error) {
    case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
    case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case EINTR:
      return true;
    default:
      return false;
  }
}

}  // namespace

ServerSocket::ServerSocket(util::EventDispatcher& dispatcher, std::weak_ptr<SocketListener> listener,
                           int32_t msgBufSize)
    : Socket(dispatcher, std::move(listener), msgBufSize, {0, 0, false}) {}  // its queue is broadcasts_

ServerSocket::~ServerSocket() = default;

std::u16string ServerSocket::toString() const {
  return u"[sockets=" + Text::toText(static_cast<int64_t>(socketCount_.load())) + u", accepting=" +
         (isAccepting() ? u"true" : u"false") + u"]";
}

void ServerSocket::disconnect() {
  accepting_.store(false);
  Socket::disconnect();
}

void ServerSocket::send(std::u16string text) { notice(std::move(text)); }

bool ServerSocket::notice(std::u16string text) { return queueBroadcast(std::move(text), std::nullopt); }

bool ServerSocket::broadcast(std::u16string text, const std::u16string& sender) {
  return queueBroadcast(std::move(text), sender);
}

bool ServerSocket::queueBroadcast(std::u16string text, const std::optional<std::u16string>& sender) {
  {
    util::MutexLock guard(broadcastMutex_);
    // isListening is checked inside the lock that close() holds while clearing and setting
    // DISCONNECTED. So a pushed text is either popped by a pass or cleared, never left over after
    // the close.
    if (isListening() && broadcasts_.push(std::move(text), sender)) return true;
  }
  post(SocketEvent::SEND_FAILED, std::move(text), std::nullopt, getPort());
  return false;
}

bool ServerSocket::announce(const std::u16string& from, const std::u16string& to, bool notice,
                            const BroadcastQueue::Compose& compose) {
  {
    util::MutexLock guard(broadcastMutex_);
    if (isListening()) {
      broadcasts_.announce(from, to, notice, compose);
      return true;
    }
  }
  // The text for the failure event is built by calling compose after the lock is released.
  post(SocketEvent::SEND_FAILED, compose(from, to), std::nullopt, getPort());
  return false;
}

size_t ServerSocket::queuedBroadcasts() const {
  util::MutexLock guard(broadcastMutex_);
  return broadcasts_.size();
}

BroadcastQueue::Broadcast ServerSocket::popBroadcast() {
  util::MutexLock guard(broadcastMutex_);
  return broadcasts_.pop();
}

void ServerSocket::accept() {
  // The flag covers one accept attempt only: acceptClient clears it whether or not a client
  // joined.
  if (getStatus() == CONNECTED) accepting_.store(true);
}

void ServerSocket::join() {
  util::MutexLock guard(listenMutex_);
  if (thread_) thread_->join();
}

void ServerSocket::listen(int32_t port) {
  util::MutexLock guard(listenMutex_);
  if (getStatus() != DISCONNECTED) return;
  // The thread of an earlier run has made its last change already; let it
  // post its last event before this run posts its first.
  if (thread_) {
    thread_->join();
    thread_.reset();
  }
  if (port < 0 || port > 65535) {
    post(SocketEvent::INVALID_PORT, std::nullopt, std::nullopt, port);
    return;
  }
  Channel::ignoreBrokenPipe();
  int32_t boundPort = -1;
  Channel channel = openListeningChannel(port, boundPort);
  if (!channel.isOpen()) {
    post(SocketEvent::LISTEN_FAILED, std::nullopt, std::nullopt, port);
    return;
  }
  channel_ = std::move(channel);
  localPort_.store(boundPort);
  // The requested port is stored as given, so after listen(0) getPort() stays 0 while localPort_
  // holds the chosen one.
  setPort(port);
  setStatus(CONNECTING);
  try {
    // shared_from_this throws std::bad_weak_ptr when the socket was not made by make_shared; the
    // catch below rolls back to DISCONNECTED. The captured self keeps the socket alive until run()
    // returns.
    auto self = std::static_pointer_cast<ServerSocket>(shared_from_this());
    thread_ = std::make_unique<util::Thread>([self] { self->run(); });
  } catch (const std::exception&) {
    channel_.close();
    localPort_.store(-1);
    setPort(-1);
    setStatus(DISCONNECTED);
    post(SocketEvent::LISTEN_FAILED, std::nullopt, std::nullopt, port);
  }
}

void ServerSocket::run() {
  Debugger::println(u"ServerSocket thread started.", Debugger::DEBUG);
  while (getStatus() == CONNECTING) {
    // The compare-and-set loses to a disconnect() made during CONNECTING, so no CONNECTED is
    // posted and the loop exits into close().
    if (channel_.isOpen() && compareAndSetStatus(CONNECTING, CONNECTED)) {
      post(SocketEvent::CONNECTED, std::nullopt, std::nullopt, getPort());
    }
    pause(getProtocol().getSleepTime());
  }
  while (getStatus() == CONNECTED) {
    try {
      pass();
    } catch (...) {
      // Nothing here is expected to fail; keep serving rather than end the
      // thread before its DISCONNECTED.
      Debugger::printStackTrace(std::current_exception(), Debugger::ERROR);
      // Sleeping after an unexpected failure keeps a repeating fault from spinning the thread.
      pause(getProtocol().getSleepTime());
    }
  }
  // Reached on every way out of the CONNECTED loop, so DISCONNECTED is always posted once the
  // thread ran.
  close();
  Debugger::println(u"ServerSocket thread stopped.", Debugger::DEBUG);
}

void ServerSocket::pass() {
  const bool accepted = isAccepting() && acceptClient();
  const BroadcastQueue::Broadcast broadcast = popBroadcast();
  // This is sampled before the loop removes closed connections. With a sleep time of 50 the pause
  // is 50 ms when clients were present and 250 ms when none were.
  const bool hadClients = !sockets_.empty();
  for (auto it = sockets_.begin(); it != sockets_.end();) {
    ListenSocket& connection = **it;
    // The broadcast is offered before the step, so that same step can already write it.
    if (broadcast.text && connection.isConnected()) connection.offerBroadcast(broadcast.text, broadcast.wireBytes);
    if (serve(connection)) {
      it = sockets_.erase(it);
    } else {
      ++it;
    }
  }
  socketCount_.store(sockets_.size());
  if (!accepted) pause(static_cast<int64_t>(getProtocol().getSleepTime()) * (hadClients ? 1 : 5));
}

bool ServerSocket::acceptClient() {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  Channel client(::accept4(channel_.fd(), reinterpret_cast<sockaddr*>(&address), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC));
  // Only "none pending" errors return quietly. Any other accept error falls through with no
  // connection, clears the arming and posts ACCEPT_FAILED.
  if (!client.isOpen() && (errno == EAGAIN || errno == EWOULDBLOCK || clientGone(errno))) return false;
  std::shared_ptr<ListenSocket> connection;
  char host[INET_ADDRSTRLEN];
  if (client.isOpen() && address.sin_family == AF_INET && client.setConnectionOptions() &&
      ::inet_ntop(AF_INET, &address.sin_addr, host, sizeof host) != nullptr) {
    try {
      connection = std::make_shared<ListenSocket>(std::move(client),
                                                  std::static_pointer_cast<ServerSocket>(shared_from_this()),
                                                  Text::fromAscii(host), ntohs(address.sin_port),
                                                  getProtocol().getMsgBufSize());
    } catch (const std::exception&) {
      connection.reset();  // the channel, if not yet moved, closes with client
    }
  }
  accepting_.store(false);
  if (!connection) {
    // A client whose set-up failed is closed at once (client's destructor).
    post(SocketEvent::ACCEPT_FAILED, std::nullopt, std::nullopt, getPort());
    return false;
  }
  connection->setLingerMillis(getLingerMillis());
  sockets_.push_back(connection);
  socketCount_.store(sockets_.size());
  // The connection is already in the list when its CONNECTED is posted.
  connection->opened();
  return true;
}

bool ServerSocket::serve(ListenSocket& connection) {
  // The first attempt is a plain step. If it throws, the second attempt disconnects first and
  // steps again. If both throw, abandon() closes the connection and it leaves the list.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      if (attempt > 0) connection.disconnect();
      return connection.proceed() || connection.getStatus() == DISCONNECTED;
    } catch (...) {
      Debugger::printStackTrace(std::current_exception(), Debugger::ERROR);
    }
  }
  connection.abandon();
  return true;
}

void ServerSocket::close() {
  for (const std::shared_ptr<ListenSocket>& connection : sockets_) {
    connection->disconnect();
    // Without endLinger, a lingering connection could survive the single serve call below and be
    // dropped from the list unclosed.
    connection->endLinger();  // closing the listening socket closes at once
    serve(*connection);
  }
  sockets_.clear();
  socketCount_.store(0);
  channel_.close();
  accepting_.store(false);
  // The port is read before setPort(-1), so the DISCONNECTED event carries the port that was
  // listened on.
  const int32_t port = getPort();
  localPort_.store(-1);
  setPort(-1);
  {
    util::MutexLock guard(broadcastMutex_);
    broadcasts_.clear();
    setStatus(DISCONNECTED);  // last change: listen may go ahead from here on
  }
  post(SocketEvent::DISCONNECTED, std::nullopt, std::nullopt, port);
}

void ServerSocket::pause(int64_t ms) {
  // A false result from sleep turns into disconnect(), which ends the CONNECTED loop in run().
  if (!util::Thread::sleep(ms)) disconnect();
}

}  // namespace libs::quorl::net
