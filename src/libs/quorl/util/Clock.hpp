#ifndef LIBS_QUORL_UTIL_CLOCK_HPP
#define LIBS_QUORL_UTIL_CLOCK_HPP

#include <cstdint>

namespace libs::quorl::util {

// Local calendar time, as the identifiers and the log files show it.
struct LocalTime {
  int year = 1970;    // four digits
  int month = 1;      // 1..12
  int day = 1;        // 1..31
  int hour = 0;       // 0..23
  int minute = 0;     // 0..59
  int second = 0;     // 0..59 (60 on a leap second)
  int millis = 0;     // 0..999
};

// The process's clocks behind one replaceable interface, so that tests of
// timers, identifiers and log rotation can move time instead of waiting.
//
// - currentTimeMillis: the wall clock, milliseconds since 1970-01-01 UTC; for
//   values people see (login times, log rotation, identifiers).
// - monotonicMillis: a clock that never goes back; for event due times, so that
//   a change of the wall clock cannot make a queued event fire early or late.
// - localTime: the wall clock as local calendar time.
//
// Thread-safe: every method may be called from any thread.
class Clock {
 public:
  virtual ~Clock() = default;

  virtual int64_t currentTimeMillis() const = 0;
  virtual int64_t monotonicMillis() const = 0;
  virtual LocalTime localTime() const = 0;

  // The clock in force; the system clock unless a test installed another.
  static const Clock& get();

  // Installs a clock (nullptr restores the system clock). The caller keeps
  // ownership and must keep it alive while it is installed. Meant for tests.
  static void set(const Clock* clock);

  // The real clocks of the machine.
  static const Clock& system();
};

}  // namespace libs::quorl::util

#endif
