#include "libs/quorl/xml/XMLParser.hpp"

#include <string>

#include "libs/quorl/xml/EntityCodec.hpp"
#include "libs/quorl/xml/UnitScan.hpp"

namespace libs::quorl::xml {

namespace {

constexpr size_t npos = std::u16string_view::npos;

// The decoded form of an attribute value or element text; none (after the log
// line) when it cannot be decoded.
std::optional<std::u16string> decoded(std::u16string_view text) {
  std::optional<std::u16string> out(std::in_place);
  if (UnitScan::find(text.data(), text.data() + text.size(), u'&') == text.data() + text.size()) {
    out->assign(text);
    return out;
  }
  out->reserve(text.size());
  if (EntityCodec::decode(text, *out)) return out;
  EntityCodec::logFailure(text);
  return std::nullopt;
}

// Position of the code unit c at or after from; npos when none.
size_t findUnit(std::u16string_view s, size_t from, char16_t c) {
  const char16_t* end = s.data() + s.size();
  const char16_t* found = UnitScan::find(s.data() + from, end, c);
  return found == end ? npos : static_cast<size_t>(found - s.data());
}

// Position of the first of the given code units at or after from; npos when none.
template <typename... Units>
size_t findFirst(std::u16string_view s, size_t from, Units... units) {
  for (size_t i = from; i < s.size(); ++i) {
    const char16_t x = s[i];
    if (((x == units) || ...)) return i;
  }
  return npos;
}

}  // namespace

template <typename OnAttribute>
XMLParser::Reading XMLParser::read(std::u16string_view text, const OnAttribute& onAttribute) {
  std::shared_ptr<XMLNode> root;
  XMLNode* current = nullptr;
  int32_t state = PRE_TAG;
  std::u16string name;
  std::u16string attributeName;
  // Attributes of the current start tag, moved into the element in one piece.
  std::vector<XMLAttribute> attributes;
  size_t valueStart = 0;  // the value and the element text are slices of the input:
  size_t valueEnd = 0;    // nothing is skipped inside them
  size_t textStart = 0;

  const size_t n = text.size();
  size_t i = 0;
  size_t readTo = n;  // where the reader stops taking the text

  auto flushAttributes = [&] {
    if (attributes.empty()) return;
    current->attributes_.reserve(current->attributes_.size() + attributes.size());
    for (XMLAttribute& a : attributes) current->attributes_.push_back(std::move(a));
    attributes.clear();
  };
  auto create = [&] {
    flushAttributes();
    auto element = std::make_shared<XMLNode>(std::move(name));
    name.clear();
    XMLNode* raw = element.get();
    if (current == nullptr) {
      root = std::move(element);
    } else {
      current->appendChild(std::move(element));
    }
    current = raw;
  };
  auto close = [&] {
    flushAttributes();
    if (current != nullptr && current->container_ != nullptr) {
      current = current->container_;
      state = TAG_CLOSE;
    } else {
      state = END_OF_DATA;
      readTo = i;
    }
  };
  auto addAttribute = [&] {
    onAttribute(std::u16string_view(attributeName), valueStart, valueEnd);
    attributes.emplace_back(std::move(attributeName), decoded(text.substr(valueStart, valueEnd - valueStart)));
    attributeName.clear();
  };

  while (i < n) {
    const char16_t c = text[i];
    // A line feed counts only inside an attribute value and an element's text.
    if (c == u'\n' && state != ATTR_VALUE && state != ELEM_DATA) {
      ++i;
      continue;
    }
    switch (state) {
      case PRE_TAG:
      case TAG_CLOSE: {
        size_t open = findUnit(text, i, u'<');
        if (open == npos) {
          i = n;
        } else {
          i = open + 1;
          state = TAG_OPEN;
        }
        break;
      }
      case TAG_OPEN:
        if (c == u'/') {
          // A closing tag: its name is not compared with anything.
          size_t gt = findUnit(text, i + 1, u'>');
          i = gt == npos ? n : gt + 1;
          close();
        } else {
          name.assign(1, c);
          ++i;
          state = TAG_NAME;
        }
        break;
      case TAG_NAME: {
        size_t stop = findFirst(text, i, u' ', u'/', u'>', u'\n');
        if (stop == npos) stop = n;
        name.append(text.substr(i, stop - i));
        i = stop;
        if (i == n || text[i] == u'\n') break;
        const char16_t d = text[i++];
        create();
        if (d == u' ') {
          state = TAG_SPACE;
        } else if (d == u'/') {
          state = TAG_SLASH;
        } else {
          textStart = i;
          state = ELEM_DATA;
        }
        break;
      }
      case TAG_SPACE:
        ++i;
        if (c == u'/') {
          state = TAG_SLASH;
        } else if (c != u' ') {
          attributeName.assign(1, c);
          state = ATTR_NAME;
        }
        break;
      case TAG_SLASH:
        ++i;
        close();
        break;
      case ATTR_NAME: {
        size_t stop = findFirst(text, i, u'=', u'\n');
        if (stop == npos) stop = n;
        attributeName.append(text.substr(i, stop - i));
        i = stop;
        if (i < n && text[i] == u'=') {
          ++i;
          state = ATTR_EQUAL;
        }
        break;
      }
      case ATTR_EQUAL: {
        size_t quote = findUnit(text, i, u'"');
        if (quote == npos) {
          i = n;
        } else {
          i = quote + 1;
          state = ATTR_1ST_QUOTE;
        }
        break;
      }
      case ATTR_1ST_QUOTE:
        if (c == u'"') {
          valueStart = valueEnd = i;
          state = ATTR_2ND_QUOTE;
        } else {
          valueStart = i;
          state = ATTR_VALUE;
        }
        ++i;
        break;
      case ATTR_VALUE: {
        size_t quote = findUnit(text, i, u'"');
        if (quote == npos) {
          i = n;
        } else {
          valueEnd = quote;
          i = quote + 1;
          state = ATTR_2ND_QUOTE;
        }
        break;
      }
      case ATTR_2ND_QUOTE:
        ++i;
        addAttribute();
        if (c == u' ') {
          state = TAG_SPACE;
        } else if (c == u'/') {
          state = TAG_SLASH;
        } else if (c == u'>') {
          textStart = i;
          state = ELEM_DATA;
        } else {
          state = PARSE_ERROR;
          readTo = i - 1;
        }
        break;
      case ELEM_DATA: {
        size_t open = findUnit(text, i, u'<');
        if (open == npos) {
          i = n;  // text not ended by a closing tag is dropped
          break;
        }
        if (open + 1 < n && text[open + 1] == u'/') {
          current->data_ = decoded(text.substr(textStart, open - textStart));
        }
        i = open + 1;
        state = TAG_OPEN;
        break;
      }
      default:  // END_OF_DATA, PARSE_ERROR: the rest is ignored
        i = n;
        break;
    }
  }
  // An attribute the text ends in: its value, as far as it goes, is read
  // but never added.
  if (state == ATTR_VALUE) onAttribute(std::u16string_view(attributeName), valueStart, n);
  if (state == ATTR_2ND_QUOTE) onAttribute(std::u16string_view(attributeName), valueStart, valueEnd);
  if (state == PARSE_ERROR) return {nullptr, readTo};
  if (current != nullptr) flushAttributes();
  return {std::move(root), readTo};
}

std::shared_ptr<XMLNode> XMLParser::parse(std::u16string_view text) {
  return read(text, [](std::u16string_view, size_t, size_t) {}).root;
}

XMLParser::Reading XMLParser::parse(std::u16string_view text,
                                    const std::function<void(const AttributeSpan&)>& onAttribute) {
  return read(text, [&](std::u16string_view name, size_t begin, size_t end) {
    if (onAttribute) onAttribute(AttributeSpan{name, begin, end});
  });
}

}  // namespace libs::quorl::xml
