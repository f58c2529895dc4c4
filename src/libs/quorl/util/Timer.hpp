#ifndef LIBS_QUORL_UTIL_TIMER_HPP
#define LIBS_QUORL_UTIL_TIMER_HPP

#include <atomic>
#include <cstdint>
#include <memory>

#include "libs/quorl/util/EventDispatcher.hpp"
#include "libs/quorl/util/TimerEvent.hpp"
#include "libs/quorl/util/TimerListener.hpp"

namespace libs::quorl::util {

// A counted or endless sequence of events spaced by an interval. A timer has no
// thread: each step is a TimerEvent posted to the dispatcher with the interval
// as its delay and the timer as source and target; on delivery the timer passes
// it on to its listener and posts the next step. After start(n) with n > 0 the
// listener gets TIMER_STARTED (ticks n, interval 0) at once, n - 1 TIMER_TICKED
// (ticks n-1 .. 1) one interval apart, then TIMER_STOPPED (ticks 0). A negative
// count ticks until stop().
//
// A timer must be owned by a std::shared_ptr (make it with std::make_shared):
// its queued steps hold it, so it lives on until its sequence has ended. The
// dispatcher must outlive it. The listener is held weakly.
//
// Thread affinity: meant for the dispatcher thread (handlers start and stop
// timers there); the fields are atomic, so start, stop and the getters may also
// be called from another thread.
class Timer : public TimerListener, public std::enable_shared_from_this<Timer> {
 public:
  static constexpr int32_t DEFAULT_INTERVAL = 1000;

  Timer(EventDispatcher& dispatcher, std::weak_ptr<TimerListener> listener,
        int32_t interval = DEFAULT_INTERVAL);

  int32_t getInterval() const { return interval_.load(); }
  int32_t getTicks() const { return ticks_.load(); }
  bool isRunning() const { return running_.load(); }

  // Applies to the steps posted afterwards; no check.
  void setInterval(int32_t interval) { interval_.store(interval); }

  // start(1).
  void start();

  // When the timer is not running and count is not 0: sets the count and posts
  // TIMER_STARTED. Otherwise nothing. A start begins a new run: steps still
  // queued from an earlier run (or from a start that was superseded before its
  // TIMER_STARTED arrived) are ignored when they arrive.
  void start(int32_t count);

  // When the timer runs and its count is not 0: posts TIMER_STOPPED with the
  // current count (delay 0). The step already queued is ignored on arrival.
  void stop();

  // Delivery of the timer's own events; dispatcher thread.
  void handleTimerEvent(const TimerEvent& e) override;

 private:
  // Posts an event of this timer; its interval is also its delay.
  void post(int32_t id, int32_t interval, int32_t ticks, uint64_t run);

  EventDispatcher& dispatcher_;
  const std::weak_ptr<TimerListener> listener_;
  std::atomic<bool> running_{false};
  std::atomic<int32_t> interval_;
  std::atomic<int32_t> ticks_{0};
  std::atomic<uint64_t> run_{0};  // the run that start() began last
};

}  // namespace libs::quorl::util

#endif
