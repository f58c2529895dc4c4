#ifndef SERVER_HPP
#define SERVER_HPP

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Database.hpp"
#include "SessionHost.hpp"
#include "libs/quorl/net/ServerSocket.hpp"
#include "libs/quorl/net/SocketEvent.hpp"
#include "libs/quorl/net/SocketListener.hpp"
#include "libs/quorl/util/EventDispatcher.hpp"
#include "libs/quorl/util/Timer.hpp"
#include "libs/quorl/util/TimerEvent.hpp"
#include "libs/quorl/util/TimerListener.hpp"
#include "libs/quorl/xml/XMLNode.hpp"
#include "libs/quorl/xml/XMLTree.hpp"

class Chat;
class Session;

// The game server: the program's entry point and the one object that ties the
// system together. It reads the command line, builds the event dispatcher, the
// listening socket, the session list and the store, points the console streams
// at /dev/null, starts listening, and then reacts to every socket and timer
// event: a Session per accepted client, each received message handed to its
// session, sessions closed once their last reply has gone out, the number of
// sessions kept within the limit by arming acceptance one client at a time,
// and the shutdown sequence when the listening socket closes.
//
// It is its sessions' host: it offers the session look-ups that login and the
// administrator's commands need, forwards every store operation to the store
// (adding the town crier's announcement after an account deletion or a
// crowning, among the lines of the player who asked for it), and hands chat to
// its Chat.
//
// Thread affinity: main, the constructor and start run on the main thread;
// disconnect may be called from any thread; everything else runs on the
// dispatcher thread, so the session list and the store need no lock.
class Server : public libs::quorl::util::TimerListener,
               public libs::quorl::net::SocketListener,
               public SessionHost,
               public std::enable_shared_from_this<Server> {
 public:
  using Node = SessionHost::Node;
  using OptionalText = SessionHost::OptionalText;

  // Deepest element nesting accepted in a received message; deeper trees are
  // treated as unreadable. No game data comes near it, and it keeps a hostile
  // tree from growing into gigabytes of indented text once stored.
  static constexpr int32_t MAX_MESSAGE_DEPTH = 256;

  // Process entry: sets up the process, builds and starts the server, then
  // waits for the end of the process and runs the termination hook. Never
  // returns.
  [[noreturn]] static void main(int argc, char* argv[]);

  // Reads the options; ends the process with status 1 when a -max or -port
  // value is no decimal integer.
  explicit Server(const std::vector<std::u16string>& arguments);
  ~Server() override;

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Start-up after construction: dispatcher, listening socket, session list,
  // store (which may end the process with status 1), console streams to
  // /dev/null, listening.
  void start(const std::vector<std::u16string>& arguments);

  void handleSocketEvent(const libs::quorl::net::SocketEvent& e) override;
  void handleTimerEvent(const libs::quorl::util::TimerEvent& e) override;

  // The first session in list order logged in under exactly this name and
  // not closing: the connection the player really uses.
  std::shared_ptr<Session> getSession(const OptionalText& username) const;
  // How many sessions are logged in under exactly this name.
  int32_t getSessionCount(const OptionalText& username) const override;
  // Keeps the most recently connected session of this name and disconnects
  // every other one; the list changes only when their DISCONNECTED arrives.
  void closeOldSessions(const OptionalText& username) override;

  // True on the dispatcher thread, where every handler must run.
  bool isHandlerThread() const override;

  // Sets the terminating flag and closes the listening socket. Any thread.
  void disconnect();

  // Writes to the store log (level DEBUG without a level).
  void appendLog(const OptionalText& text);
  void appendLog(const OptionalText& text, int32_t level) override;

  // Store forwards: same operations, same results.
  Node UserCreate(const OptionalText& username, const OptionalText& password, const OptionalText& version) override;
  Node UserVerify(const OptionalText& username, const OptionalText& password, const OptionalText& sessionID,
                  const OptionalText& version) override;
  OptionalText UserDelete(const Node& user, bool cheater) override;
  // The same where cause asked for it (the town crier's announcement waits
  // among the players' lines; none: with the administrator's texts).
  OptionalText UserDelete(const Node& user, bool cheater, const Node& cause);
  OptionalText UserChangePass(const Node& user, const OptionalText& password) override;
  OptionalText DataSave(Database::DataType type, const Node& user, const libs::quorl::xml::XMLTree& tree) override;
  OptionalText DataSaveAll(const Node& user, const std::array<const libs::quorl::xml::XMLTree*, 5>& trees) override;
  OptionalText DataLoad(Database::DataType type, const Node& user) override;
  Node HeroCreate(const Node& user, const libs::quorl::xml::XMLTree& tree) override;
  OptionalText HeroDelete(const Node& user, const Node& hero, bool cheater) override;
  OptionalText HeroSave(const Node& user, const Node& hero, const libs::quorl::xml::XMLTree& tree) override;
  Node HeroLoad(const Node& user) override;
  OptionalText HeroLoad(const Node& user, const Node& hero) override;
  OptionalText HeroCrown(const Node& user, const Node& hero, bool female) override;
  OptionalText HighscoreAdd(const Node& user, const OptionalText& name, int32_t turns, int32_t score,
                            bool female) override;
  std::u16string HighscoreList() override;

  // Chat and the administrator's commands (Chat::Broadcast).
  OptionalText Broadcast(const Node& user, const Node& hero, const OptionalText& message,
                         const OptionalText& title) override;

  // Starts the administrator's timed shutdown: the server shuts down when the
  // timer stops, SHUTDOWN_DELAY ms from now.
  void startShutdownTimer();

  int32_t getMaxSessions() const { return MAX; }
  int32_t getSessions() const { return static_cast<int32_t>(sessions.size()); }
  bool isShuttingDown() const { return shutdownTimer != nullptr; }
  // Whole seconds until the timed shutdown; 0 while none runs.
  int64_t getShutdownTime() const;
  std::u16string getVersion() const;

 private:
  void clientConnected(const std::shared_ptr<libs::quorl::net::Socket>& connection,
                       const libs::quorl::net::SocketEvent& e);
  void clientDisconnected(const std::shared_ptr<libs::quorl::net::Socket>& connection,
                          const libs::quorl::net::SocketEvent& e);
  void messageReceived(const std::shared_ptr<Session>& session, const libs::quorl::net::SocketEvent& e);
  void shutdownSequence();
  // Arms acceptance of one more client unless it is armed already.
  void armAcceptance();

  int32_t MAX;
  int32_t PORT;
  std::unique_ptr<libs::quorl::util::EventDispatcher> dispatcher;
  std::shared_ptr<libs::quorl::net::ServerSocket> socket;
  std::vector<std::shared_ptr<Session>> sessions;
  std::unique_ptr<Database> database;
  std::unique_ptr<Chat> chat;
  std::atomic<bool> terminating{false};
  std::shared_ptr<libs::quorl::util::Timer> shutdownTimer;
  int64_t shutdownTime = 0;

  // The one server of the process, set by main; the termination hook reaches
  // the server through it.
  static std::shared_ptr<Server> server;
};

#endif
