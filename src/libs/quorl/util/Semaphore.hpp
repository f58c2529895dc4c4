#ifndef LIBS_QUORL_UTIL_SEMAPHORE_HPP
#define LIBS_QUORL_UTIL_SEMAPHORE_HPP

#include <condition_variable>
#include <cstdint>

#include "libs/quorl/util/Mutex.hpp"
#include "libs/quorl/util/ThreadAnnotations.hpp"

namespace libs::quorl::util {

// A counting semaphore on one mutex and one condition variable, whose waits end
// when the waiting thread is interrupted (see Thread). There is no upper bound
// on the permits; it does not know its holder and is not re-entrant.
// Thread-safe.
class Semaphore {
 public:
  enum class Attempt { ACQUIRED, TIMED_OUT, INTERRUPTED };

  Semaphore() : Semaphore(1) {}
  explicit Semaphore(int32_t permits) : permits_(permits) {}

  // Takes one permit, waiting as long as none is free. Answers false, taking
  // nothing, when the calling thread's interruption flag is set on entry (it is
  // cleared) or becomes set while waiting.
  bool acquire();

  // Takes one permit if one becomes free within ms milliseconds.
  Attempt attempt(int64_t ms);

  // Gives one permit back and wakes one waiting thread.
  void release();

  // The free permits now (for tests and diagnostics).
  int32_t availablePermits();

 private:
  // For the condition waits' predicates, which run with mutex_ held.
  bool hasPermit() const {
    mutex_.assertHeld();
    return permits_ > 0;
  }

  Mutex mutex_;
  std::condition_variable_any condition_;
  int32_t permits_ QUORL_GUARDED_BY(mutex_);
};

// A lock made of a semaphore with one permit: taking it waits as
// Semaphore::acquire does, so it fails when the calling thread is interrupted.
// The thread-safety analysis knows it as a capability, so that members can be
// marked QUORL_GUARDED_BY it (a counting Semaphore is no lock and is not
// annotated). Thread-safe.
class QUORL_CAPABILITY("mutex") InterruptibleMutex {
 public:
  // Takes the lock; false, without it, when the calling thread is interrupted
  // on entry or while waiting (the flag is then cleared).
  bool acquire() QUORL_TRY_ACQUIRE(true) { return permit_.acquire(); }
  void release() QUORL_RELEASE() { permit_.release(); }

 private:
  Semaphore permit_{1};
};

}  // namespace libs::quorl::util

#endif
