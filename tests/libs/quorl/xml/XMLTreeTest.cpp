/*
 * Tests reading and writing XMLTree documents. describe renders a subtree compactly, so whole
 * trees compare as strings. A hand-built tree must write exactly kExample and parse back to the
 * same structure. Text and attributes with markup characters and non-ASCII characters must survive
 * repeated write and read rounds, and a table fixes how the parser treats malformed input. Later
 * tests cover the writer's layout, deep copies made by construction and assignment, setRoot taking
 * an element without copying it, and elements that outlive their document.
 */
#include "libs/quorl/xml/XMLTree.hpp"

#include <gtest/gtest.h>

#include "support/LogCapture.hpp"
#include "libs/quorl/util/Text.hpp"

using libs::quorl::util::Debugger;
using libs::quorl::util::Text;
using libs::quorl::xml::XMLNode;
using libs::quorl::xml::XMLTree;
using Node = std::shared_ptr<XMLNode>;

namespace {

// The written form uses two blanks of indentation per level and ends every line with a line feed.
// "ë" appears as &#235; and "<" in text as &lt;.
const std::u16string kExample =
    u"<list name=\"User list\">\n"
    u"  <user userid=\"20130101T120000M001\" username=\"Zo&#235;\"/>\n"
    u"  <note>a&lt;b</note>\n"
    u"  <flag></flag>\n"
    u"</list>\n";

// A compact description of a tree for comparisons: name, [attr=value...],
// (text) or ~ for an absent text, {children}. Absent values show as "?".
std::u16string describe(const Node& e) {
  // A failed parse has no root, and it shows as "none".
  if (!e) return u"none";
  std::u16string out = e->getName().value_or(u"?");
  for (const auto& a : e->attributeList()) {
    out += u" " + a.getName().value_or(u"?") + u"=" + a.getValue().value_or(u"?");
  }
  // Absent text adds nothing and empty text adds "()", which is how "<a/>" and "<a></a>" differ in
  // the table.
  if (e->getData()) out += u"(" + *e->getData() + u")";
  if (e->countChildren() > 0) {
    out += u"{";
    // Each child is written recursively and followed by ";".
    for (const auto& c : e->children()) out += describe(c) + u";";
    out += u"}";
  }
  return out;
}

std::u16string describe(const std::u16string& text) { return describe(XMLTree(text).getRoot()); }

}  // namespace

TEST(XMLTreeTest, WorkedExampleReadsAndWritesBack) {
  Node list = std::make_shared<XMLNode>(u"list");
  list->addAttribute(u"name", u"User list");
  Node user = std::make_shared<XMLNode>(u"user");
  user->addAttribute(u"userid", u"20130101T120000M001");
  user->addAttribute(u"username", u"Zo\u00eb");
  Node note = std::make_shared<XMLNode>(u"note");
  note->setData(u"a<b");
  Node flag = std::make_shared<XMLNode>(u"flag");
  // Empty but present text makes the writer emit <flag></flag> rather than <flag/>.
  flag->setData(u"");
  list->addChild(user);
  list->addChild(note);
  list->addChild(flag);
  XMLTree built;
  built.setRoot(list);
  EXPECT_EQ(built.toString(), kExample);

  XMLTree parsed(kExample);
  EXPECT_EQ(describe(parsed.getRoot()), describe(list));
  EXPECT_EQ(parsed.getRoot()->findChild(u"user")->getAttribute(u"username"), u"Zo\u00eb");
  // After reading, the flag holds empty text, not absent text.
  EXPECT_EQ(parsed.getRoot()->findChild(u"flag")->getData(), u"");
  EXPECT_EQ(parsed.toString(), kExample);
}

TEST(XMLTreeTest, ElementTextSurvivesRepeatedWritesAndReads) {
  // Mixes markup characters, quotes, tabs, CR LF, blanks at both ends, a character outside the BMP
  // (a surrogate pair) and a literal "&amp;" that must be escaped again.
  const std::u16string text = u"  a<b>&c\"=\n\ttabs\r\n  \u00e9\U0001F600 &amp; ";
  Node root = std::make_shared<XMLNode>(u"r");
  root->setData(text);
  root->addAttribute(u"v", text);
  std::u16string written = XMLTree(root).toString();
  for (int round = 0; round < 3; ++round) {
    XMLTree tree(written);
    ASSERT_NE(tree.getRoot(), nullptr);
    EXPECT_EQ(tree.getRoot()->getData(), text);
    EXPECT_EQ(tree.getRoot()->getAttribute(u"v"), text);
    // Writing is stable: text read from a write writes back identically.
    EXPECT_EQ(tree.toString(), written);
    written = tree.toString();
  }
}

TEST(XMLTreeTest, ParserQuirks) {
  struct Case {
    const char* what;
    std::u16string text;
    std::u16string tree;
  };
  const Case cases[] = {
      {"blanks before the first tag", u"  \n\txx <a/>", u"a"},
      {"empty-element tag", u"<a/>", u"a"},
      {"start and end tag give the empty text", u"<a></a>", u"a()"},
      {"text", u"<a>hi there</a>", u"a(hi there)"},
      {"second root ignored", u"<a/><b/>", u"a"},
      {"anything after the root ignored", u"<a></a>junk<b>", u"a()"},
      {"attributes", u"<a x=\"1\" y=\"\"/>", u"a x=1 y="},
      {"repeated attribute names kept", u"<a x=\"1\" x=\"2\"/>", u"a x=1 x=2"},
      {"no blank between attributes", u"<a x=\"1\"y=\"2\"/>", u"none"},
      {"XML declaration", u"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>", u"none"},
      {"declaration without attributes", u"<?xml?><a/>", u"?xml?{a;}"},
      {"blank before the closing >", u"<a x=\"1\" ><b k=\"v\"/></a>", u"a x=1 ><b k=v"},
      {"blank after the name", u"<a ><b/></a>", u"a"},
      {"single quotes skip to the next double quote", u"<a x='1' y=\"2\"/>", u"a x=2"},
      {"line feed first in a value is skipped", u"<a v=\"\nx\"/>", u"a v=x"},
      {"line feed later in a value stays", u"<a v=\"x\ny\"/>", u"a v=x\ny"},
      {"line feed in a tag name joins it", u"<ab\ncd/>", u"abcd"},
      {"line feeds around attributes", u"<a\n x\n=\n\"1\"\n/>", u"a x=1"},
      {"line feeds in text stay", u"<a>\nx\n</a>", u"a(\nx\n)"},
      {"mixed content", u"<a>hello<b/></a>", u"a{b;}"},
      {"text after the last child ignored", u"<a><b/>tail</a>", u"a{b;}"},
      {"closing tag with another name", u"<a><b></c>x</a>", u"a{b();}"},
      {"begins with a closing tag", u"</a><b/>", u"none"},
      {"ends inside a closing tag", u"<a><b>t</b", u"a{b(t);}"},
      {"unclosed elements stay", u"<a><b><c/>", u"a{b{c;};}"},
      {"text without a closing tag dropped", u"<a>text", u"a"},
      {"start tag name to the end", u"<a><bcd", u"a"},
      {"start tag name at the very end", u"<abc", u"none"},
      {"value to the end", u"<a x=\"1", u"a"},
      {"attribute followed by line feeds only", u"<a x=\"1\"\n\n", u"a"},
      {"undecodable value is absent", u"<a x=\"AT&T\" y=\"2\"/>", u"a x=? y=2"},
      {"undecodable text is absent", u"<a>AT&T</a>", u"a"},
      {"entities decoded", u"<a x=\"&lt;&#233;\">&quot;&#65;</a>", u"a x=<\u00e9(\"A)"},
      {"names not decoded", u"<a&amp; b&lt;=\"1\"/>", u"a&amp; b&lt;=1"},
      {"blank before the equals sign joins the name", u"<a x =\"1\"/>", u"a x =1"},
      {"less-than and line feed before a slash", u"<a>t<\n/a>", u"a"},
      {"carriage returns and tabs are ordinary", u"<a\r>", u"a\r"},
      {"comment becomes the root", u"<!-- note --><a/>", u"!--"},
      {"empty text", u"", u"none"},
      {"no tag", u"just text", u"none"},
      {"lone less-than", u"<", u"none"},
      {"double less-than", u"<<a/>", u"<a"},
      {"slash ends any start tag", u"<a/x<b/>", u"a"},
      {"unquoted value", u"<a x=1 y=\"2\"/>", u"a x=2"},
  };
  // Silences the entity-decoding messages that undecodable cases such as "AT&T" produce.
  LogCapture quiet(Debugger::SILENT);
  for (const auto& c : cases) {
    EXPECT_EQ(Text::toUtf8(describe(c.text)), Text::toUtf8(c.tree)) << c.what;
  }
}

TEST(XMLTreeTest, AttributeValueStartingWithALineFeedReadsBack) {
  Node root = std::make_shared<XMLNode>(u"r");
  root->addAttribute(u"v", u"\nx\n");
  std::u16string written = XMLTree(root).toString();
  // A leading line feed is written as &#10; because the parser drops a line feed that comes first
  // in a value; the later one stays literal.
  EXPECT_EQ(written, u"<r v=\"&#10;x\n\"/>\n");
  EXPECT_EQ(XMLTree(written).getRoot()->getAttribute(u"v"), u"\nx\n");
}

TEST(XMLTreeTest, ParserLogsOnlyThroughEntityDecoding) {
  // FLOOD captures every message. Malformed structure logs nothing; only a value that entity
  // decoding rejects does.
  LogCapture log(Debugger::FLOOD);
  XMLTree good(std::u16string(u"<a x=\"1\"><b/>junk</c>"));
  XMLTree broken(std::u16string(u"<a x=\"1\"y=\"2\"/>"));
  EXPECT_EQ(log.text(), "");
  XMLTree undecodable(std::u16string(u"<a x=\"AT&T\"/>"));
  EXPECT_EQ(log.text(), "XMLTree.parseEntities failed to parse:\nAT&T\n");
}

TEST(XMLTreeTest, WriterLayout) {
  Node root = std::make_shared<XMLNode>(u"r");
  Node a = std::make_shared<XMLNode>(u"a");
  Node b = std::make_shared<XMLNode>(u"b");
  root->addChild(a);
  root->addChild(b);
  a->addChild(std::make_shared<XMLNode>(u"a1"));
  // Text of an element that has children is not written.
  a->setData(u"dropped because a has children");
  b->setData(u"x");
  // An attribute with an absent value is left out of the output.
  b->addAttribute(u"gone", std::nullopt);
  b->addAttribute(u"k", u"\u00e9");
  XMLTree tree;
  tree.setRoot(root);
  EXPECT_EQ(tree.toString(),
            u"<r>\n"
            u"  <a>\n"
            u"    <a1/>\n"
            u"  </a>\n"
            u"  <b k=\"&#233;\">x</b>\n"
            u"</r>\n");
  // A root that still sits in a ring is written with its siblings after it, and
  // reading back keeps the first.
  XMLTree middle;
  // b is still linked to a in the root's ring, so the writer emits b and then a at the top level.
  middle.setRoot(b);
  EXPECT_EQ(middle.toString(), u"<b k=\"&#233;\">x</b>\n<a>\n  <a1/>\n</a>\n");
  EXPECT_EQ(describe(XMLTree(middle.toString()).getRoot()), u"b k=\u00e9(x)");
  // A default-constructed document and a document from absent text both write the empty string.
  EXPECT_EQ(XMLTree().toString(), u"");
  EXPECT_EQ(XMLTree(std::optional<std::u16string>()).toString(), u"");
}

TEST(XMLTreeTest, DocumentConstructorsCopyDeeply) {
  XMLTree source(kExample);
  XMLTree copy(source);
  copy.getRoot()->getChild()->setAttribute(u"username", u"changed");
  copy.getRoot()->removeChild(-1);
  // Changes to the copy do not reach the source, so the copy is deep.
  EXPECT_EQ(source.toString(), kExample);

  // Building from an element copies that element's subtree alone: the copy has no parent, is a new
  // object, and has no siblings, unlike the setRoot case above.
  XMLTree fromElement(source.getRoot()->getChild(1));
  EXPECT_EQ(fromElement.toString(), u"<note>a&lt;b</note>\n");
  EXPECT_EQ(fromElement.getRoot()->getParent(), nullptr);
  EXPECT_NE(fromElement.getRoot(), source.getRoot()->getChild(1));

  XMLTree assigned;
  assigned = source;
  // Assignment copies deeply as well, so the roots differ.
  EXPECT_NE(assigned.getRoot(), source.getRoot());
  EXPECT_EQ(assigned.toString(), kExample);

  XMLTree empty;
  EXPECT_EQ(XMLTree(empty).getRoot(), nullptr);
  EXPECT_EQ(XMLTree(Node()).getRoot(), nullptr);
}

TEST(XMLTreeTest, SetRootDoesNotCopyAndClearingKeepsTheElement) {
  XMLTree tree(kExample);
  Node root = tree.getRoot();
  tree.setRoot(nullptr);
  EXPECT_EQ(tree.getRoot(), nullptr);
  EXPECT_EQ(tree.toString(), u"");
  // Clearing the root only drops the document's hold; the local pointer keeps the element and its
  // children.
  EXPECT_EQ(root->countChildren(), 3);
  Node user = root->getChild();
  {
    XMLTree other(kExample);
    // setRoot stores the given pointer itself, and the old parsed root of other is dropped.
    other.setRoot(root);
    EXPECT_EQ(other.getRoot(), root);
  }
  // Destroying other leaves root's subtree intact, because the local pointers still hold it.
  EXPECT_EQ(user->getAttribute(u"userid"), u"20130101T120000M001");
}

TEST(XMLTreeTest, ElementsOutliveTheirDocument) {
  Node user;
  {
    XMLTree tree(kExample);
    user = tree.getRoot()->getChild();
  }
  EXPECT_EQ(user->getAttribute(u"username"), u"Zo\u00eb");
  // Once the document is gone, the element is detached: it has no parent, and its sibling ring
  // holds only itself.
  EXPECT_EQ(user->getParent(), nullptr);
  EXPECT_EQ(user->getNext(), user);
}
