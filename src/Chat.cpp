#include "Chat.hpp"

#include <array>
#include <string_view>
#include <vector>

#include "Database.hpp"
#include "LogText.hpp"
#include "Server.hpp"
#include "Session.hpp"
#include "libs/quorl/util/Debugger.hpp"
#include "libs/quorl/util/Random.hpp"
#include "libs/quorl/util/SecureHash.hpp"
#include "libs/quorl/util/Text.hpp"
#include "libs/quorl/xml/XMLTree.hpp"

using libs::quorl::net::ServerSocket;
using libs::quorl::net::Socket;
using libs::quorl::util::Debugger;
using libs::quorl::util::Random;
using libs::quorl::util::SecureHash;
using libs::quorl::util::Text;
using libs::quorl::xml::XMLTree;

namespace {

constexpr int32_t TEMPORARY_PASSWORD_LENGTH = 12;

// A command argument counts as a user id when it has the 19 characters of one
// and begins with a digit.
bool isUserID(const std::optional<std::u16string>& name) {
  return name && name->size() == 19 && (*name)[0] >= u'0' && (*name)[0] <= u'9';
}

// A fresh password of letters and digits from the system's secure random
// source; none when the source fails.
std::optional<std::u16string> temporaryPassword() {
  static constexpr std::u16string_view ALPHABET = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::u16string password;
  while (password.size() < TEMPORARY_PASSWORD_LENGTH) {
    std::array<unsigned char, 32> bytes{};
    if (!Random::fillUnpredictable(bytes.data(), bytes.size())) return std::nullopt;
    for (size_t i = 0; i < bytes.size() && password.size() < TEMPORARY_PASSWORD_LENGTH; ++i) {
      // 248 is the largest multiple of 62 below 256: rejecting the rest keeps
      // every character equally likely.
      if (bytes[i] < 248) password += ALPHABET[bytes[i] % ALPHABET.size()];
    }
  }
  return password;
}

}  // namespace

Chat::Chat(Server& server, Database& database, ServerSocket& socket)
    : server(server), database(database), socket(socket) {}

Chat::OptionalText Chat::Broadcast(const Node& user, const Node& hero, const OptionalText& message,
                                   const OptionalText& title) {
  if (!user || !hero || !message) return std::nullopt;
  const bool admin = database.isAdmin(user->getAttribute(u"username"));
  OptionalText text = message;
  OptionalText reply;
  if (admin) {
    runCommand(*message, text, reply);
  } else if (database.isMuted(user)) {
    reply = u"Your messages are blocked until you are unmuted by the admin.";
    text.reset();
  }
  // Measured before it is escaped, so that a line far too long is never
  // escaped (up to 8 units for one).
  if (text && XMLTree::escapedLength(*text) + (title ? XMLTree::escapedLength(*title) : 0) > MAX_LINE_UNITS) {
    reply = std::u16string(TOO_LONG);
    text.reset();
  }
  if (text) {
    const std::u16string escaped = XMLTree::addEntities(*text);
    const OptionalText heroName = hero->getAttribute(u"name");
    // The log line is made now, while the text is at hand, and written once
    // the line is queued: a line refused never goes out.
    OptionalText logLine;
    if (Debugger::getDebugLevel() == Debugger::ERROR) {
      std::u16string sender = heroName.value_or(u"null");
      if (title) sender += u" " + *title;
      logLine = u"Broadcast (" + LogText::escapeControls(sender) + u"): " + LogText::escapeControls(escaped);
    }
    // The sender's hero name and title are escaped like the message, so that
    // they reach every client as written and cannot add attributes or elements.
    Socket::Attributes attributes{{u"admin", admin ? u"true" : u"false"},
                                  {u"source", heroName ? OptionalText(XMLTree::addEntities(*heroName)) : std::nullopt},
                                  {u"message", escaped}};
    if (title) attributes.emplace_back(u"title", XMLTree::addEntities(*title));
    std::u16string line = Socket::buildMessage(u"broadcast", attributes, std::nullopt);
    const bool queued = admin ? socket.notice(std::move(line))
                              : socket.broadcast(std::move(line), user->getAttribute(u"username").value_or(u""));
    if (queued && logLine) server.appendLog(logLine, Debugger::ERROR);
    if (!queued && socket.isListening()) reply = std::u16string(BUSY);
  }
  return reply;
}

void Chat::runCommand(const std::u16string& message, OptionalText& broadcast, OptionalText& reply) {
  // A reply to the administrator alone: nothing is broadcast.
  const auto refuse = [&](OptionalText text) {
    reply = std::move(text);
    broadcast.reset();
  };
  // The same for a reply built from the command's text, which is escaped.
  const auto answer = [&](const std::u16string& text) { refuse(XMLTree::addEntities(text)); };
  const OptionalText decoded = XMLTree::parseEntities(message);
  if (!decoded) return refuse(u"Server was unable to parse the message.");
  const std::u16string& command = *decoded;
  const OptionalText name = filterNameFromMessage(decoded);
  const auto fails = [&] { answer(command + u" fails due to missing user data."); };
  // The owner of the hero named by the argument; none for an unknown hero and
  // for the administrator's own.
  const auto heroOwner = [&]() -> OptionalText {
    OptionalText owner = database.findUsernameByHeroname(name);
    if (owner && database.isAdmin(owner)) return std::nullopt;
    return owner;
  };

  if (command == u"/shutdown" || command == u"/shutdown now") {
    if (server.isShuttingDown()) {
      refuse(u"Server is already shutting down.");
    } else if (command == u"/shutdown") {
      server.startShutdownTimer();
      broadcast = u"Server is shutting down in 60 seconds.";
    } else {
      socket.disconnect();
    }
  } else if (command.starts_with(u"/whois ")) {
    if (isUserID(name)) {
      const Node user = database.findUserNodeByUserID(name);
      const OptionalText heroName = database.findHeronameByUserID(name);
      if (!user || !heroName) return fails();
      answer(*name + u" = " + user->getAttribute(u"username").value_or(u"null") + u" [" + *heroName + u"]");
    } else {
      const Node user = database.findUserNodeByHeroname(name);
      if (!user) return fails();
      answer(name.value_or(u"null") + u" = " + user->getAttribute(u"username").value_or(u"null") + u" [" +
             user->getAttribute(u"userid").value_or(u"null") + u"]");
    }
  } else if (command.starts_with(u"/reset ")) {
    const Node user = database.findUserNodeByUsername(name);
    if (!user) return fails();
    // A fresh random password for the administrator alone to pass on; the
    // player logs in with it and changes it.
    const OptionalText password = temporaryPassword();
    const OptionalText failure =
        password ? server.UserChangePass(user, SecureHash::createHash(*password)) : OptionalText(u"Password change failed.");
    if (failure) return refuse(failure);
    answer(command + u" completed succesfully." + u" Temporary password: " + *password);
  } else if (command.starts_with(u"/kill ")) {
    const OptionalText owner = heroOwner();
    if (!owner) return fails();
    if (!server.getSession(owner)) database.HeroDelete(owner, false);
    broadcast = *name + u" is struck by a bolt of lightning.";
  } else if (command.starts_with(u"/kick ")) {
    const OptionalText owner = heroOwner();
    if (!owner) return fails();
    const std::shared_ptr<Session> session = server.getSession(owner);
    if (!session) return answer(command + u" fails due to a missing session.");
    session->disconnect();
    broadcast = *name + u" is hit by a boot of kicking.";
  } else if (command.starts_with(u"/ban ")) {
    const bool byUserID = isUserID(name);
    OptionalText owner = byUserID ? database.findUsernameByUserID(name) : database.findUsernameByHeroname(name);
    if (!owner || database.isAdmin(owner)) return fails();
    const OptionalText failure = server.UserDelete(database.findUserNodeByUsername(owner), false, nullptr);
    // The player's session ends once the account is gone, also when its
    // removal was written but not synced; a deletion that removed nothing
    // leaves the player playing.
    if (!database.findUserNodeByUsername(owner)) {
      if (const std::shared_ptr<Session> session = server.getSession(owner)) session->disconnect();
    }
    if (failure) {
      // Nobody hears of a ban that may not last; the administrator hears why.
      server.appendLog(u"Ban failed (" + LogText::escapeControls(*name) + u"): " + *failure, Debugger::ERROR);
      return refuse(failure);
    }
    broadcast = byUserID ? std::u16string(u"An unknown vexel is hit by a club of banning.")
                         : *name + u" is hit by a club of banning.";
  } else if (command.starts_with(u"/mute ") || command.starts_with(u"/unmute ")) {
    const bool mute = command.starts_with(u"/mute ");
    const OptionalText owner = heroOwner();
    if (!owner) return fails();
    const OptionalText failure = mute ? database.UserMute(owner) : database.UserUnmute(owner);
    if (failure) return refuse(failure);
    broadcast = *name + (mute ? u" is hit by a kiss of muting." : u" is no longer muted.");
  } else if (command == u"/mutes") {
    const std::vector<std::u16string> muted = database.getMuteList();
    if (muted.empty()) return refuse(u"/mutes:");
    std::u16string list = u"/mutes: ";
    for (size_t i = 0; i < muted.size(); ++i) list += (i ? u", " : u"") + muted[i];
    answer(list);
  } else if (command.starts_with(u"/")) {
    answer(command + u" is not recognized by the server.");
  }
}

void Chat::BroadcastHeir(const OptionalText& formerKing, const OptionalText& formerQueen, const Node& cause) {
  // The one who rules, as the crier names them: the king, else the queen.
  const auto ruler = [](const OptionalText& king, const OptionalText& queen) -> OptionalText {
    if (king) return u"King " + *king;
    if (queen) return u"Queen " + *queen;
    return std::nullopt;
  };
  const OptionalText former = ruler(formerKing, formerQueen);
  const OptionalText current = ruler(database.getKing(), database.getQueen());
  if (!former || !current || *former == *current) return;
  // A player's crowning or deletion waits among the players' lines, so that
  // crowning in a loop crowds out no one; the administrator's with the
  // administrator's texts. Either way the crier tells the changes in order,
  // and those that wait together (BroadcastQueue::announce).
  const OptionalText player = cause ? cause->getAttribute(u"username") : std::nullopt;
  const bool notice = !player || database.isAdmin(player);
  socket.announce(*former, *current, notice, [](const std::u16string& from, const std::u16string& to) {
    const std::u16string announcement = from + u" is dead. Long live " + to + u"!";
    return Socket::buildMessage(u"broadcast",
                                Socket::Attributes{{u"crier", u"true"},
                                                   {u"source", u"Town crier"},
                                                   {u"message", XMLTree::addEntities(announcement)}},
                                std::nullopt);
  });
}

Chat::OptionalText Chat::filterNameFromMessage(const OptionalText& command) {
  if (!command) return std::nullopt;
  const std::vector<std::u16string> fields = Text::split(*command, u' ');
  if (fields.size() != 2) return std::nullopt;
  return fields[1];
}
