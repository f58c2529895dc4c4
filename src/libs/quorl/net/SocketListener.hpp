#ifndef LIBS_QUORL_NET_SOCKETLISTENER_HPP
#define LIBS_QUORL_NET_SOCKETLISTENER_HPP

#include "libs/quorl/util/EventListener.hpp"

namespace libs::quorl::net {

class SocketEvent;

// Receives the events of sockets. Runs on the dispatcher thread only.
class SocketListener : public virtual util::EventListener {
 public:
  virtual void handleSocketEvent(const SocketEvent& e) = 0;
};

}  // namespace libs::quorl::net

#endif
