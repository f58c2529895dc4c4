#ifndef LIBS_QUORL_XML_XMLTREE_HPP
#define LIBS_QUORL_XML_XMLTREE_HPP

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/quorl/xml/XMLNode.hpp"

namespace libs::quorl::xml {

// One XML document: a reference to its root element, or none for an empty
// document. The constructor from a text is the parser, toString the writer; both
// keep to the system's own subset of XML:
//
//   <list name="User list">
//     <user userid="20130101T120000M001" username="Zo&#235;"/>
//     <note>a&lt;b</note>
//   </list>
//
// Attribute values and element texts are entity-escaped (addEntities); names are
// taken and written as they stand. Text is kept only in elements without children.
// The parser never fails loudly: broken text gives the tree read so far, or an
// empty document after a parse error; callers test getRoot() for null.
//
// The searches and sorts walk a start element, everything under it, then its
// following siblings around its ring, each with everything under it.
//
// Not thread-safe: one thread at a time per document. The static entity helpers
// are pure and safe on any thread. Nothing here recurses along the nesting.
class XMLTree {
 public:
  using NodeList = std::vector<std::shared_ptr<XMLNode>>;

  // An empty document.
  XMLTree() = default;
  // Parses the text; none gives an empty document. Linear in the text's length.
  explicit XMLTree(const std::optional<std::u16string>& text);
  // A document whose root is a deep copy of the element; null gives an empty one.
  explicit XMLTree(const std::shared_ptr<XMLNode>& element);
  // Deep copies of another document's root.
  XMLTree(const XMLTree& other);
  XMLTree& operator=(const XMLTree& other);
  XMLTree(XMLTree&&) noexcept = default;
  XMLTree& operator=(XMLTree&&) noexcept = default;
  ~XMLTree() = default;

  // Parses a text without copying it first; the same as the text constructor.
  static XMLTree parse(std::u16string_view text);

  const std::shared_ptr<XMLNode>& getRoot() const { return root_; }
  // Makes the element the root without copying it; null empties the document and
  // leaves the former root alone.
  void setRoot(std::shared_ptr<XMLNode> root) { root_ = std::move(root); }

  // The document text: one element per line in document order, indented by two
  // blanks per level, each line ended by a line feed; the empty text for an empty
  // document. Siblings of the root (a root that is still in a ring) follow it at
  // depth 0.
  std::u16string toString() const;

  // --- entity escaping ---
  // Replaces " & < > = by &quot; &amp; &lt; &gt; &equal; and every code unit from
  // 128 up by &#N; (N decimal), so the result holds code units up to 127 only.
  static std::u16string addEntities(std::u16string_view text);
  // addEntities(text).size(), counted without making the text.
  static size_t escapedLength(std::u16string_view text);
  // Reverses addEntities: the five entities and &#N; with N a 32-bit decimal
  // integer (the code unit is its low 16 bits); other text between an ampersand
  // and the next semicolon is dropped; decoded text is never decoded again. None,
  // after logging "XMLTree.parseEntities failed to parse:\n" and the text at
  // ERROR, when an ampersand has no later semicolon or a numeric reference is no
  // such integer.
  static std::optional<std::u16string> parseEntities(std::u16string_view text);

  // --- searches (from the root, or static from any start element) ---
  // The first element of the walk with that name; null when none.
  std::shared_ptr<XMLNode> findNode(std::u16string_view name) const;
  static std::shared_ptr<XMLNode> findNode(const std::shared_ptr<XMLNode>& start, std::u16string_view name);
  // The first element of the walk whose attribute has the value; null when none.
  std::shared_ptr<XMLNode> findNodeByAttribute(std::u16string_view name, std::u16string_view value) const;
  static std::shared_ptr<XMLNode> findNodeByAttribute(const std::shared_ptr<XMLNode>& start,
                                                      std::u16string_view name, std::u16string_view value);
  // Every element of the walk with that name, in walk order.
  NodeList listNodesByName(std::u16string_view name) const;
  static NodeList listNodesByName(const std::shared_ptr<XMLNode>& start, std::u16string_view name);
  // Every element of the walk whose attribute has the value, in walk order.
  NodeList listNodesByAttribute(std::u16string_view name, std::u16string_view value) const;
  static NodeList listNodesByAttribute(const std::shared_ptr<XMLNode>& start, std::u16string_view name,
                                       std::u16string_view value);
  // Every element of the document in document order.
  NodeList toVector() const;

  // --- sorts: each element of the walk sorts its children (XMLNode) before the
  // walk descends into them ---
  void sortChildrenByAttribute(std::u16string_view name, bool descending = false);
  static void sortChildrenByAttribute(const std::shared_ptr<XMLNode>& start, std::u16string_view name,
                                      bool descending = false);
  void sortChildrenByNameAndAttribute(std::u16string_view name, bool descending = false);
  static void sortChildrenByNameAndAttribute(const std::shared_ptr<XMLNode>& start, std::u16string_view name,
                                             bool descending = false);

 private:
  // Calls visit on the start element, everything under it, then its following
  // siblings around its ring with everything under each; visit returns false to
  // stop. An element is visited before the walk descends into its children, so
  // visit may reorder them.
  template <typename Visit>
  static void walk(const std::shared_ptr<XMLNode>& start, Visit visit);

  std::shared_ptr<XMLNode> root_;
};

}  // namespace libs::quorl::xml

#endif
