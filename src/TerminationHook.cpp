/*
 * Turns signals and program requests into one exit: the first requestExit stores its status under
 * mutex() and wakes awaitExit, which runs the hook and ends the process with _Exit. The shared
 * state lives in function-local statics, which _Exit never destroys.
 */
#include "TerminationHook.hpp"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

namespace {

std::mutex& mutex() {
  static std::mutex instance;
  return instance;
}

std::condition_variable& requested() {
  static std::condition_variable instance;
  return instance;
}

// The status of the first request; guarded by mutex().
std::optional<int>& exitStatus() {
  static std::optional<int> instance;
  return instance;
}

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void watchSignals() {
  const sigset_t set = terminationSignals();
  for (;;) {
    int signal = 0;
    // A failed sigwait is retried; a signal becomes status 128 plus its number.
    if (sigwait(&set, &signal) == 0) TerminationHook::requestExit(128 + signal);
  }
}

}  // namespace

void TerminationHook::install() {
  const sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(watchSignals).detach();
}

void TerminationHook::requestExit(int status) {
  {
    std::lock_guard<std::mutex> guard(mutex());
    if (exitStatus()) return;
    exitStatus() = status;
  }
  // Notified after the lock is released; a later request returns above without notifying.
  requested().notify_all();
}

void TerminationHook::awaitExit(const std::function<void()>& hook) {
  int status = 0;
  {
    std::unique_lock<std::mutex> lock(mutex());
    requested().wait(lock, [] { return exitStatus().has_value(); });
    status = *exitStatus();
  }
  if (hook) hook();
  // _Exit skips atexit handlers and static destructors and need not flush streams, so they are
  // flushed here first.
  std::fflush(nullptr);
  std::_Exit(status);
}
