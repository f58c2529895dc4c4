/*
 * Checks Text's conversion between UTF-16 and UTF-8, the handling of malformed input in both
 * directions, exact decimal parsing within 32-bit and 64-bit ranges, number formatting, splitting,
 * the digit test and hex output, mostly as tables of inputs and expected results.
 */
#include "libs/quorl/util/Text.hpp"

#include <gtest/gtest.h>

using libs::quorl::util::Text;

TEST(TextTest, Utf8RoundTripsWellFormedText) {
  const std::u16string cases[] = {
      u"", u"plain ASCII", u"caf\u00e9 \u00fc", u"\u20ac and \u4e2d\u6587", u"\U0001F600 smile \U00010000",
  };
  for (const auto& text : cases) {
    EXPECT_EQ(Text::fromUtf8(Text::toUtf8(text)), text);
  }
  // The byte counts grow with the code point: U+00E9 takes two bytes, U+20AC three, and U+1F600, a
  // surrogate pair in UTF-16, four.
  EXPECT_EQ(Text::toUtf8(u"\u00e9"), "\xC3\xA9");
  EXPECT_EQ(Text::toUtf8(u"\u20ac"), "\xE2\x82\xAC");
  EXPECT_EQ(Text::toUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
}

TEST(TextTest, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string bytes;
    std::u16string text;
  };
  // A valid but truncated prefix becomes a single U+FFFD, while bytes that can never form a valid
  // sequence, such as C0, an encoded surrogate or a value above U+10FFFF, each give one of their
  // own.
  const Case cases[] = {
      {"a\x80z", u"a\uFFFDz"},                 // stray continuation byte
      {"\xC3", u"\uFFFD"},                     // truncated at the end
      {"\xE2\x82z", u"\uFFFDz"},               // truncated three-byte sequence: one U+FFFD
      {"\xC0\xAF", u"\uFFFD\uFFFD"},           // overlong lead byte
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"}, // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xFF", u"\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text::fromUtf8(c.bytes), c.text) << c.bytes;
  }
}

TEST(TextTest, UnpairedSurrogatesBecomeQuestionMarks) {
  EXPECT_EQ(Text::toUtf8(std::u16string(u"a") + char16_t(0xD800) + u"b"), "a?b");
  EXPECT_EQ(Text::toUtf8(std::u16string(1, char16_t(0xDC00))), "?");
  // A low surrogate before a high one is not a pair, so each becomes its own question mark.
  EXPECT_EQ(Text::toUtf8(std::u16string{char16_t(0xDC00), char16_t(0xD800)}), "??");
  EXPECT_EQ(Text::toUtf8OrNull(std::optional<std::u16string>()), "null");
}

TEST(TextTest, ParsesDecimalIntegersExactly) {
  struct Case {
    std::u16string text;
    std::optional<int64_t> value;
  };
  // A sign and leading zeros are accepted; spaces, a hex prefix, full-width digits and a doubled
  // sign are not.
  const Case cases[] = {
      {u"0", 0},           {u"42", 42},     {u"-7", -7},   {u"+7", 7},          {u"007", 7},
      {u"2147483647", 2147483647LL},        {u"-2147483648", -2147483648LL},
      {u"", std::nullopt}, {u"-", std::nullopt}, {u"+", std::nullopt}, {u" 1", std::nullopt},
      {u"1 ", std::nullopt}, {u"1a", std::nullopt}, {u"0x10", std::nullopt}, {u"\uFF11", std::nullopt},
      {u"--1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = Text::parseInt(c.text);
    EXPECT_EQ(parsed.has_value(), c.value.has_value()) << Text::toUtf8(c.text);
    if (parsed && c.value) {
      EXPECT_EQ(*parsed, *c.value);
    }
  }
  // parseInt fails just outside the 32-bit range, while parseLong accepts it and fails only beyond
  // the 64-bit range.
  EXPECT_FALSE(Text::parseInt(u"2147483648"));
  EXPECT_FALSE(Text::parseInt(u"-2147483649"));
  EXPECT_EQ(Text::parseLong(u"2147483648"), 2147483648LL);
  EXPECT_EQ(Text::parseLong(u"-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(Text::parseLong(u"9223372036854775807"), INT64_MAX);
  EXPECT_FALSE(Text::parseLong(u"9223372036854775808"));
}

TEST(TextTest, FormatsNumbers) {
  EXPECT_EQ(Text::toText(0), u"0");
  EXPECT_EQ(Text::toText(-12), u"-12");
  EXPECT_EQ(Text::toText(INT64_MIN), u"-9223372036854775808");
}

TEST(TextTest, SplitDropsOnlyTrailingEmptyFields) {
  using V = std::vector<std::u16string>;
  EXPECT_EQ(Text::split(u"a|b|c", u'|'), (V{u"a", u"b", u"c"}));
  EXPECT_EQ(Text::split(u"a||b|", u'|'), (V{u"a", u"", u"b"}));
  EXPECT_EQ(Text::split(u"|a", u'|'), (V{u"", u"a"}));
  // Trailing empty fields are dropped even when every field is empty, yet an empty input still
  // gives one empty field.
  EXPECT_EQ(Text::split(u"|||", u'|'), V{});
  EXPECT_EQ(Text::split(u"", u'|'), V{u""});
  EXPECT_EQ(Text::split(u"abc", u'|'), V{u"abc"});
}

TEST(TextTest, DigitsAreOneOrMoreAsciiDigitsOnly) {
  for (const char16_t* digits : {u"0", u"0123456789"}) EXPECT_TRUE(Text::isDigits(digits)) << Text::toUtf8(digits);
  // Only ASCII 0 to 9 count, so an Arabic-Indic zero fails, and so does an empty string.
  for (const char16_t* other : {u"", u"-1", u"+1", u"1 ", u"1a", u"\u0660"}) {
    EXPECT_FALSE(Text::isDigits(other)) << Text::toUtf8(other);
  }
}

TEST(TextTest, HexTakesTwoLowerCaseDigitsAByte) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(Text::toHex(bytes, sizeof bytes), u"000fa5ff");
  // A length of zero gives an empty string whatever the buffer holds.
  EXPECT_EQ(Text::toHex(bytes, 0), u"");
}
