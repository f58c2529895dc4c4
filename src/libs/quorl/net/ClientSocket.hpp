#ifndef LIBS_QUORL_NET_CLIENTSOCKET_HPP
#define LIBS_QUORL_NET_CLIENTSOCKET_HPP

#include <atomic>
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
// again afterwards, with a new channel and a new thread.
//
// Its outgoing queue holds at most MAX_QUEUED_BYTES as allocated (Socket): a send
// beyond that is refused with SEND_FAILED and closes the connection. Each
// connect starts with an empty queue. Like an accepted connection it stops
// reading while too many received messages wait for the dispatcher.
//
// Make it with std::make_shared; the client thread holds the socket until it
// ends. Thread affinity: any thread but the client thread; connect resolves
// the host on the calling thread.
class ClientSocket : public Socket {
 public:
  ClientSocket(util::EventDispatcher& dispatcher, std::weak_ptr<SocketListener> listener,
               int32_t msgBufSize = Protocol::DEFAULT_MSG_BUF_SIZE);
  ~ClientSocket() override;

  // "[host=HOST, port=PORT, status=STATUS]"; a missing host prints as null.
  std::u16string toString() const override;

  // Asks for the close (Socket::disconnect), and ends a linger after the
  // last text at once: the client thread closes within a pass.
  void disconnect() override;

  // While DISCONNECTING (a close under way, a linger included) first waits
  // until the client thread has closed the connection; while CONNECTING or
  // CONNECTED does nothing. Then: without a host posts
  // UNKNOWN_HOST, with a port outside 0..65535 INVALID_PORT. A host that does
  // not resolve, or a connect that cannot be started, posts CONNECT_FAILED and
  // leaves the socket as it was. Otherwise the host text (as given) and the
  // port are stored, the state becomes CONNECTING and the client thread starts.
  void connect(const std::optional<std::u16string>& host, int32_t port);

  // Waits until the client thread of the last connect has ended.
  void join();

 private:
  // The client thread's body.
  void run();
  // Sleeps ms; an interruption asks for the close.
  void pause(int64_t ms);

  util::Mutex connectMutex_;  // serialises connect and join
  Channel channel_;           // set by connect, then the client thread's own
  // The owner asked for the close: a linger ends at once. Reset by connect.
  std::atomic<bool> closeRequested_{false};
  std::unique_ptr<util::Thread> thread_ QUORL_GUARDED_BY(connectMutex_);
};

}  // namespace libs::quorl::net

#endif
