#include "libs/quorl/util/Identifier.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "libs/quorl/util/Clock.hpp"

using libs::quorl::util::Clock;
using libs::quorl::util::Identifier;
using libs::quorl::util::LocalTime;

namespace {

// A wall clock that stands still until the test moves it.
class FakeClock final : public Clock {
 public:
  int64_t currentTimeMillis() const override { return 0; }
  int64_t monotonicMillis() const override { return Clock::system().monotonicMillis(); }
  LocalTime localTime() const override {
    std::lock_guard<std::mutex> guard(mutex_);
    return time_;
  }
  void setTime(int year, int month, int day, int hour, int minute, int second) {
    std::lock_guard<std::mutex> guard(mutex_);
    time_ = LocalTime{year, month, day, hour, minute, second, 0};
  }

 private:
  mutable std::mutex mutex_;
  LocalTime time_;
};

// Installs a fake clock. The identifiers' state lives for the whole process,
// so each test works in a year of its own, later than the tests before it.
class IdentifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    year_ = nextYear_++;
    Clock::set(&clock_);
  }
  void TearDown() override { Clock::set(nullptr); }

  std::u16string year() const { return Identifier::formatValue(year_, 4); }

  static inline int nextYear_ = 2100;
  int year_ = 0;
  FakeClock clock_;
};

}  // namespace

TEST_F(IdentifierTest, LayoutAndCounterWithinASecond) {
  clock_.setTime(year_, 1, 15, 13, 45, 1);
  EXPECT_EQ(Identifier::createUniqueID(), year() + u"0115T134501M000");
  EXPECT_EQ(Identifier::createUniqueID(), year() + u"0115T134501M001");
  EXPECT_EQ(Identifier::createUniqueID(), year() + u"0115T134501M002");
  clock_.setTime(year_, 1, 15, 13, 45, 2);
  EXPECT_EQ(Identifier::createUniqueID(), year() + u"0115T134502M000");
  clock_.setTime(year_, 12, 3, 4, 5, 6);
  std::u16string id = Identifier::createUniqueID();
  EXPECT_EQ(id, year() + u"1203T040506M000");
  EXPECT_EQ(id.size(), 19u);
  EXPECT_EQ(id[8], Identifier::TIME_OF_DAY_SEPARATOR);
  EXPECT_EQ(id[15], Identifier::MILLISECOND_SEPARATOR);
}

TEST_F(IdentifierTest, ClockSetBackNeverRepeatsAnIdentifier) {
  clock_.setTime(year_, 10, 27, 2, 30, 0);
  std::u16string last = Identifier::createUniqueID();
  EXPECT_EQ(last, year() + u"1027T023000M000");
  // The clock goes back an hour (end of daylight saving time): counting goes
  // on within the last second handed out.
  clock_.setTime(year_, 10, 27, 1, 30, 0);
  for (int i = 1; i <= 3; ++i) {
    std::u16string id = Identifier::createUniqueID();
    EXPECT_GT(id, last);
    EXPECT_EQ(id, year() + u"1027T023000M00" + Identifier::formatValue(i, 1));
    last = id;
  }
  // Once the clock is past the last identifier again, it is used as before.
  clock_.setTime(year_, 10, 27, 2, 30, 1);
  EXPECT_EQ(Identifier::createUniqueID(), year() + u"1027T023001M000");
}

// The 1001st identifier of a second waits about a second and moves into the
// following second, even when the clock has not moved meanwhile; a caller
// arriving during that wait is served after it, with a later identifier.
TEST_F(IdentifierTest, ThousandPerSecondThenTheNextSecond) {
  clock_.setTime(year_, 12, 31, 23, 59, 59);
  std::u16string id;
  for (int i = 0; i < 1000; ++i) id = Identifier::createUniqueID();
  EXPECT_EQ(id, year() + u"1231T235959M999");

  std::u16string waited;
  auto start = std::chrono::steady_clock::now();
  std::thread first([&] { waited = Identifier::createUniqueID(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::u16string later = Identifier::createUniqueID();  // waits for the lock
  auto laterEnd = std::chrono::steady_clock::now();
  first.join();

  // The clock still reads 23:59:59, so the next second is made up: the new year.
  EXPECT_EQ(waited, Identifier::formatValue(year_ + 1, 4) + u"0101T000000M000");
  EXPECT_EQ(later, Identifier::formatValue(year_ + 1, 4) + u"0101T000000M001");
  EXPECT_GE(laterEnd - start, std::chrono::milliseconds(900));
  ++nextYear_;  // the next year is taken now
}

TEST_F(IdentifierTest, ConcurrentCallersGetDistinctIdentifiers) {
  clock_.setTime(year_, 6, 1, 12, 0, 0);
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::vector<std::u16string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(Identifier::createUniqueID());
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::u16string> all;
  for (const auto& ids : made) {
    // Each caller sees its own identifiers grow.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), year() + u"0601T120000M000");
  EXPECT_EQ(*all.rbegin(), year() + u"0601T120000M799");
}

TEST(IdentifierFormatTest, FormatValue) {
  struct Case {
    int32_t value, width;
    std::u16string expected;
  };
  const Case cases[] = {
      {7, 2, u"07"},     {2024, 4, u"2024"},   {12345, 3, u"12345"},
      {-5, 3, u"0-5"},   {-5, 2, u"-5"},       {0, 0, u"0"},
      {0, 3, u"000"},    {5, -4, u"5"},        {INT32_MIN, 12, u"0-2147483648"},
  };
  for (const Case& c : cases) EXPECT_EQ(Identifier::formatValue(c.value, c.width), c.expected) << c.value;
}

TEST(IdentifierFormatTest, Versions) {
  struct Case {
    int32_t code;
    std::u16string text;
  };
  const Case cases[] = {{0, u"1.0"}, {5, u"1.5"}, {10, u"2.0"}, {25, u"3.5"}, {-3, u"0.-3"}, {-15, u"0.-5"}};
  for (const Case& c : cases) EXPECT_EQ(Identifier::formatVersion(c.code), c.text) << c.code;
  for (int32_t code : {0, 5, 10, 25, 999}) {
    EXPECT_EQ(Identifier::parseVersion(Identifier::formatVersion(code)), code);
  }
  EXPECT_EQ(Identifier::parseVersion(u"3.5"), 25);
  EXPECT_EQ(Identifier::parseVersion(u"1.10"), 10);
  EXPECT_EQ(Identifier::parseVersion(u"2.0"), 10);
  EXPECT_EQ(Identifier::parseVersion(u"+2.-1"), 9);
  for (const std::optional<std::u16string>& bad :
       {std::optional<std::u16string>(u"2"), std::optional<std::u16string>(u"2.0.1"),
        std::optional<std::u16string>(u".5"), std::optional<std::u16string>(u"2."),
        std::optional<std::u16string>(u"a.b"), std::optional<std::u16string>(u" 2.0"),
        std::optional<std::u16string>(u"99999999999.0"), std::optional<std::u16string>()}) {
    EXPECT_THROW(Identifier::parseVersion(bad), std::invalid_argument);
  }
}
