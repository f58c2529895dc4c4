#include "Database.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "StoreTestSupport.hpp"
#include "libs/quorl/util/Debugger.hpp"
#include "libs/quorl/util/FileManager.hpp"
#include "libs/quorl/util/Text.hpp"

using libs::quorl::util::Debugger;
using libs::quorl::util::FileManager;
using libs::quorl::util::Text;
using storetest::utf8;

namespace {

class DatabaseTest : public storetest::StoreTest {
 protected:
  // Writes a user record into the directory its id names.
  void writeRecord(const std::string& id, const std::string& name, const std::string& extra = "") {
    std::u16string dir = StoreFiles::getUserDirectory(Text::fromUtf8(id)).value();
    write(utf8(dir) + "/userdata.xml", "<user userid=\"" + id + "\" username=\"" + name + "\" password=\"" +
                                           utf8(digest(Text::fromUtf8(name))) + "\"" + extra + "/>\n");
  }
};

}  // namespace

TEST_F(DatabaseTest, OpeningAnEmptyDirectoryCreatesTheAdministrator) {
  ::unsetenv(Database::ADMIN_PASSWORD_VARIABLE);
  auto store = openStore();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(filesBelow("logs").size(), 1u);
  EXPECT_EQ(usernames(*store), std::vector<std::string>{"admin"});
  Node admin = store->findUserNodeByUsername(u"admin");
  ASSERT_NE(admin, nullptr);
  EXPECT_EQ(admin->getAttribute(u"password"), digest(u"tide5870"));
  EXPECT_EQ(read(fileOf(admin, u"userdata.xml")), utf8(admin->toString()) + "\n");
  EXPECT_TRUE(store->isAdmin(u"admin"));
  EXPECT_FALSE(store->isAdmin(u"Admin"));
  EXPECT_FALSE(store->isAdmin(std::nullopt));
  EXPECT_EQ(store->getVersion(), u"2.0");
  EXPECT_EQ(store->getKing(), u"Mercen");
  EXPECT_EQ(store->getQueen(), std::nullopt);
}

TEST_F(DatabaseTest, AdministratorPasswordFromTheEnvironmentIsNeverLogged) {
  Debugger::setDebugLevel(Debugger::FLOOD);
  ::setenv(Database::ADMIN_PASSWORD_VARIABLE, "s3cret-Pass", 1);
  auto store = openStore();
  ::unsetenv(Database::ADMIN_PASSWORD_VARIABLE);
  ASSERT_NE(store, nullptr);
  Node admin = store->findUserNodeByUsername(u"admin");
  EXPECT_EQ(admin->getAttribute(u"password"), digest(u"s3cret-Pass"));
  // At FLOOD the user list is logged; its digest is masked.
  std::string log = logText();
  EXPECT_NE(log.find("Database opened"), std::string::npos);
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
  EXPECT_EQ(log.find(utf8(digest(u"s3cret-Pass"))), std::string::npos);

  // An existing administrator keeps its password whatever the environment says.
  store.reset();
  ::setenv(Database::ADMIN_PASSWORD_VARIABLE, "other", 1);
  store = openStore();
  ::unsetenv(Database::ADMIN_PASSWORD_VARIABLE);
  EXPECT_EQ(store->findUserNodeByUsername(u"admin")->getAttribute(u"password"), digest(u"s3cret-Pass"));
}

TEST_F(DatabaseTest, AdminArgument) {
  struct Case {
    std::vector<std::u16string> arguments;
    std::u16string admin;
  };
  const Case cases[] = {
      {{}, u"admin"},
      {{u"-admin", u"boss"}, u"boss"},
      {{u"-admin", u"first", u"-port", u"1", u"-admin", u"second"}, u"second"},
      {{u"-admin", u"boss", u"-admin"}, u"boss"},
      {{u"-admin"}, u"admin"},
  };
  for (const Case& c : cases) {
    auto store = openStore(c.arguments);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->getAdminName(), c.admin);
    EXPECT_NE(store->findUserNodeByUsername(c.admin), nullptr);
  }
}

TEST_F(DatabaseTest, InvalidAdministratorNameFailsTheOpening) {
  for (const std::u16string name : {u"bad name", u"-flood", u"x_y"}) {
    Database::Opening opening = Database::open(nullptr, {u"-admin", name}, root());
    EXPECT_EQ(opening.store, nullptr);
    EXPECT_EQ(opening.failure, "User creation failed due to an invalid username.");
  }
}

TEST_F(DatabaseTest, OpenOrExitEndsTheProcessWithStatusOne) {
  // Forked without re-running the fixture, so the child makes no directory of its own.
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string dir = dir_.string();
  EXPECT_EXIT(
      {
        if (::chdir(dir.c_str()) != 0) std::_Exit(2);
        Database::openOrExit(nullptr, {u"-admin", u"no good"});
      },
      testing::ExitedWithCode(1), "^User creation failed due to an invalid username\\.\n$");
  std::filesystem::remove_all(at("logs"));  // the first opening made it
  write("logs", "a file where the log directory belongs");
  EXPECT_EXIT(
      {
        if (::chdir(dir.c_str()) != 0) std::_Exit(2);
        Database::openOrExit(nullptr, {});
      },
      testing::ExitedWithCode(1), "log");
}

TEST_F(DatabaseTest, TheListIsTurnedToBeginWithTheAdministrator) {
  // Four accounts in four year directories; the walk meets them in the order
  // the file system lists the years.
  const std::string ids[] = {"20110101T000000M000", "20120101T000000M000", "20130101T000000M000",
                             "20140101T000000M000"};
  for (const auto& id : ids) std::filesystem::create_directories(at(id.substr(0, 4)));
  auto years = FileManager::listDirectories(root() + u".").value();
  std::vector<std::string> walk;
  for (const auto& y : years) {
    for (const auto& id : ids) {
      if (id.substr(0, 4) == utf8(y)) walk.push_back(id);
    }
  }
  ASSERT_EQ(walk.size(), 4u);
  writeRecord(walk[0], "A");
  writeRecord(walk[1], "B");
  writeRecord(walk[2], "admin");
  writeRecord(walk[3], "C");
  auto store = openStore();
  EXPECT_EQ(usernames(*store), (std::vector<std::string>{"admin", "C", "A", "B"}));

  // Another administrator name keeps the walk order and appends the new account.
  store.reset();
  store = openStore({u"-admin", u"boss"});
  EXPECT_EQ(usernames(*store), (std::vector<std::string>{"A", "B", "admin", "C", "boss"}));
  EXPECT_FALSE(store->isAdmin(u"admin"));
}

TEST_F(DatabaseTest, DamagedRecordsAreSkippedAndTheRestLoads) {
  Debugger::setDebugLevel(Debugger::ERROR);
  writeRecord("20150314T092653M001", "good1");
  writeRecord("20150314T092653M005", "good2", " king=\"Arthur\"");
  const std::pair<std::string, std::string> damaged[] = {
      {"2015/03/14/T092653M002/userdata.xml", "<user userid=\"20150314T092653M002\" username=\"x\" password=\"a\"b\"/>"},
      {"2015/03/14/T092653M003/userdata.xml", "<user userid=\"20150314T092653M003\"/>\n"},
      {"2015/03/14/T092653M004/userdata.xml", "<user userid=\"20150314T092653M009\" username=\"elsewhere\"/>\n"},
      {"2015/03/14/T092653M006/userdata.xml", "<user userid=\"../../../../etc/x\" username=\"escape\"/>\n"},
      {"2015/03/14/T092653M007/userdata.xml", "<person userid=\"20150314T092653M007\" username=\"p\"/>\n"},
      {"2015/03/14/T092653M008/userdata.xml", "not xml at all"},
      {"2015/03/14/T0926/userdata.xml", "<user userid=\"20150314T0926\" username=\"short\"/>\n"},
      // A directory name cannot start a log line of its own.
      {"2015/03/14/x\n2030.01.01 00:00:00: forged/userdata.xml", "<user userid=\"x\" username=\"x\"/>\n"},
  };
  for (const auto& [path, text] : damaged) write(path, text);
  write("2015/03/14/T092653M000/unrelated.txt", "no record here");

  auto store = openStore();
  ASSERT_NE(store, nullptr);
  std::vector<std::string> names = usernames(*store);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"admin", "good1", "good2"}));
  EXPECT_EQ(store->getKing(), u"Arthur");
  std::string log = logText();
  for (const auto& [path, text] : damaged) {
    std::string shown = path;
    if (size_t at = shown.find('\n'); at != std::string::npos) shown.replace(at, 1, "&#10;");
    EXPECT_NE(log.find("Damaged user record skipped: " + shown + "\n"), std::string::npos) << shown;
  }
  EXPECT_EQ(log.find("\n2030.01.01 00:00:00: forged"), std::string::npos) << log;
  EXPECT_EQ(log.find("T092653M001"), std::string::npos);
}

TEST_F(DatabaseTest, OnlyTheFirstNameEndingInLogsIsLeftOutOfTheWalk) {
  Debugger::setDebugLevel(Debugger::ERROR);
  // A record at the fourth level below each of three names ending in "logs";
  // each is damaged for the walk (it lies in no directory its id names), so
  // a walked one leaves a log line.
  const std::string names[] = {"logs", "oldlogs", "backlogs"};
  for (const auto& name : names) write(name + "/2015/03/14/userdata.xml", "<user userid=\"x\" username=\"x\"/>\n");
  write("stray.xml", "<user/>");
  write("2015/03/14/T092653M002", "a file at the fourth level");
  writeRecord("20150314T092653M003", "real");
  auto listed = FileManager::listDirectories(root() + u".").value();
  std::string first;
  for (const auto& name : listed) {
    if (utf8(name).ends_with("logs")) {
      first = utf8(name);
      break;
    }
  }

  auto store = openStore();
  ASSERT_NE(store, nullptr);
  std::vector<std::string> loaded = usernames(*store);
  std::sort(loaded.begin(), loaded.end());
  EXPECT_EQ(loaded, (std::vector<std::string>{"admin", "real"}));
  const std::string log = logText();
  for (const auto& name : names) {
    const bool walked = log.find("skipped: " + name + "/2015/03/14/userdata.xml") != std::string::npos;
    EXPECT_EQ(walked, name != first) << name;
  }
}

TEST_F(DatabaseTest, CrownAtOpeningGoesToTheFirstRecordCarryingOne) {
  // Same day, so the walk order below the day directory decides.
  writeRecord("20150314T092653M001", "one", " queen=\"Maud\" king=\"Stephen\"");
  auto store = openStore();
  EXPECT_EQ(store->getKing(), u"Stephen");
  EXPECT_EQ(store->getQueen(), std::nullopt);
  store.reset();
  writeRecord("20150314T092653M001", "one", " queen=\"Maud\"");
  store = openStore();
  EXPECT_EQ(store->getKing(), std::nullopt);
  EXPECT_EQ(store->getQueen(), u"Maud");
}

TEST_F(DatabaseTest, OpeningAndClosingLines) {
  for (int32_t threshold : {Debugger::DEBUG, Debugger::ERROR}) {
    SCOPED_TRACE(threshold);
    std::filesystem::remove_all(at("logs"));
    Debugger::setDebugLevel(threshold);
    auto store = openStore();
    store->close();
    std::string log = logText();
    const bool shown = threshold == Debugger::DEBUG;
    EXPECT_EQ(log.find(": Database opened\n") != std::string::npos, shown) << log;
    EXPECT_EQ(log.find("<list name=\"User list\">") != std::string::npos, shown);
    EXPECT_EQ(log.find("<list name=\"Hero list\"") != std::string::npos, shown);
    EXPECT_EQ(log.find(": Database closed\n") != std::string::npos, shown);
    // The user list shows the administrator's record with its digest masked.
    EXPECT_EQ(log.find("password=\"[hidden]\"") != std::string::npos, shown);
    EXPECT_EQ(log.find(utf8(digest(u"tide5870"))), std::string::npos);
    store->close();  // a second close does nothing
  }
}

// A crash in the middle of a write leaves the writer's temporary file beside
// its target. The next opening removes each such file beside "scores.xml" and
// in the account directories, and logs it; every other file stays as it was,
// names of another form and temporary names elsewhere included.
TEST_F(DatabaseTest, TemporaryFilesOfInterruptedWritesAreRemovedAtOpening) {
  Debugger::setDebugLevel(Debugger::ERROR);
  writeRecord("20150314T092653M001", "one");
  write("2015/03/14/T092653M001/herodata.xml", "<hero name=\"Una\"/>\n");
  write("scores.xml", "<list name=\"Highscore list\">\n</list>\n");
  const std::string removed[] = {
      ".tmp-4242-0.part",
      "2015/03/14/T092653M001/.tmp-4242-1.part",
      "2015/03/14/T092653M001/.tmp-17-123456.part",
      "2015/03/14/T092653M002/.tmp-1-2.part",  // a directory whose record is gone
  };
  const std::string kept[] = {
      "x.tmp-1-2.part",
      ".tmp-1-2.part.xml",
      ".tmp-1-2.partial",
      ".tmp-a-2.part",
      ".tmp--2.part",
      ".tmp-1-.part",
      ".tmp-12.part",
      "2015/03/14/T092653M001/herodata.xml.tmp-1-2.part",
      "2015/.tmp-1-2.part",
      "2015/03/14/T092653M001/sub/.tmp-1-2.part",
      // Directories at the accounts' depth that no account could have.
      "2015/03/14/notes/.tmp-1-2.part",
      "other/tree/four/deep/.tmp-1-2.part",
  };
  for (const auto& file : removed) write(file, "<hero name=\"half");
  for (const auto& file : kept) write(file, "kept " + file);
  std::map<std::string, std::string> before;
  for (const auto& file : filesBelow(".")) {
    if (!file.starts_with("logs/")) before[file] = read(file);
  }
  for (const auto& file : removed) before.erase(file);

  auto store = openStore();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(utf8(store->findUsernameByHeroname(u"Una")), "one");
  std::map<std::string, std::string> after;
  for (const auto& file : filesBelow(".")) {
    if (!file.starts_with("logs/")) after[file] = read(file);
  }
  // The administrator's account is new; everything else is as it was.
  std::erase_if(after, [&](const auto& entry) {
    return !before.contains(entry.first) && entry.first.ends_with("/userdata.xml");
  });
  EXPECT_EQ(after, before);
  const std::string log = logText();
  for (const auto& file : removed) {
    EXPECT_NE(log.find(": Temporary file of an interrupted write removed: " + file + "\n"), std::string::npos) << file;
  }
  size_t lines = 0;
  for (size_t at = 0; (at = log.find("Temporary file", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, std::size(removed)) << log;
}
