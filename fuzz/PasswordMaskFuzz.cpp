// For any message text: when the tree the XML reader builds from it holds a
// password attribute (on any element) whose value holds a marker, the log line
// written for the text never holds the marker. The line is built as the server
// builds it for a received and for a sent message (LogText::messageLine), and
// the store's log writes it as it is; it never holds a control character
// either. A marker that the reader read outside every attribute value (in a
// tag, or in an element's text) stays in the received message's line: no text
// that the reader read is masked as if it were a password.
//
// Input: two bytes place the marker, the rest is the text, one code unit per
// byte. The marker is a private-use code unit that stands once in the text; an
// entity reference can decode to the same unit, so whether the marker stands
// inside a password value is told apart by reading the text a second time with
// another unit in its place: only values that hold the marker itself differ.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FuzzSupport.hpp"
#include "LogText.hpp"
#include "libs/quorl/xml/XMLNode.hpp"
#include "libs/quorl/xml/XMLParser.hpp"
#include "libs/quorl/xml/XMLTree.hpp"

using libs::quorl::xml::XMLNode;
using libs::quorl::xml::XMLParser;
using libs::quorl::xml::XMLTree;

namespace {

constexpr char16_t MARKER = u'\uE000';
constexpr char16_t OTHER = u'\uE001';

// The values of every attribute named password, in document order (absent
// values included, so that two readings line up).
std::vector<std::optional<std::u16string>> passwordValues(const std::u16string& text) {
  std::vector<std::optional<std::u16string>> values;
  XMLTree tree(text);
  std::vector<const XMLNode*> pending;
  if (tree.getRoot()) pending.push_back(tree.getRoot().get());
  while (!pending.empty()) {
    const XMLNode* node = pending.back();
    pending.pop_back();
    for (const auto& attribute : node->attributeList()) {
      if (attribute.getName() == u"password") values.push_back(attribute.getValue());
    }
    for (auto it = node->children().rbegin(); it != node->children().rend(); ++it) pending.push_back(it->get());
  }
  return values;
}

bool holdsControl(const std::u16string& line) {
  for (char16_t c : line) {
    if (c < u' ' || (c >= u'\x7f' && c <= u'\x9f') || c == u'\u2028' || c == u'\u2029') return true;
  }
  return false;
}

// True when the reader reads text[at] outside every attribute value.
bool readOutsideValues(const std::u16string& text, size_t at) {
  bool inValue = false;
  const size_t readTo = XMLParser::parse(text, [&](const XMLParser::AttributeSpan& attribute) {
                          if (attribute.valueBegin <= at && at < attribute.valueEnd) inValue = true;
                        }).readTo;
  return at < readTo && !inValue;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  fuzz::silenceLog();
  std::u16string text;
  for (size_t i = 2; i < size; ++i) text += static_cast<char16_t>(data[i]);
  const size_t at = (data[0] | (size_t{data[1]} << 8)) % (text.size() + 1);
  std::u16string marked = text;
  marked.insert(at, 1, MARKER);
  std::u16string other = text;
  other.insert(at, 1, OTHER);

  const bool markerInPassword = passwordValues(marked) != passwordValues(other);
  const bool markerRead = readOutsideValues(marked, at);
  const std::u16string received = u"Message received [127.0.0.1:1]";
  const std::u16string sent = u"Message sent [127.0.0.1:1]";
  for (const auto& [heading, line] :
       {std::pair{received, LogText::messageLine(received, marked)},
        std::pair{sent, LogText::messageLine(sent, LogText::maskTemporaryPassword(marked))}}) {
    if (markerInPassword) fuzz::check(line.find(MARKER) == std::u16string::npos, "no password value is logged");
    fuzz::check(line.starts_with(heading + u"\n") && !holdsControl(line.substr(heading.size() + 1)),
                "the client's text holds no control character");
    if (markerRead && heading == received) {
      fuzz::check(line.find(MARKER) != std::u16string::npos, "text read outside the values is kept");
    }
  }
  return 0;
}
