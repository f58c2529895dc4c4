#ifndef LIBS_QUORL_NET_SOCKET_HPP
#define LIBS_QUORL_NET_SOCKET_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/quorl/net/Protocol.hpp"
#include "libs/quorl/net/SocketEvent.hpp"
#include "libs/quorl/net/SocketListener.hpp"
#include "libs/quorl/net/TextQueue.hpp"
#include "libs/quorl/util/EventDispatcher.hpp"
#include "libs/quorl/util/Mutex.hpp"

namespace libs::quorl::net {

class Channel;
class Transfer;

// What every socket shares: the connection state, the peer address, the queue
// of texts waiting to be sent, the dispatcher and listener its events go to, an
// opaque handler the application attaches, its framing codec, and the builder
// of the one message element, msg.
//
// A socket is shared (std::shared_ptr; the kinds are made with make_shared):
// the thread that serves it, the events that carry it as their source and the
// application all hold it, so a closed socket stays valid while anything still
// refers to it; on a closed socket send reports SEND_FAILED and disconnect does
// nothing. The dispatcher must outlive every socket and socket thread. The
// listener is held weakly.
//
// Thread affinity: send, sendMessage, disconnect, the getters and the handler
// may be used from any thread. The state, host and port are shared without a
// lock by the serving thread and the application: every access is atomic, and
// a close request is never lost to a concurrent state change (compare-and-set).
class Socket : public std::enable_shared_from_this<Socket> {
 public:
  static constexpr int32_t DISCONNECTED = 0;
  static constexpr int32_t CONNECTING = 1;
  static constexpr int32_t CONNECTED = 2;
  static constexpr int32_t DISCONNECTING = 3;
  static constexpr int32_t MIN_BLOCK_SIZE = 1024;
  static constexpr int32_t MAX_BLOCK_SIZE = 1048576;
  // The most bytes of its own texts (send) a connection holds, queued and in
  // progress, counted as allocated (TextQueue::allocatedBytes); a send beyond
  // it is refused and closes that connection.
  static constexpr size_t MAX_QUEUED_BYTES = (size_t{4} << 20) + (size_t{4} << 10);
  // The longest own text a connection always takes, even beside another one
  // as long (in progress): each is held at twice its code units and a few
  // hundred bytes, so two fit MAX_QUEUED_BYTES.
  static constexpr size_t MAX_QUEUED_UNITS = size_t{1} << 20;
  // A broadcast is handed to a connection only while the broadcasts ahead of
  // it there (queued, and the unwritten rest of those in progress) take fewer
  // than this many blocks of framed bytes, and while the broadcasts it holds
  // take no more than MAX_BROADCAST_BYTES as allocated; a connection further
  // behind misses it (chat is best-effort) but stays open. A pass writes one
  // block, texts together, so these are passes of writing: a reply waits
  // behind about this many passes of broadcasts at most (20 passes: about
  // 1 s), plus the last one taken. Its own texts never count here, so a
  // client that takes its bytes misses a broadcast only when the broadcasts
  // outrun what is written to it, or when more than this many blocks of them
  // are handed out while a long reply of its own is being written.
  static constexpr int32_t BROADCAST_PASSES = 20;
  static constexpr size_t MAX_BROADCAST_BYTES = size_t{1} << 20;
  // The longest a connection waits, after its last text (sendAndClose) is
  // written, for that text to reach the peer (LINGER_MILLIS, unless
  // setLingerMillis says otherwise).
  static constexpr int64_t LINGER_MILLIS = 30000;

  // One attribute of a message: name and value, either may be none.
  using Attribute = std::pair<std::optional<std::u16string>, std::optional<std::u16string>>;
  using Attributes = std::vector<Attribute>;

  virtual ~Socket() = default;

  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  virtual std::u16string toString() const = 0;

  // CONNECTING or CONNECTED becomes DISCONNECTING; otherwise nothing. Only asks:
  // the serving thread closes the socket and posts DISCONNECTED. The serving
  // thread's own close requests call Socket::disconnect, so an override sees
  // the application's requests (and the queue's overflow) only.
  virtual void disconnect();

  std::optional<std::u16string> getHost() const;
  int32_t getPort() const { return port_.load(); }
  int32_t getStatus() const { return status_.load(); }
  bool isConnected() const { return getStatus() == CONNECTED; }

  // An opaque object of the application (the server attaches the connection's
  // session); the socket only keeps it. A handler that holds its socket makes
  // a cycle: clear the handler when done with the connection (on DISCONNECTED).
  std::shared_ptr<void> getSocketHandler() const;
  void setSocketHandler(std::shared_ptr<void> handler);

  // While CONNECTED, queues text for the serving thread, which frames and
  // writes it and posts DATA_SENT. Otherwise, or when the queue is full, posts
  // SEND_FAILED carrying the text; a connection whose queue is full is also
  // closed (see the kinds). A text is queued only while the connection is
  // open: the close drops what is queued and nothing can slip in after it.
  // Never blocks (but for the short lock it shares with the close).
  // ServerSocket queues a broadcast instead.
  virtual void send(std::u16string text);

  // The same for a connection's last text: once it is written whole (and its
  // DATA_SENT posted) the connection becomes DISCONNECTING, and what is queued
  // behind it is dropped. It then lingers before it closes, so that the text
  // reaches the peer whatever the peer sends meanwhile: its sending side is
  // shut down (the peer sees the end of the stream after the text), and what
  // the peer sends is read and thrown away until the peer closes, or the
  // kernel holds none of the bytes sent unacknowledged, or the linger time
  // (getLingerMillis) has passed; only then the connection closes and posts
  // DISCONNECTED. Not for the listening socket.
  void sendAndClose(std::u16string text);

  // The longest a connection lingers after its last text; values below 0
  // are ignored. Set it before the connection is served.
  int64_t getLingerMillis() const { return lingerMillis_.load(); }
  void setLingerMillis(int64_t ms) {
    if (ms >= 0) lingerMillis_.store(ms);
  }

  // Builds the message text (buildMessage) and sends it.
  void sendMessage(const std::optional<std::u16string>& id);
  void sendMessage(const std::optional<std::u16string>& id, const Attributes& attributes);
  void sendMessage(const std::optional<std::u16string>& id, const Attributes& attributes,
                   const std::optional<std::u16string>& body);

  // <msg id="ID" NAME="VALUE" ...>BODY</msg>, or .../> without a body. Nothing
  // is escaped or checked; a none is written as null. The text is allocated
  // at its length.
  static std::u16string buildMessage(const std::optional<std::u16string>& id, const Attributes& attributes,
                                     const std::optional<std::u16string>& body);

  // The process-wide block size: the most bytes written to one connection in
  // one step. Values outside MIN..MAX_BLOCK_SIZE are ignored. Set it at start-up.
  static int32_t getBlockSize();
  static void setBlockSize(int32_t n);

  util::EventDispatcher& getDispatcher() const { return dispatcher_; }
  const std::weak_ptr<SocketListener>& getListener() const { return listener_; }
  Protocol& getProtocol() { return protocol_; }
  const Protocol& getProtocol() const { return protocol_; }

  // Received messages posted but not yet handled; reading waits while full.
  const InputBacklog& backlog() const { return *backlog_; }

 protected:
  // The bounds of the outgoing queue's own texts (number, allocated bytes),
  // and whether overflowing them closes the socket.
  struct QueueBounds {
    size_t maxTexts;
    size_t maxBytes;
    bool closeOnOverflow;
  };

  Socket(util::EventDispatcher& dispatcher, std::weak_ptr<SocketListener> listener, int32_t msgBufSize,
         QueueBounds bounds);

  // Posts an event with this socket as source and the listener as target.
  void post(int32_t id, std::optional<std::u16string> data, std::optional<std::u16string> host, int32_t port);
  void post(int32_t id, SharedText data, std::optional<std::u16string> host, int32_t port,
            InputBacklog::Credit credit = {});

  // Atomically replaces expected by desired; false when the state was another.
  bool compareAndSetStatus(int32_t expected, int32_t desired);
  void setStatus(int32_t status) { status_.store(status); }
  void setHost(std::optional<std::u16string> host);
  void setPort(int32_t port) { port_.store(port); }

  // Removes and returns the head of the outgoing queue, which then counts as
  // in progress until finishQueued; null when the queue is empty. last tells
  // whether it was sent with sendAndClose.
  SharedText popQueued(bool& last);
  // The oldest text in progress was written (or dropped): it counts no more.
  // True when it was sent with sendAndClose.
  bool finishQueued();
  // The number of texts in the outgoing queue.
  size_t queuedTexts() const;

  // Queues a broadcast text of wireBytes framed bytes, shared with other
  // connections, while CONNECTED and unless this connection is too far behind
  // with broadcasts (BROADCAST_PASSES, MAX_BROADCAST_BYTES); writtenOfHead is
  // the count of bytes written of the oldest text in progress. False when it
  // was not queued. No event either way.
  bool offer(const SharedText& text, size_t wireBytes, size_t writtenOfHead);

  // Drops everything queued, under the lock that send takes (a connection
  // starting afresh).
  void clearQueue();

  // One step of an open connection, accepted or outgoing: writes the next
  // block (the rest of the texts in progress, then the texts next in the
  // queue, up to the block size) and reads once. Received messages are posted only while fewer
  // than the backlog's bounds wait to be handled (InputBacklog), and no read
  // is made while some of the last read are not yet posted: the bytes wait in
  // the kernel and the peer's TCP window until the dispatcher has caught up
  // (unless the dispatcher waits for this connection: setDispatcherWaits).
  // Posts DATA_SENT when a message is out, DATA_RECEIVED for every message
  // decoded, SEND_FAILED or RECEIVE_FAILED on an I/O failure, and then asks
  // for the close. At the peer's end of stream reading ends, but the
  // connection stays open (CONNECTED) while the messages read before it are
  // handled and what is queued for it is written (no broadcast is handed to
  // it any more, see peerEnded); once the backlog and the queue are empty,
  // or after getLingerMillis(), it asks for the close, without an event. Once
  // a last text (sendAndClose) is out it asks for the close and starts the
  // linger (lingering). True when a message was taken, a write made, bytes
  // read or reading held back, or while the peer's end waits for answers.
  // The serving thread only.
  bool exchange(Channel& channel, Transfer& transfer);

  // The peer ended its stream; what it asked for is still being answered.
  // The serving thread only.
  bool peerEnded() const { return peerEndedUntil_.has_value(); }

  // While a connection lingers after its last text: reads and throws away
  // what the peer sends, and tells whether it still lingers. It stops at the
  // peer's end of stream or a failure, once the kernel holds no byte sent
  // and unacknowledged, and at the linger time; false from then on, and
  // whenever no linger was started. The serving thread only, on a
  // DISCONNECTING connection before it closes.
  bool lingering(Channel& channel, Transfer& transfer);
  // Ends a linger at once (the whole listening socket closes). The serving
  // thread only.
  void stopLingering() { lingerUntil_.reset(); }

  // Posts the received messages of transfer, in order, while the backlog has
  // room; true when some still wait. While the dispatcher waits for this
  // connection (setDispatcherWaits) those beyond the bound are dropped
  // instead. The serving thread only.
  bool postReceived(Transfer& transfer);

  // The dispatcher's thread waits for this connection to close
  // (ClientSocket::join from a handler): nothing posted from then on is
  // handled before the close, and the backlog cannot drain before it. So
  // reading goes on while the backlog is full, several reads a step, and
  // drops every message beyond the backlog's bound (no event: they are
  // lost), so that the peer's end of stream is seen; after it the close
  // waits only for what is queued to be written, not for the messages
  // received to be handled. Any thread.
  void setDispatcherWaits(bool waits) { dispatcherWaits_.store(waits); }
  bool dispatcherWaits() const { return dispatcherWaits_.load(); }

  // Closes a connection: closes the channel, drops the message in progress and
  // everything queued, forgets host and port, and becomes DISCONNECTED (the
  // last change; the queue is emptied and the state set under the lock send
  // takes); then posts DISCONNECTED with the host and port it had. The
  // serving thread only.
  void closeConnection(Channel& channel, Transfer& transfer);
  // The same without the event, for a close whose event cannot be posted.
  // Returns the host and port the connection had.
  std::pair<std::optional<std::u16string>, int32_t> resetConnection(Channel& channel, Transfer& transfer) noexcept;

  // The text form of a connection: "[host=HOST, port=PORT, status=STATUS]",
  // a missing host written null.
  std::u16string connectionText() const;

 private:
  // Queues an own text (send, sendAndClose).
  void queueOwn(std::u16string text, bool closeAfter);
  // The last text is out: asks for the close, shuts the sending side down
  // and starts the linger (none when the shutdown fails).
  void startLinger(Channel& channel, Transfer& transfer);
  // After the peer's end of stream: asks for the close once every message
  // received is handled and everything queued is written, or once the
  // time allowed has passed.
  void closeOnceAnswered(Transfer& transfer);

  util::EventDispatcher& dispatcher_;
  const std::weak_ptr<SocketListener> listener_;
  Protocol protocol_;
  const std::shared_ptr<InputBacklog> backlog_ = std::make_shared<InputBacklog>();
  // Held for every use of the outgoing queue. Makes "queue only while
  // CONNECTED" one step for send and offer, and "empty the queue, then
  // DISCONNECTED" one step for the close.
  mutable util::Mutex queueMutex_;
  TextQueue data_ QUORL_GUARDED_BY(queueMutex_);
  const bool closeOnOverflow_;
  std::atomic<int32_t> status_{DISCONNECTED};  // a close sets DISCONNECTED under queueMutex_
  std::atomic<int32_t> port_{-1};
  std::atomic<int64_t> lingerMillis_{LINGER_MILLIS};
  std::atomic<bool> dispatcherWaits_{false};
  // While lingering after the last text: the monotonic time it ends at.
  // The serving thread only.
  std::optional<int64_t> lingerUntil_;
  // After the peer's end of stream: the monotonic time by which what it
  // asked for must be written. The serving thread only.
  std::optional<int64_t> peerEndedUntil_;
  mutable util::Mutex mutex_;
  std::optional<std::u16string> host_ QUORL_GUARDED_BY(mutex_);  // replaced and read whole
  std::shared_ptr<void> handler_ QUORL_GUARDED_BY(mutex_);
};

}  // namespace libs::quorl::net

#endif
