// Floods from players with nothing but free accounts, against the real server
// process: requests sent faster than the server handles them, chat lines of a
// million characters while many connections read nothing, and a burst of
// crownings. Every reading client keeps being served and stays connected, and
// the server's memory stays within a generous ceiling.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ServerHarness.hpp"
#include "libs/quorl/net/Protocol.hpp"
#include "libs/quorl/util/Text.hpp"
#include "support/ProcessMemory.hpp"

using libs::quorl::net::Protocol;
using libs::quorl::util::Text;
using namespace harness;
using processmemory::limitSanitizerQuarantine;
using processmemory::statusKiB;

namespace {

// A client that reads everything sent to it on a thread of its own, until
// told to stop; its ping is answered afterwards.
class Reader {
 public:
  explicit Reader(std::unique_ptr<Client> client) : client_(std::move(client)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        if (client_->receive(100ms)) ++received_;
      }
    });
  }
  ~Reader() { stop(); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Client& client() { return *client_; }
  size_t received() const { return received_; }

 private:
  std::unique_ptr<Client> client_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> received_{0};
  std::thread thread_;
};

class ServerFloodTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> arguments = {}) {
    limitSanitizerQuarantine();
    server_ = std::make_unique<ServerProcess>(std::move(arguments));
    ASSERT_TRUE(server_->waitListening());
  }

  // A logged-in client with a hero.
  std::unique_ptr<Client> player(const std::u16string& name, const std::u16string& hero) {
    auto client = std::make_unique<Client>(server_->port());
    auto reply = createAndLogin(*client, name, name);
    EXPECT_TRUE(reply && reply->attribute(u"userid")) << Text::toUtf8(name) << " cannot log in";
    EXPECT_TRUE(createHero(*client, hero)) << Text::toUtf8(name) << " has no hero";
    return client;
  }

  // Connections that never read a byte (and never log in).
  std::vector<std::unique_ptr<Client>> silentClients(size_t count) {
    std::vector<std::unique_ptr<Client>> clients;
    for (size_t i = 0; i < count; ++i) {
      clients.push_back(std::make_unique<Client>(server_->port()));
      EXPECT_TRUE(clients.back()->isConnected());
    }
    // The server takes them one per pass; a ping from a player queued after
    // them tells that all are in.
    return clients;
  }

  // The client's ping is answered within the limit (anything else that
  // arrives before is skipped).
  static bool served(Client& client, Millis limit = 10s) {
    client.send(u"ping", {});
    return client.receive(u"ping", limit).has_value();
  }

  int64_t residentKiB() const { return statusKiB(server_->pid(), "VmRSS:"); }
  int64_t peakKiB() const { return statusKiB(server_->pid(), "VmHWM:"); }

  // Prints the figures for the record and returns the peak growth in KiB.
  int64_t report(const char* scenario, int64_t before) const {
    const int64_t peak = peakKiB(), now = residentKiB();
    std::cout << "[ MEMORY   ] " << scenario << ": resident before " << before / 1024 << " MiB, peak " << peak / 1024
              << " MiB, after " << now / 1024 << " MiB" << std::endl;
    return peak - before;
  }

  std::unique_ptr<ServerProcess> server_;
};

// Players that save their hero in a loop as fast as they can write, asking
// for no acknowledgement: the server reads from each only as fast as it
// handles, so a bystander's ping is answered throughout and the requests do
// not pile up in memory.
TEST_F(ServerFloodTest, HeroSaveFloodLeavesOthersServed) {
  start();
  auto bystander = player(u"bystander", u"Watcher");
  std::vector<std::unique_ptr<Client>> flooders;
  for (int i = 0; i < 6; ++i) {
    const std::u16string name = u"flooder" + Text::toText(int64_t{i});
    flooders.push_back(player(name, u"H" + name));
  }
  const int64_t before = residentKiB();

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < flooders.size(); ++i) {
    threads.emplace_back([&, i] {
      const std::u16string hero = u"Hflooder" + Text::toText(static_cast<int64_t>(i));
      std::string burst;
      for (int k = 0; k < 50; ++k) {
        burst += Protocol::encode(u"<msg id=\"herosave\" ignoreack=\"true\"><hero name=\"" + hero + u"\"/></msg>");
      }
      while (!stop) flooders[i]->sendBytes(burst);
    });
  }
  int answered = 0;
  for (int round = 0; round < 8; ++round) {
    std::this_thread::sleep_for(300ms);
    if (served(*bystander, 5s)) ++answered;
  }
  stop = true;
  EXPECT_EQ(answered, 8) << "the bystander's pings went unanswered during the flood";
  EXPECT_TRUE(served(*bystander));
  EXPECT_LT(report("herosave flood", before), 96 * 1024);
  // The writers wait in full TCP windows, with megabytes of requests still in
  // the kernel's buffers: ending the server ends their sends.
  server_->signal(SIGKILL);
  for (std::thread& thread : threads) thread.join();
}

// Chat lines of a million characters while 60 connections read nothing:
// every reading client stays connected and is served, and the lines are not
// copied into every connection's queue.
TEST_F(ServerFloodTest, HugeChatLinesNeitherCloseReadersNorMultiplyMemory) {
  // A larger block than the default 1 KiB, so that the readers get the lines
  // within the test's time; the connections' queues and bounds are the same.
  start({"-bsize", "256k"});
  std::vector<std::unique_ptr<Client>> players;
  for (int i = 0; i < 3; ++i) {
    const std::u16string name = u"talker" + Text::toText(int64_t{i});
    players.push_back(player(name, u"T" + name));
  }
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < 2; ++i) {
    const std::u16string name = u"listener" + Text::toText(int64_t{i});
    readers.push_back(std::make_unique<Reader>(player(name, u"L" + name)));
  }
  auto silent = silentClients(60);
  auto late = player(u"latecomer", u"Late");
  ASSERT_TRUE(served(*late));
  const int64_t before = residentKiB();

  const std::u16string line(1000000, u'a');
  std::vector<std::thread> talkers;
  for (auto& talker : players) {
    talkers.emplace_back([&line, client = talker.get()] {
      for (int k = 0; k < 2; ++k) client->send(u"broadcast", {{u"message", line}, {u"level", u"1"}});
    });
  }
  for (std::thread& thread : talkers) thread.join();
  // The last line has been read once a ping sent after it is answered.
  for (auto& talker : players) EXPECT_TRUE(served(*talker, 20s));
  std::this_thread::sleep_for(1s);
  for (auto& reader : readers) {
    reader->stop();
    EXPECT_TRUE(served(reader->client(), 20s)) << "a reading client was closed or starved";
    EXPECT_GE(reader->received(), 1u) << "a reading client got no line at all";
  }
  EXPECT_LT(report("six 1,000,000-character chat lines, 60 silent connections", before), 160 * 1024);
  EXPECT_FALSE(server_->waitForExit(0ms));
}

// A hero with a name of 256 characters crowned 400 times in one burst of
// requests, as king and queen in turn so that each crowning is announced:
// the readers stay connected and are served, and memory stays bounded.
TEST_F(ServerFloodTest, CrowningBurstNeitherClosesReadersNorMultipliesMemory) {
  start();
  std::u16string name;
  for (int i = 0; i < 256; ++i) name += i % 2 ? u'\u00e9' : u'K';
  auto crowner = player(u"crowner", name);
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < 2; ++i) {
    const std::u16string user = u"subject" + Text::toText(int64_t{i});
    readers.push_back(std::make_unique<Reader>(player(user, u"S" + user)));
  }
  auto silent = silentClients(60);
  ASSERT_TRUE(served(*crowner));
  const int64_t before = residentKiB();

  std::string burst;
  for (int i = 0; i < 400; ++i) {
    burst += Protocol::encode(i % 2 ? u"<msg id=\"herocrown\" female=\"true\"/>" : u"<msg id=\"herocrown\"/>");
  }
  crowner->sendBytes(burst);
  EXPECT_TRUE(served(*crowner, 20s));
  std::this_thread::sleep_for(2s);  // some forty announcements handed out meanwhile
  for (auto& reader : readers) {
    reader->stop();
    EXPECT_GE(reader->received(), 1u) << "no announcement reached a reader";
    EXPECT_TRUE(served(reader->client(), 20s)) << "a reading client was closed or starved";
  }
  EXPECT_LT(report("400 crownings of a 256-character name, 60 silent connections", before), 96 * 1024);
  EXPECT_FALSE(server_->waitForExit(0ms));
}

}  // namespace
