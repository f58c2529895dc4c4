// The store under a crash and under a full disk, through the real server
// process: what a reply called saved is still there afterwards, every stored
// file still parses, and the server goes on running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ServerHarness.hpp"
#include "libs/quorl/util/FileManager.hpp"
#include "libs/quorl/util/Text.hpp"
#include "libs/quorl/xml/XMLTree.hpp"

using libs::quorl::util::Text;
using libs::quorl::xml::XMLTree;
using namespace harness;
namespace fs = std::filesystem;

namespace {

std::u16string statistics(int seq, size_t size) {
  return u"<statistics seq=\"" + Text::toText(seq) + u"\">" + std::u16string(size, static_cast<char16_t>(u'a' + seq % 26)) +
         u"</statistics>";
}

// The seq of the statistics the client loads, or -1.
int loadedSeq(Client& client) {
  client.send(u"dataload", {{u"type", u"statistics"}});
  auto reply = client.receive(u"dataload");
  if (!reply || !reply->root || !reply->root->getChild()) return -1;
  auto seq = reply->root->getChild()->getAttribute(u"seq");
  return seq ? Text::parseInt(*seq).value_or(-1) : -1;
}

bool loggedIn(const std::optional<Message>& reply) { return reply && reply->attribute(u"userid"); }

// Every XML file of the store (the logs aside) parses into an element.
void expectEveryStoredFileParses(const fs::path& dir) {
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const fs::path relative = fs::relative(entry.path(), dir);
    if (!entry.is_regular_file() || entry.path().extension() != ".xml" || *relative.begin() == "logs") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(XMLTree(Text::fromUtf8(text.str())).getRoot(), nullptr)
        << relative << " does not parse: \"" << text.str() << "\"";
    ++files;
  }
  EXPECT_GT(files, 0);
}

// A player saving over and over on a thread of its own until its connection
// breaks; remembers the last save the server acknowledged.
struct Saver {
  Saver(int port, int index) : name(u"saver" + Text::toText(index)), client(port) {}

  void run() {
    for (int seq = 1; seq < 1000000; ++seq) {
      sent = seq;
      client.send(u"datasave", {{u"type", u"statistics"}}, statistics(seq, 512 + seq % 2048));
      auto reply = client.receive(u"datasave", 5s);
      if (!reply) return;
      if (reply->attribute(u"error")) {
        ++failures;
      } else {
        acknowledged = seq;
      }
    }
  }

  std::u16string name;
  Client client;
  std::atomic<int> sent{0};
  std::atomic<int> acknowledged{0};
  std::atomic<int> failures{0};
};

// Killed without warning while players save and accounts are created, the
// server starts again on the same directory with every account and every save
// it acknowledged.
TEST(ServerCrashTest, KilledWhileSavingKeepsWhatItAcknowledged) {
  ServerProcess first;
  ASSERT_TRUE(first.waitListening());
  std::vector<std::unique_ptr<Saver>> savers;
  for (int i = 0; i < 4; ++i) {
    savers.push_back(std::make_unique<Saver>(first.port(), i));
    ASSERT_TRUE(loggedIn(createAndLogin(savers.back()->client, savers.back()->name, savers.back()->name)));
  }
  std::atomic<int> accountsCreated{0};
  std::thread creator([&] {
    for (int i = 0; i < 100000; ++i) {
      Client client(first.port());
      const std::u16string name = u"newcomer" + Text::toText(i);
      if (!createAccount(client, name, name)) return;
      accountsCreated = i + 1;
    }
  });
  std::vector<std::thread> threads;
  for (auto& saver : savers) threads.emplace_back([&saver] { saver->run(); });

  std::this_thread::sleep_for(2500ms);
  first.signal(SIGKILL);
  const bool killed = first.waitForExit().has_value();
  for (auto& thread : threads) thread.join();
  creator.join();
  ASSERT_TRUE(killed);

  expectEveryStoredFileParses(first.dataDir());
  ServerProcess second({}, first.dataDir());
  ASSERT_TRUE(second.waitListening());
  // A write the kill interrupted may have left its temporary file; the
  // opening removed it. Nothing writes yet: no client has spoken to it.
  for (const auto& entry : fs::recursive_directory_iterator(first.dataDir())) {
    EXPECT_FALSE(libs::quorl::util::FileManager::isTemporaryName(Text::fromUtf8(entry.path().filename().string())))
        << fs::relative(entry.path(), first.dataDir());
  }
  for (auto& saver : savers) {
    SCOPED_TRACE(Text::toUtf8(saver->name));
    EXPECT_GT(saver->acknowledged.load(), 0);
    EXPECT_EQ(saver->failures.load(), 0);
    Client again(second.port());
    ASSERT_TRUE(loggedIn(login(again, saver->name, saver->name)));
    const int seq = loadedSeq(again);
    EXPECT_GE(seq, saver->acknowledged.load());
    EXPECT_LE(seq, saver->sent.load());
  }
  EXPECT_GT(accountsCreated.load(), 0);
  for (int i = 0; i < accountsCreated.load(); ++i) {
    const std::u16string name = u"newcomer" + Text::toText(i);
    Client again(second.port());
    EXPECT_TRUE(loggedIn(login(again, name, name))) << "account newcomer" << i << " is lost";
  }
}

// A small file system of its own, mounted for one test; skipped where
// mounting is not allowed.
class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    disk_ = temp_.path() / "disk";
    fs::create_directories(disk_);
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=2m") != 0) GTEST_SKIP() << "tmpfs cannot be mounted here";
    mounted_ = true;
  }

  void TearDown() override {
    server_.reset();
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
  }

  // Fills the file system up to the last block.
  void fill() {
    std::ofstream filler(disk_ / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    for (int i = 0; i < 4096 && filler.write(block.data(), block.size()) && filler.flush(); ++i) {
    }
  }

  TemporaryDirectory temp_{"quorl-server-"};
  fs::path disk_;
  bool mounted_ = false;
  std::unique_ptr<ServerProcess> server_;
};

// A full disk: saves are refused with the store's sentences, what was stored
// before stays intact, the server keeps serving, and saves work again once
// there is room.
TEST_F(FullDiskTest, SavesFailWithTheStoreSentencesAndNothingStoredIsDamaged) {
  server_ = std::make_unique<ServerProcess>(std::vector<std::string>{}, disk_);
  ASSERT_TRUE(server_->waitListening());
  Client player(server_->port());
  ASSERT_TRUE(loggedIn(createAndLogin(player, u"player", u"player")));
  ASSERT_TRUE(createHero(player, u"Heroplayer"));
  player.send(u"datasave", {{u"type", u"statistics"}}, statistics(1, 100));
  auto saved = player.receive(u"datasave");
  ASSERT_TRUE(saved);
  ASSERT_FALSE(saved->attribute(u"error"));

  fill();
  player.send(u"datasave", {{u"type", u"statistics"}}, statistics(2, 65536));
  auto refused = player.receive(u"datasave");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->attribute(u"error"), u"User data save failed due to an invalid file handle.");
  player.send(u"herosave", {}, u"<hero name=\"Heroplayer\">" + std::u16string(65536, u'h') + u"</hero>");
  auto hero = player.receive(u"herosave");
  ASSERT_TRUE(hero);
  EXPECT_EQ(hero->attribute(u"error"), u"Hero saving failed due to an invalid file handle.");
  Client newcomer(server_->port());
  newcomer.send(u"usercreate", {{u"username", u"newcomer"}, {u"password", digest(u"newcomer")}, {u"version", u"2.0"}});
  auto created = newcomer.receive(u"usercreate");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->attribute(u"error"), u"User creation failed due to invalid user data.");

  // Nothing stored before is damaged, and the server goes on.
  EXPECT_EQ(loadedSeq(player), 1);
  player.send(u"ping", {});
  EXPECT_TRUE(player.receive(u"ping"));

  fs::remove(disk_ / "filler");
  player.send(u"datasave", {{u"type", u"statistics"}}, statistics(3, 65536));
  auto again = player.receive(u"datasave");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->attribute(u"error"));
  EXPECT_EQ(loadedSeq(player), 3);
  server_->signal(SIGKILL);
  server_->waitForExit();
  expectEveryStoredFileParses(disk_);
}

}  // namespace
