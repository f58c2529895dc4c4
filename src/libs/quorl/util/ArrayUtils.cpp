/*
 * The non-template array helpers: sequences, shuffles that draw from a fresh process-wide Random,
 * and the conversion between integer arrays and separated text through Text.
 */
#include "libs/quorl/util/ArrayUtils.hpp"

#include <limits>
#include <numeric>

#include "libs/quorl/util/Text.hpp"

namespace libs::quorl::util {

std::optional<std::vector<int32_t>> ArrayUtils::getSequentialArray(int32_t n) {
  // None rather than an empty vector; the check also keeps the size_t cast from turning a negative
  // n into a huge size.
  if (n <= 0) return std::nullopt;
  std::vector<int32_t> array(static_cast<size_t>(n));
  std::iota(array.begin(), array.end(), 0);
  return array;
}

std::optional<std::vector<int32_t>> ArrayUtils::getRandomizedArray(int32_t n) {
  Random generator;
  return getRandomizedArray(n, generator);
}

void ArrayUtils::randomize(std::vector<int32_t>& array) {
  Random generator;
  randomize(array, generator);
}

std::optional<std::u16string> ArrayUtils::arrayToString(const std::vector<int32_t>& array, char16_t separator) {
  if (array.empty()) return std::nullopt;
  // Starting from the first element puts a separator only between elements: {1, -2, 3} with ','
  // gives "1,-2,3".
  std::u16string text = Text::toText(array.front());
  for (size_t i = 1; i < array.size(); ++i) {
    text += separator;
    text += Text::toText(array[i]);
  }
  return text;
}

std::optional<std::vector<int32_t>> ArrayUtils::stringToArray(const std::optional<std::u16string>& text,
                                                              char16_t separator) {
  if (!text) return std::nullopt;
  std::vector<std::u16string> parts = Text::split(*text, separator);
  if (parts.empty()) return std::nullopt;
  std::vector<int32_t> values;
  values.reserve(parts.size());
  for (const auto& part : parts) {
    // A part parseInt cannot read becomes the 32-bit minimum, so every part keeps its place.
    values.push_back(Text::parseInt(part).value_or(std::numeric_limits<int32_t>::min()));
  }
  return values;
}

}  // namespace libs::quorl::util
