/*
 * Holds one timer step's values and routes its delivery by the target's dynamic type, so only
 * TimerListener targets receive it.
 */
#include "libs/quorl/util/TimerEvent.hpp"

#include "libs/quorl/util/Text.hpp"

namespace libs::quorl::util {

// The interval is passed to Event as the delay and also kept for getInterval and toString.
TimerEvent::TimerEvent(int32_t id, std::shared_ptr<const void> source, std::weak_ptr<TimerListener> target,
                       int32_t interval, int32_t ticks, uint64_t run)
    : Event(id, std::move(source), std::move(target), interval), interval_(interval), ticks_(ticks), run_(run) {}

std::u16string TimerEvent::nameOf(int32_t id) {
  switch (id) {
    case TIMER_STARTED: return u"TIMER_STARTED";
    case TIMER_STOPPED: return u"TIMER_STOPPED";
    case TIMER_TICKED: return u"TIMER_TICKED";
    default: return u"UNKNOWN_EVENT";
  }
}

std::u16string TimerEvent::toString() const {
  return u"TimerEvent (id=" + nameOf(getID()) + u", interval=" + Text::toText(interval_) + u", ticks=" +
         Text::toText(ticks_) + u")";
}

void TimerEvent::deliverTo(EventListener& target) const {
  // A target that is not a TimerListener gets nothing.
  if (auto* listener = dynamic_cast<TimerListener*>(&target)) listener->handleTimerEvent(*this);
}

}  // namespace libs::quorl::util
