/*
 * Tests of the account side of Database, run against a store opened by storetest::OpenStoreTest:
 * creation, login, password change, muting and deletion. A failing call returns either an "error"
 * node whose desc attribute holds the sentence, or the sentence itself, and a success returns a
 * node or std::nullopt. Most tests also read the account's files back, and several close and
 * reopen the store to show that a change was written. Where one input breaks several rules, the
 * expected sentence shows which check runs first.
 */
#include <gtest/gtest.h>

#include <set>

#include "Database.hpp"
#include "StoreTestSupport.hpp"
#include "libs/quorl/util/Clock.hpp"
#include "libs/quorl/util/Debugger.hpp"
#include "libs/quorl/util/Identifier.hpp"
#include "libs/quorl/util/SecureHash.hpp"
#include "libs/quorl/util/Text.hpp"

using libs::quorl::util::Clock;
using libs::quorl::util::Debugger;
using libs::quorl::util::Identifier;
using libs::quorl::util::SecureHash;
using libs::quorl::util::Text;
using storetest::utf8;

namespace {

// Session id for login responses, in the same 19-character form as the user ids built in
// CreationNeverReusesAnAccountsDirectory.
constexpr char16_t SESSION[] = u"20240115T134501M000";
// Expected whenever the client version is refused; in the cases below only "2.0" passes, while
// "2.1", "2.00" and a missing version all get this sentence.
const std::u16string VERSION_SENTENCE =
    u"Your client software needs to be updated.\nThis server requires version 2.0 or newer.";

// Shares the opened store_ and the file and user helpers of OpenStoreTest, adding only the two
// checks below.
class DatabaseAccountTest : public storetest::OpenStoreTest {
 protected:
  // EXPECT_EQ does not stop the test, so a success node reaches the lookup too; with no desc it
  // returns "(no desc)" and the comparison that follows fails with readable text.
  std::u16string errorOf(const Node& node) const {
    EXPECT_EQ(node->getName(), u"error");
    return node->getAttribute(u"desc").value_or(u"(no desc)");
  }
  // The response a client computes from the stored password and the session id.
  static std::u16string response(const std::u16string& stored) {
    // value() throws std::bad_optional_access if no hash is produced, so such a failure ends the
    // test with an exception instead of comparing an empty response.
    return SecureHash::createHash(stored, std::u16string(SESSION)).value();
  }
};

}  // namespace

// Each case breaks one or more rules, and the expected sentence belongs to the first failing
// check: version, then name, then password, then existing user. For example, "under_score" with
// password "bad" reports the name, and "taken" with a shortened password reports the password
// rather than the existing user.
TEST_F(DatabaseAccountTest, CreationChecksInOrder) {
  // Gives the last case a name that is already in use.
  createUser(*store_, u"taken");
  // The bad passwords are derived from this digest: one character dropped, one added, and one of
  // equal length ending in "g", so the password check looks at more than the length.
  const std::u16string good = digest(u"pw");
  struct Case {
    std::optional<std::u16string> name, password, version;
    std::u16string sentence;
  };
  const Case cases[] = {
      {u"bad name", u"bad", std::nullopt, VERSION_SENTENCE},
      {u"x", good, u"2.1", VERSION_SENTENCE},
      {u"x", good, u"2.00", VERSION_SENTENCE},
      {u"under_score", u"bad", u"2.0", u"User creation failed due to an invalid username."},
      {u"with blank", good, u"2.0", u"User creation failed due to an invalid username."},
      {u"accent\u00e9", good, u"2.0", u"User creation failed due to an invalid username."},
      {u"", good, u"2.0", u"User creation failed due to an invalid username."},
      {std::nullopt, good, u"2.0", u"User creation failed due to an invalid username."},
      {u"taken", good.substr(1), u"2.0", u"User creation failed due to an invalid password."},
      {u"x", good + u"a", u"2.0", u"User creation failed due to an invalid password."},
      {u"x", good.substr(1) + u"g", u"2.0", u"User creation failed due to an invalid password."},
      {u"x", std::nullopt, u"2.0", u"User creation failed due to an invalid password."},
      {u"taken", good, u"2.0", u"User creation failed due to an existing user."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf8(c.name));
    EXPECT_EQ(utf8(errorOf(store_->UserCreate(c.name, c.password, c.version))), utf8(c.sentence));
  }
  // No case adds a user, so the list still holds only the opening's "admin" and the "taken" made
  // above.
  EXPECT_EQ(usernames(*store_), (std::vector<std::string>{"admin", "taken"}));
}

TEST_F(DatabaseAccountTest, CreationAppendsTheRecordAndWritesItsFile) {
  std::u16string upper = digest(u"pw");
  // An upper-case digest is accepted and later stored exactly as given, not folded to lower case.
  for (auto& c : upper) c = static_cast<char16_t>(std::toupper(c));
  Node user = store_->UserCreate(u"Taken9", upper, u"2.0");
  ASSERT_EQ(user->getName(), u"user");
  // User names are compared with their letter case, so this is a second account and not a refusal.
  Node other = store_->UserCreate(u"taken9", digest(u"pw"), u"2.0");  // other letter case
  ASSERT_EQ(other->getName(), u"user");
  // The newest record is expected at the list's end, after "Taken9"'s.
  EXPECT_EQ(store_->getUserList()->getChild(-1), other);
  EXPECT_EQ(user->getAttribute(u"password"), upper);
  // 4+2+2 date digits, "T", 6 time digits, "M" and a 3-digit counter make 19 characters.
  EXPECT_EQ(user->getAttribute(u"userid")->size(), 19u);
  std::string text = read(fileOf(user, u"userdata.xml"));
  // The file holds exactly the three attributes in the order userid, username, password, followed
  // by a line feed.
  EXPECT_EQ(text, "<user userid=\"" + utf8(user->getAttribute(u"userid")) + "\" username=\"Taken9\" password=\"" +
                      utf8(upper) + "\"/>\n");
  // The login response is computed from the upper-case text as stored.
  Node in = store_->UserVerify(u"Taken9", response(upper), SESSION, u"2.0");
  // Verification returns the same record object that creation returned, not a copy.
  EXPECT_EQ(in, user);
}

// Fills the current second and the next one with account directories, then checks that new
// accounts choose ids outside them.
TEST_F(DatabaseAccountTest, CreationNeverReusesAnAccountsDirectory) {
  // Directories of the identifiers the next calls would make, as a run
  // started within the same second would have left them.
  const auto admin = store_->findUserNodeByUsername(u"admin")->getAttribute(u"userid");
  std::set<std::u16string> taken;
  // Ids are built from the test's own clock reading; each second gets counters 0 to 199, so up to
  // 400 directories are made.
  auto now = Clock::get().localTime();
  for (int second = 0; second < 2; ++second) {
    for (int counter = 0; counter < 200; ++counter) {
      std::u16string id = Identifier::formatValue(now.year, 4) + Identifier::formatValue(now.month, 2) +
                          Identifier::formatValue(now.day, 2) + u"T" + Identifier::formatValue(now.hour, 2) +
                          Identifier::formatValue(now.minute, 2) + Identifier::formatValue(now.second + second, 2) +
                          u"M" + Identifier::formatValue(counter, 3);
      // Skipped because admin's directory already holds its record, which would fail the emptiness
      // check at the end.
      if (id == admin) continue;
      // Only an empty directory is made, with no userdata.xml, so the store can tell these ids are
      // taken only from the directories.
      std::filesystem::create_directories(at(utf8(StoreFiles::getUserDirectory(id).value())));
      taken.insert(id);
    }
  }
  std::set<std::u16string> made;
  for (const std::u16string name : {u"n1", u"n2", u"n3"}) {
    Node user = createUser(*store_, name);
    std::u16string id = user->getAttribute(u"userid").value();
    // A new id must avoid every pre-made directory.
    EXPECT_EQ(taken.count(id), 0u) << utf8(id);
    // insert().second is false for a repeat, so the three new ids are also distinct.
    EXPECT_TRUE(made.insert(id).second);
  }
  // An empty directory shows that the store wrote no file into any taken id's directory.
  for (const auto& id : taken) {
    EXPECT_TRUE(std::filesystem::is_empty(at(utf8(StoreFiles::getUserDirectory(id).value())))) << utf8(id);
  }
}

TEST_F(DatabaseAccountTest, Login) {
  Node user = createUser(*store_, u"alice");
  // createUser stores the digest of the name as the password, as PasswordChange also shows for
  // "bob".
  const std::u16string stored = digest(u"alice");
  // The upper-case copy of a correct response is refused, so responses are compared with their
  // letter case.
  std::u16string wrongCase = response(stored);
  for (auto& c : wrongCase) c = static_cast<char16_t>(std::toupper(c));
  struct Case {
    std::optional<std::u16string> name, response, session, version;
    std::u16string sentence;
  };
  // The version is checked before the user, and the user before the response and the session. A
  // well-formed but wrong response gets "wrong password": one in the wrong case, the stored digest
  // sent as is, or a response computed for another session id.
  const Case cases[] = {
      {u"alice", response(stored), SESSION, u"2.1", VERSION_SENTENCE},
      {u"alice", response(stored), SESSION, std::nullopt, VERSION_SENTENCE},
      {u"nobody", response(stored), SESSION, u"2.0", u"User verification failed due to an invalid user id."},
      {u"Alice", response(stored), SESSION, u"2.0", u"User verification failed due to an invalid user id."},
      {std::nullopt, response(stored), SESSION, u"2.0", u"User verification failed due to an invalid user id."},
      {u"alice", response(stored).substr(1), SESSION, u"2.0", u"User verification failed due to an invalid password."},
      {u"alice", response(stored), std::nullopt, u"2.0", u"User verification failed due to an invalid session id."},
      {u"alice", wrongCase, SESSION, u"2.0", u"User verification failed due to a wrong password."},
      {u"alice", stored, SESSION, u"2.0", u"User verification failed due to a wrong password."},
      {u"alice", response(stored), u"20766142W466988F083", u"2.0", u"User verification failed due to a wrong password."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf8(c.sentence));
    EXPECT_EQ(utf8(errorOf(store_->UserVerify(c.name, c.response, c.session, c.version))), utf8(c.sentence));
  }
  // No failed attempt records a login.
  EXPECT_EQ(user->getAttribute(u"lastlogin"), std::nullopt);

  // Pins the time so that lastlogin can be compared as text; the clock's value appears in it digit
  // for digit.
  storetest::FakeClock clock(1700000000123);
  Clock::set(&clock);
  EXPECT_EQ(store_->UserVerify(u"alice", response(stored), SESSION, u"2.0"), user);
  // lastlogin is appended after the password at the first login ...
  EXPECT_EQ(utf8(user->toString()), "<user userid=\"" + utf8(user->getAttribute(u"userid")) +
                                        "\" username=\"alice\" password=\"" + utf8(stored) +
                                        "\" lastlogin=\"1700000000123\"/>");
  // Muting adds an attribute after lastlogin, so the next login shows whether lastlogin moves to
  // the end or keeps its place.
  store_->UserMute(u"alice");
  clock.set(1700000009999);
  EXPECT_EQ(store_->UserVerify(u"alice", response(stored), SESSION, u"2.0"), user);
  // ... and replaced in place afterwards.
  EXPECT_EQ(utf8(user->toString()), "<user userid=\"" + utf8(user->getAttribute(u"userid")) +
                                        "\" username=\"alice\" password=\"" + utf8(stored) +
                                        "\" lastlogin=\"1700000009999\" muted=\"true\"/>");
  // The login also rewrites the account file, which matches the record's text plus a line feed.
  EXPECT_EQ(read(fileOf(user, u"userdata.xml")), utf8(user->toString()) + "\n");
}

TEST_F(DatabaseAccountTest, PasswordChange) {
  Node user = createUser(*store_, u"bob");
  // A null record is refused before the password is looked at.
  EXPECT_EQ(store_->UserChangePass(nullptr, digest(u"x")), u"Password change failed due to an invalid user id.");
  EXPECT_EQ(store_->UserChangePass(user, u"short"), u"Password change failed due to an invalid password.");
  // The refused change leaves the old digest in place.
  EXPECT_EQ(user->getAttribute(u"password"), digest(u"bob"));
  EXPECT_EQ(store_->UserChangePass(user, digest(u"new")), std::nullopt);
  EXPECT_EQ(user->getAttribute(u"password"), digest(u"new"));
  EXPECT_NE(read(fileOf(user, u"userdata.xml")).find(utf8(digest(u"new"))), std::string::npos);
  // The new password survives a restart.
  store_.reset();
  // A new store reads the accounts from disk, so the password it finds came from the rewritten
  // file.
  store_ = openStore();
  EXPECT_EQ(store_->findUserNodeByUsername(u"bob")->getAttribute(u"password"), digest(u"new"));
}

TEST_F(DatabaseAccountTest, MutingAndTheMuteList) {
  Node a = createUser(*store_, u"a");
  Node b = createUser(*store_, u"b");
  Node c = createUser(*store_, u"c");
  auto heroA = tree(u"<hero name=\"Ayla\"/>");
  auto heroC = tree(u"<hero name=\"Cid\"/>");
  // Only a and c get heroes, so b is muted but has no name to list.
  ASSERT_EQ(store_->HeroCreate(a, &heroA)->getName(), u"hero");
  ASSERT_EQ(store_->HeroCreate(c, &heroC)->getName(), u"hero");

  EXPECT_EQ(store_->UserMute(u"nobody"), u"User muting failed due to an invalid user id.");
  EXPECT_EQ(store_->UserUnmute(u"nobody"), u"User unmuting failed due to an invalid user id.");
  // Unmuting an account that is not muted counts as success.
  EXPECT_EQ(store_->UserUnmute(u"a"), std::nullopt);  // not muted: no failure
  // Muted in reverse order so that the list below shows its order comes from the user list and not
  // from the order of muting.
  for (const char16_t* name : {u"c", u"b", u"a"}) EXPECT_EQ(store_->UserMute(name), std::nullopt);
  EXPECT_EQ(store_->UserMute(u"a"), std::nullopt);  // again: replaced in place
  // find and rfind agree only if "muted" occurs once, so muting twice adds no second attribute.
  EXPECT_EQ(utf8(a->toString()).find("muted=\"true\""), utf8(a->toString()).rfind("muted"));
  EXPECT_NE(read(fileOf(b, u"userdata.xml")).find("muted=\"true\""), std::string::npos);
  // In user list order; b has no hero.
  EXPECT_EQ(store_->getMuteList(), (std::vector<std::u16string>{u"Ayla", u"Cid"}));

  EXPECT_EQ(store_->UserUnmute(u"a"), std::nullopt);
  EXPECT_FALSE(store_->isMuted(a));
  // Unmuting removes the attribute from the file instead of setting it to another value.
  EXPECT_EQ(read(fileOf(a, u"userdata.xml")).find("muted"), std::string::npos);
  EXPECT_EQ(store_->getMuteList(), std::vector<std::u16string>{u"Cid"});

  struct Case {
    const char16_t* value;
    bool muted;
  };
  // "true" and "True" count as muted, while "TRUE", "1" and an empty value do not, so the check is
  // neither exact nor blind to letter case.
  for (const Case& v : {Case{u"true", true}, Case{u"True", true}, Case{u"TRUE", false}, Case{u"1", false},
                        Case{u"", false}}) {
    b->setOrAddAttribute(u"muted", std::u16string(v.value));
    EXPECT_EQ(store_->isMuted(b), v.muted) << utf8(std::u16string(v.value));
  }
  // A null record counts as not muted and is not refused.
  EXPECT_FALSE(store_->isMuted(nullptr));
}

TEST_F(DatabaseAccountTest, DeletionRemovesEverythingOfTheAccount) {
  // Under this level the "(cheater)" lines checked below are expected in the log.
  Debugger::setDebugLevel(Debugger::ERROR);
  Node keep = createUser(*store_, u"keep");
  Node gone = createUser(*store_, u"gone");
  auto hero = tree(u"<hero name=\"Gone Hero\"/>");
  ASSERT_EQ(store_->HeroCreate(gone, &hero)->getName(), u"hero");
  auto data = tree(u"<stats a=\"1\"/>");
  ASSERT_EQ(store_->DataSave(Database::DataType::Statistics, gone, &data), std::nullopt);
  ASSERT_EQ(store_->DataSave(Database::DataType::Singletons, gone, &data), std::nullopt);
  // Two of gone's scores around one of keep's, so the deletion has to remove entries at both ends
  // and keep the middle one.
  ASSERT_EQ(store_->HighscoreAdd(gone, u"Gone Hero", 10, 500, false), std::nullopt);
  ASSERT_EQ(store_->HighscoreAdd(keep, u"Keeper", 10, 400, false), std::nullopt);
  ASSERT_EQ(store_->HighscoreAdd(gone, u"Gone Hero", 10, 300, false), std::nullopt);
  const std::string dir = utf8(StoreFiles::getUserDirectory(gone->getAttribute(u"userid")).value());

  // true marks the deletion as a cheater's, which the log lines below show for both the user and
  // its hero.
  EXPECT_EQ(store_->UserDelete(gone, true), std::nullopt);
  EXPECT_FALSE(exists(dir));
  EXPECT_TRUE(exists(dir.substr(0, 10)));  // the day directory stays
  EXPECT_EQ(store_->findUserNodeByUsername(u"gone"), nullptr);
  EXPECT_EQ(store_->findHeroNodeByHeroname(u"Gone Hero"), nullptr);
  // Both of gone's scores are removed, not only its first.
  ASSERT_EQ(store_->getHighscores().size(), 1u);
  EXPECT_EQ(store_->getHighscores()[0].getName(), u"Keeper");
  // The file is rewritten at once, as for an addition.
  const std::u16string scores = store_->HighscoreList();
  // scores.xml on disk equals the in-memory list text right after the deletion.
  EXPECT_EQ(read("scores.xml"), utf8(scores));
  std::string log = logText();
  EXPECT_NE(log.find(": UserDelete (cheater): gone\n"), std::string::npos);
  EXPECT_NE(log.find(": HeroDelete (cheater): Gone Hero\n"), std::string::npos);

  // The element the session still holds stays usable; changes to it fail.
  EXPECT_EQ(gone->getAttribute(u"username"), u"gone");
  // The stale record is refused because of its data, not as a null user.
  EXPECT_EQ(store_->UserChangePass(gone, digest(u"x")), u"Password change failed due to invalid user data.");
  EXPECT_EQ(store_->HeroCrown(gone, store_->findHeroNodeByUsername(u"keep"), false),
            u"Hero crowning failed due to an invalid user name.");
  // The second deletion fails because the account's file is gone, and nothing else is touched.
  EXPECT_EQ(store_->UserDelete(gone, false), u"User deletion failed due to missing user data.");

  // After a restart the account is still gone, and so are its scores.
  store_.reset();
  store_ = openStore();
  EXPECT_EQ(usernames(*store_), (std::vector<std::string>{"admin", "keep"}));
  // The scores read back from the file equal those listed before the restart.
  EXPECT_EQ(store_->HighscoreList(), scores);
}

// A deletion removes the store's own leftovers of the account, hero files set
// aside at opening whatever their numbers and temporary files of interrupted
// writes, and then its directory; any other entry stays and is named in the
// log, the directory with it.
TEST_F(DatabaseAccountTest, DeletionRemovesTheStoresLeftoversAndNamesWhatStays) {
  Debugger::setDebugLevel(Debugger::ERROR);
  // Names the store removes: hero copies with a number after "duplicate-" and a temporary ".part"
  // file.
  const std::string leftovers[] = {"herodata.xml.duplicate-2", "herodata.xml.duplicate-17", ".tmp-99-3.part"};
  // Near misses that must stay: a plain file, "duplicate-" with no number or with a leading zero,
  // and a file in a subdirectory.
  const std::string strays[] = {"notes.txt", "herodata.xml.duplicate-", "herodata.xml.duplicate-01",
                                "extra/inner.xml"};
  // The same deletion runs twice: once with only leftovers, where the directory goes too, and once
  // with strays, where it stays.
  for (const bool withStrays : {false, true}) {
    SCOPED_TRACE(withStrays ? "with strays" : "leftovers only");
    const std::u16string name = withStrays ? u"strayed" : u"tidy";
    Node user = createUser(*store_, name);
    const std::string dir = utf8(StoreFiles::getUserDirectory(user->getAttribute(u"userid")).value());
    for (const auto& file : leftovers) write(dir + "/" + file, "<hero name=\"Aside\"/>\n");
    if (withStrays) {
      for (const auto& file : strays) write(dir + "/" + file, "stray");
    }

    // Strays do not make the deletion fail; they are only logged.
    EXPECT_EQ(store_->UserDelete(user, false), std::nullopt);
    for (const auto& file : leftovers) EXPECT_FALSE(exists(dir + "/" + file)) << file;
    const std::string log = logText();
    EXPECT_EQ(exists(dir), withStrays);
    if (withStrays) {
      for (const auto& file : strays) EXPECT_EQ(read(dir + "/" + file), "stray") << file;
      // A subdirectory is logged by its own name with a trailing slash, not by the files inside
      // it.
      for (const auto& file : {"notes.txt", "herodata.xml.duplicate-", "herodata.xml.duplicate-01", "extra/"}) {
        EXPECT_NE(log.find(": File of a deleted account not removed: " + dir + "/" + file + "\n"), std::string::npos)
            << file << "\n" << log;
      }
    }
    // Removed leftovers never appear among the entries named as not removed.
    EXPECT_EQ(log.find("not removed: " + dir + "/" + leftovers[0]), std::string::npos);
  }
}

TEST_F(DatabaseAccountTest, DeletionRefusals) {
  Node admin = store_->findUserNodeByUsername(u"admin");
  EXPECT_EQ(store_->UserDelete(nullptr, false), u"User deletion failed due to an invalid user id.");
  // The admin account is refused by name, like a record that has no name at all.
  EXPECT_EQ(store_->UserDelete(admin, false), u"User deletion failed due to an invalid user name.");
  auto nameless = std::make_shared<libs::quorl::xml::XMLNode>(std::u16string(u"user"));
  EXPECT_EQ(store_->UserDelete(nameless, false), u"User deletion failed due to an invalid user name.");

  Node user = createUser(*store_, u"filegone");
  // With the account file gone, the deletion is refused and the record stays in the list.
  std::filesystem::remove(at(fileOf(user, u"userdata.xml")));
  EXPECT_EQ(store_->UserDelete(user, false), u"User deletion failed due to missing user data.");
  EXPECT_EQ(store_->findUserNodeByUsername(u"filegone"), user);
}

TEST_F(DatabaseAccountTest, DeletingTheRulersAccountEmptiesTheThrone) {
  Node king = createUser(*store_, u"king");
  auto hero = tree(u"<hero name=\"Arthur\"/>");
  Node entry = store_->HeroCreate(king, &hero);
  ASSERT_EQ(store_->HeroCrown(king, entry, false), std::nullopt);
  EXPECT_EQ(store_->getKing(), u"Arthur");
  EXPECT_EQ(store_->UserDelete(king, false), std::nullopt);
  // With its ruler deleted, getKing returns "Mercen" and no queen is set.
  EXPECT_EQ(store_->getKing(), u"Mercen");
  EXPECT_EQ(store_->getQueen(), std::nullopt);
}

// A user name read from a damaged record cannot start a log line of its own.
TEST_F(DatabaseAccountTest, ANameFromAFileCannotForgeALogLine) {
  Debugger::setDebugLevel(Debugger::ERROR);
  // A fixed id in the store's id form, whose directory the store reads at the next opening.
  const std::string id = "20150314T092653M001";
  // The numeric reference in the attribute decodes to a line feed when the file is read, as the
  // lookup below shows.
  write(utf8(StoreFiles::getUserDirectory(Text::fromUtf8(id)).value()) + "/userdata.xml",
        "<user userid=\"" + id + "\" username=\"ev&#10;2030.01.01 00:00:00: forged\" password=\"" +
            utf8(digest(u"ev")) + "\"/>\n");
  store_.reset();
  store_ = openStore();
  Node evil = store_->findUserNodeByUsername(u"ev\n2030.01.01 00:00:00: forged");
  ASSERT_NE(evil, nullptr);
  EXPECT_EQ(store_->UserDelete(evil, true), std::nullopt);
  const std::string log = logText();
  // When the name is logged, its line feed is written back as "&#10;", so the whole entry stays on
  // one line.
  EXPECT_NE(log.find(": UserDelete (cheater): ev&#10;2030.01.01 00:00:00: forged\n"), std::string::npos) << log;
  // No line of the log starts with the text that followed the line feed.
  EXPECT_EQ(log.find("\n2030.01.01 00:00:00: forged"), std::string::npos) << log;
}
