/*
 * Exercises EventDispatcher with an event kind known only to this test. TestEvent carries an id
 * and an optional action, and its deliverTo hands itself to a Recorder. The Recorder runs the
 * action, then records the id and arrival time under a mutex and wakes any waiters. Tests post
 * events, block in waitFor until enough ids have arrived, and compare the delivered order. Several
 * tests hold the dispatcher thread inside a handler with a locked mutex used as a gate, so later
 * events are all queued before it moves on and fall into one pass.
 */
#include "libs/quorl/util/EventDispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "libs/quorl/util/Clock.hpp"

using namespace libs::quorl::util;
using namespace std::chrono_literals;

namespace {

// Declared early because TestEvent::deliverTo must name it; that body is defined after Recorder.
class Recorder;

// A kind of event only this test knows; it reaches Recorder targets.
class TestEvent : public Event {
 public:
  TestEvent(int32_t id, std::weak_ptr<EventListener> target, int32_t delay,
            std::function<void()> action = nullptr)
      : Event(id, nullptr, std::move(target), delay), action_(std::move(action)) {}
  void deliverTo(EventListener& target) const override;
  std::function<void()> action_;
};

// Records delivered ids with their monotonic arrival time.
class Recorder : public EventListener {
 public:
  // The action runs before the lock is taken and before the id is recorded. A gate action can
  // therefore block without holding the recorder's mutex, and an action that throws leaves its id
  // out.
  void handle(const TestEvent& e) {
    if (e.action_) e.action_();
    std::lock_guard<std::mutex> guard(mutex);
    ids.push_back(e.getID());
    times.push_back(Clock::get().monotonicMillis());
    changed.notify_all();
  }
  bool waitFor(size_t count, std::chrono::milliseconds limit = 3s) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate guards against spurious wake-ups; false means the limit passed first.
    return changed.wait_for(lock, limit, [&] { return ids.size() >= count; });
  }
  std::vector<int> snapshot() {
    std::lock_guard<std::mutex> guard(mutex);
    return ids;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> ids;
  // Parallel to ids: times[i] is when ids[i] arrived.
  std::vector<int64_t> times;
};

void TestEvent::deliverTo(EventListener& target) const {
  // Listeners that are not Recorders receive nothing.
  if (auto* recorder = dynamic_cast<Recorder*>(&target)) recorder->handle(*this);
}

}  // namespace

TEST(EventDispatcherTest, DeliversInOrderAndReachesAnIdleDispatcher) {
  EventDispatcher dispatcher;
  auto recorder = std::make_shared<Recorder>();
  std::this_thread::sleep_for(300ms);  // let the idle pause grow to its maximum
  int64_t posted = Clock::get().monotonicMillis();
  for (int i = 1; i <= 5; ++i) dispatcher.addEvent(std::make_unique<TestEvent>(i, recorder, 0));
  ASSERT_TRUE(recorder->waitFor(5));
  EXPECT_EQ(recorder->snapshot(), (std::vector<int>{1, 2, 3, 4, 5}));
  // The idle pause must not delay the first delivery by a second or more.
  EXPECT_LT(recorder->times[0] - posted, 1000);
}

TEST(EventDispatcherTest, DelayedEventIsOvertakenByUndelayedOne) {
  EventDispatcher dispatcher;
  auto recorder = std::make_shared<Recorder>();
  int64_t posted = Clock::get().monotonicMillis();
  dispatcher.addEvent(std::make_unique<TestEvent>(1, recorder, 300));
  dispatcher.addEvent(std::make_unique<TestEvent>(2, recorder, 0));
  ASSERT_TRUE(recorder->waitFor(2));
  EXPECT_EQ(recorder->snapshot(), (std::vector<int>{2, 1}));
  // Event 1 is due 300 ms after posting, so its arrival lies between 300 and 1300 ms.
  EXPECT_GE(recorder->times[1] - posted, 300);
  EXPECT_LT(recorder->times[1] - posted, 1300);
}

TEST(EventDispatcherTest, EventPostedByHandlerArrivesAfterTheHandlerReturns) {
  EventDispatcher dispatcher;
  auto recorder = std::make_shared<Recorder>();
  // Hold the dispatcher inside a first event until events 1 and 2 are both
  // queued, so that they fall into one pass.
  auto gateRecorder = std::make_shared<Recorder>();
  std::mutex gate;
  gate.lock();
  dispatcher.addEvent(std::make_unique<TestEvent>(0, gateRecorder, 0, [&] {
    std::lock_guard<std::mutex> wait(gate);
  }));
  // Gives the dispatcher thread time to reach the gate before events 1 and 2 are added.
  std::this_thread::sleep_for(200ms);
  // Event 1 posts event 3 from its handler; event 2 was queued before it.
  dispatcher.addEvent(std::make_unique<TestEvent>(1, recorder, 0, [&] {
    dispatcher.addEvent(std::make_unique<TestEvent>(3, recorder, 0));
  }));
  dispatcher.addEvent(std::make_unique<TestEvent>(2, recorder, 0));
  gate.unlock();
  ASSERT_TRUE(recorder->waitFor(3));
  // Event 3 was queued during the pass holding 1 and 2, so it comes only after 2.
  EXPECT_EQ(recorder->snapshot(), (std::vector<int>{1, 2, 3}));
}

TEST(EventDispatcherTest, InterruptFromHandlerSkipsOnlyTheNextPosition) {
  auto recorder = std::make_shared<Recorder>();
  auto dispatcher = std::make_unique<EventDispatcher>();
  EventDispatcher* d = dispatcher.get();
  // Hold the dispatcher inside event 0 until all four events of the next pass are queued.
  std::mutex gate;
  gate.lock();
  dispatcher->addEvent(std::make_unique<TestEvent>(0, recorder, 0, [&] {
    std::lock_guard<std::mutex> wait(gate);
  }));
  // Satisfied at once because the count is zero; the sleep below is what lets event 0 reach the
  // gate.
  ASSERT_TRUE(recorder->waitFor(0));
  std::this_thread::sleep_for(200ms);
  dispatcher->addEvent(std::make_unique<TestEvent>(1, recorder, 0, [d] { d->interrupt(); }));
  dispatcher->addEvent(std::make_unique<TestEvent>(2, recorder, 0));
  dispatcher->addEvent(std::make_unique<TestEvent>(3, recorder, 0));
  gate.unlock();
  dispatcher->join();
  EXPECT_FALSE(dispatcher->isRunning());
  // The interrupt from event 1 skips the position right after it, yet event 3 is still delivered
  // before the dispatcher stops.
  EXPECT_EQ(recorder->snapshot(), (std::vector<int>{0, 1, 3}));
  EXPECT_EQ(dispatcher->queuedEvents(), 1u);  // event 2 stays queued
}

TEST(EventDispatcherTest, EventsAfterTheStopAreDropped) {
  EventDispatcher dispatcher;
  auto recorder = std::make_shared<Recorder>();
  dispatcher.interrupt();
  dispatcher.join();
  // Added after the dispatcher stopped, so it is neither queued nor delivered.
  dispatcher.addEvent(std::make_unique<TestEvent>(1, recorder, 0));
  EXPECT_EQ(dispatcher.queuedEvents(), 0u);
  EXPECT_TRUE(recorder->snapshot().empty());
}

TEST(EventDispatcherTest, EventsWithoutTargetOrOfUnknownKindAreDropped) {
  EventDispatcher dispatcher;
  auto recorder = std::make_shared<Recorder>();
  {
    auto gone = std::make_shared<Recorder>();
    dispatcher.addEvent(std::make_unique<TestEvent>(1, gone, 0));  // target released before delivery
  }
  dispatcher.addEvent(std::make_unique<TestEvent>(2, std::weak_ptr<EventListener>(), 0));
  // A plain Event, not a TestEvent, aimed at a live target; it is expected to be dropped as well.
  dispatcher.addEvent(std::make_unique<Event>(3, nullptr, recorder, 0));
  dispatcher.addEvent(std::make_unique<TestEvent>(4, recorder, 0));
  ASSERT_TRUE(recorder->waitFor(1));
  // Extra time for any wrongly delivered event to show up after event 4.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorder->snapshot(), (std::vector<int>{4}));
  EXPECT_EQ(dispatcher.queuedEvents(), 0u);
}

TEST(EventDispatcherTest, ThrowingHandlerDoesNotEndTheDispatcher) {
  EventDispatcher dispatcher;
  auto recorder = std::make_shared<Recorder>();
  dispatcher.addEvent(std::make_unique<TestEvent>(1, recorder, 0, [] { throw std::runtime_error("bad"); }));
  dispatcher.addEvent(std::make_unique<TestEvent>(2, recorder, 0));
  ASSERT_TRUE(recorder->waitFor(1));
  // Id 1 is missing because its action threw before the id was recorded.
  EXPECT_EQ(recorder->snapshot(), (std::vector<int>{2}));
  EXPECT_TRUE(dispatcher.isRunning());
}

TEST(EventDispatcherTest, KnowsWhetherItRunsTheCaller) {
  EventDispatcher dispatcher;
  EventDispatcher other;
  auto recorder = std::make_shared<Recorder>();
  std::atomic<bool> onOwnThread{false};
  // Both flags start from the opposite of the expected values, so the checks prove the handler
  // wrote them.
  std::atomic<bool> onOtherThread{true};
  dispatcher.addEvent(std::make_unique<TestEvent>(1, recorder, 0, [&] {
    onOwnThread = dispatcher.isDispatcherThread();
    onOtherThread = other.isDispatcherThread();
  }));
  ASSERT_TRUE(recorder->waitFor(1));
  EXPECT_TRUE(onOwnThread);
  EXPECT_FALSE(onOtherThread);
  // The test's own thread is not the dispatcher's.
  EXPECT_FALSE(dispatcher.isDispatcherThread());
}
