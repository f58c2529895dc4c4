#include "libs/quorl/util/Identifier.hpp"

#include <chrono>
#include <compare>
#include <stdexcept>

#include "libs/quorl/util/Clock.hpp"
#include "libs/quorl/util/Mutex.hpp"
#include "libs/quorl/util/Text.hpp"
#include "libs/quorl/util/Thread.hpp"

namespace libs::quorl::util {

namespace {

// The date-time part of an identifier. Field by field comparison orders
// identifiers as their texts do.
struct DateTime {
  int year, month, day, hour, minute, second;
  auto operator<=>(const DateTime&) const = default;
};

DateTime localNow() {
  LocalTime t = Clock::get().localTime();
  return {t.year, t.month, t.day, t.hour, t.minute, t.second};
}

// The calendar second after t (no time zone rules: it only has to sort after t).
DateTime nextSecond(const DateTime& t) {
  using namespace std::chrono;
  sys_seconds s = sys_days{year{t.year} / t.month / t.day} + hours{t.hour} + minutes{t.minute} +
                  seconds{t.second} + seconds{1};
  sys_days day = floor<days>(s);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{s - day};
  return {static_cast<int>(ymd.year()),           static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(hms.hours().count()),
          static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count())};
}

std::u16string format(const DateTime& t) {
  std::u16string s = Identifier::formatValue(t.year, 4) + Identifier::formatValue(t.month, 2) +
                     Identifier::formatValue(t.day, 2);
  s += Identifier::TIME_OF_DAY_SEPARATOR;
  s += Identifier::formatValue(t.hour, 2) + Identifier::formatValue(t.minute, 2) +
       Identifier::formatValue(t.second, 2);
  s += Identifier::MILLISECOND_SEPARATOR;
  return s;
}

Mutex idLock;
std::optional<DateTime> uniqueID QUORL_GUARDED_BY(idLock);  // date-time part of the last identifier
int32_t uniquefier QUORL_GUARDED_BY(idLock) = 0;            // its counter, 0..999

}  // namespace

std::u16string Identifier::createUniqueID() {
  MutexLock guard(idLock);
  DateTime part = localNow();
  if (uniqueID && part <= *uniqueID) {
    // Same second as the last identifier, or the clock went back: go on
    // counting within the last identifier's second.
    part = *uniqueID;
    if (++uniquefier >= 1000) {
      Thread::sleep(1000);  // an interruption only ends the sleep early
      uniquefier = 0;
      part = localNow();
      if (part <= *uniqueID) part = nextSecond(*uniqueID);
    }
  } else {
    uniquefier = 0;
  }
  uniqueID = part;
  return format(part) + formatValue(uniquefier, 3);
}

std::u16string Identifier::formatValue(int32_t value, int32_t width) {
  std::u16string digits = Text::toText(value);
  if (width > 0 && static_cast<size_t>(width) > digits.size()) {
    digits.insert(0, static_cast<size_t>(width) - digits.size(), u'0');
  }
  return digits;
}

std::u16string Identifier::formatVersion(int32_t version) {
  // 32-bit wrap-around as the arithmetic of version codes has always had.
  int32_t shifted = static_cast<int32_t>(static_cast<int64_t>(version) + 10);
  return Text::toText(shifted / 10) + u"." + Text::toText(version % 10);
}

int32_t Identifier::parseVersion(const std::optional<std::u16string>& text) {
  if (!text) throw std::invalid_argument("Version text is null");
  size_t point = text->find(u'.');
  if (point == std::u16string::npos) {
    throw std::invalid_argument("Version text without \".\": " + Text::toUtf8(*text));
  }
  std::optional<int32_t> major = Text::parseInt(std::u16string_view(*text).substr(0, point));
  std::optional<int32_t> minor = Text::parseInt(std::u16string_view(*text).substr(point + 1));
  if (!major || !minor) throw std::invalid_argument("Version text is no major.minor: " + Text::toUtf8(*text));
  return static_cast<int32_t>(10 * static_cast<int64_t>(*major) - 10 + *minor);
}

}  // namespace libs::quorl::util
