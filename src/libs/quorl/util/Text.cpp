/*
 * Converts between UTF-8 and UTF-16, parses decimal integers strictly and formats numbers and
 * bytes as text. fromUtf8 replaces malformed bytes with U+FFFD, and toUtf8 writes '?' for an
 * unpaired surrogate; each function is a single pass with no shared state.
 */
#include "libs/quorl/util/Text.hpp"

#include <algorithm>
#include <limits>

namespace libs::quorl::util {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

void appendCodePoint(std::u16string& out, uint32_t cp) {
  // Code points above U+FFFF become a surrogate pair: for U+1F600, 0x1F600 minus 0x10000 is
  // 0xF600, which gives 0xD83D (0xD800 plus 0x3D) and 0xDE00 (0xDC00 plus 0x200).
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

template <typename T>
std::optional<T> parseSigned(std::u16string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) {
    negative = text[i] == u'-';
    ++i;
  }
  // An empty text or a lone sign gives none; leading or trailing spaces also give none, since they
  // fail the digit check.
  if (i == text.size()) return std::nullopt;
  // Accumulate negatively so that the minimum value parses without overflow.
  T value = 0;
  constexpr T kMin = std::numeric_limits<T>::min();
  for (; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c < u'0' || c > u'9') return std::nullopt;
    T digit = static_cast<T>(c - u'0');
    // Rejects any step that would pass the minimum: for int32_t after "214748364", digit 8 gives
    // the bound (kMin + 8) / 10 = -214748364 and is accepted, reaching kMin, while digit 9 gives
    // -214748363 and fails.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // kMin has no positive counterpart, so "2147483648" without a minus sign is out of range,
    // while "-2147483648" parses.
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

}  // namespace

std::u16string Text::fromUtf8(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    int len;
    uint32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;  // no overlongs
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      // Lone continuation bytes, overlong lead bytes 0xC0 and 0xC1, and 0xF5 to 0xFF each become
      // one replacement character.
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    for (int k = 1; k < len; ++k, ++j) {
      if (j >= n) {
        ok = false;
        break;
      }
      unsigned char c = static_cast<unsigned char>(bytes[j]);
      unsigned char min = k == 1 ? lo : 0x80;
      unsigned char max = k == 1 ? hi : 0xBF;
      if (c < min || c > max) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      // The maximal subpart read so far becomes one replacement character.
      out.push_back(kReplacement);
      // j stops on the offending byte rather than past it, so that byte is decoded afresh: E2 82
      // 41 gives U+FFFD followed by "A".
      i = j;
      continue;
    }
    appendCodePoint(out, cp);
    i = j;
  }
  return out;
}

std::string Text::toUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = text[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      if (c <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        uint32_t cp = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
        ++i;
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else {
        // A lone low surrogate, or a high one not followed by a low one, becomes a single '?'; the
        // next unit is then encoded on its own.
        out.push_back('?');
      }
    } else {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string Text::toUtf8OrNull(const std::optional<std::u16string>& text) {
  return text ? toUtf8(*text) : std::string("null");
}

std::optional<int32_t> Text::parseInt(std::u16string_view text) { return parseSigned<int32_t>(text); }

std::optional<int64_t> Text::parseLong(std::u16string_view text) { return parseSigned<int64_t>(text); }

std::u16string Text::toHex(const unsigned char* bytes, size_t size) {
  static constexpr char16_t DIGITS[] = u"0123456789abcdef";
  std::u16string hex;
  hex.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // High nibble first, in lowercase: byte 0xA5 gives "a5".
    hex.push_back(DIGITS[bytes[i] >> 4]);
    hex.push_back(DIGITS[bytes[i] & 0x0F]);
  }
  return hex;
}

bool Text::isDigits(std::u16string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

std::u16string Text::toText(int64_t value) { return fromAscii(std::to_string(value)); }

std::u16string Text::fromAscii(std::string_view ascii) {
  std::u16string out(ascii.size(), u'\0');
  // Each byte becomes one code unit unchanged, so bytes above 0x7F map to U+0080 to U+00FF.
  for (size_t i = 0; i < ascii.size(); ++i) out[i] = static_cast<unsigned char>(ascii[i]);
  return out;
}

std::vector<std::u16string> Text::split(std::u16string_view text, char16_t separator) {
  std::vector<std::u16string> fields;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == separator) {
      fields.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (text.empty()) return fields;  // [""]
  while (!fields.empty() && fields.back().empty()) fields.pop_back();
  return fields;
}

}  // namespace libs::quorl::util
