#ifndef LIBS_QUORL_UTIL_MUTEX_HPP
#define LIBS_QUORL_UTIL_MUTEX_HPP

#include <mutex>

#include "libs/quorl/util/ThreadAnnotations.hpp"

namespace libs::quorl::util {

// A std::mutex that Clang's thread-safety analysis knows as a capability
// (libstdc++'s own carries no attributes), so that members can be marked
// QUORL_GUARDED_BY it. No cost beyond the std::mutex. Lockable, so it also
// serves std::unique_lock and std::condition_variable_any; waits on a
// std::condition_variable lock native() instead.
class QUORL_CAPABILITY("mutex") Mutex {
 public:
  void lock() QUORL_ACQUIRE() { mutex_.lock(); }
  void unlock() QUORL_RELEASE() { mutex_.unlock(); }
  bool try_lock() QUORL_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // Tells the analysis that the caller holds the mutex where it cannot see the
  // locking: in a condition wait's predicate, which runs under the wait's lock.
  void assertHeld() const QUORL_ASSERT_CAPABILITY(this) {}

  // The underlying mutex, for std::unique_lock<std::mutex> and
  // std::condition_variable. The analysis does not see a lock taken on it:
  // follow the locking with assertHeld().
  std::mutex& native() QUORL_RETURN_CAPABILITY(this) { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope, as std::lock_guard. lock() and unlock() make it
// BasicLockable for std::condition_variable_any, whose waits release the mutex
// and always take it again before they return; they are not for other use.
class QUORL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) QUORL_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() QUORL_RELEASE() { mutex_.unlock(); }

  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() QUORL_ACQUIRE() { mutex_.lock(); }
  void unlock() QUORL_RELEASE() { mutex_.unlock(); }

 private:
  Mutex& mutex_;
};

}  // namespace libs::quorl::util

#endif
