/*
 * These tests check XMLNode, whose children form a circular, doubly linked ring: the last child's
 * next is the first, and the first child's prev is the last. They cover index access and
 * insertion, removal, rotating and moving children, refusing cycles, height along parent links,
 * ordered attribute tables with duplicate names, typed attribute readers with sentinel results,
 * finding children, deep copies, comparison and text output. The helpers build parents whose
 * children are named by single letters and read the ring both forward and backward, so both link
 * directions are checked against the same expected text.
 */
#include "libs/quorl/xml/XMLNode.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "libs/quorl/util/Text.hpp"

using libs::quorl::util::Text;
using libs::quorl::xml::XMLNode;
using libs::quorl::xml::XMLObject;
using Node = std::shared_ptr<XMLNode>;

namespace {

// Builds a detached element with the given name.
Node element(const char16_t* name) { return std::make_shared<XMLNode>(name); }

// An element named p with children named by the letters of names.
Node withChildren(std::u16string_view names) {
  // addChild with no index appends, so the children keep the order of the letters.
  Node parent = element(u"p");
  for (char16_t c : names) parent->addChild(element(std::u16string(1, c).c_str()));
  return parent;
}

// The names of the children in ring order from the first, as one text.
std::u16string childNames(const Node& parent) {
  // Walks next links until it comes back to the first child; a parent with no children gives empty
  // text.
  std::u16string out;
  Node first = parent->getChild();
  if (!first) return out;
  Node c = first;
  do {
    out += *c->getName();
    c = c->getNext();
  } while (c != first);
  return out;
}

// The same walked backwards from the last child.
std::u16string childNamesBackwards(const Node& parent) {
  // Starts at the last child and follows prev links, inserting each first name unit at the front,
  // so the result reads in forward order.
  std::u16string out;
  Node last = parent->getChild(-1);
  if (!last) return out;
  Node c = last;
  do {
    out.insert(out.begin(), (*c->getName())[0]);
    c = c->getPrev();
  } while (c != last);
  return out;
}

// Clone makes a new object with the same value, which lets the deep copy test see that the object
// is copied rather than shared.
struct Payload : XMLObject {
  explicit Payload(int v) : value(v) {}
  std::shared_ptr<XMLObject> Clone() const override { return std::make_shared<Payload>(value); }
  int value;
};

}  // namespace

// A new element is its own next and prev, has no children or parent, has height 0, and has no
// attribute table or data; a nameless element has an absent name.
TEST(XMLNodeTest, NewElementIsARingOfOne) {
  Node e = element(u"a");
  EXPECT_EQ(e->getNext(), e);
  EXPECT_EQ(e->getPrev(), e);
  EXPECT_EQ(e->countChildren(), 0);
  EXPECT_EQ(e->getChild(), nullptr);
  EXPECT_EQ(e->getChild(0), nullptr);
  EXPECT_EQ(e->getChild(-1), nullptr);
  EXPECT_EQ(e->getHeight(), 0);
  EXPECT_EQ(e->getAttributes(), std::nullopt);
  EXPECT_EQ(e->getParent(), nullptr);
  EXPECT_EQ(e->getData(), std::nullopt);
  EXPECT_EQ(e->getName(), u"a");
  EXPECT_EQ(std::make_shared<XMLNode>()->getName(), std::nullopt);
}

// Any negative index reaches the last child (-1 and -5 both give c), while an index at or past the
// count gives null. indexOf gives -1 for a non-child or null, and height counts ancestors: 1 for a
// child, 2 for a grandchild.
TEST(XMLNodeTest, ChildAccessByIndexAndRing) {
  Node p = withChildren(u"abc");
  Node a = p->getChild(0), b = p->getChild(1), c = p->getChild(2);
  EXPECT_EQ(p->countChildren(), 3);
  EXPECT_EQ(p->getChild(), a);
  EXPECT_EQ(p->getChild(-5), c);
  EXPECT_EQ(p->getChild(-1), c);
  EXPECT_EQ(p->getLastChild(), c);
  EXPECT_EQ(p->getChild(3), nullptr);
  EXPECT_EQ(p->getChild(std::numeric_limits<int32_t>::max()), nullptr);
  EXPECT_EQ(c->getNext(), a);
  EXPECT_EQ(a->getPrev(), c);
  EXPECT_EQ(b->getNext(), c);
  EXPECT_EQ(p->indexOf(c), 2);
  EXPECT_EQ(p->indexOf(element(u"x")), -1);
  EXPECT_EQ(p->indexOf(Node()), -1);
  EXPECT_EQ(b->getHeight(), 1);
  EXPECT_EQ(b->getParent(), p);
  Node grandchild = element(u"g");
  b->addChild(grandchild);
  EXPECT_EQ(grandchild->getHeight(), 2);
}

// Indexes from 0 to the count insert before that position; larger or negative indexes append. For
// example, 9 and -7 into "ab" both give "abx", and any index into an empty list gives "x".
TEST(XMLNodeTest, InsertAtEveryIndex) {
  struct Case {
    int32_t index;
    std::u16string into;
    std::u16string result;
  };
  const Case cases[] = {
      {0, u"ab", u"xab"}, {1, u"ab", u"axb"}, {2, u"ab", u"abx"}, {9, u"ab", u"abx"},  {-1, u"ab", u"abx"},
      {-7, u"ab", u"abx"}, {5, u"", u"x"},    {0, u"", u"x"},     {-1, u"", u"x"},     {1, u"a", u"ax"},
  };
  // Each case checks both ring directions and that the new child's parent and index agree.
  for (const auto& c : cases) {
    Node p = withChildren(c.into);
    Node x = element(u"x");
    p->addChild(x, c.index);
    EXPECT_EQ(childNames(p), c.result) << c.index << " into " << Text::toUtf8(c.into);
    EXPECT_EQ(childNamesBackwards(p), c.result);
    EXPECT_EQ(x->getParent(), p);
    EXPECT_EQ(p->getChild(p->indexOf(x)), x);
  }
  Node p = withChildren(u"ab");
  p->addChild(element(u"x"));
  EXPECT_EQ(childNames(p), u"abx");
}

// A negative index removes the last child, while an index past the end, or any index into an empty
// list, returns null and leaves the list as it was.
TEST(XMLNodeTest, RemoveChildren) {
  struct Case {
    std::u16string from;
    int32_t index;
    std::u16string result;
    std::u16string removed;
  };
  const Case cases[] = {
      {u"abc", 0, u"bc", u"a"}, {u"abc", 2, u"ab", u"c"}, {u"abc", 1, u"ac", u"b"},  {u"a", 0, u"", u"a"},
      {u"abc", -1, u"ab", u"c"}, {u"abc", 3, u"abc", u""}, {u"", 0, u"", u""},
  };
  for (const auto& c : cases) {
    Node p = withChildren(c.from);
    Node removed = p->removeChild(c.index);
    EXPECT_EQ(childNames(p), c.result);
    EXPECT_EQ(childNamesBackwards(p), c.result);
    // A null result is compared as an empty name.
    EXPECT_EQ(removed ? *removed->getName() : u"", c.removed);
  }

  Node p = withChildren(u"abc");
  Node a = p->getChild(0), b = p->getChild(1), c = p->getChild(2);
  // Removing null changes nothing.
  p->removeChild(Node());
  EXPECT_EQ(childNames(p), u"abc");
  p->removeChild(b);
  EXPECT_EQ(childNames(p), u"ac");
  EXPECT_EQ(p->getChild(1), c);
  // The unlinked element keeps its parent link and former neighbours.
  EXPECT_EQ(b->getParent(), p);
  EXPECT_EQ(b->getNext(), c);
  EXPECT_EQ(b->getPrev(), a);
  EXPECT_EQ(p->indexOf(b), -1);
  // Removing an element that is no child changes nothing.
  p->removeChild(b);
  p->removeChild(element(u"z"));
  EXPECT_EQ(childNames(p), u"ac");
  // The first and last helpers, by name and by attribute.
  p = withChildren(u"abcd");
  // Removal by name takes the first child with that name. Removal by attribute needs both the name
  // and the value to match, so "w" finds nothing while "v" removes b.
  EXPECT_EQ(*p->removeFirstChild()->getName(), u"a");
  EXPECT_EQ(*p->removeLastChild()->getName(), u"d");
  EXPECT_EQ(*p->removeChild(u"c")->getName(), u"c");
  EXPECT_EQ(p->removeChild(u"c"), nullptr);
  p->getChild()->addAttribute(u"k", u"v");
  EXPECT_EQ(p->removeChildByAttribute(u"k", u"w"), nullptr);
  EXPECT_EQ(*p->removeChildByAttribute(u"k", u"v")->getName(), u"b");
  EXPECT_EQ(p->countChildren(), 0);
}

// setChild with an existing child turns the ring so that child comes first: c in "abcd" gives
// "cdab", with the count unchanged.
TEST(XMLNodeTest, SetChildTurnsTheRing) {
  Node p = withChildren(u"abcd");
  Node c = p->getChild(2);
  p->setChild(c);
  EXPECT_EQ(childNames(p), u"cdab");
  EXPECT_EQ(childNamesBackwards(p), u"cdab");
  EXPECT_EQ(p->countChildren(), 4);
  EXPECT_EQ(p->indexOf(c), 0);

  Node b = p->getChild(3);
  // Setting null empties the list without clearing the former children's parent links.
  p->setChild(Node());
  EXPECT_EQ(p->countChildren(), 0);
  EXPECT_EQ(b->getParent(), p);  // the former children keep their parent links

  Node x = element(u"x");
  p = withChildren(u"ab");
  // A new element set as child replaces every existing child.
  p->setChild(x);
  EXPECT_EQ(childNames(p), u"x");
  EXPECT_EQ(x->getParent(), p);
}

// Adding another parent's child takes it out of the old ring first; adding one of its own children
// again moves it to the new index.
TEST(XMLNodeTest, MovingAnElementUnlinksItFromItsOldParent) {
  Node p = withChildren(u"abc");
  Node q = withChildren(u"xy");
  Node b = p->getChild(1);
  q->addChild(b, 1);
  EXPECT_EQ(childNames(p), u"ac");
  EXPECT_EQ(childNames(q), u"xby");
  EXPECT_EQ(b->getParent(), q);
  // Adding a child again moves it within the list.
  q->addChild(b);
  EXPECT_EQ(childNames(q), u"xyb");
  q->addChild(b, 0);
  EXPECT_EQ(childNames(q), u"bxy");
  // setChild of another parent's child takes it over as the only child.
  Node a = p->getChild(0);
  q->setChild(a);
  EXPECT_EQ(childNames(q), u"a");
  EXPECT_EQ(childNames(p), u"c");
}

// Each attempt to place p, or an ancestor of g, under itself or under one of its own descendants
// is refused, whether through addChild or setChild. The tree stays as built.
TEST(XMLNodeTest, ATreeCannotOwnItself) {
  Node p = withChildren(u"ab");
  Node a = p->getChild(0);
  Node g = element(u"g");
  a->addChild(g);
  p->addChild(p);
  a->addChild(p);
  g->addChild(p, 0);
  g->addChild(a);
  g->setChild(p);
  p->setChild(p);
  EXPECT_EQ(childNames(p), u"ab");
  EXPECT_EQ(childNames(a), u"g");
  EXPECT_EQ(g->countChildren(), 0);
  EXPECT_EQ(p->getParent(), nullptr);
}

// Height counts each distinct ancestor once, so a loop of parent links still gives a finite
// result.
TEST(XMLNodeTest, HeightCountsEachAncestorOnceEvenAlongALoop) {
  // x keeps its parent link to p after the removal; p then becomes x's child, so
  // the parent links run p -> x -> p.
  Node p = element(u"p");
  Node x = element(u"x");
  p->addChild(x);
  p->removeChild(x);
  x->addChild(p);
  // From p the links reach x and then p itself, giving 2.
  EXPECT_EQ(p->getHeight(), 2);  // x, and p itself through the loop
  EXPECT_EQ(x->getHeight(), 2);
  Node y = element(u"y");
  y->setParent(p);
  EXPECT_EQ(y->getHeight(), 2);  // p and x
  Node self = element(u"s");
  self->setParent(self);
  // An element that is its own parent has height 1.
  EXPECT_EQ(self->getHeight(), 1);
}

// Lookups take the first attribute whose name matches exactly, with case mattering. setAttribute
// changes only the first match and does nothing when there is none, removeAttribute removes the
// first match and returns its value, and setOrAddAttribute appends when the name is missing.
TEST(XMLNodeTest, AttributeLookUpsTakeTheFirstMatch) {
  Node e = element(u"e");
  e->addAttribute(u"a", u"1");
  e->addAttribute(u"b", u"2");
  e->addAttribute(u"a", u"3");
  EXPECT_EQ(e->getAttribute(u"a"), u"1");
  e->setAttribute(u"a", u"9");
  EXPECT_EQ(e->getAttributes(), (XMLNode::AttributeTable{{u"a", u"9"}, {u"b", u"2"}, {u"a", u"3"}}));
  EXPECT_EQ(e->removeAttribute(u"a"), u"9");
  EXPECT_EQ(e->getAttributes(), (XMLNode::AttributeTable{{u"b", u"2"}, {u"a", u"3"}}));
  EXPECT_EQ(e->getAttribute(u"a"), u"3");
  e->setAttribute(u"c", u"0");
  EXPECT_EQ(e->getAttribute(u"c"), std::nullopt);
  e->setOrAddAttribute(u"c", u"0");
  e->setOrAddAttribute(u"b", u"5");
  EXPECT_EQ(e->getAttributes(), (XMLNode::AttributeTable{{u"b", u"5"}, {u"a", u"3"}, {u"c", u"0"}}));
  EXPECT_EQ(e->removeAttribute(u"zz"), std::nullopt);
  e->setAttributeName(u"a", u"A");
  EXPECT_EQ(e->getAttribute(u"a"), std::nullopt);
  EXPECT_EQ(e->getAttribute(u"A"), u"3");
  EXPECT_EQ(e->getAttribute(u"B"), std::nullopt);  // case matters
}

// The first entry with a name decides the result even when its value is absent. setOrAddAttribute
// treats that entry as missing and appends, and removeAttribute takes it out, which reveals
// "later".
TEST(XMLNodeTest, AnAbsentValueCountsAsMissing) {
  Node e = element(u"e");
  e->addAttribute(u"a", std::nullopt);
  e->addAttribute(u"a", u"later");
  EXPECT_EQ(e->getAttribute(u"a"), std::nullopt);  // the first one with the name decides
  // The int reader gives int32 minimum when the value is absent.
  EXPECT_EQ(e->getIntAttribute(u"a"), std::numeric_limits<int32_t>::min());
  e->setOrAddAttribute(u"a", u"x");  // appends a third "a"
  EXPECT_EQ(e->getAttributes()->size(), 3u);
  EXPECT_EQ(e->removeAttribute(u"a"), std::nullopt);
  EXPECT_EQ(e->getAttribute(u"a"), u"later");
}

// addAttributes with nullopt does nothing and otherwise appends in order; setAttributes replaces
// the whole table or clears it to absent.
TEST(XMLNodeTest, AttributeTables) {
  Node e = element(u"e");
  e->addAttribute(u"x", u"0");
  e->addAttributes(std::nullopt);
  e->addAttributes(XMLNode::AttributeTable{{u"a", u"1"}, {u"b", std::nullopt}});
  EXPECT_EQ(e->getAttributes(), (XMLNode::AttributeTable{{u"x", u"0"}, {u"a", u"1"}, {u"b", std::nullopt}}));
  e->setAttributes(XMLNode::AttributeTable{{u"c", u"3"}});
  EXPECT_EQ(e->getAttributes(), (XMLNode::AttributeTable{{u"c", u"3"}}));
  e->setAttributes(std::nullopt);
  EXPECT_EQ(e->getAttributes(), std::nullopt);
}

// The integer readers accept only an optional sign followed by ASCII decimal digits over the whole
// text. Anything else, an out-of-range value or a missing attribute gives the type's minimum, so
// "-2147483648" as an int cannot be told apart from that sentinel.
TEST(XMLNodeTest, TypedAttributeReaders) {
  constexpr int32_t kNoInt = std::numeric_limits<int32_t>::min();
  constexpr int64_t kNoLong = std::numeric_limits<int64_t>::min();
  struct Case {
    std::u16string value;
    int32_t asInt;
    int64_t asLong;
  };
  const Case cases[] = {
      {u"42", 42, 42},
      {u"+42", 42, 42},
      {u"-0", 0, 0},
      {u"-2147483648", kNoInt, -2147483648LL},
      {u"2147483647", 2147483647, 2147483647},
      {u"2147483648", kNoInt, 2147483648LL},
      {u" 42", kNoInt, kNoLong},
      {u"42 ", kNoInt, kNoLong},
      {u"4.2", kNoInt, kNoLong},
      {u"0x10", kNoInt, kNoLong},
      {u"", kNoInt, kNoLong},
      {u"-", kNoInt, kNoLong},
      {u"9223372036854775807", kNoInt, 9223372036854775807LL},
      {u"9223372036854775808", kNoInt, kNoLong},
      {u"\uff14\uff12", kNoInt, kNoLong},  // full-width digits are no digits
  };
  for (const auto& c : cases) {
    Node e = element(u"e");
    e->addAttribute(u"n", c.value);
    EXPECT_EQ(e->getIntAttribute(u"n"), c.asInt) << Text::toUtf8(c.value);
    EXPECT_EQ(e->getLongAttribute(u"n"), c.asLong) << Text::toUtf8(c.value);
  }
  Node e = element(u"e");
  EXPECT_EQ(e->getIntAttribute(u"n"), kNoInt);
  EXPECT_EQ(e->getLongAttribute(u"n"), kNoLong);
}

// Only "true" and "True" read as true, and a missing attribute reads as false.
TEST(XMLNodeTest, BooleanAndDoubleReaders) {
  struct Case {
    std::u16string value;
    bool asBool;
  };
  const Case bools[] = {{u"true", true}, {u"True", true}, {u"TRUE", false}, {u"1", false}, {u"", false},
                        {u"true ", false}};
  for (const auto& c : bools) {
    Node e = element(u"e");
    e->addAttribute(u"b", c.value);
    EXPECT_EQ(e->getBooleanAttribute(u"b"), c.asBool) << Text::toUtf8(c.value);
  }
  EXPECT_FALSE(element(u"e")->getBooleanAttribute(u"b"));

  // The double reader allows surrounding blanks, a sign, a bare leading or trailing point and an
  // exponent, and "1e400" gives HUGE_VAL. Hex, NaN, empty or malformed text give denorm_min,
  // 4.9E-324.
  const double kNone = std::numeric_limits<double>::denorm_min();
  struct DoubleCase {
    std::u16string value;
    double asDouble;
  };
  const DoubleCase doubles[] = {
      {u"1.5", 1.5},   {u" -2.5e3 ", -2500}, {u"+.5", 0.5},  {u"7.", 7},    {u"1E2", 100}, {u"1e400", HUGE_VAL},
      {u"abc", kNone}, {u"", kNone},         {u".", kNone},  {u"1e", kNone}, {u"0x1", kNone}, {u"NaN", kNone},
      {u"1.5.2", kNone},
  };
  for (const auto& c : doubles) {
    Node e = element(u"e");
    e->addAttribute(u"d", c.value);
    EXPECT_EQ(e->getDoubleAttribute(u"d"), c.asDouble) << Text::toUtf8(c.value);
  }
  EXPECT_EQ(element(u"e")->getDoubleAttribute(u"d"), kNone);
  EXPECT_EQ(kNone, 4.9E-324);
}

// findChild takes the first child with the name. findChildByAttribute passes over absent values.
// findChildByAttributes needs every name and value pair to match: empty lists match the first
// child, and absent names match nothing.
TEST(XMLNodeTest, FindChildren) {
  Node p = withChildren(u"abcb");
  Node b1 = p->getChild(1);
  Node b2 = p->getChild(3);
  b1->addAttribute(u"k", std::nullopt);
  b2->addAttribute(u"k", u"v");
  b2->addAttribute(u"m", u"w");
  EXPECT_EQ(p->findChild(u"b"), b1);
  EXPECT_EQ(p->findChild(u"B"), nullptr);
  EXPECT_EQ(p->findChildByAttribute(u"k", u"v"), b2);  // passes over the absent value
  EXPECT_EQ(p->findChildByAttribute(u"k", u"x"), nullptr);
  using Texts = std::vector<std::u16string>;
  EXPECT_EQ(p->findChildByAttributes(Texts{}, Texts{}), p->getChild());
  EXPECT_EQ(p->findChildByAttributes(Texts{u"k", u"m"}, Texts{u"v", u"w"}), b2);
  EXPECT_EQ(p->findChildByAttributes(Texts{u"k", u"m"}, Texts{u"v", u"x"}), nullptr);
  EXPECT_EQ(p->findChildByAttributes(std::nullopt, Texts{}), nullptr);
  Node empty = element(u"e");
  EXPECT_EQ(empty->findChild(u"a"), nullptr);
  EXPECT_EQ(empty->findChildByAttributes(Texts{}, Texts{}), nullptr);
}

// The copy is detached and a ring of one. It carries equal attributes (absent ones too), its data
// and its whole subtree with parent links pointing into the copy, and a distinct object made
// through Clone. Changes to the copy leave the source unchanged, and copying null gives a nameless
// empty node.
TEST(XMLNodeTest, DeepCopyIsIndependent) {
  Node p = withChildren(u"abc");
  Node b = p->getChild(1);
  b->addAttribute(u"k", u"v");
  b->addAttribute(u"gone", std::nullopt);
  b->setData(u"text");
  b->setObject(std::make_shared<Payload>(7));
  b->addChild(element(u"x"));
  b->getChild()->addChild(element(u"y"));

  Node copy = XMLNode::copy(b);
  EXPECT_EQ(copy->getParent(), nullptr);
  EXPECT_EQ(copy->getNext(), copy);
  EXPECT_EQ(copy->getPrev(), copy);
  EXPECT_EQ(copy->getAttributes(), b->getAttributes());
  EXPECT_EQ(copy->getData(), u"text");
  EXPECT_EQ(copy->getChild()->getChild()->getName(), u"y");
  EXPECT_EQ(copy->getChild()->getParent(), copy);
  ASSERT_NE(copy->getObject(), nullptr);
  EXPECT_NE(copy->getObject(), b->getObject());
  EXPECT_EQ(std::static_pointer_cast<Payload>(copy->getObject())->value, 7);

  copy->setAttribute(u"k", u"changed");
  copy->getChild()->addChild(element(u"z"));
  copy->removeChild(0);
  EXPECT_EQ(b->getAttribute(u"k"), u"v");
  EXPECT_EQ(b->countChildren(), 1);
  EXPECT_EQ(b->getChild()->countChildren(), 1);

  Node none = XMLNode::copy(Node());
  EXPECT_EQ(none->getName(), std::nullopt);
  EXPECT_EQ(none->countChildren(), 0);
}

// equals and compareTo look only at the start tag, so children do not matter beyond whether the
// tag is self-closing. "<a k=\"1\">" against "<a k=\"1\"/>" differs first at '>' against '/'.
// compareText gives the difference of the first unequal units, compared by unit value and
// case-sensitive, or else the length difference: "ab" against "abcd" gives -2. equals with text
// compares the name, and a nameless node does not equal "".
TEST(XMLNodeTest, CompareAndEquals) {
  Node a = element(u"a");
  a->addAttribute(u"k", u"1");
  Node b = element(u"a");
  b->addAttribute(u"k", u"1");
  b->addChild(element(u"child"));
  Node c = element(u"a");
  c->addAttribute(u"k", u"1");
  c->addChild(element(u"other"));
  // Two elements with the same start tag are equal even when their children differ.
  EXPECT_TRUE(b->equals(c));
  EXPECT_FALSE(a->equals(b));  // <a k="1"/> against <a k="1">
  EXPECT_EQ(b->compareTo(c), 0);
  EXPECT_EQ(b->compareTo(a), '>' - '/');
  EXPECT_EQ(a->compareTo(u"<a k=\"1\"/>"), 0);
  EXPECT_EQ(a->compareTo(u"<a k=\"1\"/>x"), -1);
  EXPECT_TRUE(a->equals(u"a"));
  EXPECT_FALSE(a->equals(u"A"));
  EXPECT_FALSE(std::make_shared<XMLNode>()->equals(u""));
  EXPECT_LT(XMLNode::compareText(u"10", u"9"), 0);
  EXPECT_LT(XMLNode::compareText(u"Z", u"a"), 0);
  EXPECT_EQ(XMLNode::compareText(u"ab", u"abcd"), -2);
  EXPECT_EQ(XMLNode::compareText(u"\uffff", u"a"), 0xFFFF - 'a');
}

// Each depth level adds two blanks and a negative depth adds none. No data and no children give a
// self-closing tag, while empty data gives an open and close pair. Data and attribute values are
// escaped but names are not, absent values are skipped, and an element with children prints only
// its start tag, without its data.
TEST(XMLNodeTest, ElementTextForms) {
  struct Case {
    std::function<Node()> make;
    int32_t depth;
    std::u16string text;
  };
  const Case cases[] = {
      {[] { return element(u"e"); }, 0, u"<e/>"},
      {[] { return element(u"e"); }, 2, u"    <e/>"},
      {[] { return element(u"e"); }, -3, u"<e/>"},
      {[] {
         Node e = element(u"e");
         e->setData(u"");
         return e;
       },
       0, u"<e></e>"},
      {[] {
         Node e = element(u"e");
         e->setData(u"a<b \u00e9");
         e->addAttribute(u"k", u"\"=&");
         e->addAttribute(u"skip", std::nullopt);
         e->addAttribute(u"n&", u"");
         return e;
       },
       1, u"  <e k=\"&quot;&equal;&amp;\" n&=\"\">a&lt;b &#233;</e>"},
      {[] {
         Node e = element(u"e");
         e->setData(u"not written");
         e->addChild(element(u"c"));
         return e;
       },
       0, u"<e>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.make()->toString(c.depth), c.text);
  }
  EXPECT_EQ(element(u"e")->toString(), u"<e/>");
}
