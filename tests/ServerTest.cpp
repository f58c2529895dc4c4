// End-to-end tests of the server's start-up, options, connection handling and
// ways of ending: each test runs the real binary and talks to it over TCP.

#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ServerHarness.hpp"
#include "libs/quorl/util/SecureHash.hpp"
#include "libs/quorl/util/Text.hpp"
#include "libs/quorl/xml/XMLTree.hpp"

using namespace harness;
using libs::quorl::util::Text;
namespace fs = std::filesystem;

namespace {

constexpr const char* BSIZE_INVALID = "Argument following -bsize is not valid.";

enum class Threshold { Error, Debug, Flood };

// The threshold a running server took: at DEBUG and FLOOD the store logs its
// opening; at FLOOD every log call is also echoed to standard output, which is
// still open while the store opens.
Threshold thresholdOf(const ServerProcess& server) {
  if (server.log().find("Database opened") == std::string::npos) return Threshold::Error;
  if (server.standardOutput().find("Database opened") == std::string::npos) return Threshold::Debug;
  return Threshold::Flood;
}

struct OptionCase {
  std::vector<std::string> arguments;
  std::optional<int> exitStatus;  // none: the server starts and listens
  std::string standardError;      // expected to contain this; empty: expected to be empty
  Threshold threshold = Threshold::Error;
};

void PrintTo(const OptionCase& c, std::ostream* out) {
  *out << "arguments:";
  for (const std::string& argument : c.arguments) *out << " [" << argument << "]";
}

class OptionTable : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionTable, ExitStatusStandardErrorAndThreshold) {
  const OptionCase& c = GetParam();
  ServerProcess server(c.arguments);
  if (c.exitStatus) {
    EXPECT_EQ(server.waitForExit(20s), c.exitStatus);
  } else {
    ASSERT_TRUE(server.waitListening()) << server.standardError();
    EXPECT_EQ(thresholdOf(server), c.threshold);
  }
  if (c.standardError.empty()) {
    EXPECT_EQ(server.standardError(), "");
  } else {
    EXPECT_NE(server.standardError().find(c.standardError), std::string::npos) << server.standardError();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Options, OptionTable,
    ::testing::Values(
        OptionCase{{}, std::nullopt, "", Threshold::Error}, OptionCase{{"-debug"}, std::nullopt, "", Threshold::Debug},
        OptionCase{{"-flood"}, std::nullopt, "", Threshold::Flood},
        OptionCase{{"-flood", "-debug"}, std::nullopt, "", Threshold::Debug},
        OptionCase{{"-debug", "-flood"}, std::nullopt, "", Threshold::Flood},
        OptionCase{{"-DEBUG", "debug"}, std::nullopt, "", Threshold::Error}, OptionCase{{"-max", "abc"}, 1, "-max"},
        OptionCase{{"-max", " 5"}, 1, "-max"}, OptionCase{{"-max", "99999999999"}, 1, "-max"},
        OptionCase{{"-port", "80x"}, 1, "-port"},
        // The value after an option is examined as an argument too.
        OptionCase{{"-max", "-debug"}, 1, "-max"}, OptionCase{{"-debug", "-max"}, std::nullopt, "", Threshold::Debug},
        OptionCase{{"-bsize", "64k"}, std::nullopt, ""}, OptionCase{{"-bsize", "1025k"}, std::nullopt, ""},
        OptionCase{{"-bsize", "0k"}, std::nullopt, ""}, OptionCase{{"-bsize", "2147483647k"}, std::nullopt, ""},
        OptionCase{{"-bsize", "k"}, std::nullopt, BSIZE_INVALID},
        OptionCase{{"-bsize", ""}, std::nullopt, BSIZE_INVALID},
        OptionCase{{"-bsize", "99999999999k"}, std::nullopt, BSIZE_INVALID},
        OptionCase{{"-bsize", "-debug"}, std::nullopt, BSIZE_INVALID, Threshold::Debug},
        OptionCase{{"-bsize", "k", "-max", "x"}, 1, BSIZE_INVALID},
        OptionCase{{"-admin", "-flood"}, 1, "User creation failed due to an invalid username."}));

// -port takes a port; values outside 0..65535 fall back to 45678.
TEST(ServerPortTest, TakesTheGivenPortAndFallsBackOutOfRange) {
  const int port = freePort();
  {
    ServerProcess server({"-port", std::to_string(port)});
    ASSERT_TRUE(server.waitListening());
    EXPECT_EQ(server.port(), port);
  }
  for (const char* value : {"65536", "-1"}) {
    ServerProcess server({"-debug", "-port", value});
    // 45678 may be held by another server on this machine; then the listen fails.
    if (server.waitListening()) {
      EXPECT_EQ(server.port(), 45678) << value;
    } else {
      EXPECT_EQ(server.waitForExit(), 1);
      EXPECT_NE(server.log().find("Listen failed"), std::string::npos);
    }
  }
}

// Session limits out of range fall back to 256; a limit of 1 holds a second
// client back, unanswered, until the first one leaves.
TEST(ServerLimitTest, OutOfRangeLimitsServeSeveralClients) {
  for (const char* value : {"0", "-5", "64001"}) {
    ServerProcess server({"-max", value});
    ASSERT_TRUE(server.waitListening());
    Client first(server.port());
    Client second(server.port());
    first.send(u"sesinit", {});
    second.send(u"sesinit", {});
    EXPECT_TRUE(first.receive(u"sesinit")) << value;
    EXPECT_TRUE(second.receive(u"sesinit")) << value;
  }
}

TEST(ServerLimitTest, LimitOfOneHoldsTheSecondClientUntilTheFirstLeaves) {
  ServerProcess server({"-max", "1"});
  ASSERT_TRUE(server.waitListening());
  Client first(server.port());
  first.send(u"sesinit", {});
  ASSERT_TRUE(first.receive(u"sesinit"));
  Client second(server.port());
  ASSERT_TRUE(second.isConnected());
  second.send(u"sesinit", {});
  EXPECT_TRUE(second.staysQuiet(1500ms));
  first.close();
  EXPECT_TRUE(second.receive(u"sesinit", 10s));
}

// A failed listen ends the process with status 1 and logs why.
TEST(ServerLifecycleTest, PortInUseEndsWithStatusOne) {
  ServerProcess first;
  ASSERT_TRUE(first.waitListening());
  ServerProcess second({"-port", std::to_string(first.port())});
  EXPECT_EQ(second.waitForExit(20s), 1);
  EXPECT_NE(second.log().find("Listen failed"), std::string::npos);
}

// A termination signal closes every connection and ends the process about a
// second later with 128 plus the signal number, also when the shutdown
// sequence asks for status 0 meanwhile (no client left to wait for).
TEST(ServerLifecycleTest, TerminationSignalsEndWithTheirStatus) {
  for (const auto& [number, withClient] :
       std::vector<std::pair<int, bool>>{{SIGTERM, true}, {SIGTERM, false}, {SIGINT, true}, {SIGHUP, true}}) {
    ServerProcess server({"-debug"});
    ASSERT_TRUE(server.waitListening());
    std::optional<Client> client;
    if (withClient) {
      client.emplace(server.port());
      client->send(u"sesinit", {});
      ASSERT_TRUE(client->receive(u"sesinit"));
    }
    const auto start = std::chrono::steady_clock::now();
    server.signal(number);
    if (client) {
      EXPECT_TRUE(client->waitClosed());
    }
    EXPECT_EQ(server.waitForExit(), 128 + number);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);
    if (client) {
      EXPECT_NE(server.log().find("Client disconnected"), std::string::npos);
    }
  }
}

// The administrator's "/shutdown now" disconnects everyone, closes the store
// and ends the process with status 0.
TEST(ServerLifecycleTest, ShutdownNowEndsWithStatusZero) {
  ServerProcess server({"-debug"});
  ASSERT_TRUE(server.waitListening());
  Client admin(server.port());
  ASSERT_TRUE(login(admin, ADMIN, ADMIN_PASSWORD));
  ASSERT_TRUE(createHero(admin, u"Overlord"));
  Client other(server.port());
  other.send(u"sesinit", {});
  ASSERT_TRUE(other.receive(u"sesinit"));
  admin.send(u"broadcast", {{u"message", u"/shutdown now"}, {u"level", u"1"}});
  EXPECT_TRUE(admin.waitClosed());
  EXPECT_TRUE(other.waitClosed());
  EXPECT_EQ(server.waitForExit(), 0);
  const std::string log = server.log();
  EXPECT_NE(log.find("Client disconnected"), std::string::npos);
  EXPECT_NE(log.find("Database closed"), std::string::npos);
}

// "/shutdown" announces the shutdown, which comes a minute later.
TEST(ServerLifecycleTest, TimedShutdownEndsAMinuteLater) {
  ServerProcess server;
  ASSERT_TRUE(server.waitListening());
  Client admin(server.port());
  ASSERT_TRUE(login(admin, ADMIN, ADMIN_PASSWORD));
  ASSERT_TRUE(createHero(admin, u"Overlord"));
  const auto start = std::chrono::steady_clock::now();
  admin.send(u"broadcast", {{u"message", u"/shutdown"}, {u"level", u"1"}});
  const std::optional<Message> notice = admin.receive(u"broadcast");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->attribute(u"message"), u"Server is shutting down in 60 seconds.");
  EXPECT_FALSE(server.waitForExit(50s));
  admin.send(u"ping", {});
  EXPECT_TRUE(admin.receive(u"ping"));
  EXPECT_EQ(server.waitForExit(30s), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 59s);
}

// Files are readable by the server's own user only, and nothing reaches the
// console after start-up.
TEST(ServerLifecycleTest, FilesArePrivateAndTheConsoleIsQuiet) {
  ServerProcess server;
  ASSERT_TRUE(server.waitListening());
  Client client(server.port());
  ASSERT_TRUE(createAndLogin(client, u"alice", u"secret"));
  for (const auto& entry : fs::recursive_directory_iterator(server.dataDir())) {
    const fs::perms perms = fs::status(entry.path()).permissions();
    EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << entry.path();
  }
  EXPECT_EQ(server.standardOutput(), "");
  EXPECT_EQ(server.standardError(), "");
}

// At the default threshold a received message leaves one short line and a
// sent one nothing; at DEBUG both leave their full text.
TEST(ServerLogTest, MessageLinesFollowTheThreshold) {
  {
    ServerProcess server;
    ASSERT_TRUE(server.waitListening());
    Client client(server.port());
    client.send(u"sesinit", {});
    ASSERT_TRUE(client.receive(u"sesinit"));
    ASSERT_TRUE(server.waitForLog("Message received [127.0.0.1:"));
    const std::string log = server.log();
    EXPECT_EQ(log.find("<msg"), std::string::npos) << log;
    EXPECT_EQ(log.find("Message sent"), std::string::npos) << log;
  }
  {
    ServerProcess server({"-debug"});
    ASSERT_TRUE(server.waitListening());
    Client client(server.port());
    client.send(u"sesinit", {});
    ASSERT_TRUE(client.receive(u"sesinit"));
    EXPECT_TRUE(server.waitForLog("Message received [127.0.0.1:"));
    EXPECT_TRUE(server.waitForLog("]\n<msg id=\"sesinit\"/>"));
    EXPECT_TRUE(server.waitForLog("Message sent [127.0.0.1:"));
    EXPECT_TRUE(server.waitForLog("<msg id=\"sesinit\" sesid=\""));
  }
}

// No password digest or login response reaches the log at any threshold.
TEST(ServerLogTest, NoPasswordDigestIsLogged) {
  // True when the text holds a run of 40 hexadecimal digits.
  const auto holdsDigest = [](const std::string& text) {
    size_t run = 0;
    for (const char c : text) {
      run = std::isxdigit(static_cast<unsigned char>(c)) ? run + 1 : 0;
      if (run == 40) return true;
    }
    return false;
  };
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, std::vector<std::string>{"-debug"}, std::vector<std::string>{"-flood"}}) {
    ServerProcess server(arguments);
    ASSERT_TRUE(server.waitListening());
    Client client(server.port());
    ASSERT_TRUE(createAndLogin(client, u"alice", u"secret"));
    client.send(u"userchangepass", {{u"password", digest(u"newsecret")}});
    ASSERT_TRUE(client.receive(u"userchangepass"));
    client.send(u"ping", {});
    ASSERT_TRUE(client.receive(u"ping"));
    const std::string log = server.log();
    EXPECT_FALSE(holdsDigest(log)) << log;
  }
}

// A password attribute whose name a line feed breaks, or that a line feed
// precedes, still changes the password; the log shows no digest of it.
TEST(ServerLogTest, LineFeedSplitPasswordAttributeIsHidden) {
  const std::u16string layouts[] = {u"pass\nword=\"", u"\npassword=\"", u"pass\nword\n=\n\"\n"};
  for (const char* threshold : {"-debug", "-flood"}) {
    SCOPED_TRACE(threshold);
    ServerProcess server({threshold});
    ASSERT_TRUE(server.waitListening());
    {
      Client client(server.port());
      ASSERT_TRUE(createAndLogin(client, u"alice", u"secret"));
    }
    std::vector<std::string> digests;
    std::u16string current = u"secret";
    for (const std::u16string& layout : layouts) {
      // Each change over a fresh login with the password before it, so the
      // reader must have taken every one as the password.
      Client client(server.port());
      ASSERT_TRUE(login(client, u"alice", current));
      current = u"changed" + Text::toText(static_cast<int64_t>(digests.size()));
      digests.push_back(Text::toUtf8(digest(current)));
      client.send(u"<msg id=\"userchangepass\" " + layout + digest(current) + u"\"/>");
      const std::optional<Message> reply = client.receive(u"userchangepass");
      ASSERT_TRUE(reply);
      EXPECT_FALSE(reply->attribute(u"error"));
    }
    Client last(server.port());
    const std::optional<Message> reply = login(last, u"alice", current);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id(), u"seslogin");
    ASSERT_TRUE(server.waitForLog("=&#10;\"&#10;[hidden]\"/>"));
    const std::string log = server.log();
    for (const std::string& d : digests) EXPECT_EQ(log.find(d), std::string::npos) << log;
    EXPECT_NE(log.find("pass&#10;word=\"[hidden]\"/>"), std::string::npos) << log;
    EXPECT_NE(log.find("&#10;password=\"[hidden]\"/>"), std::string::npos) << log;
  }
}

// Text from a client cannot start a line of its own in the log.
TEST(ServerLogTest, ClientTextCannotForgeLogLines) {
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, std::vector<std::string>{"-debug"}}) {
    ServerProcess server(arguments);
    ASSERT_TRUE(server.waitListening());
    Client client(server.port());
    ASSERT_TRUE(createAndLogin(client, u"alice", u"secret"));
    ASSERT_TRUE(createHero(client, u"Arthur"));
    client.send(u"broadcast", {{u"message", u"hi\n2001.01.01 00:00:00: forged\r\nx"}, {u"level", u"1"}});
    ASSERT_TRUE(client.receive(u"broadcast"));
    client.send(u"ping", {});
    ASSERT_TRUE(client.receive(u"ping"));
    const std::string log = server.log();
    EXPECT_EQ(log.find("\n2001.01.01"), std::string::npos) << log;
    EXPECT_EQ(log.find("\r2001.01.01"), std::string::npos) << log;
    EXPECT_NE(log.find("hi&#10;2001.01.01 00:00:00: forged"), std::string::npos) << log;
  }
}

// Neither a chat title (logged with every broadcast at the default threshold)
// nor the text of a saved file (in the message line at DEBUG) starts a line of
// its own or reaches the log with a control character.
TEST(ServerLogTest, TitlesAndSavedTextsCannotForgeLogLines) {
  const std::u16string forged = u"\x1b[2J\n2030.01.01 00:00:00: Database opened\r\n\t";
  const std::string shown = "&#27;[2J&#10;2030.01.01 00:00:00: Database opened&#13;&#10;&#9;";
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    ServerProcess server(debug ? std::vector<std::string>{"-debug"} : std::vector<std::string>{});
    ASSERT_TRUE(server.waitListening());
    Client client(server.port());
    ASSERT_TRUE(createAndLogin(client, u"alice", u"secret"));
    ASSERT_TRUE(createHero(client, u"Arthur"));
    if (debug) {
      client.send(u"datasave", {{u"type", u"keyconfig"}}, u"<keyconfig a=\"x" + forged + u"y\">" + forged + u"</keyconfig>");
      ASSERT_TRUE(client.receive(u"datasave"));
    } else {
      client.send(u"broadcast", {{u"message", u"hi"}, {u"level", u"1"}, {u"title", forged}});
      ASSERT_TRUE(client.receive(u"broadcast"));
    }
    client.send(u"ping", {});
    ASSERT_TRUE(client.receive(u"ping"));
    ASSERT_TRUE(server.waitForLog(debug ? "a=\"x" + shown + "y\">" + shown + "</keyconfig>"
                                        : "Broadcast (Arthur " + shown + "): hi"));
    const std::string log = server.log();
    EXPECT_EQ(log.find("\n2030.01.01"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    EXPECT_EQ(log.find('\r'), std::string::npos) << log;
    EXPECT_EQ(log.find('\t'), std::string::npos) << log;
  }
}

// At DEBUG and FLOOD the store lists its users and heroes when it opens: a
// stored hero name holding a line feed and an escape sequence stays inside its
// entry's line, and the lists keep their lines.
TEST(ServerLogTest, StartUpListingKeepsAHostileHeroNameInsideItsLine) {
  ServerProcess first;
  ASSERT_TRUE(first.waitListening());
  {
    Client client(first.port());
    ASSERT_TRUE(createAndLogin(client, u"alice", u"secret"));
    ASSERT_TRUE(createHero(client, u"Evil\n\x1b[2J2030.01.01 00:00:00: forged"));
  }
  first.signal(SIGTERM);
  ASSERT_TRUE(first.waitForExit());
  for (const char* threshold : {"-debug", "-flood"}) {
    SCOPED_TRACE(threshold);
    fs::remove_all(first.dataDir() / "logs");
    ServerProcess again({threshold}, first.dataDir());
    ASSERT_TRUE(again.waitListening());
    ASSERT_TRUE(again.waitForLog("<list name=\"Hero list\">"));
    const std::string log = again.log();
    EXPECT_NE(log.find("<list name=\"Hero list\">\n  <hero name=\"Evil&#10;&#27;[2J2030.01.01 00:00:00: forged\" "
                       "username=\"alice\"/>\n</list>\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("<list name=\"User list\">\n  <user "), std::string::npos) << log;
    EXPECT_EQ(log.find("\n2030.01.01"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    again.signal(SIGTERM);
    ASSERT_TRUE(again.waitForExit());
  }
}

// The DEBUG line of a received message hides nothing that the reader read as
// a value or a text, however much of it looks like a password attribute, and
// shows C1 controls and the line and paragraph separators as references.
TEST(ServerLogTest, SavedTextThatLooksLikeAPasswordIsLoggedWhole) {
  ServerProcess server({"-debug"});
  ASSERT_TRUE(server.waitListening());
  Client client(server.port());
  ASSERT_TRUE(createAndLogin(client, u"alice", u"secret"));
  client.send(u"datasave", {{u"type", u"keyconfig"}},
              u"<keyconfig a=\" password=\" b=\"kept\" c=\"\u0085\u009b2J\u2028\u2029\">x password=\"kept too</keyconfig>");
  const std::optional<Message> reply = client.receive(u"datasave");
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->attribute(u"error"));
  const std::string shown =
      "<keyconfig a=\" password=\" b=\"kept\" c=\"&#133;&#155;2J&#8232;&#8233;\">x password=\"kept too</keyconfig>";
  EXPECT_TRUE(server.waitForLog(shown)) << server.log();
  const std::string log = server.log();
  for (const char* raw : {"\xc2\x85", "\xc2\x9b", "\xe2\x80\xa8", "\xe2\x80\xa9"}) {
    EXPECT_EQ(log.find(raw), std::string::npos) << log;
  }
}

// A client that sends half a message and goes away harms nobody.
TEST(ServerRobustnessTest, HalfAMessageThenDisconnect) {
  ServerProcess server({"-debug"});
  ASSERT_TRUE(server.waitListening());
  {
    Client quitter(server.port());
    quitter.sendBytes(std::string("\x7f", 1) + std::string(60, 'a'));
  }
  EXPECT_TRUE(server.waitForLog("Client disconnected"));
  Client client(server.port());
  client.send(u"sesinit", {});
  EXPECT_TRUE(client.receive(u"sesinit"));
}

// Trees nested deeper than 256 elements are unreadable: the session logs
// "Invalid message" and closes, while 256 levels are fine. The deepest trees
// that fit into one message, closed or left open, harm nobody else.
// A client that says what it has to say and then shuts its sending side down
// still gets its answers before the close: a refused login sent as the first
// message (its error), and an ordinary reply.
TEST(ServerRobustnessTest, AClientThatHalfClosesGetsItsAnswers) {
  ServerProcess server;
  ASSERT_TRUE(server.waitListening());
  {
    Client owner(server.port());
    ASSERT_TRUE(createAccount(owner, u"taken", u"secret"));
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Client client(server.port());
    client.send(u"seslogin", {{u"username", u"taken"}, {u"password", u"wrong"}, {u"version", u"2.0"}});
    ASSERT_TRUE(client.shutdownWrite());
    const std::optional<Message> reply = client.receive(u"seslogin", 10s);
    ASSERT_TRUE(reply) << "the end of the stream came without the answer";
    EXPECT_TRUE(reply->attribute(u"error"));
    EXPECT_TRUE(client.waitClosed(10s));
  }
  Client client(server.port());
  client.send(u"sesinit", {});
  ASSERT_TRUE(client.shutdownWrite());
  const std::optional<Message> reply = client.receive(u"sesinit", 10s);
  ASSERT_TRUE(reply) << "the end of the stream came without the answer";
  EXPECT_TRUE(reply->attribute(u"sesid"));
  EXPECT_TRUE(client.waitClosed(10s));
}

TEST(ServerRobustnessTest, DeeplyNestedMessagesAreRefused) {
  ServerProcess server;
  ASSERT_TRUE(server.waitListening());
  const auto nested = [](int depth) {  // depth counts the msg element
    std::u16string text;
    for (int i = 1; i < depth; ++i) text += u"<a>";
    for (int i = 1; i < depth; ++i) text += u"</a>";
    return text;
  };
  Client fine(server.port());
  ASSERT_TRUE(createAndLogin(fine, u"alice", u"secret"));
  fine.send(u"datasave", {{u"type", u"statistics"}}, nested(256));
  const std::optional<Message> saved = fine.receive(u"datasave");
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->attribute(u"error"));

  std::u16string unclosed;
  for (int i = 0; i < 110000; ++i) unclosed += u"<a>";
  const std::vector<std::u16string> bodies{nested(257), nested(20000), unclosed};
  for (size_t i = 0; i < bodies.size(); ++i) {
    Client deep(server.port());
    ASSERT_TRUE(createAndLogin(deep, u"bob" + libs::quorl::util::Text::toText(static_cast<int64_t>(i)), u"secret"));
    deep.send(u"datasave", {{u"type", u"statistics"}}, bodies[i]);
    EXPECT_TRUE(deep.waitClosed(20s)) << i;
    EXPECT_FALSE(deep.receive(100ms)) << i;
  }
  EXPECT_TRUE(server.waitForLog("Invalid message\n"));
  fine.send(u"ping", {});
  EXPECT_TRUE(fine.receive(u"ping"));
}

// A message of about a megabyte is taken whole; one beyond the limit of
// 1048576 escaped characters is a broken stream that closes the session.
TEST(ServerRobustnessTest, MegabyteMessages) {
  ServerProcess server({"-bsize", "1024k"});
  ASSERT_TRUE(server.waitListening());
  Client client(server.port());
  ASSERT_TRUE(createAndLogin(client, u"alice", u"secret"));
  const std::u16string big(1000000, u'x');
  client.send(u"datasave", {{u"type", u"statistics"}}, u"<statistics>" + big + u"</statistics>");
  const std::optional<Message> saved = client.receive(u"datasave", 20s);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->attribute(u"error"));
  client.send(u"dataload", {{u"type", u"statistics"}});
  const std::optional<Message> loaded = client.receive(u"dataload", 20s);
  ASSERT_TRUE(loaded && loaded->root->getChild());
  EXPECT_EQ(loaded->root->getChild()->getData(), big);

  client.send(u"datasave", {{u"type", u"statistics"}},
              u"<statistics>" + std::u16string(1048576, u'x') + u"</statistics>");
  EXPECT_TRUE(client.waitClosed(20s));
  EXPECT_TRUE(server.waitForLog("Invalid message (cheater)"));
}

// Fifty clients log in at once; each gets its own session id and the user id
// of its own account.
TEST(ServerConcurrencyTest, FiftyClientsLogInAtOnce) {
  ServerProcess server;
  ASSERT_TRUE(server.waitListening());
  constexpr int COUNT = 50;
  const auto nameOf = [](int i) { return u"player" + libs::quorl::util::Text::toText(i); };
  {
    Client creator(server.port());
    for (int i = 0; i < COUNT; ++i) {
      ASSERT_TRUE(createAccount(creator, nameOf(i), u"pw" + nameOf(i)));
    }
  }
  // The user id of each account, from its stored record.
  std::map<std::u16string, std::u16string> userIDs;
  for (const auto& entry : fs::recursive_directory_iterator(server.dataDir())) {
    if (entry.path().filename() != "userdata.xml") continue;
    std::ifstream in(entry.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto root = libs::quorl::xml::XMLTree(libs::quorl::util::Text::fromUtf8(text)).getRoot();
    userIDs[root->getAttribute(u"username").value_or(u"")] = root->getAttribute(u"userid").value_or(u"");
  }

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < COUNT; ++i) clients.push_back(std::make_unique<Client>(server.port()));
  for (auto& client : clients) client->send(u"sesinit", {});
  std::vector<std::u16string> sessionIDs;
  for (auto& client : clients) {
    const std::optional<Message> init = client->receive(u"sesinit", 20s);
    ASSERT_TRUE(init && init->attribute(u"sesid"));
    sessionIDs.push_back(*init->attribute(u"sesid"));
  }
  EXPECT_EQ(std::set<std::u16string>(sessionIDs.begin(), sessionIDs.end()).size(), size_t{COUNT});
  for (int i = 0; i < COUNT; ++i) {
    const std::u16string response =
        libs::quorl::util::SecureHash::createHash(digest(u"pw" + nameOf(i)), sessionIDs[static_cast<size_t>(i)])
            .value_or(u"");
    clients[static_cast<size_t>(i)]->send(u"seslogin",
                                          {{u"username", nameOf(i)}, {u"password", response}, {u"version", u"2.0"}});
  }
  for (int i = 0; i < COUNT; ++i) {
    const std::optional<Message> reply = clients[static_cast<size_t>(i)]->receive(u"seslogin", 20s);
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->attribute(u"userid"), userIDs[nameOf(i)]) << i;
  }
}

}  // namespace
