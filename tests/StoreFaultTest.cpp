// The store when its file operations fail or the power goes: every failure
// sentence that a failing file operation can reach leaves the files as they
// were, except a sync that fails after the change was made (the real file
// system cannot undo a rename or a deletion): then the store's memory follows
// the disk. Whatever the store acknowledged outlives a power loss.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Database.hpp"
#include "StoreTestSupport.hpp"
#include "libs/quorl/util/Clock.hpp"
#include "libs/quorl/util/Debugger.hpp"
#include "libs/quorl/util/SecureHash.hpp"
#include "libs/quorl/xml/XMLTree.hpp"
#include "support/FaultyFileSystem.hpp"

using libs::quorl::util::Clock;
using libs::quorl::util::Debugger;
using libs::quorl::util::SecureHash;
using libs::quorl::xml::XMLTree;
using storetest::FakeClock;
using storetest::utf8;
using Kind = FaultyFileSystem::Kind;
using Type = Database::DataType;

namespace {

// Who rules: the king's and the queen's names as the store shows them.
struct Ruler {
  std::optional<std::u16string> king, queen;
  bool operator==(const Ruler&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Ruler& ruler) {
  return out << "king " << utf8(ruler.king) << ", queen " << utf8(ruler.queen);
}

Ruler rulerOf(const Database& store) { return {store.getKing(), store.getQueen()}; }

class StoreFaultTest : public storetest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    fs_ = std::make_shared<FaultyFileSystem>();
    store_ = openFaulty();
    ASSERT_NE(store_, nullptr);
    alice_ = createUser(*store_, u"alice");
    bob_ = createUser(*store_, u"bob");
    XMLTree hero = tree(u"<hero name=\"Ayla\"/>");
    hero_ = store_->HeroCreate(alice_, &hero);
    XMLTree keys = tree(u"<keyconfig jump=\"space\"/>");
    ASSERT_EQ(store_->DataSave(Type::KeyConfig, alice_, &keys), std::nullopt);
    ASSERT_EQ(store_->HighscoreAdd(alice_, u"Ayla", 10, 500, true), std::nullopt);
  }

  std::unique_ptr<Database> openFaulty() {
    Database::Opening opening = Database::open(nullptr, {}, root(), fs_);
    EXPECT_NE(opening.store, nullptr) << opening.failure;
    return std::move(opening.store);
  }

  // Every stored file but the logs, by path, with its bytes.
  std::map<std::string, std::string> storedFiles() const {
    std::map<std::string, std::string> files;
    for (const auto& f : filesBelow(".")) {
      if (f.rfind("logs/", 0) != 0) files[f] = read(f);
    }
    return files;
  }

  std::u16string under(const Node& user) const { return root() + StoreFiles::getUserDirectory(user->getAttribute(u"userid")).value(); }

  // Creates a hero of the given name for user.
  Node createHero(const Node& user, const std::u16string& name) {
    XMLTree hero = tree(u"<hero name=\"" + name + u"\"/>");
    return store_->HeroCreate(user, &hero);
  }

  // Creates user's hero as xx, renames it to yy durably, then to zz while
  // the syncs of user's directory fail; they go on failing.
  Node renameDurablyThenUnsynced(const Node& user, const std::u16string& xx, const std::u16string& yy,
                                 const std::u16string& zz) {
    const Node hero = createHero(user, xx);
    XMLTree renamed = tree(u"<hero name=\"" + yy + u"\"/>");
    EXPECT_EQ(store_->HeroSave(user, hero, &renamed), std::nullopt);
    fs_->failUnder(Kind::WriteSync, under(user));
    fs_->failUnder(Kind::SyncDirectory, under(user));
    XMLTree renamedAgain = tree(u"<hero name=\"" + zz + u"\"/>");
    EXPECT_EQ(utf8(store_->HeroSave(user, hero, &renamedAgain)), "Hero saving failed due to an invalid file handle.");
    return hero;
  }

  // The records on disk that wear a crown.
  int crownsOnDisk() const {
    int crowns = 0;
    for (const auto& [path, bytes] : storedFiles()) {
      if (!path.ends_with("/userdata.xml")) continue;
      const Node record = XMLTree(libs::quorl::util::Text::fromUtf8(bytes)).getRoot();
      if (record && (record->getAttribute(u"king") || record->getAttribute(u"queen"))) ++crowns;
    }
    return crowns;
  }

  // The power is lost with the store closed, then it is opened again.
  void reopenAfterPowerLoss() {
    store_.reset();
    fs_->powerLoss();
    store_ = openFaulty();
  }

  // The power is lost with the store closed, faults cleared; exactly one
  // record on disk wears a crown, and the reopened store shows the ruler.
  void expectOneCrownAfterPowerLoss(const Ruler& ruler) {
    store_.reset();
    fs_->powerLoss();
    fs_->clearFaults();
    EXPECT_EQ(crownsOnDisk(), 1);
    store_ = openFaulty();
    EXPECT_EQ(rulerOf(*store_), ruler) << "after a power loss";
  }

  std::shared_ptr<FaultyFileSystem> fs_;
  std::unique_ptr<Database> store_;
  Node alice_, bob_, hero_;
};

std::optional<std::u16string> errorOf(const std::shared_ptr<libs::quorl::xml::XMLNode>& node) {
  if (node->getName() != u"error") return std::nullopt;
  return node->getAttribute(u"desc");
}

}  // namespace

TEST_F(StoreFaultTest, EveryFailingFileOperationLeavesTheFilesAsTheyWere) {
  struct Case {
    const char* what;
    std::function<void()> fault;
    std::function<std::optional<std::u16string>()> act;
    std::string sentence;
  };
  XMLTree keys = tree(u"<keyconfig jump=\"w\"/>");
  XMLTree hero = tree(u"<hero name=\"Bors\"/>");
  XMLTree saved = tree(u"<hero name=\"Ayla\" level=\"2\"/>");
  const std::u16string newDigest = digest(u"new");
  const Case cases[] = {
      {"account directory", [&] { fs_->failNth(Kind::MakeDirectory, 1); },
       [&] { return errorOf(store_->UserCreate(u"carol", digest(u"carol"), u"2.0")); },
       "User creation failed due to invalid user data."},
      {"account directory sync", [&] { fs_->failNth(Kind::SyncDirectory, 1); },
       [&] { return errorOf(store_->UserCreate(u"carol", digest(u"carol"), u"2.0")); },
       "User creation failed due to invalid user data."},
      {"account record", [&] { fs_->failNth(Kind::Write, 1); },
       [&] { return errorOf(store_->UserCreate(u"carol", digest(u"carol"), u"2.0")); },
       "User creation failed due to invalid user data."},
      {"login time", [&] { fs_->failUnder(under(bob_)); },
       [&] {
         return errorOf(store_->UserVerify(u"bob", SecureHash::createHash(digest(u"bob"), std::u16string(u"S1")),
                                           u"S1", u"2.0"));
       },
       "User verification failed due to invalid user data."},
      {"account deletion", [&] { fs_->failNth(Kind::DeleteFile, 1); }, [&] { return store_->UserDelete(bob_, false); },
       "User deletion failed due to missing user data."},
      {"password change", [&] { fs_->failUnder(under(alice_)); },
       [&] { return store_->UserChangePass(alice_, newDigest); }, "Password change failed due to invalid user data."},
      {"muting", [&] { fs_->failNth(Kind::Write, 1); }, [&] { return store_->UserMute(u"bob"); },
       "User muting failed due to invalid user data."},
      {"unmuting", [&] { fs_->failNth(Kind::Write, 1); }, [&] { return store_->UserUnmute(u"bob"); },
       "User unmuting failed due to invalid user data."},
      {"data save", [&] { fs_->failUnder(under(alice_) + u"/keyconfig.xml"); },
       [&] { return store_->DataSave(Type::KeyConfig, alice_, &keys); },
       "User data save failed due to an invalid file handle."},
      {"data deletion", [&] { fs_->failNth(Kind::DeleteFile, 1); },
       [&] { return store_->DataDelete(Type::KeyConfig, alice_); },
       "User data deletion failed due to missing user data."},
      {"hero creation", [&] { fs_->failNth(Kind::Write, 1); },
       [&] { return errorOf(store_->HeroCreate(bob_, &hero)); }, "Hero creation failed due to an invalid file handle."},
      {"hero save", [&] { fs_->failNth(Kind::Write, 1); }, [&] { return store_->HeroSave(alice_, hero_, &saved); },
       "Hero saving failed due to an invalid file handle."},
      {"hero deletion", [&] { fs_->failNth(Kind::DeleteFile, 1); },
       [&] { return store_->HeroDelete(alice_, hero_, false); }, "Hero deletion failed due to an invalid file handle."},
      {"crowning", [&] { fs_->failNth(Kind::Write, 1); }, [&] { return store_->HeroCrown(alice_, hero_, true); },
       "Hero saving crowning due to an invalid file handle."},
      {"highscore", [&] { fs_->failUnder(root() + u"scores.xml"); },
       [&] { return store_->HighscoreAdd(bob_, u"Bors", 1, 900, false); },
       "Highscore adding failed due to an invalid file handle."},
  };
  for (const Case& c : cases) {
    const auto before = storedFiles();
    c.fault();
    EXPECT_EQ(utf8(c.act()), c.sentence) << c.what;
    fs_->clearFaults();
    EXPECT_EQ(storedFiles(), before) << c.what;
  }
  // The account whose deletion failed is still listed, the hero still there.
  EXPECT_NE(store_->findUserNodeByUsername(u"bob"), nullptr);
  EXPECT_EQ(utf8(store_->findUsernameByHeroname(u"Ayla")), "alice");
}

TEST_F(StoreFaultTest, AFailedRotationEndsTheLogAndChangesNoFile) {
  FakeClock clock(Clock::system().currentTimeMillis());
  Clock::set(&clock);
  Debugger::setDebugLevel(Debugger::ERROR);
  store_.reset();
  store_ = openFaulty();
  ASSERT_NE(store_, nullptr);
  store_->appendLog(u"before", Debugger::ERROR);
  const auto before = filesBelow("logs");
  const std::string logBefore = logText();

  clock.set(clock.currentTimeMillis() + StoreLog::ROTATION_TIME + 1);
  fs_->failNth(Kind::OpenAppend, 1);
  store_->appendLog(u"lost", Debugger::ERROR);
  fs_->clearFaults();
  store_->appendLog(u"lost too", Debugger::ERROR);
  EXPECT_FALSE(store_->getLog().isOpen());
  EXPECT_EQ(logText(), logBefore);
  EXPECT_NE(logBefore.find(": before\n"), std::string::npos);
}

TEST_F(StoreFaultTest, AFailedLogWriteLosesOnlyThatLine) {
  Debugger::setDebugLevel(Debugger::ERROR);
  fs_->failNth(Kind::Append, 1);
  store_->appendLog(u"lost", Debugger::ERROR);
  store_->appendLog(u"kept", Debugger::ERROR);
  EXPECT_EQ(logText().find("lost"), std::string::npos);
  EXPECT_NE(logText().find(": kept\n"), std::string::npos);
}

TEST_F(StoreFaultTest, OpeningFailsWhenTheLogCannotBeOpened) {
  store_.reset();
  fs_->failUnder(root() + u"logs/");
  Database::Opening opening = Database::open(nullptr, {}, root(), fs_);
  EXPECT_EQ(opening.store, nullptr);
  EXPECT_FALSE(opening.failure.empty());
}

TEST_F(StoreFaultTest, WhatWasAcknowledgedOutlivesAPowerLoss) {
  // The opening and the set-up made every level of directories through fs_.
  Node carol = createUser(*store_, u"carol");
  Node dave = createUser(*store_, u"dave");
  XMLTree hero = tree(u"<hero name=\"Cara\"/>");
  Node carolsHero = store_->HeroCreate(carol, &hero);
  ASSERT_EQ(carolsHero->getName(), u"hero");
  XMLTree stats = tree(u"<statistics won=\"3\"/>");
  ASSERT_EQ(store_->DataSave(Type::Statistics, carol, &stats), std::nullopt);
  ASSERT_EQ(store_->HeroCrown(carol, carolsHero, true), std::nullopt);
  ASSERT_EQ(store_->HighscoreAdd(carol, u"Cara", 3, 700, true), std::nullopt);
  ASSERT_EQ(store_->DataDelete(Type::KeyConfig, alice_), std::nullopt);
  ASSERT_EQ(store_->UserDelete(bob_, false), std::nullopt);
  ASSERT_EQ(store_->UserChangePass(dave, digest(u"changed")), std::nullopt);
  store_.reset();

  fs_->powerLoss();
  store_ = openStore();
  ASSERT_NE(store_, nullptr);
  auto names = usernames(*store_);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"admin", "alice", "carol", "dave"}));
  EXPECT_EQ(store_->findUserNodeByUsername(u"bob"), nullptr);
  Node carolAgain = store_->findUserNodeByUsername(u"carol");
  ASSERT_NE(carolAgain, nullptr);
  EXPECT_EQ(utf8(store_->DataLoad(Type::Statistics, carolAgain)), "<statistics won=\"3\"/>\n");
  EXPECT_EQ(utf8(store_->DataLoad(Type::KeyConfig, store_->findUserNodeByUsername(u"alice"))), "<keyconfig/>");
  EXPECT_EQ(utf8(store_->getQueen()), "Cara");
  EXPECT_EQ(utf8(store_->findUsernameByHeroname(u"Cara")), "carol");
  EXPECT_EQ(utf8(store_->findUserNodeByUsername(u"dave")->getAttribute(u"password")), utf8(digest(u"changed")));
  ASSERT_EQ(store_->getHighscores().size(), 2u);
  EXPECT_EQ(utf8(store_->getHighscores().front().getName()), "Cara");
  for (const auto& [path, bytes] : storedFiles()) {
    EXPECT_NE(XMLTree(libs::quorl::util::Text::fromUtf8(bytes)).getRoot(), nullptr) << path;
  }
}

namespace {

// An element of the name holding a text of count units of the letter a.
XMLTree filledTree(const std::u16string& name, size_t count) {
  auto root = std::make_shared<libs::quorl::xml::XMLNode>(name);
  root->setData(std::u16string(count, u'a'));
  return XMLTree(root);
}

}  // namespace

// The rename happened, only the directory's sync failed: the file holds the
// new text, so the store's memory follows it, while the reply tells that it
// may not last. A power loss then brings the old file back.
TEST_F(StoreFaultTest, AReplacedFileWhoseDirectoryWasNotSyncedIsWhatMemoryFollows) {
  const size_t big = Database::replyLimit() * 3 / 5;
  XMLTree renamed = tree(u"<hero name=\"Percy\"/>");
  XMLTree bors = tree(u"<hero name=\"Bors\"/>");
  XMLTree keys = filledTree(u"keyconfig", big);
  struct Case {
    const char* what;
    std::function<std::optional<std::u16string>()> act;
    std::string sentence;
    std::string file;
    std::function<void()> memoryFollows;
  };
  const Case cases[] = {
      {"hero save", [&] { return store_->HeroSave(alice_, hero_, &renamed); },
       "Hero saving failed due to an invalid file handle.", fileOf(alice_, u"herodata.xml"),
       [&] {
         // The new name is held against other accounts.
         XMLTree percy = tree(u"<hero name=\"Percy\"/>");
         EXPECT_EQ(utf8(errorOf(store_->HeroCreate(bob_, &percy))), "Hero creation failed due to an an existing hero.");
       }},
      {"hero creation", [&] { return errorOf(store_->HeroCreate(bob_, &bors)); },
       "Hero creation failed due to an invalid file handle.", fileOf(bob_, u"herodata.xml"),
       [&] {
         ASSERT_NE(store_->HeroLoad(bob_), nullptr);
         EXPECT_EQ(utf8(store_->findUsernameByHeroname(u"Bors")), "bob");
       }},
      {"data save", [&] { return store_->DataSave(Type::KeyConfig, alice_, &keys); },
       "User data save failed due to an invalid file handle.", fileOf(alice_, u"keyconfig.xml"),
       [&] {
         // The remembered length is the new one: together with it, another
         // kind this long would not load back.
         XMLTree stats = filledTree(u"statistics", big);
         EXPECT_EQ(utf8(store_->DataSave(Type::Statistics, alice_, &stats)),
                   "User data save failed due to invalid user data.");
       }},
  };
  std::map<std::string, std::string> old;
  for (const Case& c : cases) {
    old[c.file] = exists(c.file) ? read(c.file) : std::string();
    fs_->failNth(Kind::WriteSync, 1);
    EXPECT_EQ(utf8(c.act()), c.sentence) << c.what;
    fs_->clearFaults();
    EXPECT_NE(exists(c.file) ? read(c.file) : std::string(), old[c.file]) << c.what;
    c.memoryFollows();
  }
  store_.reset();
  fs_->powerLoss();
  for (const auto& [file, bytes] : old) EXPECT_EQ(exists(file) ? read(file) : std::string(), bytes) << file;
  store_ = openFaulty();
  EXPECT_EQ(utf8(store_->findUsernameByHeroname(u"Ayla")), "alice");
  EXPECT_EQ(store_->findHeroNodeByUsername(u"bob"), nullptr);
}

// A record or a list whose file was left as it was is in memory as it was:
// the failed change is not seen by a later login, command or restart-free read.
TEST_F(StoreFaultTest, AFileLeftAsItWasLeavesMemoryAsItWas) {
  const std::u16string password = *alice_->getAttribute(u"password");
  const std::optional<std::u16string> lastLogin = bob_->getAttribute(u"lastlogin");
  ASSERT_EQ(store_->UserMute(u"bob"), std::nullopt);
  const auto scores = store_->HighscoreList();
  const std::vector<std::function<void()>> failedChanges = {
      [&] { EXPECT_TRUE(store_->UserChangePass(alice_, digest(u"other"))); },
      [&] { EXPECT_TRUE(store_->UserUnmute(u"bob")); },
      [&] { EXPECT_TRUE(store_->UserMute(u"alice")); },
      [&] {
        const std::u16string sessionID = u"S2";
        EXPECT_EQ(store_->UserVerify(u"bob", SecureHash::createHash(digest(u"bob"), sessionID), sessionID, u"2.0")
                      ->getName(),
                  u"error");
      },
      [&] { EXPECT_TRUE(store_->HighscoreAdd(bob_, u"Bors", 1, 900, false)); },
  };
  for (const auto& failedChange : failedChanges) {
    fs_->failNth(Kind::Write, 1);
    failedChange();
    fs_->clearFaults();
  }
  EXPECT_EQ(alice_->getAttribute(u"password"), password);
  EXPECT_TRUE(store_->isMuted(bob_));
  EXPECT_FALSE(store_->isMuted(alice_));
  EXPECT_EQ(bob_->getAttribute(u"lastlogin"), lastLogin);
  EXPECT_EQ(store_->HighscoreList(), scores);
}

// A new account's record written but not synced is the account all the same:
// creation is reported as failed, and the name is taken.
TEST_F(StoreFaultTest, AnUnsyncedAccountRecordIsListed) {
  fs_->failNth(Kind::WriteSync, 1);
  EXPECT_EQ(utf8(errorOf(store_->UserCreate(u"carol", digest(u"carol"), u"2.0"))),
            "User creation failed due to invalid user data.");
  fs_->clearFaults();
  EXPECT_NE(store_->findUserNodeByUsername(u"carol"), nullptr);
  EXPECT_EQ(utf8(errorOf(store_->UserCreate(u"carol", digest(u"carol"), u"2.0"))),
            "User creation failed due to an existing user.");
}

// Every level of an account's directory is synced in its parent, also a level
// that was there already (it may have been made by a call whose sync failed),
// and a failing sync at any level fails the creation.
TEST_F(StoreFaultTest, EveryLevelOfAnAccountDirectoryIsSyncedAndChecked) {
  FakeClock clock(1938340800000);  // 2031-06-04, a day no account has
  Clock::set(&clock);
  // The second sync is the year's, for the month made in it.
  fs_->failNth(Kind::SyncDirectory, 2);
  EXPECT_EQ(utf8(errorOf(store_->UserCreate(u"carol", digest(u"carol"), u"2.0"))),
            "User creation failed due to invalid user data.");
  fs_->clearFaults();
  clock.set(clock.currentTimeMillis() + 1000);
  Node dave = createUser(*store_, u"dave");
  ASSERT_NE(dave, nullptr);
  reopenAfterPowerLoss();
  EXPECT_NE(store_->findUserNodeByUsername(u"dave"), nullptr);
  EXPECT_EQ(store_->findUserNodeByUsername(u"carol"), nullptr);
}

// A deletion whose sync fails is reported as failed; memory follows the disk,
// where the file is gone. After a power loss it may come back, so a hero name
// it freed is given to an account created later only once that removal is
// synced (the creation syncs it first): the name stays with its new owner.
TEST_F(StoreFaultTest, ADeletionWhoseSyncFailsIsReportedAndMemoryFollowsTheDisk) {
  fs_->failNth(Kind::SyncDirectory, 1);
  EXPECT_EQ(utf8(store_->HeroDelete(alice_, hero_, false)), "Hero deletion failed due to an invalid file handle.");
  EXPECT_EQ(store_->HeroLoad(alice_), nullptr);
  XMLTree ayla = tree(u"<hero name=\"Ayla\" level=\"9\"/>");
  ASSERT_EQ(store_->HeroCreate(bob_, &ayla)->getName(), u"hero");

  fs_->failNth(Kind::SyncDirectory, 1);
  EXPECT_EQ(utf8(store_->DataDelete(Type::KeyConfig, alice_)), "User data deletion failed due to missing user data.");
  EXPECT_EQ(utf8(store_->DataLoad(Type::KeyConfig, alice_)), "<keyconfig/>");

  Node carol = createUser(*store_, u"carol");
  fs_->failNth(Kind::SyncDirectory, 1);
  EXPECT_EQ(utf8(store_->UserDelete(carol, false)), "User deletion failed due to missing user data.");
  EXPECT_EQ(store_->findUserNodeByUsername(u"carol"), nullptr);
  fs_->clearFaults();

  reopenAfterPowerLoss();
  Node alice = store_->findUserNodeByUsername(u"alice");
  EXPECT_EQ(utf8(store_->findUsernameByHeroname(u"Ayla")), "bob");
  EXPECT_EQ(store_->findHeroNodeByUsername(u"alice"), nullptr);
  EXPECT_FALSE(exists(fileOf(bob_, u"herodata.xml.duplicate-1")));
  EXPECT_EQ(utf8(store_->DataLoad(Type::KeyConfig, alice)), "<keyconfig jump=\"space\"/>\n");
}

// A save is judged on every kind's real length: while another kind's length
// is not known and its file is there but cannot be read, a save is refused and
// nothing changes. The failed read is not remembered: once the file reads
// again, its real length counts.
TEST_F(StoreFaultTest, ASaveWhileAnotherKindIsUnreadableIsRefused) {
  const size_t big = Database::replyLimit() * 3 / 5;
  XMLTree stats = filledTree(u"statistics", big);
  ASSERT_EQ(store_->DataSave(Type::Statistics, bob_, &stats), std::nullopt);
  const std::pair<Type, std::u16string> others[] = {{Type::Singletons, u"singletons"},
                                                    {Type::Achievements, u"achievements"},
                                                    {Type::Highscores, u"highscores"}};
  for (const auto& [type, name] : others) {
    XMLTree small = filledTree(name, 10);
    ASSERT_EQ(store_->DataSave(type, bob_, &small), std::nullopt);
  }
  store_.reset();
  store_ = openFaulty();  // no length is known now
  Node bob = store_->findUserNodeByUsername(u"bob");
  XMLTree keys = filledTree(u"keyconfig", 100);
  // Bob's save reads his other kinds in order; each one in turn is the first
  // whose length is not known and cannot be read.
  for (const char16_t* file : {u"singletons.xml", u"achievements.xml", u"highscores.xml", u"statistics.xml"}) {
    SCOPED_TRACE(utf8(std::u16string(file)));
    const auto before = storedFiles();
    fs_->failUnder(Kind::Read, root() + libs::quorl::util::Text::fromUtf8(fileOf(bob, file)));
    EXPECT_EQ(utf8(store_->DataSave(Type::KeyConfig, bob, &keys)),
              "User data save failed due to an invalid file handle.");
    fs_->clearFaults();
    EXPECT_EQ(storedFiles(), before);
  }
  XMLTree achievements = filledTree(u"achievements", big);
  EXPECT_EQ(utf8(store_->DataSave(Type::Achievements, bob, &achievements)),
            "User data save failed due to invalid user data.");
  EXPECT_EQ(store_->DataSave(Type::KeyConfig, bob, &keys), std::nullopt);
}

// A write failure stops a combined save at the failing kind: the kinds before
// it are saved, the failing one and those after it are as they were.
TEST_F(StoreFaultTest, ACombinedSaveStopsAtTheFirstFailingWrite) {
  const std::u16string names[] = {u"singletons", u"achievements", u"highscores", u"keyconfig", u"statistics"};
  std::vector<XMLTree> trees;
  for (const auto& name : names) trees.push_back(tree(u"<" + name + u" new=\"1\"/>"));
  const auto before = storedFiles();
  fs_->failUnder(under(alice_) + u"/highscores.xml");
  EXPECT_EQ(utf8(store_->DataSaveAll(alice_, {&trees[0], &trees[1], &trees[2], &trees[3], &trees[4]})),
            "User data save failed due to an invalid file handle.");
  fs_->clearFaults();
  EXPECT_EQ(read(fileOf(alice_, u"singletons.xml")), "<singletons new=\"1\"/>\n");
  EXPECT_EQ(read(fileOf(alice_, u"achievements.xml")), "<achievements new=\"1\"/>\n");
  EXPECT_FALSE(exists(fileOf(alice_, u"highscores.xml")));
  EXPECT_EQ(read(fileOf(alice_, u"keyconfig.xml")), before.at(fileOf(alice_, u"keyconfig.xml")));
  EXPECT_FALSE(exists(fileOf(alice_, u"statistics.xml")));
}

// A duplicate hero file that cannot be moved aside at opening stays where it
// is, and its account cannot write a new hero over it.
TEST_F(StoreFaultTest, ADuplicateHeroFileThatCannotBeMovedIsNotWrittenOver) {
  write(fileOf(bob_, u"herodata.xml"), "<hero name=\"Ayla\" level=\"4\"/>\n");
  store_.reset();
  Debugger::setDebugLevel(Debugger::ERROR);
  fs_->failNth(Kind::Rename, 1);
  store_ = openFaulty();
  fs_->clearFaults();
  ASSERT_NE(store_, nullptr);
  EXPECT_EQ(utf8(store_->findUsernameByHeroname(u"Ayla")), "alice");
  EXPECT_NE(logText().find("of account bob (" + utf8(bob_->getAttribute(u"userid")) +
                           "); the name stays with the account created first, alice (" +
                           utf8(alice_->getAttribute(u"userid")) + "); the file is kept in place\n"),
            std::string::npos)
      << logText();
  XMLTree bors = tree(u"<hero name=\"Bors\"/>");
  EXPECT_EQ(utf8(errorOf(store_->HeroCreate(store_->findUserNodeByUsername(u"bob"), &bors))),
            "Hero creation failed due to an existing hero.");
  EXPECT_EQ(read(fileOf(bob_, u"herodata.xml")), "<hero name=\"Ayla\" level=\"4\"/>\n");
}

// A duplicate hero file renamed aside at opening whose directory could not be
// synced is set aside all the same: the log names the new file, and the
// account may create a hero. Should a power loss undo the rename, the next
// opening sets the file aside again; the name stays with alice throughout.
TEST_F(StoreFaultTest, ADuplicateHeroFileMovedButNotSyncedIsSetAside) {
  const std::string file = fileOf(bob_, u"herodata.xml"), aside = file + ".duplicate-1";
  const std::string line = "; the name stays with the account created first, alice (" +
                           utf8(alice_->getAttribute(u"userid")) + "); the file is kept as " + aside;
  Debugger::setDebugLevel(Debugger::ERROR);
  for (const bool createsHero : {false, true}) {
    SCOPED_TRACE(createsHero ? "bob creates a hero" : "bob creates none");
    std::filesystem::remove(at(aside));
    write(file, "<hero name=\"Ayla\" level=\"4\"/>\n");
    store_.reset();
    fs_->failUnder(Kind::SyncDirectory, under(bob_));
    store_ = openFaulty();
    fs_->clearFaults();
    ASSERT_NE(store_, nullptr);
    EXPECT_NE(logText().find(line + " (not synced)\n"), std::string::npos) << logText();
    EXPECT_FALSE(exists(file));
    EXPECT_EQ(read(aside), "<hero name=\"Ayla\" level=\"4\"/>\n");
    EXPECT_EQ(utf8(store_->findUsernameByHeroname(u"Ayla")), "alice");
    Node bob = store_->findUserNodeByUsername(u"bob");
    if (createsHero) {
      XMLTree bors = tree(u"<hero name=\"Bors\"/>");
      ASSERT_EQ(store_->HeroCreate(bob, &bors)->getName(), u"hero");
    }

    reopenAfterPowerLoss();
    EXPECT_EQ(utf8(store_->findUsernameByHeroname(u"Ayla")), "alice");
    EXPECT_EQ(utf8(store_->findHeronameByUserID(bob_->getAttribute(u"userid")).value_or(u"")),
              createsHero ? "Bors" : "");
    EXPECT_EQ(read(aside), "<hero name=\"Ayla\" level=\"4\"/>\n");
    // Without a hero written in its directory, the rename was undone, and
    // done again at this opening.
    if (!createsHero) {
      EXPECT_NE(logText().find(line + "\n"), std::string::npos) << logText();
    }
  }
}

// While the rename that set bob's duplicate file aside is not synced, a power
// loss may bring the file back, and the next opening gives its name to bob
// once alice's Ayla is gone. An account created after bob's is refused the
// name meanwhile, so that no hero it was told it has is set aside then. Once a
// hero of bob's is written (which syncs his directory) the name is free.
TEST_F(StoreFaultTest, ANameSetAsideButNotSyncedStaysHeldAgainstAnAccountCreatedLater) {
  for (const bool bobCreatesHero : {false, true}) {
    SCOPED_TRACE(bobCreatesHero ? "bob creates a hero" : "bob creates none");
    const std::u16string carolName = bobCreatesHero ? u"carol2" : u"carol1";
    Node alice = store_->findUserNodeByUsername(u"alice");
    if (!store_->HeroLoad(alice)) {
      XMLTree ayla = tree(u"<hero name=\"Ayla\"/>");
      ASSERT_EQ(store_->HeroCreate(alice, &ayla)->getName(), u"hero");
    }
    std::filesystem::remove(at(fileOf(bob_, u"herodata.xml.duplicate-1")));
    write(fileOf(bob_, u"herodata.xml"), "<hero name=\"Ayla\" level=\"4\"/>\n");
    store_.reset();
    fs_->failUnder(Kind::SyncDirectory, under(bob_));
    store_ = openFaulty();
    fs_->clearFaults();
    ASSERT_EQ(utf8(store_->findUsernameByHeroname(u"Ayla")), "alice");
    alice = store_->findUserNodeByUsername(u"alice");
    ASSERT_EQ(store_->HeroDelete(alice, store_->HeroLoad(alice), false), std::nullopt);
    Node carol = createUser(*store_, carolName);
    if (bobCreatesHero) {
      XMLTree bors = tree(u"<hero name=\"Bors\"/>");
      ASSERT_EQ(store_->HeroCreate(store_->findUserNodeByUsername(u"bob"), &bors)->getName(), u"hero");
    }
    XMLTree ayla = tree(u"<hero name=\"Ayla\"/>");
    const Node carols = store_->HeroCreate(carol, &ayla);
    const std::string acknowledged = carols->getName() == u"hero" ? "Ayla" : "";
    EXPECT_EQ(acknowledged, bobCreatesHero ? "Ayla" : "") << utf8(errorOf(carols));

    reopenAfterPowerLoss();
    EXPECT_EQ(utf8(store_->findHeronameByUserID(carol->getAttribute(u"userid")).value_or(u"")), acknowledged);
    EXPECT_EQ(utf8(store_->findUsernameByHeroname(u"Ayla")), bobCreatesHero ? utf8(carolName) : "bob");
    EXPECT_EQ(utf8(store_->findHeronameByUserID(bob_->getAttribute(u"userid")).value_or(u"")),
              bobCreatesHero ? "Bors" : "Ayla");
    if (Node bob = store_->findUserNodeByUsername(u"bob"); Node hero = store_->HeroLoad(bob)) {
      ASSERT_EQ(store_->HeroDelete(bob, hero, false), std::nullopt);
    }
  }
}

// A deletion rewrites "scores.xml" without the account's results. A write that
// fails, before its rename or after it, is logged; the next change of the list
// writes the file again, and a restart loads the list that memory holds.
TEST_F(StoreFaultTest, AScoreFileNotRewrittenAtADeletionIsLoggedAndWrittenByTheNextChange) {
  Debugger::setDebugLevel(Debugger::ERROR);
  const struct {
    Kind kind;
    std::string line;
  } cases[] = {{Kind::Write, ": Highscores of a deleted account not removed: scores.xml\n"},
               {Kind::WriteSync, ": Highscores of a deleted account removed but not synced: scores.xml\n"}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::u16string n = libs::quorl::util::Text::toText(++round);
    Node cheat = createUser(*store_, u"cheat" + n);
    ASSERT_EQ(store_->HighscoreAdd(cheat, u"Cheater" + n, 1, 999999, false), std::nullopt);
    const std::string withCheat = read("scores.xml");
    fs_->failNth(c.kind, 1);
    EXPECT_EQ(store_->UserDelete(cheat, true), std::nullopt);
    fs_->clearFaults();
    EXPECT_NE(logText().find(c.line), std::string::npos) << logText();
    EXPECT_EQ(store_->HighscoreList().find(u"Cheater" + n), std::u16string::npos);
    if (c.kind == Kind::Write) {
      EXPECT_EQ(read("scores.xml"), withCheat);
    }

    ASSERT_EQ(store_->HighscoreAdd(alice_, u"Ayla", 20, 100 + round, true), std::nullopt);
    const std::u16string list = store_->HighscoreList();
    EXPECT_EQ(read("scores.xml"), utf8(list));
    reopenAfterPowerLoss();
    EXPECT_EQ(store_->HighscoreList(), list);
    alice_ = store_->findUserNodeByUsername(u"alice");
  }
}

// Every write of a crowning is checked. The old ruler's record is written
// without its crown first, then the new ruler's record with it; the first
// write that fails, before its rename or after it (its directory not synced),
// stops the crowning, which is reported as failed. The ruler shown afterwards,
// by getKing, getQueen and every hero loaded, is the one the next opening
// finds, and the disk holds at most one crown, also after a power loss.
TEST_F(StoreFaultTest, EveryWriteOfACrowningIsCheckedAndTheRulerShownIsTheOneThatLoads) {
  enum class Outcome { Old, Nobody, New };
  struct Case {
    const char* what;
    bool itself;  // the queen crowns her own hero as king: one write only
    Kind kind;
    int nth;
    Outcome outcome;
  };
  const Case cases[] = {
      {"old ruler's record before its rename", false, Kind::Write, 1, Outcome::Old},
      {"old ruler's record after its rename", false, Kind::WriteSync, 1, Outcome::Nobody},
      {"new ruler's record before its rename", false, Kind::Write, 2, Outcome::Nobody},
      {"new ruler's record after its rename", false, Kind::WriteSync, 2, Outcome::New},
      {"the ruler's own record before its rename", true, Kind::Write, 1, Outcome::Old},
      {"the ruler's own record after its rename", true, Kind::WriteSync, 1, Outcome::New},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string n = libs::quorl::util::Text::toText(++round);
    Node queen = createUser(*store_, u"queen" + n);
    Node queensHero = createHero(queen, u"Maud" + n);
    ASSERT_EQ(store_->HeroCrown(queen, queensHero, true), std::nullopt);
    Node claimant = queen, claimantsHero = queensHero;
    if (!c.itself) {
      claimant = createUser(*store_, u"claimant" + n);
      claimantsHero = createHero(claimant, u"Stephen" + n);
    }
    const Ruler old{std::nullopt, u"Maud" + n};
    const Ruler nobody{std::u16string(Database::NO_KING), std::nullopt};
    const Ruler crowned{claimantsHero->getAttribute(u"name"), std::nullopt};
    const Ruler expected = c.outcome == Outcome::Old ? old : c.outcome == Outcome::Nobody ? nobody : crowned;

    fs_->failNth(c.kind, c.nth);
    EXPECT_EQ(utf8(store_->HeroCrown(claimant, claimantsHero, false)),
              "Hero saving crowning due to an invalid file handle.");
    fs_->clearFaults();
    EXPECT_EQ(rulerOf(*store_), expected);
    const Node loaded = XMLTree(store_->HeroLoad(queen, queensHero).value()).getRoot();
    EXPECT_EQ((Ruler{loaded->getAttribute(u"king"), loaded->getAttribute(u"queen")}), expected);
    EXPECT_LE(crownsOnDisk(), 1);

    store_.reset();
    store_ = openFaulty();
    EXPECT_EQ(rulerOf(*store_), expected) << "after a restart";
    store_.reset();
    fs_->powerLoss();
    EXPECT_LE(crownsOnDisk(), 1) << "after a power loss";
    store_ = openFaulty();
  }
}

// An earlier sync that failed cannot undo a crowning acknowledged later. The
// queen's record was written without her crown, or removed with her account,
// but its directory was not synced: after a power loss the old record, crown
// and all, could come back beside the new king's. A crowning therefore makes
// such a record durable first (writing it again, or syncing the directory of
// a deleted one, which stays until then), and is refused while it cannot.
TEST_F(StoreFaultTest, AnAcknowledgedCrowningOutlivesAPowerLossAfterAnEarlierSyncFailed) {
  struct Case {
    const char* what;
    bool deleted;                   // the queen's account is deleted first
    std::function<void(const Node& queen)> fault;
    bool stillFailing;              // the fault stays for one more crowning
    bool restarted = false;         // the store is closed and opened again before the crowning
  };
  const Case cases[] = {
      {"the queen's record written, not synced", false, [&](const Node&) { fs_->failNth(Kind::WriteSync, 1); }, false},
      {"the queen's record written, not synced, and again not written", false,
       [&](const Node&) { fs_->failNth(Kind::WriteSync, 1); }, true},
      {"the queen's account deleted, one sync failed", true,
       [&](const Node&) { fs_->failNth(Kind::SyncDirectory, 1); }, false},
      {"the queen's account deleted, every sync of its directory failing", true,
       [&](const Node& queen) { fs_->failUnder(Kind::SyncDirectory, under(queen)); }, true},
      // The opening flushes what an earlier run could not sync.
      {"the queen's record written, not synced, then a restart", false,
       [&](const Node&) { fs_->failNth(Kind::WriteSync, 1); }, false, true},
      {"the queen's account deleted, every sync of its directory failing, then a restart", true,
       [&](const Node& queen) { fs_->failUnder(Kind::SyncDirectory, under(queen)); }, false, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string n = libs::quorl::util::Text::toText(++round);
    Node queen = createUser(*store_, u"queen" + n);
    Node queensHero = createHero(queen, u"Maud" + n);
    ASSERT_EQ(store_->HeroCrown(queen, queensHero, true), std::nullopt);
    Node king = createUser(*store_, u"king" + n);
    Node kingsHero = createHero(king, u"Stephen" + n);
    const std::string queensDirectory = utf8(StoreFiles::getUserDirectory(queen->getAttribute(u"userid")));

    c.fault(queen);
    if (c.deleted) {
      EXPECT_EQ(utf8(store_->UserDelete(queen, false)), "User deletion failed due to missing user data.");
    } else {
      EXPECT_EQ(utf8(store_->HeroCrown(king, kingsHero, false)), "Hero saving crowning due to an invalid file handle.");
    }
    EXPECT_EQ(rulerOf(*store_), (Ruler{std::u16string(Database::NO_KING), std::nullopt}));
    if (c.stillFailing) {
      // The queen's record cannot be made durable: the crowning is refused
      // before anything is written.
      if (!c.deleted) fs_->failNth(Kind::Write, 1);
      const auto before = storedFiles();
      EXPECT_EQ(utf8(store_->HeroCrown(king, kingsHero, false)), "Hero saving crowning due to an invalid file handle.");
      EXPECT_EQ(storedFiles(), before);
    }
    fs_->clearFaults();
    if (c.restarted) {
      store_.reset();
      store_ = openFaulty();
      king = store_->findUserNodeByUsername(u"king" + n);
      kingsHero = store_->findHeroNodeByUsername(u"king" + n);
      ASSERT_TRUE(king && kingsHero);
    }
    ASSERT_EQ(store_->HeroCrown(king, kingsHero, false), std::nullopt);
    const Ruler crowned{u"Stephen" + n, std::nullopt};
    EXPECT_EQ(rulerOf(*store_), crowned);

    expectOneCrownAfterPowerLoss(crowned);
    if (c.deleted) {
      EXPECT_EQ(store_->findUserNodeByUsername(u"queen" + n), nullptr);
      EXPECT_FALSE(exists(queensDirectory) && !c.restarted) << "the deletion was not finished";
    }
  }
}

// An opening whose flush of the store fails says so; the store opens.
TEST_F(StoreFaultTest, AFailedFlushAtOpeningIsLogged) {
  Debugger::setDebugLevel(Debugger::ERROR);
  store_.reset();
  fs_->failNth(Kind::SyncFileSystem, 1);
  store_ = openFaulty();
  ASSERT_NE(store_, nullptr);
  EXPECT_NE(logText().find("Store not synced at opening\n"), std::string::npos) << logText();
  EXPECT_NE(store_->findUserNodeByUsername(u"alice"), nullptr);
}

namespace {

// Per account, by user name: the hero's name, or empty.
std::map<std::string, std::string> heroesByAccount(const Database& store) {
  std::map<std::string, std::string> heroes;
  for (const auto& user : store.getUserList()->children()) {
    heroes[utf8(user->getAttribute(u"username"))] =
        utf8(store.findHeronameByUserID(user->getAttribute(u"userid")).value_or(u""));
  }
  return heroes;
}

}  // namespace

// After a deletion memory holds what the next opening loads, whichever file
// of the account could not be deleted: the account, its hero entry and the
// hero names it held are gone, a new account of the same name starts empty,
// and the file left behind is named in the log. (The record itself failing
// fails the deletion whole: EveryFailingFileOperationLeavesTheFilesAsTheyWere.)
TEST_F(StoreFaultTest, ADeletionLeavesNothingOfTheAccountInMemoryWhicheverFileStays) {
  Debugger::setDebugLevel(Debugger::ERROR);
  const std::u16string files[] = {u"singletons.xml", u"achievements.xml", u"highscores.xml", u"keyconfig.xml",
                                  u"statistics.xml", u"herodata.xml",     u"herodata.xml.duplicate-1"};
  const std::u16string kinds[] = {u"singletons", u"achievements", u"highscores", u"keyconfig", u"statistics"};
  int round = 0;
  for (const std::u16string& file : files) {
    SCOPED_TRACE(utf8(file));
    const std::u16string n = libs::quorl::util::Text::toText(++round);
    const std::u16string name = u"victim" + n, heroname = u"Victor" + n;
    Node victim = createUser(*store_, name);
    XMLTree hero = tree(u"<hero name=\"" + heroname + u"\"/>");
    ASSERT_EQ(store_->HeroCreate(victim, &hero)->getName(), u"hero");
    for (size_t k = 0; k < std::size(kinds); ++k) {
      XMLTree data = tree(u"<" + kinds[k] + u" a=\"1\"/>");
      ASSERT_EQ(store_->DataSave(static_cast<Type>(k + 1), victim, &data), std::nullopt);
    }
    write(fileOf(victim, u"herodata.xml.duplicate-1"), "<hero name=\"Ayla\"/>\n");
    const std::string left = fileOf(victim, file);

    fs_->failUnder(Kind::DeleteFile, root() + libs::quorl::util::Text::fromUtf8(left));
    EXPECT_EQ(store_->UserDelete(victim, false), std::nullopt);
    fs_->clearFaults();
    EXPECT_TRUE(exists(left));
    EXPECT_NE(logText().find(": File of a deleted account not removed: " + left + "\n"), std::string::npos);
    EXPECT_EQ(store_->findUserNodeByUsername(name), nullptr);
    EXPECT_EQ(store_->findHeroNodeByUsername(name), nullptr);
    EXPECT_EQ(store_->findHeroNodeByHeroname(heroname), nullptr);

    // A new account of the same name starts empty; the hero name is free.
    Node again = createUser(*store_, name);
    EXPECT_EQ(store_->HeroLoad(again), nullptr);
    EXPECT_EQ(utf8(store_->DataLoad(Type::KeyConfig, again)), "<keyconfig/>");
    XMLTree own = tree(u"<hero name=\"Own" + n + u"\"/>");
    EXPECT_EQ(store_->HeroCreate(again, &own)->getName(), u"hero");
    Node taker = createUser(*store_, u"taker" + n);
    EXPECT_EQ(store_->HeroCreate(taker, &hero)->getName(), u"hero");

    // The next opening loads what memory holds.
    const auto heroes = heroesByAccount(*store_);
    store_.reset();
    store_ = openFaulty();
    EXPECT_EQ(heroesByAccount(*store_), heroes);
  }
}

namespace {

class HeldDuplicateTest : public StoreFaultTest {
 protected:
  // Bob's hero file names alice's hero, Ayla, and cannot be moved aside at
  // opening: it stays in place, and the name stays with alice, created first.
  // Carol's account is created after bob's.
  void SetUp() override {
    StoreFaultTest::SetUp();
    createUser(*store_, u"carol");
    write(fileOf(bob_, u"herodata.xml"), "<hero name=\"Ayla\" level=\"4\"/>\n");
    store_.reset();
    fs_->failNth(Kind::Rename, 1);
    store_ = openFaulty();
    fs_->clearFaults();
    ASSERT_EQ(utf8(store_->findUsernameByHeroname(u"Ayla")), "alice");
    alice_ = store_->findUserNodeByUsername(u"alice");
    carol_ = store_->findUserNodeByUsername(u"carol");
    ASSERT_EQ(store_->HeroDelete(alice_, store_->HeroLoad(alice_), false), std::nullopt);
  }
  Node carol_;
};

}  // namespace

// Once alice's Ayla is gone, the next opening gives the name to bob's file:
// an account created after bob's is refused it meanwhile.
TEST_F(HeldDuplicateTest, TheNameIsRefusedToAnAccountCreatedLater) {
  XMLTree ayla = tree(u"<hero name=\"Ayla\"/>");
  EXPECT_EQ(utf8(errorOf(store_->HeroCreate(carol_, &ayla))), "Hero creation failed due to an an existing hero.");
  XMLTree cara = tree(u"<hero name=\"Cara\"/>");
  Node carolsHero = store_->HeroCreate(carol_, &cara);
  ASSERT_EQ(carolsHero->getName(), u"hero");
  EXPECT_EQ(utf8(store_->HeroSave(carol_, carolsHero, &ayla)), "Hero saving failed due to invalid hero data.");
  store_.reset();
  store_ = openFaulty();
  EXPECT_EQ(utf8(store_->findUsernameByHeroname(u"Ayla")), "bob");
  EXPECT_EQ(utf8(store_->findUsernameByHeroname(u"Cara")), "carol");
}

// An account created before bob's keeps the name at the next opening, so it
// may take it; bob's file is then moved aside.
TEST_F(HeldDuplicateTest, AnAccountCreatedEarlierMayTakeTheName) {
  XMLTree ayla = tree(u"<hero name=\"Ayla\" level=\"9\"/>");
  ASSERT_EQ(store_->HeroCreate(alice_, &ayla)->getName(), u"hero");
  store_.reset();
  store_ = openFaulty();
  EXPECT_EQ(utf8(store_->findUsernameByHeroname(u"Ayla")), "alice");
  EXPECT_EQ(store_->findHeroNodeByUsername(u"bob"), nullptr);
  EXPECT_TRUE(exists(fileOf(bob_, u"herodata.xml.duplicate-1")));
}

// A crowning makes durable first only the records that may bring a crown back
// after a power loss: one that wears or wore the crown in its last durable
// state or in a state written since, and a deleted ruler's removal. A sync
// that keeps failing in the directory of an account that never wore the crown
// holds no crowning up, and a power loss then leaves one crown, the new
// king's.
TEST_F(StoreFaultTest, OnlyARecordThatMayBringACrownBackHoldsACrowningUp) {
  struct Case {
    const char* what;
    bool queensDirectory;  // the syncs failing are those of the queen's directory, else the other's
    // Runs with those syncs failing; the queen rules when it starts.
    std::function<void(const Node& queen, const Node& other, const Node& king, const Node& kingsHero)> before;
    bool heldUp;
  };
  const std::string refused = "Hero saving crowning due to an invalid file handle.";
  const Case cases[] = {
      {"an uncrowned account's password changed", false,
       [&](const Node&, const Node& other, const Node&, const Node&) {
         EXPECT_EQ(utf8(store_->UserChangePass(other, digest(u"new"))),
                   "Password change failed due to invalid user data.");
       },
       false},
      {"an uncrowned account deleted", false,
       [&](const Node&, const Node& other, const Node&, const Node&) {
         EXPECT_EQ(utf8(store_->UserDelete(other, false)), "User deletion failed due to missing user data.");
       },
       false},
      {"an account crowned, uncrowned and its password changed, none of it synced", false,
       [&](const Node& queen, const Node& other, const Node&, const Node&) {
         EXPECT_EQ(utf8(store_->HeroCrown(other, store_->HeroLoad(other), false)), refused);
         EXPECT_EQ(utf8(store_->HeroCrown(queen, store_->HeroLoad(queen), true)), refused);
         EXPECT_EQ(utf8(store_->UserChangePass(other, digest(u"new"))),
                   "Password change failed due to invalid user data.");
       },
       true},
      {"the queen's crown removed, then her password changed, neither synced", true,
       [&](const Node& queen, const Node&, const Node& king, const Node& kingsHero) {
         EXPECT_EQ(utf8(store_->HeroCrown(king, kingsHero, false)), refused);
         EXPECT_EQ(utf8(store_->UserChangePass(queen, digest(u"new"))),
                   "Password change failed due to invalid user data.");
       },
       true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string n = libs::quorl::util::Text::toText(++round);
    Node queen = createUser(*store_, u"queen" + n);
    ASSERT_EQ(store_->HeroCrown(queen, createHero(queen, u"Maud" + n), true), std::nullopt);
    Node other = createUser(*store_, u"other" + n);
    ASSERT_EQ(createHero(other, u"Otto" + n)->getName(), u"hero");
    Node king = createUser(*store_, u"king" + n);
    Node kingsHero = createHero(king, u"Stephen" + n);
    const std::u16string failing = under(c.queensDirectory ? queen : other);
    fs_->failUnder(Kind::WriteSync, failing);
    fs_->failUnder(Kind::SyncDirectory, failing);

    c.before(queen, other, king, kingsHero);
    if (c.heldUp) {
      const auto before = storedFiles();
      EXPECT_EQ(utf8(store_->HeroCrown(king, kingsHero, false)), refused);
      EXPECT_EQ(storedFiles(), before);
      fs_->clearFaults();
    }
    ASSERT_EQ(store_->HeroCrown(king, kingsHero, false), std::nullopt);
    const Ruler crowned{u"Stephen" + n, std::nullopt};
    EXPECT_EQ(rulerOf(*store_), crowned);

    expectOneCrownAfterPowerLoss(crowned);
  }
}

// After a failed flush at opening the store does not know what an earlier run
// left unsynced: here the removal of the queen's crown, written but not
// synced when crowning Stephen failed. The next crowning flushes the store
// first and is refused, changing nothing, while that fails; an acknowledged
// crowning leaves one crown after a power loss.
TEST_F(StoreFaultTest, AfterAFailedFlushAtOpeningACrowningFlushesTheStoreFirst) {
  Debugger::setDebugLevel(Debugger::ERROR);
  int round = 0;
  for (const bool flushFailsAgain : {false, true}) {
    SCOPED_TRACE(flushFailsAgain ? "the flush fails again at the crowning" : "the flush succeeds at the crowning");
    const std::u16string n = libs::quorl::util::Text::toText(++round);
    Node queen = createUser(*store_, u"queen" + n);
    ASSERT_EQ(store_->HeroCrown(queen, createHero(queen, u"Maud" + n), true), std::nullopt);
    Node stephen = createUser(*store_, u"stephen" + n);
    ASSERT_EQ(createHero(stephen, u"Stephen" + n)->getName(), u"hero");
    Node henry = createUser(*store_, u"henry" + n);
    ASSERT_EQ(createHero(henry, u"Henry" + n)->getName(), u"hero");
    fs_->failNth(Kind::WriteSync, 1);
    EXPECT_EQ(utf8(store_->HeroCrown(stephen, store_->HeroLoad(stephen), false)),
              "Hero saving crowning due to an invalid file handle.");
    fs_->clearFaults();

    store_.reset();
    fs_->failNth(Kind::SyncFileSystem, 1);
    store_ = openFaulty();
    fs_->clearFaults();
    ASSERT_NE(logText().find("Store not synced at opening\n"), std::string::npos);
    henry = store_->findUserNodeByUsername(u"henry" + n);
    if (flushFailsAgain) {
      fs_->failNth(Kind::SyncFileSystem, 1);
      const auto before = storedFiles();
      EXPECT_EQ(utf8(store_->HeroCrown(henry, store_->HeroLoad(henry), false)),
                "Hero saving crowning due to an invalid file handle.");
      fs_->clearFaults();
      EXPECT_EQ(storedFiles(), before);
      EXPECT_NE(logText().find("Store not synced before a crowning\n"), std::string::npos) << logText();
    }
    ASSERT_EQ(store_->HeroCrown(henry, store_->HeroLoad(henry), false), std::nullopt);
    const Ruler crowned{u"Henry" + n, std::nullopt};

    expectOneCrownAfterPowerLoss(crowned);
  }
}

// A query that fails is no answer: the queen's account was deleted but the
// removal not synced, so her directory stays for the next crowning to sync.
// When the query of that directory fails, the crowning is refused, changing
// nothing, and the failure is logged; the next one syncs it, and a power loss
// leaves one crown, the acknowledged king's.
TEST_F(StoreFaultTest, AQueryThatFailsDuringACrowningRefusesIt) {
  Debugger::setDebugLevel(Debugger::ERROR);
  Node queen = createUser(*store_, u"queen");
  ASSERT_EQ(store_->HeroCrown(queen, createHero(queen, u"Maud"), true), std::nullopt);
  Node king = createUser(*store_, u"king");
  Node kingsHero = createHero(king, u"Stephen");
  const std::string directory = utf8(StoreFiles::getUserDirectory(queen->getAttribute(u"userid")));
  fs_->failUnder(Kind::SyncDirectory, under(queen));
  EXPECT_EQ(utf8(store_->UserDelete(queen, false)), "User deletion failed due to missing user data.");
  fs_->clearFaults();
  ASSERT_TRUE(exists(directory));

  fs_->failUnder(Kind::Exists, under(queen));
  const auto before = storedFiles();
  EXPECT_EQ(utf8(store_->HeroCrown(king, kingsHero, false)), "Hero saving crowning due to an invalid file handle.");
  fs_->clearFaults();
  EXPECT_EQ(storedFiles(), before);
  EXPECT_NE(logText().find(": Directory of a deleted account not queried: " + directory + "\n"), std::string::npos)
      << logText();
  EXPECT_EQ(rulerOf(*store_), (Ruler{std::u16string(Database::NO_KING), std::nullopt}));

  ASSERT_EQ(store_->HeroCrown(king, kingsHero, false), std::nullopt);
  EXPECT_FALSE(exists(directory));
  expectOneCrownAfterPowerLoss(Ruler{u"Stephen", std::nullopt});
  EXPECT_EQ(store_->findUserNodeByUsername(u"queen"), nullptr);
}

// After a power loss a hero file whose last changes were not synced may hold
// its last durable name or any name written since: alda's hero, renamed
// durably from Xx to Yy and then to Zz without the sync, may come back as Yy,
// whether her hero or her account is deleted afterwards (those syncs failing
// too) or nothing is, and the next opening then gives Yy to alda, created
// first. So those names stay held against accounts created later: bert's
// creation syncs alda's directory first and is refused with the name taken
// while that fails. Every acknowledged hero is with its owner after a power
// loss and a reopen.
TEST_F(StoreFaultTest, TheNamesAHeroFileMayComeBackWithStayHeldAgainstLaterAccounts) {
  enum class Deleted { Hero, Account, Nothing };
  int round = 0;
  for (const Deleted deleted : {Deleted::Hero, Deleted::Account, Deleted::Nothing}) {
    for (const bool syncStillFails : {true, false}) {
      SCOPED_TRACE(std::string(deleted == Deleted::Hero      ? "alda's hero deleted"
                               : deleted == Deleted::Account ? "alda's account deleted"
                                                             : "nothing deleted") +
                   (syncStillFails ? ", her directory's syncs still failing" : ", her directory syncing again"));
      const std::u16string n = libs::quorl::util::Text::toText(++round);
      const std::u16string aldaName = u"alda" + n, yy = u"Yy" + n, zz = u"Zz" + n;
      Node alda = createUser(*store_, aldaName);
      const Node aldasHero = renameDurablyThenUnsynced(alda, u"Xx" + n, yy, zz);
      if (deleted == Deleted::Hero) {
        EXPECT_EQ(utf8(store_->HeroDelete(alda, aldasHero, false)),
                  "Hero deletion failed due to an invalid file handle.");
      } else if (deleted == Deleted::Account) {
        EXPECT_EQ(utf8(store_->UserDelete(alda, false)), "User deletion failed due to missing user data.");
      }
      if (!syncStillFails) fs_->clearFaults();
      Node bert = createUser(*store_, u"bert" + n);
      if (syncStillFails) {
        for (const std::u16string& name : {yy, zz}) {
          EXPECT_EQ(utf8(errorOf(createHero(bert, name))), "Hero creation failed due to an an existing hero.")
              << utf8(name);
        }
      } else {
        const Node bertsHero = createHero(bert, yy);
        EXPECT_EQ(bertsHero->getName(), u"hero") << utf8(errorOf(bertsHero));
      }
      fs_->clearFaults();

      reopenAfterPowerLoss();
      EXPECT_EQ(store_->findUserNodeByUsername(aldaName) != nullptr, syncStillFails || deleted != Deleted::Account);
      const std::u16string aldasName = syncStillFails ? yy : deleted == Deleted::Nothing ? zz : u"";
      EXPECT_EQ(utf8(store_->findHeronameByUserID(alda->getAttribute(u"userid")).value_or(u"")), utf8(aldasName));
      EXPECT_EQ(utf8(store_->findHeronameByUserID(bert->getAttribute(u"userid")).value_or(u"")),
                syncStillFails ? "" : utf8(yy));
    }
  }
}

// While an account's directory syncs keep failing, its hero created, renamed
// and deleted over and over, each name its hero file may come back with is
// held once: what is held stays bounded by the distinct names written.
TEST_F(StoreFaultTest, EachNameAHeroFileMayComeBackWithIsHeldOnce) {
  Node alda = createUser(*store_, u"alda");
  const std::u16string userid = alda->getAttribute(u"userid").value();
  fs_->failUnder(Kind::WriteSync, under(alda));
  fs_->failUnder(Kind::SyncDirectory, under(alda));
  const std::vector<std::u16string> names = {u"Ann", u"Bea", u"Cid"};
  for (size_t round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(utf8(errorOf(createHero(alda, names[round % 3]))), "Hero creation failed due to an invalid file handle.");
    const Node entry = store_->HeroLoad(alda);
    XMLTree renamed = tree(u"<hero name=\"" + names[(round + 1) % 3] + u"\"/>");
    EXPECT_EQ(utf8(store_->HeroSave(alda, entry, &renamed)), "Hero saving failed due to an invalid file handle.");
    EXPECT_EQ(utf8(store_->HeroDelete(alda, entry, false)), "Hero deletion failed due to an invalid file handle.");
    // Sorted; the first round wrote two of the names.
    const std::vector<std::u16string> written(names.begin(), names.begin() + (round == 0 ? 2 : 3));
    ASSERT_EQ(store_->getUnsyncedHeroNames(userid), written);
  }
}

// Any durable write in an account's directory syncs it, and with it the hero
// file's changes: alda's hero, renamed durably from Xx to Yy and then to Zz
// without the sync, can no longer come back as Yy once one of her other files
// is written durably. So bert, created later, gets Yy while her syncs fail
// again, and after a power loss and a reopen Yy has one owner, bert.
TEST_F(StoreFaultTest, ADurableWriteOfAnotherFileOfTheAccountFreesTheNamesHeldForIt) {
  XMLTree keys = tree(u"<keyconfig jump=\"enter\"/>");
  struct Case {
    const char* what;
    std::function<std::optional<std::u16string>(const Node& alda)> write;
  };
  const Case cases[] = {
      {"keyconfig saved", [&](const Node& alda) { return store_->DataSave(Type::KeyConfig, alda, &keys); }},
      {"keyconfig deleted", [&](const Node& alda) { return store_->DataDelete(Type::KeyConfig, alda); }},
      {"password changed", [&](const Node& alda) { return store_->UserChangePass(alda, digest(u"changed")); }},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string n = libs::quorl::util::Text::toText(++round);
    const std::u16string yy = u"Yy" + n, zz = u"Zz" + n;
    Node alda = createUser(*store_, u"alda" + n);
    ASSERT_EQ(store_->DataSave(Type::KeyConfig, alda, &keys), std::nullopt);
    renameDurablyThenUnsynced(alda, u"Xx" + n, yy, zz);
    fs_->clearFaults();
    ASSERT_EQ(c.write(alda), std::nullopt);
    EXPECT_EQ(store_->getUnsyncedHeroNames(alda->getAttribute(u"userid").value()), std::vector<std::u16string>{});
    fs_->failUnder(Kind::WriteSync, under(alda));
    fs_->failUnder(Kind::SyncDirectory, under(alda));
    Node bert = createUser(*store_, u"bert" + n);
    const Node bertsHero = createHero(bert, yy);
    EXPECT_EQ(bertsHero->getName(), u"hero") << utf8(errorOf(bertsHero));
    fs_->clearFaults();

    reopenAfterPowerLoss();
    EXPECT_EQ(utf8(store_->findUsernameByHeroname(yy)), utf8(u"bert" + n));
    EXPECT_EQ(utf8(store_->findHeronameByUserID(alda->getAttribute(u"userid"))), utf8(zz));
  }
}
