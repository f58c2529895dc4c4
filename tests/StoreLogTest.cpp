#include "StoreLog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>

#include "StoreTestSupport.hpp"
#include "libs/quorl/util/Clock.hpp"
#include "libs/quorl/util/Debugger.hpp"
#include "libs/quorl/util/Identifier.hpp"

using libs::quorl::util::Clock;
using libs::quorl::util::Debugger;
using libs::quorl::util::Identifier;
using storetest::FakeClock;
using storetest::utf8;

namespace {

class StoreLogTest : public storetest::TempDirTest {
 protected:
  void TearDown() override {
    Debugger::closeOutputStream();
    TempDirTest::TearDown();
  }
  // Sends the Debugger's output to a file in the test directory.
  void captureEcho() { Debugger::setOutputStream(root() + u"echo.txt"); }
  std::string echo() const { return read("echo.txt"); }

  // Now, or noon of the day after the last identifier made in this process
  // when that is later: identifiers never go back, so after a test that ran
  // a clock of its own ahead, a log's identifier, and with it its dated
  // directory, follows a test's clock only from such a time on.
  static int64_t afterEveryIdentifier() {
    const std::string id = utf8(Identifier::createUniqueID());
    std::tm day{};
    day.tm_year = std::stoi(id.substr(0, 4)) - 1900;
    day.tm_mon = std::stoi(id.substr(4, 2)) - 1;
    day.tm_mday = std::stoi(id.substr(6, 2)) + 1;
    day.tm_hour = 12;
    day.tm_isdst = -1;
    return std::max<int64_t>(Clock::system().currentTimeMillis(), int64_t{std::mktime(&day)} * 1000);
  }
};

// True when text holds the shape of the pattern at position at: '9' stands
// for any digit, every other character for itself.
bool matches(const std::string& text, size_t at, std::string_view pattern) {
  if (at + pattern.size() > text.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = text[at + i];
    if (pattern[i] == '9' ? (c < '0' || c > '9') : c != pattern[i]) return false;
  }
  return true;
}

constexpr std::string_view STAMP = "9999.99.99 99:99:99: ";

// The text with every time stamp taken out, and how many there were.
std::pair<std::string, int> unstamped(const std::string& text) {
  std::string out;
  int stamps = 0;
  for (size_t i = 0; i < text.size();) {
    if (matches(text, i, STAMP)) {
      ++stamps;
      i += STAMP.size();
    } else {
      out += text[i++];
    }
  }
  return {out, stamps};
}

}  // namespace

TEST_F(StoreLogTest, OpeningMakesOneDatedFileNamedAfterAFreshId) {
  StoreLog log(root());
  ASSERT_EQ(log.open(), std::nullopt);
  std::string path = utf8(log.getPath());
  // logs/YYYY/MM/DD/YYYYMMDDThhmmssMnnn.xml, the date directories cut from the id.
  ASSERT_TRUE(path.size() == 39 && matches(path, 0, "logs/9999/99/99/99999999T999999M999.xml")) << path;
  EXPECT_EQ(path.substr(16, 8), path.substr(5, 4) + path.substr(10, 2) + path.substr(13, 2));
  EXPECT_TRUE(exists(path));
  EXPECT_EQ(filesBelow("logs").size(), 1u);
  EXPECT_EQ(std::filesystem::status(at(path)).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(StoreLogTest, ThresholdDecidesWhatIsWrittenAndEchoed) {
  struct Case {
    int32_t threshold, level;
    bool written, echoed;
  };
  const Case cases[] = {
      {3, 2, false, false}, {3, 3, true, false}, {2, 1, false, false}, {2, 2, true, false}, {2, 3, true, false},
      {1, 1, true, true},   {1, 3, true, true},  {0, 3, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "threshold " << c.threshold << " level " << c.level);
    StoreLog log(root());
    ASSERT_EQ(log.open(), std::nullopt);
    captureEcho();
    Debugger::setDebugLevel(c.threshold);
    log.append(u"hello", c.level);
    std::string file = read(utf8(log.getPath()));
    EXPECT_EQ(!file.empty(), c.written) << file;
    if (c.written) {
      EXPECT_TRUE(matches(file, 0, STAMP));
      EXPECT_EQ(file.substr(STAMP.size()), "hello\n");
    }
    EXPECT_EQ(echo(), c.echoed ? "hello\n" : "");
    Debugger::closeOutputStream();
    log.close();
    std::filesystem::remove_all(at("logs"));
  }
}

TEST_F(StoreLogTest, LineEndsAndMissingText) {
  StoreLog log(root());
  ASSERT_EQ(log.open(), std::nullopt);
  captureEcho();
  Debugger::setDebugLevel(Debugger::FLOOD);
  log.append(u"ends with a line feed\n", 2);
  log.append(u"first\nsecond", 2);
  log.append(std::nullopt, 3);
  std::string file = read(utf8(log.getPath()));
  // One time stamp per call, in front of its first line; no doubled line feed.
  EXPECT_EQ(unstamped(file), std::make_pair(std::string("ends with a line feed\nfirst\nsecond\n"), 2));
  EXPECT_EQ(echo(), "ends with a line feed\n\nfirst\nsecond\nnull\n");
}

TEST_F(StoreLogTest, RotatesOnlyMoreThanAnHourAfterOpening) {
  FakeClock clock(afterEveryIdentifier());
  Clock::set(&clock);
  Debugger::setDebugLevel(Debugger::ERROR);
  StoreLog log(root());
  ASSERT_EQ(log.open(), std::nullopt);
  const int64_t opened = log.getInitTime();
  const std::u16string first = log.getPath();

  clock.set(opened + StoreLog::ROTATION_TIME);
  log.append(u"exactly an hour", 3);
  EXPECT_EQ(log.getPath(), first);

  clock.set(opened + StoreLog::ROTATION_TIME + 1);
  log.append(u"a millisecond more", 3);
  ASSERT_NE(log.getPath(), first);
  EXPECT_EQ(log.getInitTime(), opened + StoreLog::ROTATION_TIME + 1);
  EXPECT_NE(read(utf8(first)).find("exactly an hour"), std::string::npos);
  EXPECT_EQ(read(utf8(first)).find("a millisecond more"), std::string::npos);
  EXPECT_NE(read(utf8(log.getPath())).find("a millisecond more"), std::string::npos);

  // A day later the new file lies in the new day's directory.
  const int64_t nextDay = clock.currentTimeMillis() + 24 * 3600000LL;
  clock.set(nextDay);
  log.append(u"next day", 3);
  auto t = clock.localTime();
  const std::string dated = "logs/" + utf8(Identifier::formatValue(t.year, 4)) + "/" +
                            utf8(Identifier::formatValue(t.month, 2)) + "/" + utf8(Identifier::formatValue(t.day, 2)) +
                            "/";
  EXPECT_EQ(utf8(log.getPath()).rfind(dated, 0), 0u) << utf8(log.getPath());
}

TEST_F(StoreLogTest, FailedRotationEndsTheLogButNotTheEcho) {
  FakeClock clock(afterEveryIdentifier());
  Clock::set(&clock);
  Debugger::setDebugLevel(Debugger::FLOOD);
  StoreLog log(root());
  ASSERT_EQ(log.open(), std::nullopt);
  const std::string first = utf8(log.getPath());
  // Ten years on, the year directory is taken by a file, so the month
  // directory cannot be made.
  clock.set(log.getInitTime() + 3650LL * 24 * 3600000);
  write("logs/" + std::to_string(clock.localTime().year), "not a directory");
  captureEcho();
  log.append(u"lost", 3);
  log.append(u"lost too", 3);
  EXPECT_FALSE(log.isOpen());
  EXPECT_EQ(read(first), "");
  EXPECT_EQ(echo(), "lost\nlost too\n");
}

TEST_F(StoreLogTest, OpeningFailsWhenTheDatedDirectoryCannotBeMade) {
  write("logs", "a file where the directory belongs");
  StoreLog log(root());
  auto failure = log.open();
  ASSERT_TRUE(failure.has_value());
  EXPECT_FALSE(failure->empty());
  EXPECT_FALSE(log.isOpen());
}

// Masking is the callers' (LogText, each for its own layout): the log writes a
// text as it was handed in, so that no second pass hides parts of a value or
// a text that the caller kept.
TEST_F(StoreLogTest, AppendWritesTheTextAsGivenToTheFileAndTheEcho) {
  StoreLog log(root());
  ASSERT_EQ(log.open(), std::nullopt);
  captureEcho();
  Debugger::setDebugLevel(Debugger::FLOOD);
  const std::u16string text = u"<msg id=\"x\" password=\"[hidden]\"><d a=\" password=\" b=\"kept\"/></msg>";
  log.append(text, 3);
  EXPECT_NE(read(utf8(log.getPath())).find(": " + utf8(text) + "\n"), std::string::npos);
  EXPECT_EQ(echo(), utf8(text) + "\n");
}

TEST_F(StoreLogTest, CreateLogDirectoryNeedsBothArgumentsAndEightCharacters) {
  StoreLog log(root());
  EXPECT_EQ(log.createLogDirectory(std::nullopt, u"20150314T092653M007"), std::nullopt);
  EXPECT_EQ(log.createLogDirectory(u"logs", std::nullopt), std::nullopt);
  EXPECT_EQ(log.createLogDirectory(u"logs", u"2015031"), std::nullopt);
  EXPECT_EQ(log.createLogDirectory(u"logs", u"20150314T092653M007"), u"logs/2015/03/14/20150314T092653M007");
  EXPECT_TRUE(std::filesystem::is_directory(at("logs/2015/03/14")));
}
