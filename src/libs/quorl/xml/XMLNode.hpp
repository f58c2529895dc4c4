#ifndef LIBS_QUORL_XML_XMLNODE_HPP
#define LIBS_QUORL_XML_XMLNODE_HPP

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/quorl/xml/XMLAttribute.hpp"
#include "libs/quorl/xml/XMLObject.hpp"

namespace libs::quorl::xml {

class XMLTree;

// One element of a document: a name, attributes in the order they were added (a
// name may repeat), an optional text body, an optional payload, a parent link and
// an ordered list of children. Absent texts differ from empty ones.
//
// Elements are shared: make them with std::make_shared<XMLNode>(...) and pass them
// as std::shared_ptr<XMLNode>. A parent owns its children; the parent link is a
// weak reference, so a dropped tree frees itself, and an element stays valid while
// anything refers to it, also after it has been unlinked.
//
// The children form a ring of siblings: getNext() of the last child is the first,
// getPrev() of the first is the last, and an element that is no child (a new
// element, a root) is a ring of one whose neighbours are itself. The ring is kept
// as a list in the parent, so positional access is constant time; every operation
// behaves as on a ring. An unlinked element keeps its parent link and its former
// neighbours (getNext/getPrev) until it is added somewhere again.
//
// Look-ups by name take the first attribute (or child) in list order whose name
// equals the name exactly; an attribute whose value is absent counts as missing.
// Texts compare by UTF-16 code units.
//
// Not thread-safe: a tree is used by one thread at a time. Copying, writing,
// searching, sorting and destroying never recurse, so any nesting depth is fine.
class XMLNode : public std::enable_shared_from_this<XMLNode> {
 public:
  // Rows of (name, value), as getAttributes returns them.
  using AttributeTable = std::vector<std::pair<std::optional<std::u16string>, std::optional<std::u16string>>>;
  using Children = std::vector<std::shared_ptr<XMLNode>>;

  // An element without name, text, payload, attributes, parent or children.
  XMLNode() = default;
  // The same, named (an absent name stays absent).
  explicit XMLNode(std::optional<std::u16string> name) : name_(std::move(name)) {}
  // Frees the subtree without recursion; children still referred to elsewhere
  // survive as rings of one.
  ~XMLNode();

  XMLNode(const XMLNode&) = delete;
  XMLNode& operator=(const XMLNode&) = delete;

  // A deep copy: attributes, name, text, payload (through Clone) and all
  // descendants; no parent and no siblings. An absent source gives an empty element.
  static std::shared_ptr<XMLNode> copy(const std::shared_ptr<XMLNode>& source);
  static std::shared_ptr<XMLNode> copy(const XMLNode& source);

  // --- plain accessors ---
  const std::optional<std::u16string>& getName() const { return name_; }
  void setName(std::optional<std::u16string> name) { name_ = std::move(name); }
  const std::optional<std::u16string>& getData() const { return data_; }
  void setData(std::optional<std::u16string> data) { data_ = std::move(data); }
  const std::shared_ptr<XMLObject>& getObject() const { return object_; }
  void setObject(std::shared_ptr<XMLObject> object) { object_ = std::move(object); }
  std::shared_ptr<XMLNode> getParent() const { return parent_.lock(); }
  // Sets only the link; no list of children changes.
  void setParent(const std::shared_ptr<XMLNode>& parent) { parent_ = parent; }
  // Ring neighbours; the element itself when it is alone.
  std::shared_ptr<XMLNode> getNext() const;
  std::shared_ptr<XMLNode> getPrev() const;

  // --- attributes ---
  // Value of the first attribute with that name; none when there is none.
  std::optional<std::u16string> getAttribute(std::u16string_view name) const;
  // The same without copying; null when missing. Valid until the attributes change.
  const std::u16string* findAttribute(std::u16string_view name) const;
  // One row per attribute in list order; none (not an empty table) without attributes.
  std::optional<AttributeTable> getAttributes() const;
  // The attribute list itself, in order.
  const std::vector<XMLAttribute>& attributeList() const { return attributes_; }
  // An optional sign and decimal digits only, in range; else -2147483648.
  int32_t getIntAttribute(std::u16string_view name) const;
  // The same for 64 bits; else -9223372036854775808.
  int64_t getLongAttribute(std::u16string_view name) const;
  // A decimal floating-point number (sign, digits, fraction, exponent; blanks
  // around allowed); else 4.9E-324, the smallest positive double.
  double getDoubleAttribute(std::u16string_view name) const;
  // True exactly for "true" and "True".
  bool getBooleanAttribute(std::u16string_view name) const;
  // Appends, whether or not the name occurs already.
  void addAttribute(std::optional<std::u16string> name, std::optional<std::u16string> value);
  // Appends one attribute per row; none does nothing.
  void addAttributes(const std::optional<AttributeTable>& table);
  // Replaces all attributes by the rows; none leaves no attributes.
  void setAttributes(const std::optional<AttributeTable>& table);
  // Replaces the first attribute with that name in place; nothing when there is none.
  void setAttribute(std::u16string_view name, std::optional<std::u16string> value);
  // Renames the first attribute with that name; nothing when there is none.
  void setAttributeName(std::u16string_view oldName, std::optional<std::u16string> newName);
  // setAttribute when getAttribute finds a value, otherwise addAttribute (so an
  // attribute of that name with an absent value gets a second one appended).
  void setOrAddAttribute(std::u16string_view name, std::optional<std::u16string> value);
  // Removes the first attribute with that name and returns its value; none when none.
  std::optional<std::u16string> removeAttribute(std::u16string_view name);

  // --- children ---
  int32_t countChildren() const { return static_cast<int32_t>(children_.size()); }
  // The first child, or null.
  std::shared_ptr<XMLNode> getChild() const { return children_.empty() ? nullptr : children_.front(); }
  // Null without children; a negative index gives the last child, k >= 0 the child
  // at position k, or null when k is at least the number of children.
  std::shared_ptr<XMLNode> getChild(int32_t index) const;
  std::shared_ptr<XMLNode> getLastChild() const { return getChild(-1); }
  // Position of that very element among the children; -1 when it is none of them.
  int32_t indexOf(const std::shared_ptr<XMLNode>& child) const;
  // The children in order (the ring from the first child).
  const Children& children() const { return children_; }

  // Appends the element as the last child and makes this element its parent.
  void addChild(std::shared_ptr<XMLNode> child);
  // Inserts the element: index 0 makes it the first child, an index above 0 puts
  // it at that position (last when the index is at least the number of children),
  // a negative index appends it. An element that is a child elsewhere (here
  // included) is unlinked there first. Adding an absent element, this element or
  // one of its ancestors does nothing: it would make the tree own itself.
  void addChild(std::shared_ptr<XMLNode> child, int32_t index);
  // Unlinks the element from the children; nothing when it is absent or no child
  // of this element. It keeps its parent link and former neighbours.
  void removeChild(const std::shared_ptr<XMLNode>& child);
  // Removes and returns findChild(name); null when there is none.
  std::shared_ptr<XMLNode> removeChild(std::u16string_view name);
  // Removes and returns getChild(index); null when there is none.
  std::shared_ptr<XMLNode> removeChild(int32_t index);
  std::shared_ptr<XMLNode> removeFirstChild() { return removeChild(0); }
  std::shared_ptr<XMLNode> removeLastChild() { return removeChild(-1); }
  // Removes and returns findChildByAttribute(name, value); null when there is none.
  std::shared_ptr<XMLNode> removeChildByAttribute(std::u16string_view name, std::u16string_view value);
  // Makes the element the first child. When it is a child already the list turns
  // to begin at it (a, b, c, d with c gives c, d, a, b). Otherwise it becomes the
  // only child (unlinked from any other parent first); the former children are
  // unlinked but keep their parent links. Null empties the list. Does nothing for
  // this element or an ancestor.
  void setChild(const std::shared_ptr<XMLNode>& child);
  // The first child with that name; null when none.
  std::shared_ptr<XMLNode> findChild(std::u16string_view name) const;
  // The first child whose attribute has that value; null when none.
  std::shared_ptr<XMLNode> findChildByAttribute(std::u16string_view name, std::u16string_view value) const;
  // The first child whose k-th named attribute has the k-th value for every k;
  // an empty names table matches the first child; none when a table is none.
  std::shared_ptr<XMLNode> findChildByAttributes(const std::optional<std::vector<std::u16string>>& names,
                                                 const std::optional<std::vector<std::u16string>>& values) const;
  // Number of ancestors along the parent links: 0 without a parent. Each element
  // counts once, also when the links run in a loop.
  int32_t getHeight() const;

  // --- comparison (of the element's own text form, its start tag when it has children) ---
  // Text order: the first differing code unit decides by its value, else the
  // shorter text comes first. The result is that difference (or of lengths).
  int32_t compareTo(const std::shared_ptr<XMLNode>& other) const;
  int32_t compareTo(std::u16string_view text) const;
  // True when the name equals the text.
  bool equals(std::u16string_view text) const { return name_ && *name_ == text; }
  // True when the two text forms are equal.
  bool equals(const std::shared_ptr<XMLNode>& other) const { return compareTo(other) == 0; }
  // Text order of two texts, as compareTo describes it.
  static int32_t compareText(std::u16string_view a, std::u16string_view b);

  // --- order of the children ---
  // Sorts the children by the value of the attribute in text order; children
  // without it follow (descending: the exact reverse). Not stable.
  void sortChildrenByAttribute(std::u16string_view name, bool descending = false);
  // Sorts the children that have a name and the attribute by name (descending
  // reverses the names), then by the attribute ascending; the others follow.
  void sortChildrenByNameAndAttribute(std::u16string_view name, bool descending = false);
  // Reverses the order of the children.
  void reverseChildren();

  // --- text form ---
  // The element's own line at depth 0 / depth d: 2*d blanks, "<", name, the
  // attributes with a present value, then ">" + escaped text + "</name>" when it
  // has a text and no children, ">" when it has children, "/>" otherwise.
  std::u16string toString() const { return toString(0); }
  std::u16string toString(int32_t depth) const;
  // Appends toString(depth) to out.
  void appendTo(std::u16string& out, int32_t depth) const;

 private:
  friend class XMLTree;
  friend class XMLParser;

  // Appends a child known to be detached and no ancestor (parser, deep copy).
  void appendChild(std::shared_ptr<XMLNode> child);
  // Renumbers the children from position first on.
  void renumber(size_t first);
  // Unlinks the child at position i, keeping its neighbours as former neighbours.
  std::shared_ptr<XMLNode> unlinkAt(size_t i);
  // True when node is this element or one of its ancestors (by ownership).
  bool isSelfOrAncestor(const XMLNode* node) const;
  std::vector<XMLAttribute>::iterator attributeNamed(std::u16string_view name);
  std::vector<XMLAttribute>::const_iterator attributeNamed(std::u16string_view name) const;
  std::shared_ptr<XMLNode> self() const { return std::const_pointer_cast<XMLNode>(weak_from_this().lock()); }

  std::vector<XMLAttribute> attributes_;
  std::shared_ptr<XMLObject> object_;
  std::weak_ptr<XMLNode> parent_;
  Children children_;
  // The element whose children_ holds this one, and the position there; null when
  // this element is no child. Kept consistent by every change of a children_ list.
  XMLNode* container_ = nullptr;
  size_t index_ = 0;
  // Neighbours at the time of unlinking, reported by getNext/getPrev afterwards.
  std::weak_ptr<XMLNode> formerNext_;
  std::weak_ptr<XMLNode> formerPrev_;
  std::optional<std::u16string> name_;
  std::optional<std::u16string> data_;
};

}  // namespace libs::quorl::xml

#endif
