/*
 * These tests check that a Timer driven by an EventDispatcher gives its listener a STARTED event,
 * then TICKED events, then STOPPED, each carrying a tick count and interval, and that these events
 * come at least one interval apart. Events are delivered on the dispatcher thread, so the Recorder
 * stores each one under a mutex and signals a condition variable. The test thread can then block
 * in waitFor until enough events have arrived, or poll timer state through eventually. Each test
 * gets a fresh dispatcher and recorder from the fixture, so no events leak between tests.
 */
#include "libs/quorl/util/Timer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "libs/quorl/util/Clock.hpp"

using namespace libs::quorl::util;
using namespace std::chrono_literals;

namespace {

// One recorded event; the defaulted equality lets EXPECT_EQ compare whole vectors of steps.
struct Step {
  int32_t id;
  int32_t ticks;
  int32_t interval;
  bool operator==(const Step&) const = default;
};

// Lets gtest print a failing vector of steps as {id,ticks,interval} items.
std::ostream& operator<<(std::ostream& out, const Step& s) {
  return out << "{" << s.id << "," << s.ticks << "," << s.interval << "}";
}

// Records what a timer hands to its listener, with the monotonic arrival time.
class Recorder : public TimerListener {
 public:
  // The hook runs before the lock is taken, so a hook that calls back into the timer does not hold
  // mutex_ while doing so. The step and its arrival time are pushed under one lock, so index i of
  // steps_ always matches index i of times_.
  void handleTimerEvent(const TimerEvent& e) override {
    if (onEvent) onEvent(e);
    std::lock_guard<std::mutex> guard(mutex_);
    steps_.push_back({e.getID(), e.getTicks(), e.getInterval()});
    times_.push_back(Clock::get().monotonicMillis());
    changed_.notify_all();
  }
  // Returns false if fewer than count events arrive within limit; the predicate also guards
  // against spurious wake-ups.
  bool waitFor(size_t count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return steps_.size() >= count; });
  }
  // Returns a copy, so callers can inspect it without holding the lock while the dispatcher keeps
  // appending.
  std::vector<Step> steps() {
    std::lock_guard<std::mutex> guard(mutex_);
    return steps_;
  }
  std::vector<int64_t> times() {
    std::lock_guard<std::mutex> guard(mutex_);
    return times_;
  }

  // Set before the timer starts; runs on the dispatcher thread.
  std::function<void(const TimerEvent&)> onEvent;

 private:
  // Guards both vectors; the condition variable is signalled after every append.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Step> steps_;
  std::vector<int64_t> times_;
};

// Short names for the event ids used in the expected step lists.
constexpr int32_t STARTED = TimerEvent::TIMER_STARTED;
constexpr int32_t STOPPED = TimerEvent::TIMER_STOPPED;
constexpr int32_t TICKED = TimerEvent::TIMER_TICKED;

// Polls cond for up to five seconds.
template <typename Cond>
bool eventually(Cond cond) {
  // 500 polls at 10 ms each gives about five seconds, with one last check after the loop.
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// The recorder lives in a shared_ptr because the Timer constructor also accepts a std::weak_ptr
// listener.
class TimerTest : public ::testing::Test {
 protected:
  EventDispatcher dispatcher;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

}  // namespace

// start(3) yields four events: STARTED with 3 ticks and interval 0, two ticks counting down to 2
// and 1, and STOPPED with 0.
TEST_F(TimerTest, CountedRunStartsTicksAndStopsOneIntervalApart) {
  auto timer = std::make_shared<Timer>(dispatcher, recorder, 100);
  timer->start(3);
  EXPECT_TRUE(eventually([&] { return timer->isRunning(); }));
  ASSERT_TRUE(recorder->waitFor(4));
  EXPECT_EQ(recorder->steps(),
            (std::vector<Step>{{STARTED, 3, 0}, {TICKED, 2, 100}, {TICKED, 1, 100}, {STOPPED, 0, 100}}));
  std::vector<int64_t> times = recorder->times();
  // Each gap between arrival times must be at least the 100 ms interval.
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 100) << "step " << i;
  EXPECT_TRUE(eventually([&] { return !timer->isRunning(); }));
  EXPECT_EQ(timer->getTicks(), 0);
}

// start() with no count acts like a count of 1: STARTED with 1, then STOPPED with 0 one interval
// later. A Timer built without an interval uses 1000.
TEST_F(TimerTest, StartWithoutCountGivesStartedThenStoppedAfterOneInterval) {
  auto timer = std::make_shared<Timer>(dispatcher, recorder, 200);
  EXPECT_EQ(timer->getInterval(), 200);
  timer->start();
  ASSERT_TRUE(recorder->waitFor(2));
  EXPECT_EQ(recorder->steps(), (std::vector<Step>{{STARTED, 1, 0}, {STOPPED, 0, 200}}));
  EXPECT_GE(recorder->times()[1] - recorder->times()[0], 200);
  EXPECT_EQ(std::make_shared<Timer>(dispatcher, recorder)->getInterval(), 1000);
}

// stop() on an idle timer sends nothing, a second start() while running keeps the first count of
// 2, and stop() after the count runs out sends nothing. The 400 ms sleep gives any stray event
// time to show up.
TEST_F(TimerTest, StartWhileRunningAndStopWhenIdleDoNothing) {
  auto timer = std::make_shared<Timer>(dispatcher, recorder, 150);
  timer->stop();  // idle
  timer->start(2);
  ASSERT_TRUE(eventually([&] { return timer->isRunning(); }));
  timer->start(5);  // running: ignored
  ASSERT_TRUE(recorder->waitFor(3));
  ASSERT_TRUE(eventually([&] { return !timer->isRunning(); }));
  timer->stop();  // count ran out
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(recorder->steps(), (std::vector<Step>{{STARTED, 2, 0}, {TICKED, 1, 150}, {STOPPED, 0, 150}}));
}

// Stopping inside the STARTED handler gives STOPPED at once, still carrying 3 ticks and interval
// 0. The tick that was already queued arrives later and is dropped; 800 ms covers more than two
// 300 ms intervals.
TEST_F(TimerTest, StopBeforeTheLastTickEndsTheSequence) {
  auto timer = std::make_shared<Timer>(dispatcher, recorder, 300);
  recorder->onEvent = [&timer](const TimerEvent& e) {
    if (e.getID() == STARTED) timer->stop();  // on the dispatcher thread, as handlers do
  };
  timer->start(3);
  ASSERT_TRUE(recorder->waitFor(2));
  std::this_thread::sleep_for(800ms);  // the step queued before the stop comes and is ignored
  EXPECT_EQ(recorder->steps(), (std::vector<Step>{{STARTED, 3, 0}, {STOPPED, 3, 0}}));
  EXPECT_FALSE(timer->isRunning());
}

// A count of -1 never counts down: every event carries -1 ticks, and STOPPED comes only from
// stop(), with interval 0.
TEST_F(TimerTest, EndlessTimerTicksUntilStopped) {
  auto timer = std::make_shared<Timer>(dispatcher, recorder, 50);
  timer->start(-1);
  ASSERT_TRUE(recorder->waitFor(4));
  timer->stop();
  ASSERT_TRUE(eventually([&] { return !timer->isRunning(); }));
  std::this_thread::sleep_for(300ms);
  std::vector<Step> steps = recorder->steps();
  EXPECT_EQ(steps.front(), (Step{STARTED, -1, 0}));
  EXPECT_EQ(steps.back(), (Step{STOPPED, -1, 0}));
  // Every event between the first and the last is a tick.
  for (size_t i = 1; i + 1 < steps.size(); ++i) EXPECT_EQ(steps[i], (Step{TICKED, -1, 50}));
}

// A count of 0 starts nothing and sends no events.
TEST_F(TimerTest, CountZeroIsRefused) {
  auto timer = std::make_shared<Timer>(dispatcher, recorder, 50);
  timer->start(0);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(timer->isRunning());
  EXPECT_TRUE(recorder->steps().empty());
}

// After a stop, start(7) followed at once by start(2) records only the run of 2. The step left
// over from the endless run is ignored, so exactly five events appear even after a further second
// (more than two 400 ms intervals).
TEST_F(TimerTest, RestartIgnoresTheStepLeftFromTheEarlierRun) {
  auto timer = std::make_shared<Timer>(dispatcher, recorder, 400);
  timer->start(-1);
  ASSERT_TRUE(eventually([&] { return timer->isRunning(); }));
  timer->stop();
  ASSERT_TRUE(eventually([&] { return !timer->isRunning(); }));
  // The first run's step is still queued; a superseded start is dropped too.
  timer->start(7);
  timer->start(2);
  ASSERT_TRUE(recorder->waitFor(5));
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(recorder->steps(), (std::vector<Step>{{STARTED, -1, 0},
                                                  {STOPPED, -1, 0},
                                                  {STARTED, 2, 0},
                                                  {TICKED, 1, 400},
                                                  {STOPPED, 0, 400}}));
}

// With an empty listener the timer still runs through its count, ending with 0 ticks.
TEST_F(TimerTest, TimerWithoutListenerRunsToItsEnd) {
  auto timer = std::make_shared<Timer>(dispatcher, std::weak_ptr<TimerListener>(), 50);
  timer->start(3);
  ASSERT_TRUE(eventually([&] { return timer->isRunning(); }));
  EXPECT_TRUE(eventually([&] { return !timer->isRunning(); }));
  EXPECT_EQ(timer->getTicks(), 0);
}

// The text form lists the id by name, then interval, then ticks.
TEST(TimerEventTest, TextForm) {
  TimerEvent ticked(TimerEvent::TIMER_TICKED, nullptr, std::weak_ptr<TimerListener>(), 100, 2);
  EXPECT_EQ(ticked.toString(), u"TimerEvent (id=TIMER_TICKED, interval=100, ticks=2)");
  TimerEvent unknown(TimerEvent::UNKNOWN_EVENT, nullptr, std::weak_ptr<TimerListener>(), 0, 0);
  EXPECT_EQ(unknown.toString(), u"TimerEvent (id=UNKNOWN_EVENT, interval=0, ticks=0)");
}
