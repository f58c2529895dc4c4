#include "libs/quorl/xml/EntityCodec.hpp"

#include <cstdint>

#include "libs/quorl/util/Debugger.hpp"
#include "libs/quorl/util/Text.hpp"
#include "libs/quorl/xml/UnitScan.hpp"

namespace libs::quorl::xml {

namespace {

using util::Debugger;
using util::Text;

// The named entity of a code unit; empty for code units that have none.
constexpr std::u16string_view entityFor(char16_t c) {
  switch (c) {
    case u'"': return u"&quot;";
    case u'&': return u"&amp;";
    case u'<': return u"&lt;";
    case u'>': return u"&gt;";
    case u'=': return u"&equal;";
    default: return {};
  }
}

// The character of a named entity, given what stands between "&" and ";";
// 0 for a name that is none of the five.
char16_t namedCharacter(std::u16string_view name) {
  switch (name.size()) {
    case 2:
      if (name == u"lt") return u'<';
      if (name == u"gt") return u'>';
      return 0;
    case 3: return name == u"amp" ? u'&' : 0;
    case 4: return name == u"quot" ? u'"' : 0;
    case 5: return name == u"equal" ? u'=' : 0;
    default: return 0;
  }
}

// A numeric reference's number: an optional sign and one or more decimal digits
// within the 32-bit range.
std::optional<int32_t> numberOf(std::u16string_view digits) {
  // Up to nine plain digits cannot overflow: the usual case, read here directly.
  if (!digits.empty() && digits.size() <= 9 && digits[0] != u'-' && digits[0] != u'+') {
    int32_t value = 0;
    for (char16_t d : digits) {
      if (d < u'0' || d > u'9') return std::nullopt;
      value = value * 10 + (d - u'0');
    }
    return value;
  }
  return Text::parseInt(digits);
}

void appendReference(uint32_t value, std::u16string& out) {
  char16_t buffer[8];  // "&#", at most five digits, ";"
  char16_t* p = buffer + 8;
  *--p = u';';
  do {
    *--p = static_cast<char16_t>(u'0' + value % 10);
    value /= 10;
  } while (value != 0);
  *--p = u'#';
  *--p = u'&';
  out.append(p, buffer + 8);
}

}  // namespace

void EntityCodec::escape(std::u16string_view text, std::u16string& out) {
  const char16_t* p = text.data();
  const char16_t* const end = p + text.size();
  while (p != end) {
    const char16_t* run = p;
    p = UnitScan::findSpecial(p, end);
    out.append(run, p);
    if (p == end) break;
    char16_t c = *p++;
    if (c < 128) {
      out += entityFor(c);
    } else {
      appendReference(c, out);
    }
  }
}

size_t EntityCodec::escapedLength(std::u16string_view text) {
  const char16_t* p = text.data();
  const char16_t* const end = p + text.size();
  size_t length = 0;
  while (p != end) {
    const char16_t* run = p;
    p = UnitScan::findSpecial(p, end);
    length += static_cast<size_t>(p - run);
    if (p == end) break;
    const char16_t c = *p++;
    if (c < 128) {
      length += entityFor(c).size();
    } else {
      // "&#", the decimal digits (three to five from 128 up), ";"
      length += c < 1000 ? 6 : c < 10000 ? 7 : 8;
    }
  }
  return length;
}

bool EntityCodec::decode(std::u16string_view text, std::u16string& out) {
  const char16_t* p = text.data();
  const char16_t* const end = p + text.size();
  while (p != end) {
    const char16_t* amp = UnitScan::find(p, end, u'&');
    out.append(p, amp);
    if (amp == end) break;
    const char16_t* semi = UnitScan::find(amp + 1, end, u';');
    if (semi == end) return false;
    const std::u16string_view body(amp + 1, static_cast<size_t>(semi - amp - 1));
    if (!body.empty() && body[0] == u'#') {
      std::optional<int32_t> value = numberOf(body.substr(1));
      if (!value) return false;
      out.push_back(static_cast<char16_t>(static_cast<uint32_t>(*value) & 0xFFFF));
    } else if (char16_t c = namedCharacter(body)) {
      out.push_back(c);
    }  // any other entity is dropped whole
    p = semi + 1;
  }
  return true;
}

void EntityCodec::logFailure(std::u16string_view text) {
  if (!Debugger::isEnabled(Debugger::ERROR)) return;
  std::u16string message(u"XMLTree.parseEntities failed to parse:\n");
  message.append(text);
  Debugger::println(message, Debugger::ERROR);
}

}  // namespace libs::quorl::xml
