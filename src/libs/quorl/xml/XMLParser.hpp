#ifndef LIBS_QUORL_XML_XMLPARSER_HPP
#define LIBS_QUORL_XML_XMLPARSER_HPP

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "libs/quorl/xml/XMLNode.hpp"

namespace libs::quorl::xml {

// The reader behind XMLTree's text constructor: a state machine that takes the
// text one code unit at a time. A line feed is skipped everywhere except inside an
// attribute value (after its first code unit) and inside element text. Linear in
// the text's length and without recursion. Logs nothing itself (entity decoding
// logs its own failures). Any thread; no shared state.
class XMLParser {
 public:
  // Parser states.
  static constexpr int32_t PRE_TAG = 0;         // before the first tag
  static constexpr int32_t TAG_OPEN = 1;        // right after "<"
  static constexpr int32_t TAG_NAME = 2;        // reading a start tag's name
  static constexpr int32_t TAG_SPACE = 3;       // inside a start tag, between attributes
  static constexpr int32_t TAG_SLASH = 4;       // after the slash of an empty-element tag
  static constexpr int32_t TAG_CLOSE = 5;       // after an element has been closed
  static constexpr int32_t ATTR_NAME = 6;       // reading an attribute name
  static constexpr int32_t ATTR_EQUAL = 7;      // after "=", waiting for the opening quote
  static constexpr int32_t ATTR_1ST_QUOTE = 8;  // right after the opening quote
  static constexpr int32_t ATTR_VALUE = 9;      // reading an attribute value
  static constexpr int32_t ATTR_2ND_QUOTE = 10; // right after the closing quote
  static constexpr int32_t ELEM_DATA = 11;      // reading an element's text
  static constexpr int32_t END_OF_DATA = 12;    // after the root has been closed
  static constexpr int32_t PARSE_ERROR = 13;    // after a parse error

  XMLParser() = delete;

  // The root of the tree read from text; null for an empty document (no start tag
  // ever completed, a closing tag first, or a parse error anywhere).
  static std::shared_ptr<XMLNode> parse(std::u16string_view text);

  // Where an attribute that the reader reads stands in the source text: its
  // name as read (line feeds left out, blanks kept) and its value as written,
  // text[valueBegin, valueEnd), entities not yet decoded.
  struct AttributeSpan {
    std::u16string_view name;
    size_t valueBegin;
    size_t valueEnd;
  };

  // What a reading with attribute spans gives: the root as parse gives it, and
  // how far the reader took the text. text[0, readTo) is what it read (text it
  // skips in search of a tag included); text[readTo, end) is what it ignores:
  // from the unit that made a parse error, or from the unit after the root's
  // end. readTo is the text's length when the reader took it all.
  struct Reading {
    std::shared_ptr<XMLNode> root;
    size_t readTo;
  };

  // The same reading, and onAttribute is told of every attribute as the reader
  // adds it (an attribute before a parse error included), then of an attribute
  // whose value the text ends in: so the log can hide exactly the values that
  // the reader takes, however the text is laid out, and treat only the rest as
  // unread. The plain parse above does not pay for this.
  static Reading parse(std::u16string_view text, const std::function<void(const AttributeSpan&)>& onAttribute);

 private:
  // The reader itself; onAttribute(name, valueBegin, valueEnd) is called for
  // every attribute added, and for one whose value the text ends in.
  template <typename OnAttribute>
  static Reading read(std::u16string_view text, const OnAttribute& onAttribute);
};

}  // namespace libs::quorl::xml

#endif
