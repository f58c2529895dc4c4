#ifndef LIBS_QUORL_UTIL_EVENT_HPP
#define LIBS_QUORL_UTIL_EVENT_HPP

#include <cstdint>
#include <memory>
#include <string>

#include "libs/quorl/util/EventListener.hpp"

namespace libs::quorl::util {

// Something to hand to a listener once it is due. The kinds (TimerEvent,
// SocketEvent) override deliverTo; the dispatcher knows only this base.
//
// The due time is taken from the monotonic clock (Clock::monotonicMillis), so a
// change of the wall clock does not move queued events. The source is the
// posting object, compared by identity; it is kept alive while the event lives.
// The target is held weakly: an event whose listener has gone is dropped.
// All fields are set once by the constructor.
class Event {
 public:
  // delay <= 0 makes the event due at once.
  Event(int32_t id, std::shared_ptr<const void> source, std::weak_ptr<EventListener> target, int32_t delay);
  virtual ~Event() = default;

  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // The text form; the kinds override it.
  virtual std::u16string toString() const;

  int32_t getID() const { return id_; }
  const std::shared_ptr<const void>& getSource() const { return source_; }
  std::shared_ptr<EventListener> getTarget() const { return target_.lock(); }

  // True when now (monotonic milliseconds) has reached the due time.
  bool getWhen(int64_t now) const { return now >= when_; }

  // The due time, monotonic milliseconds.
  int64_t dueTime() const { return when_; }

  // Hands the event to target when target is a listener of this kind; the base
  // kind is delivered to nobody. Runs on the dispatcher thread.
  virtual void deliverTo(EventListener& target) const;

 private:
  const int32_t id_;
  const int64_t when_;
  const std::shared_ptr<const void> source_;
  const std::weak_ptr<EventListener> target_;
};

}  // namespace libs::quorl::util

#endif
