/*
 * Checks the Debugger's static settings through its public calls: which messages pass the debug
 * threshold, how text, null and stack traces are written, that lines from concurrent threads stay
 * whole, and the base path, output stream and argument settings. The fixture collects everything
 * written during one test, so expectations compare exact text. The DebuggerSettingsTest cases use
 * no capture. Each test sets the threshold it needs before writing anything.
 */
#include "libs/quorl/util/Debugger.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/LogCapture.hpp"

using libs::quorl::util::Debugger;

namespace {

// Captures the Debugger's output for one test.
class DebuggerTest : public ::testing::Test {
 protected:
  std::string output() { return log_.text(); }
  LogCapture log_{Debugger::SILENT};
};

// A message whose conversion to text bumps the caller's counter, so a test can see whether the
// Debugger converted it at all.
struct Counted {
  int* calls;
  std::u16string toString() const {
    ++*calls;
    return u"counted";
  }
};

}  // namespace

TEST_F(DebuggerTest, ThresholdTable) {
  // threshold, message level, written by the levelled form
  struct Case {
    int threshold, level;
    bool written;
  };
  // Levelled output is written exactly when the threshold is at least 1 and the level is at least
  // the threshold. Threshold 0 silences everything, and at threshold 3 level 4 passes while -1
  // does not.
  const Case cases[] = {
      {0, 3, false}, {0, 1, false}, {1, 0, false}, {1, 1, true},  {1, 2, true},  {1, 3, true},
      {1, 7, true},  {2, 1, false}, {2, 2, true},  {2, 3, true},  {3, 2, false}, {3, 3, true},
      {3, 4, true},  {3, -1, false},
  };
  for (const auto& c : cases) {
    Debugger::setDebugLevel(c.threshold);
    EXPECT_EQ(Debugger::isEnabled(c.level), c.written) << c.threshold << " " << c.level;
  }
  // The unlevelled forms write only at threshold 3.
  for (int threshold : {0, 1, 2, 3}) {
    Debugger::setDebugLevel(threshold);
    Debugger::println(u"plain");
  }
  Debugger::setDebugLevel(1);
  Debugger::println(u"one", 1);
  Debugger::print(u"two", 7);
  Debugger::println(u"zero", 0);
  // Traced: one "plain" line from the loop, "one" with its newline, "two" from print with none,
  // and nothing for level 0.
  EXPECT_EQ(output(), "plain\none\ntwo");
}

TEST_F(DebuggerTest, SuppressedMessagesAreNeverTurnedIntoText) {
  int calls = 0;
  Debugger::setDebugLevel(3);
  // Level 2 is below threshold 3, so toString must not run; level 3 then runs it once.
  Debugger::println(Counted{&calls}, 2);
  EXPECT_EQ(calls, 0);
  Debugger::println(Counted{&calls}, 3);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(output(), "counted\n");
}

TEST_F(DebuggerTest, OutOfRangeThresholdIsIgnoredAndNullIsWritten) {
  Debugger::setDebugLevel(3);
  // Thresholds 4 and -1 are both refused and leave 3 in place.
  Debugger::setDebugLevel(4);
  EXPECT_EQ(Debugger::getDebugLevel(), 3);
  Debugger::setDebugLevel(-1);
  EXPECT_EQ(Debugger::getDebugLevel(), 3);
  // An empty optional prints as null, and UTF-16 input, a surrogate pair included, comes out as
  // UTF-8.
  Debugger::println(std::optional<std::u16string>(), 3);
  Debugger::println(u"\u00e9\U0001F600", 3);
  EXPECT_EQ(output(), "null\n\xC3\xA9\xF0\x9F\x98\x80\n");
}

TEST_F(DebuggerTest, StackTraces) {
  std::runtime_error error("boom");
  Debugger::setDebugLevel(2);
  Debugger::printStackTrace(error);  // unlevelled: silent at 2
  EXPECT_EQ(output(), "");
  Debugger::printStackTrace(error, 2);
  EXPECT_EQ(output(), "std::runtime_error: boom\n");
  Debugger::setDebugLevel(3);
  Debugger::printStackTrace(error);
  // At threshold 3 the unlevelled form writes the type and message line followed by one empty
  // line, which the levelled form does not add.
  EXPECT_EQ(output(), "std::runtime_error: boom\nstd::runtime_error: boom\n\n");
  Debugger::printStackTrace(std::exception_ptr());  // a missing error writes nothing
  EXPECT_EQ(output(), "std::runtime_error: boom\nstd::runtime_error: boom\n\n");
}

TEST_F(DebuggerTest, LinesFromManyThreadsAreNeverInterleaved) {
  Debugger::setDebugLevel(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      std::u16string line(200, static_cast<char16_t>(u'a' + t));
      for (int i = 0; i < 200; ++i) Debugger::println(line, 1);
    });
  }
  for (auto& t : threads) t.join();
  std::istringstream lines(output());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ASSERT_EQ(line.size(), 200u);
    // Every character equals the first, so no other thread's output landed inside this line.
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos);
    ++count;
  }
  EXPECT_EQ(count, 800);
}

TEST(DebuggerSettingsTest, BasePath) {
  Debugger::setBasePath(u"data");
  // A missing trailing slash is added and an existing one is not doubled; an empty or absent base
  // leaves names unchanged.
  EXPECT_EQ(Debugger::getBasePath(), u"data/");
  EXPECT_EQ(Debugger::getFullPath(u"x.xml"), u"data/x.xml");
  Debugger::setBasePath(u"data/");
  EXPECT_EQ(Debugger::getFullPath(u"x.xml"), u"data/x.xml");
  Debugger::setBasePath(u"");
  EXPECT_EQ(Debugger::getFullPath(u"x.xml"), u"x.xml");
  Debugger::setBasePath(std::nullopt);
  EXPECT_EQ(Debugger::getBasePath(), u"");
  EXPECT_EQ(Debugger::getFullPath(u"x.xml"), u"x.xml");
}

TEST(DebuggerSettingsTest, OutputStreamAndArguments) {
  Debugger::closeOutputStream();  // on standard output: closes nothing
  // Stays 1 both after closing and after a path that cannot be opened.
  EXPECT_EQ(Debugger::getOutputStream(), 1);
  Debugger::setOutputStream(u"/nonexistent-dir/out.txt");
  EXPECT_EQ(Debugger::getOutputStream(), 1);

  Debugger::checkArguments(std::nullopt);
  // Each recognised flag sets its graphics key; a key that no flag set reads as nullopt.
  Debugger::checkArguments(std::vector<std::u16string>{u"-trace", u"-opengl", u"-xrender", u"-other"});
  EXPECT_EQ(Debugger::getGraphicsSetting(u"graphics.opengl"), u"false");
  EXPECT_EQ(Debugger::getGraphicsSetting(u"graphics.xrender"), u"true");
  EXPECT_EQ(Debugger::getGraphicsSetting(u"graphics.trace"), u"count,out:trace.txt");
  EXPECT_EQ(Debugger::getGraphicsSetting(u"nothing"), std::nullopt);

  Debugger::setPacked(true);
  EXPECT_TRUE(Debugger::isPacked());
  // Put back so the packed setting does not leak into later tests.
  Debugger::setPacked(false);
}
