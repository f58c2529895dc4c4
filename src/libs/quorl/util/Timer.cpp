/*
 * Drives a timer by re-posting its own events, each tagged with the run number that the latest
 * start() set. Each delivered step goes to the listener, counts ticks_ down and posts the next
 * step; steps from another run are dropped. For start(2): STARTED (ticks 2) sets ticks_ to 1 and
 * posts TICKED (ticks 1), which sets ticks_ to 0 and posts STOPPED (ticks 0), which clears
 * running_.
 */
#include "libs/quorl/util/Timer.hpp"

namespace libs::quorl::util {

Timer::Timer(EventDispatcher& dispatcher, std::weak_ptr<TimerListener> listener, int32_t interval)
    : dispatcher_(dispatcher), listener_(std::move(listener)), interval_(interval) {}

void Timer::start() { start(1); }

void Timer::start(int32_t count) {
  // A count of 0 would run without end and could not be stopped: refused.
  if (count == 0 || running_.load()) return;
  ticks_.store(count);
  // fetch_add returns the old value, so adding 1 gives the new run_; this run's steps then pass
  // the check in handleTimerEvent, and steps from earlier runs fail it.
  post(TimerEvent::TIMER_STARTED, 0, count, run_.fetch_add(1) + 1);
}

void Timer::stop() {
  const int32_t ticks = ticks_.load();
  if (!running_.load() || ticks == 0) return;
  post(TimerEvent::TIMER_STOPPED, 0, ticks, run_.load());
}

void Timer::post(int32_t id, int32_t interval, int32_t ticks, uint64_t run) {
  // The event holds the timer as a shared source, keeping it alive while a step is queued;
  // shared_from_this needs existing shared ownership.
  std::shared_ptr<Timer> self = shared_from_this();
  dispatcher_.addEvent(std::make_unique<TimerEvent>(id, self, self, interval, ticks, run));
}

void Timer::handleTimerEvent(const TimerEvent& e) {
  if (e.getRun() != run_.load()) return;  // left over from an earlier run
  std::shared_ptr<TimerListener> listener = listener_.lock();
  switch (e.getID()) {
    case TimerEvent::TIMER_STARTED:
      running_.store(true);
      [[fallthrough]];
    case TimerEvent::TIMER_TICKED: {
      if (!running_.load()) return;  // a step posted before a stop
      if (listener) listener->handleTimerEvent(e);
      const int32_t interval = interval_.load();
      int32_t ticks = ticks_.load();
      // A negative count is never decremented, so it never reaches 0 and only stop() ends it.
      if (ticks > 0) ticks_.store(--ticks);
      post(ticks == 0 ? TimerEvent::TIMER_STOPPED : TimerEvent::TIMER_TICKED, interval, ticks, e.getRun());
      return;
    }
    case TimerEvent::TIMER_STOPPED:
      running_.store(false);
      if (listener) listener->handleTimerEvent(e);
      return;
    default:
      return;
  }
}

}  // namespace libs::quorl::util
