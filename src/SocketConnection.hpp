#ifndef SOCKETCONNECTION_HPP
#define SOCKETCONNECTION_HPP

#include <memory>
#include <optional>
#include <string>

#include "SessionConnection.hpp"
#include "libs/quorl/net/Socket.hpp"

// A session's connection on an accepted client socket.
//
// Thread affinity: as the socket's sendMessage and disconnect (any thread).
class SocketConnection : public SessionConnection {
 public:
  explicit SocketConnection(std::shared_ptr<libs::quorl::net::Socket> socket);

  void sendMessage(const std::u16string& id, const Attributes& attributes,
                   const std::optional<std::u16string>& body) override;
  void sendMessageAndClose(const std::u16string& id, const Attributes& attributes) override;
  void disconnect() override;

  const std::shared_ptr<libs::quorl::net::Socket>& getSocket() const { return socket; }

 private:
  const std::shared_ptr<libs::quorl::net::Socket> socket;
};

#endif
