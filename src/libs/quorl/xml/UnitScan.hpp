#ifndef LIBS_QUORL_XML_UNITSCAN_HPP
#define LIBS_QUORL_XML_UNITSCAN_HPP

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace libs::quorl::xml {

// Fast searches over UTF-16 code units for the reader, the writer and the entity
// scheme: eight units at a time where SSE2 is available (every x86-64), one at a
// time elsewhere. Pure; any thread.
class UnitScan {
 public:
  UnitScan() = delete;

  // The first position in [p, end) holding c; end when there is none.
  static const char16_t* find(const char16_t* p, const char16_t* end, char16_t c) {
#if defined(__SSE2__)
    const __m128i wanted = _mm_set1_epi16(static_cast<short>(c));
    while (end - p >= 8) {
      __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      int mask = _mm_movemask_epi8(_mm_cmpeq_epi16(units, wanted));
      if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask)) / 2;
      p += 8;
    }
#endif
    while (p != end && *p != c) ++p;
    return p;
  }

  // The first position in [p, end) holding a unit that needs escaping (one of
  // " & < > = or a unit above 127); end when there is none.
  static const char16_t* findSpecial(const char16_t* p, const char16_t* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi16('"');
    const __m128i amp = _mm_set1_epi16('&');
    const __m128i lt = _mm_set1_epi16('<');
    const __m128i eq = _mm_set1_epi16('=');
    const __m128i gt = _mm_set1_epi16('>');
    const __m128i ascii = _mm_set1_epi16(127);
    while (end - p >= 8) {
      __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(units, quote), _mm_cmpeq_epi16(units, amp)),
                                 _mm_or_si128(_mm_cmpeq_epi16(units, lt), _mm_cmpeq_epi16(units, eq)));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi16(units, gt));
      // A unit above 127 leaves something after an unsigned saturating subtraction of 127.
      __m128i high = _mm_cmpeq_epi16(_mm_subs_epu16(units, ascii), _mm_setzero_si128());
      int mask = _mm_movemask_epi8(hit) | (~_mm_movemask_epi8(high) & 0xFFFF);
      if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask)) / 2;
      p += 8;
    }
#endif
    while (p != end && !(*p > 127 || *p == '"' || *p == '&' || *p == '<' || *p == '=' || *p == '>')) ++p;
    return p;
  }
};

}  // namespace libs::quorl::xml

#endif
