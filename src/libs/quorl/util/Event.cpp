/*
 * Event's constructor fixes the due time as monotonic now plus delay; at 5000 with delay 250, the
 * event is due at 5250.
 */
#include "libs/quorl/util/Event.hpp"

#include "libs/quorl/util/Clock.hpp"
#include "libs/quorl/util/Text.hpp"

namespace libs::quorl::util {

Event::Event(int32_t id, std::shared_ptr<const void> source, std::weak_ptr<EventListener> target,
             int32_t delay)
    : id_(id),
      when_(Clock::get().monotonicMillis() + static_cast<int64_t>(delay)),
      source_(std::move(source)),
      target_(std::move(target)) {}

std::u16string Event::toString() const { return u"Event[id=" + Text::toText(id_) + u"]"; }

// The base kind ignores its target; only derived kinds deliver.
void Event::deliverTo(EventListener&) const {}

}  // namespace libs::quorl::util
