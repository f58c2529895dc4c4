// The store when its file operations fail or the power goes: every failure
// sentence that a failing file operation can reach leaves the files as they
// were, and whatever the store acknowledged outlives a power loss.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>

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
