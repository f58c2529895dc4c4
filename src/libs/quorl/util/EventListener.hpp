#ifndef LIBS_QUORL_UTIL_EVENTLISTENER_HPP
#define LIBS_QUORL_UTIL_EVENTLISTENER_HPP

namespace libs::quorl::util {

// Common base of the listener interfaces (TimerListener, SocketListener). An
// event's target has this type. Listener interfaces derive from it virtually, so
// that one object may implement several of them and still be one EventListener.
class EventListener {
 public:
  virtual ~EventListener() = default;
};

}  // namespace libs::quorl::util

#endif
