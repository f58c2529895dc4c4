/*
 * Tests ArrayUtils, which builds the array 0..n-1, shuffles it, shuffles containers in place, and
 * converts between int32 arrays and separated text. Sizes of zero or below give nullopt rather
 * than an empty array. Shuffles are checked three ways: each is a permutation, the same seed
 * repeats it, and every order turns up. Parsing puts MIN in fields it cannot read and drops
 * trailing empty fields. It gives nullopt for absent text or for text made only of separators.
 */
#include "libs/quorl/util/ArrayUtils.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <list>
#include <map>
#include <random>

using libs::quorl::util::ArrayUtils;

namespace {

using Ints = std::vector<int32_t>;
// MIN is what stringToArray puts in a field that is empty or is not a decimal int32.
constexpr int32_t MIN = INT32_MIN;

}  // namespace

TEST(ArrayUtilsTest, SequentialAndRandomizedArrays) {
  EXPECT_EQ(ArrayUtils::getSequentialArray(3), (Ints{0, 1, 2}));
  EXPECT_EQ(ArrayUtils::getSequentialArray(1), (Ints{0}));
  for (int32_t n : {0, -1, INT32_MIN}) {
    EXPECT_EQ(ArrayUtils::getSequentialArray(n), std::nullopt);
    EXPECT_EQ(ArrayUtils::getRandomizedArray(n), std::nullopt);
  }

  // Every value once, whatever the source.
  std::mt19937 seeded(42);
  for (int32_t n : {1, 2, 5, 100}) {
    // Each shuffle is checked both with the default source and with a seeded generator; sorting it
    // must give back exactly 0..n-1, so no value is lost or repeated.
    for (auto array : {ArrayUtils::getRandomizedArray(n), ArrayUtils::getRandomizedArray(n, seeded)}) {
      ASSERT_TRUE(array);
      std::sort(array->begin(), array->end());
      EXPECT_EQ(array, ArrayUtils::getSequentialArray(n));
    }
  }
}

TEST(ArrayUtilsTest, ShufflesRepeatWithTheSameSeedAndReachEveryOrder) {
  std::mt19937 first(7);
  std::mt19937 second(7);
  EXPECT_EQ(ArrayUtils::getRandomizedArray(50, first), ArrayUtils::getRandomizedArray(50, second));

  // All six orders of three elements turn up, in roughly equal numbers.
  std::map<Ints, int> seen;
  std::mt19937 generator(1);
  const int rounds = 6000;
  for (int i = 0; i < rounds; ++i) ++seen[*ArrayUtils::getRandomizedArray(3, generator)];
  EXPECT_EQ(seen.size(), 6u);
  // Over 6000 rounds each of the six orders is expected about 1000 times, and 300 either way is
  // allowed.
  for (const auto& [order, count] : seen) EXPECT_NEAR(count, rounds / 6, rounds / 20);

  Ints single{9};
  ArrayUtils::randomize(single);
  EXPECT_EQ(single, Ints{9});
  Ints none;
  ArrayUtils::randomize(none);
  EXPECT_TRUE(none.empty());
}

TEST(ArrayUtilsTest, RandomizeObjectsKeepsTheListAndItsElements) {
  std::mt19937 generator(3);
  std::list<std::string> list{"a", "b", "c", "d"};
  // Comparing addresses shows that randomizeObjects reorders the given list itself rather than
  // returning a new one.
  const auto* before = &list;
  ArrayUtils::randomizeObjects(list, generator);
  EXPECT_EQ(&list, before);
  std::vector<std::string> sorted(list.begin(), list.end());
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"a", "b", "c", "d"}));

  // Move-only elements survive too.
  std::deque<std::unique_ptr<int>> owners;
  for (int i = 0; i < 5; ++i) owners.push_back(std::make_unique<int>(i));
  ArrayUtils::randomizeObjects(owners);
  int sum = 0;
  // The values 0..4 sum to 10, so every owned element is still there after the shuffle.
  for (const auto& owner : owners) sum += *owner;
  EXPECT_EQ(sum, 10);

  std::vector<int> empty;
  ArrayUtils::randomizeObjects(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(ArrayUtilsTest, ArrayToString) {
  EXPECT_EQ(ArrayUtils::arrayToString({1, -2, 3}, u','), u"1,-2,3");
  EXPECT_EQ(ArrayUtils::arrayToString({INT32_MIN}, u'.'), u"-2147483648");
  // An empty array gives nullopt, not empty text.
  EXPECT_EQ(ArrayUtils::arrayToString({}, u','), std::nullopt);
}

TEST(ArrayUtilsTest, StringToArray) {
  struct Case {
    std::optional<std::u16string> text;
    char16_t separator;
    std::optional<Ints> values;
  };
  // A leading or inner empty field gives MIN, and " 2" also gives MIN because spaces are not
  // skipped. Characters such as '.', '|' and '*' split like any other separator. In the long case
  // "+5" reads as 5, and MIN itself reads back as MIN, so it cannot be told from a failed field.
  const Case cases[] = {
      {u"1,-2,3", u',', Ints{1, -2, 3}},
      {u"1,2,", u',', Ints{1, 2}},
      {u"1,2,,,", u',', Ints{1, 2}},
      {u",1", u',', Ints{MIN, 1}},
      {u"1,,2", u',', Ints{1, MIN, 2}},
      {u"1, 2", u',', Ints{1, MIN}},
      {u"", u',', Ints{MIN}},
      {u",,,", u',', std::nullopt},
      {u",", u',', std::nullopt},
      {std::nullopt, u',', std::nullopt},
      {u"1.2", u'.', Ints{1, 2}},
      {u"1|2", u'|', Ints{1, 2}},
      {u"1*2", u'*', Ints{1, 2}},
      {u"+5;x;2147483647;2147483648;-2147483648;-2147483649;0x1", u';',
       Ints{5, MIN, INT32_MAX, MIN, MIN, MIN, MIN}},
      {u"42", u',', Ints{42}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ArrayUtils::stringToArray(c.text, c.separator), c.values)
        << (c.text ? std::string(c.text->begin(), c.text->end()) : "none");
  }
  // Parsing and then joining with the same separator gives back the original text.
  auto back = ArrayUtils::arrayToString(*ArrayUtils::stringToArray(u"1,-2,3", u','), u',');
  EXPECT_EQ(back, u"1,-2,3");
}
