#include <gtest/gtest.h>

#include <chrono>

#include "support/LogCapture.hpp"
#include "libs/quorl/xml/XMLTree.hpp"

using libs::quorl::util::Debugger;
using libs::quorl::xml::XMLNode;
using libs::quorl::xml::XMLTree;
using Node = std::shared_ptr<XMLNode>;

// Trees built from client messages may nest as deep as a message allows and
// hold huge numbers of attributes or children. Nothing may recurse along the
// nesting (the sanitizer build has a small stack budget per frame, so recursion
// over 200,000 levels fails here) and nothing may take quadratic time. The time
// limits are far above the expected figures and only catch quadratic behaviour.

namespace {

constexpr int kDeep = 200000;
constexpr int kWide = 100000;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::u16string repeat(std::u16string_view piece, int times) {
  std::u16string out;
  out.reserve(piece.size() * static_cast<size_t>(times));
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace

TEST(XMLTreeHostileInputTest, DeepNestingParsesCopiesSearchesSortsAndFrees) {
  auto start = std::chrono::steady_clock::now();
  std::u16string text = repeat(u"<a n=\"1\">", kDeep) + u"<leaf/>" + repeat(u"</a>", kDeep);
  {
    XMLTree tree(text);
    ASSERT_NE(tree.getRoot(), nullptr);
    Node leaf = tree.findNode(u"leaf");
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->getHeight(), kDeep);
    EXPECT_EQ(tree.toVector().size(), static_cast<size_t>(kDeep + 1));
    EXPECT_EQ(tree.listNodesByAttribute(u"n", u"1").size(), static_cast<size_t>(kDeep));
    tree.sortChildrenByAttribute(u"n", true);
    tree.sortChildrenByNameAndAttribute(u"n");

    XMLTree copy(tree);
    EXPECT_EQ(copy.findNode(u"leaf")->getHeight(), kDeep);
    copy.getRoot()->setName(u"changed");
    EXPECT_EQ(tree.getRoot()->getName(), u"a");
    // Elements held from outside survive the tree, which is freed around them.
    Node middle = XMLTree::listNodesByName(copy.getRoot(), u"a")[kDeep / 2];
    copy.setRoot(nullptr);
    EXPECT_EQ(middle->getChild()->getName(), u"a");
  }
  // Unclosed elements, and the tree freed on its own.
  { XMLTree unclosed(repeat(u"<a>", kDeep)); }
  EXPECT_LT(secondsSince(start), 60.0);
}

TEST(XMLTreeHostileInputTest, DeepWritingIsIterative) {
  // The indentation grows with the depth, so the text grows with its square.
  constexpr int kLevels = 3000;
  std::u16string text = repeat(u"<a>", kLevels) + u"<b>x</b>" + repeat(u"</a>", kLevels);
  XMLTree tree(text);
  std::u16string written = tree.toString();
  // Level d opens with 2d blanks and "<a>\n" and closes with 2d blanks and
  // "</a>\n"; the innermost line holds 2 * kLevels blanks and "<b>x</b>\n".
  const size_t levels = kLevels;
  EXPECT_EQ(written.size(), 2 * levels * (levels - 1) + 9 * levels + 2 * levels + 9);
  EXPECT_EQ(XMLTree(written).toString(), written);
}

TEST(XMLTreeHostileInputTest, HugeNumbersOfAttributesAndChildrenStayLinear) {
  auto start = std::chrono::steady_clock::now();
  std::u16string attributes = u"<a";
  for (int i = 0; i < kWide; ++i) attributes += u" k" + std::u16string(1, u'0' + i % 10) + u"=\"v\"";
  attributes += u" last=\"x\"/>";
  XMLTree wide(attributes);
  EXPECT_EQ(wide.getRoot()->getAttribute(u"last"), u"x");
  EXPECT_EQ(wide.getRoot()->attributeList().size(), static_cast<size_t>(kWide + 1));
  EXPECT_EQ(XMLTree(wide.toString()).toString(), wide.toString());

  std::u16string children = u"<r>";
  for (int i = 0; i < kWide; ++i) children += u"<c n=\"" + std::u16string(1, u'0' + (i * 7) % 10) + u"\"/>";
  children += u"</r>";
  XMLTree tree(children);
  Node root = tree.getRoot();
  ASSERT_EQ(root->countChildren(), kWide);
  int walked = 0;
  Node first = root->getChild();
  Node c = first;
  do {
    EXPECT_EQ(root->indexOf(c), walked);
    ++walked;
    c = c->getNext();
  } while (c != first);
  EXPECT_EQ(walked, kWide);
  root->sortChildrenByAttribute(u"n");
  EXPECT_EQ(root->getChild()->getAttribute(u"n"), u"0");
  EXPECT_EQ(root->getLastChild()->getAttribute(u"n"), u"9");
  root->sortChildrenByNameAndAttribute(u"n", true);
  EXPECT_EQ(root->getLastChild()->getAttribute(u"n"), u"9");
  root->reverseChildren();
  EXPECT_EQ(root->getChild()->getAttribute(u"n"), u"9");
  EXPECT_EQ(tree.findNodeByAttribute(u"n", u"missing"), nullptr);
  XMLTree copy(tree);
  EXPECT_EQ(copy.toString(), tree.toString());
  while (root->removeLastChild()) {
  }
  EXPECT_EQ(root->countChildren(), 0);
  EXPECT_LT(secondsSince(start), 60.0);
}

TEST(XMLTreeHostileInputTest, MegabyteOfAwkwardTextStaysLinear) {
  LogCapture quiet(Debugger::SILENT);
  auto start = std::chrono::steady_clock::now();
  constexpr int kUnits = 1 << 20;
  const std::u16string texts[] = {
      repeat(u"<", kUnits),
      repeat(u"&", kUnits),
      repeat(u"&a", kUnits / 2) + u";",
      u"<a>" + repeat(u"&a", kUnits / 2),
      u"<a v=\"" + repeat(u"&#1", kUnits / 3),
      u"<a>" + repeat(u"</", kUnits / 2),
      u"<a " + repeat(u" ", kUnits),
      u"<a x=" + repeat(u"'", kUnits),
      repeat(u"<a/", kUnits / 3),
      repeat(u"\n", kUnits) + u"<a/>",
  };
  for (const auto& text : texts) {
    XMLTree tree(text);
    (void)XMLTree::parseEntities(text);
    (void)tree.toString();
  }
  EXPECT_EQ(XMLTree::parseEntities(repeat(u"&a", kUnits / 2) + u";"), u"");
  EXPECT_LT(secondsSince(start), 60.0);
}
