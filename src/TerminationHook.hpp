#ifndef TERMINATIONHOOK_HPP
#define TERMINATIONHOOK_HPP

#include <functional>

// Ends the process exactly once, after running the termination hook.
//
// The process ends for one of three reasons: the program asks for it (the
// shutdown sequence with status 0, a failed listen with status 1), or a hangup,
// interrupt or terminate signal arrives (status 128 plus the signal number).
// The first reason wins: a request made while the hook runs neither ends the
// process early nor changes its status.
//
// Signals never run code of ours asynchronously: install() blocks them in the
// calling thread, so that every thread started afterwards inherits the mask,
// and starts one watcher thread that takes them with sigwait and turns each
// into an ordinary exit request.
//
// Thread affinity: install and awaitExit on the main thread, install before any
// other thread exists; requestExit from any thread.
class TerminationHook {
 public:
  TerminationHook() = delete;

  // Blocks SIGHUP, SIGINT and SIGTERM and starts the signal watcher.
  static void install();

  // Asks for the end of the process with this status. Only the first request
  // counts; later ones are ignored. Never blocks.
  static void requestExit(int status);

  // Waits for the first request, runs hook, then ends the process with the
  // status of that request. Standard streams are flushed; no static objects
  // are destroyed, since worker threads may still be running.
  [[noreturn]] static void awaitExit(const std::function<void()>& hook);
};

#endif
