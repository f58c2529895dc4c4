// Checks the UTF-8 codec at the system's edges (util::Text) against an
// independent reading of the encoding forms. The input is taken twice: as
// bytes b and as UTF-16 code units t (pairs of bytes, low byte first).
// - toUtf8(fromUtf8(b)) == b exactly when b is well-formed UTF-8;
// - fromUtf8(b) is well-formed UTF-16, whatever b holds, and replaces every
//   maximal ill-formed subpart of b by one U+FFFD, as the reference decoder
//   below does;
// - toUtf8(t) is well-formed UTF-8, and fromUtf8(toUtf8(t)) is t with every
//   unpaired surrogate turned into "?" (so t itself when t is well-formed).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.hpp"
#include "libs/quorl/util/Text.hpp"

using fuzz::check;
using libs::quorl::util::Text;

namespace {

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Reference decoding of UTF-8 after the table of well-formed byte sequences
// in the Unicode standard (no overlong forms, no surrogates, nothing above
// U+10FFFF), with every maximal subpart of an ill-formed sequence replaced by
// one U+FFFD. wellFormed tells whether nothing had to be replaced.
struct Reference {
  std::u16string text;
  bool wellFormed = true;
};

Reference decodeUtf8(std::string_view bytes) {
  Reference out;
  size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b <= 0x7F) {
      length = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b == 0xE0) {
      length = 3;
      low = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      length = 3;
    } else if (b == 0xED) {
      length = 3;
      high = 0x9F;
    } else if (b == 0xF0) {
      length = 4;
      low = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      length = 4;
    } else if (b == 0xF4) {
      length = 4;
      high = 0x8F;
    }
    uint32_t point = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    size_t taken = 1;
    while (length > 0 && taken < length && i + taken < bytes.size()) {
      const auto c = static_cast<unsigned char>(bytes[i + taken]);
      if (c < (taken == 1 ? low : 0x80) || c > (taken == 1 ? high : 0xBF)) break;
      point = (point << 6) | (c & 0x3F);
      ++taken;
    }
    if (length == 0 || taken < length) {
      out.text.push_back(0xFFFD);
      out.wellFormed = false;
    } else if (point >= 0x10000) {
      out.text.push_back(static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10)));
      out.text.push_back(static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF)));
    } else {
      out.text.push_back(static_cast<char16_t>(point));
    }
    i += taken;
  }
  return out;
}

// t with every unpaired surrogate replaced by replacement.
std::u16string pairedOnly(std::u16string_view text, char16_t replacement) {
  std::u16string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    if (isHighSurrogate(out[i]) && i + 1 < out.size() && isLowSurrogate(out[i + 1])) {
      ++i;
    } else if (isHighSurrogate(out[i]) || isLowSurrogate(out[i])) {
      out[i] = replacement;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::u16string decoded = Text::fromUtf8(bytes);
  const Reference reference = decodeUtf8(bytes);
  check((Text::toUtf8(decoded) == bytes) == reference.wellFormed,
        "toUtf8(fromUtf8(b)) == b exactly when b is well-formed UTF-8");
  check(pairedOnly(decoded, u'?') == decoded, "fromUtf8 gives well-formed UTF-16");
  check(decoded == reference.text, "fromUtf8 replaces each maximal ill-formed subpart by one U+FFFD");

  std::u16string units;
  for (size_t i = 0; i + 1 < size; i += 2) units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  const std::string encoded = Text::toUtf8(units);
  check(decodeUtf8(encoded).wellFormed, "toUtf8 gives well-formed UTF-8");
  check(Text::fromUtf8(encoded) == pairedOnly(units, u'?'),
        "fromUtf8(toUtf8(t)) == t, with unpaired surrogates as \"?\"");
  return 0;
}
