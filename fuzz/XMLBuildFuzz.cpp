// Builds an element tree through the element API from the input (elements
// opened and closed, attributes added and replaced, texts set) and checks that
// reading back what the writer wrote gives the same structure: every name, the
// attributes in order with their values, every text and the children. Reading
// it back and writing again must give the same text.
//
// Generated content keeps to what the text format carries unchanged; anything
// else is turned into an "x" before it is used:
// - element names are not empty and hold no blank, slash, greater-than sign or
//   line feed (a name ends at the first of these, and line feeds between
//   markup are skipped);
// - attribute names are not empty, hold no equals sign or line feed, and do
//   not start with a blank or a slash (a name runs up to its equals sign).
// Values and texts are free: the writer escapes what the reader would take as
// markup, and writes a line feed that begins a value (which the reader would
// skip) as a reference.
// What the format drops by design is expected to be dropped: attributes whose
// value is absent are not written, and neither is the text of an element that
// has children.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FuzzSupport.hpp"
#include "libs/quorl/xml/XMLNode.hpp"
#include "libs/quorl/xml/XMLTree.hpp"

using fuzz::check;
using libs::quorl::xml::XMLAttribute;
using libs::quorl::xml::XMLNode;
using libs::quorl::xml::XMLTree;

namespace {

constexpr int kMaxElements = 200;
constexpr int kMaxAttributes = 12;
constexpr size_t kMaxTextUnits = 24;

enum class Kind { ELEMENT_NAME, ATTRIBUTE_NAME, VALUE };

bool allowed(Kind kind, char16_t unit, size_t position) {
  switch (kind) {
    case Kind::ELEMENT_NAME:
      return unit != u' ' && unit != u'/' && unit != u'>' && unit != u'\n';
    case Kind::ATTRIBUTE_NAME:
      return unit != u'=' && unit != u'\n' && !(position == 0 && (unit == u' ' || unit == u'/'));
    case Kind::VALUE:
      return true;
  }
  return true;
}

// A text of up to kMaxTextUnits code units: mostly single bytes (so that markup
// characters are easy to reach), sometimes any 16-bit unit (surrogates too).
std::u16string textFrom(FuzzedDataProvider& input, Kind kind) {
  const size_t length = input.ConsumeIntegralInRange<size_t>(kind == Kind::VALUE ? 0 : 1, kMaxTextUnits);
  std::u16string text;
  for (size_t i = 0; i < length; ++i) {
    uint8_t byte = input.ConsumeIntegral<uint8_t>();
    char16_t unit = byte < 0xF0 ? byte : input.ConsumeIntegral<uint16_t>();
    text.push_back(allowed(kind, unit, i) ? unit : u'x');
  }
  return text;
}

std::shared_ptr<XMLNode> build(FuzzedDataProvider& input) {
  auto root = std::make_shared<XMLNode>(textFrom(input, Kind::ELEMENT_NAME));
  std::shared_ptr<XMLNode> current = root;
  int elements = 1;
  while (input.remaining_bytes() > 0) {
    switch (input.ConsumeIntegralInRange<int>(0, 5)) {
      case 0: {  // open a child at some position and go into it
        if (elements == kMaxElements) break;
        auto child = std::make_shared<XMLNode>(textFrom(input, Kind::ELEMENT_NAME));
        current->addChild(child, input.ConsumeIntegralInRange<int32_t>(-1, 3));
        current = child;
        ++elements;
        break;
      }
      case 1:  // close the current element
        if (current != root) current = current->getParent();
        break;
      case 2:  // append an attribute, sometimes with an absent value
        if (current->attributeList().size() < kMaxAttributes) {
          std::u16string name = textFrom(input, Kind::ATTRIBUTE_NAME);
          std::optional<std::u16string> value;
          if (!input.ConsumeBool()) value = textFrom(input, Kind::VALUE);
          current->addAttribute(std::move(name), std::move(value));
        }
        break;
      case 3:  // replace the value of an attribute that is there
        if (!current->attributeList().empty()) {
          size_t at = input.ConsumeIntegralInRange<size_t>(0, current->attributeList().size() - 1);
          std::u16string name = *current->attributeList()[at].getName();
          current->setAttribute(name, textFrom(input, Kind::VALUE));
        }
        break;
      case 4:  // set a text, or take it away
        if (input.ConsumeBool()) {
          current->setData(textFrom(input, Kind::VALUE));
        } else {
          current->setData(std::nullopt);
        }
        break;
      default:  // a value or a text that begins with a line feed
        if (!current->attributeList().empty() && input.ConsumeBool()) {
          std::u16string name = *current->attributeList().back().getName();
          current->setAttribute(name, u"\n" + textFrom(input, Kind::VALUE));
        } else {
          current->setData(u"\n" + textFrom(input, Kind::VALUE));
        }
        break;
    }
  }
  return root;
}

// The attributes the writer puts out: those with a value, in order.
std::vector<std::pair<std::u16string, std::u16string>> writtenAttributes(const XMLNode& element) {
  std::vector<std::pair<std::u16string, std::u16string>> out;
  for (const XMLAttribute& attribute : element.attributeList()) {
    if (attribute.getValue()) out.emplace_back(*attribute.getName(), *attribute.getValue());
  }
  return out;
}

// Compares the built tree with the tree read back, walking both side by side
// with an explicit stack (the nesting may be deep).
void checkSameStructure(const std::shared_ptr<XMLNode>& built, const std::shared_ptr<XMLNode>& read) {
  std::vector<std::pair<const XMLNode*, const XMLNode*>> pending{{built.get(), read.get()}};
  while (!pending.empty()) {
    auto [expected, actual] = pending.back();
    pending.pop_back();
    check(actual != nullptr, "every element is read back");
    check(actual->getName() == expected->getName(), "names read back as built");
    check(writtenAttributes(*actual) == writtenAttributes(*expected), "attributes read back in order with their values");
    check(actual->attributeList().size() == writtenAttributes(*expected).size(), "attributes without a value are left out");
    const bool leaf = expected->children().empty();
    check(actual->getData() == (leaf ? expected->getData() : std::nullopt), "texts read back as built");
    check(actual->children().size() == expected->children().size(), "children read back as built");
    for (size_t i = 0; i < expected->children().size(); ++i) {
      pending.emplace_back(expected->children()[i].get(), actual->children()[i].get());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::shared_ptr<XMLNode> built = build(input);
  const std::u16string written = XMLTree(built).toString();
  XMLTree read(written);
  check(read.getRoot() != nullptr, "what the writer wrote reads back");
  checkSameStructure(built, read.getRoot());
  check(read.toString() == written, "writing what was read back gives the same text");
  return 0;
}
