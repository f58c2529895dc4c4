#ifndef LIBS_QUORL_UTIL_IDENTIFIER_HPP
#define LIBS_QUORL_UTIL_IDENTIFIER_HPP

#include <cstdint>
#include <optional>
#include <string>

namespace libs::quorl::util {

// The system's unique identifiers: 19-character texts made from the local
// calendar time and a counter of the identifiers made within that second,
// "20240115T134501M000": year (4 digits), month, day, "T", hour, minute,
// second (2 digits each), "M", counter (3 digits). User ids, session ids and
// log file names are such identifiers, and the store cuts user ids at fixed
// positions into directory paths, so the layout is part of the data on disk.
// Also pads numbers with zeros and converts version codes.
//
// All operations are static. createUniqueID is thread-safe (one process-wide
// lock of its own); the other operations keep no state.
class Identifier {
 public:
  static constexpr char16_t TIME_OF_DAY_SEPARATOR = u'T';
  static constexpr char16_t MILLISECOND_SEPARATOR = u'M';

  Identifier() = delete;

  // The next identifier, from the local time of Clock::get(). Counts 000 to
  // 999 within one second; the call after the 999th of a second sleeps one
  // second (holding the lock) and starts the following second at 000.
  //
  // Every identifier is greater than every one handed out before it in this
  // process, also when the local clock goes back (a clock correction, the end
  // of daylight saving time): while the clock reads a time before the last
  // identifier, counting goes on within the last identifier's second, and
  // after its 999th the following second is used even if the clock has not
  // reached it.
  static std::u16string createUniqueID();

  // value in decimal ("-" for negatives, no leading zeros), with one "0" put
  // in front for every character by which width exceeds that text; never cut.
  // formatValue(7, 2) is "07", formatValue(-5, 3) is "0-5".
  static std::u16string formatValue(int32_t value, int32_t width);

  // A version code as major "." minor: (version + 10) / 10, ".", version % 10
  // (truncating; the remainder takes the code's sign). 0 gives "1.0", 25 "3.5".
  static std::u16string formatVersion(int32_t version);

  // 10 * major - 10 + minor of "major.minor", split at the first ".", each
  // side an optional sign and decimal digits within 32 bits. Arithmetic wraps
  // at 32 bits. Throws std::invalid_argument for none, a text without ".", or
  // a side that is no such integer (an empty side included).
  static int32_t parseVersion(const std::optional<std::u16string>& text);
};

}  // namespace libs::quorl::util

#endif
