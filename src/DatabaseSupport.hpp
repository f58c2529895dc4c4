#ifndef DATABASESUPPORT_HPP
#define DATABASESUPPORT_HPP

// Names and helpers that Database's source files share (opening, accounts,
// data files, heroes and the crown, highscores and look-ups); not part of the
// store's interface.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/quorl/util/FileManager.hpp"
#include "libs/quorl/util/Text.hpp"
#include "libs/quorl/xml/XMLNode.hpp"
#include "libs/quorl/xml/XMLTree.hpp"

namespace dbsupport {

using Node = std::shared_ptr<libs::quorl::xml::XMLNode>;
using OptText = std::optional<std::u16string>;

inline constexpr std::u16string_view USER_FILE = u"userdata.xml";
inline constexpr std::u16string_view HERO_FILE = u"herodata.xml";
// A hero file set aside at opening (its name was another account's) is kept
// as HERO_FILE + ASIDE_SUFFIX + a number; the store never reads such a file.
inline constexpr std::u16string_view ASIDE_SUFFIX = u".duplicate-";
inline constexpr int MAX_ASIDE_FILES = 100;
inline constexpr std::u16string_view SCORE_FILE = u"scores.xml";

inline OptText attribute(const Node& node, std::u16string_view name) {
  return node ? node->getAttribute(name) : std::nullopt;
}

// True when the record carries a king or a queen attribute.
inline bool wearsCrown(const libs::quorl::xml::XMLNode& record) {
  return record.getAttribute(u"king") || record.getAttribute(u"queen");
}

// The children of an element, in order.
inline std::vector<Node> childrenOf(const Node& parent) {
  std::vector<Node> children;
  if (!parent) return children;
  const int32_t count = parent->countChildren();
  Node child = parent->getChild();
  for (int32_t i = 0; i < count && child; ++i, child = child->getNext()) children.push_back(child);
  return children;
}

// The name of the nth hero file set aside, from 1.
inline std::u16string asideFile(int n) {
  std::u16string name(HERO_FILE);
  name += ASIDE_SUFFIX;
  name += libs::quorl::util::Text::toText(n);
  return name;
}

// True when the name is that of a hero file set aside (asideFile(n) for any
// n of 1 or more).
inline bool isAsideFile(std::u16string_view name) {
  std::u16string prefix(HERO_FILE);
  prefix += ASIDE_SUFFIX;
  if (!name.starts_with(prefix)) return false;
  const std::u16string_view number = name.substr(prefix.size());
  return libs::quorl::util::Text::isDigits(number) && number.front() != u'0';
}

// The name attribute that the store reads back from a stored element's text:
// the text passed through the file's UTF-8 and its line-end joining, then
// parsed; none when it would read back without one.
inline OptText nameAsReadBack(std::u16string_view stored) {
  using libs::quorl::util::Text;
  const std::u16string read =
      libs::quorl::util::FileManager::joinLines(Text::fromUtf8(Text::toUtf8(std::u16string(stored))));
  return attribute(libs::quorl::xml::XMLTree(read).getRoot(), u"name");
}

}  // namespace dbsupport

#endif
