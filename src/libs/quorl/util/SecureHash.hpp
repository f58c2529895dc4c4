#ifndef LIBS_QUORL_UTIL_SECUREHASH_HPP
#define LIBS_QUORL_UTIL_SECUREHASH_HPP

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace libs::quorl::util {

// SHA digests written as lower-case hexadecimal text, a check for texts of that
// form, and the digest of two texts interleaved character by character.
//
// A text is digested as ISO-8859-1 bytes: a code unit 0..255 gives that byte,
// any other character one "?" (a surrogate pair, being one character, gives
// one "?" too). Passwords are stored and sent in this form.
//
// Stateless; any thread may call any operation. Failures answer none or false;
// only Algorithm::valueOf raises an error.
class SecureHash {
 public:
  // The three digests offered. Constants: SHA1, SHA256, SHA512, in this order.
  // toString() is the digest's name ("SHA-1"), name() the constant's own name
  // ("SHA1").
  class Algorithm {
   public:
    static const Algorithm SHA1;
    static const Algorithm SHA256;
    static const Algorithm SHA512;

    // The three constants in the order above.
    static const std::array<Algorithm, 3>& values();

    // The constant whose own name ("SHA1", "SHA256", "SHA512") is given,
    // compared exactly. Throws std::invalid_argument for any other name and
    // for none.
    static Algorithm valueOf(const std::optional<std::u16string>& name);

    int ordinal() const { return ordinal_; }
    std::u16string name() const;
    std::u16string toString() const;
    // Length of the digest written as hexadecimal text: 40, 64 or 128.
    int hexLength() const;

    bool operator==(const Algorithm& other) const { return ordinal_ == other.ordinal_; }

   private:
    constexpr explicit Algorithm(int ordinal) : ordinal_(ordinal) {}
    int ordinal_;
  };

  SecureHash() = delete;

  // createHash(text, SHA1).
  static std::optional<std::u16string> createHash(const std::optional<std::u16string>& text);

  // The digest of text in lower-case hexadecimal; none for no text, no
  // algorithm, or a failing digest engine. The empty text gives the digest of
  // no bytes.
  static std::optional<std::u16string> createHash(const std::optional<std::u16string>& text,
                                                  const std::optional<Algorithm>& algorithm);

  // The SHA-1 digest of a and b interleaved: a[0] b[0] a[1] b[1] ... while both
  // have characters, then the rest of the longer one ("abc", "12" hashes
  // "a1b2c"). None when either is missing.
  static std::optional<std::u16string> createHash(const std::optional<std::u16string>& a,
                                                  const std::optional<std::u16string>& b);

  // isSecureHash(text, SHA1).
  static bool isSecureHash(const std::optional<std::u16string>& text);

  // True when text has exactly the algorithm's hexadecimal length and every
  // character is 0-9, a-f or A-F.
  static bool isSecureHash(const std::optional<std::u16string>& text,
                           const std::optional<Algorithm>& algorithm);

  // createDividedHash(text, step, false).
  static std::optional<std::u16string> createDividedHash(const std::optional<std::u16string>& text,
                                                         int32_t step);

  // Every step-th character (positions 0, step, 2*step, ...; 40 / step of them)
  // of the SHA-1 digest of text, with a-f made upper case when upperCase is
  // set. None for no text or a step outside 1..10.
  static std::optional<std::u16string> createDividedHash(const std::optional<std::u16string>& text,
                                                         int32_t step, bool upperCase);
};

inline constexpr SecureHash::Algorithm SecureHash::Algorithm::SHA1{0};
inline constexpr SecureHash::Algorithm SecureHash::Algorithm::SHA256{1};
inline constexpr SecureHash::Algorithm SecureHash::Algorithm::SHA512{2};

}  // namespace libs::quorl::util

#endif
