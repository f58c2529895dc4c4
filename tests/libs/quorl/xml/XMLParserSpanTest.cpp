// The reader's report of where attribute values stand in the source text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/quorl/util/Text.hpp"
#include "libs/quorl/xml/XMLParser.hpp"
#include "libs/quorl/xml/XMLTree.hpp"

using libs::quorl::util::Text;
using libs::quorl::xml::XMLParser;
using libs::quorl::xml::XMLTree;

namespace {

// "name=value" for every reported attribute, the value cut from the source.
std::vector<std::string> spans(std::u16string_view text) {
  std::vector<std::string> out;
  XMLParser::parse(text, [&](const XMLParser::AttributeSpan& span) {
    out.push_back(Text::toUtf8(std::u16string(span.name)) + "=" +
                  Text::toUtf8(std::u16string(text.substr(span.valueBegin, span.valueEnd - span.valueBegin))));
  });
  return out;
}

using Spans = std::vector<std::string>;

TEST(XMLParserSpanTest, ReportsEveryAttributeAsTheReaderReadsIt) {
  struct Case {
    std::u16string text;
    Spans expected;
  };
  const Case cases[] = {
      {u"<msg id=\"a\" password=\"d1\"/>", {"id=a", "password=d1"}},
      // A line feed inside a name or before "=" is skipped: the name joins up.
      {u"<msg id=\"a\" pass\nword=\"d2\"/>", {"id=a", "password=d2"}},
      {u"<msg id=\"a\" \npassword\n=\n\"d3\"/>", {"id=a", "password=d3"}},
      // ... but a name right after a closing quote is a parse error.
      {u"<msg id=\"a\"\npassword=\"d3\"/>", {"id=a"}},
      // Blanks and tabs stay in the name.
      {u"<msg password =\"d4\" \tpassword=\"d5\"/>", {"password =d4", "\tpassword=d5"}},
      // The value is the source text: entities and later line feeds as written;
      // a line feed right after the opening quote is skipped.
      {u"<msg a=\"\nx&amp;\ny\"/>", {"a=x&amp;\ny"}},
      {u"<msg a=\"\"/>", {"a="}},
      // Children's attributes too.
      {u"<msg id=\"x\"><hero password=\"d6\"/></msg>", {"id=x", "password=d6"}},
      // The attribute before a parse error is added, nothing after it is read.
      {u"<msg a=\"1\"b password=\"d7\"/>", {"a=1"}},
      // A value the text ends in, closed or not, is read though never added.
      {u"<msg password=\"d8", {"password=d8"}},
      {u"<msg password=\"d9\"\n", {"password=d9"}},
      {u"<msg password=", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Text::toUtf8(c.text));
    EXPECT_EQ(spans(c.text), c.expected);
  }
}

TEST(XMLParserSpanTest, BuildsTheSameTreeAsThePlainReader) {
  for (const std::u16string text : {u"<msg id=\"a\" pass\nword=\"d&#65;\"><b c=\"\n1\">t</b></msg>",
                                    u"<msg a=\"1\"b/>", u"<a x=\"&bad\"/>"}) {
    const auto withSpans = XMLParser::parse(text, [](const XMLParser::AttributeSpan&) {}).root;
    const auto plain = XMLParser::parse(text);
    ASSERT_EQ(withSpans == nullptr, plain == nullptr);
    if (plain) {
      EXPECT_EQ(XMLTree(withSpans).toString(), XMLTree(plain).toString());
    }
  }
}

// How far the reader takes a text: up to the unit that makes a parse error, or
// up to the end of the root; the whole text otherwise.
TEST(XMLParserSpanTest, ReportsHowFarTheReaderTakesTheText) {
  struct Case {
    std::u16string text;
    size_t readTo;
  };
  const Case cases[] = {
      {u"<msg a=\"1\"/>", 12},
      {u"<msg a=\"1\"/> b=\"2\"", 12},
      {u"<msg a=\"1\"></msg>\n<x/>", 17},
      {u"<msg a=\"1\"><d v=\" password=\"/>text</msg>tail", 40},
      {u"<msg a=\"1\"b=\"2\"/>", 10},
      {u"<msg a=\"1\"\tb/>", 10},
      {u"<msg a=\"1\"><d>open", 18},
      {u"<msg a=\"unterminated", 20},
      {u"no tag at all", 13},
      {u"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Text::toUtf8(c.text));
    EXPECT_EQ(XMLParser::parse(c.text, [](const XMLParser::AttributeSpan&) {}).readTo, c.readTo);
  }
}

}  // namespace
