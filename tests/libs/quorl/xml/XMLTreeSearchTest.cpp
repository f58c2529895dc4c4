/*
 * Tests the walks, searches, sorts and reversal of XMLTree and XMLNode by comparing text. parentOf
 * builds a parent from a compact list such as "a:1,b", and order writes its children back in the
 * same form, so each case is one pair of strings. The static walks start at a middle element and
 * go on through its sibling ring, wrapping round to the earlier siblings. Sorting by attribute is
 * checked against a stepwise selection sort driven by a seeded generator. Empty documents and
 * childless elements must stay unchanged.
 */
#include <gtest/gtest.h>

#include "libs/quorl/util/Text.hpp"
#include "libs/quorl/xml/XMLTree.hpp"

using libs::quorl::util::Text;
using libs::quorl::xml::XMLNode;
using libs::quorl::xml::XMLTree;
using Node = std::shared_ptr<XMLNode>;

namespace {

// Names joined by commas, with no leading comma; a nameless element shows as "?".
std::u16string names(const XMLTree::NodeList& list) {
  std::u16string out;
  for (const auto& e : list) out += (out.empty() ? u"" : u",") + e->getName().value_or(u"?");
  return out;
}

// Children as name:value of attribute n (or name alone without it), comma-separated.
std::u16string order(const Node& parent, std::u16string_view attribute = u"n") {
  std::u16string out;
  for (const auto& c : parent->children()) {
    if (!out.empty()) out += u",";
    out += c->getName().value_or(u"?");
    if (auto v = c->getAttribute(attribute)) out += u":" + *v;
  }
  return out;
}

// Children from a list such as "a:1,b,c:0" (name, optionally ":" and the value of n).
Node parentOf(std::u16string_view spec) {
  Node p = std::make_shared<XMLNode>(u"p");
  for (const auto& item : Text::split(spec, u',')) {
    auto colon = item.find(u':');
    // Without a colon, substr(0, npos) takes the whole item, so that child gets no attribute n.
    Node c = std::make_shared<XMLNode>(item.substr(0, colon));
    if (colon != std::u16string::npos) c->addAttribute(u"n", item.substr(colon + 1));
    p->addChild(c);
  }
  return p;
}

}  // namespace

TEST(XMLTreeSearchTest, WalkVisitsInDocumentOrder) {
  XMLTree tree(std::u16string(u"<r><a k=\"1\"><a1 k=\"2\"/></a><b k=\"1\"/></r>"));
  // Document order is depth first: a1 comes before b because it lies inside a.
  EXPECT_EQ(names(tree.toVector()), u"r,a,a1,b");
  EXPECT_EQ(tree.findNode(u"b")->getName(), u"b");
  EXPECT_EQ(tree.findNode(u"zz"), nullptr);
  EXPECT_TRUE(tree.listNodesByName(u"zz").empty());
  EXPECT_EQ(names(tree.listNodesByName(u"a")), u"a");
  // The value must match exactly, and both matches come back in walk order.
  EXPECT_EQ(names(tree.listNodesByAttribute(u"k", u"1")), u"a,b");
  EXPECT_EQ(tree.findNodeByAttribute(u"k", u"2")->getName(), u"a1");
  EXPECT_EQ(tree.findNodeByAttribute(u"k", u"3"), nullptr);
}

TEST(XMLTreeSearchTest, StaticWalkFromAMiddleChildWrapsAroundItsRing) {
  XMLTree tree(std::u16string(u"<r><a><a1/></a><b><b1><b2/></b1></b><c><c1/></c></r>"));
  Node b = tree.getRoot()->getChild(1);
  // getChild(1) is zero-based, so b is the middle child of r.
  EXPECT_EQ(names(XMLTree::listNodesByName(b, u"b2")), u"b2");
  // a1 lies before b, yet the walk from b reaches it by going past c and round the root's ring to
  // a.
  EXPECT_EQ(XMLTree::findNode(b, u"a1")->getName(), u"a1");
  // Every element from b on, as the walk meets them.
  std::u16string seen;
  for (const auto& name : {u"b", u"b1", u"b2", u"c", u"c1", u"a", u"a1"}) {
    auto found = XMLTree::listNodesByName(b, name);
    ASSERT_EQ(found.size(), 1u) << Text::toUtf8(name);
  }
  b->addAttribute(u"x", u"1");
  tree.getRoot()->getChild(2)->getChild()->addAttribute(u"x", u"1");
  tree.getRoot()->getChild(0)->addAttribute(u"x", u"1");
  // The walk from b meets b, b1, b2, c, c1, a, a1, so the three elements marked x come out in that
  // order.
  EXPECT_EQ(names(XMLTree::listNodesByAttribute(b, u"x", u"1")), u"b,c1,a");
  // The walk starts at c, which has no x, so its child c1 is the first match.
  EXPECT_EQ(XMLTree::findNodeByAttribute(tree.getRoot()->getChild(2), u"x", u"1")->getName(), u"c1");
  EXPECT_TRUE(XMLTree::listNodesByName(Node(), u"a").empty());
}

TEST(XMLTreeSearchTest, EmptyDocumentFindsNothingAndSortsNothing) {
  XMLTree empty;
  EXPECT_EQ(empty.findNode(u"a"), nullptr);
  EXPECT_EQ(empty.findNodeByAttribute(u"a", u"b"), nullptr);
  EXPECT_TRUE(empty.listNodesByName(u"a").empty());
  EXPECT_TRUE(empty.listNodesByAttribute(u"a", u"b").empty());
  EXPECT_TRUE(empty.toVector().empty());
  // Sorting an empty document must neither fail nor create a root.
  empty.sortChildrenByAttribute(u"a", true);
  empty.sortChildrenByNameAndAttribute(u"a");
  EXPECT_EQ(empty.getRoot(), nullptr);
}

TEST(XMLTreeSearchTest, SortByAttribute) {
  struct Case {
    std::u16string children;
    bool descending;
    std::u16string result;
  };
  const Case cases[] = {
      {u"a:10,b:9,c:2", false, u"a:10,c:2,b:9"},  // text order, not numeric
      {u"a:10,b:9,c:2", true, u"b:9,c:2,a:10"},
      {u"p:1,q:0,r:1", false, u"q:0,r:1,p:1"},  // the rotation to q leaves r ahead of p
      {u"a:b,x,c:a,y,d:B", false, u"d:B,c:a,a:b,x,y"},
      {u"a:b,x,c:a,y,d:B", true, u"y,x,a:b,c:a,d:B"},
      {u"x,y,z", false, u"x,y,z"},
      {u"x,y,z", true, u"z,y,x"},  // descending reverses even when nobody has the attribute
      {u"a:1", false, u"a:1"},
      {u"a:2,b:1", false, u"b:1,a:2"},
      {u"a:\u00e9,b:z,c:Z", false, u"c:Z,b:z,a:\u00e9"},
      {u"e:3,d:1,c:3,b:1,a:2", false, u"d:1,b:1,a:2,c:3,e:3"},
  };
  // The descending results in the table are the ascending ones reversed. Trace of the last case:
  // the ring e,d,c,b,a is rotated to its smallest value, giving d,c,b,a,e; place 1 swaps in b,
  // giving d,b,c,a,e; place 2 swaps in a, giving d,b,a,c,e; c and e are equal, so they stay.
  for (const auto& c : cases) {
    Node p = parentOf(c.children);
    p->sortChildrenByAttribute(u"n", c.descending);
    EXPECT_EQ(Text::toUtf8(order(p)), Text::toUtf8(c.result)) << Text::toUtf8(c.children) << " " << c.descending;
    // Each child must report an index that agrees with its position after the sort.
    for (int32_t i = 0; i < p->countChildren(); ++i) EXPECT_EQ(p->indexOf(p->getChild(i)), i);
  }
  Node empty = std::make_shared<XMLNode>(u"p");
  empty->sortChildrenByAttribute(u"n", true);
  EXPECT_EQ(empty->countChildren(), 0);
}

TEST(XMLTreeSearchTest, SortByNameAndAttribute) {
  struct Case {
    std::u16string children;
    bool descending;
    std::u16string result;
  };
  // Descending reverses the order of the names, but the values within one name stay ascending.
  // Names compare by code unit, so "B" sorts before "a".
  const Case cases[] = {
      {u"item:2,hero:5,item:1,hero:3", false, u"hero:3,hero:5,item:1,item:2"},
      {u"item:2,hero:5,item:1,hero:3", true, u"item:1,item:2,hero:3,hero:5"},
      {u"b,a:2,c,a:1", false, u"a:1,a:2,b,c"},
      {u"x,y", true, u"x,y"},  // nobody has the attribute: nothing changes, also descending
      {u"b:1,B:1,a:1", false, u"B:1,a:1,b:1"},
  };
  for (const auto& c : cases) {
    Node p = parentOf(c.children);
    p->sortChildrenByNameAndAttribute(u"n", c.descending);
    EXPECT_EQ(Text::toUtf8(order(p)), Text::toUtf8(c.result)) << Text::toUtf8(c.children) << " " << c.descending;
  }
  // Children without a name come after the named ones.
  Node p = parentOf(u"b:1,a:1");
  Node nameless = std::make_shared<XMLNode>();
  nameless->addAttribute(u"n", u"0");
  // The nameless child goes in front at index 0, and the sort still puts it last.
  p->addChild(nameless, 0);
  p->sortChildrenByNameAndAttribute(u"n");
  EXPECT_EQ(order(p), u"a:1,b:1,?:0");
}

// The selection sort by exchanges, step by step on a plain list, as the reference
// for the fast implementation.
TEST(XMLTreeSearchTest, SortMatchesTheStepwiseSelectionSort) {
  // A fixed seed makes the same 200 rounds run every time.
  uint32_t seed = 12345;
  auto random = [&seed](uint32_t bound) {
    // The arithmetic is on uint32_t and wraps modulo 2^32.
    seed = seed * 1103515245 + 12345;
    return (seed >> 16) % bound;
  };
  for (int round = 0; round < 200; ++round) {
    // Between 1 and 12 children, named a, b, c and so on.
    const size_t n = 1 + random(12);
    std::vector<std::optional<std::u16string>> values(n);
    std::u16string spec;
    for (size_t i = 0; i < n; ++i) {
      if (!spec.empty()) spec += u",";
      spec += std::u16string(1, static_cast<char16_t>(u'a' + i));
      // About three children in four get a value from '0' to '3'; the rest have no attribute.
      if (random(4) != 0) {
        values[i] = std::u16string(1, static_cast<char16_t>(u'0' + random(4)));
        spec += u":" + *values[i];
      }
    }
    // Reference: rotate to the smallest, then select at each later place.
    std::vector<size_t> items(n);
    for (size_t i = 0; i < n; ++i) items[i] = i;
    // Position of the first strictly smallest value at or after from. Items without a value are
    // never chosen, and the result is empty if none has one.
    auto smallest = [&](size_t from) -> std::optional<size_t> {
      std::optional<size_t> best;
      for (size_t k = from; k < n; ++k) {
        if (values[items[k]] && (!best || *values[items[k]] < *values[items[*best]])) best = k;
      }
      return best;
    };
    // If no child has a value, the expected order is the input order.
    if (auto f = smallest(0)) {
      std::rotate(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(*f), items.end());
      // The last place is not examined, because only one item is left there.
      for (size_t p = 1; p + 1 < n; ++p) {
        auto m = smallest(p);
        if (m && *m != p) std::swap(items[p], items[*m]);
      }
    }
    std::u16string expected;
    for (size_t i : items) {
      if (!expected.empty()) expected += u",";
      expected += std::u16string(1, static_cast<char16_t>(u'a' + i));
      if (values[i]) expected += u":" + *values[i];
    }
    Node p = parentOf(spec);
    p->sortChildrenByAttribute(u"n");
    ASSERT_EQ(Text::toUtf8(order(p)), Text::toUtf8(expected)) << Text::toUtf8(spec);
  }
}

TEST(XMLTreeSearchTest, TreeSortsSortEveryLevel) {
  XMLTree tree(std::u16string(
      u"<r><g n=\"2\"><c n=\"b\"/><c n=\"a\"/></g><g n=\"1\"><c n=\"z\"/><c n=\"y\"/></g></r>"));
  // The document form sorts every level: the groups by n, and the c elements inside each group.
  tree.sortChildrenByAttribute(u"n");
  EXPECT_EQ(tree.toString(),
            u"<r>\n  <g n=\"1\">\n    <c n=\"y\"/>\n    <c n=\"z\"/>\n  </g>\n"
            u"  <g n=\"2\">\n    <c n=\"a\"/>\n    <c n=\"b\"/>\n  </g>\n</r>\n");
  // All children are named g, so descending keeps the single group in ascending value order.
  tree.sortChildrenByNameAndAttribute(u"n", true);
  EXPECT_EQ(order(tree.getRoot()), u"g:1,g:2");
  // Static form from a start element: the start, below it, and its later siblings.
  XMLTree::sortChildrenByAttribute(tree.getRoot()->getChild(1), u"n", true);
  EXPECT_EQ(order(tree.getRoot()->getChild(0)), u"c:z,c:y");
  EXPECT_EQ(order(tree.getRoot()->getChild(1)), u"c:b,c:a");
  EXPECT_EQ(order(tree.getRoot()), u"g:1,g:2");
}

TEST(XMLTreeSearchTest, ReverseChildren) {
  struct Case {
    std::u16string children;
    std::u16string result;
  };
  const Case cases[] = {{u"a", u"a"}, {u"a,b", u"b,a"}, {u"a,b,c,d,e", u"e,d,c,b,a"}, {u"a,b,c,d", u"d,c,b,a"}};
  for (const auto& c : cases) {
    Node p = parentOf(c.children);
    p->reverseChildren();
    EXPECT_EQ(order(p), c.result);
    // After reversing, the ring must stay closed: the first child's previous is the last child.
    EXPECT_EQ(p->getChild()->getPrev(), p->getLastChild());
  }
  Node empty = std::make_shared<XMLNode>(u"p");
  empty->reverseChildren();
  EXPECT_EQ(empty->countChildren(), 0);
}
