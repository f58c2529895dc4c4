#ifndef LIBS_QUORL_UTIL_THREADANNOTATIONS_HPP
#define LIBS_QUORL_UTIL_THREADANNOTATIONS_HPP

// Clang's thread-safety attributes, checked with -Wthread-safety (the lint
// preset); empty for other compilers. A member marked QUORL_GUARDED_BY(m) may
// only be touched while m is held. util::Mutex and util::MutexLock (Mutex.hpp)
// are the annotated mutex and scoped lock; util::InterruptibleMutex
// (Semaphore.hpp) is a lock whose acquisition an interruption ends.
#if defined(__clang__)
#define QUORL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUORL_THREAD_ANNOTATION(x)
#endif

#define QUORL_CAPABILITY(x) QUORL_THREAD_ANNOTATION(capability(x))
#define QUORL_SCOPED_CAPABILITY QUORL_THREAD_ANNOTATION(scoped_lockable)
#define QUORL_GUARDED_BY(x) QUORL_THREAD_ANNOTATION(guarded_by(x))
#define QUORL_PT_GUARDED_BY(x) QUORL_THREAD_ANNOTATION(pt_guarded_by(x))
#define QUORL_REQUIRES(...) QUORL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QUORL_EXCLUDES(...) QUORL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QUORL_ACQUIRE(...) QUORL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QUORL_TRY_ACQUIRE(...) QUORL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QUORL_RELEASE(...) QUORL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QUORL_ASSERT_CAPABILITY(x) QUORL_THREAD_ANNOTATION(assert_capability(x))
#define QUORL_RETURN_CAPABILITY(x) QUORL_THREAD_ANNOTATION(lock_returned(x))
#define QUORL_NO_THREAD_SAFETY_ANALYSIS QUORL_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif
