#include "libs/quorl/util/ShellProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <random>
#include <utility>

#include "libs/quorl/util/Debugger.hpp"
#include "libs/quorl/util/Random.hpp"
#include "libs/quorl/util/Text.hpp"

extern char** environ;

namespace libs::quorl::util {

namespace {

constexpr std::u16string_view MARKER = u"SHELL_EXIT_CODE:";
constexpr std::u16string_view START_FAILED = u"Unable to initialize shell process.";
// How long a reader waits for output before it looks whether it may stop.
constexpr int QUIET_POLL_MS = 200;
// Once the shell has been closed and has exited, how long a reader goes on
// reading what a job the shell left behind writes before it stops anyway.
constexpr auto CLOSE_GRACE = std::chrono::milliseconds(500);
// What a reader keeps of a line it cuts: more than a whole marker line, so a
// marker is never cut apart.
constexpr size_t MARKER_ROOM = 128;

void reportError(const char* what, int error) {
  std::fprintf(stderr, "ShellProcess: %s: %s\n", what, std::strerror(error));
}

// Closes a file descriptor when it goes out of scope, unless released.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A close-on-exec descriptor numbered 3 or above. The server closes its
// standard output and error, so a new pipe could otherwise take descriptor 1
// or 2 and clash with the child's standard streams when they are set up.
bool highDescriptor(int fd, UniqueFd& result) {
  if (fd < 0) return false;
  if (fd > 2) {
    result.reset(fd);
    return true;
  }
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  if (moved < 0) return false;
  result.reset(moved);
  return true;
}

bool makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  bool ok = highDescriptor(fds[0], readEnd);
  return highDescriptor(fds[1], writeEnd) && ok;
}

// Writes all of bytes to fd. A shell that has gone away makes the write fail
// with EPIPE; the SIGPIPE that comes with it is kept from this process (it
// would end it) by blocking it on this thread and consuming it.
bool writeAll(int fd, const std::string& bytes) {
  sigset_t pipeSignal;
  sigset_t previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  sigset_t pending;
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;

  bool ok = true;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      if (errno == EPIPE && !wasPending) {
        timespec zero{};
        while (sigtimedwait(&pipeSignal, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      break;
    }
    done += static_cast<size_t>(n);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ok;
}

// 32 hex digits from the system's random source: a run's marker, which no
// output can know in advance.
std::u16string freshToken() {
  unsigned char bytes[16];
  if (!Random::fillUnpredictable(bytes, sizeof bytes)) {
    std::random_device device;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
  }
  return Text::toHex(bytes, sizeof bytes);
}

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool isSafePathChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
         c == u'.' || c == u'/' || c == u'+' || c == u'-';
}

}  // namespace

// --- StreamReader ---

ShellProcess::StreamReader::StreamReader(ShellProcess& shell, int fd, bool standardOutput)
    : shell_(shell), fd_(fd), standardOutput_(standardOutput) {
  thread_ = std::make_unique<Thread>([this] { run(); });
}

ShellProcess::StreamReader::~StreamReader() { thread_->join(); }

void ShellProcess::StreamReader::close() { thread_->interrupt(); }

void ShellProcess::StreamReader::run() {
  Debugger::println("StreamReader thread started.", Debugger::DEBUG);
  readLines();
  if (::close(fd_) != 0) reportError("closing a stream", errno);
  Debugger::println("StreamReader thread stopped.", Debugger::DEBUG);
}

void ShellProcess::StreamReader::readLines() {
  std::string line;
  bool afterCarriageReturn = false;
  char buffer[8192];
  // Once the shell has been closed and has exited, only a job it left behind
  // can still hold the stream, and its output is dropped: the reader stops at
  // the first quiet moment, and at the latest after CLOSE_GRACE, however
  // steadily the job writes.
  std::optional<std::chrono::steady_clock::time_point> stopBy;
  for (;;) {
    if (!stopBy && Thread::isInterrupted() && shell_.hasEnded()) stopBy = std::chrono::steady_clock::now() + CLOSE_GRACE;
    if (stopBy && std::chrono::steady_clock::now() >= *stopBy) break;
    pollfd waiting{fd_, POLLIN, 0};
    int ready = ::poll(&waiting, 1, QUIET_POLL_MS);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      if (Thread::isInterrupted() && shell_.hasEnded()) break;
      continue;
    }
    ssize_t n = ready < 0 ? -1 : ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      reportError("reading the shell's output", errno);
      break;
    }
    if (n == 0) {
      // The last line counts even without a line end.
      if (!line.empty()) shell_.handleLine(Text::fromUtf8(line), standardOutput_);
      if (standardOutput_) shell_.handleOutputEnd();
      break;
    }
    for (ssize_t i = 0; i < n; ++i) {
      char c = buffer[i];
      if (c == '\n' && afterCarriageReturn) {
        afterCarriageReturn = false;
        continue;
      }
      afterCarriageReturn = c == '\r';
      if (c == '\n' || c == '\r') {
        shell_.handleLine(Text::fromUtf8(line), standardOutput_);
        line.clear();
      } else {
        line.push_back(c);
        if (line.size() >= MAX_LINE_BYTES) {
          // A line this long is handed over in pieces, cut between
          // characters; the tail kept holds any marker that may be arriving.
          size_t cut = line.size() - MARKER_ROOM;
          for (int back = 0; back < 3 && cut > 0 && isContinuationByte(line[cut]); ++back) --cut;
          shell_.handleLine(Text::fromUtf8(std::string_view(line).substr(0, cut)), standardOutput_);
          line.erase(0, cut);
        }
      }
    }
  }
}

// --- ShellProcess ---

ShellProcess::ShellProcess(std::weak_ptr<ProcessListener> listener)
    : ShellProcess(std::move(listener), isWindows() ? "cmd.exe" : "/bin/bash") {}

ShellProcess::ShellProcess(std::weak_ptr<ProcessListener> listener, const std::string& program)
    : listener_(std::move(listener)) {
  try {
    start(program);
  } catch (const std::exception&) {
    // A reader thread could not be started; what was made is undone by close.
  }
  {
    MutexLock guard(writeLock_);
    started_ = pid_ > 0 && stdout_ && stderr_ && stdin_ >= 0;
  }
  if (!started_) send(ProcessEvent::LINE_READ, std::u16string(START_FAILED));
}

void ShellProcess::start(const std::string& program) {
  UniqueFd inRead, inWrite, outRead, outWrite, errRead, errWrite;
  if (!makePipe(inRead, inWrite) || !makePipe(outRead, outWrite) || !makePipe(errRead, errWrite)) return;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return;
  }
  posix_spawn_file_actions_adddup2(&actions, inRead.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
  // The shell starts with no blocked signals and the default SIGPIPE action,
  // whatever this process has set up for itself.
  sigset_t none;
  sigset_t pipeSignal;
  sigemptyset(&none);
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &pipeSignal);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string name = program;
  char* argv[] = {name.data(), nullptr};
  pid_t pid = -1;
  int error = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return;
  pid_ = pid;

  // The child's ends stay with the child alone, so each stream ends when the
  // shell (and whatever it left running) lets go of it.
  inRead.reset();
  outWrite.reset();
  errWrite.reset();
  stdout_ = std::make_unique<StreamReader>(*this, outRead.release(), true);
  stderr_ = std::make_unique<StreamReader>(*this, errRead.release(), false);
  MutexLock guard(writeLock_);
  stdin_ = inWrite.release();
}

ShellProcess::~ShellProcess() { close(); }

void ShellProcess::execute(const std::vector<std::u16string>& commands, std::shared_ptr<xml::XMLNode> userData) {
  if (!started_ || closed_.load() || running_.load()) return;
  {
    MutexLock guard(stateLock_);
    if (outputEnded_) return;
  }
  userData_ = std::move(userData);
  send(ProcessEvent::STARTED, std::u16string());
  const std::u16string marker = std::u16string(MARKER) + freshToken() + u":";
  std::u16string echo = exitCodeEcho(marker);
  {
    MutexLock guard(stateLock_);
    marker_ = marker;
    // The shell may have ended since the test above: then the run has begun
    // and ends at once, so that STARTED is still followed by STOPPED.
    if (!outputEnded_ && !closed_.load()) {
      for (const std::u16string& command : commands) {
        commands_.push_back(command);
        commands_.push_back(echo);
      }
      running_.store(true);
    }
  }
  if (!running_.load()) {
    if (!closed_.load()) send(ProcessEvent::STOPPED, Text::toText(waitForShell()));
    return;
  }
  // A failed write means the shell has gone; the end of its output ends the run.
  writeLine(u"echo " + marker + u"0");
}

void ShellProcess::execute(const std::vector<std::u16string>& commands) { execute(commands, nullptr); }

void ShellProcess::execute(const std::optional<std::u16string>& command,
                           const std::optional<std::u16string>& directory) {
  if (!command) return;
  if (directory) {
    execute(std::vector<std::u16string>{u"cd " + quoteDirectory(*directory), *command});
  } else {
    execute(std::vector<std::u16string>{*command});
  }
}

void ShellProcess::close() {
  if (closed_.exchange(true)) return;
  {
    MutexLock guard(stateLock_);
    running_.store(false);
    commands_.clear();
  }
  if (stdout_) stdout_->close();
  if (stderr_) stderr_->close();
  {
    MutexLock guard(writeLock_);
    if (stdin_ >= 0) {
      writeAll(stdin_, "exit\n");
      if (::close(stdin_) != 0) reportError("closing the shell's input", errno);
      stdin_ = -1;
    }
  }
  if (pid_ > 0) waitForShell();
}

std::u16string ShellProcess::toString() const {
  return u"ShellProcess (pid=" + Text::toText(pid_) + u", running=" + (running_.load() ? u"true" : u"false") +
         u")";
}

bool ShellProcess::writeLine(const std::u16string& line) {
  MutexLock guard(writeLock_);
  if (stdin_ < 0) return false;
  return writeAll(stdin_, Text::toUtf8(line) + (isWindows() ? "\r\n" : "\n"));
}

void ShellProcess::send(int32_t id, std::optional<std::u16string> data) {
  std::shared_ptr<ProcessListener> listener = listener_.lock();
  if (listener) listener->handleProcessEvent(ProcessEvent(id, std::move(data), this));
}

void ShellProcess::handleLine(const std::u16string& line, bool standardOutput) {
  if (!running_.load()) return;
  // Only this run's own marker ends a command; a line that merely looks like
  // a marker is output. The marker normally starts a line. Output that ended
  // without a line end has the marker glued to its end; it is taken apart,
  // or the run would never learn that the command has ended.
  std::u16string marker;
  if (standardOutput) {
    MutexLock guard(stateLock_);
    marker = marker_;
  }
  size_t at = marker.empty() ? std::u16string::npos : line.rfind(marker);
  std::optional<int32_t> code;
  if (at != std::u16string::npos) code = Text::parseInt(std::u16string_view(line).substr(at + marker.size()));
  if (!code) {
    send(ProcessEvent::LINE_READ, line);
    return;
  }
  if (at > 0) send(ProcessEvent::LINE_READ, line.substr(0, at));
  std::optional<std::u16string> command;
  std::u16string echo;
  {
    MutexLock guard(stateLock_);
    if (!running_.load()) return;
    if (commands_.empty() || *code != 0) {
      running_.store(false);
      commands_.clear();
    } else {
      command = std::move(commands_.front());
      commands_.pop_front();
      if (!commands_.empty()) {
        echo = std::move(commands_.front());
        commands_.pop_front();
      }
    }
  }
  if (!command) {
    send(ProcessEvent::STOPPED, Text::toText(*code));
    return;
  }
  writeLine(*command);
  writeLine(echo);
  send(ProcessEvent::LINE_READ, *command + u"\n");
}

void ShellProcess::handleOutputEnd() {
  bool wasRunning;
  {
    MutexLock guard(stateLock_);
    outputEnded_ = true;
    wasRunning = running_.exchange(false);
    commands_.clear();
  }
  // The shell has gone (a command ended it): the run ends with its status, as
  // no marker can come any more.
  if (wasRunning) send(ProcessEvent::STOPPED, Text::toText(waitForShell()));
}

int ShellProcess::waitForShell() {
  MutexLock guard(reapLock_);
  if (!exitStatus_) {
    int status = 0;
    pid_t result;
    do {
      result = ::waitpid(pid_, &status, 0);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
      reportError("waiting for the shell", errno);
      exitStatus_ = -1;
    } else if (WIFEXITED(status)) {
      exitStatus_ = WEXITSTATUS(status);
    } else {
      exitStatus_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    }
    ended_.store(true);
  }
  return *exitStatus_;
}

bool ShellProcess::isWindows() {
  utsname name{};
  if (::uname(&name) != 0) return false;
  return std::string_view(name.sysname).find("Windows") != std::string_view::npos;
}

std::u16string ShellProcess::exitCodeEcho(const std::u16string& marker) {
  return u"echo " + marker + (isWindows() ? u"%errorlevel%" : u"$?");
}

std::u16string ShellProcess::quoteDirectory(const std::u16string& directory) {
  bool safe = !directory.empty() && directory.front() != u'-';
  for (char16_t c : directory) safe = safe && isSafePathChar(c);
  if (safe) return directory;
  bool leadingDash = !directory.empty() && directory.front() == u'-';
  if (isWindows()) {
    // cmd takes everything between double quotes literally; a path cannot
    // hold a double quotation mark there.
    std::u16string quoted = u"\"";
    for (char16_t c : directory) {
      if (c != u'"') quoted.push_back(c);
    }
    return quoted + u"\"";
  }
  // Single quotes make everything literal; a single quote itself is closed,
  // escaped and reopened. A leading "-" would be read as an option of cd.
  std::u16string quoted = leadingDash ? u"./'" : u"'";
  for (char16_t c : directory) {
    if (c == u'\'') {
      quoted += u"'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  return quoted + u"'";
}

}  // namespace libs::quorl::util
