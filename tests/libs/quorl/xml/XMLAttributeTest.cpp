/*
 * These tests check how XMLAttribute turns a name and value into text: the instance form escapes
 * the value, while the static forms take a leading blank and no escaping. They also cover the
 * shortest text form of doubles, copies that keep absent parts, and splitting and joining comma
 * lists.
 */
#include "libs/quorl/xml/XMLAttribute.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "libs/quorl/util/Text.hpp"

using libs::quorl::util::Text;
using libs::quorl::xml::XMLAttribute;
using Texts = std::vector<std::u16string>;

TEST(XMLAttributeTest, TextForms) {
  // The instance form escapes quote, ampersand and non-ASCII units as references. An absent value
  // gives empty text, while an empty value still gives k="".
  EXPECT_EQ(XMLAttribute(u"k", u"a\"b&\u00e9").toString(), u"k=\"a&quot;b&amp;&#233;\"");
  EXPECT_EQ(XMLAttribute(u"k", std::nullopt).toString(), u"");
  EXPECT_EQ(XMLAttribute(u"k", u"").toString(), u"k=\"\"");

  // The static forms start with a blank, write the value unescaped, and give empty text when
  // either the name or the value is absent.
  EXPECT_EQ(XMLAttribute::toString(u"k", std::optional<std::u16string>(u"a\"<")), u" k=\"a\"<\"");  // unescaped
  EXPECT_EQ(XMLAttribute::toString(std::nullopt, std::optional<std::u16string>(u"v")), u"");
  EXPECT_EQ(XMLAttribute::toString(u"k", std::optional<std::u16string>()), u"");
  EXPECT_EQ(XMLAttribute::toString(u"k", true), u" k=\"true\"");
  EXPECT_EQ(XMLAttribute::toString(u"k", false), u" k=\"false\"");
  EXPECT_EQ(XMLAttribute::toString(std::nullopt, true), u"");
  EXPECT_EQ(XMLAttribute::toString(u"k", int32_t{-42}), u" k=\"-42\"");
  EXPECT_EQ(XMLAttribute::toString(u"k", 2.5e-4), u" k=\"2.5E-4\"");
}

TEST(XMLAttributeTest, DoublesInTheirShortestForm) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},         {2.5e-4, "2.5E-4"},  {1.0e7, "1.0E7"},      {9999999.0, "9999999.0"},
      {0.001, "0.001"},     {-0.5, "-0.5"},      {123.456, "123.456"},  {0.0, "0.0"},
      {-0.0, "-0.0"},       {1e21, "1.0E21"},    {1.5e-10, "1.5E-10"},  {100.0, "100.0"},
      {0.1, "0.1"},         {12345678.9, "1.23456789E7"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {4.9e-324, "5.0E-324"},  // the shortest digits that read back
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text::toUtf8(XMLAttribute::doubleToText(c.value)), c.text);
  }
}

// The copy keeps its own value after the source changes, and an absent name stays absent rather
// than becoming empty.
TEST(XMLAttributeTest, CopiesKeepAbsentParts) {
  XMLAttribute source(std::nullopt, u"v");
  XMLAttribute copy(source);
  source.setValue(u"changed");
  EXPECT_EQ(copy.getName(), std::nullopt);
  EXPECT_EQ(copy.getValue(), u"v");
  XMLAttribute empty;
  EXPECT_EQ(empty.getName(), std::nullopt);
  EXPECT_EQ(empty.getValue(), std::nullopt);
}

// Splitting drops trailing empty items but keeps leading and inner ones: "a,,b,," gives a, "", b
// and a lone comma gives an empty list. Joining puts commas between items without escaping.
TEST(XMLAttributeTest, CommaLists) {
  struct Case {
    std::optional<std::u16string> text;
    Texts list;
  };
  const Case cases[] = {
      {u"a,,b,,", {u"a", u"", u"b"}},
      {u",", {}},
      {u"", {}},
      {std::nullopt, {}},
      {u"one", {u"one"}},
      {u",a", {u"", u"a"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(XMLAttribute::stringToVector(c.text), c.list) << Text::toUtf8OrNull(c.text);
  }
  EXPECT_EQ(XMLAttribute::vectorToString(Texts{u"a", u"", u"b"}), u"a,,b");
  EXPECT_EQ(XMLAttribute::vectorToString(Texts{}), u"");
  EXPECT_EQ(XMLAttribute::vectorToString(std::nullopt), u"");
  EXPECT_EQ(XMLAttribute::vectorToString(Texts{u"a&b"}), u"a&b");
}
