#ifndef LIBS_QUORL_UTIL_EVENTDISPATCHER_HPP
#define LIBS_QUORL_UTIL_EVENTDISPATCHER_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>

#include "libs/quorl/util/Event.hpp"
#include "libs/quorl/util/Semaphore.hpp"
#include "libs/quorl/util/Thread.hpp"
#include "libs/quorl/util/ThreadAnnotations.hpp"

namespace libs::quorl::util {

// The one thread on which every listener runs. Events are queued in the order
// of addEvent; each pass looks at the events queued when it began and hands
// every one that is due, in queue order, to its target. Events are not sorted:
// an event that is not yet due holds back nothing behind it. After a pass that
// delivered nothing the thread sleeps 10, 20, ... up to MAX_SLEEP_TIME ms;
// addEvent does not wake it.
//
// Thread affinity: addEvent and interrupt may be called from any thread, also
// from a handler. Handlers run on the dispatcher thread only, never with the
// queue's lock held. A handler that throws is logged at ERROR and the
// dispatcher goes on with the next event. The dispatcher must not be destroyed
// from one of its own handlers.
class EventDispatcher {
 public:
  static constexpr int32_t MAX_SLEEP_TIME = 100;

  // Starts the dispatcher thread.
  EventDispatcher();

  // Stops the thread (as interrupt) and waits for it to end.
  ~EventDispatcher();

  EventDispatcher(const EventDispatcher&) = delete;
  EventDispatcher& operator=(const EventDispatcher&) = delete;

  // Appends e to the queue while the dispatcher runs; otherwise, or when the
  // calling thread is interrupted while taking the lock, e is dropped silently.
  void addEvent(std::unique_ptr<Event> e);

  // Clears the running flag and interrupts the dispatcher thread: a sleep ends
  // at once; a pass under way finishes (the next lock acquisition of the pass
  // fails and its event stays queued), then the thread ends. Never restarted.
  void interrupt();

  // True until the thread has been told to stop or has stopped.
  bool isRunning() const { return running_.load(); }

  // Waits until the dispatcher thread has ended (not from a handler).
  void join();

  // Events queued now (for tests and diagnostics).
  size_t queuedEvents() const { return count_.load(); }

  // True when called on this dispatcher's thread; for checks that handlers
  // run where they must.
  bool isDispatcherThread() const { return threadID_.load() == std::this_thread::get_id(); }

 private:
  void run();
  static void deliver(const Event& e);

  std::atomic<bool> running_{true};
  InterruptibleMutex lock_;  // a failed acquisition means the thread was interrupted
  std::deque<std::unique_ptr<Event>> events_ QUORL_GUARDED_BY(lock_);
  std::atomic<size_t> count_{0};               // events_.size(), readable without lock_
  std::atomic<std::thread::id> threadID_{};    // set by the thread when it starts
  std::unique_ptr<Thread> thread_;             // last: started once the rest exists
};

}  // namespace libs::quorl::util

#endif
