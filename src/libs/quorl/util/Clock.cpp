/*
 * Supplies the clock the library reads: a system clock over std::chrono, or, while one is
 * installed through set, the clock given there.
 */
#include "libs/quorl/util/Clock.hpp"

#include <atomic>
#include <chrono>
#include <ctime>

namespace libs::quorl::util {

namespace {

class SystemClock final : public Clock {
 public:
  int64_t currentTimeMillis() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }

  int64_t monotonicMillis() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }

  LocalTime localTime() const override {
    int64_t now = currentTimeMillis();
    std::time_t seconds = static_cast<std::time_t>(now / 1000);
    std::tm tm{};
    // localtime_r fills tm in the local time zone; tm counts years from 1900 and months from 0,
    // hence the adjustments below.
    localtime_r(&seconds, &tm);
    LocalTime t;
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
    t.millis = static_cast<int>(now % 1000);
    return t;
  }
};

const SystemClock kSystemClock;
// Null means none is installed, so get returns the system clock.
std::atomic<const Clock*> installed{nullptr};

}  // namespace

const Clock& Clock::system() { return kSystemClock; }

const Clock& Clock::get() {
  // Acquire pairs with the release in set, so a clock built before being installed is seen whole
  // here.
  const Clock* c = installed.load(std::memory_order_acquire);
  return c ? *c : kSystemClock;
}

// Only the pointer is stored: the clock must outlive its installation; null brings back the system
// clock.
void Clock::set(const Clock* clock) { installed.store(clock, std::memory_order_release); }

}  // namespace libs::quorl::util
