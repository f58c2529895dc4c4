#ifndef SESSIONCONNECTION_HPP
#define SESSIONCONNECTION_HPP

#include <optional>
#include <string>

#include "libs/quorl/net/Socket.hpp"

// What a session does with its client's connection: send one message, and ask
// for the close. SocketConnection is the real one; a test can record both.
//
// Thread affinity: the dispatcher thread (the session's).
class SessionConnection {
 public:
  using Attributes = libs::quorl::net::Socket::Attributes;

  virtual ~SessionConnection() = default;

  // Sends the message <msg id="ID" NAME="VALUE" ...>BODY</msg>, nothing escaped.
  virtual void sendMessage(const std::u16string& id, const Attributes& attributes,
                           const std::optional<std::u16string>& body) = 0;
  // Sends the message <msg id="ID" NAME="VALUE" .../> as the last one: the
  // connection closes once it is out and has reached the client (or after a
  // bounded wait; Socket::sendAndClose), and what is queued behind it (others'
  // chat) is dropped.
  virtual void sendMessageAndClose(const std::u16string& id, const Attributes& attributes) = 0;
  // Asks for the close; whatever is still queued is dropped.
  virtual void disconnect() = 0;

 protected:
  SessionConnection() = default;
  SessionConnection(const SessionConnection&) = default;
  SessionConnection& operator=(const SessionConnection&) = default;
};

#endif
