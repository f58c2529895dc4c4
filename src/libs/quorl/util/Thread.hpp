#ifndef LIBS_QUORL_UTIL_THREAD_HPP
#define LIBS_QUORL_UTIL_THREAD_HPP

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace libs::quorl::util {

// A thread with an interruption flag, which Linux threads lack.
//
// Every thread (also one not started through this class, such as the main
// thread) has a flag. interrupt() sets it. A sleep or condition wait made
// through the static operations below ends at once when the flag is set or
// becomes set; it then clears the flag and reports the interruption.
//
// The flag is kept as a std::stop_source that is replaced by a fresh one when
// an interruption is consumed, so waits can use the standard stop-token
// overloads of std::condition_variable_any.
class Thread {
 public:
  enum class WaitResult { READY, TIMED_OUT, INTERRUPTED };

  // Starts a thread running body.
  explicit Thread(std::function<void()> body);

  // Joins the thread, unless called on the thread itself (then it detaches).
  ~Thread();

  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Sets the thread's interruption flag. Any thread may call it.
  void interrupt();

  // Waits for the thread to end; does nothing when called on the thread itself
  // or when it was joined already.
  void join();

  // True when the caller runs on this thread.
  bool isCurrent() const;

  // --- operations on the calling thread ---

  // Tests and clears the calling thread's flag.
  static bool interrupted();

  // Tests the calling thread's flag without clearing it.
  static bool isInterrupted();

  // Sleeps ms milliseconds (nothing for ms <= 0, apart from the flag test).
  // Answers false, with the flag cleared, when interrupted before or during it.
  static bool sleep(int64_t ms);

  // Waits on cv (with lock held by the caller) until pred() holds, the
  // deadline (if any) passes, or the thread is interrupted (flag cleared).
  template <typename Lock, typename Pred>
  static WaitResult wait(std::condition_variable_any& cv, Lock& lock,
                         std::optional<std::chrono::steady_clock::time_point> deadline, Pred pred);

 private:
  struct State;
  static std::shared_ptr<State> currentState();
  static std::stop_token currentToken();
  static bool consumeCurrent();

  std::shared_ptr<State> state_;
  std::thread thread_;
};

template <typename Lock, typename Pred>
Thread::WaitResult Thread::wait(std::condition_variable_any& cv, Lock& lock,
                                std::optional<std::chrono::steady_clock::time_point> deadline,
                                Pred pred) {
  if (consumeCurrent()) return WaitResult::INTERRUPTED;
  std::stop_token token = currentToken();
  bool ready = deadline ? cv.wait_until(lock, token, *deadline, pred) : cv.wait(lock, token, pred);
  if (ready) return WaitResult::READY;
  if (token.stop_requested() && consumeCurrent()) return WaitResult::INTERRUPTED;
  return WaitResult::TIMED_OUT;
}

}  // namespace libs::quorl::util

#endif
