/*
 * Tests BitDefines, which holds power-of-two tables and finds, counts or randomly picks set and
 * clear bits. The 32-bit forms look only at bits 0 to 30 and the 64-bit forms only at bits 0 to
 * 62, so the sign bit is never counted or chosen. An n outside that range gives counts of 0 and a
 * bit of -1. -1 also means that no matching bit exists.
 */
#include "libs/quorl/util/BitDefines.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <random>
#include <set>

using libs::quorl::util::BitDefines;

TEST(BitDefinesTest, Tables) {
  // BITS holds 2^0 to 2^30 and BITSL holds 2^0 to 2^62: one entry for each bit below the sign bit.
  EXPECT_EQ(BitDefines::BITS.size(), 31u);
  EXPECT_EQ(BitDefines::BITSL.size(), 63u);
  EXPECT_EQ(BitDefines::BITS[0], 1);
  EXPECT_EQ(BitDefines::BITS[30], 1 << 30);
  EXPECT_EQ(BitDefines::BITSL[31], int64_t{1} << 31);
  EXPECT_EQ(BitDefines::BITSL[62], int64_t{1} << 62);
  EXPECT_EQ(std::u16string(BitDefines::HEX.begin(), BitDefines::HEX.end()), u"0123456789ABCDEF");
}

TEST(BitDefinesTest, GetBit) {
  struct Case {
    int64_t value;
    int32_t bit32, bit64;  // the 32-bit form is asked only for values that fit
  };
  // getBit gives an index only when exactly one bit below the sign bit is set. 1<<31 counts as a
  // single bit only in the 64-bit form.
  const Case cases[] = {
      {1, 0, 0},
      {2, 1, 1},
      {int64_t{1} << 30, 30, 30},
      {0, -1, -1},
      {3, -1, -1},
      {-1, -1, -1},
      {INT32_MIN, -1, -1},
      {int64_t{1} << 31, -1, 31},
      {int64_t{1} << 62, -1, 62},
      {INT64_MIN, -1, -1},
      {(int64_t{1} << 62) | 1, -1, -1},
  };
  for (const auto& c : cases) {
    // The 32-bit overload is called only for values that fit in an int32.
    if (c.value >= INT32_MIN && c.value <= INT32_MAX) {
      EXPECT_EQ(BitDefines::getBit(static_cast<int32_t>(c.value)), c.bit32) << c.value;
    }
    EXPECT_EQ(BitDefines::getBit(c.value), c.bit64) << c.value;
  }
}

TEST(BitDefinesTest, CountBits) {
  struct Case {
    int32_t value, n, set, clear;
  };
  // For example, {0b1011, 3} looks at the low bits 011, giving 2 set and 1 clear. {1<<30, 30}
  // leaves bit 30 outside the range, giving 0 set and 30 clear.
  const Case cases[] = {
      {-1, 31, 31, 0},        {0, 31, 0, 31},          {INT32_MIN, 31, 0, 31},  // sign bit never looked at
      {INT32_MAX, 31, 31, 0}, {0b1011, 3, 2, 1},       {1 << 30, 31, 1, 30},
      {1 << 30, 30, 0, 30},   {1, 1, 1, 0},            {-1, 0, 0, 0},
      {-1, 32, 0, 0},         {-1, -5, 0, 0},          {-1, INT32_MAX, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BitDefines::countBits(c.value, c.n), c.set) << c.value << " " << c.n;
    EXPECT_EQ(BitDefines::countZeroBits(c.value, c.n), c.clear) << c.value << " " << c.n;
  }
  // Without n, the count covers 31 bits for an int32 and 63 for an int64.
  EXPECT_EQ(BitDefines::countBits(int32_t{-1}), 31);
  EXPECT_EQ(BitDefines::countZeroBits(int32_t{0}), 31);
  EXPECT_EQ(BitDefines::countBits(int64_t{-1}), 63);
  EXPECT_EQ(BitDefines::countZeroBits(int64_t{0}), 63);
  EXPECT_EQ(BitDefines::countBits(INT64_MIN), 0);
  EXPECT_EQ(BitDefines::countBits(int64_t{-1}, 63), 63);
  EXPECT_EQ(BitDefines::countBits(int64_t{-1}, 64), 0);
  EXPECT_EQ(BitDefines::countZeroBits(int64_t{0}, 40), 40);
}

TEST(BitDefinesTest, RandomBitWithoutChoice) {
  constexpr int32_t ANY = -2;  // any set (or clear) bit below n will do
  struct Case {
    int32_t value, n, bit, zeroBit;
  };
  // In {8, 3} bit 3 lies outside the low three bits, so there is no set bit, and any of bits 0 to
  // 2 will do as a clear bit.
  const Case cases[] = {
      {0, 31, -1, ANY},       {-1, 31, ANY, -1}, {8, 3, -1, ANY}, {1, 31, 0, ANY},
      {1 << 30, 31, 30, ANY}, {~(1 << 30), 31, ANY, 30},          {5, 0, -1, -1},
      {5, 32, -1, -1},
  };
  // For ANY, the bit returned must lie below n and have the wanted state in value.
  auto matches = [](int32_t got, int32_t expected, int32_t value, int32_t n, bool set) {
    if (expected != ANY) return got == expected;
    return got >= 0 && got < n && ((value >> got & 1) == 1) == set;
  };
  std::mt19937 generator(5);
  for (const auto& c : cases) {
    // Each case runs 20 times because the choice is random.
    for (int round = 0; round < 20; ++round) {
      EXPECT_TRUE(matches(BitDefines::getRandomBit(c.value, c.n, generator), c.bit, c.value, c.n, true))
          << c.value << " " << c.n;
      EXPECT_TRUE(matches(BitDefines::getRandomZeroBit(c.value, c.n), c.zeroBit, c.value, c.n, false))
          << c.value << " " << c.n;
    }
  }
  EXPECT_EQ(BitDefines::getRandomBit(int32_t{0}), -1);
  EXPECT_EQ(BitDefines::getRandomZeroBit(int32_t{-1}), -1);
  // INT32_MAX has every bit from 0 to 30 set, and bit 31 is never a candidate.
  EXPECT_EQ(BitDefines::getRandomZeroBit(INT32_MAX), -1);  // the sign bit is not a clear bit here
  EXPECT_EQ(BitDefines::getRandomBit(int64_t{1} << 62), 62);
  EXPECT_EQ(BitDefines::getRandomZeroBit(~(int64_t{1} << 45)), 45);
  EXPECT_EQ(BitDefines::getRandomBit(INT64_MIN), -1);
  // An n of 64 is out of range, so the result is -1 even though every bit is set.
  EXPECT_EQ(BitDefines::getRandomBit(int64_t{-1}, 64), -1);
}

TEST(BitDefinesTest, RandomBitReachesEveryCandidateAndRepeatsWithTheSeed) {
  const int32_t value = 0b1010'0110;  // bits 1, 2, 5, 7
  std::mt19937 generator(11);
  std::map<int32_t, int> seen;
  const int rounds = 4000;
  for (int i = 0; i < rounds; ++i) ++seen[BitDefines::getRandomBit(value, 8, generator)];
  // Over 4000 draws each of the four set bits is expected about 1000 times, and 250 either way is
  // allowed.
  EXPECT_EQ(seen.size(), 4u);
  for (int32_t bit : {1, 2, 5, 7}) EXPECT_NEAR(seen[bit], rounds / 4, rounds / 16) << bit;

  std::set<int32_t> zeros;
  for (int i = 0; i < 400; ++i) zeros.insert(BitDefines::getRandomZeroBit(value, 8, generator));
  // The clear bits below 8 are 0, 3, 4 and 6, and 400 draws are expected to reach each of them.
  EXPECT_EQ(zeros, (std::set<int32_t>{0, 3, 4, 6}));

  std::mt19937 a(99);
  std::mt19937 b(99);
  // Generators with the same seed make the same choices among the 63 set bits.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(BitDefines::getRandomBit(int64_t{-1}, 63, a), BitDefines::getRandomBit(int64_t{-1}, 63, b));
  }
}
