#ifndef LIBS_QUORL_UTIL_TEXT_HPP
#define LIBS_QUORL_UTIL_TEXT_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace libs::quorl::util {

// Text helpers shared by every subsystem. The system's texts are sequences of
// UTF-16 code units (std::u16string); UTF-8 appears only at the edges (files,
// console, log output, command-line arguments, file names) and is converted
// with the codec here. A text that may be absent is std::optional<std::u16string>.
class Text {
 public:
  Text() = delete;

  // Decodes UTF-8. Every maximal ill-formed subsequence (a stray continuation
  // byte, a truncated or overlong sequence, an encoded surrogate, a value above
  // U+10FFFF) becomes one U+FFFD. Never fails.
  static std::u16string fromUtf8(std::string_view bytes);

  // Encodes UTF-8. A surrogate pair becomes one four-byte character; an
  // unpaired surrogate becomes "?". Never fails.
  static std::string toUtf8(std::u16string_view text);

  // UTF-8 of a text that may be absent; none gives "null".
  static std::string toUtf8OrNull(const std::optional<std::u16string>& text);

  // Parses "an optional sign and one or more ASCII digits" within the range of
  // the result type; anything else (blanks, an empty text, overflow) is none.
  static std::optional<int32_t> parseInt(std::u16string_view text);
  static std::optional<int64_t> parseLong(std::u16string_view text);
  // True when the text is one or more ASCII digits and nothing else.
  static bool isDigits(std::u16string_view text);

  // Decimal text of a number ("-12", "0").
  static std::u16string toText(int64_t value);
  // The bytes as lower-case hexadecimal, two digits a byte.
  static std::u16string toHex(const unsigned char* bytes, size_t size);

  // Widens ASCII (or Latin-1) bytes to code units one for one; for literals
  // and for numbers formatted with the standard library.
  static std::u16string fromAscii(std::string_view ascii);

  // Splits at every separator unit. Empty fields at the end are dropped,
  // empty fields elsewhere stay: "a||b|" gives ["a", "", "b"], a text made of
  // separators only gives [], and the empty text gives [""].
  static std::vector<std::u16string> split(std::u16string_view text, char16_t separator);
};

}  // namespace libs::quorl::util

#endif
