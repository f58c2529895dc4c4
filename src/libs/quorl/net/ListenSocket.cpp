#include "libs/quorl/net/ListenSocket.hpp"

#include "libs/quorl/net/ServerSocket.hpp"

namespace libs::quorl::net {

ListenSocket::ListenSocket(Channel channel, const std::shared_ptr<ServerSocket>& socket, std::u16string host,
                           int32_t port, int32_t msgBufSize)
    : Socket(socket->getDispatcher(), socket->getListener(), msgBufSize,
             {SIZE_MAX, MAX_QUEUED_UNITS, true}),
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
      closeConnection(channel_, transfer_);
      return true;
    case CONNECTED:
      exchange(channel_, transfer_);
      return false;
    default:
      return false;
  }
}

void ListenSocket::abandon() noexcept {
  channel_.close();
  setStatus(DISCONNECTED);
  queue().clear();
  transfer_.clear();
  setHost(std::nullopt);
  setPort(-1);
}

}  // namespace libs::quorl::net
