/*
 * Launches the server binary as a child process in a temporary directory and talks to it through
 * blocking loopback clients. The server's port is found by matching the child's socket inodes
 * against the kernel TCP tables. ServerProcess forks and execs the server with its output sent to
 * files, then polls until a listening socket appears or the child exits. It caches the reaped exit
 * status, which the destructor and signal check first. Client keeps decoded messages in a pending
 * queue filled by readSome and shared by receive, waitClosed and staysQuiet. The account helpers
 * use Client to run the usercreate, sesinit and seslogin exchanges.
 */
#include "ServerHarness.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "libs/quorl/util/SecureHash.hpp"
#include "libs/quorl/util/Text.hpp"
#include "libs/quorl/xml/XMLTree.hpp"

namespace fs = std::filesystem;
using libs::quorl::util::SecureHash;
using libs::quorl::util::Text;
using libs::quorl::xml::XMLTree;

namespace harness {

namespace {

// The socket inodes that process pid holds open.
std::set<std::string> socketInodes(pid_t pid) {
  // Errors opening the fd directory are caught by the error_code, so a process that is gone yields
  // an empty set.
  std::set<std::string> inodes;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code linkError;
    const std::string target = fs::read_symlink(entry.path(), linkError).string();
    // Links read like "socket:[4711]": skipping the 8-character prefix and taking size-9
    // characters drops the closing bracket, giving "4711".
    if (!linkError && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

}  // namespace

// --- ports ---

int freePort() {
  // Binds to port 0 so the kernel picks a port, then closes the socket, so the number is only
  // known to be free at the moment of the call; any failure returns -1.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

std::optional<int> listeningPort(pid_t pid) {
  const std::set<std::string> inodes = socketInodes(pid);
  // The tcp table is checked before tcp6, and the first listening socket owned by pid wins.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(fileContents(table));
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // Columns follow the /proc/net/tcp layout, with the socket inode as the tenth field.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state != "0A" || !inodes.count(inode)) continue;  // 0A: listening
      // The local address is hex "ADDR:PORT", so "00000000:1F90" parses as 0x1F90 = 8080.
      return static_cast<int>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return std::nullopt;
}

// --- ServerProcess ---

ServerProcess::ServerProcess(std::vector<std::string> arguments) : ServerProcess(std::move(arguments), {}) {}

ServerProcess::ServerProcess(std::vector<std::string> arguments, fs::path dataDir)
    : data_(dataDir.empty() ? dir_.path() / "data" : std::move(dataDir)) {
  fs::create_directory(data_);
  bool hasPort = false;
  // A caller-supplied -port is left alone; otherwise "-port 0" is added and waitListening later
  // finds the real port.
  for (const std::string& argument : arguments) hasPort = hasPort || argument == "-port";
  // In front, so that it cannot become the value of a last option.
  if (!hasPort) arguments.insert(arguments.begin(), {"-port", "0"});
  const std::string out = (dir_.path() / "stdout.txt").string();
  const std::string err = (dir_.path() / "stderr.txt").string();
  // argv and envp point into strings that live in this frame, and both are built before fork so
  // the child does no allocation.
  std::vector<char*> argv;
  // QUORL_TEST_SERVER may name another build of the server, to measure it
  // with the same scenarios.
  const char* other = std::getenv("QUORL_TEST_SERVER");
  std::string binary = other && *other ? other : QUORL_SERVER_BINARY;
  argv.push_back(binary.data());
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // The environment without ADMIN_PASSWORD, so that the administrator keeps
  // the default password the tests log in with.
  std::vector<char*> envp;
  // Pointers are shared with environ rather than copied, which is enough because execve runs
  // before anything changes them.
  for (char** entry = environ; *entry; ++entry) {
    if (!std::string_view(*entry).starts_with("ADMIN_PASSWORD=")) envp.push_back(*entry);
  }
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on.
    if (::chdir(data_.c_str()) != 0) ::_exit(126);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || in < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

ServerProcess::~ServerProcess() {
  // Only a child not yet reaped is killed and waited for, so no zombie remains and a reaped pid is
  // never signalled.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

// Polls every 20 ms and stores the first port found in port_. It returns false at once if the
// child has already exited.
bool ServerProcess::waitListening(Millis limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (const std::optional<int> port = listeningPort(pid_)) {
      port_ = *port;
      return true;
    }
    if (waitForExit(0ms)) return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A zero limit checks once. Once status_ is set, later calls return it without waiting again.
std::optional<int> ServerProcess::waitForExit(Millis limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A signal death is reported shell-style as 128 plus the signal, so SIGKILL (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

void ServerProcess::signal(int number) const {
  // After the child is reaped its pid may be reused, so no signal is sent then.
  if (!status_) ::kill(pid_, number);
}

std::string ServerProcess::standardOutput() const { return fileContents(dir_.path() / "stdout.txt"); }

std::string ServerProcess::standardError() const { return fileContents(dir_.path() / "stderr.txt"); }

// Concatenates every regular file under data_/logs in sorted path order; a missing directory
// yields an empty string.
std::string ServerProcess::log() const {
  std::vector<fs::path> files;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(data_ / "logs", error); !error && it != fs::end(it);
       it.increment(error)) {
    if (it->is_regular_file()) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  std::string text;
  for (const fs::path& file : files) text += fileContents(file);
  return text;
}

bool ServerProcess::waitForLog(const std::string& text, Millis limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The whole log is re-read on each 20 ms pass, so text split across files is still found.
    if (log().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// --- Message ---

std::u16string Message::id() const { return root ? root->getAttribute(u"id").value_or(u"") : u""; }

std::optional<std::u16string> Message::attribute(std::u16string_view name) const {
  // A message whose text did not parse to a root has no attributes.
  return root ? root->getAttribute(name) : std::nullopt;
}

// --- Client ---

Client::Client(int port, int receiveBuffer) {
  // CLOEXEC keeps this connection from leaking into server processes started by later fork and
  // exec.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connect, since the receive buffer size shapes the window advertised in the
  // handshake.
  if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd_);
    // A failed connect leaves fd_ at -1, which every other method treats as closed.
    fd_ = -1;
  }
}

Client::~Client() { close(); }

int Client::localPort() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  return ntohs(address.sin_port);
}

void Client::close() {
  if (fd_ >= 0) ::close(fd_);
  // Safe to call repeatedly; the destructor calls it too.
  fd_ = -1;
}

// Half-closes the sending side while replies can still be read.
bool Client::shutdownWrite() { return fd_ >= 0 && ::shutdown(fd_, SHUT_WR) == 0; }

void Client::send(const std::u16string& text) { sendBytes(libs::quorl::net::Protocol::encode(text)); }

void Client::send(const std::u16string& id, const std::vector<std::pair<std::u16string, std::u16string>>& attributes,
                  const std::optional<std::u16string>& body) {
  // With id "seslogin", one attribute username="a" and no body this yields <msg id="seslogin"
  // username="a"/>.
  std::u16string text = u"<msg id=\"" + id + u"\"";
  for (const auto& [name, value] : attributes) text += u" " + name + u"=\"" + value + u"\"";
  text += body ? u">" + *body + u"</msg>" : u"/>";
  send(text);
}

bool Client::sendBytes(const std::string& bytes) {
  size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    // Loops over partial sends; MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

bool Client::readSome(Millis limit) {
  if (fd_ < 0 || closedByPeer_) return false;
  pollfd descriptor{fd_, POLLIN, 0};
  // A timeout or poll error returns false without marking the connection closed.
  if (::poll(&descriptor, 1, static_cast<int>(limit.count())) <= 0) return false;
  char buffer[8192];
  const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
  // End of stream or a receive error sets closedByPeer_, after which readSome always returns
  // false.
  if (n <= 0) {
    closedByPeer_ = true;
    return false;
  }
  // A single read may yield zero or several messages, all queued in arrival order.
  const std::vector<std::u16string> messages = protocol_.decode(std::string_view(buffer, static_cast<size_t>(n)));
  pending_.insert(pending_.end(), messages.begin(), messages.end());
  return true;
}

std::optional<Message> Client::receive(Millis limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pending_.empty()) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // A false return that is only a timeout loops back to recompute the remaining time.
    if (!readSome(left) && (closedByPeer_ || fd_ < 0)) return std::nullopt;
  }
  Message message;
  message.text = pending_.front();
  pending_.pop_front();
  // Messages are parsed only when taken from the queue.
  message.root = XMLTree(message.text).getRoot();
  return message;
}

std::optional<Message> Client::receive(std::u16string_view id, Millis limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::optional<Message> message = receive(left);
    if (!message) return std::nullopt;
    // Messages with other ids are consumed and dropped.
    if (message->id() == id) return message;
  }
}

bool Client::waitClosed(Millis limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Messages arriving meanwhile are queued, not dropped. The result is false when the socket was
  // closed locally or time ran out.
  while (!closedByPeer_ && fd_ >= 0) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    readSome(left);
  }
  return closedByPeer_;
}

bool Client::staysQuiet(Millis period) {
  const auto deadline = std::chrono::steady_clock::now() + period;
  const size_t before = pending_.size();
  for (;;) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    readSome(left);
    // Any new message or a close by the peer ends the wait early with false.
    if (closedByPeer_ || pending_.size() != before) return false;
  }
  return !closedByPeer_ && pending_.size() == before;
}

// --- accounts ---

std::u16string digest(std::u16string_view password) {
  // A hashing failure yields an empty string.
  return SecureHash::createHash(std::u16string(password)).value_or(u"");
}

std::optional<std::u16string> createAccount(Client& client, std::u16string_view name, std::u16string_view password) {
  client.send(u"usercreate",
              {{u"username", std::u16string(name)}, {u"password", digest(password)}, {u"version", u"2.0"}});
  const std::optional<Message> reply = client.receive(u"usercreate");
  // No reply, or a reply carrying an error attribute, yields nullopt; otherwise the session id
  // from the reply is returned.
  if (!reply || reply->attribute(u"error")) return std::nullopt;
  return reply->attribute(u"sesid");
}

namespace {

std::optional<Message> loginWith(Client& client, std::u16string_view name, std::u16string_view password,
                                 const std::u16string& sessionID) {
  // The login response hashes the password digest again with the session id, so the plain digest
  // is never sent.
  const std::u16string response = SecureHash::createHash(digest(password), sessionID).value_or(u"");
  client.send(u"seslogin", {{u"username", std::u16string(name)}, {u"password", response}, {u"version", u"2.0"}});
  for (;;) {
    std::optional<Message> reply = client.receive();
    // Unrelated messages are skipped until a seslogin or sesexit reply arrives, or receive gives
    // up.
    if (!reply || reply->id() == u"seslogin" || reply->id() == u"sesexit") return reply;
  }
}

}  // namespace

std::optional<Message> login(Client& client, std::u16string_view name, std::u16string_view password) {
  client.send(u"sesinit", {});
  const std::optional<Message> init = client.receive(u"sesinit");
  // The session id that sesinit returns is required for the login hash.
  if (!init || !init->attribute(u"sesid")) return std::nullopt;
  return loginWith(client, name, password, *init->attribute(u"sesid"));
}

std::optional<Message> createAndLogin(Client& client, std::u16string_view name, std::u16string_view password) {
  const std::optional<std::u16string> sessionID = createAccount(client, name, password);
  if (!sessionID) return std::nullopt;
  // Reuses the session id from usercreate, so no sesinit exchange is needed.
  return loginWith(client, name, password, *sessionID);
}

bool createHero(Client& client, std::u16string_view heroName) {
  client.send(u"herocreate", {}, u"<hero name=\"" + std::u16string(heroName) + u"\"/>");
  const std::optional<Message> reply = client.receive(u"herocreate");
  // Succeeds only when a herocreate reply arrives without an error attribute.
  return reply && !reply->attribute(u"error");
}

}  // namespace harness
