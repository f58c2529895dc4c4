/*
 * Implements the semaphore with a permit count guarded by mutex_ and a condition variable whose
 * waits end on timeout or thread interruption.
 */
#include "libs/quorl/util/Semaphore.hpp"

#include <chrono>

#include "libs/quorl/util/Thread.hpp"

namespace libs::quorl::util {

bool Semaphore::acquire() {
  // Checked before locking, so an interrupted thread returns at once even when a permit is free.
  if (Thread::interrupted()) return false;
  MutexLock lock(mutex_);
  auto result = Thread::wait(condition_, lock, std::nullopt, [this] { return hasPermit(); });
  if (result == Thread::WaitResult::INTERRUPTED) {
    condition_.notify_one();  // pass on a wake-up that may have been meant for a waiter
    return false;
  }
  --permits_;
  return true;
}

Semaphore::Attempt Semaphore::attempt(int64_t ms) {
  if (Thread::interrupted()) return Attempt::INTERRUPTED;
  MutexLock lock(mutex_);
  if (permits_ > 0) {
    --permits_;
    return Attempt::ACQUIRED;
  }
  // A zero or negative wait only tries once, never blocking.
  if (ms <= 0) return Attempt::TIMED_OUT;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  auto result = Thread::wait(condition_, lock, deadline, [this] { return hasPermit(); });
  switch (result) {
    case Thread::WaitResult::READY:
      --permits_;
      return Attempt::ACQUIRED;
    case Thread::WaitResult::INTERRUPTED:
      condition_.notify_one();
      return Attempt::INTERRUPTED;
    case Thread::WaitResult::TIMED_OUT:
      break;
  }
  return Attempt::TIMED_OUT;
}

void Semaphore::release() {
  MutexLock guard(mutex_);
  ++permits_;
  // One permit frees one waiter; the predicate rechecks the count, so a spurious wake-up takes
  // nothing.
  condition_.notify_one();
}

int32_t Semaphore::availablePermits() {
  MutexLock guard(mutex_);
  return permits_;
}

}  // namespace libs::quorl::util
