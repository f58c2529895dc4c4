// End-to-end tests of chat, the town crier and the administrator's commands.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "ServerHarness.hpp"
#include "libs/quorl/util/SecureHash.hpp"
#include "libs/quorl/util/Text.hpp"

using namespace harness;
using libs::quorl::util::SecureHash;
using libs::quorl::util::Text;

namespace {

// A server with the administrator (hero "Overlord") and two players logged in.
class ServerChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.waitListening());
    admin = std::make_unique<Client>(server.port());
    ASSERT_TRUE(login(*admin, ADMIN, ADMIN_PASSWORD));
    ASSERT_TRUE(createHero(*admin, u"Overlord"));
    bob = player(u"bob", u"Bobby");
    carl = player(u"carl", u"Carlos");
  }

  std::unique_ptr<Client> player(std::u16string_view name, std::u16string_view hero) {
    auto client = std::make_unique<Client>(server.port());
    EXPECT_TRUE(createAndLogin(*client, name, u"secret"));
    EXPECT_TRUE(createHero(*client, hero));
    return client;
  }

  // Sends a chat text (inserted into the attribute as given).
  static void say(Client& client, const std::u16string& message) {
    client.send(u"broadcast", {{u"message", message}, {u"level", u"1"}});
  }

  // The administrator's reply to a command, or none when the command was
  // answered by an announcement to everyone. Replies come on the
  // administrator's own connection ahead of the following ping's answer;
  // announcements may come later and are skipped.
  std::optional<std::u16string> command(const std::u16string& text) {
    say(*admin, text);
    admin->send(u"ping", {});
    std::optional<std::u16string> reply;
    for (;;) {
      const std::optional<Message> message = admin->receive();
      if (!message) return u"(connection lost)";
      if (message->id() == u"ping") return reply;
      if (message->id() == u"broadcast" && message->attribute(u"error")) reply = message->attribute(u"error");
    }
  }

  // The message of the next broadcast that client receives.
  static std::optional<std::u16string> heard(Client& client) {
    const std::optional<Message> message = client.receive(u"broadcast");
    return message ? message->attribute(u"message") : std::optional<std::u16string>(u"(nothing)");
  }

  std::u16string userID(std::u16string_view name) {
    const std::optional<std::u16string> reply =
        command(u"/whois " + std::u16string(name == u"bob" ? u"Bobby" : u"Carlos"));
    const std::u16string text = reply.value_or(u"");
    const size_t open = text.find(u'[');
    return open == std::u16string::npos ? u"" : text.substr(open + 1, 19);
  }

  ServerProcess server{{"-debug"}};
  std::unique_ptr<Client> admin, bob, carl;
};

TEST_F(ServerChatTest, ChatReachesEveryoneWithEscapedSenderAndTitle) {
  Client stranger(server.port());  // connected, not logged in
  stranger.send(u"sesinit", {});
  ASSERT_TRUE(stranger.receive(u"sesinit"));
  // A hero name and a title holding markup characters, and non-ASCII text with
  // a surrogate pair, all arrive as written; nothing is added to the element.
  const auto dan = player(u"dan", u"Sir &quot;Dan&quot; &amp; &lt;Co&gt;");
  dan->send(u"broadcast", {{u"message", u"Gr\u00fc\u00dfe, \u4e16\u754c \U0001F642 &lt;b&gt;&amp;amp;&lt;/b&gt;"},
                           {u"level", u"1"},
                           {u"title", u"the &quot;Bold&quot; &amp; &lt;Brave&gt;"}});
  for (Client* client : {admin.get(), bob.get(), carl.get(), dan.get(), &stranger}) {
    const std::optional<Message> message = client->receive(u"broadcast");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->attribute(u"admin"), u"false");
    EXPECT_EQ(message->attribute(u"source"), u"Sir \"Dan\" & <Co>");
    EXPECT_EQ(message->attribute(u"message"), u"Gr\u00fc\u00dfe, \u4e16\u754c \U0001F642 <b>&amp;</b>");
    EXPECT_EQ(message->attribute(u"title"), u"the \"Bold\" & <Brave>");
    ASSERT_TRUE(message->root->attributeList().size() == 5u) << Text::toUtf8(message->text);
    EXPECT_EQ(message->root->countChildren(), 0);
  }
}

TEST_F(ServerChatTest, PlayersCannotCommand) {
  say(*bob, u"/shutdown");
  const std::optional<Message> message = carl->receive(u"broadcast");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->attribute(u"admin"), u"false");
  EXPECT_EQ(message->attribute(u"message"), u"/shutdown");
  bob->send(u"ping", {});
  EXPECT_TRUE(bob->receive(u"ping"));
  EXPECT_FALSE(server.waitForExit(500ms));
}

TEST_F(ServerChatTest, AdministratorChatAndRepliesToBadCommands) {
  EXPECT_EQ(command(u"Hear me"), std::nullopt);
  const std::optional<Message> message = bob->receive(u"broadcast");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->attribute(u"admin"), u"true");
  EXPECT_EQ(message->attribute(u"source"), u"Overlord");
  EXPECT_EQ(message->attribute(u"message"), u"Hear me");

  const std::vector<std::pair<std::u16string, std::u16string>> replies{
      {u"AT&amp;T", u"Server was unable to parse the message."},
      {u"/shutdownx", u"/shutdownx is not recognized by the server."},
      {u"/mute", u"/mute is not recognized by the server."},
      {u"/mutes ", u"/mutes  is not recognized by the server."},
      {u"/frob &amp;lt;x&amp;gt;", u"/frob <x> is not recognized by the server."},
      {u"/kick Nobody", u"/kick Nobody fails due to missing user data."},
      {u"/kick  Bobby", u"/kick  Bobby fails due to missing user data."},
      {u"/whois Nobody", u"/whois Nobody fails due to missing user data."},
      {u"/reset nobody", u"/reset nobody fails due to missing user data."},
      {u"/mutes", u"/mutes:"},
  };
  for (const auto& [text, reply] : replies) EXPECT_EQ(command(text), reply) << Text::toUtf8(text);
  // The administrator's own hero is out of reach.
  for (const std::u16string verb : {u"/kick", u"/kill", u"/ban", u"/mute", u"/unmute"}) {
    EXPECT_EQ(command(verb + u" Overlord"), verb + u" Overlord fails due to missing user data.");
  }
  // No command reached the players.
  bob->send(u"ping", {});
  const std::optional<Message> next = bob->receive();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id(), u"ping");
}

TEST_F(ServerChatTest, Whois) {
  const std::u16string id = userID(u"bob");
  ASSERT_EQ(id.size(), 19u);
  EXPECT_EQ(command(u"/whois Bobby"), u"Bobby = bob [" + id + u"]");
  EXPECT_EQ(command(u"/whois " + id), id + u" = bob [Bobby]");
  EXPECT_EQ(command(u"/whois 29991231T235959M999"), u"/whois 29991231T235959M999 fails due to missing user data.");
  // Replies naming a hero with markup characters reach the administrator intact.
  const auto dan = player(u"dan", u"Dan&quot;&amp;&lt;Co&gt;");
  const std::optional<std::u16string> reply = command(u"/whois Dan&amp;quot;&amp;amp;&amp;lt;Co&amp;gt;");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->starts_with(u"Dan\"&<Co> = dan [")) << Text::toUtf8(*reply);
  const std::u16string danID = reply->substr(reply->find(u'[') + 1, 19);
  EXPECT_EQ(command(u"/whois " + danID), danID + u" = dan [Dan\"&<Co>]");
}

// The town crier announces every change of ruler to everyone, and nothing else.
TEST_F(ServerChatTest, TownCrierAnnouncesEveryChangeOfRuler) {
  const auto dave = player(u"dave", u"Davina");
  struct Step {
    Client* client;
    std::u16string request;
    std::optional<std::u16string> announcement;
  };
  const std::vector<Step> steps{
      {bob.get(), u"<msg id=\"herocrown\"/>", u"King Mercen is dead. Long live King Bobby!"},
      {bob.get(), u"<msg id=\"herocrown\"/>", std::nullopt},
      {carl.get(), u"<msg id=\"herocrown\" female=\"true\"/>", u"King Bobby is dead. Long live Queen Carlos!"},
      {dave.get(), u"<msg id=\"herocrown\" female=\"True\"/>", u"Queen Carlos is dead. Long live Queen Davina!"},
      {dave.get(), u"<msg id=\"herocrown\" female=\"true\"/>", std::nullopt},
      {bob.get(), u"<msg id=\"herocrown\"/>", u"Queen Davina is dead. Long live King Bobby!"},
      {carl.get(), u"<msg id=\"userdelete\"/>", std::nullopt},
      {bob.get(), u"<msg id=\"userdelete\"/>", u"King Bobby is dead. Long live King Mercen!"},
      {dave.get(), u"<msg id=\"herocrown\" female=\"true\"/>", u"King Mercen is dead. Long live Queen Davina!"},
      {dave.get(), u"<msg id=\"userdelete\"/>", u"Queen Davina is dead. Long live King Mercen!"},
  };
  std::vector<std::u16string> expected;
  for (const Step& step : steps) {
    step.client->send(step.request);
    // Each request is done before the next one starts: wait for the answer to a ping,
    // or for the close after an account deletion.
    step.client->send(u"ping", {});
    if (step.request.find(u"userdelete") != std::u16string::npos) {
      EXPECT_TRUE(step.client->waitClosed());
    } else {
      EXPECT_TRUE(step.client->receive(u"ping"));
    }
    if (step.announcement) expected.push_back(*step.announcement);
  }
  say(*admin, u"the end");
  expected.push_back(u"the end");
  for (const std::u16string& announcement : expected) {
    const std::optional<Message> message = admin->receive(u"broadcast");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->attribute(u"message"), announcement);
    if (announcement != u"the end") {
      EXPECT_EQ(message->attribute(u"crier"), u"true");
      EXPECT_EQ(message->attribute(u"source"), u"Town crier");
    }
  }
}

TEST_F(ServerChatTest, MuteAndUnmute) {
  EXPECT_EQ(command(u"/mute Bobby"), std::nullopt);  // the announcement carries no error
  EXPECT_EQ(heard(*carl), u"Bobby is hit by a kiss of muting.");
  say(*bob, u"let me speak");
  std::optional<Message> reply = bob->receive(u"broadcast");
  while (reply && reply->attribute(u"message")) reply = bob->receive(u"broadcast");  // skip the announcement
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->attribute(u"error"), u"Your messages are blocked until you are unmuted by the admin.");
  EXPECT_EQ(command(u"/mutes"), u"/mutes: Bobby");
  EXPECT_EQ(command(u"/unmute Bobby"), std::nullopt);
  EXPECT_EQ(heard(*carl), u"Bobby is no longer muted.");
  EXPECT_EQ(command(u"/mutes"), u"/mutes:");
  say(*bob, u"free again");
  EXPECT_EQ(heard(*carl), u"free again");
}

TEST_F(ServerChatTest, KickAndKill) {
  // A logged-in player is kicked; a player who is not cannot be.
  EXPECT_EQ(command(u"/kick Bobby"), std::nullopt);
  EXPECT_EQ(heard(*carl), u"Bobby is hit by a boot of kicking.");
  EXPECT_TRUE(bob->waitClosed());
  EXPECT_EQ(command(u"/kick Bobby"), u"/kick Bobby fails due to a missing session.");

  // Striking a player who is away deletes the hero; one who is online keeps it.
  EXPECT_EQ(command(u"/kill Carlos"), std::nullopt);
  EXPECT_EQ(heard(*carl), u"Carlos is struck by a bolt of lightning.");
  EXPECT_EQ(command(u"/kill Bobby"), std::nullopt);
  EXPECT_EQ(heard(*carl), u"Bobby is struck by a bolt of lightning.");
  Client again(server.port());
  ASSERT_TRUE(login(again, u"bob", u"secret"));
  again.send(u"heroload", {});
  const std::optional<Message> hero = again.receive(u"heroload");
  ASSERT_TRUE(hero && hero->root->getChild());
  EXPECT_FALSE(hero->root->getChild()->getAttribute(u"name"));
  carl->send(u"heroload", {});
  const std::optional<Message> kept = carl->receive(u"heroload");
  ASSERT_TRUE(kept && kept->root->getChild());
  EXPECT_EQ(kept->root->getChild()->getAttribute(u"name"), u"Carlos");
}

// "/kick" right after the player logged in again: the older connection is
// closing but still listed until its close is handled; the command strikes
// the new connection, the one the player uses. That state lasts from the
// login's handling to the older connection's close, a pass at most, so the
// new login and the command are sent together and the log (-debug) tells
// whether the command was handled within it: the login's line, then the
// command's, then the older connection's close. A try that missed it (the
// command was read a pass apart from the login) is made again with a fresh
// player.
TEST_F(ServerChatTest, KickRightAfterALoginAgainClosesTheNewConnection) {
  const auto at = [](const Client& client) { return "[127.0.0.1:" + std::to_string(client.localPort()) + "]"; };
  bool within = false;
  for (int attempt = 0; attempt < 20 && !within; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const std::u16string hero = u"Kicked" + Text::toText(int64_t{attempt});
    const auto older = player(u"kicked" + Text::toText(int64_t{attempt}), hero);
    Client again(server.port());
    again.send(u"sesinit", {});
    const std::optional<Message> init = again.receive(u"sesinit");
    ASSERT_TRUE(init && init->attribute(u"sesid"));
    // The administrator on a connection accepted after it, so that a pass
    // reads the login before the command.
    Client overlord(server.port());
    ASSERT_TRUE(login(overlord, ADMIN, ADMIN_PASSWORD));
    overlord.send(u"heroload", {});
    ASSERT_TRUE(overlord.receive(u"heroload"));
    const size_t from = server.log().size();

    const std::u16string response = SecureHash::createHash(digest(u"secret"), *init->attribute(u"sesid")).value_or(u"");
    again.send(u"seslogin", {{u"username", u"kicked" + Text::toText(int64_t{attempt})}, {u"password", response}, {u"version", u"2.0"}});
    say(overlord, u"/kick " + hero);
    overlord.send(u"ping", {});
    for (std::optional<Message> message; (message = overlord.receive());) {
      if (message->id() == u"ping") break;
      EXPECT_FALSE(message->attribute(u"error")) << Text::toUtf8(*message->attribute(u"error"));
    }
    EXPECT_TRUE(older->waitClosed()) << "the older connection stayed open";
    ASSERT_TRUE(server.waitForLog("Client disconnected " + at(*older)));
    const std::string log = server.log();
    const size_t loginLine = log.find("Message received " + at(again), from);
    const size_t kickLine = log.find("/kick " + Text::toUtf8(hero), from);
    const size_t closeLine = log.find("Client disconnected " + at(*older), from);
    ASSERT_NE(loginLine, std::string::npos);
    ASSERT_NE(kickLine, std::string::npos);
    within = loginLine < kickLine && kickLine < closeLine;
    if (within) {
      EXPECT_TRUE(again.waitClosed()) << "the kick missed the connection the player uses";
    }
  }
  EXPECT_TRUE(within) << "the kick was never handled between the login and the older connection's close";
}

TEST_F(ServerChatTest, BanByHeroNameAndByUserID) {
  const std::u16string carlID = userID(u"carl");
  ASSERT_EQ(carlID.size(), 19u);
  // Bob rules; banning him closes his session and the crier names the heir.
  bob->send(u"herocrown", {});
  EXPECT_EQ(heard(*carl), u"King Mercen is dead. Long live King Bobby!");
  EXPECT_EQ(command(u"/ban Bobby"), std::nullopt);
  EXPECT_TRUE(bob->waitClosed());
  EXPECT_EQ(heard(*carl), u"King Bobby is dead. Long live King Mercen!");
  EXPECT_EQ(heard(*carl), u"Bobby is hit by a club of banning.");

  EXPECT_EQ(command(u"/ban " + carlID), std::nullopt);
  EXPECT_TRUE(carl->waitClosed());
  for (const std::u16string name : {u"bob", u"carl"}) {
    Client client(server.port());
    const std::optional<Message> reply = login(client, name, u"secret");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->attribute(u"error"), u"User verification failed due to an invalid user id.");
  }
}

TEST_F(ServerChatTest, ResetGivesTheAdministratorATemporaryPassword) {
  const std::optional<std::u16string> reply = command(u"/reset bob");
  ASSERT_TRUE(reply);
  const std::u16string prefix = u"/reset bob completed succesfully. Temporary password: ";
  ASSERT_TRUE(reply->starts_with(prefix)) << Text::toUtf8(*reply);
  const std::u16string password = reply->substr(prefix.size());
  EXPECT_EQ(password.size(), 12u);
  EXPECT_TRUE(std::all_of(password.begin(), password.end(), [](char16_t c) { return c < 128 && std::isalnum(c); }))
      << Text::toUtf8(password);
  // Nobody else hears of it, and the log does not keep it.
  carl->send(u"ping", {});
  const std::optional<Message> next = carl->receive();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id(), u"ping");
  EXPECT_EQ(server.log().find(Text::toUtf8(password)), std::string::npos);

  for (const auto& [tried, accepted] :
       std::vector<std::pair<std::u16string, bool>>{{u"secret", false}, {u"bob", false}, {password, true}}) {
    Client client(server.port());
    const std::optional<Message> answer = login(client, u"bob", tried);
    ASSERT_TRUE(answer);
    EXPECT_EQ(!answer->attribute(u"error"), accepted) << Text::toUtf8(tried);
  }
  // Two resets give two different passwords.
  const std::optional<std::u16string> second = command(u"/reset bob");
  ASSERT_TRUE(second);
  EXPECT_NE(second->substr(prefix.size()), password);
}

TEST_F(ServerChatTest, ShutdownOnlyOnce) {
  EXPECT_EQ(command(u"/shutdown"), std::nullopt);
  EXPECT_EQ(heard(*bob), u"Server is shutting down in 60 seconds.");
  EXPECT_EQ(command(u"/shutdown"), u"Server is already shutting down.");
  EXPECT_EQ(command(u"/shutdown now"), u"Server is already shutting down.");
  bob->send(u"ping", {});
  EXPECT_TRUE(bob->receive(u"ping"));
}

// Striking the hero of a ruler who is away leaves the crown with its owner, and
// a muted player whose hero is gone drops out of the list of the muted.
TEST_F(ServerChatTest, KillLeavesTheCrownAndEmptiesTheMuteList) {
  bob->send(u"herocrown", {});
  EXPECT_EQ(heard(*carl), u"King Mercen is dead. Long live King Bobby!");
  EXPECT_EQ(command(u"/mute Bobby"), std::nullopt);
  EXPECT_EQ(heard(*carl), u"Bobby is hit by a kiss of muting.");
  EXPECT_EQ(command(u"/kick Bobby"), std::nullopt);
  EXPECT_EQ(heard(*carl), u"Bobby is hit by a boot of kicking.");
  EXPECT_TRUE(bob->waitClosed());
  EXPECT_EQ(command(u"/kill Bobby"), std::nullopt);
  EXPECT_EQ(heard(*carl), u"Bobby is struck by a bolt of lightning.");
  EXPECT_EQ(command(u"/mutes"), u"/mutes:");
  EXPECT_EQ(command(u"/whois Bobby"), u"/whois Bobby fails due to missing user data.");
  // Bob still rules: the next crowning names him as the king that was.
  carl->send(u"herocrown", {});
  EXPECT_EQ(heard(*carl), u"King Bobby is dead. Long live King Carlos!");
}

}  // namespace
