#include "Server.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "LogText.hpp"
#include "ServerOptions.hpp"
#include "Session.hpp"
#include "TerminationHook.hpp"
#include "libs/quorl/util/Clock.hpp"
#include "libs/quorl/util/Debugger.hpp"
#include "libs/quorl/util/SecureHash.hpp"
#include "libs/quorl/util/Text.hpp"
#include "libs/quorl/util/Thread.hpp"

using libs::quorl::net::ServerSocket;
using libs::quorl::net::Socket;
using libs::quorl::net::SocketEvent;
using libs::quorl::util::Clock;
using libs::quorl::util::Debugger;
using libs::quorl::util::EventDispatcher;
using libs::quorl::util::SecureHash;
using libs::quorl::util::Text;
using libs::quorl::util::Thread;
using libs::quorl::util::Timer;
using libs::quorl::util::TimerEvent;
using libs::quorl::xml::XMLNode;
using libs::quorl::xml::XMLTree;

std::shared_ptr<Server> Server::server;

namespace {

constexpr int32_t SHUTDOWN_DELAY = 60000;
constexpr int32_t TEMPORARY_PASSWORD_LENGTH = 12;

// Points standard output and standard error at /dev/null, so that nothing
// written to them later reaches a file or socket that reuses their descriptors.
void silenceConsole() {
  std::fflush(nullptr);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  ::dup2(null, STDOUT_FILENO);
  ::dup2(null, STDERR_FILENO);
  if (null > STDERR_FILENO) ::close(null);
}

// True when the tree below root is nested deeper than limit elements. Walks
// without recursion and stops as soon as the limit is passed.
bool deeperThan(const std::shared_ptr<XMLNode>& root, int32_t limit) {
  if (!root) return false;
  // One entry per open level: the element and the position of its next child.
  std::vector<std::pair<const XMLNode*, size_t>> path{{root.get(), 0}};
  while (!path.empty()) {
    auto& [node, next] = path.back();
    if (next == node->children().size()) {
      path.pop_back();
      continue;
    }
    const XMLNode* child = node->children()[next++].get();
    if (static_cast<int32_t>(path.size()) == limit) return true;
    path.emplace_back(child, 0);
  }
  return false;
}

// "[host:port]" of a client's event, for the log.
std::u16string address(const SocketEvent& e) {
  return u"[" + e.getHost().value_or(u"null") + u":" + Text::toText(e.getPort()) + u"]";
}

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
    const ssize_t n = ::getrandom(bytes.data(), bytes.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    for (ssize_t i = 0; i < n && password.size() < TEMPORARY_PASSWORD_LENGTH; ++i) {
      // 248 is the largest multiple of 62 below 256: rejecting the rest keeps
      // every character equally likely.
      if (bytes[static_cast<size_t>(i)] < 248) password += ALPHABET[bytes[static_cast<size_t>(i)] % ALPHABET.size()];
    }
  }
  return password;
}


}  // namespace

void Server::main(int argc, char* argv[]) {
  ::umask(077);
  TerminationHook::install();
  Debugger::setDebugLevel(Debugger::ERROR);
  Debugger::setPacked(true);
  std::vector<std::u16string> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(Text::fromUtf8(argv[i]));
  server = std::make_shared<Server>(arguments);
  server->start(arguments);
  TerminationHook::awaitExit([] {
    if (server) server->disconnect();
    Thread::sleep(1000);
  });
}

Server::Server(const std::vector<std::u16string>& arguments) {
  const ServerOptions options = ServerOptions::parse(arguments);
  for (const std::string& warning : options.warnings) std::cerr << warning << std::endl;
  if (options.error) {
    std::cerr << *options.error << std::endl;
    std::exit(1);
  }
  MAX = options.max;
  PORT = options.port;
  if (options.blockSize) Socket::setBlockSize(*options.blockSize);
  if (options.debugLevel) Debugger::setDebugLevel(*options.debugLevel);
}

Server::~Server() = default;

void Server::start(const std::vector<std::u16string>& arguments) {
  dispatcher = std::make_unique<EventDispatcher>();
  socket = std::make_shared<ServerSocket>(*dispatcher, weak_from_this());
  sessions.reserve(static_cast<size_t>(MAX));
  database = Database::openOrExit(dispatcher.get(), arguments);
  silenceConsole();
  socket->listen(PORT);
}

// --- connection events ---

void Server::handleSocketEvent(const SocketEvent& e) {
  const std::shared_ptr<Socket> source = e.getSocket();
  if (!source) return;
  const bool listening = source == socket;
  switch (e.getID()) {
    case SocketEvent::LISTEN_FAILED:
      if (!listening) return;
      appendLog(u"Listen failed", Debugger::ERROR);
      dispatcher->interrupt();
      terminating = true;
      // Nothing will ever be accepted: end the process instead of lingering.
      TerminationHook::requestExit(1);
      return;
    case SocketEvent::ACCEPT_FAILED:
      // Try again at the listening socket's next pass, so that one failed
      // accept with no session left cannot stop acceptance for good.
      if (listening && !terminating && getSessions() < MAX) armAcceptance();
      return;
    case SocketEvent::CONNECTED:
      if (terminating) return;
      if (listening) {
        armAcceptance();
      } else {
        clientConnected(source, e);
      }
      return;
    case SocketEvent::DISCONNECTED:
      if (listening) {
        shutdownSequence();
      } else {
        clientDisconnected(source, e);
      }
      return;
    default:
      break;
  }
  if (listening || terminating) return;
  const std::shared_ptr<Session> session = std::static_pointer_cast<Session>(source->getSocketHandler());
  if (!session) return;
  if (e.getID() == SocketEvent::DATA_SENT) {
    if (Debugger::isEnabled(Debugger::DEBUG)) {
      appendLog(LogText::messageLine(u"Message sent " + address(e),
                                    LogText::maskTemporaryPassword(e.getData().value_or(u"null"))),
                Debugger::DEBUG);
    }
    if (session->isTerminating()) session->disconnect();
  } else if (e.getID() == SocketEvent::DATA_RECEIVED) {
    messageReceived(session, e);
  }
}

void Server::clientConnected(const std::shared_ptr<Socket>& connection, const SocketEvent& e) {
  auto session = std::make_shared<Session>(connection, *this);
  connection->setSocketHandler(session);
  sessions.push_back(session);
  if (Debugger::isEnabled(Debugger::DEBUG)) {
    appendLog(u"Client connected " + address(e), Debugger::DEBUG);
  }
  if (getSessions() < MAX) armAcceptance();
}

void Server::clientDisconnected(const std::shared_ptr<Socket>& connection, const SocketEvent& e) {
  const std::shared_ptr<Session> session = std::static_pointer_cast<Session>(connection->getSocketHandler());
  if (session) {
    sessions.erase(std::remove(sessions.begin(), sessions.end(), session), sessions.end());
    // The connection and its session refer to each other; let go of the pair.
    connection->setSocketHandler(nullptr);
  }
  if (Debugger::isEnabled(Debugger::DEBUG)) {
    appendLog(u"Client disconnected " + address(e), Debugger::DEBUG);
  }
  if (terminating) {
    if (sessions.empty()) dispatcher->interrupt();
  } else {
    armAcceptance();
  }
}

void Server::messageReceived(const std::shared_ptr<Session>& session, const SocketEvent& e) {
  const std::optional<std::u16string>& text = e.getData();
  if (!text || !text->starts_with(u"<msg")) return;
  if (Debugger::getDebugLevel() == Debugger::ERROR) {
    appendLog(u"Message received " + address(e), Debugger::ERROR);
  } else if (Debugger::isEnabled(Debugger::DEBUG)) {
    appendLog(LogText::messageLine(u"Message received " + address(e), *text), Debugger::DEBUG);
  }
  XMLTree tree(text);
  // A tree nested too deeply counts as unreadable: the session sees no root.
  if (deeperThan(tree.getRoot(), MAX_MESSAGE_DEPTH)) tree.setRoot(nullptr);
  session->handleReceiveEvent(tree);
}

void Server::shutdownSequence() {
  terminating = true;
  const std::vector<std::shared_ptr<Session>> remaining = sessions;
  for (const std::shared_ptr<Session>& session : remaining) session->disconnect();
  database->close();
  // The store is closed: no event may reach it any more.
  dispatcher->interrupt();
  TerminationHook::requestExit(0);
}

void Server::armAcceptance() {
  if (!socket->isAccepting()) socket->accept();
}

void Server::handleTimerEvent(const TimerEvent& e) {
  if (e.getID() == TimerEvent::TIMER_STOPPED && shutdownTimer && e.getSource() == shutdownTimer) {
    socket->disconnect();
  }
}

void Server::disconnect() {
  terminating = true;
  if (socket) socket->disconnect();
}

// --- session look-ups ---

std::shared_ptr<Session> Server::getSession(const OptionalText& username) const {
  if (!username) return nullptr;
  for (const std::shared_ptr<Session>& session : sessions) {
    if (session->getUsername() == username) return session;
  }
  return nullptr;
}

int32_t Server::getSessionCount(const OptionalText& username) const {
  if (!username) return 0;
  return static_cast<int32_t>(
      std::count_if(sessions.begin(), sessions.end(), [&](const auto& s) { return s->getUsername() == username; }));
}

void Server::closeOldSessions(const OptionalText& username) {
  if (!username) return;
  bool newestSeen = false;
  for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
    if ((*it)->getUsername() != username) continue;
    if (newestSeen) {
      (*it)->disconnect();
    } else {
      newestSeen = true;
    }
  }
}

// --- log ---

void Server::appendLog(const OptionalText& text) { appendLog(text, Debugger::DEBUG); }

void Server::appendLog(const OptionalText& text, int32_t level) { database->appendLog(text, level); }

// --- store forwards ---

Server::Node Server::UserCreate(const OptionalText& username, const OptionalText& password,
                                const OptionalText& version) {
  return database->UserCreate(username, password, version);
}

Server::Node Server::UserVerify(const OptionalText& username, const OptionalText& password,
                                const OptionalText& sessionID, const OptionalText& version) {
  return database->UserVerify(username, password, sessionID, version);
}

Server::OptionalText Server::UserDelete(const Node& user, bool cheater) {
  const OptionalText king = database->getKing();
  const OptionalText queen = database->getQueen();
  OptionalText failure = database->UserDelete(user, cheater);
  if (!failure) BroadcastHeir(king, queen);
  return failure;
}

Server::OptionalText Server::UserChangePass(const Node& user, const OptionalText& password) {
  return database->UserChangePass(user, password);
}

Server::OptionalText Server::DataSave(Database::DataType type, const Node& user, const XMLTree& tree) {
  return database->DataSave(type, user, &tree);
}

Server::OptionalText Server::DataLoad(Database::DataType type, const Node& user) {
  return database->DataLoad(type, user);
}

Server::Node Server::HeroCreate(const Node& user, const XMLTree& tree) { return database->HeroCreate(user, &tree); }

Server::OptionalText Server::HeroDelete(const Node& user, const Node& hero, bool cheater) {
  return database->HeroDelete(user, hero, cheater);
}

Server::OptionalText Server::HeroSave(const Node& user, const Node& hero, const XMLTree& tree) {
  return database->HeroSave(user, hero, &tree);
}

Server::Node Server::HeroLoad(const Node& user) { return database->HeroLoad(user); }

Server::OptionalText Server::HeroLoad(const Node& user, const Node& hero) { return database->HeroLoad(user, hero); }

Server::OptionalText Server::HeroCrown(const Node& user, const Node& hero, bool female) {
  const OptionalText king = database->getKing();
  const OptionalText queen = database->getQueen();
  OptionalText failure = database->HeroCrown(user, hero, female);
  if (!failure) BroadcastHeir(king, queen);
  return failure;
}

Server::OptionalText Server::HighscoreAdd(const Node& user, const OptionalText& name, int32_t turns, int32_t score,
                                          bool female) {
  return database->HighscoreAdd(user, name, turns, score, female);
}

std::u16string Server::HighscoreList() { return database->HighscoreList(); }

int64_t Server::getShutdownTime() const {
  if (shutdownTime == 0) return 0;
  return (shutdownTime + SHUTDOWN_DELAY - Clock::get().currentTimeMillis()) / 1000;
}

std::u16string Server::getVersion() const { return database->getVersion(); }

// --- chat and the administrator's commands ---

Server::OptionalText Server::Broadcast(const Node& user, const Node& hero, const OptionalText& message,
                                       const OptionalText& title) {
  if (!user || !hero || !message) return std::nullopt;
  const bool admin = database->isAdmin(user->getAttribute(u"username"));
  OptionalText text = message;
  OptionalText reply;
  if (admin) {
    runCommand(*message, text, reply);
  } else if (database->isMuted(user)) {
    reply = u"Your messages are blocked until you are unmuted by the admin.";
    text.reset();
  }
  if (text) {
    const std::u16string escaped = XMLTree::addEntities(*text);
    const OptionalText heroName = hero->getAttribute(u"name");
    if (Debugger::getDebugLevel() == Debugger::ERROR) {
      std::u16string sender = heroName.value_or(u"null");
      if (title) sender += u" " + *title;
      appendLog(u"Broadcast (" + LogText::escapeControls(sender) + u"): " + LogText::escapeControls(escaped), Debugger::ERROR);
    }
    // The sender's hero name and title are escaped like the message, so that
    // they reach every client as written and cannot add attributes or elements.
    Socket::Attributes attributes{{u"admin", admin ? u"true" : u"false"},
                                  {u"source", heroName ? OptionalText(XMLTree::addEntities(*heroName)) : std::nullopt},
                                  {u"message", escaped}};
    if (title) attributes.emplace_back(u"title", XMLTree::addEntities(*title));
    socket->sendMessage(u"broadcast", attributes);
  }
  return reply;
}

void Server::runCommand(const std::u16string& message, OptionalText& broadcast, OptionalText& reply) {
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
    OptionalText owner = database->findUsernameByHeroname(name);
    if (owner && database->isAdmin(owner)) return std::nullopt;
    return owner;
  };

  if (command == u"/shutdown" || command == u"/shutdown now") {
    if (shutdownTimer) {
      refuse(u"Server is already shutting down.");
    } else if (command == u"/shutdown") {
      shutdownTimer = std::make_shared<Timer>(*dispatcher, weak_from_this(), SHUTDOWN_DELAY);
      shutdownTimer->start();
      shutdownTime = Clock::get().currentTimeMillis();
      broadcast = u"Server is shutting down in 60 seconds.";
    } else {
      socket->disconnect();
    }
  } else if (command.starts_with(u"/whois ")) {
    if (isUserID(name)) {
      const Node user = database->findUserNodeByUserID(name);
      const OptionalText heroName = database->findHeronameByUserID(name);
      if (!user || !heroName) return fails();
      answer(*name + u" = " + user->getAttribute(u"username").value_or(u"null") + u" [" + *heroName + u"]");
    } else {
      const Node user = database->findUserNodeByHeroname(name);
      if (!user) return fails();
      answer(name.value_or(u"null") + u" = " + user->getAttribute(u"username").value_or(u"null") + u" [" +
             user->getAttribute(u"userid").value_or(u"null") + u"]");
    }
  } else if (command.starts_with(u"/reset ")) {
    const Node user = database->findUserNodeByUsername(name);
    if (!user) return fails();
    // A fresh random password for the administrator alone to pass on; the
    // player logs in with it and changes it.
    const OptionalText password = temporaryPassword();
    const OptionalText failure =
        password ? UserChangePass(user, SecureHash::createHash(*password)) : OptionalText(u"Password change failed.");
    if (failure) return refuse(failure);
    answer(command + u" completed succesfully." + u" Temporary password: " + *password);
  } else if (command.starts_with(u"/kill ")) {
    const OptionalText owner = heroOwner();
    if (!owner) return fails();
    if (!getSession(owner)) database->HeroDelete(owner, false);
    broadcast = *name + u" is struck by a bolt of lightning.";
  } else if (command.starts_with(u"/kick ")) {
    const OptionalText owner = heroOwner();
    if (!owner) return fails();
    const std::shared_ptr<Session> session = getSession(owner);
    if (!session) return answer(command + u" fails due to a missing session.");
    session->disconnect();
    broadcast = *name + u" is hit by a boot of kicking.";
  } else if (command.starts_with(u"/ban ")) {
    const bool byUserID = isUserID(name);
    OptionalText owner = byUserID ? database->findUsernameByUserID(name) : database->findUsernameByHeroname(name);
    if (!owner || database->isAdmin(owner)) return fails();
    if (const std::shared_ptr<Session> session = getSession(owner)) session->disconnect();
    UserDelete(database->findUserNodeByUsername(owner), false);
    broadcast = byUserID ? std::u16string(u"An unknown vexel is hit by a club of banning.")
                         : *name + u" is hit by a club of banning.";
  } else if (command.starts_with(u"/mute ") || command.starts_with(u"/unmute ")) {
    const bool mute = command.starts_with(u"/mute ");
    const OptionalText owner = heroOwner();
    if (!owner) return fails();
    const OptionalText failure = mute ? database->UserMute(owner) : database->UserUnmute(owner);
    if (failure) return refuse(failure);
    broadcast = *name + (mute ? u" is hit by a kiss of muting." : u" is no longer muted.");
  } else if (command == u"/mutes") {
    const std::vector<std::u16string> muted = database->getMuteList();
    if (muted.empty()) return refuse(u"/mutes:");
    std::u16string list = u"/mutes: ";
    for (size_t i = 0; i < muted.size(); ++i) list += (i ? u", " : u"") + muted[i];
    answer(list);
  } else if (command.starts_with(u"/")) {
    answer(command + u" is not recognized by the server.");
  }
}

void Server::BroadcastHeir(const OptionalText& formerKing, const OptionalText& formerQueen) {
  const OptionalText king = database->getKing();
  const OptionalText queen = database->getQueen();
  OptionalText announcement;
  if (formerKing) {
    if (king && *king != *formerKing) {
      announcement = u"King " + *formerKing + u" is dead. Long live King " + *king + u"!";
    } else if (!king && queen) {
      announcement = u"King " + *formerKing + u" is dead. Long live Queen " + *queen + u"!";
    }
  } else if (formerQueen) {
    if (king) {
      announcement = u"Queen " + *formerQueen + u" is dead. Long live King " + *king + u"!";
    } else if (queen && *queen != *formerQueen) {
      announcement = u"Queen " + *formerQueen + u" is dead. Long live Queen " + *queen + u"!";
    }
  }
  if (!announcement) return;
  socket->sendMessage(u"broadcast", Socket::Attributes{{u"crier", u"true"},
                                                       {u"source", u"Town crier"},
                                                       {u"message", XMLTree::addEntities(*announcement)}});
}

Server::OptionalText Server::filterNameFromMessage(const OptionalText& command) {
  if (!command) return std::nullopt;
  const std::vector<std::u16string> fields = Text::split(*command, u' ');
  if (fields.size() != 2) return std::nullopt;
  return fields[1];
}
