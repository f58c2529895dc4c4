#ifndef LIBS_QUORL_NET_SERVERSOCKET_HPP
#define LIBS_QUORL_NET_SERVERSOCKET_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libs/quorl/net/BroadcastQueue.hpp"
#include "libs/quorl/net/Channel.hpp"
#include "libs/quorl/net/ListenSocket.hpp"
#include "libs/quorl/net/Socket.hpp"
#include "libs/quorl/util/Mutex.hpp"
#include "libs/quorl/util/Thread.hpp"

namespace libs::quorl::net {

// Listens on a TCP port (IPv4, all local interfaces) and runs the network
// thread, which accepts clients and serves every accepted connection
// (ListenSocket) by polling, without a readiness selector. Every outcome is
// posted as a SocketEvent; the network thread never calls the listener.
//
// One pass of the network thread: accept at most one client while acceptance
// is armed (accept() arms it for one client), take at most one text from the
// broadcast queue, then give every connection, in the order accepted, that text
// and one proceed() step. It then sleeps the protocol's sleep time (50 ms), five
// times that while no client is connected, and not at all after a pass that
// accepted a client. An interruption of the sleep counts as disconnect().
//
// The listening socket's own queue is the broadcast queue (BroadcastQueue):
// send(), notice() and broadcast() on it reach every connected client.
// broadcast() names the sender, who holds at most
// BroadcastQueue::MAX_PER_SENDER texts there at a time; send() and notice()
// are the application's own notice, with a room of its own that senders never
// take, handed out before the senders' texts. announce() tells a change, in
// the order of the changes (BroadcastQueue). A broadcast beyond a bound is
// refused with SEND_FAILED, as while not listening. A broadcast text is
// handed out as one shared text: every connection's queue refers to it, none
// copies it, and a connection too far behind with broadcasts misses it
// (Socket::offer).
//
// An accepted connection lingers after its last text for at most the
// listening socket's getLingerMillis() (Socket::sendAndClose); closing the
// listening socket closes every connection at once, lingering or not.
//
// States: DISCONNECTED -listen-> CONNECTING -network thread-> CONNECTED;
// disconnect() makes CONNECTING or CONNECTED DISCONNECTING, and the network
// thread then closes every connection (each posts DISCONNECTED), closes the
// channel and posts the listening socket's DISCONNECTED last. It may listen
// again afterwards.
//
// Make it with std::make_shared. The network thread holds the socket until it
// ends. Thread affinity: listen and join from any thread but the network
// thread; the other operations from any thread.
class ServerSocket : public Socket {
 public:
  static constexpr int32_t BACKLOG = 50;

  ServerSocket(util::EventDispatcher& dispatcher, std::weak_ptr<SocketListener> listener,
               int32_t msgBufSize = Protocol::DEFAULT_MSG_BUF_SIZE);
  ~ServerSocket() override;

  // "[sockets=N, accepting=true|false]"; N counts the connections not yet closed.
  std::u16string toString() const override;

  // Stops accepting, then asks the network thread to close everything.
  void disconnect() override;

  // Queues a broadcast, a notice of the application's own (never refused for
  // the senders' room, never behind the senders' texts): notice().
  void send(std::u16string text) override;

  // The same, true when queued; otherwise posts SEND_FAILED with the text and
  // returns false (not listening, or the notices' room is full).
  bool notice(std::u16string text);

  // Queues a broadcast from sender (a name the application chooses, such as
  // the user's) while listening and within the bounds; true when queued.
  // Otherwise posts SEND_FAILED with the text and returns false.
  bool broadcast(std::u16string text, const std::u16string& sender);

  // Queues the announcement of a change (BroadcastQueue::announce) while
  // listening; true then. Otherwise posts SEND_FAILED with its text and
  // returns false. Announcements are never refused for room: changes that
  // wait are told together.
  bool announce(const std::u16string& from, const std::u16string& to, bool notice,
                const BroadcastQueue::Compose& compose);

  // The broadcasts queued and not yet handed out to the connections.
  size_t queuedBroadcasts() const;

  // Arms acceptance of one next client; only while CONNECTED.
  void accept();
  bool isAccepting() const { return accepting_.load(); }
  bool isListening() const { return getStatus() == CONNECTED; }

  // Only while DISCONNECTED: a port outside 0..65535 posts INVALID_PORT; a
  // channel that cannot be opened or bound, or a thread that cannot start,
  // posts LISTEN_FAILED (the port stays -1). Otherwise the port is stored, the
  // state becomes CONNECTING and the network thread starts; it posts CONNECTED.
  // Port 0 lets the system choose; getPort() then stays 0.
  void listen(int32_t port);

  // The port actually bound (the chosen one after listen(0)); -1 when none.
  int32_t getLocalPort() const { return localPort_.load(); }

  // Waits until the network thread of the last listen has ended.
  void join();

 private:
  void run();
  // One pass of the listening phase.
  void pass();
  // Accepts one pending client; true when one joined the list.
  bool acceptClient();
  // One step of a connection; a connection whose step fails unexpectedly is
  // closed alone. True when it leaves the list.
  bool serve(ListenSocket& connection);
  // Closes every connection and the channel, then posts DISCONNECTED.
  void close();
  // Queues text for sender (none: a notice); see broadcast.
  bool queueBroadcast(std::u16string text, const std::optional<std::u16string>& sender);
  // Removes and returns the head of the broadcast queue.
  BroadcastQueue::Broadcast popBroadcast();
  // Sleeps; an interruption asks for the close.
  void pause(int64_t ms);

  util::Mutex listenMutex_;  // serialises listen and join
  // Held for every use of the broadcast queue; makes "queue only while
  // listening" and "empty the queue, then DISCONNECTED" one step each.
  mutable util::Mutex broadcastMutex_;
  BroadcastQueue broadcasts_ QUORL_GUARDED_BY(broadcastMutex_);
  std::unique_ptr<util::Thread> thread_ QUORL_GUARDED_BY(listenMutex_);
  Channel channel_;  // set by listen before the thread starts; then network thread
  std::vector<std::shared_ptr<ListenSocket>> sockets_;  // network thread only
  std::atomic<size_t> socketCount_{0};
  std::atomic<bool> accepting_{false};
  std::atomic<int32_t> localPort_{-1};
};

}  // namespace libs::quorl::net

#endif
