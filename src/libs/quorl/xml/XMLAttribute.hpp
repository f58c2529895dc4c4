#ifndef LIBS_QUORL_XML_XMLATTRIBUTE_HPP
#define LIBS_QUORL_XML_XMLATTRIBUTE_HPP

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace libs::quorl::xml {

// One name and value pair of an element. Either may be absent; an attribute whose
// value is absent counts as missing for every look-up by name and is left out when
// the element is written. A plain value type; not thread-safe.
class XMLAttribute {
 public:
  // Name and value absent.
  XMLAttribute() = default;
  // Defined out of line: inlined, GCC 12 takes the moves for reads of
  // uninitialised memory (-Wmaybe-uninitialized) in release builds.
  XMLAttribute(std::optional<std::u16string> name, std::optional<std::u16string> value);

  const std::optional<std::u16string>& getName() const { return name_; }
  const std::optional<std::u16string>& getValue() const { return value_; }
  void setName(std::optional<std::u16string> name) { name_ = std::move(name); }
  void setValue(std::optional<std::u16string> value) { value_ = std::move(value); }

  // name="value" with the value entity-escaped (XMLTree::addEntities), a line
  // feed at the start of the value as "&#10;" so that it reads back; the empty
  // text when the value is absent. An absent name is written as empty.
  std::u16string toString() const;

  // Appends toString() to out.
  void appendTo(std::u16string& out) const;

  // ' name="value"' (leading blank) with the value unescaped; the empty text when
  // name or value is absent.
  static std::u16string toString(const std::optional<std::u16string>& name,
                                 const std::optional<std::u16string>& value);
  // The same with "true" or "false"; the empty text when the name is absent.
  template <std::same_as<bool> B>
  static std::u16string toString(const std::optional<std::u16string>& name, B value) {
    return toString(name, std::optional<std::u16string>(value ? u"true" : u"false"));
  }
  // The same with the number in decimal.
  static std::u16string toString(const std::optional<std::u16string>& name, int32_t value);
  // The same with the shortest decimal form that reads back as the same double,
  // in the forms 1.0, 2.5E-4, 1.0E7, NaN, Infinity, -Infinity.
  static std::u16string toString(const std::optional<std::u16string>& name, double value);

  // The texts joined by ",", nothing escaped; the empty text for none or an empty list.
  static std::u16string vectorToString(const std::optional<std::vector<std::u16string>>& texts);
  // The text cut at every ","; empty pieces at the end are dropped, the others
  // stay. None or the empty text gives an empty list.
  static std::vector<std::u16string> stringToVector(const std::optional<std::u16string>& text);

  // The decimal text of a double as toString(name, double) writes it.
  static std::u16string doubleToText(double value);

 private:
  std::optional<std::u16string> name_;
  std::optional<std::u16string> value_;
};

}  // namespace libs::quorl::xml

#endif
