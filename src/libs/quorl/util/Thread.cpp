/*
 * Keeps a per-thread interruption flag as a State holding a std::stop_source under a mutex. Each
 * thread reaches its State through a thread_local pointer, which is created on first use for
 * threads not started here. A thread started by this class is handed its owner's State before its
 * body runs, so interrupt() on the owner is seen by that thread's sleeps and waits.
 */
#include "libs/quorl/util/Thread.hpp"

#include "libs/quorl/util/Mutex.hpp"

namespace libs::quorl::util {

struct Thread::State {
  Mutex mutex;
  std::stop_source source QUORL_GUARDED_BY(mutex);

  void interrupt() {
    MutexLock guard(mutex);
    source.request_stop();
  }

  bool consume() {
    MutexLock guard(mutex);
    if (!source.stop_requested()) return false;
    // A stop_source cannot be un-requested, so consuming swaps in a fresh one; tokens taken
    // earlier still report the stop, later tokens start clear.
    source = std::stop_source();
    return true;
  }

  bool isSet() {
    MutexLock guard(mutex);
    return source.stop_requested();
  }

  std::stop_token token() {
    MutexLock guard(mutex);
    return source.get_token();
  }
};

namespace {
thread_local std::shared_ptr<void> tlsState;  // the calling thread's Thread::State
}  // namespace

std::shared_ptr<Thread::State> Thread::currentState() {
  // Created on first use for threads not started through this class, such as the main thread.
  if (!tlsState) tlsState = std::make_shared<State>();
  return std::static_pointer_cast<State>(tlsState);
}

std::stop_token Thread::currentToken() { return currentState()->token(); }

bool Thread::consumeCurrent() { return currentState()->consume(); }

Thread::Thread(std::function<void()> body) : state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_, body = std::move(body)]() {
    // Set before body runs, so the body's static calls reach the same State that interrupt() on
    // the Thread object sets.
    tlsState = state;
    body();
  });
}

Thread::~Thread() {
  if (!thread_.joinable()) return;
  if (isCurrent()) {
    // A std::thread cannot join itself, so destruction on its own thread detaches instead.
    thread_.detach();
  } else {
    thread_.join();
  }
}

void Thread::interrupt() { state_->interrupt(); }

void Thread::join() {
  if (thread_.joinable() && !isCurrent()) thread_.join();
}

bool Thread::isCurrent() const { return thread_.get_id() == std::this_thread::get_id(); }

bool Thread::interrupted() { return consumeCurrent(); }

bool Thread::isInterrupted() { return currentState()->isSet(); }

bool Thread::sleep(int64_t ms) {
  if (consumeCurrent()) return false;
  if (ms <= 0) return true;
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mutex);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The predicate never holds, so the wait ends only at the deadline (true) or by interruption
  // (false).
  return wait(cv, lock, deadline, [] { return false; }) != WaitResult::INTERRUPTED;
}

}  // namespace libs::quorl::util
