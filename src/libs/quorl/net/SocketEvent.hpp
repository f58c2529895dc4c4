#ifndef LIBS_QUORL_NET_SOCKETEVENT_HPP
#define LIBS_QUORL_NET_SOCKETEVENT_HPP

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "libs/quorl/net/InputBacklog.hpp"
#include "libs/quorl/net/SocketListener.hpp"
#include "libs/quorl/util/Event.hpp"

namespace libs::quorl::net {

class Socket;

// Reports one outcome of a socket to its listener. Due at once (delay 0); the
// source is the socket the event is about, kept alive by the event. The host
// and port are the socket's when the event was posted (or the values a closing
// socket had before it cleared them). Immutable; made on any thread, delivered
// on the dispatcher thread.
//
// The data is held shared (SharedText), so that one broadcast text written to
// many connections is not copied into each DATA_SENT. A DATA_RECEIVED holds
// its connection's input credit (InputBacklog) until it is destroyed.
class SocketEvent : public util::Event {
 public:
  static constexpr int32_t UNKNOWN_EVENT = 0;
  static constexpr int32_t INVALID_PORT = 1;
  static constexpr int32_t UNKNOWN_HOST = 2;
  static constexpr int32_t CONNECT_FAILED = 3;
  static constexpr int32_t LISTEN_FAILED = 4;
  static constexpr int32_t ACCEPT_FAILED = 5;
  static constexpr int32_t SEND_FAILED = 6;
  static constexpr int32_t RECEIVE_FAILED = 7;
  static constexpr int32_t CONNECTED = 8;
  static constexpr int32_t DISCONNECTED = 9;
  static constexpr int32_t DATA_SENT = 10;
  static constexpr int32_t DATA_RECEIVED = 11;
  static constexpr int32_t INVALID_PACKET = 12;

  // The text form's name for the local end: an event without host.
  static constexpr std::u16string_view LOCAL_HOST = u"localhost";

  SocketEvent(int32_t id, std::shared_ptr<Socket> source, std::weak_ptr<SocketListener> target,
              std::optional<std::u16string> data, std::optional<std::u16string> host, int32_t port);
  // The same with shared data (null for none) and the credit of a received message.
  SocketEvent(int32_t id, std::shared_ptr<Socket> source, std::weak_ptr<SocketListener> target, SharedText data,
              std::optional<std::u16string> host, int32_t port, InputBacklog::Credit credit = {});

  const std::optional<std::u16string>& getData() const;
  const std::optional<std::u16string>& getHost() const { return host_; }
  int32_t getPort() const { return port_; }

  // The source as a socket; nullptr when the event has none.
  const std::shared_ptr<Socket>& getSocket() const { return socket_; }

  // "SocketEvent (id=DATA_SENT, data=[text], source=[host:port])"; without a
  // host the local name stands in, without a source the port reads "null".
  std::u16string toString() const override;

  // Hands the event to target's handleSocketEvent when target is a SocketListener.
  void deliverTo(util::EventListener& target) const override;

  // The name of an id ("DATA_RECEIVED"); "UNKNOWN_EVENT" for any other value.
  static std::u16string nameOf(int32_t id);

 private:
  const std::shared_ptr<Socket> socket_;
  const SharedText data_;
  const std::optional<std::u16string> host_;
  const int32_t port_;
  const InputBacklog::Credit credit_;
};

}  // namespace libs::quorl::net

#endif
