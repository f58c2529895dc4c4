#include "LogText.hpp"

#include "libs/quorl/util/Text.hpp"
#include "libs/quorl/xml/XMLParser.hpp"

using libs::quorl::util::Text;
using libs::quorl::xml::XMLParser;

namespace {

constexpr std::u16string_view PASSWORD_NAME = u"password";

bool isBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }

bool isControl(char16_t c) {
  return c < u' ' || (c >= u'\x7f' && c <= u'\x9f') || c == u'\u2028' || c == u'\u2029';
}

// Appends c, or "&#N;" when it is a control character.
void appendEscaped(std::u16string& out, char16_t c) {
  if (!isControl(c)) {
    out += c;
    return;
  }
  char16_t digits[5];
  size_t count = 0;
  for (unsigned n = c; count == 0 || n > 0; n /= 10) digits[count++] = static_cast<char16_t>(u'0' + n % 10);
  out += u"&#";
  while (count > 0) out += digits[--count];
  out += u';';
}

// A line feed at text[at] that ends one of the XML writer's lines: the text
// ends after it, or its next unit other than a blank opens a tag.
bool endsWriterLine(std::u16string_view text, size_t at) {
  size_t next = at + 1;
  while (next < text.size() && text[next] == u' ') ++next;
  return next == text.size() || text[next] == u'<';
}

// An attribute name that is "password" once blanks, tabs, carriage returns and
// line feeds are left out: the reader's own name, and its near misses.
bool isPasswordName(std::u16string_view name) {
  size_t matched = 0;
  for (char16_t c : name) {
    if (isBlank(c)) continue;
    if (matched == PASSWORD_NAME.size() || c != PASSWORD_NAME[matched]) return false;
    ++matched;
  }
  return matched == PASSWORD_NAME.size();
}

}  // namespace

std::u16string LogText::hidePasswords(std::u16string_view text) {
  std::u16string out;
  size_t done = 0;  // text[0, done) has been copied or masked
  size_t at = 0;
  while ((at = text.find(PASSWORD_NAME, at)) != std::u16string_view::npos) {
    size_t after = at + PASSWORD_NAME.size();
    if (at > 0 && !isBlank(text[at - 1])) {
      at = after;
      continue;
    }
    size_t eq = after;
    while (eq < text.size() && isBlank(text[eq])) ++eq;
    if (eq >= text.size() || text[eq] != u'=') {
      at = after;
      continue;
    }
    // As the XML reader does, everything up to the next double quote opens
    // the value, and the next double quote closes it.
    size_t open = text.find(u'"', eq + 1);
    if (open == std::u16string_view::npos) open = eq;
    size_t close = open == eq ? std::u16string_view::npos : text.find(u'"', open + 1);
    out.append(text.substr(done, open + 1 - done));
    out.append(PASSWORD_MASK);
    if (close == std::u16string_view::npos) return out;
    done = close;
    at = close + 1;
  }
  out.append(text.substr(done));
  return out;
}

std::u16string LogText::hideReadPasswords(std::u16string_view text) {
  std::u16string masked;
  masked.reserve(text.size());
  size_t done = 0;  // text[0, done) has been copied or masked
  // The reader reports the values in text order, each before the point where
  // it stops.
  const size_t readTo = XMLParser::parse(text, [&](const XMLParser::AttributeSpan& attribute) {
                          if (!isPasswordName(attribute.name)) return;
                          masked.append(text.substr(done, attribute.valueBegin - done));
                          masked.append(PASSWORD_MASK);
                          done = attribute.valueEnd;
                        }).readTo;
  masked.append(text.substr(done, readTo - done));
  masked.append(hidePasswords(text.substr(readTo)));
  return masked;
}

std::u16string LogText::message(std::u16string_view text) { return escapeControls(hideReadPasswords(text)); }

std::u16string LogText::messageLine(std::u16string_view heading, std::u16string_view text) {
  std::u16string line(heading);
  line += u'\n';
  line += message(text);
  return line;
}

std::u16string LogText::document(std::u16string_view text) {
  const std::u16string masked = hideReadPasswords(text);
  std::u16string safe;
  safe.reserve(masked.size());
  for (size_t i = 0; i < masked.size(); ++i) {
    if (masked[i] == u'\n' && endsWriterLine(masked, i)) {
      safe += u'\n';
    } else {
      appendEscaped(safe, masked[i]);
    }
  }
  return safe;
}

std::u16string LogText::escapeControls(std::u16string_view text) {
  std::u16string safe;
  safe.reserve(text.size());
  for (char16_t c : text) appendEscaped(safe, c);
  return safe;
}

std::u16string LogText::address(const std::optional<std::u16string>& host, int32_t port) {
  std::u16string text(1, u'[');
  text += host.value_or(u"null");
  text += u':';
  text += Text::toText(port);
  text += u']';
  return text;
}

std::u16string LogText::maskTemporaryPassword(std::u16string text) {
  static constexpr std::u16string_view MARK = u" Temporary password: ";
  for (size_t at = text.find(MARK); at != std::u16string::npos; at = text.find(MARK, at)) {
    at += MARK.size();
    size_t end = at;
    while (end < text.size() && ((text[end] >= u'0' && text[end] <= u'9') || (text[end] >= u'a' && text[end] <= u'z') ||
                                 (text[end] >= u'A' && text[end] <= u'Z'))) {
      ++end;
    }
    text.replace(at, end - at, u"********");
  }
  return text;
}
