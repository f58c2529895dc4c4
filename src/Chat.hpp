#ifndef CHAT_HPP
#define CHAT_HPP

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/quorl/net/ServerSocket.hpp"
#include "libs/quorl/xml/XMLNode.hpp"

class Database;
class Server;

// Chat and the administrator's commands: a logged-in player's text is sent to
// every connection signed with the hero's name; the administrator's texts that
// begin with "/" are commands (shut down, look up, reset a password, strike,
// kick, ban, mute, unmute, list the muted). Also the town crier, who announces
// a change of ruler after a crowning or an account deletion.
//
// Broadcasts leave through the listening socket, which hands them to every
// connected client. The server owns the chat; the chat uses the server for the
// session look-up, the store forwards that announce a new ruler, and the timed
// shutdown.
//
// Thread affinity: the dispatcher thread only.
class Chat {
 public:
  using Node = std::shared_ptr<libs::quorl::xml::XMLNode>;
  using OptionalText = std::optional<std::u16string>;

  // The longest chat line, in code units of its message and title once
  // escaped; a longer one is refused with TOO_LONG and not broadcast. No real
  // chat line comes near it, and it keeps every broadcast a short write.
  static constexpr size_t MAX_LINE_UNITS = 4096;
  static constexpr std::u16string_view TOO_LONG = u"Your message is too long to be sent.";
  // The reply to a line that the broadcast queue refused: too many of the
  // player's lines (or of all players', or of the administrator's notices)
  // still wait to go out.
  static constexpr std::u16string_view BUSY = u"Your message was not sent: too many messages are waiting. Try again shortly.";

  Chat(Server& server, Database& database, libs::quorl::net::ServerSocket& socket);

  Chat(const Chat&) = delete;
  Chat& operator=(const Chat&) = delete;

  // Broadcasts the message signed with the hero's name, or, for the
  // administrator, carries out a command. A player's line counts against that
  // player's share of the broadcast queue; the administrator's texts are
  // notices, never refused for the players' room nor behind the players'
  // lines. A text refused for room is answered with BUSY. At the threshold
  // ERROR each line queued is logged, a refused one is not. Returns the reply
  // for the sender alone, or none.
  OptionalText Broadcast(const Node& user, const Node& hero, const OptionalText& message, const OptionalText& title);

  // Announces a change of ruler to everyone, given the king's and the queen's
  // names before the change. cause is the user record of the player whose
  // crowning or account deletion changed the ruler: the announcement waits
  // among the players' lines, taking no player's share. None, or the
  // administrator's record, puts it with the administrator's texts. Every
  // change is told, in the order of the changes; changes that wait to go out
  // are told as one ("King A is dead. Long live King C!"), or not at all
  // when the ruler is the same again (ServerSocket::announce).
  void BroadcastHeir(const OptionalText& formerKing, const OptionalText& formerQueen, const Node& cause);

 private:
  // One command of the administrator; sets the text to broadcast (none for
  // nothing) and the reply.
  void runCommand(const std::u16string& message, OptionalText& broadcast, OptionalText& reply);
  // The one argument of a command ("word name"), or none.
  static OptionalText filterNameFromMessage(const OptionalText& command);

  Server& server;
  Database& database;
  libs::quorl::net::ServerSocket& socket;
};

#endif
