// The session's protocol table alone: a fake host stands in for the server and
// the store, a fake connection records the replies and the close. No socket,
// no disk.

#include <gtest/gtest.h>

#include <array>

#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Session.hpp"
#include "SessionConnection.hpp"
#include "SessionHost.hpp"
#include "libs/quorl/net/Socket.hpp"
#include "libs/quorl/util/Text.hpp"
#include "libs/quorl/xml/XMLNode.hpp"
#include "libs/quorl/xml/XMLTree.hpp"

using libs::quorl::net::Socket;
using libs::quorl::util::Text;
using libs::quorl::xml::XMLNode;
using libs::quorl::xml::XMLTree;

namespace {

using Node = SessionHost::Node;
using OptionalText = SessionHost::OptionalText;

std::string utf8(const OptionalText& text) { return text ? Text::toUtf8(*text) : "none"; }
std::string flag(bool value) { return value ? "true" : "false"; }
// The root's name of a tree handed to the store, or "none".
std::string rootName(const XMLTree& tree) { return tree.getRoot() ? utf8(tree.getRoot()->getName()) : "none"; }

Node element(std::u16string name, std::vector<std::pair<std::u16string, std::u16string>> attributes = {}) {
  auto node = std::make_shared<XMLNode>(std::move(name));
  for (auto& [key, value] : attributes) node->addAttribute(key, value);
  return node;
}

// Records every message and every close request.
class FakeConnection : public SessionConnection {
 public:
  struct Record {
    std::vector<std::string> sent;  // each message's text as the socket would build it
    int disconnects = 0;
    int closesAfterSent = 0;        // messages sent as the last one (the close follows them)
  };
  explicit FakeConnection(Record& record) : record(record) {}
  void sendMessage(const std::u16string& id, const Attributes& attributes,
                   const std::optional<std::u16string>& body) override {
    record.sent.push_back(Text::toUtf8(Socket::buildMessage(id, attributes, body)));
  }
  void sendMessageAndClose(const std::u16string& id, const Attributes& attributes) override {
    sendMessage(id, attributes, std::nullopt);
    ++record.closesAfterSent;
  }
  void disconnect() override { ++record.disconnects; }

 private:
  Record& record;
};

// Records every call as one line and answers as the test sets it up.
class FakeHost : public SessionHost {
 public:
  std::vector<std::string> calls;
  std::vector<std::string> log;
  Node user = element(u"user", {{u"userid", u"20240101T000000M001"}, {u"username", u"alice"}});
  Node hero = element(u"hero", {{u"name", u"Arthur"}, {u"username", u"alice"}});
  Node verifyResult = user;
  Node createResult = user;
  Node heroCreateResult = hero;
  Node heroLoadResult;  // the user's hero entry; none: no hero
  int32_t sessionCount = 1;
  OptionalText failure;           // the store operations that answer a sentence
  int failingDataSave = 0;        // the n-th DataSave fails (1-based), DataSaveAll when set; 0: none
  OptionalText broadcastReply;

  bool onHandlerThread = true;

  bool isHandlerThread() const override { return onHandlerThread; }
  int32_t getSessionCount(const OptionalText& name) const override {
    const_cast<FakeHost*>(this)->calls.push_back("getSessionCount(" + utf8(name) + ")");
    return sessionCount;
  }
  void closeOldSessions(const OptionalText& name) override { calls.push_back("closeOldSessions(" + utf8(name) + ")"); }
  void appendLog(const OptionalText& text, int32_t level) override {
    log.push_back(utf8(text) + " @" + std::to_string(level));
  }
  Node UserCreate(const OptionalText& name, const OptionalText& password, const OptionalText& version) override {
    calls.push_back("UserCreate(" + utf8(name) + "," + utf8(password) + "," + utf8(version) + ")");
    return createResult;
  }
  Node UserVerify(const OptionalText& name, const OptionalText& password, const OptionalText& sessionID,
                  const OptionalText& version) override {
    calls.push_back("UserVerify(" + utf8(name) + "," + utf8(password) + "," + std::to_string(utf8(sessionID).size()) +
                    "," + utf8(version) + ")");
    return verifyResult;
  }
  OptionalText UserDelete(const Node& u, bool cheater) override {
    calls.push_back("UserDelete(" + who(u) + "," + flag(cheater) + ")");
    return failure;
  }
  OptionalText UserChangePass(const Node& u, const OptionalText& password) override {
    calls.push_back("UserChangePass(" + who(u) + "," + utf8(password) + ")");
    return failure;
  }
  OptionalText DataSave(Database::DataType type, const Node& u, const XMLTree& tree) override {
    calls.push_back("DataSave(" + std::to_string(static_cast<int>(type)) + "," + who(u) + "," + rootName(tree) + ")");
    ++dataSaves;
    return dataSaves == failingDataSave ? OptionalText(u"save failed") : failure;
  }
  OptionalText DataSaveAll(const Node& u, const std::array<const XMLTree*, 5>& trees) override {
    std::string line = "DataSaveAll(" + who(u);
    for (const XMLTree* tree : trees) line += "," + rootName(*tree);
    calls.push_back(line + ")");
    return failingDataSave != 0 ? OptionalText(u"save failed") : failure;
  }
  OptionalText DataLoad(Database::DataType type, const Node& u) override {
    calls.push_back("DataLoad(" + std::to_string(static_cast<int>(type)) + "," + who(u) + ")");
    return u"<d" + Text::toText(static_cast<int64_t>(type)) + u"/>";
  }
  Node HeroCreate(const Node& u, const XMLTree& tree) override {
    calls.push_back("HeroCreate(" + who(u) + "," + rootName(tree) + ")");
    return heroCreateResult;
  }
  OptionalText HeroDelete(const Node& u, const Node& h, bool cheater) override {
    calls.push_back("HeroDelete(" + who(u) + "," + who(h) + "," + flag(cheater) + ")");
    return failure;
  }
  OptionalText HeroSave(const Node& u, const Node& h, const XMLTree& tree) override {
    calls.push_back("HeroSave(" + who(u) + "," + who(h) + "," + rootName(tree) + ")");
    return failure;
  }
  Node HeroLoad(const Node& u) override {
    calls.push_back("HeroLoad(" + who(u) + ")");
    return heroLoadResult;
  }
  OptionalText HeroLoad(const Node& u, const Node& h) override {
    calls.push_back("HeroLoad(" + who(u) + "," + who(h) + ")");
    return u"<hero/>";
  }
  OptionalText HeroCrown(const Node& u, const Node& h, bool female) override {
    calls.push_back("HeroCrown(" + who(u) + "," + who(h) + "," + flag(female) + ")");
    return failure;
  }
  OptionalText HighscoreAdd(const Node& u, const OptionalText& name, int32_t turns, int32_t score,
                            bool female) override {
    calls.push_back("HighscoreAdd(" + who(u) + "," + utf8(name) + "," + std::to_string(turns) + "," +
                    std::to_string(score) + "," + flag(female) + ")");
    return failure;
  }
  std::u16string HighscoreList() override {
    calls.push_back("HighscoreList()");
    return u"<list/>";
  }
  OptionalText Broadcast(const Node& u, const Node& h, const OptionalText& message,
                         const OptionalText& title) override {
    calls.push_back("Broadcast(" + who(u) + "," + who(h) + "," + utf8(message) + "," + utf8(title) + ")");
    return broadcastReply;
  }

 private:
  // "user", "hero" or "none": which of the fake's nodes the session passed.
  std::string who(const Node& node) const {
    if (!node) return "none";
    if (node == user) return "user";
    if (node == hero) return "hero";
    return "other";
  }
  int dataSaves = 0;
};

class SessionProtocolTest : public ::testing::Test {
 protected:
  // Hands the session one message text, as the server does after reading it.
  void receive(const std::u16string& text) { session.handleReceiveEvent(XMLTree(text)); }

  // Logs in: "seslogin" with the fake's user; the calls and replies are cleared.
  void logIn() {
    receive(u"<msg id=\"seslogin\" username=\"alice\" password=\"pw\" version=\"2.0\"/>");
    ASSERT_TRUE(session.getUsername());
    host.calls.clear();
    record.sent.clear();
  }

  using Strings = std::vector<std::string>;

  FakeHost host;
  FakeConnection::Record record;
  Session session{std::make_unique<FakeConnection>(record), host};
};

// Every message that breaks the protocol closes at once: no reply, no store
// call, and only the id "invalid" is logged.
TEST_F(SessionProtocolTest, BreachesCloseAtOnce) {
  struct Case {
    bool loggedIn;
    std::u16string text;
    bool logged;
  };
  const std::vector<Case> cases{
      // Every id of the logged-in table, and any other, before login.
      {false, u"<msg id=\"ping\"/>", false},
      {false, u"<msg id=\"seslogout\"/>", false},
      {false, u"<msg id=\"userdelete\"/>", false},
      {false, u"<msg id=\"userchangepass\" password=\"p\"/>", false},
      {false, u"<msg id=\"datasave\" type=\"keyconfig\"><keyconfig/></msg>", false},
      {false, u"<msg id=\"dataload\" type=\"keyconfig\"/>", false},
      {false, u"<msg id=\"herocreate\"><hero/></msg>", false},
      {false, u"<msg id=\"herodelete\"/>", false},
      {false, u"<msg id=\"herosave\"><hero/></msg>", false},
      {false, u"<msg id=\"heroload\"/>", false},
      {false, u"<msg id=\"herocrown\"/>", false},
      {false, u"<msg id=\"highscoreadd\"/>", false},
      {false, u"<msg id=\"highscorelist\"/>", false},
      {false, u"<msg id=\"broadcast\" message=\"m\" level=\"1\"/>", false},
      {false, u"<msg id=\"Sesinit\"/>", false},
      {false, u"<msg id=\"seslogin\" username=\"alice\"/>", false},
      {false, u"<msg id=\"seslogin\" password=\"pw\"/>", false},
      {false, u"<msg id=\"invalid\"/>", true},
      // Missing mandatory parts after login.
      {true, u"<msg id=\"invalid\"/>", true},
      {true, u"<msg id=\"seslogout\"/>", false},
      {true, u"<msg id=\"broadcast\" message=\"m\"/>", false},
      {true, u"<msg id=\"broadcast\" level=\"1\"/>", false},
      {true, u"<msg id=\"herocreate\"/>", false},
      {true, u"<msg id=\"herosave\" ignoreack=\"true\"/>", false},
      {true, u"<msg id=\"datasave\" type=\"Keyconfig\"><keyconfig/></msg>", false},
      {true, u"<msg id=\"datasave\" type=\"undefined\"><a/><b/><c/><d/></msg>", false},
      {true, u"<msg id=\"datasave\" type=\"undefined\"><a/><b/><c/><d/><e/><f/></msg>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Text::toUtf8(c.text));
    FakeHost host;
    FakeConnection::Record record;
    Session session(std::make_unique<FakeConnection>(record), host);
    if (c.loggedIn) {
      session.handleReceiveEvent(XMLTree(u"<msg id=\"seslogin\" username=\"alice\" password=\"pw\" version=\"2.0\"/>"));
      record.sent.clear();
      host.calls.clear();
    }
    session.handleReceiveEvent(XMLTree(c.text));
    EXPECT_TRUE(session.isTerminating());
    EXPECT_EQ(record.disconnects, 1);
    EXPECT_EQ(record.sent, Strings{});
    EXPECT_EQ(host.calls, Strings{});
    EXPECT_EQ(host.log, c.logged ? Strings{"Invalid message (cheater) @3"} : Strings{});
  }
}

// A tree without a root, and any message to a closing session, is logged and
// closes (again); a message without an id changes nothing.
TEST_F(SessionProtocolTest, UnreadableMessagesAndTerminatingSessions) {
  receive(u"<msg foo=\"1\"/>");
  EXPECT_FALSE(session.isTerminating());
  EXPECT_EQ(record.disconnects, 0);
  EXPECT_EQ(host.log, Strings{});

  receive(u"not xml");
  EXPECT_TRUE(session.isTerminating());
  EXPECT_EQ(host.log, Strings{"Invalid message @3"});
  receive(u"<msg id=\"sesinit\"/>");
  EXPECT_EQ(record.disconnects, 2);
  EXPECT_EQ(host.log, (Strings{"Invalid message @3", "Invalid message @3"}));
  EXPECT_EQ(record.sent, Strings{});
}

TEST_F(SessionProtocolTest, BeforeLogin) {
  const std::string sesid = Text::toUtf8(session.getSessionID());
  receive(u"<msg id=\"sesinit\"/>");
  receive(u"<msg id=\"usercreate\" username=\"bob\" password=\"pw\" version=\"2.0\"/>");
  receive(u"<msg id=\"usercreate\"/>");
  EXPECT_EQ(record.sent, (Strings{"<msg id=\"sesinit\" sesid=\"" + sesid + "\"/>",
                                  "<msg id=\"usercreate\" sesid=\"" + sesid + "\"/>",
                                  "<msg id=\"usercreate\" sesid=\"" + sesid + "\"/>"}));
  EXPECT_EQ(host.calls, (Strings{"UserCreate(bob,pw,2.0)", "UserCreate(none,none,none)"}));
  // An account creation does not log in.
  EXPECT_FALSE(session.getUsername());
  EXPECT_EQ(session.getUserNode(), host.user);
  EXPECT_EQ(record.disconnects, 0);

  receive(u"<msg id=\"seslogin\" username=\"alice\" password=\"pw\"/>");
  EXPECT_EQ(host.calls.back(), "getSessionCount(alice)");
  EXPECT_EQ(host.calls[host.calls.size() - 2], "UserVerify(alice,pw,19,none)");
  EXPECT_EQ(record.sent.back(), "<msg id=\"seslogin\" userid=\"20240101T000000M001\"/>");
  EXPECT_EQ(session.getUsername(), u"alice");
  EXPECT_FALSE(session.isTerminating());
}

// A refused login or account creation replies with the store's sentence and
// closes once that reply is out: the session is terminating, and the reply is
// sent as the connection's last (the close follows it, not some other text).
TEST_F(SessionProtocolTest, RefusalsReplyAndClose) {
  for (const bool login : {true, false}) {
    SCOPED_TRACE(login);
    FakeHost host;
    FakeConnection::Record record;
    Session session(std::make_unique<FakeConnection>(record), host);
    (login ? host.verifyResult : host.createResult) = element(u"error", {{u"desc", u"Refused.\nTwo lines."}});
    session.handleReceiveEvent(
        XMLTree(login ? u"<msg id=\"seslogin\" username=\"alice\" password=\"pw\"/>" : u"<msg id=\"usercreate\"/>"));
    EXPECT_EQ(record.sent, Strings{std::string("<msg id=\"") + (login ? "seslogin" : "usercreate") +
                                   "\" error=\"Refused.\nTwo lines.\"/>"});
    EXPECT_TRUE(session.isTerminating());
    EXPECT_EQ(record.disconnects, 0);
    EXPECT_EQ(record.closesAfterSent, 1);
    EXPECT_FALSE(session.getUsername());
    EXPECT_FALSE(session.getUserNode());
    // A message sent on without waiting is logged, but does not close at
    // once: that would drop the refusal still queued.
    session.handleReceiveEvent(XMLTree(u"<msg id=\"ping\"/>"));
    EXPECT_EQ(record.disconnects, 0);
    EXPECT_EQ(record.sent.size(), 1u);
    EXPECT_EQ(host.log, Strings{"Invalid message @3"});
  }
}

TEST_F(SessionProtocolTest, SecondLoginClosesTheOthersAndAnswersSesexit) {
  host.sessionCount = 2;
  receive(u"<msg id=\"seslogin\" username=\"alice\" password=\"pw\" version=\"2.0\"/>");
  EXPECT_EQ(host.calls, (Strings{"UserVerify(alice,pw,19,2.0)", "getSessionCount(alice)", "closeOldSessions(alice)"}));
  EXPECT_EQ(record.sent, Strings{"<msg id=\"sesexit\"/>"});
  EXPECT_EQ(session.getUsername(), u"alice");
  receive(u"<msg id=\"ping\"/>");
  EXPECT_EQ(record.sent.back(), "<msg id=\"ping\"/>");
}

// Every id of the logged-in table: the store calls, the reply with its
// attributes in order, and the state left behind.
TEST_F(SessionProtocolTest, AfterLogin) {
  logIn();
  struct Case {
    std::u16string text;
    Strings calls;
    Strings sent;
  };
  const std::vector<Case> cases{
      {u"<msg id=\"ping\"/>", {}, {"<msg id=\"ping\"/>"}},
      // Ignored after login.
      {u"<msg id=\"sesinit\"/>", {}, {}},
      {u"<msg id=\"seslogin\" username=\"alice\" password=\"pw\"/>", {}, {}},
      {u"<msg id=\"usercreate\"/>", {}, {}},
      {u"<msg id=\"unknown\"/>", {}, {}},
      {u"<msg id=\"userchangepass\"/>", {}, {}},
      {u"<msg id=\"datasave\"><keyconfig/></msg>", {}, {}},
      {u"<msg id=\"dataload\"/>", {}, {}},
      {u"<msg id=\"userchangepass\" password=\"d\"/>",
       {"UserChangePass(user,d)"},
       {"<msg id=\"userchangepass\" username=\"alice\"/>"}},
      {u"<msg id=\"datasave\" type=\"keyconfig\"><keyconfig/></msg>",
       {"DataSave(4,user,keyconfig)"},
       {"<msg id=\"datasave\"/>"}},
      {u"<msg id=\"datasave\" type=\"statistics\"/>", {"DataSave(5,user,none)"}, {"<msg id=\"datasave\"/>"}},
      {u"<msg id=\"datasave\" type=\"undefined\"><a/><b/><c/><d/><e/></msg>",
       {"DataSaveAll(user,a,b,c,d,e)"},
       {"<msg id=\"datasave\"/>"}},
      {u"<msg id=\"dataload\" type=\"achievements\"/>",
       {"DataLoad(2,user)"},
       {"<msg id=\"dataload\" type=\"achievements\"><d2/></msg>"}},
      {u"<msg id=\"dataload\" type=\"Achievements\"/>",
       {"DataLoad(1,user)", "DataLoad(2,user)", "DataLoad(3,user)", "DataLoad(4,user)", "DataLoad(5,user)"},
       {"<msg id=\"dataload\" type=\"undefined\"><d1/><d2/><d3/><d4/><d5/></msg>"}},
      // No hero yet: the store is asked for the user's, which is none.
      {u"<msg id=\"heroload\"/>", {"HeroLoad(user)", "HeroLoad(user,none)"}, {"<msg id=\"heroload\"><hero/></msg>"}},
      {u"<msg id=\"broadcast\" message=\"m\" level=\"x\"/>", {"Broadcast(user,none,m,none)"}, {}},
      {u"<msg id=\"herocreate\"><hero name=\"Arthur\"/><other/></msg>",
       {"HeroCreate(user,hero)"},
       {"<msg id=\"herocreate\"/>"}},
      {u"<msg id=\"heroload\"/>", {"HeroLoad(user,hero)"}, {"<msg id=\"heroload\"><hero/></msg>"}},
      {u"<msg id=\"herosave\"><hero/></msg>", {"HeroSave(user,hero,hero)"}, {"<msg id=\"herosave\"/>"}},
      {u"<msg id=\"herosave\" ignoreack=\"True\"><hero/></msg>", {"HeroSave(user,hero,hero)"}, {}},
      {u"<msg id=\"herosave\" ignoreack=\"TRUE\"><hero/></msg>", {"HeroSave(user,hero,hero)"}, {"<msg id=\"herosave\"/>"}},
      {u"<msg id=\"herocrown\" female=\"true\"/>", {"HeroCrown(user,hero,true)"}, {}},
      {u"<msg id=\"broadcast\" message=\"m\" level=\"1\" title=\"t\"/>", {"Broadcast(user,hero,m,t)"}, {}},
      {u"<msg id=\"highscoreadd\" name=\"A\" turns=\"12\" score=\"x\" female=\"yes\"/>",
       {"HighscoreAdd(user,A,12," + std::to_string(INT_MIN) + ",false)"},
       {}},
      {u"<msg id=\"highscorelist\"/>", {"HighscoreList()"}, {"<msg id=\"highscorelist\"><list/></msg>"}},
      {u"<msg id=\"herodelete\"/>", {"HeroDelete(user,hero,false)"}, {"<msg id=\"herodelete\"/>"}},
      // The hero is gone from the session.
      {u"<msg id=\"herocrown\"/>", {"HeroCrown(user,none,false)"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Text::toUtf8(c.text));
    host.calls.clear();
    record.sent.clear();
    receive(c.text);
    EXPECT_EQ(host.calls, c.calls);
    EXPECT_EQ(record.sent, c.sent);
    EXPECT_FALSE(session.isTerminating());
  }
  EXPECT_EQ(record.disconnects, 0);
  EXPECT_EQ(host.log, Strings{});
}

// Store failures are answered with the sentence, after the other attributes;
// the session goes on.
TEST_F(SessionProtocolTest, StoreFailuresAreAnswered) {
  logIn();
  host.failure = u"It failed.";
  host.broadcastReply = u"Blocked &amp; answered.";
  host.heroCreateResult = element(u"error", {{u"desc", u"No hero."}});
  struct Case {
    std::u16string text;
    std::string sent;
  };
  const std::vector<Case> cases{
      {u"<msg id=\"userchangepass\" password=\"d\"/>",
       "<msg id=\"userchangepass\" username=\"alice\" error=\"It failed.\"/>"},
      {u"<msg id=\"datasave\" type=\"singletons\"><s/></msg>", "<msg id=\"datasave\" error=\"It failed.\"/>"},
      {u"<msg id=\"herocreate\"><hero/></msg>", "<msg id=\"herocreate\" error=\"No hero.\"/>"},
      {u"<msg id=\"herosave\" ignoreack=\"true\"><hero/></msg>", "<msg id=\"herosave\" error=\"It failed.\"/>"},
      {u"<msg id=\"herocrown\"/>", "<msg id=\"herocrown\" error=\"It failed.\"/>"},
      {u"<msg id=\"broadcast\" message=\"m\" level=\"1\"/>", "<msg id=\"broadcast\" error=\"Blocked &amp; answered.\"/>"},
      {u"<msg id=\"herodelete\"/>", "<msg id=\"herodelete\" error=\"It failed.\"/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Text::toUtf8(c.text));
    record.sent.clear();
    receive(c.text);
    EXPECT_EQ(record.sent, Strings{c.sent});
  }
  // A failed deletion clears the hero all the same; a failed creation keeps it.
  EXPECT_FALSE(session.getHeroNode());
  host.heroLoadResult = host.hero;
  receive(u"<msg id=\"heroload\"/>");
  receive(u"<msg id=\"herocreate\"><hero/></msg>");
  EXPECT_EQ(session.getHeroNode(), host.hero);
  // Results the client never learns of.
  record.sent.clear();
  receive(u"<msg id=\"highscoreadd\"/>");
  EXPECT_EQ(record.sent, Strings{});
  EXPECT_FALSE(session.isTerminating());
}

// A save of all five types goes to the store in one call, which checks the
// state they leave together; its failure is answered.
TEST_F(SessionProtocolTest, SaveOfAllTypesIsOneStoreCallWhoseFailureIsAnswered) {
  logIn();
  host.failingDataSave = 3;
  receive(u"<msg id=\"datasave\" type=\"undefined\"><a/><b/><c/><d/><e/></msg>");
  EXPECT_EQ(host.calls, (Strings{"DataSaveAll(user,a,b,c,d,e)"}));
  EXPECT_EQ(record.sent, Strings{"<msg id=\"datasave\" error=\"save failed\"/>"});
}

// The ways out of a logged-in session: each closes at once without a reply,
// after the store call it asks for, and clears what it says.
TEST_F(SessionProtocolTest, LeavingAfterLogin) {
  struct Case {
    std::u16string text;
    Strings calls;
    bool keepsUser;
  };
  const std::vector<Case> cases{
      {u"<msg id=\"seslogout\"/>", {}, true},
      {u"<msg id=\"userdelete\"/>", {"UserDelete(user,false)"}, false},
      {u"<msg id=\"userdelete\" cheater=\"True\"/>", {"UserDelete(user,true)"}, false},
      {u"<msg id=\"herodelete\" cheater=\"true\"/>", {"HeroDelete(user,hero,true)"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Text::toUtf8(c.text));
    FakeHost host;
    host.heroLoadResult = host.hero;
    FakeConnection::Record record;
    Session session(std::make_unique<FakeConnection>(record), host);
    session.handleReceiveEvent(XMLTree(u"<msg id=\"seslogin\" username=\"alice\" password=\"pw\" version=\"2.0\"/>"));
    session.handleReceiveEvent(XMLTree(u"<msg id=\"heroload\"/>"));
    ASSERT_EQ(session.getHeroNode(), host.hero);
    host.calls.clear();
    record.sent.clear();
    session.handleReceiveEvent(XMLTree(c.text));
    EXPECT_EQ(host.calls, c.calls);
    EXPECT_EQ(record.sent, Strings{});
    EXPECT_EQ(record.disconnects, 1);
    EXPECT_TRUE(session.isTerminating());
    EXPECT_EQ(session.getUserNode() != nullptr, c.keepsUser);
    EXPECT_EQ(session.getHeroNode() != nullptr, c.keepsUser);
    // The user name stays: a session never logs out within its connection.
    EXPECT_EQ(session.getUsername(), u"alice");
  }
}

// Debug builds stop a session that is handled off the host's thread.
TEST_F(SessionProtocolTest, HandlersOffTheDispatcherThreadAreCaught) {
  host.onHandlerThread = false;
  EXPECT_DEBUG_DEATH(receive(u"<msg id=\"sesinit\"/>"), "isHandlerThread");
  EXPECT_DEBUG_DEATH(session.disconnect(), "isHandlerThread");
}

}  // namespace
