// Checks the entity scheme on arbitrary code units: escaping gives units up to
// 127 only and decodes back to the input; decoding arbitrary text never crashes,
// and text without an ampersand decodes to itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.hpp"
#include "libs/quorl/xml/XMLTree.hpp"

using fuzz::check;
using libs::quorl::xml::XMLTree;


extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silenceLog();  // failed decodings would log
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Bytes below 0x80 stand for themselves, so that ASCII entity syntax is easy to
  // reach; a byte from 0x80 up takes the next byte with it as one 16-bit unit.
  std::u16string text;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] < 0x80 || i + 1 == size) {
      text.push_back(data[i]);
    } else {
      text.push_back(static_cast<char16_t>(((data[i] & 0x7F) << 9) | (data[i + 1] << 1) | (data[i] >> 7)));
      ++i;
    }
  }
  const std::u16string escaped = XMLTree::addEntities(text);
  for (char16_t unit : escaped) check(unit <= 127, "escaped text is 7-bit");
  check(XMLTree::parseEntities(escaped) == text, "parseEntities(addEntities(t)) == t");
  std::optional<std::u16string> decoded = XMLTree::parseEntities(text);
  if (text.find(u'&') == std::u16string::npos) check(decoded == text, "text without entities decodes to itself");
  if (decoded) check(decoded->size() <= text.size(), "decoding never grows the text");
  return 0;
}
