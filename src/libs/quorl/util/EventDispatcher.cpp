/*
 * Runs the dispatcher's polling loop. addEvent appends under the interruptible lock and bumps the
 * atomic count; run walks the count taken at the start of each pass and removes due events,
 * delivering each with the lock released. Delivery locks the weak target and catches anything a
 * handler throws.
 */
#include "libs/quorl/util/EventDispatcher.hpp"

#include "libs/quorl/util/Clock.hpp"
#include "libs/quorl/util/Debugger.hpp"

namespace libs::quorl::util {

EventDispatcher::EventDispatcher() { thread_ = std::make_unique<Thread>([this] { run(); }); }

// Interrupt first, so a sleeping thread wakes and the loop ends; then join before the members are
// destroyed.
EventDispatcher::~EventDispatcher() {
  interrupt();
  thread_->join();
}

void EventDispatcher::addEvent(std::unique_ptr<Event> e) {
  if (!e || !running_.load()) return;
  if (!lock_.acquire()) return;
  events_.push_back(std::move(e));
  count_.fetch_add(1);
  lock_.release();
}

void EventDispatcher::interrupt() {
  running_.store(false);
  thread_->interrupt();
}

void EventDispatcher::join() { thread_->join(); }

void EventDispatcher::deliver(const Event& e) {
  std::shared_ptr<EventListener> target = e.getTarget();
  if (!target) return;
  try {
    e.deliverTo(*target);
  } catch (...) {
    Debugger::printStackTrace(std::current_exception(), Debugger::ERROR);
  }
}

void EventDispatcher::run() {
  threadID_.store(std::this_thread::get_id());
  Debugger::println(u"EventDispatcher thread started.", Debugger::DEBUG);
  int64_t idle = 0;
  while (running_.load()) {
    size_t delivered = 0;
    const size_t n = count_.load();
    for (size_t i = 0; i < n; ++i) {
      if (!lock_.acquire()) continue;  // interrupted: this position stays queued
      // Each earlier removal shifts later events down one place: with n=3 and the first delivered,
      // i=1 reads position 0.
      const size_t position = i - delivered;
      if (events_[position]->getWhen(Clock::get().monotonicMillis())) {
        std::unique_ptr<Event> e = std::move(events_[position]);
        events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(position));
        count_.fetch_sub(1);
        ++delivered;
        lock_.release();
        deliver(*e);
      } else {
        lock_.release();
      }
    }
    if (delivered == 0) {
      // The sleep grows 10, 20, ... 100 ms and stays at 100; a false return from sleep ends the
      // loop.
      if (idle < MAX_SLEEP_TIME) idle += 10;
      if (!Thread::sleep(idle)) running_.store(false);
    } else {
      idle = 0;
    }
  }
  running_.store(false);
  Debugger::println(u"EventDispatcher thread stopped.", Debugger::DEBUG);
}

}  // namespace libs::quorl::util
