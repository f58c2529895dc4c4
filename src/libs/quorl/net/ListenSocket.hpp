#ifndef LIBS_QUORL_NET_LISTENSOCKET_HPP
#define LIBS_QUORL_NET_LISTENSOCKET_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "libs/quorl/net/Channel.hpp"
#include "libs/quorl/net/Socket.hpp"
#include "libs/quorl/net/Transfer.hpp"

namespace libs::quorl::net {

class ServerSocket;

// One accepted client connection. It does no work of its own: the network
// thread of its ServerSocket calls proceed() once per pass, which either closes
// it (after a close request; after its last text once it has lingered, see
// Socket::sendAndClose) or writes one block of its texts and reads once. Its
// events go to the ServerSocket's listener.
//
// Created CONNECTED; DISCONNECTING after a close request from any thread, an
// end of stream or an I/O failure; DISCONNECTED once closed. Never reopened.
// Its outgoing queue holds at most MAX_QUEUED_BYTES of its own texts, as
// allocated (Socket): a send beyond that closes the connection (a client that
// stops reading its replies). Broadcasts are shared with the other connections
// and best-effort: a connection further behind with broadcasts than
// BROADCAST_PASSES of writing, or holding MAX_BROADCAST_BYTES of them, misses
// them; its own replies never make it miss one.
//
// Thread affinity: proceed, getChannel and the I/O state belong to the network
// thread; the Socket operations may be used from any thread.
class ListenSocket : public Socket {
 public:
  // Made by the network thread for an accepted, set-up channel, with the peer's
  // numeric address and port.
  ListenSocket(Channel channel, const std::shared_ptr<ServerSocket>& socket, std::u16string host, int32_t port,
               int32_t msgBufSize = Protocol::DEFAULT_MSG_BUF_SIZE);

  // "[host=HOST, port=PORT, status=STATUS]"; a missing host prints as null.
  std::u16string toString() const override;

  // The descriptor; -1 once closed. Network thread.
  int getChannel() const { return channel_.fd(); }

  // The owning listening socket; nullptr once it is gone.
  std::shared_ptr<ServerSocket> getSocket() const { return socket_.lock(); }

  // One step; true when the connection has closed and leaves the list.
  // Network thread only.
  bool proceed();

 private:
  friend class ServerSocket;

  // Posts this connection's CONNECTED (network thread, after it joined the list).
  void opened();
  // Queues a broadcast text of wireBytes framed bytes unless the connection is
  // too far behind with broadcasts (Socket::offer) or its peer has ended its
  // stream (Socket::exchange).
  void offerBroadcast(const SharedText& text, size_t wireBytes);
  // Ends its linger, if any, so that the next step closes it.
  void endLinger() { stopLingering(); }
  // Closes a connection whose step failed unexpectedly twice, and posts its
  // DISCONNECTED like every other close (the event is left out only when it
  // cannot be made).
  void abandon() noexcept;

  Channel channel_;
  const std::weak_ptr<ServerSocket> socket_;
  Transfer transfer_;
};

}  // namespace libs::quorl::net

#endif
