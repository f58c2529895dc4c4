#ifndef LIBS_QUORL_UTIL_STATEEVENT_HPP
#define LIBS_QUORL_UTIL_STATEEVENT_HPP

#include <cstdint>
#include <memory>
#include <string>

#include "libs/quorl/util/Event.hpp"

namespace libs::quorl::util {

class State;

// A change of a StateMachine's current state, due at once. The source is the
// state the event is about, the opposite the other state of the transition;
// either may be none. The target is the machine's listener. Immutable.
class StateEvent : public Event {
 public:
  static constexpr int32_t UNKNOWN_EVENT = 0;
  // source: the state current before, or none; opposite: the new state.
  static constexpr int32_t STATE_CHANGED = 1;
  // source: the state entered; opposite: the state current before, or none.
  static constexpr int32_t STATE_ENTERED = 2;
  // source: the state left; opposite: the state being entered.
  static constexpr int32_t STATE_EXITED = 3;

  StateEvent(int32_t id, std::shared_ptr<State> source, std::shared_ptr<State> opposite,
             std::weak_ptr<EventListener> target = {});

  const std::shared_ptr<State>& getSource() const { return source_; }
  const std::shared_ptr<State>& getOpposite() const { return opposite_; }

  // "StateEvent (id=KIND, source=NAME, opposite=NAME)\n"; a missing state is
  // written null, an id without a name as its number.
  std::u16string toString() const override;

  // Hands the event to target's handleStateEvent when target is a StateListener.
  void deliverTo(EventListener& target) const override;

 private:
  const std::shared_ptr<State> source_;
  const std::shared_ptr<State> opposite_;
};

}  // namespace libs::quorl::util

#endif
