/*
 * Adapts SessionConnection to a shared Socket by forwarding each call. Only the closing send
 * differs: it builds the message text itself, without a body, and hands it to sendAndClose.
 */
#include "SocketConnection.hpp"

#include <utility>

SocketConnection::SocketConnection(std::shared_ptr<libs::quorl::net::Socket> socket) : socket(std::move(socket)) {}

void SocketConnection::sendMessage(const std::u16string& id, const Attributes& attributes,
                                   const std::optional<std::u16string>& body) {
  socket->sendMessage(id, attributes, body);
}

void SocketConnection::sendMessageAndClose(const std::u16string& id, const Attributes& attributes) {
  socket->sendAndClose(libs::quorl::net::Socket::buildMessage(id, attributes, std::nullopt));
}

void SocketConnection::disconnect() { socket->disconnect(); }
