#include "libs/quorl/net/ClientSocket.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "libs/quorl/net/Transfer.hpp"
#include "libs/quorl/util/Debugger.hpp"
#include "libs/quorl/util/Text.hpp"

namespace libs::quorl::net {

using util::Debugger;
using util::Text;
using util::Thread;

namespace {

// Resolves host and starts a non-blocking connect to the first of its
// addresses that takes one, with keep-alive and no-delay set. A closed
// channel when the name does not resolve or no connect could be started.
Channel startConnect(const std::u16string& host, int32_t port) {
  const std::string name = Text::toUtf8(host);
  if (name.empty() || name.find('\0') != std::string::npos) return Channel();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* addresses = nullptr;
  if (::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &addresses) != 0) return Channel();
  Channel channel;
  for (const addrinfo* address = addresses; address != nullptr; address = address->ai_next) {
    Channel candidate(::socket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!candidate.isOpen() || !candidate.setConnectionOptions()) continue;
    if (::connect(candidate.fd(), address->ai_addr, address->ai_addrlen) == 0 || errno == EINPROGRESS) {
      channel = std::move(candidate);
      break;
    }
  }
  ::freeaddrinfo(addresses);
  return channel;
}

enum class ConnectState { PENDING, DONE, FAILED };

// Looks, without blocking, whether the connect started on channel has ended.
ConnectState finishConnect(const Channel& channel) {
  pollfd poll{channel.fd(), POLLOUT, 0};
  const int ready = ::poll(&poll, 1, 0);
  if (ready == 0 || (ready < 0 && errno == EINTR)) return ConnectState::PENDING;
  if (ready < 0) return ConnectState::FAILED;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(channel.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    return ConnectState::FAILED;
  }
  return (poll.revents & POLLOUT) != 0 ? ConnectState::DONE : ConnectState::FAILED;
}

}  // namespace

ClientSocket::ClientSocket(util::EventDispatcher& dispatcher, std::weak_ptr<SocketListener> listener,
                           int32_t msgBufSize)
    : Socket(dispatcher, std::move(listener), msgBufSize, {SIZE_MAX, MAX_QUEUED_BYTES, true}) {}

ClientSocket::~ClientSocket() = default;

std::u16string ClientSocket::toString() const { return connectionText(); }

void ClientSocket::disconnect() {
  {
    util::MutexLock handover(handoverMutex_);
    if (pending_ && !pending_->cancelled) {
      // Answered with CONNECT_FAILED once the close under way has ended.
      pending_->cancelled = true;
      pending_->channel.close();
    }
  }
  closeRequested_.store(true);
  Socket::disconnect();
}

bool ClientSocket::ignoresConnect() const {
  const int32_t status = getStatus();
  return status == CONNECTING || status == CONNECTED || pending_.has_value();
}

void ClientSocket::connect(const std::optional<std::u16string>& host, int32_t port) {
  {
    util::MutexLock handover(handoverMutex_);
    if (ignoresConnect()) return;
  }
  if (!host) {
    post(SocketEvent::UNKNOWN_HOST, std::nullopt, std::nullopt, port);
    return;
  }
  if (port < 0 || port > 65535) {
    post(SocketEvent::INVALID_PORT, std::nullopt, host, port);
    return;
  }
  // Resolved and started without a lock, so that a slow name look-up holds
  // no other call.
  Channel channel = startConnect(*host, port);
  if (!channel.isOpen()) {
    post(SocketEvent::CONNECT_FAILED, std::nullopt, host, port);
    return;
  }
  Channel::ignoreBrokenPipe();
  util::MutexLock guard(connectMutex_);
  uint64_t generation;
  {
    // Only this call (under connectMutex_) leaves DISCONNECTED, and a close
    // under way ends in DISCONNECTED only under handoverMutex_: while
    // DISCONNECTING the client thread takes the connect over at its close.
    util::MutexLock handover(handoverMutex_);
    if (ignoresConnect()) return;  // another connect came first
    generation = ++started_;
    if (getStatus() == DISCONNECTING) {
      pending_ = PendingConnect{std::move(channel), *host, port, generation, false};
      return;
    }
  }
  // The previous client thread, if any, has closed its connection and is
  // ending; let it end, so that it no longer touches the channel.
  if (thread_) thread_->join();
  thread_.reset();
  channel_ = std::move(channel);
  // Texts of an earlier connection are never sent on this one.
  clearQueue();
  closeRequested_.store(false);
  setHost(host);
  setPort(port);
  setStatus(CONNECTING);
  {
    util::MutexLock handover(handoverMutex_);
    serving_ = generation;
    setDispatcherWaits(false);
  }
  auto self = std::static_pointer_cast<ClientSocket>(shared_from_this());
  try {
    thread_ = std::make_unique<Thread>([self] { self->run(); });
  } catch (const std::system_error&) {
    channel_.close();
    setHost(std::nullopt);
    setPort(-1);
    setStatus(DISCONNECTED);
    {
      util::MutexLock handover(handoverMutex_);
      serving_ = 0;
    }
    served_.notify_all();
    post(SocketEvent::CONNECT_FAILED, std::nullopt, host, port);
  }
}

void ClientSocket::join() {
  // A handler's wait must not depend on the dispatcher or on the peer: the
  // client thread stops waiting for both while it lasts.
  const bool fromHandler = getDispatcher().isDispatcherThread();
  {
    // Not under connectMutex_, so that a connect from a handler meanwhile
    // never waits for this wait.
    util::MutexLock handover(handoverMutex_);
    const uint64_t served = serving_;
    if (served != 0) {
      // For this connection alone: the next one starts without it.
      if (fromHandler) setDispatcherWaits(true);
      while (serving_ == served) served_.wait(handover);
      if (fromHandler) setDispatcherWaits(false);
    }
  }
  util::MutexLock guard(connectMutex_);
  bool ended;
  {
    util::MutexLock handover(handoverMutex_);
    ended = serving_ == 0;
  }
  // The thread's last connection has ended: this only lets it finish
  // returning. A thread that went on with a connect waiting for the close
  // is left to serve it.
  if (ended && thread_) thread_->join();
}

void ClientSocket::pause(int64_t ms) {
  if (!Thread::sleep(ms)) disconnect();
}

void ClientSocket::run() {
  Debugger::println("ClientSocket thread started.", Debugger::DEBUG);
  bool more = true;
  while (more) {
    // Every connection starts with a fresh decoder, no message in progress
    // and a fresh receive buffer; the socket's protocol supplies the settings.
    Protocol protocol(getProtocol().getMsgBufSize());
    Transfer transfer(protocol);
    serve(transfer);
    more = closeAndTakeOver(transfer);
  }
  Debugger::println("ClientSocket thread stopped.", Debugger::DEBUG);
}

void ClientSocket::serve(Transfer& transfer) {
  while (getStatus() == CONNECTING) {
    switch (finishConnect(channel_)) {
      case ConnectState::DONE:
        // A close request made meanwhile wins: no CONNECTED then.
        if (compareAndSetStatus(CONNECTING, CONNECTED)) {
          post(SocketEvent::CONNECTED, std::nullopt, getHost(), getPort());
        }
        break;
      case ConnectState::FAILED:
        post(SocketEvent::CONNECT_FAILED, std::nullopt, getHost(), getPort());
        Socket::disconnect();
        break;
      case ConnectState::PENDING:
        break;
    }
    pause(getProtocol().getSleepTime());
  }
  while (getStatus() == CONNECTED) {
    bool active = true;
    try {
      active = exchange(channel_, transfer);
    } catch (...) {  // not an I/O failure (those are results): give the connection up
      Debugger::printStackTrace(std::current_exception(), Debugger::ERROR);
      Socket::disconnect();
    }
    pause(int64_t{getProtocol().getSleepTime()} * (active ? 1 : 5));
  }
  // After its last text the connection lingers before it closes, unless
  // the owner asks for the close or waits for it from a handler.
  while (!closeRequested_.load() && !dispatcherWaits() && lingering(channel_, transfer)) {
    pause(getProtocol().getSleepTime());
  }
}

bool ClientSocket::closeAndTakeOver(Transfer& transfer) {
  std::pair<std::optional<std::u16string>, int32_t> closed;
  std::optional<PendingConnect> cancelled;
  uint64_t next = 0;
  {
    util::MutexLock handover(handoverMutex_);
    closed = resetConnection(channel_, transfer);
    if (pending_ && pending_->cancelled) {
      cancelled = std::move(pending_);
    } else if (pending_) {
      channel_ = std::move(pending_->channel);
      closeRequested_.store(false);
      setHost(std::move(pending_->host));
      setPort(pending_->port);
      setStatus(CONNECTING);
      next = pending_->generation;
    }
    pending_.reset();
  }
  post(SocketEvent::DISCONNECTED, std::nullopt, std::move(closed.first), closed.second);
  if (cancelled) post(SocketEvent::CONNECT_FAILED, std::nullopt, std::move(cancelled->host), cancelled->port);
  {
    // The closed connection's events are posted: join may return. The next
    // connection is served only once this returns, so it starts here
    // without the dispatcher's wait.
    util::MutexLock handover(handoverMutex_);
    serving_ = next;
    setDispatcherWaits(false);
  }
  served_.notify_all();
  return next != 0;
}

}  // namespace libs::quorl::net
