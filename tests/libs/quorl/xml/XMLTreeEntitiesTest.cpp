/*
 * These tests check XMLTree's entity handling: addEntities and escapedLength on the way out, and
 * parseEntities on the way back, including how a failed decode is reported through Debugger.
 * LogCapture sends Debugger output to a temporary file at a chosen threshold, so each test can
 * read back exactly what was logged.
 */
#include <gtest/gtest.h>

#include "support/LogCapture.hpp"
#include "libs/quorl/util/Debugger.hpp"
#include "libs/quorl/util/Text.hpp"
#include "libs/quorl/xml/XMLTree.hpp"

using libs::quorl::util::Debugger;
using libs::quorl::util::Text;
using libs::quorl::xml::XMLTree;

namespace {

// Builds text from raw code units, for units such as a lone surrogate that a literal cannot hold.
std::u16string units(std::initializer_list<char16_t> list) { return std::u16string(list); }

}  // namespace

// The five named entities are written as names and every unit above 127 as a decimal reference,
// one per UTF-16 unit, so a surrogate pair gives two. Units up to 127, including tabs, line ends
// and DEL, stay as they are. The predicted length must match, the output must be pure ASCII, and
// decoding must give back the input.
TEST(XMLTreeEntitiesTest, AddEntitiesEscapesTheFiveAndEveryUnitAbove127) {
  struct Case {
    std::u16string text;
    std::u16string escaped;
  };
  const Case cases[] = {
      {u"", u""},
      {u"plain text 123", u"plain text 123"},
      {u"\"&<>=", u"&quot;&amp;&lt;&gt;&equal;"},
      {u"it's\t\n\r" + units({127}), u"it's\t\n\r" + units({127})},
      {u"caf\u00e9", u"caf&#233;"},
      {u"\u20ac5", u"&#8364;5"},
      {u"\u0080\uffff", u"&#128;&#65535;"},
      {u"\U0001F600", u"&#55357;&#56832;"},  // one reference per surrogate
      {units({0xD800}) + u"x", u"&#55296;x"},  // a lone surrogate too
      {u"a=\"b\" & c<d>", u"a&equal;&quot;b&quot; &amp; c&lt;d&gt;"},
  };
  for (const auto& c : cases) {
    std::u16string escaped = XMLTree::addEntities(c.text);
    EXPECT_EQ(escaped, c.escaped) << Text::toUtf8(c.text);
    EXPECT_EQ(XMLTree::escapedLength(c.text), escaped.size()) << Text::toUtf8(c.text);
    for (char16_t u : escaped) EXPECT_LE(u, 127);
    EXPECT_EQ(XMLTree::parseEntities(escaped), c.text) << Text::toUtf8(c.escaped);
  }
}

// Decoding makes one pass and drops an unknown entity from its ampersand up to the next semicolon,
// with names case-sensitive. A decimal reference takes an optional plus and keeps the low 16 bits:
// 65601 is 65536 + 65, so it gives "A", and -1 gives 0xFFFF. None of these cases logs anything.
TEST(XMLTreeEntitiesTest, ParseEntitiesDecodesOnePassAndDropsUnknownEntities) {
  LogCapture log(Debugger::ERROR);
  struct Case {
    std::u16string text;
    std::u16string decoded;
  };
  const Case cases[] = {
      {u"", u""},
      {u"&amp;lt;", u"&lt;"},  // decoded output is not decoded again
      {u"a & b; c", u"a  c"},   // unknown entity from ampersand to semicolon dropped
      {u"x&apos;y&nbsp;z&AMP;w&;v", u"xyzwv"},
      {u"&quot;&amp;&lt;&gt;&equal;", u"\"&<>="},
      {u"\"<>=' unescaped", u"\"<>=' unescaped"},
      {u"&#65;&#+65;&#65601;", u"AAA"},
      {u"&#-1;", units({0xFFFF})},
      {u"&#0;", units({0})},
      {u"&#-2147483648;", units({0})},
      {u"&#2147483647;", units({0xFFFF})},
      {u"&#55357;&#56832;", u"\U0001F600"},
      {u"&amp&lt;", u""},  // the first semicolon ends the first entity
  };
  for (const auto& c : cases) {
    EXPECT_EQ(XMLTree::parseEntities(c.text), c.decoded) << Text::toUtf8(c.text);
  }
  EXPECT_EQ(log.text(), "");
}

// An ampersand with no later semicolon, a hex or empty reference, a value beyond int32, blanks, a
// doubled sign or a lone plus each make the result absent. Each failure writes one header line
// followed by the text.
TEST(XMLTreeEntitiesTest, ParseEntitiesFailureIsAbsentAndLogsOneErrorLine) {
  const std::u16string failures[] = {
      u"AT&T", u"&#x41;", u"&#;", u"&#2147483648;", u"&# 65;", u"&#65 ;", u"&#--1;", u"ok; then &",
      u"&#+;",
  };
  for (const auto& text : failures) {
    LogCapture log(Debugger::ERROR);
    EXPECT_EQ(XMLTree::parseEntities(text), std::nullopt) << Text::toUtf8(text);
    EXPECT_EQ(log.text(), "XMLTree.parseEntities failed to parse:\n" + Text::toUtf8(text) + "\n");
  }
}

// The failure line appears with the threshold at FLOOD and not at SILENT.
TEST(XMLTreeEntitiesTest, FailureLogFollowsTheThreshold) {
  {
    LogCapture log(Debugger::FLOOD);
    EXPECT_EQ(XMLTree::parseEntities(u"a&b"), std::nullopt);
    EXPECT_EQ(log.text(), "XMLTree.parseEntities failed to parse:\na&b\n");
  }
  {
    LogCapture log(Debugger::SILENT);
    EXPECT_EQ(XMLTree::parseEntities(u"a&b"), std::nullopt);
    EXPECT_EQ(log.text(), "");
  }
}

// All 65536 code units, including 0 and surrogates, must round-trip, and the predicted length must
// match.
TEST(XMLTreeEntitiesTest, EveryCodeUnitRoundTrips) {
  std::u16string all;
  for (uint32_t u = 0; u <= 0xFFFF; ++u) all.push_back(static_cast<char16_t>(u));
  std::u16string escaped = XMLTree::addEntities(all);
  EXPECT_EQ(XMLTree::escapedLength(all), escaped.size());
  for (char16_t u : escaped) ASSERT_LE(u, 127);
  EXPECT_EQ(XMLTree::parseEntities(escaped), all);
}
