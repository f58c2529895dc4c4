/*
 * Turns one attribute or a loose name and value into text for a start tag, and converts numbers,
 * booleans and comma-joined lists to and from attribute text. appendTo escapes the value through
 * EntityCodec, while the static toString overloads put the value in raw with a leading blank. The
 * double form comes from the shortest round-trip digits that std::to_chars yields, reshaped into
 * plain or E notation.
 */
#include "libs/quorl/xml/XMLAttribute.hpp"

#include <charconv>
#include <cmath>

#include "libs/quorl/util/Text.hpp"
#include "libs/quorl/xml/EntityCodec.hpp"

namespace libs::quorl::xml {

using util::Text;

XMLAttribute::XMLAttribute(std::optional<std::u16string> name, std::optional<std::u16string> value)
    : name_(std::move(name)), value_(std::move(value)) {}

std::u16string XMLAttribute::toString() const {
  std::u16string out;
  appendTo(out);
  return out;
}

void XMLAttribute::appendTo(std::u16string& out) const {
  // An absent value writes nothing at all, even when a name is present, which matches
  // XMLNode::appendTo skipping such attributes.
  if (!value_) return;
  if (name_) out += *name_;
  out += u"=\"";
  // The reader skips a line feed right after the opening quote, so a value that
  // begins with one keeps it only as a reference.
  std::u16string_view value = *value_;
  if (!value.empty() && value.front() == u'\n') {
    out += u"&#10;";
    value.remove_prefix(1);
  }
  EntityCodec::escape(value, out);
  out.push_back(u'"');
}

std::u16string XMLAttribute::toString(const std::optional<std::u16string>& name,
                                      const std::optional<std::u16string>& value) {
  // Unlike appendTo, nothing here is escaped, so a value holding a quote gives broken markup.
  if (!name || !value) return {};
  std::u16string out;
  // The 4 extra units are the leading blank, the '=' and the two quotes.
  out.reserve(name->size() + value->size() + 4);
  out.push_back(u' ');
  out += *name;
  out += u"=\"";
  out += *value;
  out.push_back(u'"');
  return out;
}

std::u16string XMLAttribute::toString(const std::optional<std::u16string>& name, int32_t value) {
  return toString(name, std::optional<std::u16string>(Text::toText(value)));
}

std::u16string XMLAttribute::toString(const std::optional<std::u16string>& name, double value) {
  return toString(name, std::optional<std::u16string>(doubleToText(value)));
}

std::u16string XMLAttribute::doubleToText(double value) {
  if (std::isnan(value)) return u"NaN";
  if (std::isinf(value)) return value > 0 ? u"Infinity" : u"-Infinity";
  // Zero is handled here because its sign must survive: -0.0 compares equal to 0 but writes as
  // "-0.0".
  if (value == 0) return std::signbit(value) ? u"-0.0" : u"0.0";
  // The shortest digits that read back as the same double, in scientific form:
  // "d.ddde[+-]xx".
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string scientific(buffer, result.ptr);
  size_t e = scientific.find('e');
  std::string mantissa = scientific.substr(0, e);
  int exponent = std::stoi(scientific.substr(e + 1));
  bool negative = mantissa[0] == '-';
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  std::string out = negative ? "-" : "";
  // Plain notation covers magnitudes from 1e-3 up to below 1e7; the rest use E notation, for
  // example 1e7 gives "1.0E7".
  if (exponent >= -3 && exponent < 7) {
    // Plain notation with at least one digit after the point.
    if (exponent >= 0) {
      // For 1234.5, to_chars gives "1.2345e+03": exponent 3, digits "12345", whole "1234",
      // fraction "5", so the text is "1234.5". For 100 ("1e+02") the whole "1" is padded to "100"
      // and the fraction becomes "0".
      std::string whole = digits.substr(0, std::min(digits.size(), static_cast<size_t>(exponent) + 1));
      whole.append(static_cast<size_t>(exponent) + 1 - whole.size(), '0');
      std::string fraction = digits.size() > whole.size() ? digits.substr(whole.size()) : "0";
      out += whole + "." + fraction;
    } else {
      // For 0.001 ("1e-03") this writes "0." followed by two zeros and the digits, giving "0.001".
      out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    }
  } else {
    // For 2.5e-4 the digits "25" and exponent -4 give "2.5E-4". A single digit gets ".0" appended.
    out += digits.substr(0, 1) + "." + (digits.size() > 1 ? digits.substr(1) : "0") + "E" + std::to_string(exponent);
  }
  return Text::fromAscii(out);
}

std::u16string XMLAttribute::vectorToString(const std::optional<std::vector<std::u16string>>& texts) {
  std::u16string out;
  if (!texts) return out;
  // A comma inside a text is not escaped, so stringToVector would later cut that text into more
  // pieces.
  for (size_t i = 0; i < texts->size(); ++i) {
    if (i > 0) out.push_back(u',');
    out += (*texts)[i];
  }
  return out;
}

std::vector<std::u16string> XMLAttribute::stringToVector(const std::optional<std::u16string>& text) {
  if (!text || text->empty()) return {};
  return Text::split(*text, u',');
}

}  // namespace libs::quorl::xml
