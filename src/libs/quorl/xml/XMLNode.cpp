/*
 * Holds one document element with its attributes, text, payload and children, and keeps the
 * sibling ring behind getNext and getPrev. Each child carries container_ and index_ pointing back
 * into its owner's children_ list. Every insert, removal and reorder renumbers the affected
 * positions, so ring steps, indexOf and unlinking take constant time. Unlinking stores weak former
 * neighbours, and the parent_ weak link is left in place. Destruction and deep copy use explicit
 * work stacks instead of recursion. Attribute look-ups scan the list linearly and take the first
 * name match.
 */
#include "libs/quorl/xml/XMLNode.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "libs/quorl/util/Text.hpp"
#include "libs/quorl/xml/ChildOrder.hpp"
#include "libs/quorl/xml/EntityCodec.hpp"

namespace libs::quorl::xml {

namespace {

using util::Text;

bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Reads a decimal floating-point number: blanks (code units up to 32) around it,
// an optional sign, digits with an optional fraction (at least one digit), an
// optional exponent.
std::optional<double> parseDouble(std::u16string_view text) {
  // Blanks are trimmed from both ends first, so " 1.5 " parses while "1 .5" fails the final end
  // check.
  size_t b = 0;
  size_t e = text.size();
  while (b < e && text[b] <= u' ') ++b;
  while (e > b && text[e - 1] <= u' ') --e;
  text = text.substr(b, e - b);
  size_t i = 0;
  std::string ascii;
  // A '+' is dropped because std::from_chars rejects a leading plus; a '-' is kept.
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
    if (text[i] == u'-') ascii.push_back('-');
    ++i;
  }
  // The count spans the integer and fraction digits together, so "5." and ".5" pass but "." and
  // "-e3" are rejected.
  size_t digits = 0;
  while (i < text.size() && isDigit(text[i])) ascii.push_back(static_cast<char>(text[i++])), ++digits;
  if (i < text.size() && text[i] == u'.') {
    ascii.push_back('.');
    ++i;
    while (i < text.size() && isDigit(text[i])) ascii.push_back(static_cast<char>(text[i++])), ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
    ascii.push_back('e');
    ++i;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) ascii.push_back(static_cast<char>(text[i++]));
    size_t exponentDigits = 0;
    while (i < text.size() && isDigit(text[i])) ascii.push_back(static_cast<char>(text[i++])), ++exponentDigits;
    if (exponentDigits == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
  // On this error from_chars leaves value untouched, so the result is chosen here. "1e-400" gives
  // 0.0 (or -0.0), while "1e400" or a very long digit run without "e-" gives infinity.
  if (error == std::errc::result_out_of_range) {
    // Too large gives infinity, too small zero, as a decimal reader rounds them.
    bool negative = ascii[0] == '-';
    bool tiny = ascii.find("e-") != std::string::npos;
    if (tiny) return negative ? -0.0 : 0.0;
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (error != std::errc() || end != ascii.data() + ascii.size()) return std::nullopt;
  return value;
}

}  // namespace

XMLNode::~XMLNode() {
  // Children that nobody else holds are taken apart here, one level at a time,
  // so that freeing a deep tree does not recurse through the destructors.
  if (children_.empty()) return;
  // Each child that leaves has container_ cleared, so a child kept alive elsewhere never points
  // back at this freed element and becomes a ring of one.
  Children pending = std::move(children_);
  for (auto& child : pending) child->container_ = nullptr;
  while (!pending.empty()) {
    std::shared_ptr<XMLNode> node = std::move(pending.back());
    pending.pop_back();
    // A use count of 1 means only pending holds the node, so it dies at the end of this iteration.
    // Its children are moved out first so that its own destructor finds children_ empty and
    // returns at once. Nodes shared elsewhere keep their subtree.
    if (node.use_count() == 1 && !node->children_.empty()) {
      for (auto& child : node->children_) {
        child->container_ = nullptr;
        pending.push_back(std::move(child));
      }
      node->children_.clear();
    }
  }
}

namespace {

// Copies only the element's own parts; children and all links are left to the caller. Going
// through addAttribute keeps absent names and values absent.
std::shared_ptr<XMLNode> copyOwn(const XMLNode& source) {
  auto copy = std::make_shared<XMLNode>(source.getName());
  for (const XMLAttribute& attribute : source.attributeList()) {
    copy->addAttribute(attribute.getName(), attribute.getValue());
  }
  copy->setData(source.getData());
  if (source.getObject()) copy->setObject(source.getObject()->Clone());
  return copy;
}

}  // namespace

std::shared_ptr<XMLNode> XMLNode::copy(const std::shared_ptr<XMLNode>& source) {
  if (!source) return std::make_shared<XMLNode>();
  return copy(*source);
}

// Each popped pair has its children copied. Only copies that have children of their own go back on
// the stack. appendChild is enough because every copy is fresh and detached.
std::shared_ptr<XMLNode> XMLNode::copy(const XMLNode& source) {
  std::shared_ptr<XMLNode> root = copyOwn(source);
  // Pairs of (source, copy) whose children are still to be copied.
  std::vector<std::pair<const XMLNode*, XMLNode*>> pending{{&source, root.get()}};
  while (!pending.empty()) {
    auto [from, to] = pending.back();
    pending.pop_back();
    to->children_.reserve(from->children_.size());
    for (const auto& child : from->children_) {
      std::shared_ptr<XMLNode> copied = copyOwn(*child);
      if (!child->children_.empty()) pending.emplace_back(child.get(), copied.get());
      to->appendChild(std::move(copied));
    }
  }
  return root;
}

std::shared_ptr<XMLNode> XMLNode::getNext() const {
  if (container_) {
    const Children& ring = container_->children_;
    // Modular index closes the ring: with 4 children, index 3 steps to (3+1)%4 = 0.
    return ring[(index_ + 1) % ring.size()];
  }
  if (auto next = formerNext_.lock()) return next;
  // self() locks weak_from_this, so an element not owned by any shared_ptr returns null here.
  return self();
}

std::shared_ptr<XMLNode> XMLNode::getPrev() const {
  if (container_) {
    const Children& ring = container_->children_;
    // Adding ring.size() before subtracting avoids unsigned wrap: index 0 of 4 gives (0+4-1)%4 =
    // 3.
    return ring[(index_ + ring.size() - 1) % ring.size()];
  }
  if (auto prev = formerPrev_.lock()) return prev;
  return self();
}

// ---------------------------------------------------------------- attributes

std::vector<XMLAttribute>::iterator XMLNode::attributeNamed(std::u16string_view name) {
  return std::find_if(attributes_.begin(), attributes_.end(),
                      [name](const XMLAttribute& a) { return a.getName() && *a.getName() == name; });
}

std::vector<XMLAttribute>::const_iterator XMLNode::attributeNamed(std::u16string_view name) const {
  return std::find_if(attributes_.begin(), attributes_.end(),
                      [name](const XMLAttribute& a) { return a.getName() && *a.getName() == name; });
}

const std::u16string* XMLNode::findAttribute(std::u16string_view name) const {
  auto it = attributeNamed(name);
  // Only the first attribute with the name counts: if its value is absent, the result is null even
  // when a later attribute of that name has a value.
  if (it == attributes_.end() || !it->getValue()) return nullptr;
  return &*it->getValue();
}

std::optional<std::u16string> XMLNode::getAttribute(std::u16string_view name) const {
  const std::u16string* value = findAttribute(name);
  if (!value) return std::nullopt;
  return *value;
}

std::optional<XMLNode::AttributeTable> XMLNode::getAttributes() const {
  if (attributes_.empty()) return std::nullopt;
  AttributeTable table;
  table.reserve(attributes_.size());
  for (const XMLAttribute& a : attributes_) table.emplace_back(a.getName(), a.getValue());
  return table;
}

int32_t XMLNode::getIntAttribute(std::u16string_view name) const {
  const std::u16string* value = findAttribute(name);
  std::optional<int32_t> number = value ? Text::parseInt(*value) : std::nullopt;
  // A missing attribute and unparsable text both give the minimum, so a stored "-2147483648"
  // cannot be told apart from them.
  return number.value_or(std::numeric_limits<int32_t>::min());
}

int64_t XMLNode::getLongAttribute(std::u16string_view name) const {
  const std::u16string* value = findAttribute(name);
  std::optional<int64_t> number = value ? Text::parseLong(*value) : std::nullopt;
  return number.value_or(std::numeric_limits<int64_t>::min());
}

double XMLNode::getDoubleAttribute(std::u16string_view name) const {
  const std::u16string* value = findAttribute(name);
  std::optional<double> number = value ? parseDouble(*value) : std::nullopt;
  // denorm_min marks failure because no ordinary attribute value is likely to parse to it.
  return number.value_or(std::numeric_limits<double>::denorm_min());
}

bool XMLNode::getBooleanAttribute(std::u16string_view name) const {
  const std::u16string* value = findAttribute(name);
  return value && (*value == u"true" || *value == u"True");
}

void XMLNode::addAttribute(std::optional<std::u16string> name, std::optional<std::u16string> value) {
  // The row is added first and filled afterwards, so absent parts stay absent.
  XMLAttribute& attribute = attributes_.emplace_back();
  if (name) attribute.setName(std::move(*name));
  if (value) attribute.setValue(std::move(*value));
}

void XMLNode::addAttributes(const std::optional<AttributeTable>& table) {
  if (!table) return;
  for (const auto& [name, value] : *table) attributes_.emplace_back(name, value);
}

void XMLNode::setAttributes(const std::optional<AttributeTable>& table) {
  attributes_.clear();
  addAttributes(table);
}

void XMLNode::setAttribute(std::u16string_view name, std::optional<std::u16string> value) {
  auto it = attributeNamed(name);
  if (it != attributes_.end()) it->setValue(std::move(value));
}

void XMLNode::setAttributeName(std::u16string_view oldName, std::optional<std::u16string> newName) {
  auto it = attributeNamed(oldName);
  if (it != attributes_.end()) it->setName(std::move(newName));
}

void XMLNode::setOrAddAttribute(std::u16string_view name, std::optional<std::u16string> value) {
  // findAttribute is null when the first match has an absent value, so that case appends a second
  // attribute instead of replacing.
  if (findAttribute(name)) {
    setAttribute(name, std::move(value));
  } else {
    addAttribute(std::u16string(name), std::move(value));
  }
}

std::optional<std::u16string> XMLNode::removeAttribute(std::u16string_view name) {
  auto it = attributeNamed(name);
  if (it == attributes_.end()) return std::nullopt;
  // The first match is removed even when its value is absent; the result is then none, just as for
  // a missing name.
  std::optional<std::u16string> value = it->getValue();
  attributes_.erase(it);
  return value;
}

// ---------------------------------------------------------------- children

std::shared_ptr<XMLNode> XMLNode::getChild(int32_t index) const {
  if (children_.empty()) return nullptr;
  // Any negative index gives the last child, not only -1.
  if (index < 0) return children_.back();
  if (static_cast<size_t>(index) >= children_.size()) return nullptr;
  return children_[static_cast<size_t>(index)];
}

int32_t XMLNode::indexOf(const std::shared_ptr<XMLNode>& child) const {
  // Membership is decided by container_ identity, so no scan of the list is needed.
  if (!child || child->container_ != this) return -1;
  return static_cast<int32_t>(child->index_);
}

void XMLNode::renumber(size_t first) {
  // Must run after every change of order or length in children_; getNext, getPrev, indexOf and
  // unlinkAt all read index_ as the true position.
  for (size_t i = first; i < children_.size(); ++i) children_[i]->index_ = i;
}

bool XMLNode::isSelfOrAncestor(const XMLNode* node) const {
  // Walks container_, the owning chain, rather than parent_, because parent_ may still name a
  // former parent after unlinking.
  for (const XMLNode* p = this; p != nullptr; p = p->container_) {
    if (p == node) return true;
  }
  return false;
}

void XMLNode::appendChild(std::shared_ptr<XMLNode> child) {
  // No ancestor or detachment check happens here; callers guarantee both, and index_ is set
  // directly since the child goes last.
  child->parent_ = weak_from_this();
  child->container_ = this;
  child->index_ = children_.size();
  children_.push_back(std::move(child));
}

std::shared_ptr<XMLNode> XMLNode::unlinkAt(size_t i) {
  const size_t n = children_.size();
  std::shared_ptr<XMLNode> child = children_[i];
  // Neighbours are recorded before erasing: unlinking a from a, b, c gives former next b and
  // former previous c. A sole child gets none, so getNext returns itself.
  if (n > 1) {
    child->formerNext_ = children_[(i + 1) % n];
    child->formerPrev_ = children_[(i + n - 1) % n];
  } else {
    child->formerNext_.reset();
    child->formerPrev_.reset();
  }
  children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(i));
  renumber(i);
  child->container_ = nullptr;
  return child;
}

void XMLNode::addChild(std::shared_ptr<XMLNode> child) { addChild(std::move(child), -1); }

void XMLNode::addChild(std::shared_ptr<XMLNode> child, int32_t index) {
  if (!child || isSelfOrAncestor(child.get())) return;
  // Unlinking comes before n is read, so a move within this list sees the shortened list: moving a
  // of a, b, c to index 5 gives n = 2 and the order b, c, a.
  if (child->container_) child->container_->unlinkAt(child->index_);
  const size_t n = children_.size();
  size_t position = n;
  if (index >= 0) position = std::min(static_cast<size_t>(index), n);
  // Former neighbours are cleared because the child is back in a live ring, and getNext must read
  // the ring instead.
  child->formerNext_.reset();
  child->formerPrev_.reset();
  child->parent_ = weak_from_this();
  child->container_ = this;
  children_.insert(children_.begin() + static_cast<std::ptrdiff_t>(position), std::move(child));
  renumber(position);
}

void XMLNode::removeChild(const std::shared_ptr<XMLNode>& child) {
  if (!child || child->container_ != this) return;
  unlinkAt(child->index_);
}

std::shared_ptr<XMLNode> XMLNode::removeChild(std::u16string_view name) {
  std::shared_ptr<XMLNode> child = findChild(name);
  if (child) removeChild(child);
  return child;
}

std::shared_ptr<XMLNode> XMLNode::removeChild(int32_t index) {
  std::shared_ptr<XMLNode> child = getChild(index);
  if (child) removeChild(child);
  return child;
}

std::shared_ptr<XMLNode> XMLNode::removeChildByAttribute(std::u16string_view name, std::u16string_view value) {
  std::shared_ptr<XMLNode> child = findChildByAttribute(name, value);
  if (child) removeChild(child);
  return child;
}

void XMLNode::setChild(const std::shared_ptr<XMLNode>& child) {
  if (child && child->container_ == this) {
    // Turn the list so that it begins at the child.
    std::rotate(children_.begin(), children_.begin() + static_cast<std::ptrdiff_t>(child->index_), children_.end());
    renumber(0);
    // parent_ is reset because setParent may have pointed it elsewhere while the child stayed in
    // this list.
    child->parent_ = weak_from_this();
    return;
  }
  if (child && isSelfOrAncestor(child.get())) return;
  // The former children leave; each keeps its parent link and its neighbours.
  const size_t n = children_.size();
  // Former children lose container_ but keep parent_, so getParent can still return this element
  // after they have left.
  for (size_t i = 0; i < n; ++i) {
    XMLNode& former = *children_[i];
    former.container_ = nullptr;
    if (n > 1) {
      former.formerNext_ = children_[(i + 1) % n];
      former.formerPrev_ = children_[(i + n - 1) % n];
    }
  }
  children_.clear();
  if (!child) return;
  // A child still held by another parent is unlinked there first, which gives that child former
  // neighbours; they are cleared at once.
  if (child->container_) child->container_->unlinkAt(child->index_);
  child->formerNext_.reset();
  child->formerPrev_.reset();
  appendChild(child);
}

std::shared_ptr<XMLNode> XMLNode::findChild(std::u16string_view name) const {
  for (const auto& child : children_) {
    if (child->name_ && *child->name_ == name) return child;
  }
  return nullptr;
}

std::shared_ptr<XMLNode> XMLNode::findChildByAttribute(std::u16string_view name, std::u16string_view value) const {
  for (const auto& child : children_) {
    const std::u16string* found = child->findAttribute(name);
    if (found && *found == value) return child;
  }
  return nullptr;
}

std::shared_ptr<XMLNode> XMLNode::findChildByAttributes(const std::optional<std::vector<std::u16string>>& names,
                                                        const std::optional<std::vector<std::u16string>>& values) const {
  if (!names || !values) return nullptr;
  for (const auto& child : children_) {
    bool all = true;
    for (size_t k = 0; k < names->size() && all; ++k) {
      const std::u16string* found = child->findAttribute((*names)[k]);
      // When values is shorter than names, a child never matches for k past its end.
      all = found && k < values->size() && *found == (*values)[k];
    }
    if (all) return child;
  }
  return nullptr;
}

int32_t XMLNode::getHeight() const {
  // Parent links can form a loop: an unlinked element keeps its parent link, and
  // that former parent may later become its child. The walk detects a loop
  // (tortoise and hare) and then counts each element on it once.
  auto up = [](const XMLNode* n) -> const XMLNode* { return n ? n->parent_.lock().get() : nullptr; };
  // Phase one: slow moves one link and fast two. They meet only if the parent links loop; a null
  // means the chain ends.
  const XMLNode* slow = up(this);
  const XMLNode* fast = up(slow);
  while (fast != nullptr && fast != slow) {
    slow = up(slow);
    fast = up(up(fast));
  }
  if (fast == nullptr) {
    int32_t height = 0;
    for (const XMLNode* p = up(this); p != nullptr; p = up(p)) ++height;
    return height;
  }
  int32_t before = 0;  // elements before the loop, this one included
  // Phase two: restarting slow at this, both step once until they meet at the loop's first
  // element; before counts the elements ahead of it.
  for (slow = this; slow != fast; slow = up(slow), fast = up(fast)) ++before;
  int32_t loop = 1;
  for (fast = up(slow); fast != slow; fast = up(fast)) ++loop;
  // Example: this→p→q→p gives before 1 and loop 2, so height 2 (p and q). When this lies on the
  // loop, before is 0 and this is counted among the loop.
  return before > 0 ? before - 1 + loop : loop;
}

// ---------------------------------------------------------------- comparison

int32_t XMLNode::compareText(std::u16string_view a, std::u16string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // "ab" against "b" gives 'a'-'b' = -1; "ab" against "abc" gives the length difference -1.
    if (a[i] != b[i]) return static_cast<int32_t>(a[i]) - static_cast<int32_t>(b[i]);
  }
  return static_cast<int32_t>(a.size()) - static_cast<int32_t>(b.size());
}

int32_t XMLNode::compareTo(const std::shared_ptr<XMLNode>& other) const {
  // A null other compares against the empty text, so any element, whose text starts with "<",
  // comes out greater.
  return compareTo(other ? other->toString() : std::u16string());
}

int32_t XMLNode::compareTo(std::u16string_view text) const { return compareText(toString(), text); }

// ---------------------------------------------------------------- order

void XMLNode::sortChildrenByAttribute(std::u16string_view name, bool descending) {
  const size_t n = children_.size();
  std::vector<const std::u16string*> values(n);
  // Pointers into each child's attributes stay valid because no attribute changes while sorting.
  for (size_t i = 0; i < n; ++i) values[i] = children_[i]->findAttribute(name);
  std::vector<size_t> order = ChildOrder::sort(
      n, [&](size_t i) { return values[i] != nullptr; }, [&](size_t a, size_t b) { return *values[a] < *values[b]; });
  Children sorted(n);
  for (size_t i = 0; i < n; ++i) sorted[i] = std::move(children_[order[i]]);
  children_ = std::move(sorted);
  renumber(0);
  // Descending is done by reversing the ascending result, so children without the attribute then
  // come first.
  if (descending) reverseChildren();
}

void XMLNode::sortChildrenByNameAndAttribute(std::u16string_view name, bool descending) {
  const size_t n = children_.size();
  std::vector<const std::u16string*> names(n);
  std::vector<const std::u16string*> values(n);
  for (size_t i = 0; i < n; ++i) {
    const XMLNode& child = *children_[i];
    names[i] = child.name_ ? &*child.name_ : nullptr;
    values[i] = child.findAttribute(name);
  }
  std::vector<size_t> order = ChildOrder::sort(
      n, [&](size_t i) { return names[i] != nullptr && values[i] != nullptr; },
      [&](size_t a, size_t b) {
        // descending flips only the order of names; values of equal names stay ascending, and no
        // reversal follows.
        if (*names[a] != *names[b]) return descending ? *names[b] < *names[a] : *names[a] < *names[b];
        return *values[a] < *values[b];
      });
  Children sorted(n);
  for (size_t i = 0; i < n; ++i) sorted[i] = std::move(children_[order[i]]);
  children_ = std::move(sorted);
  renumber(0);
}

void XMLNode::reverseChildren() {
  std::reverse(children_.begin(), children_.end());
  renumber(0);
}

// ---------------------------------------------------------------- text form

std::u16string XMLNode::toString(int32_t depth) const {
  std::u16string out;
  appendTo(out, depth);
  return out;
}

void XMLNode::appendTo(std::u16string& out, int32_t depth) const {
  // Two blanks per level; zero or a negative depth gives no indent.
  if (depth > 0) out.append(2 * static_cast<size_t>(depth), u' ');
  out.push_back(u'<');
  if (name_) out += *name_;
  for (const XMLAttribute& attribute : attributes_) {
    // Attributes with an absent value are skipped along with their separating blank.
    if (!attribute.getValue()) continue;
    out.push_back(u' ');
    attribute.appendTo(out);
  }
  // With children only the start tag is written, and the children's lines and end tag are not
  // produced here. Text is then ignored.
  if (!children_.empty()) {
    out.push_back(u'>');
  } else if (data_) {
    out.push_back(u'>');
    EntityCodec::escape(*data_, out);
    out += u"</";
    if (name_) out += *name_;
    out.push_back(u'>');
  } else {
    out += u"/>";
  }
}

}  // namespace libs::quorl::xml
