#ifndef LIBS_QUORL_UTIL_STATELISTENER_HPP
#define LIBS_QUORL_UTIL_STATELISTENER_HPP

#include "libs/quorl/util/EventListener.hpp"

namespace libs::quorl::util {

class StateEvent;

// Receives the events of a StateMachine: the exit, entry and change of its
// current state. Called on the thread that changes the state, before setState
// returns (unless a derived machine routes its events elsewhere).
class StateListener : public virtual EventListener {
 public:
  virtual void handleStateEvent(const StateEvent& event) = 0;
};

}  // namespace libs::quorl::util

#endif
