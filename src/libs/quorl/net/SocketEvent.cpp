/*
 * Builds socket events and renders them for delivery and logs. Both constructors hand the socket
 * to the Event base as source and keep it again as a socket pointer; the first wraps an owned text
 * into shared text once, the second takes shared text and a backlog credit held for the event's
 * life. getData, nameOf and toString read these fields back, and deliverTo reaches only
 * SocketListener targets.
 */
#include "libs/quorl/net/SocketEvent.hpp"

#include "libs/quorl/util/Text.hpp"

namespace libs::quorl::net {

using util::Text;

// The Event base is built before the members, so source is copied there before socket_ moves it.
SocketEvent::SocketEvent(int32_t id, std::shared_ptr<Socket> source, std::weak_ptr<SocketListener> target,
                         std::optional<std::u16string> data, std::optional<std::u16string> host, int32_t port)
    : Event(id, source, std::move(target), 0),
      socket_(std::move(source)),
      data_(data ? shareText(std::move(*data)) : nullptr),
      host_(std::move(host)),
      port_(port) {}

SocketEvent::SocketEvent(int32_t id, std::shared_ptr<Socket> source, std::weak_ptr<SocketListener> target,
                         SharedText data, std::optional<std::u16string> host, int32_t port,
                         InputBacklog::Credit credit)
    : Event(id, source, std::move(target), 0),
      socket_(std::move(source)),
      data_(std::move(data)),
      host_(std::move(host)),
      port_(port),
      credit_(std::move(credit)) {}

const std::optional<std::u16string>& SocketEvent::getData() const {
  // Lets a reference be returned when data_ is null.
  static const std::optional<std::u16string> none;
  return data_ ? *data_ : none;
}

std::u16string SocketEvent::nameOf(int32_t id) {
  static const char16_t* const names[] = {
      u"UNKNOWN_EVENT",  u"INVALID_PORT", u"UNKNOWN_HOST", u"CONNECT_FAILED", u"LISTEN_FAILED",
      u"ACCEPT_FAILED",  u"SEND_FAILED",  u"RECEIVE_FAILED", u"CONNECTED",    u"DISCONNECTED",
      u"DATA_SENT",      u"DATA_RECEIVED", u"INVALID_PACKET"};
  // Keeps the index inside names, whose order follows the ids 0 to 12; -1 or 13 gives
  // "UNKNOWN_EVENT".
  if (id < UNKNOWN_EVENT || id > INVALID_PACKET) return names[UNKNOWN_EVENT];
  return names[id];
}

std::u16string SocketEvent::toString() const {
  std::u16string text = u"SocketEvent (id=" + nameOf(getID()) + u", data=[" + getData().value_or(u"null") +
                        u"], source=[";
  if (!getSource()) {
    text += std::u16string(LOCAL_HOST) + u":null";
  } else {
    text += (host_ ? *host_ : std::u16string(LOCAL_HOST)) + u":" + Text::toText(port_);
  }
  return text + u"])";
}

void SocketEvent::deliverTo(util::EventListener& target) const {
  // Any other listener type gets nothing, without error.
  if (auto* listener = dynamic_cast<SocketListener*>(&target)) listener->handleSocketEvent(*this);
}

}  // namespace libs::quorl::net
