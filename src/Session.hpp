#ifndef SESSION_HPP
#define SESSION_HPP

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "SessionConnection.hpp"
#include "SessionHost.hpp"
#include "libs/quorl/xml/XMLNode.hpp"
#include "libs/quorl/xml/XMLTree.hpp"

// The server's state for one connected game client, and the whole client
// protocol: every message the client sends is checked against the session's
// state and the message's mandatory attributes, handed to the store through
// its host (the server), and answered with at most one reply on the client's
// own connection. The session knows its host only as a SessionHost and its
// connection only as a SessionConnection.
//
// States: not logged in (from creation), logged in (after a successful
// "seslogin"; the user name is the login flag), terminating (after any of the
// three ways of closing; never left). A message that breaks the protocol closes
// the connection without a reply.
//
// The user record and the hero entry are the store's own elements; the session
// shares them, so they stay valid after the store has dropped them.
//
// Thread affinity: every operation runs on the dispatcher thread (checked in
// debug builds); no locks.
class Session {
 public:
  // Makes a session for an accepted connection, with a fresh session id.
  Session(std::unique_ptr<SessionConnection> connection, SessionHost& host);

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Handles one received message. A tree without a root, and any message to a
  // terminating session, is logged as "Invalid message" and closes at once;
  // but where the session is waiting for its last reply to go out, the close
  // still follows that reply, so a client that did not wait for it still
  // receives it. Returns normally for every tree.
  void handleReceiveEvent(const libs::quorl::xml::XMLTree& tree);

  // Marks the session terminating and asks the connection to close; replies
  // still queued on it are dropped.
  void disconnect();

  bool isTerminating() const { return terminating; }

  // The user name sent with the successful login; none while not logged in.
  const std::optional<std::u16string>& getUsername() const { return username; }

  const SessionConnection& getConnection() const { return *connection; }
  const std::shared_ptr<libs::quorl::xml::XMLNode>& getUserNode() const { return userNode; }
  const std::shared_ptr<libs::quorl::xml::XMLNode>& getHeroNode() const { return heroNode; }
  const std::u16string& getSessionID() const { return sessionID; }

 private:
  using Attributes = SessionConnection::Attributes;
  using Node = std::shared_ptr<libs::quorl::xml::XMLNode>;

  void handleBeforeLogin(std::u16string_view id, const Node& message);
  void handleAfterLogin(std::u16string_view id, const Node& message);
  void saveData(const Node& message);
  void loadData(const Node& message);

  // Sends one reply on the connection.
  void reply(const std::u16string& id, const Attributes& attributes = {},
             const std::optional<std::u16string>& body = std::nullopt);
  // Marks the session terminating, then sends the reply as the connection's
  // last: the connection closes once that reply is out, not at whatever
  // other text (a broadcast) is written first.
  void replyAndClose(const std::u16string& id, const Attributes& attributes);

  const std::unique_ptr<SessionConnection> connection;
  SessionHost& host;
  std::optional<std::u16string> username;
  const std::u16string sessionID;
  Node userNode;
  Node heroNode;
  bool terminating = false;
  // Set by replyAndClose: the connection closes once that reply is out.
  bool closingAfterReply = false;
};

#endif
