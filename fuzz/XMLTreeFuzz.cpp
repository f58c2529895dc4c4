// Parses arbitrary text and checks what the reader and writer promise: nothing
// crashes, and a tree written, read back and written again gives the same text;
// a deep copy writes the same text as its source. Names are written as they
// stand, so the round trip is promised only for element names without ">" (a
// start tag "<>..." gives one; its closing tag then ends at that ">").
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.hpp"
#include "libs/quorl/util/Text.hpp"
#include "libs/quorl/xml/XMLTree.hpp"

using fuzz::check;
using libs::quorl::util::Text;
using libs::quorl::xml::XMLTree;

namespace {

// The first byte picks the reading: even takes the rest as UTF-8, odd as raw
// 16-bit code units (so lone surrogates and every unit occur).
std::u16string textOf(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  if ((data[0] & 1) == 0) return Text::fromUtf8(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  std::u16string text;
  for (size_t i = 1; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silenceLog();  // undecodable entities would log
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string text = textOf(data, size);
  XMLTree tree(text);
  const std::u16string written = tree.toString();
  bool plainNames = true;
  for (const auto& element : tree.toVector()) {
    if (element->getName() && element->getName()->find(u'>') != std::u16string::npos) plainNames = false;
  }
  if (plainNames) check(XMLTree(written).toString() == written, "write(read(write(read(t)))) == write(read(t))");
  check(XMLTree(tree).toString() == written, "a deep copy writes the same text");
  if (tree.getRoot()) {
    check(tree.toVector().front() == tree.getRoot(), "the walk starts at the root");
    tree.sortChildrenByAttribute(u"n");
    tree.sortChildrenByNameAndAttribute(u"n", true);
    check(tree.toString().size() == written.size(), "sorting only reorders");
  } else {
    check(written.empty(), "an empty document writes nothing");
  }
  return 0;
}
