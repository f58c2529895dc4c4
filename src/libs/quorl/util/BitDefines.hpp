#ifndef LIBS_QUORL_UTIL_BITDEFINES_HPP
#define LIBS_QUORL_UTIL_BITDEFINES_HPP

#include <array>
#include <bit>
#include <cstdint>
#include <random>
#include <type_traits>

#include "libs/quorl/util/Random.hpp"

namespace libs::quorl::util {

// Single-bit mask tables and operations on the bits of 32-bit and 64-bit
// signed integers. Bit k has the weight 2^k. Only bits 0 to 30 (32-bit) or 0
// to 62 (64-bit) are ever looked at; the sign bit never is. The forms with a
// count n look at bits 0 to n - 1, with 1 <= n <= width (31 or 63); an n
// outside that range gives 0 for the counts and -1 for the bit indices.
//
// The random forms take the caller's generator or draw from the process-wide
// Random.
//
// Thread affinity: any thread; nothing here has state.
class BitDefines {
 public:
  BitDefines() = delete;

  static constexpr int32_t WIDTH = 31;   // bits of a 32-bit value below the sign bit
  static constexpr int32_t WIDTHL = 63;  // bits of a 64-bit value below the sign bit

  // BITS[k] = 2^k for k = 0 .. 30; BITSL[k] = 2^k for k = 0 .. 62.
  static constexpr std::array<int32_t, WIDTH> BITS = [] {
    std::array<int32_t, WIDTH> bits{};
    for (int32_t k = 0; k < WIDTH; ++k) bits[static_cast<size_t>(k)] = int32_t{1} << k;
    return bits;
  }();
  static constexpr std::array<int64_t, WIDTHL> BITSL = [] {
    std::array<int64_t, WIDTHL> bits{};
    for (int32_t k = 0; k < WIDTHL; ++k) bits[static_cast<size_t>(k)] = int64_t{1} << k;
    return bits;
  }();
  static constexpr std::array<char16_t, 16> HEX = {u'0', u'1', u'2', u'3', u'4', u'5', u'6', u'7',
                                                   u'8', u'9', u'A', u'B', u'C', u'D', u'E', u'F'};

  // The two value types: 32-bit and 64-bit signed integers.
  template <typename V>
  static constexpr bool IS_WORD = std::is_same_v<V, int32_t> || std::is_same_v<V, int64_t>;

  // The bits below the sign bit: 31 for a 32-bit value, 63 for a 64-bit one.
  template <typename V>
    requires IS_WORD<V>
  static constexpr int32_t widthOf() {
    return std::is_same_v<V, int64_t> ? WIDTHL : WIDTH;
  }

  // k when value is exactly 2^k (below the sign bit); -1 for any other value,
  // for 0 and for every negative value.
  template <typename V>
    requires IS_WORD<V>
  static int32_t getBit(V value) {
    if (value <= 0 || !std::has_single_bit(static_cast<uint64_t>(value))) return -1;
    return std::countr_zero(static_cast<uint64_t>(value));
  }

  // Set bits among bits 0 .. n - 1 (all bits below the sign bit without n);
  // 0 when n is out of range.
  template <typename V>
    requires IS_WORD<V>
  static int32_t countBits(V value, int32_t n = widthOf<V>()) {
    return inRange<V>(n) ? std::popcount(selected(value, n, true)) : 0;
  }

  // Clear bits among bits 0 .. n - 1 (all bits below the sign bit without n);
  // 0 when n is out of range.
  template <typename V>
    requires IS_WORD<V>
  static int32_t countZeroBits(V value, int32_t n = widthOf<V>()) {
    return inRange<V>(n) ? std::popcount(selected(value, n, false)) : 0;
  }

  // The index of a set bit among bits 0 .. n - 1, each equally likely; -1
  // when n is out of range or none is set.
  template <typename V, std::uniform_random_bit_generator G>
    requires IS_WORD<V>
  static int32_t getRandomBit(V value, int32_t n, G& generator) {
    return pick(value, n, true, generator);
  }
  template <typename V>
    requires IS_WORD<V>
  static int32_t getRandomBit(V value, int32_t n = widthOf<V>()) {
    Random generator;
    return pick(value, n, true, generator);
  }

  // The index of a clear bit among bits 0 .. n - 1, each equally likely; -1
  // when n is out of range or none is clear.
  template <typename V, std::uniform_random_bit_generator G>
    requires IS_WORD<V>
  static int32_t getRandomZeroBit(V value, int32_t n, G& generator) {
    return pick(value, n, false, generator);
  }
  template <typename V>
    requires IS_WORD<V>
  static int32_t getRandomZeroBit(V value, int32_t n = widthOf<V>()) {
    Random generator;
    return pick(value, n, false, generator);
  }

 private:
  // Bits 0 .. n - 1 of value, set where value has a set (or, with set false,
  // a clear) bit; n must be in range.
  template <typename V>
  static uint64_t selected(V value, int32_t n, bool set) {
    uint64_t bits = static_cast<uint64_t>(static_cast<std::make_unsigned_t<V>>(value));
    if (!set) bits = ~bits;
    return bits & ((uint64_t{1} << n) - 1);
  }

  template <typename V>
  static bool inRange(int32_t n) {
    return n >= 1 && n <= widthOf<V>();
  }

  // Walks the chosen bits from bit 0 upward to the t-th one, t drawn from 1 .. count.
  template <typename V, std::uniform_random_bit_generator G>
  static int32_t pick(V value, int32_t n, bool set, G& generator) {
    if (!inRange<V>(n)) return -1;
    uint64_t bits = selected(value, n, set);
    int32_t c = std::popcount(bits);
    if (c == 0) return -1;
    for (int32_t t = Random::below(generator, c); t > 0; --t) bits &= bits - 1;  // drop the lowest
    return std::countr_zero(bits);
  }
};

}  // namespace libs::quorl::util

#endif
