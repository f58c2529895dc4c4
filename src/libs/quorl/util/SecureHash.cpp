/*
 * Maps algorithm constants to rows of a name table and digests texts through OpenSSL's EVP
 * interface after turning them into ISO-8859-1 bytes. Each Algorithm is only an ordinal, which
 * indexes kAlgorithms, so the constants and the table rows must stay in the same order. The
 * two-text and divided forms build on the SHA-1 createHash, and isSecureHash checks only length
 * and hex characters.
 */
#include "libs/quorl/util/SecureHash.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "libs/quorl/util/Text.hpp"

namespace libs::quorl::util {

namespace {

struct AlgorithmInfo {
  const char16_t* name;
  const char16_t* digestName;
  const char* engineName;
  int hexLength;
};

// Row i belongs to the constant with ordinal i; engineName is what EVP_get_digestbyname looks up,
// and hexLength is twice the digest's byte size.
constexpr AlgorithmInfo kAlgorithms[] = {
    {u"SHA1", u"SHA-1", "SHA-1", 40},
    {u"SHA256", u"SHA-256", "SHA-256", 64},
    {u"SHA512", u"SHA-512", "SHA-512", 128},
};

// ISO-8859-1 bytes of a text; anything the character set cannot hold is "?",
// one per character (a surrogate pair counts once).
std::string latin1(std::u16string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c <= 0xFF) {
      bytes.push_back(static_cast<char>(c));
      continue;
    }
    bytes.push_back('?');
    bool high = c >= 0xD800 && c <= 0xDBFF;
    if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) ++i;
  }
  return bytes;
}

}  // namespace

const std::array<SecureHash::Algorithm, 3>& SecureHash::Algorithm::values() {
  static const std::array<Algorithm, 3> all{SHA1, SHA256, SHA512};
  return all;
}

SecureHash::Algorithm SecureHash::Algorithm::valueOf(const std::optional<std::u16string>& name) {
  if (name) {
    for (const Algorithm& a : values()) {
      // Compared with the table's own name, so "SHA-1" is not accepted here.
      if (*name == kAlgorithms[a.ordinal_].name) return a;
    }
  }
  throw std::invalid_argument("No hash algorithm named " +
                              Text::toUtf8OrNull(name));
}

std::u16string SecureHash::Algorithm::name() const { return kAlgorithms[ordinal_].name; }

std::u16string SecureHash::Algorithm::toString() const { return kAlgorithms[ordinal_].digestName; }

int SecureHash::Algorithm::hexLength() const { return kAlgorithms[ordinal_].hexLength; }

std::optional<std::u16string> SecureHash::createHash(const std::optional<std::u16string>& text) {
  return createHash(text, Algorithm::SHA1);
}

std::optional<std::u16string> SecureHash::createHash(const std::optional<std::u16string>& text,
                                                     const std::optional<Algorithm>& algorithm) {
  if (!text || !algorithm) return std::nullopt;
  const EVP_MD* engine = EVP_get_digestbyname(kAlgorithms[algorithm->ordinal()].engineName);
  // A digest the OpenSSL build does not offer gives none rather than an error.
  if (!engine) return std::nullopt;
  std::string bytes = latin1(*text);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // size receives the digest's byte length, 20 for SHA-1.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, engine, nullptr) != 1) return std::nullopt;
  return Text::toHex(digest, size);
}

std::optional<std::u16string> SecureHash::createHash(const std::optional<std::u16string>& a,
                                                     const std::optional<std::u16string>& b) {
  if (!a || !b) return std::nullopt;
  size_t common = std::min(a->size(), b->size());
  std::u16string joined;
  joined.reserve(a->size() + b->size());
  for (size_t i = 0; i < common; ++i) {
    joined.push_back((*a)[i]);
    joined.push_back((*b)[i]);
  }
  // Only one of these appends adds anything: for "abc" and "12", common is 2 and joined is "a1b2",
  // then "c" comes from a and nothing from b.
  joined.append(*a, common);
  joined.append(*b, common);
  return createHash(joined, Algorithm::SHA1);
}

bool SecureHash::isSecureHash(const std::optional<std::u16string>& text) {
  return isSecureHash(text, Algorithm::SHA1);
}

bool SecureHash::isSecureHash(const std::optional<std::u16string>& text,
                              const std::optional<Algorithm>& algorithm) {
  if (!text || !algorithm) return false;
  // Upper-case digits are accepted, though createHash writes lower case.
  if (text->size() != static_cast<size_t>(algorithm->hexLength())) return false;
  for (char16_t c : *text) {
    bool hex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    if (!hex) return false;
  }
  return true;
}

std::optional<std::u16string> SecureHash::createDividedHash(const std::optional<std::u16string>& text,
                                                            int32_t step) {
  return createDividedHash(text, step, false);
}

std::optional<std::u16string> SecureHash::createDividedHash(const std::optional<std::u16string>& text,
                                                            int32_t step, bool upperCase) {
  if (!text || step < 1 || step > 10) return std::nullopt;
  std::optional<std::u16string> digest = createHash(text, Algorithm::SHA1);
  // The length check keeps the indexing below within the 40-digit SHA-1 text.
  if (!digest || digest->size() != 40) return std::nullopt;
  std::u16string result;
  // Step 3 takes 40 / 3 = 13 digits, at positions 0, 3, ..., 36; step 7 takes 5, ending at 28.
  for (size_t i = 0; i < 40 / static_cast<size_t>(step); ++i) {
    char16_t c = (*digest)[i * static_cast<size_t>(step)];
    if (upperCase && c >= u'a' && c <= u'f') c = static_cast<char16_t>(c - u'a' + u'A');
    result.push_back(c);
  }
  return result;
}

}  // namespace libs::quorl::util
