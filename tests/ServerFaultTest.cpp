// Hostile and careless clients against the real server process: whatever one
// connection does, the others keep being served and the server's memory stays
// bounded.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "ServerHarness.hpp"
#include "libs/quorl/util/Text.hpp"
#include "support/ProcessMemory.hpp"

using libs::quorl::util::Text;
using namespace harness;
using processmemory::limitSanitizerQuarantine;
using processmemory::residentKiB;

namespace {

// The chunks of a well-framed message text that needs no escaping.
std::string framed(const std::string& text) {
  std::string bytes;
  for (size_t at = 0; at < text.size(); at += 126) {
    size_t length = std::min<size_t>(126, text.size() - at);
    bytes.push_back(static_cast<char>(at + length < text.size() ? 127 : length));
    bytes += text.substr(at, length);
  }
  return bytes;
}

class ServerFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    limitSanitizerQuarantine();
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"-max", "32"});
    ASSERT_TRUE(server_->waitListening());
  }

  // A logged-in client with a hero, ready to chat.
  std::unique_ptr<Client> player(const std::u16string& name) {
    auto client = std::make_unique<Client>(server_->port());
    auto reply = createAndLogin(*client, name, name);
    EXPECT_TRUE(reply && reply->attribute(u"userid")) << Text::toUtf8(name) << " cannot log in";
    EXPECT_TRUE(createHero(*client, u"Hero" + name));
    return client;
  }

  // The client gets its "ping" answered in time.
  static bool served(Client& client) {
    client.send(u"ping", {});
    return client.receive(u"ping", 5s).has_value();
  }

  std::unique_ptr<ServerProcess> server_;
};

// Streams that break the framing, the entity coding or the XML: the server
// closes that connection, and a player on another connection keeps being
// served, as does a newcomer.
TEST_F(ServerFaultTest, BrokenStreamsCloseOnlyTheirOwnConnection) {
  auto bystander = player(u"bystander");
  std::mt19937 random(12345);
  std::string noise(65536, '\0');
  for (char& byte : noise) byte = static_cast<char>(random() & 0xFF);

  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"random bytes", noise},
      {"header byte 0", std::string("\x00\x05hello", 7)},
      {"header byte 0x80", "\x80" + framed("<msg id=\"ping\"/>")},
      {"text that is no message", framed("hello world")},
      {"message that does not parse", framed("<msg id=\"ping\" <<<")},
      {"entity without its end", framed("&lt;msg id&equal;&quot;ping&quot;/&gt &amp")},
      {"byte above 127 in a chunk", std::string("\x05<msg\xE9", 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Client hostile(server_->port());
    ASSERT_TRUE(hostile.isConnected());
    hostile.sendBytes(c.bytes);
    EXPECT_TRUE(hostile.waitClosed(5s));
    EXPECT_TRUE(served(*bystander));
  }
  auto newcomer = player(u"newcomer");
  EXPECT_TRUE(served(*newcomer));
  EXPECT_FALSE(server_->waitForExit(0ms));
}

// One message that never ends: the server keeps no more than the message
// limit (1048576 characters) of it, then closes the connection; meanwhile
// another player is served and the memory stays within a bound.
TEST_F(ServerFaultTest, NeverEndingMessageIsCutAtTheLimit) {
  auto bystander = player(u"bystander");
  const int64_t before = residentKiB(server_->pid());
  Client hostile(server_->port());
  ASSERT_TRUE(hostile.isConnected());

  // Chunks that are never the last one, a little more than the limit of them.
  std::string chunks;
  for (int i = 0; i < 1048576 / 126 + 64; ++i) chunks += '\x7f' + std::string(126, 'a');
  std::thread flood([&] { hostile.sendBytes(chunks); });
  bool closed = false;
  for (int round = 0; round < 120 && !closed; ++round) {
    EXPECT_TRUE(served(*bystander)) << "round " << round;
    closed = hostile.waitClosed(500ms);
  }
  const int64_t after = residentKiB(server_->pid());
  if (!closed) server_->signal(SIGKILL);  // ends a send that the server no longer takes
  flood.join();
  ASSERT_TRUE(closed);
  EXPECT_TRUE(served(*bystander));
  // The half message is held as 16-bit text: about 2 MiB at the limit.
  EXPECT_LT(after - before, 64 * 1024);
}

// Connections that say nothing, or stop in the middle of a message, hold up
// nobody.
TEST_F(ServerFaultTest, SilentConnectionsHoldUpNobody) {
  Client silent(server_->port());
  Client halfway(server_->port());
  ASSERT_TRUE(silent.isConnected());
  ASSERT_TRUE(halfway.isConnected());
  halfway.sendBytes(std::string("\x7f<msg id", 8));
  auto first = player(u"first");
  auto second = player(u"second");
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(served(*first));
    EXPECT_TRUE(served(*second));
  }
}

// A player who stops reading while it asks for far more than it reads (about
// 64 MiB of replies), and others chat meanwhile: the others get every chat
// line and their replies in time, and the server does not keep everything
// that was asked for: it closes the stalled connection once its outgoing
// queue is full.
TEST_F(ServerFaultTest, ClientThatStopsReadingDoesNotStallTheOthers) {
  auto stalled = player(u"stalled");
  auto alice = player(u"alice");
  auto bob = player(u"bob");
  stalled->send(u"datasave", {{u"type", u"statistics"}},
                u"<statistics>" + std::u16string(32768, u'x') + u"</statistics>");
  ASSERT_TRUE(stalled->receive(u"datasave"));
  const int64_t before = residentKiB(server_->pid());

  // Large replies that the stalled client never reads.
  for (int i = 0; i < 1000; ++i) stalled->send(u"dataload", {{u"type", u"statistics"}});

  for (int i = 0; i < 20; ++i) {
    const std::u16string line = u"line " + Text::toText(i);
    alice->send(u"broadcast", {{u"message", line}, {u"level", u"1"}});
    auto heard = bob->receive(u"broadcast", 5s);
    ASSERT_TRUE(heard) << "chat line " << i;
    EXPECT_EQ(heard->attribute(u"message"), line);
    EXPECT_EQ(heard->attribute(u"source"), u"Heroalice");
    EXPECT_TRUE(served(*bob));
  }
  EXPECT_TRUE(stalled->waitClosed(10s));
  // Everything asked for would take some 64 MiB as 16-bit text, more with the
  // copies made on the way; what the server may hold is a fraction of that.
  EXPECT_LT(residentKiB(server_->pid()) - before, 128 * 1024);
  EXPECT_FALSE(server_->waitForExit(0ms));
}

}  // namespace
