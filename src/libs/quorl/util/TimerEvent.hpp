#ifndef LIBS_QUORL_UTIL_TIMEREVENT_HPP
#define LIBS_QUORL_UTIL_TIMEREVENT_HPP

#include <cstdint>
#include <memory>
#include <string>

#include "libs/quorl/util/Event.hpp"
#include "libs/quorl/util/TimerListener.hpp"

namespace libs::quorl::util {

// One step of a Timer: posted with the interval as its delay (so it is due one
// interval after it was made), with the timer as source and target; the timer
// passes it on to its own listener. Immutable.
class TimerEvent : public Event {
 public:
  static constexpr int32_t UNKNOWN_EVENT = 0;
  static constexpr int32_t TIMER_STARTED = 1;
  static constexpr int32_t TIMER_STOPPED = 2;
  static constexpr int32_t TIMER_TICKED = 3;

  // run tells the timer which of its runs posted the event, so that a step left
  // over from an earlier run is recognised; 0 for events made outside a timer.
  TimerEvent(int32_t id, std::shared_ptr<const void> source, std::weak_ptr<TimerListener> target,
             int32_t interval, int32_t ticks, uint64_t run = 0);

  int32_t getInterval() const { return interval_; }
  int32_t getTicks() const { return ticks_; }
  uint64_t getRun() const { return run_; }

  // "TimerEvent (id=TIMER_TICKED, interval=100, ticks=2)".
  std::u16string toString() const override;

  // Hands the event to target's handleTimerEvent when target is a TimerListener.
  void deliverTo(EventListener& target) const override;

  // The name of an id: "TIMER_STARTED", ...; "UNKNOWN_EVENT" for any other.
  static std::u16string nameOf(int32_t id);

 private:
  const int32_t interval_;
  const int32_t ticks_;
  const uint64_t run_;
};

}  // namespace libs::quorl::util

#endif
