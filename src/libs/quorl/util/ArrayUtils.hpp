#ifndef LIBS_QUORL_UTIL_ARRAYUTILS_HPP
#define LIBS_QUORL_UTIL_ARRAYUTILS_HPP

#include <cstdint>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "libs/quorl/util/Random.hpp"

namespace libs::quorl::util {

// Helpers for integer arrays and lists: sequences 0 .. n - 1 in order or
// shuffled, in-place shuffles, and integer arrays as separated text.
//
// Every random operation has a form taking the caller's generator (any
// std::uniform_random_bit_generator, for instance a seeded std::mt19937), so
// results can be repeated, and a form drawing from the process-wide Random.
//
// Thread affinity: any thread; the caller must not change the same array or
// list on another thread meanwhile.
class ArrayUtils {
 public:
  ArrayUtils() = delete;

  // 0, 1, ..., n - 1; none when n <= 0.
  static std::optional<std::vector<int32_t>> getSequentialArray(int32_t n);

  // getSequentialArray(n) shuffled by randomize; none when n <= 0.
  template <std::uniform_random_bit_generator G>
  static std::optional<std::vector<int32_t>> getRandomizedArray(int32_t n, G& generator) {
    auto array = getSequentialArray(n);
    if (array) randomize(*array, generator);
    return array;
  }
  static std::optional<std::vector<int32_t>> getRandomizedArray(int32_t n);

  // Shuffles in place (forward Fisher-Yates: position i swaps with a position
  // drawn from i .. length - 1); fewer than 2 elements are left alone.
  template <std::uniform_random_bit_generator G>
  static void randomize(std::vector<int32_t>& array, G& generator) {
    if (array.size() < 2) return;
    const auto length = static_cast<int32_t>(array.size());
    for (int32_t i = 0; i < length; ++i) {
      int32_t j = i + Random::below(generator, length - i);
      std::swap(array[static_cast<size_t>(i)], array[static_cast<size_t>(j)]);
    }
  }
  static void randomize(std::vector<int32_t>& array);

  // Puts the elements of list (a std::vector, std::deque or std::list) into a
  // random order in place; the list object stays the same.
  template <typename List, std::uniform_random_bit_generator G>
  static void randomizeObjects(List& list, G& generator) {
    auto order = getRandomizedArray(static_cast<int32_t>(list.size()), generator);
    if (!order) return;
    std::vector<typename List::value_type> elements(std::make_move_iterator(list.begin()),
                                                    std::make_move_iterator(list.end()));
    list.clear();
    for (int32_t k : *order) list.push_back(std::move(elements[static_cast<size_t>(k)]));
  }
  template <typename List>
  static void randomizeObjects(List& list) {
    Random generator;
    randomizeObjects(list, generator);
  }

  // The elements in decimal joined by separator ("1,-2,3"); none when empty.
  static std::optional<std::u16string> arrayToString(const std::vector<int32_t>& array, char16_t separator);

  // The integers of a text cut at every separator. Empty parts at the end are
  // dropped, others stay; a part that is not a decimal integer within 32 bits
  // (optional sign, digits only) gives -2147483648. None for no text or when
  // no part is left (a text of separators only). The empty text is one part.
  static std::optional<std::vector<int32_t>> stringToArray(const std::optional<std::u16string>& text,
                                                           char16_t separator);
};

}  // namespace libs::quorl::util

#endif
