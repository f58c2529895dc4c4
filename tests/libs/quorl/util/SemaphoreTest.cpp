/*
 * Tests a counting semaphore and the library's interruptible Thread. attempt waits up to a number
 * of milliseconds and reports timed out, acquired or interrupted. release may lift the count above
 * its starting value. A pending interrupt makes acquire fail once and clears the flag.
 * Thread::sleep returns false when interrupted. Time bounds are loose upper limits, so they only
 * show that a wait ended early, not exactly when.
 */
#include "libs/quorl/util/Semaphore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "libs/quorl/util/Thread.hpp"

using namespace libs::quorl::util;
using namespace std::chrono;

namespace {
int64_t elapsedSince(steady_clock::time_point start) {
  return duration_cast<milliseconds>(steady_clock::now() - start).count();
}
}  // namespace

TEST(SemaphoreTest, AttemptTimesOutOrTakesAReleasedPermit) {
  Semaphore none(0);
  // A zero timeout with no permits returns timed out at once, without waiting.
  EXPECT_EQ(none.attempt(0), Semaphore::Attempt::TIMED_OUT);

  auto start = steady_clock::now();
  EXPECT_EQ(none.attempt(100), Semaphore::Attempt::TIMED_OUT);
  // The lower bound leaves 5 ms of slack for timer granularity.
  EXPECT_GE(elapsedSince(start), 95);
  EXPECT_LT(elapsedSince(start), 1000);

  Thread releaser([&] {
    Thread::sleep(50);
    none.release();
  });
  // The releaser frees a permit after 50 ms; attempt wakes, takes it, and leaves the count at 0.
  EXPECT_EQ(none.attempt(5000), Semaphore::Attempt::ACQUIRED);
  EXPECT_EQ(none.availablePermits(), 0);
}

TEST(SemaphoreTest, ReleaseMayRaisePermitsAboveTheStartAndIsNotReentrant) {
  Semaphore s;
  // The default semaphore holds one permit. Once it is taken, a second attempt by the same thread
  // times out.
  EXPECT_TRUE(s.acquire());
  EXPECT_EQ(s.attempt(10), Semaphore::Attempt::TIMED_OUT);
  s.release();
  s.release();
  EXPECT_EQ(s.availablePermits(), 2);
}

TEST(SemaphoreTest, InterruptionFlagOnEntryFailsAndIsCleared) {
  Semaphore s(1);
  std::atomic<int> stage{0};
  Thread worker([&] {
    while (stage.load() == 0) std::this_thread::yield();
    bool first = s.acquire();  // flag set on entry
    bool second = s.acquire();  // flag cleared: takes the permit
    // 10 means the first acquire succeeded, 2 means only the second did, and 3 means neither did.
    // The expected 2 shows the flag fails one call and is then cleared.
    stage.store(first ? 10 : (second ? 2 : 3));
  });
  worker.interrupt();
  stage.store(1);
  worker.join();
  EXPECT_EQ(stage.load(), 2);
  EXPECT_EQ(s.availablePermits(), 0);
}

TEST(SemaphoreTest, InterruptionEndsAWaitAndLeavesPermitsUnchanged) {
  Semaphore s(0);
  std::atomic<int> result{-1};
  Thread waiter([&] {
    auto r = s.attempt(10000);
    result.store(static_cast<int>(r));
  });
  std::this_thread::sleep_for(milliseconds(100));
  auto start = steady_clock::now();
  waiter.interrupt();
  waiter.join();
  EXPECT_LT(elapsedSince(start), 1000);
  // An interrupted attempt returns INTERRUPTED without taking a permit, well before its 10 s
  // timeout.
  EXPECT_EQ(result.load(), static_cast<int>(Semaphore::Attempt::INTERRUPTED));
  EXPECT_EQ(s.availablePermits(), 0);
}

TEST(ThreadTest, SleepEndsAtOnceWhenInterruptedAndClearsTheFlag) {
  std::atomic<int> outcome{-1};
  Thread sleeper([&] {
    bool slept = Thread::sleep(10000);
    bool flagAfter = Thread::isInterrupted();
    // Bit 1 records that sleep completed and bit 2 that the flag was still set; 0 means sleep
    // returned false and the flag was cleared.
    outcome.store((slept ? 1 : 0) + (flagAfter ? 2 : 0));
  });
  std::this_thread::sleep_for(milliseconds(50));
  auto start = steady_clock::now();
  sleeper.interrupt();
  sleeper.join();
  EXPECT_LT(elapsedSince(start), 1000);
  EXPECT_EQ(outcome.load(), 0);
  // The main thread was never interrupted, so its own short sleep completes and returns true.
  EXPECT_TRUE(Thread::sleep(1));
  EXPECT_FALSE(Thread::interrupted());
}
