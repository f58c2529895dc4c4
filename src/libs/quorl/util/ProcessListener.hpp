#ifndef LIBS_QUORL_UTIL_PROCESSLISTENER_HPP
#define LIBS_QUORL_UTIL_PROCESSLISTENER_HPP

#include "libs/quorl/util/EventListener.hpp"

namespace libs::quorl::util {

class ProcessEvent;

// Receives the reports of a ShellProcess. The shell calls handleProcessEvent
// directly (no dispatcher in between) on the thread that produced the event:
// the caller of execute or of the constructor, or one of the shell's two
// output readers. An implementation must therefore be thread-safe, and must
// not destroy the shell from within the call.
class ProcessListener : public virtual EventListener {
 public:
  virtual void handleProcessEvent(const ProcessEvent& e) = 0;
};

}  // namespace libs::quorl::util

#endif
