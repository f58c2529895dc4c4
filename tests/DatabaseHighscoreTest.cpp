/*
 * Tests of the stored highscore list: how an empty list is shown, how additions are checked and
 * placed, the list's bound, and how "scores.xml" is read back when the store opens. Most cases
 * first write "scores.xml" by hand, then reset and reopen the store so the list comes from that
 * file. After each reopening the user is looked up again in the new store. An addition returns
 * std::nullopt on success and an error text on failure.
 */
#include <gtest/gtest.h>

#include "Database.hpp"
#include "StoreTestSupport.hpp"
#include "libs/quorl/util/Text.hpp"

using libs::quorl::util::Text;
using storetest::utf8;

namespace {

class DatabaseHighscoreTest : public storetest::OpenStoreTest {
 protected:
  void SetUp() override {
    OpenStoreTest::SetUp();
    // The account whose userid goes into every entry these tests write.
    user_ = createUser(*store_, u"player");
  }
  // The names on the list, best first.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // Keeps the store's own order, so a test can check placement by comparing names.
    for (const Highscore& h : store_->getHighscores()) out.push_back(utf8(h.getName()));
    return out;
  }
  Node user_;
};

}  // namespace

TEST_F(DatabaseHighscoreTest, FirstResultAndTheEmptyList) {
  // The empty list still gets its wrapping element, but no file is written until something is
  // added.
  EXPECT_EQ(store_->HighscoreList(), u"<list name=\"Highscore list\">\n</list>\n");
  EXPECT_FALSE(exists("scores.xml"));
  // Each refused addition returns a message and creates no file.
  EXPECT_EQ(store_->HighscoreAdd(nullptr, u"x", 1, 1, false), u"Highscore adding failed due to invalid user id.");
  EXPECT_EQ(store_->HighscoreAdd(user_, std::nullopt, 1, 1, false),
            u"Highscore adding failed due to invalid hero name.");
  EXPECT_EQ(store_->HighscoreAdd(user_, u"Ayla", 12, 300, true), std::nullopt);
  // The file and HighscoreList() give exactly the same text, with female written as "true".
  const std::string expected = "<list name=\"Highscore list\">\n  <highscore userid=\"" +
                               utf8(user_->getAttribute(u"userid")) +
                               "\" name=\"Ayla\" turns=\"12\" score=\"300\" female=\"true\"/>\n</list>\n";
  EXPECT_EQ(read("scores.xml"), expected);
  EXPECT_EQ(utf8(store_->HighscoreList()), expected);
}

TEST_F(DatabaseHighscoreTest, PlacementAndTheBound) {
  // The list before each addition: scores 500 (turns 10) as "top", then
  // entries "mid1", "mid2" at 300/10, then "low" at 100/10.
  struct Case {
    const char* what;
    int32_t turns, score;
    // Starting from the four named entries, fill 95 makes 99 entries and fill 94 makes 98.
    int fill;  // entries below "low" at score 0, to reach a given length
    std::vector<std::string> expected;  // the first five names after the addition
    size_t size;
  };
  // New entries go after any entry with the same score and turns, and ahead of one with the same
  // score but more turns. In a full list of 99, a score of 50 beats the fill entries at 0, so the
  // new entry goes in and the last fill entry drops out. A score of 0 with 10 turns ties with the
  // last entry, so it would land at position 100 and is not added.
  const Case cases[] = {
      {"same score and turns goes after the equals", 10, 300, 0, {"top", "mid1", "mid2", "new", "low"}, 5},
      {"same score, fewer turns goes ahead", 9, 300, 0, {"top", "new", "mid1", "mid2", "low"}, 5},
      {"same score, more turns goes after", 11, 300, 0, {"top", "mid1", "mid2", "new", "low"}, 5},
      {"best goes first", 1, 900, 0, {"new", "top", "mid1", "mid2", "low"}, 5},
      {"worst is appended", 10, -2147483648, 0, {"top", "mid1", "mid2", "low", "new"}, 5},
      {"full list: ranking above the last inserts and drops the last", 10, 50, 95,
       {"top", "mid1", "mid2", "low", "new"}, 99},
      {"full list: tying with the last adds nothing", 10, 0, 95, {"top", "mid1", "mid2", "low", "fill"}, 99},
      {"list of 98: appended", 10, -5, 94, {"top", "mid1", "mid2", "low", "fill"}, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing the file and resetting the store lets the reopened store read only this case's
    // file.
    std::filesystem::remove(at("scores.xml"));
    store_.reset();
    std::string file = "<list name=\"Highscore list\">\n";
    auto entry = [&](const std::string& name, int turns, int score) {
      file += "  <highscore userid=\"" + utf8(user_->getAttribute(u"userid")) + "\" name=\"" + name +
              "\" turns=\"" + std::to_string(turns) + "\" score=\"" + std::to_string(score) + "\" female=\"false\"/>\n";
    };
    entry("top", 10, 500);
    entry("mid1", 10, 300);
    entry("mid2", 10, 300);
    entry("low", 10, 100);
    for (int i = 0; i < c.fill; ++i) entry("fill", 10, 0);
    file += "</list>\n";
    write("scores.xml", file);
    store_ = openStore();
    user_ = store_->findUserNodeByUsername(u"player");

    EXPECT_EQ(store_->HighscoreAdd(user_, u"new", c.turns, c.score, false), std::nullopt);
    std::vector<std::string> got = names();
    EXPECT_EQ(got.size(), c.size);
    // When the list is full, the entry that dropped out is a fill entry, so the last name is still
    // "fill".
    if (c.fill == 95 && c.score == 50) {
      EXPECT_EQ(got.back(), "fill");
    }
    // With 98 entries there is room, so the worst score becomes the 99th entry.
    if (c.score == -5) {
      EXPECT_EQ(got.back(), "new");
    }
    got.resize(std::min<size_t>(got.size(), 5));
    EXPECT_EQ(got, c.expected);
    // The file is rewritten only when the list changed.
    const std::vector<std::string> all = names();
    const bool changed = std::find(all.begin(), all.end(), "new") != all.end();
    // An unchanged list must leave the hand-written bytes exactly as they were.
    EXPECT_EQ(read("scores.xml") == file, !changed);
    if (changed) {
      EXPECT_EQ(read("scores.xml"), utf8(store_->HighscoreList()));
    }
  }
}

// A stored list longer than 99 entries loads in full. An insertion keeps the length at 120. Scores
// run from 1000 (n0) to 881 (n119), so adding 950 pushes n119 out and leaves n118 last. Adding a
// score of 0 changes nothing, and the file stays the same.
TEST_F(DatabaseHighscoreTest, LongerStoredListLoadsWhole) {
  std::string file = "<list name=\"Highscore list\">\n";
  for (int i = 0; i < 120; ++i) {
    file += "  <highscore userid=\"u\" name=\"n" + std::to_string(i) + "\" turns=\"1\" score=\"" +
            std::to_string(1000 - i) + "\" female=\"false\"/>\n";
  }
  file += "</list>\n";
  write("scores.xml", file);
  store_.reset();
  store_ = openStore();
  user_ = store_->findUserNodeByUsername(u"player");
  ASSERT_EQ(store_->getHighscores().size(), 120u);
  EXPECT_EQ(store_->HighscoreAdd(user_, u"inside", 1, 950, false), std::nullopt);
  EXPECT_EQ(store_->getHighscores().size(), 120u);
  EXPECT_EQ(store_->getHighscores().back().getName(), u"n118");
  const std::string after = read("scores.xml");
  EXPECT_EQ(store_->HighscoreAdd(user_, u"last", 1, 0, false), std::nullopt);
  EXPECT_EQ(store_->getHighscores().size(), 120u);
  EXPECT_EQ(read("scores.xml"), after);
}

// An entry with no userid or no name is skipped. "True" still reads as female. An element with
// another tag is kept. Unreadable or missing turns and score load as the smallest int32.
TEST_F(DatabaseHighscoreTest, DamagedEntriesAreSkipped) {
  write("scores.xml",
        "<list name=\"Highscore list\">\n"
        "  <highscore userid=\"a\" name=\"kept1\" turns=\"3\" score=\"30\" female=\"True\"/>\n"
        "  <highscore name=\"no user id\" turns=\"1\" score=\"1\" female=\"false\"/>\n"
        "  <highscore userid=\"b\" turns=\"1\" score=\"1\" female=\"false\"/>\n"
        "  <other userid=\"c\" name=\"kept2\" score=\"x\"/>\n"
        "</list>\n");
  store_.reset();
  store_ = openStore();
  ASSERT_EQ(store_->getHighscores().size(), 2u);
  const Highscore& first = store_->getHighscores()[0];
  EXPECT_EQ(first.getName(), u"kept1");
  EXPECT_TRUE(first.isFemale());
  const Highscore& second = store_->getHighscores()[1];
  EXPECT_EQ(second.getName(), u"kept2");
  EXPECT_EQ(second.getScore(), -2147483648);
  EXPECT_EQ(second.getTurns(), -2147483648);

  // An entry that spoils the parse of the whole file costs only itself.
  write("scores.xml",
        "<list name=\"Highscore list\">\n"
        "  <highscore userid=\"a\" name=\"kept1\" turns=\"3\" score=\"30\" female=\"true\"/>\n"
        "  <highscore userid=\"b\" name=\"bro\"ken\" turns=\"1\" score=\"1\" female=\"false\"/>\n"
        "  <highscore userid=\"c\" name=\"kept2\" turns=\"1\" score=\"1\" female=\"false\"/>\n"
        "</list>\n");
  // The stray quote breaks the parse of the whole file, yet only the entry "bro" is lost.
  store_.reset();
  store_ = openStore();
  EXPECT_EQ(names(), (std::vector<std::string>{"kept1", "kept2"}));

  // Not XML at all: an empty list.
  write("scores.xml", "\x01\x02 garbage");
  store_.reset();
  store_ = openStore();
  EXPECT_TRUE(store_->getHighscores().empty());
}
