// The store through the real server when one of its files cannot be written
// (made immutable): the player is told the truth, and what the server shows
// afterwards is what it loads after a restart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ServerHarness.hpp"
#include "libs/quorl/util/Text.hpp"

using libs::quorl::util::Text;
using namespace harness;
namespace fs = std::filesystem;

namespace {

bool loggedIn(const std::optional<Message>& reply) { return reply && reply->attribute(u"userid"); }

std::string utf8(const std::optional<std::u16string>& text) { return Text::toUtf8OrNull(text); }

// A file that nobody, root included, can replace or delete while the object
// lives (the file system's immutable flag); held() is false where the flag
// cannot be set (no privilege, or a file system without it).
class ImmutableFile {
 public:
  explicit ImmutableFile(fs::path path) : path_(std::move(path)) { held_ = set(true); }
  ~ImmutableFile() {
    if (held_) set(false);
  }
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;
  bool held() const { return held_; }

 private:
  bool set(bool on) const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }

  fs::path path_;
  bool held_ = false;
};

// The path of the account's user record in the store.
fs::path recordOf(const fs::path& dataDir, const std::string& username) {
  for (const auto& entry : fs::recursive_directory_iterator(dataDir)) {
    if (!entry.is_regular_file() || entry.path().filename() != "userdata.xml") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    if (text.find(" username=\"" + username + "\"") != std::string::npos) return entry.path();
  }
  return {};
}

// The ruler that the client's loaded hero names: "king X" or "queen X".
std::string rulerShown(Client& client) {
  client.send(u"heroload", {});
  const std::optional<Message> reply = client.receive(u"heroload");
  if (!reply || !reply->root || !reply->root->getChild()) return "(no hero)";
  const auto hero = reply->root->getChild();
  if (auto queen = hero->getAttribute(u"queen")) return "queen " + utf8(queen);
  return "king " + utf8(hero->getAttribute(u"king"));
}

// Crowns the client's hero as king: the error sentence, or none.
std::optional<std::u16string> crown(Client& client) {
  client.send(u"herocrown", {});
  client.send(u"ping", {});
  std::optional<std::u16string> error;
  for (;;) {
    const std::optional<Message> message = client.receive();
    if (!message) return u"(connection lost)";
    if (message->id() == u"ping") return error;
    if (message->id() == u"herocrown") error = message->attribute(u"error");
  }
}

// The town crier's announcements that the administrator hears before its own
// chat line mark (both go out through the same room of the broadcast queue).
std::vector<std::string> announcements(Client& admin, const std::u16string& mark) {
  admin.send(u"broadcast", {{u"message", mark}, {u"level", u"1"}});
  std::vector<std::string> heard;
  for (int i = 0; i < 20; ++i) {
    const std::optional<Message> message = admin.receive(u"broadcast");
    if (!message || message->attribute(u"message") == mark) return heard;
    if (message->attribute(u"crier")) heard.push_back(utf8(message->attribute(u"message")));
  }
  return heard;
}

}  // namespace

// Arthur rules. While his owner's record cannot be written, Bors's crowning
// fails whole: Bors is told, nobody announces anything, Arthur stays, also
// after a restart. While Bors's own record cannot be written, his crowning
// fails after Arthur's crown is gone: Bors is told, the crier says that
// nobody rules, and nobody rules after a restart either.
TEST(ServerStoreFaultTest, AFailedCrowningShowsTheRulerThatLoads) {
  const std::u16string failed = u"Hero saving crowning due to an invalid file handle.";
  ServerProcess first;
  ASSERT_TRUE(first.waitListening());
  {
    Client admin(first.port());
    ASSERT_TRUE(loggedIn(login(admin, ADMIN, ADMIN_PASSWORD)));
    ASSERT_TRUE(createHero(admin, u"Overlord"));
    Client alice(first.port());
    ASSERT_TRUE(loggedIn(createAndLogin(alice, u"alice", u"alice")));
    ASSERT_TRUE(createHero(alice, u"Arthur"));
    Client bob(first.port());
    ASSERT_TRUE(loggedIn(createAndLogin(bob, u"bob", u"bob")));
    ASSERT_TRUE(createHero(bob, u"Bors"));
    ASSERT_EQ(crown(alice), std::nullopt);
    EXPECT_EQ(announcements(admin, u"one"), std::vector<std::string>{"King Mercen is dead. Long live King Arthur!"});

    ImmutableFile aliceRecord(recordOf(first.dataDir(), "alice"));
    if (!aliceRecord.held()) GTEST_SKIP() << "a file cannot be made immutable here";
    EXPECT_EQ(crown(bob), failed);
    EXPECT_EQ(announcements(admin, u"two"), std::vector<std::string>{});
    EXPECT_EQ(rulerShown(bob), "king Arthur");
  }
  first.signal(SIGTERM);
  ASSERT_TRUE(first.waitForExit());

  ServerProcess second({}, first.dataDir());
  ASSERT_TRUE(second.waitListening());
  {
    Client admin(second.port());
    ASSERT_TRUE(loggedIn(login(admin, ADMIN, ADMIN_PASSWORD)));
    Client bob(second.port());
    ASSERT_TRUE(loggedIn(login(bob, u"bob", u"bob")));
    EXPECT_EQ(rulerShown(bob), "king Arthur");

    ImmutableFile bobsRecord(recordOf(first.dataDir(), "bob"));
    ASSERT_TRUE(bobsRecord.held());
    EXPECT_EQ(crown(bob), failed);
    EXPECT_EQ(announcements(admin, u"three"), std::vector<std::string>{"King Arthur is dead. Long live King Mercen!"});
    EXPECT_EQ(rulerShown(bob), "king Mercen");
  }
  second.signal(SIGTERM);
  ASSERT_TRUE(second.waitForExit());

  ServerProcess third({}, first.dataDir());
  ASSERT_TRUE(third.waitListening());
  Client bob(third.port());
  ASSERT_TRUE(loggedIn(login(bob, u"bob", u"bob")));
  EXPECT_EQ(rulerShown(bob), "king Mercen");
}

// The administrator bans a player whose account directory cannot be changed:
// the deletion fails, so nobody hears of a ban, the administrator gets the
// deletion's failure, the log says that the ban failed, and the player plays
// on and can log in. Once the directory can be changed again, the ban goes
// through and is announced.
TEST(ServerStoreFaultTest, AFailedBanIsAnnouncedToNobody) {
  const std::u16string failed = u"User deletion failed due to missing user data.";
  ServerProcess server;
  ASSERT_TRUE(server.waitListening());
  Client admin(server.port());
  ASSERT_TRUE(loggedIn(login(admin, ADMIN, ADMIN_PASSWORD)));
  ASSERT_TRUE(createHero(admin, u"Overlord"));
  Client bob(server.port());
  ASSERT_TRUE(loggedIn(createAndLogin(bob, u"bob", u"bob")));
  ASSERT_TRUE(createHero(bob, u"Bors"));
  Client carl(server.port());
  ASSERT_TRUE(loggedIn(createAndLogin(carl, u"carl", u"carl")));
  ASSERT_TRUE(createHero(carl, u"Carlos"));

  // The administrator's answer to a command (the error of the replies before
  // the following ping's), then a chat line as a mark: the chat lines every
  // client hears up to the mark, which goes out behind any announcement of
  // the command.
  const auto ban = [&](const std::u16string& mark) {
    admin.send(u"broadcast", {{u"message", u"/ban Bors"}, {u"level", u"1"}});
    admin.send(u"ping", {});
    std::optional<std::u16string> answer;
    for (std::optional<Message> message; (message = admin.receive()) && message->id() != u"ping";) {
      if (message->attribute(u"error")) answer = message->attribute(u"error");
    }
    admin.send(u"broadcast", {{u"message", mark}, {u"level", u"1"}});
    return answer;
  };
  const auto heardUpTo = [](Client& client, const std::u16string& mark) {
    std::vector<std::string> heard;
    for (std::optional<Message> message; (message = client.receive(u"broadcast"));) {
      if (message->attribute(u"message") == mark) return heard;
      heard.push_back(utf8(message->attribute(u"message")));
    }
    heard.push_back("(closed or silent before the mark)");
    return heard;
  };

  {
    ImmutableFile directory(recordOf(server.dataDir(), "bob").parent_path());
    if (!directory.held()) GTEST_SKIP() << "a directory cannot be made immutable here";
    EXPECT_EQ(ban(u"after the failed ban"), failed);
    for (Client* client : {&admin, &bob, &carl}) {
      EXPECT_EQ(heardUpTo(*client, u"after the failed ban"), std::vector<std::string>{});
    }
    EXPECT_TRUE(server.waitForLog("Ban failed (Bors): User deletion failed due to missing user data."));
    EXPECT_EQ(server.log().find("club of banning"), std::string::npos);
    bob.send(u"ping", {});
    EXPECT_TRUE(bob.receive(u"ping")) << "the player was sent away";
  }
  // The account is whole: it logs in (a login writes its record, which the
  // directory held above refuses), and the older connection closes, as at
  // every second login.
  Client again(server.port());
  const std::optional<Message> relogin = login(again, u"bob", u"bob");
  ASSERT_TRUE(relogin);
  EXPECT_EQ(relogin->id(), u"sesexit");
  EXPECT_TRUE(bob.waitClosed());

  EXPECT_EQ(ban(u"after the ban"), std::nullopt);
  EXPECT_EQ(heardUpTo(carl, u"after the ban"), std::vector<std::string>{"Bors is hit by a club of banning."});
  Client late(server.port());
  const std::optional<Message> refused = login(late, u"bob", u"bob");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->attribute(u"error"), u"User verification failed due to an invalid user id.");
}
