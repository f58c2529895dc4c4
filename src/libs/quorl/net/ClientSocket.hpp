#ifndef LIBS_QUORL_NET_CLIENTSOCKET_HPP
#define LIBS_QUORL_NET_CLIENTSOCKET_HPP

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "libs/quorl/net/Channel.hpp"
#include "libs/quorl/net/Socket.hpp"
#include "libs/quorl/util/Mutex.hpp"
#include "libs/quorl/util/Thread.hpp"

namespace libs::quorl::net {

// An outgoing TCP connection to a server of the same framing, served by a
// thread of its own. The client thread finishes the connect, then writes the
// queued messages one block per pass and reads once per pass (after a last
// text it lingers as Socket::sendAndClose says), and posts every
// outcome as a SocketEvent, exactly as an accepted connection does. It paces
// itself: the protocol's sleep time (50 ms) after a pass that took a message,
// wrote or read, five times that after an idle pass, and the sleep time
// between tries to finish the connect. An interruption of its sleep counts as
// disconnect().
//
// States: DISCONNECTED -connect-> CONNECTING -client thread-> CONNECTED;
// disconnect() (or a failed read or write, a refused connect, the server's
// end of stream once what was read before it is handled and what is queued
// is written) makes CONNECTING or CONNECTED DISCONNECTING, and the client
// thread then closes the channel, drops what is queued and posts
// DISCONNECTED last. After a last text (sendAndClose) it lingers; the
// owner's disconnect() ends a linger at once (within a pass). It may connect
// again afterwards, with a new channel; a connect made while a close is
// under way is carried out by the same thread once the close ends. Every
// connect that is not ignored gets exactly one answer: UNKNOWN_HOST,
// INVALID_PORT, CONNECT_FAILED or CONNECTED (then DISCONNECTED last), or,
// when disconnect() comes while it is still connecting, DISCONNECTED alone.
//
// Its outgoing queue holds at most MAX_QUEUED_BYTES as allocated (Socket): a send
// beyond that is refused with SEND_FAILED and closes the connection. Each
// connect starts with an empty queue. Like an accepted connection it stops
// reading while too many received messages wait for the dispatcher
// (InputBacklog), except while a handler waits in join() for it (see join).
//
// Make it with std::make_shared; the client thread holds the socket until it
// ends. Thread affinity: any thread but the client thread. From a handler
// (the dispatcher's thread) every call may be made and none waits for a
// linger, a peer or the dispatcher, with two exceptions: connect resolves
// the host on the calling thread, and join() waits for the connection to
// end, so it belongs in a handler only once the connection is closing (see
// join).
class ClientSocket : public Socket {
 public:
  ClientSocket(util::EventDispatcher& dispatcher, std::weak_ptr<SocketListener> listener,
               int32_t msgBufSize = Protocol::DEFAULT_MSG_BUF_SIZE);
  ~ClientSocket() override;

  // "[host=HOST, port=PORT, status=STATUS]"; a missing host prints as null.
  std::u16string toString() const override;

  // Asks for the close (Socket::disconnect), ends a linger after the last
  // text at once (the client thread closes within a pass), and cancels a
  // connect still waiting for a close to end: that connect is answered with
  // CONNECT_FAILED (its host and port) right after the closing connection's
  // DISCONNECTED, and the socket ends DISCONNECTED.
  void disconnect() override;

  // While CONNECTING or CONNECTED, or while a connect made during the close
  // under way still waits (cancelled or not), does nothing. Otherwise:
  // without a host posts UNKNOWN_HOST, with a port outside 0..65535
  // INVALID_PORT. A host that does not resolve, or a connect that cannot be
  // started, posts CONNECT_FAILED and leaves the socket as it was; these
  // three are posted at once, also during a close (before its DISCONNECTED).
  // Otherwise, while DISCONNECTED, the host text (as given) and the port are
  // stored, the state becomes CONNECTING and a client thread starts. While
  // DISCONNECTING (a close under way, a linger or the answers to the
  // server's end of stream included) it does not wait: the started connect
  // is kept, and once the close has ended (its DISCONNECTED posted) the same
  // client thread goes on with it as above, so its CONNECTED or
  // CONNECT_FAILED follows that DISCONNECTED. The name is resolved before
  // any lock is taken: a connect racing another one may resolve and then be
  // ignored.
  void connect(const std::optional<std::u16string>& host, int32_t port);

  // Waits until the connection served when it is called (connecting, open,
  // or closing, a linger included) has ended and its DISCONNECTED is posted,
  // and then, if the client thread has nothing more to serve, for the thread
  // to end. It does not wait for a connect waiting for that close, nor for
  // one made later: the client thread goes on with it after join returns
  // (disconnect() first cancels a waiting one). Returns at once when no
  // connection is served.
  //
  // Called from a handler it waits for nothing the dispatcher would have to
  // do, and only that one connection is told so (the next one reads within
  // the backlog's bound again): it ends a linger at once (as disconnect()
  // does), and once the server has ended its stream the connection closes
  // when what is queued is written (an answer sent before the call included),
  // without waiting for the messages not yet handled (they are delivered
  // after the close). On a connection still open it waits until the server
  // closes it: call disconnect() first. Meanwhile the connection keeps
  // reading, so that the server's end of stream is seen, but holds no more
  // than the backlog's bound (InputBacklog) of messages for the dispatcher:
  // once that is full, every further message the server sends on that
  // connection is read and dropped, without an event (they are lost), and
  // what is queued is still written.
  void join();

 private:
  // A connect made during a close: its started channel, host and port, its
  // number among the connects taken (generation), and whether disconnect()
  // cancelled it.
  struct PendingConnect {
    Channel channel;
    std::u16string host;
    int32_t port;
    uint64_t generation;
    bool cancelled;
  };

  // True while a connect is ignored: CONNECTING or CONNECTED, or a connect
  // waits for the close under way.
  bool ignoresConnect() const QUORL_REQUIRES(handoverMutex_);
  // The client thread's body: serves the connection, then the connect made
  // during its close, if any.
  void run();
  // Serves one connection from CONNECTING to the end of its linger.
  void serve(Transfer& transfer);
  // Sleeps ms; an interruption asks for the close.
  void pause(int64_t ms);
  // Closes the served connection and, in the same step against connect,
  // takes over a connect made meanwhile; true when it did (the thread goes
  // on with it), false when the thread ends. Posts the closed connection's
  // DISCONNECTED either way, then a cancelled connect's CONNECT_FAILED.
  bool closeAndTakeOver(Transfer& transfer);

  util::Mutex connectMutex_;  // serialises starting a client thread, and the end of join
  Channel channel_;           // set by connect or the hand-over, then the client thread's own
  // The owner asked for the close: a linger ends at once. Reset by connect.
  std::atomic<bool> closeRequested_{false};
  std::unique_ptr<util::Thread> thread_ QUORL_GUARDED_BY(connectMutex_);
  // Guards the hand-over from one connection to a connect made during its
  // close, and the counts join waits on; never held while waiting.
  util::Mutex handoverMutex_;
  std::optional<PendingConnect> pending_ QUORL_GUARDED_BY(handoverMutex_);
  // Connects taken are numbered from 1 in order, and served in that order.
  uint64_t started_ QUORL_GUARDED_BY(handoverMutex_) = 0;  // the last number given
  // The one the client thread serves, until its last event is posted; 0 for none.
  uint64_t serving_ QUORL_GUARDED_BY(handoverMutex_) = 0;
  std::condition_variable_any served_;  // serving_ changed
};

}  // namespace libs::quorl::net

#endif
