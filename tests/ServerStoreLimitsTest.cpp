// The store's limits through the real server: what a hostile player saves is
// refused unless it can be loaded back, what is taken loads back as it was
// sent, names are bounded and unique, and the text of a saved file never
// forges a log line.
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "ServerHarness.hpp"
#include "libs/quorl/util/Text.hpp"

using libs::quorl::util::Text;
using namespace harness;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

bool loggedIn(const std::optional<Message>& reply) { return reply && reply->attribute(u"userid"); }

std::string utf8(const std::optional<std::u16string>& text) { return Text::toUtf8OrNull(text); }

// Every regular file of the store whose name is name, the logs aside.
int countFiles(const fs::path& dir, const std::string& name) {
  int count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().filename() == name &&
        *fs::relative(entry.path(), dir).begin() != "logs") {
      ++count;
    }
  }
  return count;
}

// The body of the client's highscore list, or none.
std::optional<std::u16string> highscoreList(Client& client) {
  client.send(u"highscorelist", {});
  auto reply = client.receive(u"highscorelist", 20s);
  if (!reply || !reply->root || !reply->root->getChild()) return std::nullopt;
  return reply->text;
}

}  // namespace

TEST(ServerStoreLimitsTest, DeepDataIsRefusedAndLoadingGoesOn) {
  ServerProcess server;
  ASSERT_TRUE(server.waitListening());
  Client player(server.port());
  ASSERT_TRUE(loggedIn(createAndLogin(player, u"deep", u"deep")));

  // 253 levels and 100,000 empty leaves: under 1 MiB on the wire, some 50 MB
  // once written with its indentation.
  std::u16string body = u"<keyconfig>";
  for (int level = 0; level < 252; ++level) body += u"<k>";
  for (int leaf = 0; leaf < 100000; ++leaf) body += u"<l/>";
  for (int level = 0; level < 252; ++level) body += u"</k>";
  body += u"</keyconfig>";
  player.send(u"datasave", {{u"type", u"keyconfig"}}, body);
  auto reply = player.receive(u"datasave", 20s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(utf8(reply->attribute(u"error")), "User data save failed due to invalid user data.");
  EXPECT_EQ(countFiles(server.dataDir(), "keyconfig.xml"), 0);

  for (const char16_t* type : {u"keyconfig", u"undefined"}) {
    player.send(u"dataload", {{u"type", type}});
    auto loaded = player.receive(u"dataload");
    ASSERT_TRUE(loaded) << utf8(std::u16string(type));
    EXPECT_NE(loaded->text.find(u"<keyconfig/>"), std::u16string::npos);
  }
  EXPECT_TRUE(player.isConnected());
}

TEST(ServerStoreLimitsTest, LongHighscoreNamesAreRefusedAndTheListStillLoads) {
  ServerProcess first;
  ASSERT_TRUE(first.waitListening());
  {
    Client player(first.port());
    ASSERT_TRUE(loggedIn(createAndLogin(player, u"scorer", u"scorer")));
    // The server reads 8 KiB per connection and pass: a few are enough.
    for (int i = 0; i < 5; ++i) {
      player.send(u"highscoreadd", {{u"name", std::u16string(43000, u'n')},
                                    {u"turns", u"1"},
                                    {u"score", Text::toText(1000 + i)},
                                    {u"female", u"false"}});
    }
    player.send(u"highscoreadd", {{u"name", std::u16string(256, u'k')}, {u"turns", u"1"}, {u"score", u"5"},
                                  {u"female", u"true"}});
    auto list = highscoreList(player);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->find(std::u16string(257, u'n')), std::u16string::npos);
    EXPECT_NE(list->find(std::u16string(256, u'k')), std::u16string::npos);
    EXPECT_TRUE(player.isConnected());
  }
  first.signal(SIGTERM);
  ASSERT_TRUE(first.waitForExit());

  ServerProcess second({}, first.dataDir());
  ASSERT_TRUE(second.waitListening());
  Client reader(second.port());
  ASSERT_TRUE(loggedIn(createAndLogin(reader, u"reader", u"reader")));
  auto list = highscoreList(reader);
  ASSERT_TRUE(list);
  EXPECT_NE(list->find(std::u16string(256, u'k')), std::u16string::npos);
  EXPECT_LT(fs::file_size(second.dataDir() / "scores.xml"), 4096u);
}

TEST(ServerStoreLimitsTest, AnotherPlayersHeroNameCannotBeTaken) {
  ServerProcess server;
  ASSERT_TRUE(server.waitListening());
  Client alice(server.port());
  ASSERT_TRUE(loggedIn(createAndLogin(alice, u"alice", u"alice")));
  ASSERT_TRUE(createHero(alice, u"Arthur"));
  Client mallory(server.port());
  ASSERT_TRUE(loggedIn(createAndLogin(mallory, u"mallory", u"mallory")));
  ASSERT_TRUE(createHero(mallory, u"Mordred"));

  mallory.send(u"herosave", {}, u"<hero name=\"Arthur\"/>");
  auto taken = mallory.receive(u"herosave");
  ASSERT_TRUE(taken);
  EXPECT_EQ(utf8(taken->attribute(u"error")), "Hero saving failed due to invalid hero data.");

  // A free name is still fine, and the old one stays with its owner.
  mallory.send(u"herosave", {}, u"<hero name=\"Morgan\"/>");
  auto renamed = mallory.receive(u"herosave");
  ASSERT_TRUE(renamed);
  EXPECT_FALSE(renamed->attribute(u"error"));
  alice.send(u"heroload", {});
  auto loaded = alice.receive(u"heroload");
  ASSERT_TRUE(loaded);
  EXPECT_NE(loaded->text.find(u"name=\"Arthur\""), std::u16string::npos);
}

TEST(ServerStoreLimitsTest, ASavedTextCannotForgeALogLine) {
  ServerProcess server;  // the default threshold logs every saved file
  ASSERT_TRUE(server.waitListening());
  Client player(server.port());
  ASSERT_TRUE(loggedIn(createAndLogin(player, u"forger", u"forger")));
  player.send(u"datasave", {{u"type", u"keyconfig"}},
              u"<keyconfig a=\"x\n2030.01.01 00:00:00: Database opened\ny\"/>");
  auto reply = player.receive(u"datasave");
  ASSERT_TRUE(reply);
  ASSERT_FALSE(reply->attribute(u"error"));
  ASSERT_TRUE(server.waitForLog("Database opened"));

  std::istringstream lines(server.log());
  int forged = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.rfind("2030.01.01", 0), 0u) << line;
    if (line.find("&#10;2030.01.01 00:00:00: Database opened&#10;y") != std::string::npos) ++forged;
  }
  EXPECT_EQ(forged, 1) << server.log();
}

// A name that does not decode is dropped when the hero is written, so a
// second attribute of that name would be what the next start reads: such
// heroes are refused, and after a restart the victim keeps its name and hero.
TEST(ServerStoreLimitsTest, SmuggledHeroNamesAreRefused) {
  ServerProcess first;
  ASSERT_TRUE(first.waitListening());
  {
    Client victim(first.port());
    ASSERT_TRUE(loggedIn(createAndLogin(victim, u"victim", u"victim")));
    victim.send(u"herocreate", {}, u"<hero name=\"Victim\" level=\"40\"/>");
    auto created = victim.receive(u"herocreate");
    ASSERT_TRUE(created);
    ASSERT_FALSE(created->attribute(u"error"));
    Client mallory(first.port());
    ASSERT_TRUE(loggedIn(createAndLogin(mallory, u"mallory", u"mallory")));
    ASSERT_TRUE(createHero(mallory, u"Mordred"));

    for (const std::u16string& hero : {u"<hero name=\"&#;\" name=\"Victim\"/>"s,
                                       u"<hero name=\"&#;\" name=\""s + std::u16string(1040000, u'x') + u"\"/>",
                                       u"<hero name=\"&#;\"/>"s}) {
      mallory.send(u"herosave", {}, hero);
      auto reply = mallory.receive(u"herosave", 20s);
      ASSERT_TRUE(reply) << utf8(hero.substr(0, 40));
      EXPECT_EQ(utf8(reply->attribute(u"error")), "Hero saving failed due to invalid hero data.");
    }
    Client eve(first.port());
    ASSERT_TRUE(loggedIn(createAndLogin(eve, u"eve", u"eve")));
    eve.send(u"herocreate", {}, u"<hero name=\"&#;\"/>");
    auto refused = eve.receive(u"herocreate");
    ASSERT_TRUE(refused);
    EXPECT_EQ(utf8(refused->attribute(u"error")), "Hero creation failed due to invalid hero data.");
    EXPECT_TRUE(mallory.isConnected());
  }
  first.signal(SIGTERM);
  ASSERT_TRUE(first.waitForExit());
  EXPECT_EQ(countFiles(first.dataDir(), "herodata.xml"), 2);

  ServerProcess second({}, first.dataDir());
  ASSERT_TRUE(second.waitListening());
  for (const auto& [account, hero] : {std::pair{u"victim", u"name=\"Victim\" level=\"40\""},
                                      std::pair{u"mallory", u"name=\"Mordred\""}}) {
    Client player(second.port());
    ASSERT_TRUE(loggedIn(login(player, account, account)));
    player.send(u"heroload", {});
    auto loaded = player.receive(u"heroload");
    ASSERT_TRUE(loaded);
    EXPECT_NE(loaded->text.find(hero), std::u16string::npos) << utf8(loaded->text);
  }
}

// A save of all kinds is checked on the state it leaves: with five kinds of
// 200,000 units stored, one that shrinks some and grows one to 400,000 is
// taken; one whose end state would not load back (it fits one message, but
// its many elements grow by their line ends and indentation once stored) is
// refused, nothing written.
TEST(ServerStoreLimitsTest, ACombinedSaveIsCheckedOnItsEndState) {
  ServerProcess server;
  ASSERT_TRUE(server.waitListening());
  Client player(server.port());
  ASSERT_TRUE(loggedIn(createAndLogin(player, u"keeper", u"keeper")));
  const std::u16string kinds[] = {u"singletons", u"achievements", u"highscores", u"keyconfig", u"statistics"};
  auto element = [](const std::u16string& kind, size_t size) {
    return u"<" + kind + u">" + std::u16string(size, u'a') + u"</" + kind + u">";
  };
  for (const auto& kind : kinds) {
    player.send(u"datasave", {{u"type", kind}}, element(kind, 200000));
    auto reply = player.receive(u"datasave", 20s);
    ASSERT_TRUE(reply);
    ASSERT_FALSE(reply->attribute(u"error")) << utf8(reply->attribute(u"error"));
  }
  auto storedFiles = [&] {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(server.dataDir())) {
      if (entry.is_regular_file() && entry.path().filename().string().find("data.xml") == std::string::npos &&
          *fs::relative(entry.path(), server.dataDir()).begin() != "logs") {
        std::ifstream in(entry.path(), std::ios::binary);
        files[entry.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
      }
    }
    return files;
  };
  auto saveAll = [&](const std::array<size_t, 5>& sizes, size_t keys) {
    std::u16string body;
    for (size_t i = 0; i < 5; ++i) {
      if (kinds[i] != u"keyconfig" || keys == 0) {
        body += element(kinds[i], sizes[i]);
        continue;
      }
      body += u"<keyconfig>";
      for (size_t k = 0; k < keys; ++k) body += u"<k/>";
      body += u"</keyconfig>";
    }
    player.send(u"datasave", {{u"type", u"undefined"}}, body);
    return player.receive(u"datasave", 20s);
  };

  auto taken = saveAll({50000, 400000, 100000, 100000, 100000}, 0);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->attribute(u"error")) << utf8(taken->attribute(u"error"));
  const auto before = storedFiles();
  ASSERT_EQ(before.size(), 5u);
  // About 950,000 escaped units on the wire, some 1,175,000 once stored:
  // each key element of 10 escaped units takes 13 with its line.
  auto refused = saveAll({50000, 50000, 50000, 0, 50000}, 75000);
  ASSERT_TRUE(refused);
  EXPECT_EQ(utf8(refused->attribute(u"error")), "User data save failed due to invalid user data.");
  EXPECT_EQ(storedFiles(), before);

  // The taken save is what the files hold.
  for (const auto& [path, bytes] : before) {
    if (path.ends_with("achievements.xml")) {
      EXPECT_EQ(bytes.size(), 400000u + 30u) << path;
    } else if (path.ends_with("singletons.xml")) {
      EXPECT_EQ(bytes.size(), 50000u + 26u) << path;
    }
  }
}

// A carriage return in saved data and in a hero's attributes loads back as a
// carriage return, also after a restart: the files hold it as "&#13;".
TEST(ServerStoreLimitsTest, CarriageReturnsLoadBackAsSaved) {
  ServerProcess first;
  ASSERT_TRUE(first.waitListening());
  {
    Client player(first.port());
    ASSERT_TRUE(loggedIn(createAndLogin(player, u"rider", u"rider")));
    player.send(u"datasave", {{u"type", u"keyconfig"}}, u"<keyconfig a=\"x&#13;y\">p&#13;q</keyconfig>");
    auto saved = player.receive(u"datasave");
    ASSERT_TRUE(saved);
    ASSERT_FALSE(saved->attribute(u"error")) << utf8(saved->attribute(u"error"));
    player.send(u"herocreate", {}, u"<hero name=\"Rider\" motto=\"on&#13;ward\"/>");
    auto created = player.receive(u"herocreate");
    ASSERT_TRUE(created);
    ASSERT_FALSE(created->attribute(u"error")) << utf8(created->attribute(u"error"));
  }
  first.signal(SIGTERM);
  ASSERT_TRUE(first.waitForExit());
  auto bytesOf = [&](const std::string& name) {
    for (const auto& entry : fs::recursive_directory_iterator(first.dataDir())) {
      if (entry.is_regular_file() && entry.path().filename() == name) {
        std::ifstream in(entry.path(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
      }
    }
    return std::string("(missing)");
  };
  EXPECT_EQ(bytesOf("keyconfig.xml"), "<keyconfig a=\"x&#13;y\">p&#13;q</keyconfig>\n");
  EXPECT_EQ(bytesOf("herodata.xml"), "<hero name=\"Rider\" motto=\"on&#13;ward\"/>\n");

  ServerProcess second({}, first.dataDir());
  ASSERT_TRUE(second.waitListening());
  Client player(second.port());
  ASSERT_TRUE(loggedIn(login(player, u"rider", u"rider")));
  player.send(u"dataload", {{u"type", u"keyconfig"}});
  auto keys = player.receive(u"dataload");
  ASSERT_TRUE(keys && keys->root && keys->root->getChild());
  EXPECT_EQ(keys->root->getChild()->getAttribute(u"a"), u"x\ry");
  EXPECT_EQ(keys->root->getChild()->getData(), u"p\rq");
  player.send(u"heroload", {});
  auto hero = player.receive(u"heroload");
  ASSERT_TRUE(hero && hero->root && hero->root->getChild());
  EXPECT_EQ(hero->root->getChild()->getAttribute(u"motto"), u"on\rward");
}
