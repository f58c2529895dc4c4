#include "libs/quorl/net/ListenSocket.hpp"

#include <vector>

#include "libs/quorl/net/ServerSocket.hpp"
#include "libs/quorl/util/Text.hpp"

namespace libs::quorl::net {

using util::Text;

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

std::u16string ListenSocket::toString() const {
  return u"[host=" + getHost().value_or(u"null") + u", port=" + Text::toText(getPort()) + u", status=" +
         Text::toText(getStatus()) + u"]";
}

void ListenSocket::opened() { post(SocketEvent::CONNECTED, std::nullopt, getHost(), getPort()); }

bool ListenSocket::proceed() {
  switch (getStatus()) {
    case DISCONNECTING:
      close();
      return true;
    case CONNECTED:
      break;
    default:
      return false;
  }
  Transfer::SendResult sent = transfer_.send(channel_, queue(), getBlockSize());
  if (sent.sent) post(SocketEvent::DATA_SENT, std::move(sent.sent), getHost(), getPort());
  if (sent.failed) {
    post(SocketEvent::SEND_FAILED, std::nullopt, getHost(), getPort());
    disconnect();
  }
  std::vector<std::u16string> messages;
  switch (transfer_.receive(channel_, messages)) {
    case Transfer::ReceiveResult::END_OF_STREAM:
      disconnect();
      break;
    case Transfer::ReceiveResult::FAILED:
      post(SocketEvent::RECEIVE_FAILED, std::nullopt, getHost(), getPort());
      disconnect();
      break;
    case Transfer::ReceiveResult::DATA:
      for (std::u16string& message : messages) {
        post(SocketEvent::DATA_RECEIVED, std::move(message), getHost(), getPort());
      }
      break;
    case Transfer::ReceiveResult::NOTHING:
      break;
  }
  return false;
}

void ListenSocket::close() {
  channel_.close();
  std::optional<std::u16string> host = getHost();
  const int32_t port = getPort();
  setStatus(DISCONNECTED);
  queue().clear();
  transfer_.clear();
  setHost(std::nullopt);
  setPort(-1);
  post(SocketEvent::DISCONNECTED, std::nullopt, std::move(host), port);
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
