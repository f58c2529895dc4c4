#include "libs/quorl/net/ListenSocket.hpp"

#include "libs/quorl/net/ServerSocket.hpp"

#include "libs/quorl/util/Debugger.hpp"

namespace libs::quorl::net {

using util::Debugger;

ListenSocket::ListenSocket(Channel channel, const std::shared_ptr<ServerSocket>& socket, std::u16string host,
                           int32_t port, int32_t msgBufSize)
    : Socket(socket->getDispatcher(), socket->getListener(), msgBufSize,
             {SIZE_MAX, MAX_QUEUED_BYTES, true}),
      channel_(std::move(channel)),
      socket_(socket),
      transfer_(getProtocol()) {
  setHost(std::move(host));
  setPort(port);
  setStatus(CONNECTED);
}

std::u16string ListenSocket::toString() const { return connectionText(); }

void ListenSocket::opened() { post(SocketEvent::CONNECTED, std::nullopt, getHost(), getPort()); }

bool ListenSocket::proceed() {
  switch (getStatus()) {
    case DISCONNECTING:
      // After its last text a connection lingers before it closes.
      if (lingering(channel_, transfer_)) return false;
      closeConnection(channel_, transfer_);
      return true;
    case CONNECTED:
      exchange(channel_, transfer_);
      return false;
    default:
      return false;
  }
}

void ListenSocket::offerBroadcast(const SharedText& text, size_t wireBytes) {
  // A peer that ended its stream is leaving: it gets its answers, no more chat.
  if (peerEnded()) return;
  if (offer(text, wireBytes, transfer_.writtenOfHead()) || !isConnected()) return;
  if (Debugger::isEnabled(Debugger::DEBUG)) {
    Debugger::println(u"Broadcast skipped, too far behind with broadcasts: " + toString(), Debugger::DEBUG);
  }
}

void ListenSocket::abandon() noexcept {
  auto [host, port] = resetConnection(channel_, transfer_);
  try {
    post(SocketEvent::DISCONNECTED, std::nullopt, std::move(host), port);
  } catch (...) {
    // No memory for the event: the close stands without it.
  }
}

}  // namespace libs::quorl::net
