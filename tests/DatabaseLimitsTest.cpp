// What the store acknowledges can be loaded back: stored texts fit the reply
// that loads them, names are bounded and hero names stay unique; client text
// in the store's log lines never starts a line of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "Database.hpp"
#include "StoreTestSupport.hpp"
#include "libs/quorl/net/Socket.hpp"
#include "libs/quorl/util/Debugger.hpp"
#include "libs/quorl/util/EventDispatcher.hpp"
#include "libs/quorl/xml/XMLNode.hpp"
#include "libs/quorl/xml/XMLTree.hpp"

using libs::quorl::net::Socket;
using libs::quorl::util::Debugger;
using libs::quorl::xml::XMLNode;
using libs::quorl::xml::XMLTree;
using storetest::utf8;
using Type = Database::DataType;

namespace {

const std::string DATA_INVALID = "User data save failed due to invalid user data.";
const std::string HERO_SAVE_INVALID = "Hero saving failed due to invalid hero data.";
const std::string HERO_CREATE_INVALID = "Hero creation failed due to invalid hero data.";

// The length of a reply once the wire has escaped it.
size_t wireLength(const std::u16string& id, const Socket::Attributes& attributes, const std::u16string& body) {
  return XMLTree::addEntities(Socket::buildMessage(id, attributes, body)).size();
}

// An element holding a text of count units of the letter a.
XMLTree filled(const std::u16string& name, size_t count) {
  auto root = std::make_shared<XMLNode>(name);
  root->setData(std::u16string(count, u'a'));
  return XMLTree(root);
}

class DatabaseLimitsTest : public storetest::OpenStoreTest {
 protected:
  void SetUp() override {
    OpenStoreTest::SetUp();
    user_ = createUser(*store_, u"alice");
  }

  // The reply to a load of all kinds, escaped.
  size_t joinedReplyLength() {
    std::u16string all;
    for (Type t : {Type::Singletons, Type::Achievements, Type::Highscores, Type::KeyConfig, Type::Statistics}) {
      all += store_->DataLoad(t, user_).value_or(u"");
    }
    return wireLength(u"dataload", {{u"type", u"undefined"}}, all);
  }

  size_t heroReplyLength(const Node& user, const Node& entry) {
    return wireLength(u"heroload", {}, store_->HeroLoad(user, entry).value_or(u""));
  }

  Node createHero(const Node& user, const std::u16string& text) {
    XMLTree hero = tree(text);
    Node entry = store_->HeroCreate(user, &hero);
    EXPECT_EQ(entry->getName(), u"hero") << utf8(entry->getAttribute(u"desc"));
    return entry;
  }

  Node user_;
};

}  // namespace

TEST_F(DatabaseLimitsTest, DeepDataIsRefusedBeforeAnythingIsWritten) {
  // 254 levels, then 100,000 empty leaves at the bottom: about 1 MB as a
  // message, some 50 MB once indented.
  auto root = std::make_shared<XMLNode>(std::u16string(u"keyconfig"));
  auto bottom = root;
  for (int level = 1; level < 254; ++level) {
    auto child = std::make_shared<XMLNode>(std::u16string(u"k"));
    bottom->addChild(child);
    bottom = child;
  }
  for (int leaf = 0; leaf < 100000; ++leaf) bottom->addChild(std::make_shared<XMLNode>(std::u16string(u"l")));
  XMLTree deep(root);
  EXPECT_EQ(utf8(store_->DataSave(Type::KeyConfig, user_, &deep)), DATA_INVALID);
  EXPECT_FALSE(exists(fileOf(user_, u"keyconfig.xml")));
  EXPECT_EQ(utf8(store_->DataLoad(Type::KeyConfig, user_)), "<keyconfig/>");
}

TEST_F(DatabaseLimitsTest, ASaveIsTakenExactlyWhileTheJoinedLoadFits) {
  const size_t limit = Database::replyLimit();
  // With the other kinds empty, the joined reply is the longest one.
  XMLTree probe = filled(u"statistics", 1);
  ASSERT_EQ(store_->DataSave(Type::Statistics, user_, &probe), std::nullopt);
  const size_t fitting = 1 + (limit - joinedReplyLength());

  XMLTree over = filled(u"statistics", fitting + 1);
  EXPECT_EQ(utf8(store_->DataSave(Type::Statistics, user_, &over)), DATA_INVALID);
  EXPECT_EQ(read(fileOf(user_, u"statistics.xml")), "<statistics>a</statistics>\n");

  XMLTree exact = filled(u"statistics", fitting);
  EXPECT_EQ(store_->DataSave(Type::Statistics, user_, &exact), std::nullopt);
  EXPECT_EQ(joinedReplyLength(), limit);
  EXPECT_LE(wireLength(u"dataload", {{u"type", u"statistics"}}, *store_->DataLoad(Type::Statistics, user_)), limit);
}

TEST_F(DatabaseLimitsTest, KindsThatFitAloneMustFitTogether) {
  const size_t third = Database::replyLimit() / 3;
  struct Step {
    Type type;
    std::u16string name;
    size_t size;
    bool taken;
  };
  const Step steps[] = {
      {Type::Singletons, u"singletons", third, true},
      {Type::Achievements, u"achievements", third, true},
      {Type::Highscores, u"highscores", third, false},  // the joined load would not fit
      {Type::Highscores, u"highscores", third / 2, true},
      {Type::Singletons, u"singletons", third - 10, true},  // smaller: always taken
  };
  for (const Step& s : steps) {
    XMLTree data = filled(s.name, s.size);
    EXPECT_EQ(store_->DataSave(s.type, user_, &data) == std::nullopt, s.taken) << utf8(s.name) << " " << s.size;
    EXPECT_LE(joinedReplyLength(), Database::replyLimit());
  }
  // Deleting a kind makes room again.
  EXPECT_EQ(store_->DataDelete(Type::Achievements, user_), std::nullopt);
  XMLTree again = filled(u"highscores", third);
  EXPECT_EQ(store_->DataSave(Type::Highscores, user_, &again), std::nullopt);
}

// A save of all kinds is checked on the state it leaves, before anything is
// written: the new lengths together, not each against the others' old ones.
TEST_F(DatabaseLimitsTest, ACombinedSaveIsCheckedOnItsEndState) {
  const Type kinds[] = {Type::Singletons, Type::Achievements, Type::Highscores, Type::KeyConfig, Type::Statistics};
  const std::u16string names[] = {u"singletons", u"achievements", u"highscores", u"keyconfig", u"statistics"};
  for (size_t i = 0; i < 5; ++i) {
    XMLTree data = filled(names[i], 200000);
    ASSERT_EQ(store_->DataSave(kinds[i], user_, &data), std::nullopt);
  }
  auto loadAll = [&] {
    std::vector<std::u16string> texts;
    for (Type t : kinds) texts.push_back(store_->DataLoad(t, user_).value_or(u""));
    return texts;
  };
  auto saveAll = [&](const std::array<size_t, 5>& sizes) {
    std::vector<XMLTree> trees;
    for (size_t i = 0; i < 5; ++i) trees.push_back(filled(names[i], sizes[i]));
    return store_->DataSaveAll(user_, {&trees[0], &trees[1], &trees[2], &trees[3], &trees[4]});
  };
  struct Case {
    std::array<size_t, 5> sizes;
    bool taken;
  };
  const Case cases[] = {
      {{50000, 400000, 100000, 100000, 100000}, true},   // about 750,000 in the end
      {{300000, 300000, 300000, 100000, 100000}, false},  // about 1,100,000 in the end
      {{10, 10, 10, 10, Database::replyLimit()}, false},  // one kind alone too long
      {{200000, 200000, 200000, 200000, 200000}, true},   // back where it was
  };
  for (const Case& c : cases) {
    const auto before = loadAll();
    const auto result = saveAll(c.sizes);
    EXPECT_EQ(result == std::nullopt, c.taken) << c.sizes[0] << " " << c.sizes[1];
    if (!c.taken) {
      EXPECT_EQ(utf8(result), DATA_INVALID);
      EXPECT_EQ(loadAll(), before);
    }
    EXPECT_LE(joinedReplyLength(), Database::replyLimit());
  }
  XMLTree one = filled(u"singletons", 10);
  EXPECT_EQ(utf8(store_->DataSaveAll(user_, {&one, &one, nullptr, &one, &one})), DATA_INVALID);
  EXPECT_EQ(utf8(store_->DataSaveAll(nullptr, {&one, &one, &one, &one, &one})),
            "User data save failed due to an invalid user id.");
}

TEST_F(DatabaseLimitsTest, AHeroTakenStaysLoadableWhoeverIsCrowned) {
  const size_t limit = Database::replyLimit();
  XMLTree tooBig = filled(u"hero", limit);
  tooBig.getRoot()->addAttribute(u"name", std::u16string(u"Big"));
  Node refused = store_->HeroCreate(user_, &tooBig);
  EXPECT_EQ(utf8(refused->getAttribute(u"desc")), HERO_CREATE_INVALID);
  EXPECT_FALSE(exists(fileOf(user_, u"herodata.xml")));

  Node entry = createHero(user_, u"<hero name=\"Ayla\"/>");
  XMLTree large = filled(u"hero", limit - 8000);
  large.getRoot()->addAttribute(u"name", std::u16string(u"Ayla"));
  ASSERT_EQ(store_->HeroSave(user_, entry, &large), std::nullopt);
  XMLTree larger = filled(u"hero", limit - 100);
  larger.getRoot()->addAttribute(u"name", std::u16string(u"Ayla"));
  EXPECT_EQ(utf8(store_->HeroSave(user_, entry, &larger)), HERO_SAVE_INVALID);

  // The longest ruler's name, of the characters whose escaped form is longest.
  Node ruler = createUser(*store_, u"ruler");
  auto rulersHero = std::make_shared<XMLNode>(std::u16string(u"hero"));
  rulersHero->addAttribute(u"name", std::u16string(256, u'"'));
  XMLTree rulersTree(rulersHero);
  Node crowned = store_->HeroCreate(ruler, &rulersTree);
  ASSERT_EQ(crowned->getName(), u"hero");
  ASSERT_EQ(store_->HeroCrown(ruler, crowned, true), std::nullopt);
  EXPECT_LE(heroReplyLength(user_, entry), limit);
}

TEST_F(DatabaseLimitsTest, NamesAreBoundedTo256Units) {
  const std::u16string longest(256, u'x');
  const std::u16string tooLong(257, u'x');
  EXPECT_EQ(store_->HighscoreAdd(user_, longest, 1, 1, false), std::nullopt);
  EXPECT_EQ(utf8(store_->HighscoreAdd(user_, tooLong, 1, 2, false)),
            "Highscore adding failed due to invalid hero name.");
  EXPECT_EQ(store_->getHighscores().size(), 1u);

  XMLTree tooLongHero = tree(u"<hero name=\"" + tooLong + u"\"/>");
  EXPECT_EQ(utf8(store_->HeroCreate(user_, &tooLongHero)->getAttribute(u"desc")), HERO_CREATE_INVALID);
  Node entry = createHero(user_, u"<hero name=\"" + longest + u"\"/>");
  EXPECT_EQ(utf8(store_->HeroSave(user_, entry, &tooLongHero)), HERO_SAVE_INVALID);
  EXPECT_EQ(read(fileOf(user_, u"herodata.xml")), "<hero name=\"" + utf8(longest) + "\"/>\n");
}

TEST_F(DatabaseLimitsTest, HeroNamesStayUnique) {
  Node bob = createUser(*store_, u"bob");
  Node arthur = createHero(user_, u"<hero name=\"Arthur\"/>");
  Node mallory = createHero(bob, u"<hero name=\"Mallory\"/>");

  struct Step {
    Node user, entry;
    std::u16string hero;
    bool taken;
  };
  const Step steps[] = {
      {bob, mallory, u"<hero name=\"Arthur\" level=\"9\"/>", false},  // another account's hero
      {user_, arthur, u"<hero name=\"Arthur\" level=\"2\"/>", true},  // one's own name
      {user_, arthur, u"<hero name=\"Percival\"/>", true},            // a free name
      {bob, mallory, u"<hero name=\"Percival\"/>", false},            // the stored name is held
      {bob, mallory, u"<hero name=\"Arthur\"/>", false},              // the entry's name is still held
      {bob, mallory, u"<hero level=\"5\"/>", false},                  // no name: lost at the next opening
      {user_, arthur, u"<hero name=\"Arthur\"/>", true},              // back to the entry's name
  };
  for (const Step& s : steps) {
    const std::string before = read(fileOf(s.user, u"herodata.xml"));
    XMLTree hero = tree(s.hero);
    auto result = store_->HeroSave(s.user, s.entry, &hero);
    EXPECT_EQ(result == std::nullopt, s.taken) << utf8(s.hero);
    if (!s.taken) {
      EXPECT_EQ(utf8(result), HERO_SAVE_INVALID);
      EXPECT_EQ(read(fileOf(s.user, u"herodata.xml")), before);
    }
  }
  // The entries keep their names for the run.
  EXPECT_EQ(utf8(arthur->getAttribute(u"name")), "Arthur");
  EXPECT_EQ(utf8(mallory->getAttribute(u"name")), "Mallory");
  // A new hero cannot take a name that a stored file holds either.
  Node carol = createUser(*store_, u"carol");
  XMLTree percival = tree(u"<hero name=\"Percival\"/>");
  EXPECT_EQ(store_->HeroCreate(carol, &percival)->getName(), u"hero");  // Arthur's file went back to Arthur
  XMLTree arthurAgain = tree(u"<hero name=\"Arthur\"/>");
  EXPECT_EQ(utf8(store_->HeroCreate(createUser(*store_, u"dave"), &arthurAgain)->getAttribute(u"desc")),
            "Hero creation failed due to an an existing hero.");
}

TEST_F(DatabaseLimitsTest, ARenamedHeroHoldsItsNewNameAfterDeletionOfTheOther) {
  Node bob = createUser(*store_, u"bob");
  Node arthur = createHero(user_, u"<hero name=\"Arthur\"/>");
  XMLTree renamed = tree(u"<hero name=\"Lancelot\"/>");
  ASSERT_EQ(store_->HeroSave(user_, arthur, &renamed), std::nullopt);
  XMLTree lancelot = tree(u"<hero name=\"Lancelot\"/>");
  EXPECT_EQ(store_->HeroCreate(bob, &lancelot)->getName(), u"error");
  // Once the renamed hero is deleted, both names are free.
  ASSERT_EQ(store_->HeroDelete(user_, arthur, false), std::nullopt);
  EXPECT_EQ(store_->HeroCreate(bob, &lancelot)->getName(), u"hero");
}

// A name is checked as the next opening reads it from the stored file, not as
// the request's first attribute of that name reads.
TEST_F(DatabaseLimitsTest, HeroNamesAreCheckedAsTheyReadBack) {
  Node bob = createUser(*store_, u"bob");
  Node victim = createHero(bob, u"<hero name=\"Victim\" level=\"30\"/>");
  Node own = createHero(user_, u"<hero name=\"Own\"/>");
  const std::u16string longName(1040000, u'x');
  const std::u16string cases[] = {
      u"<hero name=\"&#;\" name=\"Victim\"/>",              // the undecodable one is dropped when written
      u"<hero name=\"&#;\" name=\"" + longName + u"\"/>",  // a name beyond the bound
      u"<hero name=\"&#;\" name=\"Free\"/>",                // even a free name: not the one checked
      u"<hero name=\"&#;\"/>",                              // it would read back nameless
      u"<hero name=\"Car\rriage\"/>",                       // a carriage return, read back from the writer's text
  };
  for (const std::u16string& text : cases) {
    XMLTree hero = tree(text);
    const std::string label = utf8(text.substr(0, 40));
    const std::string before = read(fileOf(user_, u"herodata.xml"));
    EXPECT_EQ(utf8(store_->HeroSave(user_, own, &hero)), HERO_SAVE_INVALID) << label;
    EXPECT_EQ(read(fileOf(user_, u"herodata.xml")), before) << label;
    Node carol = createUser(*store_, u"carol");
    EXPECT_EQ(utf8(store_->HeroCreate(carol, &hero)->getAttribute(u"desc")), HERO_CREATE_INVALID) << label;
    EXPECT_FALSE(exists(fileOf(carol, u"herodata.xml"))) << label;
    ASSERT_EQ(store_->UserDelete(carol, false), std::nullopt);
  }
  store_.reset();
  store_ = openStore();
  EXPECT_EQ(utf8(store_->findUsernameByHeroname(u"Victim")), "bob");
  EXPECT_EQ(utf8(store_->findUsernameByHeroname(u"Own")), "alice");
  // A highscore name too is checked as "scores.xml" reads back.
  Node alice = store_->findUserNodeByUsername(u"alice");
  EXPECT_EQ(utf8(store_->HighscoreAdd(alice, u"Car\rriage", 1, 5, false)),
            "Highscore adding failed due to invalid hero name.");
  EXPECT_EQ(store_->HighscoreAdd(alice, u"Car\nriage", 1, 5, false), std::nullopt);
  store_.reset();
  store_ = openStore();
  ASSERT_EQ(store_->getHighscores().size(), 1u);
  EXPECT_EQ(utf8(store_->getHighscores().front().getName()), "Car\nriage");
}

// Hero files written before names were checked as they read back, or by
// hand, can share a name: the account created first keeps it, whatever the
// listing order; the other file is moved aside, never written over, and goes
// with its account.
TEST_F(DatabaseLimitsTest, ADuplicateNameAtOpeningStaysWithTheAccountCreatedFirst) {
  Node bob = createUser(*store_, u"bob");
  Node carol = createUser(*store_, u"carol");
  Node dave = createUser(*store_, u"dave");
  createHero(user_, u"<hero name=\"Arthur\"/>");
  createHero(bob, u"<hero name=\"Bors\"/>");
  createHero(carol, u"<hero name=\"Cara\"/>");
  createHero(dave, u"<hero name=\"Dagonet\"/>");
  // The later account copies the earlier one's name, and the other way round.
  write(fileOf(bob, u"herodata.xml"), "<hero name=\"Arthur\" level=\"7\"/>\n");
  write(fileOf(carol, u"herodata.xml"), "<hero name=\"Dagonet\" level=\"8\"/>\n");
  store_.reset();

  Debugger::setDebugLevel(Debugger::ERROR);
  store_ = openStore();
  ASSERT_NE(store_, nullptr);
  EXPECT_EQ(utf8(store_->findUsernameByHeroname(u"Arthur")), "alice");
  EXPECT_EQ(utf8(store_->findUsernameByHeroname(u"Dagonet")), "carol");
  EXPECT_EQ(store_->getHeroList()->countChildren(), 2);
  const struct {
    Node loser, keeper;
    std::string bytes;
  } kept[] = {{bob, user_, "<hero name=\"Arthur\" level=\"7\"/>\n"}, {dave, carol, "<hero name=\"Dagonet\"/>\n"}};
  for (const auto& k : kept) {
    const std::string file = fileOf(k.loser, u"herodata.xml");
    const std::string aside = file + ".duplicate-1";
    EXPECT_FALSE(exists(file)) << file;
    EXPECT_EQ(read(aside), k.bytes);
    const std::string line = ": Duplicate hero name skipped: " + file + " of account " +
                             utf8(k.loser->getAttribute(u"username")) + " (" + utf8(k.loser->getAttribute(u"userid")) +
                             "); the name stays with the account created first, " +
                             utf8(k.keeper->getAttribute(u"username")) + " (" +
                             utf8(k.keeper->getAttribute(u"userid")) + "); the file is kept as " + aside + "\n";
    EXPECT_NE(logText().find(line), std::string::npos) << logText();
  }
  // Bob has no hero now; his new one leaves the kept file alone.
  Node bobAgain = store_->findUserNodeByUsername(u"bob");
  EXPECT_EQ(store_->HeroLoad(bobAgain), nullptr);
  XMLTree bors = tree(u"<hero name=\"Bors\"/>");
  ASSERT_EQ(store_->HeroCreate(bobAgain, &bors)->getName(), u"hero");
  EXPECT_EQ(read(fileOf(bob, u"herodata.xml.duplicate-1")), "<hero name=\"Arthur\" level=\"7\"/>\n");
  // A kept file goes with its account.
  ASSERT_EQ(store_->UserDelete(bobAgain, false), std::nullopt);
  EXPECT_FALSE(exists(utf8(StoreFiles::getUserDirectory(bob->getAttribute(u"userid")))));
}

// A hero file that gave no entry at opening goes with its account.
TEST_F(DatabaseLimitsTest, DeletingAnAccountDeletesAHeroFileWithoutEntry) {
  Node bob = createUser(*store_, u"bob");
  write(fileOf(bob, u"herodata.xml"), "<hero level=\"3\"/>\n");
  store_.reset();
  store_ = openStore();
  Node bobAgain = store_->findUserNodeByUsername(u"bob");
  ASSERT_EQ(store_->HeroLoad(bobAgain), nullptr);
  ASSERT_EQ(store_->UserDelete(bobAgain, false), std::nullopt);
  EXPECT_FALSE(exists(utf8(StoreFiles::getUserDirectory(bob->getAttribute(u"userid")))));
}

TEST_F(DatabaseLimitsTest, ClientTextInLogLinesStaysOnItsLine) {
  Debugger::setDebugLevel(Debugger::ERROR);
  const std::u16string forged = u"x\n2030.01.01 00:00:00: Database opened\ny";
  auto key = std::make_shared<XMLNode>(std::u16string(u"keyconfig"));
  key->addAttribute(u"a", forged);
  XMLTree saved(key);
  ASSERT_EQ(store_->DataSave(Type::KeyConfig, user_, &saved), std::nullopt);

  auto hero = std::make_shared<XMLNode>(std::u16string(u"hero"));
  hero->addAttribute(u"name", u"Esc\x1b[2J" + forged);
  XMLTree heroTree(hero);
  Node entry = store_->HeroCreate(user_, &heroTree);
  ASSERT_EQ(entry->getName(), u"hero");
  ASSERT_EQ(store_->HeroDelete(user_, entry, true), std::nullopt);

  const std::string log = logText();
  EXPECT_EQ(log.find("\n2030.01.01"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  EXPECT_NE(log.find("&#10;2030.01.01 00:00:00: Database opened&#10;y"), std::string::npos) << log;
  EXPECT_NE(log.find(": HeroDelete (cheater): Esc&#27;[2Jx&#10;2030"), std::string::npos) << log;
  // A one-line file is logged as it was: the line and one line feed.
  XMLTree plain = tree(u"<statistics/>");
  ASSERT_EQ(store_->DataSave(Type::Statistics, user_, &plain), std::nullopt);
  EXPECT_NE(logText().find(": <statistics/>\n"), std::string::npos);
}

#ifndef NDEBUG
TEST_F(DatabaseLimitsTest, AStoreOpenedWithADispatcherRunsOnItsThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  libs::quorl::util::EventDispatcher dispatcher;
  Database::Opening opening = Database::open(&dispatcher, {}, root() + u"other/");
  ASSERT_NE(opening.store, nullptr) << opening.failure;
  EXPECT_DEATH(opening.store->HighscoreList(), "isDispatcherThread");
}
#endif
