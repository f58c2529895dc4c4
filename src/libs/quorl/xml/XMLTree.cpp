/*
 * Parses, copies, writes and searches one document held in root_. The constructors and parse fill
 * root_ through XMLParser or a deep XMLNode copy. toString and walk share one way of iterating:
 * start at an element's index in its container's children, wrap around modulo the list size, and
 * keep an explicit stack of frames instead of recursing. Every search, listing and sort goes
 * through walk, and the sorts depend on walk visiting an element before it descends into the
 * element's children. The entity helpers pass their work to EntityCodec.
 */
#include "libs/quorl/xml/XMLTree.hpp"

#include "libs/quorl/xml/EntityCodec.hpp"
#include "libs/quorl/xml/XMLParser.hpp"

namespace libs::quorl::xml {

XMLTree::XMLTree(const std::optional<std::u16string>& text) {
  if (text) root_ = XMLParser::parse(*text);
}

XMLTree::XMLTree(const std::shared_ptr<XMLNode>& element) {
  if (element) root_ = XMLNode::copy(*element);
}

XMLTree::XMLTree(const XMLTree& other) {
  if (other.root_) root_ = XMLNode::copy(*other.root_);
}

XMLTree& XMLTree::operator=(const XMLTree& other) {
  // The self-check skips copying a document onto itself, and a null root on the other side gives
  // an empty document.
  if (this != &other) root_ = other.root_ ? XMLNode::copy(*other.root_) : nullptr;
  return *this;
}

XMLTree XMLTree::parse(std::u16string_view text) {
  XMLTree tree;
  tree.root_ = XMLParser::parse(text);
  return tree;
}

// ---------------------------------------------------------------- writing

std::u16string XMLTree::toString() const {
  std::u16string out;
  if (!root_) return out;
  // The root's ring: the root alone, or the root and its siblings after it.
  XMLNode::Children alone;
  const XMLNode::Children* ring = &alone;
  size_t first = 0;
  if (root_->container_ != nullptr) {
    ring = &root_->container_->children_;
    first = root_->index_;
  } else {
    alone.push_back(root_);
  }
  // Open elements with the position of their next child to write.
  struct Frame {
    const XMLNode* owner;  // null for the root's ring
    const XMLNode::Children* list;
    size_t first;
    size_t next;
    int32_t depth;
  };
  // Reserve what the text needs at least (names, values and texts unescaped,
  // without indentation), so that the buffer is rarely moved while it grows.
  size_t least = 0;
  walk(root_, [&](const std::shared_ptr<XMLNode>& e) {
    size_t nameSize = e->name_ ? e->name_->size() : 0;
    least += 2 * nameSize + 6 + (e->data_ ? e->data_->size() : 0);
    for (const XMLAttribute& a : e->attributes_) {
      least += (a.getName() ? a.getName()->size() : 0) + (a.getValue() ? a.getValue()->size() : 0) + 4;
    }
    return true;
  });
  out.reserve(least + least / 8);
  // The ring's frame has no owner, so no closing line is written for it.
  std::vector<Frame> open{{nullptr, ring, first, 0, 0}};
  while (!open.empty()) {
    Frame& frame = open.back();
    // A frame whose children are all written writes its owner's closing line. Children sit at
    // depth + 1, so the close is indented at the owner's depth. Example: an owner at depth 1 gets
    // a frame of depth 2, and its "</name>" gets 2 blanks.
    if (frame.next == frame.list->size()) {
      if (frame.owner != nullptr) {
        out.append(2 * static_cast<size_t>(frame.depth - 1), u' ');
        out += u"</";
        if (frame.owner->name_) out += *frame.owner->name_;
        out += u">\n";
      }
      open.pop_back();
      continue;
    }
    // next is advanced and depth is copied before the push below, because push_back may reallocate
    // open and leave frame dangling.
    const XMLNode& element = *(*frame.list)[(frame.first + frame.next++) % frame.list->size()];
    const int32_t depth = frame.depth;
    element.appendTo(out, depth);
    out.push_back(u'\n');
    // Only an element with children gets a frame, so only such an element gets a separate closing
    // line from this loop.
    if (!element.children_.empty()) open.push_back({&element, &element.children_, 0, 0, depth + 1});
  }
  return out;
}

// ---------------------------------------------------------------- entities

std::u16string XMLTree::addEntities(std::u16string_view text) {
  std::u16string out;
  // escape appends to out; the reserved eighth is room for entities to grow the text.
  out.reserve(text.size() + text.size() / 8);
  EntityCodec::escape(text, out);
  return out;
}

size_t XMLTree::escapedLength(std::u16string_view text) { return EntityCodec::escapedLength(text); }

std::optional<std::u16string> XMLTree::parseEntities(std::u16string_view text) {
  // When decoding fails, whatever was decoded so far is dropped together with the optional.
  std::optional<std::u16string> out(std::in_place);
  out->reserve(text.size());
  if (EntityCodec::decode(text, *out)) return out;
  EntityCodec::logFailure(text);
  return std::nullopt;
}

// ---------------------------------------------------------------- walks

template <typename Visit>
void XMLTree::walk(const std::shared_ptr<XMLNode>& start, Visit visit) {
  // A null start visits nothing.
  if (!start) return;
  XMLNode::Children alone;
  const XMLNode::Children* ring = &alone;
  size_t first = 0;
  if (start->container_ != nullptr) {
    ring = &start->container_->children_;
    first = start->index_;
  } else {
    alone.push_back(start);
  }
  // Rings still being walked: the list, where the ring starts, how many are done.
  struct Frame {
    const XMLNode::Children* list;
    size_t first;
    size_t done;
  };
  std::vector<Frame> pending{{ring, first, 0}};
  while (!pending.empty()) {
    Frame& frame = pending.back();
    // Child rings start at index 0 with done at 0, so every child is visited exactly once before
    // its frame is popped.
    if (frame.done == frame.list->size()) {
      pending.pop_back();
      continue;
    }
    // done is advanced before visit and the push, because pushing may reallocate pending and
    // invalidate frame.
    const std::shared_ptr<XMLNode>& element = (*frame.list)[(frame.first + frame.done++) % frame.list->size()];
    // Returning false ends the whole walk, not just the current ring.
    if (!visit(element)) return;
    // The children are pushed after visit, so a visit that reorders them has its effect before the
    // walk descends. Being on top of the stack, they are walked before the rest of this ring.
    if (!element->children_.empty()) pending.push_back({&element->children_, 0, 0});
  }
}

std::shared_ptr<XMLNode> XMLTree::findNode(std::u16string_view name) const { return findNode(root_, name); }

std::shared_ptr<XMLNode> XMLTree::findNode(const std::shared_ptr<XMLNode>& start, std::u16string_view name) {
  std::shared_ptr<XMLNode> found;
  walk(start, [&](const std::shared_ptr<XMLNode>& e) {
    if (e->name_ && *e->name_ == name) found = e;
    // Returning !found stops the walk at the first match.
    return !found;
  });
  return found;
}

std::shared_ptr<XMLNode> XMLTree::findNodeByAttribute(std::u16string_view name, std::u16string_view value) const {
  return findNodeByAttribute(root_, name, value);
}

std::shared_ptr<XMLNode> XMLTree::findNodeByAttribute(const std::shared_ptr<XMLNode>& start,
                                                      std::u16string_view name, std::u16string_view value) {
  std::shared_ptr<XMLNode> found;
  walk(start, [&](const std::shared_ptr<XMLNode>& e) {
    // An element without the attribute never matches, whatever value is asked for.
    const std::u16string* v = e->findAttribute(name);
    if (v && *v == value) found = e;
    return !found;
  });
  return found;
}

XMLTree::NodeList XMLTree::listNodesByName(std::u16string_view name) const { return listNodesByName(root_, name); }

XMLTree::NodeList XMLTree::listNodesByName(const std::shared_ptr<XMLNode>& start, std::u16string_view name) {
  NodeList list;
  walk(start, [&](const std::shared_ptr<XMLNode>& e) {
    if (e->name_ && *e->name_ == name) list.push_back(e);
    return true;
  });
  return list;
}

XMLTree::NodeList XMLTree::listNodesByAttribute(std::u16string_view name, std::u16string_view value) const {
  return listNodesByAttribute(root_, name, value);
}

XMLTree::NodeList XMLTree::listNodesByAttribute(const std::shared_ptr<XMLNode>& start, std::u16string_view name,
                                                std::u16string_view value) {
  NodeList list;
  walk(start, [&](const std::shared_ptr<XMLNode>& e) {
    const std::u16string* v = e->findAttribute(name);
    if (v && *v == value) list.push_back(e);
    return true;
  });
  return list;
}

XMLTree::NodeList XMLTree::toVector() const {
  NodeList list;
  walk(root_, [&](const std::shared_ptr<XMLNode>& e) {
    list.push_back(e);
    return true;
  });
  return list;
}

// ---------------------------------------------------------------- sorts

void XMLTree::sortChildrenByAttribute(std::u16string_view name, bool descending) {
  sortChildrenByAttribute(root_, name, descending);
}

void XMLTree::sortChildrenByAttribute(const std::shared_ptr<XMLNode>& start, std::u16string_view name,
                                      bool descending) {
  walk(start, [&](const std::shared_ptr<XMLNode>& e) {
    // Elements without children are skipped, so a sort is asked for only where there is something
    // to order.
    if (!e->children_.empty()) e->sortChildrenByAttribute(name, descending);
    return true;
  });
}

void XMLTree::sortChildrenByNameAndAttribute(std::u16string_view name, bool descending) {
  sortChildrenByNameAndAttribute(root_, name, descending);
}

void XMLTree::sortChildrenByNameAndAttribute(const std::shared_ptr<XMLNode>& start, std::u16string_view name,
                                             bool descending) {
  walk(start, [&](const std::shared_ptr<XMLNode>& e) {
    if (!e->children_.empty()) e->sortChildrenByNameAndAttribute(name, descending);
    return true;
  });
}

}  // namespace libs::quorl::xml
