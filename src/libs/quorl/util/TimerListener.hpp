#ifndef LIBS_QUORL_UTIL_TIMERLISTENER_HPP
#define LIBS_QUORL_UTIL_TIMERLISTENER_HPP

#include "libs/quorl/util/EventListener.hpp"

namespace libs::quorl::util {

class TimerEvent;

// Receives the events of a Timer. Runs on the dispatcher thread only.
class TimerListener : public virtual EventListener {
 public:
  virtual void handleTimerEvent(const TimerEvent& e) = 0;
};

}  // namespace libs::quorl::util

#endif
