#ifndef LIBS_QUORL_UTIL_SHELLPROCESS_HPP
#define LIBS_QUORL_UTIL_SHELLPROCESS_HPP

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/quorl/util/Mutex.hpp"
#include "libs/quorl/util/ProcessEvent.hpp"
#include "libs/quorl/util/ProcessListener.hpp"
#include "libs/quorl/util/Thread.hpp"

namespace libs::quorl::xml {
class XMLNode;
}

namespace libs::quorl::util {

// Runs lists of command lines in one persistent command shell, a child process
// that lives as long as this object (until close). Commands are written to the
// shell's standard input one at a time; after each one the shell is told to
// echo a marker line "SHELL_EXIT_CODE:<token>:<code>", from which the shell
// learns that the command has ended and how. The token is 32 hex digits drawn
// afresh from the system's random source for each run, so no output can know
// it in advance: only the run's own marker ends a command, and any other line,
// one reading "SHELL_EXIT_CODE:0" included, is output like the rest. (A
// command that reads the shell's standard input reads the lines queued after
// it, markers included; commands are the caller's.) Each run is reported to
// the listener:
// STARTED, then for each command sent a LINE_READ of the command (followed by
// "\n") and LINE_READs of the lines the shell writes, then STOPPED with the
// code of the last command that ran. A command that ends with a code other
// than 0 ends the run; the rest of its list is dropped. What a run changes in
// the shell (working directory, variables) holds for the next run.
//
// Standard output and standard error are read apart, so their lines come in
// no fixed order between them. Error output of a run can arrive after its
// STOPPED; it is then dropped, like all output while no run is active. An
// error line still lacking its line end when a run stops is kept, and is
// reported joined with the first error line of the next run.
//
// The commands are run as given: they come from the caller and are the
// caller's responsibility. Only the directory of execute(command, directory)
// is quoted, since it is a path and not a command.
//
// Threads: execute, close, getUserData and destruction belong to one calling
// thread at a time; isRunning may be called from any thread. The listener is
// called on the caller's thread (STARTED, the start-up failure) and on the two
// reader threads (everything else), in no fixed order between the readers. The
// object must not be destroyed from within a listener call.
class ShellProcess {
 public:
  // Reads one output stream of the shell, line by line, on a thread of its
  // own, and hands every line to the shell. A line ends at "\n", "\r" or
  // "\r\n"; the line end is removed. A line longer than MAX_LINE_BYTES bytes
  // is not kept whole: it is handed over in pieces of at most that many bytes,
  // cut between characters, each reported as a line of its own, and the run
  // goes on. The reader ends when its stream ends, or, once the shell has been
  // closed and has exited, at the first moment the stream is quiet (200 ms)
  // and at the latest half a second later, whatever a background job the
  // shell left behind keeps writing to it. The reader then closes its end of
  // the stream: such a job goes on running, but its later writes there fail
  // (with SIGPIPE, which ends it unless it handles the signal).
  class StreamReader {
   public:
    // The longest line held in memory, in bytes as the shell writes them
    // (1 MiB).
    static constexpr size_t MAX_LINE_BYTES = 1 << 20;

    // Takes ownership of fd and starts the thread at once.
    StreamReader(ShellProcess& shell, int fd, bool standardOutput);
    // Waits for the thread to end.
    ~StreamReader();

    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    // Marks the reader's thread as interrupted; a read in progress goes on.
    void close();

   private:
    void run();
    void readLines();

    ShellProcess& shell_;
    const int fd_;
    const bool standardOutput_;
    std::unique_ptr<Thread> thread_;  // last: started once the rest exists
  };

  // Starts the system's shell ("/bin/bash", or "cmd.exe" on Windows) with no
  // arguments, in the working directory and with this process's environment,
  // and both readers. When that fails the listener receives, on this thread,
  // LINE_READ with "Unable to initialize shell process."; the object then
  // stays inert (execute and close do nothing).
  explicit ShellProcess(std::weak_ptr<ProcessListener> listener);

  // The same, but starts program (a path, or a name looked up in PATH) in
  // place of the system's shell. It must understand the system shell's echo
  // command.
  ShellProcess(std::weak_ptr<ProcessListener> listener, const std::string& program);

  // Closes the shell when close has not been called.
  ~ShellProcess();

  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;

  // Begins a run of commands (copied) and keeps userData for getUserData.
  // Does nothing, and sends nothing, while a run is active, or when the shell
  // failed to start, has been closed or has ended.
  void execute(const std::vector<std::u16string>& commands, std::shared_ptr<xml::XMLNode> userData);
  void execute(const std::vector<std::u16string>& commands);

  // A missing command does nothing. Otherwise runs, with no user data, "cd "
  // and the directory followed by the command, or the command alone when the
  // directory is missing. The directory is quoted for the shell unless it is
  // made only of letters, digits and "_./+-" (and does not begin with "-").
  void execute(const std::optional<std::u16string>& command, const std::optional<std::u16string>& directory);

  // True while a run is active.
  bool isRunning() const { return running_.load(); }

  // The user data of the last run begun; none when it had none.
  std::shared_ptr<xml::XMLNode> getUserData() const { return userData_; }

  // Ends the shell: the active run (if any) ends without STOPPED, the shell is
  // told to exit and waited for (it ends after the command it is running).
  // Later output is dropped. Does nothing the second time. Once the shell has
  // exited, the readers stop within about a second (see StreamReader), so
  // destruction after close does not wait for a background job the shell
  // left behind; such a job is not killed.
  void close();

  // A short description for log lines and event texts.
  std::u16string toString() const;

 private:
  void start(const std::string& program);
  bool writeLine(const std::u16string& line);
  void send(int32_t id, std::optional<std::u16string> data);
  void handleLine(const std::u16string& line, bool standardOutput);
  void handleOutputEnd();
  int waitForShell();
  bool hasEnded() const { return ended_.load(); }

  static bool isWindows();
  // The command that echoes marker followed by the last command's code.
  static std::u16string exitCodeEcho(const std::u16string& marker);
  static std::u16string quoteDirectory(const std::u16string& directory);

  const std::weak_ptr<ProcessListener> listener_;
  pid_t pid_ = -1;        // the shell; -1 when it was not started
  bool started_ = false;  // the shell, both readers and the writer were made

  Mutex writeLock_;                            // one line at a time on the shell's input
  int stdin_ QUORL_GUARDED_BY(writeLock_) = -1;  // -1 when missing or closed

  Mutex stateLock_;
  std::deque<std::u16string> commands_ QUORL_GUARDED_BY(stateLock_);  // commands and their echoes
  std::u16string marker_ QUORL_GUARDED_BY(stateLock_);  // the active run's marker, token and ":"
  bool outputEnded_ QUORL_GUARDED_BY(stateLock_) = false;             // the shell's output has ended
  std::atomic<bool> running_{false};     // written under stateLock_, read anywhere
  std::atomic<bool> closed_{false};
  std::shared_ptr<xml::XMLNode> userData_;  // caller's thread only

  Mutex reapLock_;
  std::optional<int> exitStatus_ QUORL_GUARDED_BY(reapLock_);  // the shell's status once reaped
  std::atomic<bool> ended_{false};  // the shell has been reaped

  std::unique_ptr<StreamReader> stdout_;  // last: their threads use the fields above
  std::unique_ptr<StreamReader> stderr_;
};

}  // namespace libs::quorl::util

#endif
