/*
 * Checks hex digests against known values, with lowercase output and SHA-1 as the default
 * algorithm. Text is hashed as one byte per character in ISO-8859-1, and every character outside
 * that range becomes a single "?". Two-argument createHash hashes both strings after their
 * characters are interleaved. isSecureHash accepts only ASCII hex of the algorithm's exact digest
 * length. createDividedHash keeps every step-th digit. Missing inputs give nullopt or false rather
 * than throwing.
 */
#include "libs/quorl/util/SecureHash.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using libs::quorl::util::SecureHash;
using Algorithm = SecureHash::Algorithm;

namespace {

// This is both the SHA-1 of empty text and, in the isSecureHash cases, a valid 40-digit SHA-1 to
// mutate.
const std::u16string kEmptySha1 = u"da39a3ee5e6b4b0d3255bfef95601890afd80709";
// Three different non-Latin-1 inputs below all give this one digest, so each is hashed as the same
// single "?" byte.
const std::u16string kQuestionMarkSha1 = u"5bab61eb53176449e25c2c82f172b82cb13ffb9d";

}  // namespace

TEST(SecureHashTest, KnownDigests) {
  struct Case {
    std::u16string text;
    Algorithm algorithm;
    std::u16string digest;
  };
  const Case cases[] = {
      {u"", Algorithm::SHA1, kEmptySha1},
      {u"abc", Algorithm::SHA1, u"a9993e364706816aba3e25717850c26c9cd0d89d"},
      {u"abc", Algorithm::SHA256, u"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {u"abc", Algorithm::SHA512,
       u"ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
       u"454d4423643ce80e2a9ac94fa54ca49f"},
      // ISO-8859-1: é is the single byte 0xE9, not its two UTF-8 bytes.
      {u"\u00e9", Algorithm::SHA1, u"1599e9fa41ec68c80230491902786bee889f5bcb"},
      // A character above 255 is one "?"; so is a character beyond U+FFFF
      // (a surrogate pair) and a lone surrogate.
      {u"\u20ac", Algorithm::SHA1, kQuestionMarkSha1},
      {u"\U0001F600", Algorithm::SHA1, kQuestionMarkSha1},
      {u"\xD800", Algorithm::SHA1, kQuestionMarkSha1},
      {u"a\u4e2db", Algorithm::SHA1, u"c644e1a4ff342fc6853ca057c84ae4b022c8678d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SecureHash::createHash(c.text, c.algorithm), c.digest) << c.algorithm.toString().size();
  }
  // Leaving out the algorithm gives the same result as asking for SHA-1.
  EXPECT_EQ(SecureHash::createHash(u"abc"), SecureHash::createHash(u"abc", Algorithm::SHA1));
}

TEST(SecureHashTest, MissingInputsGiveNone) {
  EXPECT_EQ(SecureHash::createHash(std::nullopt), std::nullopt);
  EXPECT_EQ(SecureHash::createHash(u"abc", std::optional<Algorithm>()), std::nullopt);
  EXPECT_EQ(SecureHash::createHash(std::nullopt, u"12"), std::nullopt);
  EXPECT_EQ(SecureHash::createHash(u"abc", std::optional<std::u16string>()), std::nullopt);
  EXPECT_FALSE(SecureHash::isSecureHash(std::nullopt));
  EXPECT_FALSE(SecureHash::isSecureHash(kEmptySha1, std::optional<Algorithm>()));
  EXPECT_EQ(SecureHash::createDividedHash(std::nullopt, 1), std::nullopt);
}

TEST(SecureHashTest, InterleavedDigest) {
  // Characters alternate, first string first. Whatever is left of the longer string is appended,
  // so "abc" with "12" hashes "a1b2c". An empty string adds nothing.
  EXPECT_EQ(SecureHash::createHash(u"abc", u"12"), SecureHash::createHash(u"a1b2c"));
  EXPECT_EQ(SecureHash::createHash(u"12", u"abc"), SecureHash::createHash(u"1a2bc"));
  EXPECT_EQ(SecureHash::createHash(u"", u"xyz"), SecureHash::createHash(u"xyz"));
  EXPECT_EQ(SecureHash::createHash(u"xyz", u""), SecureHash::createHash(u"xyz"));
  EXPECT_EQ(SecureHash::createHash(u"", u""), kEmptySha1);

  // The login check: a 40-digit password digest and a 19-character session id.
  std::u16string stored = *SecureHash::createHash(u"secret");
  std::u16string session = u"20240115T134501M000";
  std::u16string joined;
  // stored has 40 digits and session has 19 characters. The 19 pairs give 38 characters, and the
  // remaining 21 digits are appended, making 59.
  for (size_t i = 0; i < 19; ++i) joined += {stored[i], session[i]};
  joined += stored.substr(19);
  ASSERT_EQ(joined.size(), 59u);
  EXPECT_EQ(SecureHash::createHash(stored, session), SecureHash::createHash(joined));
}

TEST(SecureHashTest, IsSecureHash) {
  std::u16string upper = u"DA39A3EE5E6B4B0D3255BFEF95601890AFD80709";
  struct Case {
    std::u16string text;
    Algorithm algorithm;
    bool expected;
  };
  // Case does not matter. The length must be exactly 40, 64 or 128 for SHA-1, SHA-256 or SHA-512.
  // A "g", a space or a full-width digit fails the check, so only ASCII hex digits count.
  const Case cases[] = {
      {kEmptySha1, Algorithm::SHA1, true},
      {upper, Algorithm::SHA1, true},
      {kEmptySha1.substr(0, 39), Algorithm::SHA1, false},
      {kEmptySha1 + u"0", Algorithm::SHA1, false},
      {u"", Algorithm::SHA1, false},
      {u"g" + kEmptySha1.substr(1), Algorithm::SHA1, false},
      {kEmptySha1.substr(0, 39) + u" ", Algorithm::SHA1, false},
      {kEmptySha1.substr(0, 39) + u"\uff10", Algorithm::SHA1, false},  // full-width digit
      {std::u16string(64, u'a'), Algorithm::SHA1, false},
      {std::u16string(64, u'a'), Algorithm::SHA256, true},
      {std::u16string(128, u'F'), Algorithm::SHA512, true},
      {std::u16string(127, u'F'), Algorithm::SHA512, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SecureHash::isSecureHash(c.text, c.algorithm), c.expected) << c.text.size();
  }
  EXPECT_TRUE(SecureHash::isSecureHash(upper));
  // Each algorithm's own output must pass its own check.
  for (const Algorithm& a : Algorithm::values()) {
    EXPECT_TRUE(SecureHash::isSecureHash(SecureHash::createHash(u"x", a), a));
  }
}

TEST(SecureHashTest, DividedHash) {
  const std::u16string digest = u"11f6ad8ec52a2984abaafd7c3b516503785c2072";  // SHA-1 of "x"
  // Step 1 returns the full digest, and the flag true turns it to uppercase.
  EXPECT_EQ(SecureHash::createDividedHash(u"x", 1), digest);
  EXPECT_EQ(SecureHash::createDividedHash(u"x", 1, true), u"11F6AD8EC52A2984ABAAFD7C3B516503785C2072");
  // Step 10 on 40 digits takes indices 0, 10, 20 and 30, giving four characters.
  EXPECT_EQ(SecureHash::createDividedHash(u"x", 10), u"12f0");
  EXPECT_EQ(SecureHash::createDividedHash(u"x", 10, true), u"12F0");
  std::u16string third = *SecureHash::createDividedHash(u"x", 3);
  // The length is the digest length divided by the step, rounded down. Step 3 gives 13 digits from
  // indices 0 to 36, so index 39 is not taken. Step 7 gives 5 digits.
  ASSERT_EQ(third.size(), 13u);
  for (size_t i = 0; i < third.size(); ++i) EXPECT_EQ(third[i], digest[3 * i]);
  EXPECT_EQ(SecureHash::createDividedHash(u"x", 7)->size(), 5u);
  // Only steps from 1 to 10 are accepted; 0, 11 and negative steps give nullopt.
  for (int step : {0, 11, -1}) EXPECT_EQ(SecureHash::createDividedHash(u"x", step), std::nullopt) << step;
}

TEST(SecureHashTest, AlgorithmConstants) {
  const auto& all = Algorithm::values();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], Algorithm::SHA1);
  EXPECT_EQ(all[1], Algorithm::SHA256);
  EXPECT_EQ(all[2], Algorithm::SHA512);
  EXPECT_EQ(Algorithm::SHA1.toString(), u"SHA-1");
  EXPECT_EQ(Algorithm::SHA256.toString(), u"SHA-256");
  EXPECT_EQ(Algorithm::SHA512.toString(), u"SHA-512");
  // valueOf takes name(), not the hyphenated toString form, so "SHA-1" and lowercase names throw,
  // as do empty and missing text.
  for (const Algorithm& a : all) EXPECT_EQ(Algorithm::valueOf(a.name()), a);
  for (const std::optional<std::u16string>& bad :
       {std::optional<std::u16string>(u"SHA-1"), std::optional<std::u16string>(u"sha1"),
        std::optional<std::u16string>(u""), std::optional<std::u16string>()}) {
    EXPECT_THROW(Algorithm::valueOf(bad), std::invalid_argument);
  }
}
