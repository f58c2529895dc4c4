// End-to-end tests of the session protocol: a real server, clients over TCP.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ServerHarness.hpp"
#include "libs/quorl/net/Protocol.hpp"
#include "libs/quorl/util/SecureHash.hpp"
#include "libs/quorl/util/Text.hpp"

using namespace harness;

namespace {

// gtest builds a new fixture for each test, so each test starts its own ServerProcess with
// "-debug"; SetUp's ASSERT ends the test before any client connects if the server never reports
// that it is listening.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.waitListening()); }

  // A fresh client logged in under a new account.
  std::unique_ptr<Client> player(std::u16string_view name) {
    // EXPECT rather than ASSERT because this method returns a value; a failed account creation or
    // login is reported, but the client is still returned and the caller's later requests fail on
    // their own.
    auto client = std::make_unique<Client>(server.port());
    EXPECT_TRUE(createAndLogin(*client, name, u"secret"));
    return client;
  }

  ServerProcess server{{"-debug"}};
};

// Reads an attribute of the reply's first child element, such as the returned <keyconfig
// jump="space"/> of a dataload; gives nullopt when the message has no root or the root has no
// child.
std::optional<std::u16string> firstChildAttribute(const Message& message, std::u16string_view name) {
  const auto child = message.root ? message.root->getChild() : nullptr;
  return child ? child->getAttribute(name) : std::nullopt;
}

TEST_F(SessionTest, MainRoad) {
  Client client(server.port());
  Client watcher(server.port());  // connected, never logged in
  const std::optional<Message> login = createAndLogin(client, u"alice", u"secret");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->id(), u"seslogin");
  // A user id is 19 characters long, the same length SessionStartRules checks for a session id.
  EXPECT_EQ(login->attribute(u"userid").value_or(u"").size(), 19u);

  // A save followed by a load of the same type must give back the saved child unchanged.
  client.send(u"datasave", {{u"type", u"keyconfig"}}, u"<keyconfig jump=\"space\"/>");
  std::optional<Message> reply = client.receive(u"datasave");
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->attribute(u"error"));
  client.send(u"dataload", {{u"type", u"keyconfig"}});
  reply = client.receive(u"dataload");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->attribute(u"type"), u"keyconfig");
  EXPECT_EQ(firstChildAttribute(*reply, u"jump"), u"space");

  client.send(u"herocreate", {}, u"<hero name=\"Arthur\" level=\"1\"/>");
  reply = client.receive(u"herocreate");
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->attribute(u"error"));
  // The hero is created at level 1 and saved at level 2, so level "2" on load shows that the save
  // replaced the stored hero.
  client.send(u"herosave", {}, u"<hero name=\"Arthur\" level=\"2\"/>");
  reply = client.receive(u"herosave");
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->attribute(u"error"));
  client.send(u"heroload", {});
  reply = client.receive(u"heroload");
  ASSERT_TRUE(reply);
  EXPECT_EQ(firstChildAttribute(*reply, u"level"), u"2");
  // The hero text the client sent has no "king" attribute, so this value comes from the server's
  // side.
  EXPECT_EQ(firstChildAttribute(*reply, u"king"), u"Mercen");

  // Broadcasts reach everyone, logged in or not.
  const auto expectBroadcast = [&](std::u16string_view source, std::u16string_view message) {
    // Each broadcast must reach both clients, the watcher included, and its source names the
    // speaker: the town crier for a crowning, the hero's name for a chat line.
    for (Client* c : {&client, &watcher}) {
      const std::optional<Message> heard = c->receive(u"broadcast");
      ASSERT_TRUE(heard);
      EXPECT_EQ(heard->attribute(u"source"), source);
      EXPECT_EQ(heard->attribute(u"message"), message);
    }
  };
  // A successful crowning gets no direct reply; its only visible effect is the crier's broadcast.
  client.send(u"herocrown", {});
  expectBroadcast(u"Town crier", u"King Mercen is dead. Long live King Arthur!");

  client.send(u"highscoreadd", {{u"name", u"Arthur"}, {u"turns", u"120"}, {u"score", u"5000"}, {u"female", u"false"}});
  client.send(u"highscorelist", {});
  reply = client.receive();  // highscoreadd has no reply: the list comes next
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id(), u"highscorelist");
  // The reply's root holds one list element named "Highscore list"; that element's first child is
  // the entry that was just added.
  const auto list = reply->root->getChild();
  ASSERT_TRUE(list && list->getChild());
  EXPECT_EQ(list->getAttribute(u"name"), u"Highscore list");
  EXPECT_EQ(list->getChild()->getAttribute(u"name"), u"Arthur");
  EXPECT_EQ(list->getChild()->getAttribute(u"score"), u"5000");

  // The source is "Arthur", the hero's name, not the account name "alice".
  client.send(u"broadcast", {{u"message", u"Hello"}, {u"level", u"1"}});
  expectBroadcast(u"Arthur", u"Hello");

  client.send(u"ping", {});
  EXPECT_TRUE(client.receive(u"ping"));
  // seslogout gets no reply: the server closes the connection and logs the disconnect.
  client.send(u"seslogout", {});
  EXPECT_TRUE(client.waitClosed());
  EXPECT_TRUE(server.waitForLog("Client disconnected"));
}

// Requests that break the protocol close the connection without a reply.
TEST_F(SessionTest, ProtocolBreachesCloseAtOnce) {
  struct Breach {
    bool loggedIn;
    std::u16string text;
  };
  const std::vector<Breach> breaches{
      {false, u"<msg id=\"ping\"/>"},
      {false, u"<msg id=\"herocreate\"><hero name=\"X\"/></msg>"},
      {false, u"<msg id=\"seslogin\" username=\"alice\" version=\"2.0\"/>"},
      {false, u"<msg id=\"seslogin\" password=\"0000000000000000000000000000000000000000\"/>"},
      {false, u"<msg id=\"invalid\"/>"},
      {true, u"<msg id=\"invalid\"/>"},
      {true, u"<msg id=\"broadcast\" message=\"hi\"/>"},
      {true, u"<msg id=\"broadcast\" level=\"1\"/>"},
      {true, u"<msg id=\"herocreate\"/>"},
      {true, u"<msg id=\"herosave\"/>"},
      {true, u"<msg id=\"datasave\" type=\"Singletons\"><singletons/></msg>"},
      {true, u"<msg id=\"datasave\" type=\"undefined\"><a/><b/><c/><d/></msg>"},
      {true, u"<msg id=\"datasave\" type=\"undefined\"><a/><b/><c/><d/><e/><f/></msg>"},
      {true, u"<msg id=\"herodelete\" cheater=\"true\"/>"},
      {true, u"<msg id=\"userdelete\"/>"},
  };
  // n numbers the account names breacher0, breacher1 and so on, so each logged-in case creates its
  // own account instead of reusing a name.
  int n = 0;
  for (const Breach& breach : breaches) {
    Client client(server.port());
    if (breach.loggedIn) {
      ASSERT_TRUE(createAndLogin(client, u"breacher" + libs::quorl::util::Text::toText(n++), u"pw"));
    }
    client.send(breach.text);
    EXPECT_TRUE(client.waitClosed()) << libs::quorl::util::Text::toUtf8(breach.text);
    // Nothing arrives within 100 ms after the close, so the breach was closed without any reply
    // being queued first.
    EXPECT_FALSE(client.receive(100ms)) << libs::quorl::util::Text::toUtf8(breach.text);
  }
  // Only the cases with the id "invalid" log the "(cheater)" line; waiting for it shows the server
  // recorded at least one of them.
  EXPECT_TRUE(server.waitForLog("Invalid message (cheater)"));
}

// Requests that are ignored change nothing and get no reply.
TEST_F(SessionTest, IgnoredRequestsKeepTheSessionOpen) {
  Client client(server.port());
  // A message without an id is ignored even before login, where any other unknown id closes the
  // session.
  client.send(u"<msg foo=\"1\"/>");  // no id, before login
  EXPECT_TRUE(client.staysQuiet(300ms));
  ASSERT_TRUE(createAndLogin(client, u"alice", u"secret"));
  for (const std::u16string text :
       {u"<msg foo=\"1\"/>", u"<msg id=\"unknown\"/>", u"<msg id=\"sesinit\"/>",
        u"<msg id=\"seslogin\" username=\"a\" password=\"b\"/>", u"<msg id=\"usercreate\"/>",
        u"<msg id=\"datasave\"><singletons/></msg>", u"<msg id=\"dataload\"/>", u"<msg id=\"userchangepass\"/>",
        u"<msg id=\"highscoreadd\"/>"}) {
    client.send(text);
  }
  // Replies come back in order, so a ping reply arriving first shows that none of the nine
  // messages above was answered and the session is still open.
  client.send(u"ping", {});
  const std::optional<Message> reply = client.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id(), u"ping");
}

TEST_F(SessionTest, LoginFailuresReplyAndClose) {
  {
    Client client(server.port());
    ASSERT_TRUE(createAccount(client, u"alice", u"secret"));
  }
  struct Failure {
    std::u16string name;
    std::optional<std::u16string> version;
    bool rightResponse;
    std::u16string error;
  };
  const std::vector<Failure> failures{
      {u"alice", std::nullopt, true,
       u"Your client software needs to be updated.\nThis server requires version 2.0 or newer."},
      {u"nobody", u"2.0", true, u"User verification failed due to an invalid user id."},
      {u"alice", u"2.0", false, u"User verification failed due to a wrong password."},
  };
  for (const Failure& f : failures) {
    Client client(server.port());
    // sesinit comes first because the login response is computed from the session id it returns.
    client.send(u"sesinit", {});
    const std::optional<Message> init = client.receive(u"sesinit");
    ASSERT_TRUE(init);
    // The password field is the hash of the password's digest keyed with this session's id; the
    // "wrong" case yields a well-formed response for the wrong password.
    const std::u16string response = libs::quorl::util::SecureHash::createHash(
                                        digest(f.rightResponse ? u"secret" : u"wrong"), *init->attribute(u"sesid"))
                                        .value_or(u"");
    std::vector<std::pair<std::u16string, std::u16string>> attributes{{u"username", f.name}, {u"password", response}};
    if (f.version) attributes.emplace_back(u"version", *f.version);
    client.send(u"seslogin", attributes);
    const std::optional<Message> reply = client.receive(u"seslogin");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->attribute(u"error"), f.error);
    // Each refusal carries the store's sentence in "error" and is followed by the server closing
    // the connection.
    EXPECT_TRUE(client.waitClosed());
  }
  // A refused account creation replies and closes too.
  Client client(server.port());
  // "bad name" contains a space, which the store refuses as an invalid username.
  client.send(u"usercreate", {{u"username", u"bad name"}, {u"password", digest(u"x")}, {u"version", u"2.0"}});
  const std::optional<Message> reply = client.receive(u"usercreate");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->attribute(u"error"), u"User creation failed due to an invalid username.");
  EXPECT_TRUE(client.waitClosed());

  // A client that sends on without waiting for the refusal still gets it:
  // the further messages reach a closing session, which drops no reply.
  Client eager(server.port());
  const std::u16string refused = u"<msg id=\"usercreate\" username=\"bad name\" password=\"x\" version=\"2.0\"/>";
  // All three framed messages go out in one write, so ping and sesinit reach the session after the
  // refusal is queued but before the close; they must not make the server drop that refusal.
  ASSERT_TRUE(eager.sendBytes(libs::quorl::net::Protocol::encode(refused) +
                              libs::quorl::net::Protocol::encode(u"<msg id=\"ping\"/>") +
                              libs::quorl::net::Protocol::encode(u"<msg id=\"sesinit\"/>")));
  const std::optional<Message> eagerReply = eager.receive(u"usercreate");
  ASSERT_TRUE(eagerReply) << "the refusal was dropped by the messages behind it";
  EXPECT_EQ(eagerReply->attribute(u"error"), u"User creation failed due to an invalid username.");
  EXPECT_TRUE(eager.waitClosed());
}

TEST_F(SessionTest, SessionStartRules) {
  Client client(server.port());
  client.send(u"sesinit", {});
  client.send(u"sesinit", {});
  const std::optional<Message> first = client.receive(u"sesinit");
  const std::optional<Message> second = client.receive(u"sesinit");
  ASSERT_TRUE(first && second);
  // Both sesinit replies carry the same sesid: a session keeps one id however often it is asked.
  EXPECT_EQ(first->attribute(u"sesid"), second->attribute(u"sesid"));
  EXPECT_EQ(first->attribute(u"sesid").value_or(u"").size(), 19u);
  // An account creation does not log in: ping still closes the session.
  ASSERT_TRUE(createAccount(client, u"alice", u"secret"));
  client.send(u"ping", {});
  EXPECT_TRUE(client.waitClosed());
}

// A login under a name that is logged in elsewhere closes the older session
// and answers "sesexit"; the new session goes on.
TEST_F(SessionTest, SecondLoginReplacesTheOlderSession) {
  Client older(server.port());
  ASSERT_TRUE(createAndLogin(older, u"alice", u"secret"));
  Client newer(server.port());
  // A login under a name already logged in elsewhere is answered with "sesexit" instead of
  // "seslogin", and that reply carries no userid.
  const std::optional<Message> reply = login(newer, u"alice", u"secret");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id(), u"sesexit");
  EXPECT_FALSE(reply->attribute(u"userid"));
  EXPECT_TRUE(older.waitClosed());
  newer.send(u"ping", {});
  EXPECT_TRUE(newer.receive(u"ping"));
}

TEST_F(SessionTest, DataOfEveryType) {
  auto client = player(u"alice");
  // Saving all five at once, in the fixed order of the types.
  client->send(
      u"datasave", {{u"type", u"undefined"}},
      u"<singletons n=\"1\"/><achievements n=\"2\"/><highscores n=\"3\"/><keyconfig n=\"4\"/><statistics n=\"5\"/>");
  std::optional<Message> reply = client->receive(u"datasave");
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->attribute(u"error"));
  const std::vector<std::pair<std::u16string, std::u16string>> kinds{{u"singletons", u"1"},
                                                                     {u"achievements", u"2"},
                                                                     {u"highscores", u"3"},
                                                                     {u"keyconfig", u"4"},
                                                                     {u"statistics", u"5"}};
  for (const auto& [type, n] : kinds) {
    client->send(u"dataload", {{u"type", type}});
    reply = client->receive(u"dataload");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->attribute(u"type"), type);
    EXPECT_EQ(firstChildAttribute(*reply, u"n"), n) << libs::quorl::util::Text::toUtf8(type);
  }
  // Any other word loads all five, joined.
  for (const std::u16string type : {u"undefined", u"Statistics", u"other"}) {
    client->send(u"dataload", {{u"type", type}});
    reply = client->receive(u"dataload");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->attribute(u"type"), u"undefined");
    ASSERT_EQ(reply->root->countChildren(), 5);
    EXPECT_EQ(reply->root->getChild(4)->getAttribute(u"n"), u"5");
  }
  // A save of one type without a child fails in the store and is answered.
  client->send(u"datasave", {{u"type", u"statistics"}});
  reply = client->receive(u"datasave");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->attribute(u"error"), u"User data save failed due to invalid user data.");
}

TEST_F(SessionTest, HeroRequests) {
  auto client = player(u"alice");
  // Without a hero: empty hero, and the hero operations fail in the store.
  client->send(u"heroload", {});
  std::optional<Message> reply = client->receive(u"heroload");
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->root->getChild());
  EXPECT_EQ(reply->root->getChild()->getName(), u"hero");
  EXPECT_FALSE(reply->root->getChild()->getAttribute(u"name"));
  client->send(u"herocrown", {});
  reply = client->receive(u"herocrown");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->attribute(u"error"), u"Hero crowning failed due to missing hero data.");
  // Chat without a hero gets no answer: the reply to a ping sent after it
  // comes first (ChatWithoutAHeroGoesNowhere shows that nobody hears it).
  client->send(u"broadcast", {{u"message", u"nobody hears this"}, {u"level", u"1"}});
  client->send(u"ping", {});
  reply = client->receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id(), u"ping");

  ASSERT_TRUE(createHero(*client, u"Arthur"));
  // A second creation while a hero exists is refused; the session keeps the first hero.
  client->send(u"herocreate", {}, u"<hero name=\"Lancelot\"/>");
  reply = client->receive(u"herocreate");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->attribute(u"error"), u"Hero creation failed due to an existing hero.");

  // "ignoreack" silences only a successful save, and only for true or True.
  for (const auto& [value, answered] : std::vector<std::pair<std::u16string, bool>>{
           {u"True", false}, {u"true", false}, {u"TRUE", true}, {u"yes", true}}) {
    client->send(u"herosave", {{u"ignoreack", value}}, u"<hero name=\"Arthur\"/>");
    client->send(u"ping", {});
    reply = client->receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id(), answered ? u"herosave" : u"ping") << libs::quorl::util::Text::toUtf8(value);
    if (answered) {
      EXPECT_TRUE(client->receive(u"ping"));
    }
  }

  client->send(u"herodelete", {});
  reply = client->receive(u"herodelete");
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->attribute(u"error"));
  // After a successful deletion the session has no hero, so a second deletion fails in the store,
  // and a new hero can then be created.
  client->send(u"herodelete", {});
  reply = client->receive(u"herodelete");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->attribute(u"error"), u"Hero deletion failed due to missing hero data.");
  ASSERT_TRUE(createHero(*client, u"Percival"));
}

// A chat line needs the session's hero: without one, a player's line and the
// administrator's commands get no answer and reach nobody. The answer would
// come ahead of the reply to a following ping; a line that went out would
// reach a listener ahead of a later line of a player with a hero (the
// players' lines leave in order, and the administrator's ahead of them).
TEST_F(SessionTest, ChatWithoutAHeroGoesNowhere) {
  // The listener has a hero, so its own chat lines go out, and it hears everyone else's
  // broadcasts.
  auto listener = player(u"listener");
  ASSERT_TRUE(createHero(*listener, u"Listener"));
  auto heroless = player(u"heroless");
  Client admin(server.port());
  // The administrator logs in with the harness's constants and never creates a hero, so its
  // session is hero-less like the player's.
  ASSERT_TRUE(login(admin, ADMIN, ADMIN_PASSWORD));
  for (const std::u16string text : {u"nobody hears this", u"/whois Listener", u"/mute Listener", u"/shutdown now"}) {
    for (Client* client : {heroless.get(), &admin}) {
      client->send(u"broadcast", {{u"message", text}, {u"level", u"1"}});
      client->send(u"ping", {});
      const std::optional<Message> reply = client->receive();
      ASSERT_TRUE(reply) << libs::quorl::util::Text::toUtf8(text);
      EXPECT_EQ(reply->id(), u"ping") << libs::quorl::util::Text::toUtf8(text);
    }
  }
  listener->send(u"broadcast", {{u"message", u"heard"}, {u"level", u"1"}});
  // The listener's own later line is the first broadcast it hears, so none of the earlier
  // hero-less lines or commands went out ahead of it.
  const std::optional<Message> first = listener->receive(u"broadcast");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->attribute(u"message"), u"heard");
  // The server has not exited, so "/shutdown now" from a session without a hero did nothing.
  EXPECT_FALSE(server.waitForExit(0ms));
}

TEST_F(SessionTest, PasswordChangeAndAccountDeletion) {
  auto client = player(u"alice");
  client->send(u"userchangepass", {{u"password", u"short"}});
  std::optional<Message> reply = client->receive(u"userchangepass");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->attribute(u"username"), u"alice");
  // A password not in digest form is refused, and the reply still names the user.
  EXPECT_EQ(reply->attribute(u"error"), u"Password change failed due to an invalid password.");
  client->send(u"userchangepass", {{u"password", digest(u"better")}});
  reply = client->receive(u"userchangepass");
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->attribute(u"error"));
  client->close();

  Client again(server.port());
  // Logging in on a fresh connection with the new password succeeds, so the change was stored.
  reply = login(again, u"alice", u"better");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id(), u"seslogin");
  EXPECT_FALSE(reply->attribute(u"error"));
  again.send(u"userdelete", {});
  // userdelete gets no reply; the server closes the connection.
  EXPECT_TRUE(again.waitClosed());

  Client late(server.port());
  reply = login(late, u"alice", u"better");
  ASSERT_TRUE(reply);
  // Once the account is deleted, a login under the same name fails as an invalid user id.
  EXPECT_EQ(reply->attribute(u"error"), u"User verification failed due to an invalid user id.");
}

// "userdelete" always closes the session; the administrator's account stays.
TEST_F(SessionTest, AdministratorAccountOutlivesItsDeletion) {
  Client admin(server.port());
  ASSERT_TRUE(login(admin, ADMIN, ADMIN_PASSWORD));
  // The administrator's deletion closes the session like any other, with no reply.
  admin.send(u"userdelete", {});
  EXPECT_TRUE(admin.waitClosed());
  EXPECT_FALSE(admin.receive(100ms));
  Client again(server.port());
  // Logging in again with the same credentials still succeeds, so the administrator's account
  // survived its deletion.
  const std::optional<Message> reply = login(again, ADMIN, ADMIN_PASSWORD);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id(), u"seslogin");
  EXPECT_FALSE(reply->attribute(u"error"));
}

}  // namespace
