#include "Server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "Chat.hpp"
#include "LogText.hpp"
#include "ServerOptions.hpp"
#include "Session.hpp"
#include "SocketConnection.hpp"
#include "TerminationHook.hpp"
#include "libs/quorl/util/Clock.hpp"
#include "libs/quorl/util/Debugger.hpp"
#include "libs/quorl/util/Text.hpp"
#include "libs/quorl/util/Thread.hpp"

using libs::quorl::net::ServerSocket;
using libs::quorl::net::Socket;
using libs::quorl::net::SocketEvent;
using libs::quorl::util::Clock;
using libs::quorl::util::Debugger;
using libs::quorl::util::EventDispatcher;
using libs::quorl::util::Text;
using libs::quorl::util::Thread;
using libs::quorl::util::Timer;
using libs::quorl::util::TimerEvent;
using libs::quorl::xml::XMLNode;
using libs::quorl::xml::XMLTree;

std::shared_ptr<Server> Server::server;

namespace {

constexpr int32_t SHUTDOWN_DELAY = 60000;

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
std::u16string address(const SocketEvent& e) { return LogText::address(e.getHost(), e.getPort()); }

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
  chat = std::make_unique<Chat>(*this, *database, *socket);
  silenceConsole();
  socket->listen(PORT);
}

// --- connection events ---

void Server::handleSocketEvent(const SocketEvent& e) {
  assert(isHandlerThread());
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
    // A session's last reply closes its connection itself once it is out
    // (Session::replyAndClose); another text written first, such as a
    // broadcast, must not close it before that reply.
  } else if (e.getID() == SocketEvent::DATA_RECEIVED) {
    messageReceived(session, e);
  }
}

void Server::clientConnected(const std::shared_ptr<Socket>& connection, const SocketEvent& e) {
  auto session = std::make_shared<Session>(std::make_unique<SocketConnection>(connection), *this);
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
  assert(isHandlerThread());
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
    // A closing session (an older one after a new login) stays in the list
    // until its DISCONNECTED: it is not the player's connection any more.
    if (!session->isTerminating() && session->getUsername() == username) return session;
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

Server::OptionalText Server::UserDelete(const Node& user, bool cheater) { return UserDelete(user, cheater, user); }

Server::OptionalText Server::UserDelete(const Node& user, bool cheater, const Node& cause) {
  const OptionalText king = database->getKing();
  const OptionalText queen = database->getQueen();
  OptionalText failure = database->UserDelete(user, cheater);
  // A deletion reported as failed may still have removed the account (its
  // removal was not synced); the crier announces only a change.
  chat->BroadcastHeir(king, queen, cause);
  return failure;
}

Server::OptionalText Server::UserChangePass(const Node& user, const OptionalText& password) {
  return database->UserChangePass(user, password);
}

Server::OptionalText Server::DataSave(Database::DataType type, const Node& user, const XMLTree& tree) {
  return database->DataSave(type, user, &tree);
}

Server::OptionalText Server::DataSaveAll(const Node& user, const std::array<const XMLTree*, 5>& trees) {
  return database->DataSaveAll(user, trees);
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
  // A crowning that failed may still have changed who rules (the old ruler's
  // crown was removed); the crier announces only a change.
  chat->BroadcastHeir(king, queen, user);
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

Server::OptionalText Server::Broadcast(const Node& user, const Node& hero, const OptionalText& message,
                                       const OptionalText& title) {
  return chat->Broadcast(user, hero, message, title);
}

void Server::startShutdownTimer() {
  shutdownTimer = std::make_shared<Timer>(*dispatcher, weak_from_this(), SHUTDOWN_DELAY);
  shutdownTimer->start();
  shutdownTime = Clock::get().currentTimeMillis();
}

bool Server::isHandlerThread() const { return dispatcher && dispatcher->isDispatcherThread(); }
