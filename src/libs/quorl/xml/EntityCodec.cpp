#include "libs/quorl/xml/EntityCodec.hpp"

#include <array>
#include <cstdint>

#include "libs/quorl/util/Debugger.hpp"
#include "libs/quorl/util/Text.hpp"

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

// True for the code units that escape() replaces.
constexpr std::array<bool, 128> kSpecial = [] {
  std::array<bool, 128> table{};
  for (char16_t c : {u'"', u'&', u'<', u'>', u'='}) table[c] = true;
  return table;
}();

inline bool isPlain(char16_t c) { return c < 128 && !kSpecial[c]; }

void appendReference(uint32_t value, std::u16string& out) {
  char16_t digits[5];  // a code unit has at most five decimal digits
  int n = 0;
  do {
    digits[n++] = static_cast<char16_t>(u'0' + value % 10);
    value /= 10;
  } while (value != 0);
  out += u"&#";
  while (n > 0) out.push_back(digits[--n]);
  out.push_back(u';');
}

}  // namespace

void EntityCodec::escape(std::u16string_view text, std::u16string& out) {
  const char16_t* p = text.data();
  const char16_t* const end = p + text.size();
  while (p != end) {
    const char16_t* run = p;
    while (p != end && isPlain(*p)) ++p;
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

bool EntityCodec::decode(std::u16string_view text, std::u16string& out) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    size_t amp = text.find(u'&', i);
    if (amp == std::u16string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    size_t semi = text.find(u';', amp + 1);
    if (semi == std::u16string_view::npos) return false;
    if (amp + 1 < semi && text[amp + 1] == u'#') {
      std::optional<int32_t> value = Text::parseInt(text.substr(amp + 2, semi - amp - 2));
      if (!value) return false;
      out.push_back(static_cast<char16_t>(static_cast<uint32_t>(*value) & 0xFFFF));
    } else {
      std::u16string_view entity = text.substr(amp, semi - amp + 1);
      for (char16_t c : {u'"', u'&', u'<', u'>', u'='}) {
        if (entity == entityFor(c)) {
          out.push_back(c);
          break;
        }
      }
    }
    i = semi + 1;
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
