/*
 * Prints state events and delivers them: toString names the kind and both states, and deliverTo
 * passes the event on only to listeners that handle state events.
 */
#include "libs/quorl/util/StateEvent.hpp"

#include <array>

#include "libs/quorl/util/State.hpp"
#include "libs/quorl/util/StateListener.hpp"
#include "libs/quorl/util/Text.hpp"

namespace libs::quorl::util {

namespace {

std::u16string kindName(int32_t id) {
  static const std::array<const char16_t*, 4> names = {u"UNKNOWN_EVENT", u"STATE_CHANGED", u"STATE_ENTERED",
                                                       u"STATE_EXITED"};
  // Ids 0 to 3 print as the constants' names; any other id, such as 7 or -1, prints as its decimal
  // number.
  if (id >= 0 && id < static_cast<int32_t>(names.size())) return names[static_cast<size_t>(id)];
  return Text::toText(id);
}

std::u16string nameOf(const std::shared_ptr<State>& state) { return state ? state->toString() : u"null"; }

}  // namespace

StateEvent::StateEvent(int32_t id, std::shared_ptr<State> source, std::shared_ptr<State> opposite,
                       std::weak_ptr<EventListener> target)
    : Event(id, source, std::move(target), 0), source_(std::move(source)), opposite_(std::move(opposite)) {}

std::u16string StateEvent::toString() const {
  return u"StateEvent (id=" + kindName(getID()) + u", source=" + nameOf(source_) + u", opposite=" +
         nameOf(opposite_) + u")\n";
}

void StateEvent::deliverTo(EventListener& target) const {
  // A target that is not a StateListener receives nothing, with no error.
  if (auto* listener = dynamic_cast<StateListener*>(&target)) listener->handleStateEvent(*this);
}

}  // namespace libs::quorl::util
