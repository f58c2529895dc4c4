// The store's limits through the real server: what a hostile player saves is
// refused unless it can be loaded back, names are bounded and unique, and the
// text of a saved file never forges a log line.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>

#include "ServerHarness.hpp"
#include "libs/quorl/util/Text.hpp"

using libs::quorl::util::Text;
using namespace harness;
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
