#include "libs/quorl/net/Socket.hpp"

#include "libs/quorl/net/Channel.hpp"
#include "libs/quorl/net/Transfer.hpp"
#include "libs/quorl/util/Clock.hpp"
#include "libs/quorl/util/Debugger.hpp"
#include "libs/quorl/util/Text.hpp"

namespace libs::quorl::net {

using util::Debugger;

namespace {

std::atomic<int32_t> blockSize{Socket::MIN_BLOCK_SIZE};

// Reads of what the peer sends, at most, in one step of a connection that
// drops it: a lingering one, or one whose dispatcher waits with a full backlog.
constexpr int LINGER_READS = 8;

const std::u16string NONE = u"null";

}  // namespace

Socket::Socket(util::EventDispatcher& dispatcher, std::weak_ptr<SocketListener> listener, int32_t msgBufSize,
               QueueBounds bounds)
    : dispatcher_(dispatcher),
      listener_(std::move(listener)),
      protocol_(msgBufSize),
      data_(bounds.maxTexts, bounds.maxBytes, MAX_BROADCAST_BYTES),
      closeOnOverflow_(bounds.closeOnOverflow) {}

int32_t Socket::getBlockSize() { return blockSize.load(); }

void Socket::setBlockSize(int32_t n) {
  if (n >= MIN_BLOCK_SIZE && n <= MAX_BLOCK_SIZE) blockSize.store(n);
}

void Socket::disconnect() {
  int32_t status = getStatus();
  while ((status == CONNECTING || status == CONNECTED) && !status_.compare_exchange_weak(status, DISCONNECTING)) {
  }
}

bool Socket::compareAndSetStatus(int32_t expected, int32_t desired) {
  return status_.compare_exchange_strong(expected, desired);
}

std::optional<std::u16string> Socket::getHost() const {
  util::MutexLock guard(mutex_);
  return host_;
}

void Socket::setHost(std::optional<std::u16string> host) {
  util::MutexLock guard(mutex_);
  host_ = std::move(host);
}

std::shared_ptr<void> Socket::getSocketHandler() const {
  util::MutexLock guard(mutex_);
  return handler_;
}

void Socket::setSocketHandler(std::shared_ptr<void> handler) {
  util::MutexLock guard(mutex_);
  handler_ = std::move(handler);
}

void Socket::send(std::u16string text) { queueOwn(std::move(text), false); }

void Socket::sendAndClose(std::u16string text) { queueOwn(std::move(text), true); }

void Socket::queueOwn(std::u16string text, bool closeAfter) {
  bool full = false;
  {
    util::MutexLock guard(queueMutex_);
    if (isConnected()) {
      if (data_.push(std::move(text), closeAfter)) return;
      full = true;
    }
  }
  if (full) {
    Debugger::println(u"Outgoing queue full: " + toString(), Debugger::DEBUG);
    if (closeOnOverflow_) disconnect();
  }
  post(SocketEvent::SEND_FAILED, std::move(text), getHost(), getPort());
}

bool Socket::offer(const SharedText& text, size_t wireBytes, size_t writtenOfHead) {
  const size_t limit = static_cast<size_t>(BROADCAST_PASSES) * static_cast<size_t>(getBlockSize());
  util::MutexLock guard(queueMutex_);
  return isConnected() && data_.offer(text, wireBytes, limit, writtenOfHead);
}

SharedText Socket::popQueued(bool& last) {
  util::MutexLock guard(queueMutex_);
  return data_.pop(last);
}

bool Socket::finishQueued() {
  util::MutexLock guard(queueMutex_);
  return data_.finish();
}

size_t Socket::queuedTexts() const {
  util::MutexLock guard(queueMutex_);
  return data_.size();
}

void Socket::clearQueue() {
  util::MutexLock guard(queueMutex_);
  data_.clear();
}

void Socket::sendMessage(const std::optional<std::u16string>& id) { sendMessage(id, {}, std::nullopt); }

void Socket::sendMessage(const std::optional<std::u16string>& id, const Attributes& attributes) {
  sendMessage(id, attributes, std::nullopt);
}

void Socket::sendMessage(const std::optional<std::u16string>& id, const Attributes& attributes,
                         const std::optional<std::u16string>& body) {
  send(buildMessage(id, attributes, body));
}

std::u16string Socket::buildMessage(const std::optional<std::u16string>& id, const Attributes& attributes,
                                    const std::optional<std::u16string>& body) {
  // The length first, so that the text is allocated once, at its size.
  const auto length = [](const std::optional<std::u16string>& value) { return value ? value->size() : NONE.size(); };
  size_t size = 9 + length(id) + 1 + (body ? 1 + body->size() + 6 : 2);
  for (const Attribute& attribute : attributes) size += 1 + length(attribute.first) + 2 + length(attribute.second) + 1;
  std::u16string text;
  text.reserve(size);
  text.append(u"<msg id=\"").append(id.value_or(NONE)).append(u"\"");
  for (const Attribute& attribute : attributes) {
    text.append(u" ").append(attribute.first.value_or(NONE)).append(u"=\"");
    text.append(attribute.second.value_or(NONE)).append(u"\"");
  }
  if (body) {
    text.append(u">").append(*body).append(u"</msg>");
  } else {
    text.append(u"/>");
  }
  return text;  // moved out, not copied
}

void Socket::post(int32_t id, std::optional<std::u16string> data, std::optional<std::u16string> host,
                  int32_t port) {
  dispatcher_.addEvent(
      std::make_unique<SocketEvent>(id, shared_from_this(), listener_, std::move(data), std::move(host), port));
}

void Socket::post(int32_t id, SharedText data, std::optional<std::u16string> host, int32_t port,
                  InputBacklog::Credit credit) {
  dispatcher_.addEvent(std::make_unique<SocketEvent>(id, shared_from_this(), listener_, std::move(data),
                                                     std::move(host), port, std::move(credit)));
}

bool Socket::exchange(Channel& channel, Transfer& transfer) {
  Transfer::SendResult sent =
      transfer.send(channel, getBlockSize(), [this](bool& last) { return popQueued(last); });
  bool last = false;
  for (SharedText& text : transfer.sent()) {
    last = finishQueued() || last;
    post(SocketEvent::DATA_SENT, std::move(text), getHost(), getPort());
  }
  transfer.sent().clear();
  if (last) {
    // The last text is out: nothing more is written or read for the
    // application; the close follows the linger.
    startLinger(channel, transfer);
    return true;
  }
  if (sent.failed) {
    post(SocketEvent::SEND_FAILED, std::nullopt, getHost(), getPort());
    Socket::disconnect();
  }
  // Flow control: no read while the messages of the last read are not all
  // posted; they are posted only while the dispatcher has caught up with this
  // connection. Meanwhile its bytes wait in the kernel and the peer's TCP window.
  if (postReceived(transfer)) return true;
  if (peerEndedUntil_) {
    closeOnceAnswered(transfer);
    return true;
  }
  // While the dispatcher waits for this connection and its backlog is full,
  // what arrives is dropped: then several reads a step, as in a linger, so
  // that the peer's end of stream is reached soon.
  const int reads = dispatcherWaits() && backlog_->full() ? LINGER_READS : 1;
  for (int read = 0; read < reads; ++read) {
    switch (transfer.receive(channel)) {
      case Transfer::ReceiveResult::END_OF_STREAM:
        // The peer has nothing more to say, but still gets the answers to
        // what it said: reading ends, the writing goes on.
        peerEndedUntil_ = util::Clock::get().monotonicMillis() + getLingerMillis();
        closeOnceAnswered(transfer);
        return true;
      case Transfer::ReceiveResult::DATA:
        if (postReceived(transfer)) return true;
        break;
      case Transfer::ReceiveResult::FAILED:
        post(SocketEvent::RECEIVE_FAILED, std::nullopt, getHost(), getPort());
        Socket::disconnect();
        [[fallthrough]];
      case Transfer::ReceiveResult::NOTHING:
        return sent.active || read > 0;
    }
  }
  return true;
}

void Socket::closeOnceAnswered(Transfer& transfer) {
  // The backlog first: a message is handled, its answer queued, before its
  // credit comes back, so an empty backlog and then an empty queue mean that
  // every answer is out. While the dispatcher waits for this connection, what
  // it has not handled yet gets no answer before the close.
  const bool handled = dispatcherWaits() || (backlog_->messages() == 0 && !transfer.hasReceived());
  const bool written = handled && !transfer.sending() && queuedTexts() == 0;
  if (written || util::Clock::get().monotonicMillis() >= *peerEndedUntil_) Socket::disconnect();
}

void Socket::startLinger(Channel& channel, Transfer& transfer) {
  Socket::disconnect();
  // What was queued behind the last text, and what was received and not yet
  // posted, is of no use any more.
  clearQueue();
  transfer.clear();
  if (channel.shutdownWrite()) lingerUntil_ = util::Clock::get().monotonicMillis() + getLingerMillis();
}

bool Socket::lingering(Channel& channel, Transfer& transfer) {
  if (!lingerUntil_) return false;
  bool over = false;
  // What the peer sends is read and dropped, so that no unread byte is left
  // to reset the connection; a few reads a step, so that a peer that sends
  // without pause cannot hold the network thread.
  for (int read = 0; read < LINGER_READS && !over; ++read) {
    const Transfer::ReceiveResult result = transfer.discard(channel);
    if (result == Transfer::ReceiveResult::NOTHING) break;
    over = result != Transfer::ReceiveResult::DATA;
  }
  if (!over) {
    const std::optional<size_t> unacknowledged = channel.unacknowledgedBytes();
    over = !unacknowledged || *unacknowledged == 0 || util::Clock::get().monotonicMillis() >= *lingerUntil_;
  }
  if (over) lingerUntil_.reset();
  return !over;
}

bool Socket::postReceived(Transfer& transfer) {
  while (transfer.hasReceived()) {
    if (backlog_->full()) {
      if (!dispatcherWaits()) return true;
      // The dispatcher waits for this connection's close, so its backlog
      // cannot drain before it: what is beyond the bound is dropped.
      transfer.takeReceived();
      continue;
    }
    std::u16string message = transfer.takeReceived();
    InputBacklog::Credit credit = backlog_->take(message.size());
    post(SocketEvent::DATA_RECEIVED, shareText(std::move(message)), getHost(), getPort(), std::move(credit));
  }
  return false;
}

std::pair<std::optional<std::u16string>, int32_t> Socket::resetConnection(Channel& channel,
                                                                          Transfer& transfer) noexcept {
  channel.close();
  std::pair<std::optional<std::u16string>, int32_t> peer;
  {
    util::MutexLock hostGuard(mutex_);
    peer.first.swap(host_);  // the host is forgotten without copying it
  }
  peer.second = getPort();
  transfer.clear();
  lingerUntil_.reset();
  peerEndedUntil_.reset();
  setPort(-1);
  util::MutexLock guard(queueMutex_);
  data_.clear();
  setStatus(DISCONNECTED);  // last change: nothing can be queued from here on
  return peer;
}

void Socket::closeConnection(Channel& channel, Transfer& transfer) {
  auto [host, port] = resetConnection(channel, transfer);
  post(SocketEvent::DISCONNECTED, std::nullopt, std::move(host), port);
}

std::u16string Socket::connectionText() const {
  return u"[host=" + getHost().value_or(NONE) + u", port=" + util::Text::toText(getPort()) + u", status=" +
         util::Text::toText(getStatus()) + u"]";
}

}  // namespace libs::quorl::net
