#ifndef LIBS_QUORL_UTIL_SEMAPHORE_HPP
#define LIBS_QUORL_UTIL_SEMAPHORE_HPP

#include <condition_variable>
#include <cstdint>
#include <mutex>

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
  std::mutex mutex_;
  std::condition_variable_any condition_;
  int32_t permits_;
};

}  // namespace libs::quorl::util

#endif
