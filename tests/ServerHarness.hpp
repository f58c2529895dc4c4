#ifndef TESTS_SERVERHARNESS_HPP
#define TESTS_SERVERHARNESS_HPP

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/quorl/net/Protocol.hpp"
#include "libs/quorl/xml/XMLNode.hpp"
#include "support/TemporaryDirectory.hpp"

// End-to-end test support: the real server binary in a temporary working
// directory on a loopback port, and clients that speak the wire format to it.
namespace harness {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// A loopback TCP port that was free a moment ago.
int freePort();

// The port on which process pid listens for TCP connections, if any.
std::optional<int> listeningPort(pid_t pid);

// The server binary running in its own temporary directory (the binary the
// environment variable QUORL_TEST_SERVER names, when set, to measure another
// build). Its working
// directory (the store) is dataDir(); standard output and error go to files
// beside it. The destructor kills a server that still runs.
class ServerProcess {
 public:
  // Starts the server with these arguments. Unless they hold "-port",
  // "-port 0" goes in front and the port is read back from the system.
  explicit ServerProcess(std::vector<std::string> arguments = {});
  // The same with dataDir, an existing directory that stays when the object
  // goes, as the working directory: a server started again on the store of an
  // earlier one, or on a file system of the test's own.
  ServerProcess(std::vector<std::string> arguments, std::filesystem::path dataDir);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits until the server listens; false when it exited or the time passed.
  bool waitListening(Millis limit = 20s);
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // The exit status (128 plus the signal number after a signal), once the
  // process has ended within the limit.
  std::optional<int> waitForExit(Millis limit = 10s);
  void signal(int number) const;

  const std::filesystem::path& dataDir() const { return data_; }
  std::string standardOutput() const;
  std::string standardError() const;
  // Every log file under logs, concatenated.
  std::string log() const;
  // Waits until the log holds text; false when the time passed.
  bool waitForLog(const std::string& text, Millis limit = 5s) const;

 private:
  TemporaryDirectory dir_{"quorl-server-"};
  std::filesystem::path data_;
  pid_t pid_ = -1;
  int port_ = -1;
  std::optional<int> status_;
};

// A received message: its text and its root element.
struct Message {
  std::u16string text;
  std::shared_ptr<libs::quorl::xml::XMLNode> root;
  std::u16string id() const;
  std::optional<std::u16string> attribute(std::u16string_view name) const;
};

// One game client on a TCP connection to 127.0.0.1.
class Client {
 public:
  // receiveBuffer, when given, is the socket's receive buffer in bytes (a
  // small one keeps the kernel from taking much for a client that never reads).
  explicit Client(int port, int receiveBuffer = 0);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool isConnected() const { return fd_ >= 0; }
  // The connection's own port, as the server's log names it ("[127.0.0.1:port]").
  int localPort() const;
  // True once a read found the connection closed (or reset) by the server.
  bool closedByPeer() const { return closedByPeer_; }

  // Frames and sends one message text.
  void send(const std::u16string& text);
  // Sends a message built from an id, attributes and an optional body, as
  // the server builds its own (values are not escaped).
  void send(const std::u16string& id, const std::vector<std::pair<std::u16string, std::u16string>>& attributes,
            const std::optional<std::u16string>& body = std::nullopt);
  // Sends raw bytes; false when the connection failed (closed by the server).
  bool sendBytes(const std::string& bytes);

  // The next message, or none when nothing came within the limit or the
  // server closed the connection.
  std::optional<Message> receive(Millis limit = 5s);
  // The next message whose id is id, skipping others (broadcasts); none when
  // none came within the limit.
  std::optional<Message> receive(std::u16string_view id, Millis limit = 5s);
  // True when the server closes the connection within the limit; messages
  // that arrive before the close are kept for receive.
  bool waitClosed(Millis limit = 5s);
  // True when nothing arrives for the whole period and the connection stays open.
  bool staysQuiet(Millis period = 500ms);
  void close();
  // Shuts the sending side down (the server reads the end of the stream);
  // reading goes on. False when that fails.
  bool shutdownWrite();

 private:
  // Reads once, waiting at most limit; false on close or time out.
  bool readSome(Millis limit);

  int fd_ = -1;
  bool closedByPeer_ = false;
  libs::quorl::net::Protocol protocol_;
  std::deque<std::u16string> pending_;
};

// The SHA-1 digest of a password as the client sends it.
std::u16string digest(std::u16string_view password);

// Creates the account over this client ("usercreate") and returns the
// session id of the reply; none when refused.
std::optional<std::u16string> createAccount(Client& client, std::u16string_view name, std::u16string_view password);
// Logs in with the correct challenge response; returns the reply.
std::optional<Message> login(Client& client, std::u16string_view name, std::u16string_view password);
// "sesinit", then "seslogin" with the correct response. On a fresh account
// "usercreate" comes first. Returns the login reply.
std::optional<Message> createAndLogin(Client& client, std::u16string_view name, std::u16string_view password);

// Creates the logged-in client's hero ("herocreate" with <hero name="..."/>;
// the name is inserted as given). True when the store accepted it.
bool createHero(Client& client, std::u16string_view heroName);

// The default administrator account.
inline constexpr std::u16string_view ADMIN = u"admin";
inline constexpr std::u16string_view ADMIN_PASSWORD = u"tide5870";

}  // namespace harness

#endif
