/*
 * Tests of hero handling in Database against an opened store: creation, lookups, saving and
 * loading, crowning, deletion, and reading back after a restart. The hero list holds one entry per
 * hero with only its name and owner's username, while the full hero text is kept in herodata.xml
 * in the owner's directory. HeroLoad with a user and an entry returns that file's text with the
 * current ruler attribute added, so the tests compare entry, file and loaded text separately.
 * Failures come back as an error node or as a sentence, and successes as a node or std::nullopt.
 */
#include <gtest/gtest.h>

#include "Database.hpp"
#include "StoreTestSupport.hpp"
#include "libs/quorl/util/Debugger.hpp"
#include "libs/quorl/util/Text.hpp"
#include "libs/quorl/xml/XMLTree.hpp"

using libs::quorl::util::Debugger;
using libs::quorl::xml::XMLTree;
using storetest::utf8;

namespace {

// Adds hero-creation checks to the shared store fixture.
class DatabaseHeroTest : public storetest::OpenStoreTest {
 protected:
  // Creates the user's hero from its text; the entry, or null on failure.
  Node createHero(const Node& user, const std::u16string& text) {
    XMLTree hero = tree(text);
    Node entry = store_->HeroCreate(user, &hero);
    // On failure the refusal's desc sentence is printed with the failed expectation.
    EXPECT_EQ(entry->getName(), u"hero") << utf8(entry->getAttribute(u"desc"));
    return entry;
  }
  // Returns the desc of the expected error node, or an empty string when it has none.
  std::u16string creationError(const Node& user, const XMLTree* hero) {
    Node result = store_->HeroCreate(user, hero);
    EXPECT_EQ(result->getName(), u"error");
    return result->getAttribute(u"desc").value_or(u"");
  }
};

}  // namespace

TEST_F(DatabaseHeroTest, CreationChecksInOrder) {
  Node owner = createUser(*store_, u"owner");
  Node other = createUser(*store_, u"other");
  Node entry = createHero(owner, u"<hero name=\"Ayla\" level=\"3\"/>");
  // The list entry keeps only the name and the owner's username; other attributes such as level go
  // only to the file.
  EXPECT_EQ(utf8(entry->toString()), "<hero name=\"Ayla\" username=\"owner\"/>");
  // The new entry is expected at the end of the hero list.
  EXPECT_EQ(store_->getHeroList()->getChild(-1), entry);
  EXPECT_EQ(read(fileOf(owner, u"herodata.xml")), "<hero name=\"Ayla\" level=\"3\"/>\n");

  XMLTree empty{std::optional<std::u16string>()};
  XMLTree nameless = tree(u"<hero level=\"3\"/>");
  XMLTree same = tree(u"<hero name=\"Ayla\"/>");
  struct Case {
    Node user;
    const XMLTree* hero;
    std::u16string sentence;
  };
  // Checks run in this order: the user, then whether the user already has a hero, then the tree
  // and its name, then whether the name is taken. A taken name has its own sentence, different
  // from a user who already owns a hero.
  const Case cases[] = {
      {nullptr, nullptr, u"Hero creation failed due to an invalid user name."},
      {owner, nullptr, u"Hero creation failed due to an existing hero."},  // before the tree is looked at
      {other, nullptr, u"Hero creation failed due to invalid hero data."},
      {other, &empty, u"Hero creation failed due to invalid hero data."},
      {other, &nameless, u"Hero creation failed due to invalid hero data."},
      {other, &same, u"Hero creation failed due to an an existing hero."},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8(creationError(c.user, c.hero)), utf8(c.sentence));
  // No refused case left a hero file for other.
  EXPECT_FALSE(exists(fileOf(other, u"herodata.xml")));
  // Names that differ in letter case are different heroes.
  createHero(other, u"<hero name=\"ayla\"/>");
}

TEST_F(DatabaseHeroTest, LookUps) {
  Node owner = createUser(*store_, u"owner");
  Node lonely = createUser(*store_, u"lonely");
  createHero(owner, u"<hero name=\"Ayla\"/>");
  const auto ownerID = owner->getAttribute(u"userid");
  EXPECT_EQ(store_->findUserNodeByHeroname(u"Ayla"), owner);
  EXPECT_EQ(store_->findUsernameByHeroname(u"Ayla"), u"owner");
  EXPECT_EQ(store_->findUserIDByHeroname(u"Ayla"), ownerID);
  EXPECT_EQ(store_->findHeronameByUserID(ownerID), u"Ayla");
  EXPECT_EQ(store_->findUsernameByUserID(ownerID), u"owner");
  EXPECT_EQ(store_->findUserNodeByUserID(ownerID), owner);
  // With no entry given, HeroLoad returns the user's list entry, not the hero's text.
  EXPECT_EQ(store_->HeroLoad(owner), store_->findHeroNodeByUsername(u"owner"));
  EXPECT_EQ(store_->findHeronameByUserID(lonely->getAttribute(u"userid")), std::nullopt);
  EXPECT_EQ(store_->HeroLoad(lonely), nullptr);
  EXPECT_EQ(store_->HeroLoad(nullptr), nullptr);
  // Hero names are compared with their letter case.
  EXPECT_EQ(store_->findUserNodeByHeroname(u"ayla"), nullptr);
  EXPECT_EQ(store_->findUserNodeByHeroname(std::nullopt), nullptr);
  // A hero whose owner's record is gone from the list has no user.
  store_->getUserList()->removeChild(owner);
  EXPECT_EQ(store_->findUserNodeByHeroname(u"Ayla"), nullptr);
  EXPECT_EQ(store_->findUsernameByHeroname(u"Ayla"), std::nullopt);
}

TEST_F(DatabaseHeroTest, SaveAndLoad) {
  Node owner = createUser(*store_, u"owner");
  Node entry = createHero(owner, u"<hero name=\"Ayla\"/>");
  XMLTree empty{std::optional<std::u16string>()};
  XMLTree renamed = tree(u"<hero name=\"Other\"><bag gold=\"5\"/></hero>");
  // The user is checked first, then the entry, then the tree.
  EXPECT_EQ(store_->HeroSave(nullptr, entry, &renamed), u"Hero saving failed due to an invalid user name.");
  EXPECT_EQ(store_->HeroSave(owner, nullptr, &renamed), u"Hero saving failed due to missing hero data.");
  EXPECT_EQ(store_->HeroSave(owner, entry, nullptr), u"Hero saving failed due to invalid hero data.");
  EXPECT_EQ(store_->HeroSave(owner, entry, &empty), u"Hero saving failed due to invalid hero data.");
  EXPECT_EQ(store_->HeroSave(owner, entry, &renamed), std::nullopt);
  // The list keeps the old name until the next start.
  EXPECT_EQ(entry->getAttribute(u"name"), u"Ayla");
  // The loaded text is indented and carries the current ruler as an added attribute.
  EXPECT_EQ(store_->HeroLoad(owner, entry),
            u"<hero name=\"Other\" king=\"Mercen\">\n  <bag gold=\"5\"/>\n</hero>\n");
  // A null user gives no text, while a null entry gives the empty hero.
  EXPECT_EQ(store_->HeroLoad(nullptr, entry), std::nullopt);
  EXPECT_EQ(store_->HeroLoad(owner, nullptr), u"<hero/>");

  // A stored hero that holds king itself comes back with two.
  XMLTree crowned = tree(u"<hero name=\"Ayla\" king=\"Self\"/>");
  ASSERT_EQ(store_->HeroSave(owner, entry, &crowned), std::nullopt);
  EXPECT_EQ(store_->HeroLoad(owner, entry), u"<hero name=\"Ayla\" king=\"Self\" king=\"Mercen\"/>\n");
  // A file that does not parse, or is gone, loads as the empty hero.
  write(fileOf(owner, u"herodata.xml"), "<hero name=\"a\"b\"/>");
  EXPECT_EQ(store_->HeroLoad(owner, entry), u"<hero/>");
  std::filesystem::remove(at(fileOf(owner, u"herodata.xml")));
  EXPECT_EQ(store_->HeroLoad(owner, entry), u"<hero/>");
  // Saving into a directory that is gone fails.
  std::filesystem::remove_all(at(utf8(StoreFiles::getUserDirectory(owner->getAttribute(u"userid")).value())));
  EXPECT_EQ(store_->HeroSave(owner, entry, &renamed), u"Hero saving failed due to an invalid file handle.");
}

TEST_F(DatabaseHeroTest, TheCrownMovesAndTheFilesFollow) {
  Node k = createUser(*store_, u"kingly");
  Node q = createUser(*store_, u"queenly");
  Node arthur = createHero(k, u"<hero name=\"Arthur\"/>");
  Node maud = createHero(q, u"<hero name=\"Maud\"/>");
  EXPECT_EQ(store_->HeroCrown(nullptr, arthur, false), u"Hero crowning failed due to an invalid user name.");
  EXPECT_EQ(store_->HeroCrown(k, nullptr, false), u"Hero crowning failed due to missing hero data.");

  // The crown is stored in the crowning user's record and file, and getQueen stays empty.
  ASSERT_EQ(store_->HeroCrown(k, arthur, false), std::nullopt);
  EXPECT_EQ(store_->getKing(), u"Arthur");
  EXPECT_EQ(store_->getQueen(), std::nullopt);
  EXPECT_NE(read(fileOf(k, u"userdata.xml")).find("king=\"Arthur\""), std::string::npos);
  // Another user's hero loads with the current king added.
  EXPECT_EQ(store_->HeroLoad(q, maud), u"<hero name=\"Maud\" king=\"Arthur\"/>\n");

  // Crowning a queen clears the king, so only one ruler is held at a time, and the king attribute
  // leaves k's file.
  ASSERT_EQ(store_->HeroCrown(q, maud, true), std::nullopt);
  EXPECT_EQ(store_->getKing(), std::nullopt);
  EXPECT_EQ(store_->getQueen(), u"Maud");
  EXPECT_EQ(read(fileOf(k, u"userdata.xml")).find("king="), std::string::npos);
  EXPECT_NE(read(fileOf(q, u"userdata.xml")).find("queen=\"Maud\""), std::string::npos);
  EXPECT_EQ(store_->HeroLoad(k, arthur), u"<hero name=\"Arthur\" queen=\"Maud\"/>\n");

  // Crowning the ruler again leaves one attribute with the same value.
  ASSERT_EQ(store_->HeroCrown(q, maud, true), std::nullopt);
  // find and rfind agree only if "queen=" occurs once.
  EXPECT_EQ(utf8(q->toString()).find("queen="), utf8(q->toString()).rfind("queen="));

  // The crown outlives a restart.
  store_.reset();
  // The crown is read back from the users' files when the store opens.
  store_ = openStore();
  EXPECT_EQ(store_->getQueen(), u"Maud");
  EXPECT_EQ(store_->getKing(), std::nullopt);
}

TEST_F(DatabaseHeroTest, Deletion) {
  // At this level the cheater deletion below writes no "cheater" line.
  Debugger::setDebugLevel(Debugger::DEBUG);
  Node k = createUser(*store_, u"kingly");
  Node arthur = createHero(k, u"<hero name=\"Arthur\"/>");
  ASSERT_EQ(store_->HeroCrown(k, arthur, false), std::nullopt);
  // This overload finds the hero through its owner's user name.
  EXPECT_EQ(store_->HeroDelete(std::u16string(u"nobody"), false), u"Hero deletion failed due to an invalid user name.");
  EXPECT_EQ(store_->HeroDelete(k, nullptr, false), u"Hero deletion failed due to missing hero data.");
  EXPECT_EQ(store_->HeroDelete(std::u16string(u"kingly"), true), std::nullopt);
  EXPECT_EQ(logText().find("cheater"), std::string::npos);  // only at threshold 3
  EXPECT_EQ(store_->HeroLoad(k), nullptr);
  EXPECT_FALSE(exists(fileOf(k, u"herodata.xml")));
  // The crown stays with the deleted hero's name.
  EXPECT_EQ(store_->getKing(), u"Arthur");
  // The deleted entry a session may still hold deletes nothing more.
  Node again = createHero(k, u"<hero name=\"Lancelot\"/>");
  // The stale entry is refused and Lancelot's file is left in place.
  EXPECT_EQ(store_->HeroDelete(k, arthur, false), u"Hero deletion failed due to missing hero data.");
  EXPECT_TRUE(exists(fileOf(k, u"herodata.xml")));

  // A hero whose file is gone stays listed.
  std::filesystem::remove(at(fileOf(k, u"herodata.xml")));
  // A hero whose file is already gone cannot be deleted and keeps its entry.
  EXPECT_EQ(store_->HeroDelete(k, again, false), u"Hero deletion failed due to an invalid file handle.");
  EXPECT_EQ(store_->HeroLoad(k), again);
  XMLTree another = tree(u"<hero name=\"Percival\"/>");
  // The remaining entry still counts as the user's hero, so no second one can be created.
  EXPECT_EQ(store_->HeroCreate(k, &another)->getAttribute(u"desc"), u"Hero creation failed due to an existing hero.");
}

// Each name holds characters that need escaping in XML, non-ASCII letters or a trailing space. The
// literal "&amp;" must come back as those five characters, which shows that escaping on writing
// and decoding on reading each happen once.
TEST_F(DatabaseHeroTest, AwkwardNamesReadBackExactlyAcrossARestart) {
  const std::u16string names[] = {
      u"Quote\"d", u"A&B", u"<Tag>", u"x=y", u"Zo\u00eb \u20ac", u"&amp;", u"'single'", u"trailing ",
  };
  std::vector<Node> users;
  for (size_t i = 0; i < std::size(names); ++i) {
    Node user = createUser(*store_, u"u" + libs::quorl::util::Text::toText(static_cast<int64_t>(i)));
    // The tree is built directly so that the name reaches the store without passing through the
    // test's own parsing.
    auto hero = std::make_shared<libs::quorl::xml::XMLNode>(std::u16string(u"hero"));
    hero->addAttribute(u"name", names[i]);
    XMLTree t(hero);
    ASSERT_EQ(store_->HeroCreate(user, &t)->getAttribute(u"name"), names[i]);
    // The score is the name's index, so each score read back can be matched to the name it was
    // saved with.
    ASSERT_EQ(store_->HighscoreAdd(user, names[i], 1, static_cast<int32_t>(i), false), std::nullopt);
  }
  store_.reset();
  store_ = openStore();
  for (size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(utf8(names[i]));
    Node entry = store_->findHeroNodeByHeroname(names[i]);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->getAttribute(u"username"),
              u"u" + libs::quorl::util::Text::toText(static_cast<int64_t>(i)));
  }
  ASSERT_EQ(store_->getHighscores().size(), std::size(names));
  for (const Highscore& h : store_->getHighscores()) {
    EXPECT_EQ(h.getName(), names[h.getScore()]);
  }
}

// A carriage return in a hero's attributes other than its name, and in its
// texts, reads back as it was saved, also across a restart.
TEST_F(DatabaseHeroTest, CarriageReturnsInAHeroReadBackAsSaved) {
  Node user = createUser(*store_, u"rider");
  Node entry = createHero(user, u"<hero name=\"Rider\" motto=\"on\rward\"/>");
  // A carriage return is written as the reference "&#13;".
  EXPECT_EQ(read(fileOf(user, u"herodata.xml")), "<hero name=\"Rider\" motto=\"on&#13;ward\"/>\n");
  // The loaded text has the carriage return back and the king added after the saved attributes.
  EXPECT_EQ(store_->HeroLoad(user, entry), u"<hero name=\"Rider\" motto=\"on\rward\" king=\"Mercen\"/>\n");
  XMLTree saved = tree(u"<hero name=\"Rider\" motto=\"\r\"><story>a\rb</story></hero>");
  ASSERT_EQ(store_->HeroSave(user, entry, &saved), std::nullopt);
  store_.reset();
  store_ = openStore();
  user = store_->findUserNodeByUsername(u"rider");
  // After the restart the entry is found again through the user, and the saved story text keeps
  // its carriage return.
  EXPECT_EQ(store_->HeroLoad(user, store_->HeroLoad(user)),
            u"<hero name=\"Rider\" motto=\"\r\" king=\"Mercen\">\n  <story>a\rb</story>\n</hero>\n");
}

TEST_F(DatabaseHeroTest, DamagedHeroFilesAreSkippedAtOpening) {
  Node good = createUser(*store_, u"good");
  Node broken = createUser(*store_, u"broken");
  Node nameless = createUser(*store_, u"nameless");
  createHero(good, u"<hero name=\"Fine\"/>");
  // A file with mismatched quotes, and in the next line one with no name, are both left out of the
  // hero list.
  write(fileOf(broken, u"herodata.xml"), "<hero name=\"a\"b\"/>");
  write(fileOf(nameless, u"herodata.xml"), "<hero level=\"1\"/>");
  store_.reset();
  store_ = openStore();
  // Damaged hero files do not stop the store from opening.
  ASSERT_NE(store_, nullptr);
  EXPECT_EQ(store_->getHeroList()->countChildren(), 1);
  EXPECT_NE(store_->findHeroNodeByHeroname(u"Fine"), nullptr);
  // Users without a readable hero may create one.
  XMLTree fresh = tree(u"<hero name=\"Fresh\"/>");
  // A user whose hero file was skipped counts as having no hero and may create a new one.
  EXPECT_EQ(store_->HeroCreate(store_->findUserNodeByUsername(u"broken"), &fresh)->getName(), u"hero");
}
