// Floods from players with nothing but free accounts, against the real server
// process: requests sent faster than the server handles them, chat lines of a
// million characters while many connections read nothing, and a burst of
// crownings. Every reading client keeps being served and stays connected, and
// the server's memory stays within a generous ceiling. Chat under floods: a
// client that reads gets every line, and a reading player's replies do not
// wait long behind chat.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iomanip>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Chat.hpp"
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
// told to stop, and keeps the chat lines it heard; its ping is answered
// afterwards.
class Reader {
 public:
  explicit Reader(std::unique_ptr<Client> client) : client_(std::move(client)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        const std::optional<Message> message = client_->receive(100ms);
        if (!message) continue;
        ++received_;
        if (message->id() == u"broadcast" && message->attribute(u"message")) {
          std::lock_guard<std::mutex> guard(mutex_);
          heard_.push_back(*message->attribute(u"message"));
        }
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
  // The chat lines heard so far, in order.
  std::vector<std::u16string> heard() {
    std::lock_guard<std::mutex> guard(mutex_);
    return heard_;
  }

  // Waits until every one of lines was heard; false when the time passed.
  bool hears(const std::vector<std::u16string>& lines, Millis limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        if (std::all_of(lines.begin(), lines.end(), [&](const std::u16string& line) {
              return std::find(heard_.begin(), heard_.end(), line) != heard_.end();
            })) {
          return true;
        }
      }
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

 private:
  std::unique_ptr<Client> client_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> received_{0};
  std::mutex mutex_;
  std::vector<std::u16string> heard_;
  std::thread thread_;
};

// The wire bytes of a message whose text holds raw bytes (one byte per
// character, 0x80 and above included, none escaped).
std::string frameRaw(const std::string& text) {
  std::string bytes;
  for (size_t at = 0; at < text.size(); at += Protocol::CHUNK_SIZE) {
    const size_t length = std::min<size_t>(Protocol::CHUNK_SIZE, text.size() - at);
    bytes += at + length < text.size() ? Protocol::MORE_CHUNKS : static_cast<char>(length);
    bytes += text.substr(at, length);
  }
  return bytes;
}

// A chat request whose message is count raw bytes 0x80 to 0xFF: each becomes
// a character U+FF80 to U+FFFF, which the chat escapes to 8 units.
std::string rawHighChat(size_t count) {
  std::string line = "<msg id=\"broadcast\" level=\"1\" message=\"";
  for (size_t i = 0; i < count; ++i) line += static_cast<char>(0x80 + i % 0x80);
  return frameRaw(line + "\"/>");
}

// The longest such line the chat accepts.
const size_t LONGEST_RAW_HIGH = Chat::MAX_LINE_UNITS / 8;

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

  // A player whose stored statistics are `units` units long, for a long reply
  // of its own (dataload).
  std::unique_ptr<Client> loaderWith(size_t units) {
    auto loader = player(u"loader", u"Loader");
    loader->send(u"datasave", {{u"type", u"statistics"}}, u"<statistics>" + std::u16string(units, u's') + u"</statistics>");
    const std::optional<Message> saved = loader->receive(u"datasave");
    EXPECT_TRUE(saved && !saved->attribute(u"error")) << "the statistics were not saved";
    return loader;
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

  // The error of the next reply to the client's chat (others' chat skipped).
  static std::optional<std::u16string> refusal(Client& client, Millis limit = 20s) {
    for (;;) {
      const std::optional<Message> message = client.receive(u"broadcast", limit);
      if (!message) return std::nullopt;
      if (message->attribute(u"error")) return message->attribute(u"error");
    }
  }

  // Seconds until the client's ping is answered (anything else that arrives
  // before is skipped); a large value when it is not answered within 30 s.
  static double pingSeconds(Client& client) {
    const auto start = std::chrono::steady_clock::now();
    if (!served(client, 30s)) return 1e9;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  // Starts the server with every allocation of 64 KiB or more mapped apart
  // and given back when freed, so that its resident memory follows what it
  // allocates (the default allocator keeps freed memory for reuse).
  void startExact() {
    setenv("MALLOC_MMAP_THRESHOLD_", "65536", 1);
    start();
    unsetenv("MALLOC_MMAP_THRESHOLD_");
  }

  int64_t residentKiB() const { return statusKiB(server_->pid(), "VmRSS:"); }
  int64_t peakKiB() const { return statusKiB(server_->pid(), "VmHWM:"); }

  // Prints the figures for the record and returns the peak growth in KiB.
  int64_t report(const char* scenario, int64_t before) const {
    const int64_t peak = peakKiB(), now = residentKiB();
    std::cout << std::fixed << std::setprecision(1) << "[ MEMORY   ] " << scenario << ": resident before "
              << before / 1024.0 << " MiB, peak " << peak / 1024.0 << " MiB, after " << now / 1024.0 << " MiB"
              << std::endl;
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

  // Lines of a million characters are refused; the longest line accepted
  // after them reaches the readers.
  const std::u16string line(1000000, u'a'), longest(Chat::MAX_LINE_UNITS, u'b');
  std::vector<std::thread> talkers;
  for (auto& talker : players) {
    talkers.emplace_back([&line, &longest, client = talker.get()] {
      for (int k = 0; k < 2; ++k) client->send(u"broadcast", {{u"message", line}, {u"level", u"1"}});
      client->send(u"broadcast", {{u"message", longest}, {u"level", u"1"}});
    });
  }
  for (std::thread& thread : talkers) thread.join();
  for (auto& talker : players) {
    for (int k = 0; k < 2; ++k) EXPECT_EQ(refusal(*talker), std::u16string(Chat::TOO_LONG));
  }
  // The last line has been read once a ping sent after it is answered.
  for (auto& talker : players) EXPECT_TRUE(served(*talker, 20s));
  for (auto& reader : readers) {
    EXPECT_TRUE(reader->hears({longest}));
    reader->stop();
    EXPECT_TRUE(served(reader->client(), 20s)) << "a reading client was closed or starved";
    EXPECT_EQ(reader->received(), 3u) << "a refused line went out, or an accepted one was lost";
  }
  EXPECT_LT(report("six 1,000,000-character chat lines refused, 60 silent connections", before), 160 * 1024);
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
  // Announcements go out meanwhile, one a pass.
  for (auto& reader : readers) {
    for (const auto end = std::chrono::steady_clock::now() + 20s;
         reader->received() == 0 && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(50ms);
    }
  }
  for (auto& reader : readers) {
    reader->stop();
    EXPECT_GE(reader->received(), 1u) << "no announcement reached a reader";
    EXPECT_TRUE(served(reader->client(), 20s)) << "a reading client was closed or starved";
  }
  EXPECT_LT(report("400 crownings of a 256-character name, 60 silent connections", before), 96 * 1024);
  EXPECT_FALSE(server_->waitForExit(0ms));
}

// A client that reads continuously gets the longest line the chat accepts and
// the short lines after it, and the short lines sent while a long reply of its
// own is written; a line one unit longer is refused and goes nowhere.
TEST_F(ServerFloodTest, ReadingClientMissesNoLineBehindLongTexts) {
  start();
  auto talker = player(u"talker", u"Talker");
  Reader reader(player(u"reader", u"Reader"));
  auto loader = loaderWith(100000);
  ASSERT_FALSE(HasFailure());

  talker->send(u"broadcast", {{u"message", std::u16string(Chat::MAX_LINE_UNITS + 1, u'x')}, {u"level", u"1"}});
  EXPECT_EQ(refusal(*talker), std::u16string(Chat::TOO_LONG));
  const std::u16string longest(Chat::MAX_LINE_UNITS - 4, u'y');  // "&lt;" escapes to 4 units more
  std::vector<std::u16string> lines{longest + u"&lt;"};
  talker->send(u"broadcast", {{u"message", lines.back()}, {u"level", u"1"}});
  for (int64_t i = 0; i < 5; ++i) {
    lines.push_back(u"short line " + Text::toText(i));
    talker->send(u"broadcast", {{u"message", lines.back()}, {u"level", u"1"}});
  }
  lines.front() = longest + u"<";
  EXPECT_TRUE(reader.hears(lines)) << "a reading client missed a line after the longest one";

  // The loader reads its reply of some 100,000 units (five seconds of writing
  // at the default block size) while others chat.
  auto loaderReader = std::make_unique<Reader>(std::move(loader));
  loaderReader->client().send(u"dataload", {{u"type", u"statistics"}});
  std::this_thread::sleep_for(500ms);
  std::vector<std::u16string> during;
  for (int64_t i = 0; i < 5; ++i) {
    during.push_back(u"while loading " + Text::toText(i));
    talker->send(u"broadcast", {{u"message", during.back()}, {u"level", u"1"}});
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(loaderReader->hears(during, 30s)) << "a line was lost behind the client's own long reply";
  EXPECT_TRUE(reader.hears(during));
  EXPECT_FALSE(server_->waitForExit(0ms));
}

// A reading player's ping is answered within a few seconds while another
// sends the longest line of raw bytes 0x80 to 0xFF (twelve wire bytes for
// each on every connection), a far longer one that is refused, and then
// floods the longest lines.
TEST_F(ServerFloodTest, RepliesDoNotWaitLongBehindChat) {
  start();
  auto talker = player(u"talker", u"Talker");
  auto pinger = player(u"pinger", u"Pinger");
  Reader reader(player(u"reader", u"Reader"));

  talker->sendBytes(rawHighChat(LONGEST_RAW_HIGH));
  talker->sendBytes(rawHighChat(30000));
  EXPECT_LT(pingSeconds(*pinger), 5.0) << "the ping waited behind the longest line";
  EXPECT_EQ(refusal(*talker), std::u16string(Chat::TOO_LONG));

  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const std::string line = rawHighChat(LONGEST_RAW_HIGH);
    while (!stop) {
      talker->sendBytes(line);
      std::this_thread::sleep_for(10ms);
    }
  });
  double slowest = 0;
  for (int round = 0; round < 5; ++round) {
    std::this_thread::sleep_for(300ms);
    slowest = std::max(slowest, pingSeconds(*pinger));
  }
  stop = true;
  flood.join();
  std::cout << "[ LATENCY  ] slowest ping during a flood of the longest lines: " << slowest << " s" << std::endl;
  EXPECT_LT(slowest, 5.0) << "the pings waited behind the flood";
  EXPECT_GE(reader.received(), 2u);
  EXPECT_FALSE(server_->waitForExit(0ms));
}

// One player floods tiny chat lines as fast as the connection takes them:
// five other players' lines and the administrator's notice all reach a
// reading client; the flooder's lines beyond its share are refused.
TEST_F(ServerFloodTest, OneFlooderDoesNotSilenceTheOthers) {
  start();
  auto flooder = player(u"flooder", u"Flooder");
  Reader reader(player(u"reader", u"Reader"));
  std::vector<std::unique_ptr<Client>> others;
  for (int i = 0; i < 5; ++i) others.push_back(player(u"other" + Text::toText(int64_t{i}), u"O" + Text::toText(int64_t{i})));
  auto admin = std::make_unique<Client>(server_->port());
  ASSERT_TRUE(login(*admin, ADMIN, ADMIN_PASSWORD));
  ASSERT_TRUE(createHero(*admin, u"Overlord"));

  std::atomic<bool> stop{false};
  std::thread flood([&] {
    std::string burst;
    for (int k = 0; k < 200; ++k) burst += Protocol::encode(u"<msg id=\"broadcast\" level=\"1\" message=\"x\"/>");
    while (!stop) flooder->sendBytes(burst);
  });
  std::this_thread::sleep_for(1500ms);  // some thousand lines taken meanwhile, 20 a second handed out
  std::vector<std::u16string> lines;
  for (size_t i = 0; i < others.size(); ++i) {
    lines.push_back(u"from other " + Text::toText(static_cast<int64_t>(i)));
    others[i]->send(u"broadcast", {{u"message", lines.back()}, {u"level", u"1"}});
  }
  lines.push_back(u"Hear me, all");
  admin->send(u"broadcast", {{u"message", lines.back()}, {u"level", u"1"}});
  // Behind a flooder's share the lines go out within a second; behind a
  // thousand of its lines they would wait fifty.
  EXPECT_TRUE(reader.hears(lines, 10s)) << "the flood kept others' lines out or far behind";
  EXPECT_EQ(refusal(*flooder), std::u16string(Chat::BUSY));
  for (auto& other : others) EXPECT_TRUE(served(*other));
  // The flooder waits in a full TCP window; ending the server ends its sends.
  stop = true;
  server_->signal(SIGKILL);
  flood.join();
}

// A player sends thirty lines at once, more than its share of the broadcast
// queue holds: the lines refused are answered with BUSY, and the log holds
// the lines that went out, none of those refused.
TEST_F(ServerFloodTest, OnlyTheChatLinesThatGoOutAreLogged) {
  start();
  auto talker = player(u"talker", u"Talker");
  int64_t sent = 0, refused = 0;
  // A burst is handled faster than lines go out (one a pass), so it fills the
  // share; should a busy machine hand them out as fast, another burst follows.
  for (int round = 0; round < 20 && refused == 0; ++round) {
    std::string burst;
    for (int i = 0; i < 30; ++i, ++sent) {
      burst += Protocol::encode(u"<msg id=\"broadcast\" level=\"1\" message=\"line " + Text::toText(sent) + u"\"/>");
    }
    ASSERT_TRUE(talker->sendBytes(burst));
    // The replies to the burst come ahead of the ping's answer; the lines
    // that went out, back to their sender too, come whenever.
    talker->send(u"ping", {});
    for (;;) {
      const std::optional<Message> message = talker->receive(20s);
      ASSERT_TRUE(message) << "the ping went unanswered";
      if (message->id() == u"ping") break;
      const std::optional<std::u16string> error = message->attribute(u"error");
      if (message->id() != u"broadcast" || !error) continue;
      EXPECT_EQ(Text::toUtf8(*error), Text::toUtf8(Chat::BUSY));
      ++refused;
    }
  }
  ASSERT_GT(refused, 0) << "no line was refused";
  // Each line is logged, or not, as it is handled: before the ping's answer.
  const std::string log = server_->log();
  int64_t logged = 0;
  for (size_t at = 0; (at = log.find("Broadcast (Talker): line ", at)) != std::string::npos; ++at) ++logged;
  EXPECT_EQ(logged, sent - refused) << sent << " lines sent, " << refused << " refused";
}

// A player chatting without pause in the background, one line every period:
// the lines reach every connection, logged in or not.
class Chatter {
 public:
  Chatter(Client& client, std::u16string line, Millis period) {
    thread_ = std::thread([this, &client, line = std::move(line), period] {
      for (int64_t n = 0; !stop_; ++n) {
        client.send(u"broadcast", {{u"message", line + Text::toText(n)}, {u"level", u"1"}});
        ++sent_;
        std::this_thread::sleep_for(period);
      }
    });
  }
  // The lines sent so far: the line and the numbers 0 to sent() - 1.
  int64_t sent() const { return sent_; }
  ~Chatter() { stop(); }
  Chatter(const Chatter&) = delete;
  Chatter& operator=(const Chatter&) = delete;
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> sent_{0};
  std::thread thread_;
};

// A refused login or account creation gets its error reply and then the
// close, while a player chats lines of some 4 KB: the lines queued on the
// connection ahead of the reply do not close it before the reply is out.
TEST_F(ServerFloodTest, RefusedLoginsAndCreationsGetTheirReplyWhileOthersChat) {
  start();
  auto talker = player(u"talker", u"Talker");
  {
    Client owner(server_->port());
    ASSERT_TRUE(createAccount(owner, u"taken", u"secret"));
  }
  Chatter chatter(*talker, std::u16string(4000, u'c'), 200ms);
  struct Attempt {
    std::unique_ptr<Client> client;
    std::u16string id;
  };
  std::vector<Attempt> attempts;
  for (int i = 0; i < 5; ++i) {
    attempts.push_back({std::make_unique<Client>(server_->port()), u"seslogin"});
    attempts.push_back({std::make_unique<Client>(server_->port()), u"usercreate"});
  }
  // Each connection takes the lines from the start: once its first reply is
  // in, a line is being written to it nearly all the time.
  for (Attempt& attempt : attempts) attempt.client->send(u"sesinit", {});
  for (Attempt& attempt : attempts) ASSERT_TRUE(attempt.client->receive(u"sesinit", 20s));
  std::this_thread::sleep_for(300ms);
  for (Attempt& attempt : attempts) {
    if (attempt.id == u"seslogin") {
      attempt.client->send(u"seslogin", {{u"username", u"taken"}, {u"password", u"wrong"}, {u"version", u"2.0"}});
    } else {
      attempt.client->send(u"usercreate", {{u"username", u"taken"}, {u"password", digest(u"other")}, {u"version", u"2.0"}});
    }
  }
  for (Attempt& attempt : attempts) {
    SCOPED_TRACE(Text::toUtf8(attempt.id));
    const std::optional<Message> reply = attempt.client->receive(attempt.id, 20s);
    ASSERT_TRUE(reply) << "closed before the error reply came";
    EXPECT_TRUE(reply->attribute(u"error"));
    EXPECT_TRUE(attempt.client->waitClosed(10s)) << "not closed after the error reply";
  }
  chatter.stop();
  EXPECT_FALSE(server_->waitForExit(0ms));
}

// A player's own long reply (some 200 KB, ten seconds of writing at the
// default block size) is written while another player chats short lines
// every 40 ms. The ping sent once the reply is in waits behind about a
// second of lines at most, not behind every line queued meanwhile.
TEST_F(ServerFloodTest, AReplyWaitsAboutASecondBehindChatAfterALongReplyOfItsOwn) {
  start();
  auto talker = player(u"talker", u"Talker");
  auto loader = loaderWith(200000);
  ASSERT_FALSE(HasFailure());

  Chatter chatter(*talker, u"short line ", 40ms);
  std::this_thread::sleep_for(500ms);
  loader->send(u"dataload", {{u"type", u"statistics"}});
  ASSERT_TRUE(loader->receive(u"dataload", 60s));
  const double seconds = pingSeconds(*loader);
  chatter.stop();
  std::cout << "[ LATENCY  ] ping after a long reply of its own, behind short lines: " << seconds << " s" << std::endl;
  // A second of lines (20 passes), the line in progress, and the ping's own
  // passes; behind every line queued during the reply it waited some 9 s.
  EXPECT_LT(seconds, 3.0);
  EXPECT_FALSE(server_->waitForExit(0ms));
}

// The town crier's announcements, "X is dead. Long live Y!", as the pairs
// (X, Y) in the order heard among the lines.
std::vector<std::pair<std::u16string, std::u16string>> crownChanges(const std::vector<std::u16string>& lines) {
  static constexpr std::u16string_view DEAD = u" is dead. Long live ";
  std::vector<std::pair<std::u16string, std::u16string>> changes;
  for (const std::u16string& line : lines) {
    const size_t at = line.find(DEAD);
    if (at == std::u16string::npos || !line.ends_with(u"!")) continue;
    changes.emplace_back(line.substr(0, at), line.substr(at + DEAD.size(), line.size() - at - DEAD.size() - 1));
  }
  return changes;
}

// One player crowns in a loop, as king and queen in turn so that every
// crowning is announced: the announcements count against that player's
// share, so another player's line and the administrator's reach a reading
// client behind a few lines (those handed out while the server handles the
// crownings read before them), not behind every crowning made meanwhile (one
// line goes out a pass, up to 32 crownings a pass come in). An
// administrator's text refused for room is answered.
TEST_F(ServerFloodTest, CrowningInALoopDelaysNeitherOthersNorTheAdministrator) {
  start();
  auto crowner = player(u"crowner", u"Crowner");
  auto other = player(u"other", u"Other");
  Reader reader(player(u"reader", u"Reader"));
  auto admin = std::make_unique<Client>(server_->port());
  ASSERT_TRUE(login(*admin, ADMIN, ADMIN_PASSWORD));
  ASSERT_TRUE(createHero(*admin, u"Overlord"));

  std::atomic<bool> stop{false};
  std::thread crowning([&] {
    std::string burst;
    for (int i = 0; i < 200; ++i) {
      burst += Protocol::encode(i % 2 ? u"<msg id=\"herocrown\" female=\"true\"/>" : u"<msg id=\"herocrown\"/>");
    }
    while (!stop && crowner->sendBytes(burst)) std::this_thread::sleep_for(100ms);
  });
  // The loop is in full swing once twenty of its announcements were heard:
  // crownings come in far faster than lines go out, so without their
  // announcements told together hundreds would wait by then. A busy machine
  // makes both slow, hence the long wait.
  const auto announced = [&] { return crownChanges(reader.heard()).size(); };
  for (const auto end = std::chrono::steady_clock::now() + 180s;
       announced() < 20 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(announced(), 20u) << "the crowning loop was not announced";
  const std::vector<std::u16string> lines{u"from another player", u"from the administrator"};
  const size_t before = reader.heard().size();
  other->send(u"broadcast", {{u"message", lines[0]}, {u"level", u"1"}});
  admin->send(u"broadcast", {{u"message", lines[1]}, {u"level", u"1"}});
  ASSERT_TRUE(reader.hears(lines, 120s)) << "a line was lost";
  // Counted in lines heard ahead of them, not in seconds, so that the slower
  // passes of a busy machine do not count.
  const std::vector<std::u16string> heard = reader.heard();
  size_t ahead = 0;
  for (const std::u16string& line : lines) {
    const auto at = std::find(heard.begin() + static_cast<std::ptrdiff_t>(before), heard.end(), line);
    ahead = std::max(ahead, static_cast<size_t>(at - heard.begin()) - before);
  }
  std::cout << "[ LATENCY  ] lines heard behind a crowning loop, after " << ahead << " other lines" << std::endl;
  EXPECT_LE(ahead, 40u) << "the crowning's announcements kept the lines far behind";

  // The notices' room holds 1,000 texts, and one goes out a pass: notices
  // sent until one is refused fill it, and the administrator is told.
  std::string burst;
  for (size_t i = 0; i < 200; ++i) burst += Protocol::encode(u"<msg id=\"broadcast\" level=\"1\" message=\"notice\"/>");
  std::optional<std::u16string> refused;
  for (const auto end = std::chrono::steady_clock::now() + 120s; !refused && std::chrono::steady_clock::now() < end;) {
    ASSERT_TRUE(admin->sendBytes(burst));
    // What has come meanwhile (the notices come back too, one a pass).
    for (std::optional<Message> message; !refused && (message = admin->receive(u"broadcast", 10ms));) {
      refused = message->attribute(u"error");
    }
  }
  EXPECT_EQ(refused, std::u16string(Chat::BUSY)) << "a refused text of the administrator went unanswered";
  EXPECT_GE(reader.received(), 20u);
  // The crowner waits in a full TCP window; ending the server ends its sends.
  stop = true;
  server_->signal(SIGKILL);
  crowning.join();
}

// Three players chat every 30 ms while the crown changes hands: a player's
// crowning followed, once it is handled (its announcement still waits behind
// the lines), by the administrator's, by the administrator's /ban of the new
// king, and a crowning right after the player's share is full. Every reader hears the changes in order, each
// announcement starting from the ruler the one before named, and the last
// names the ruler who rules.
TEST_F(ServerFloodTest, TheCrierTellsTheChangesInOrderWhileOthersChat) {
  start();
  auto pete = player(u"pete", u"Pete0");
  auto filler = player(u"filler", u"Filler");
  Reader reader(player(u"reader", u"Reader"));
  auto admin = std::make_unique<Client>(server_->port());
  ASSERT_TRUE(login(*admin, ADMIN, ADMIN_PASSWORD));
  ASSERT_TRUE(createHero(*admin, u"Overlord"));
  std::vector<std::unique_ptr<Client>> talkers;
  std::vector<std::unique_ptr<Chatter>> chatters;
  for (int i = 0; i < 3; ++i) {
    talkers.push_back(player(u"talker" + Text::toText(int64_t{i}), u"T" + Text::toText(int64_t{i})));
    chatters.push_back(std::make_unique<Chatter>(*talkers.back(), u"talk ", 30ms));
  }
  std::this_thread::sleep_for(1s);  // the players' lines fill their shares

  const std::string crown = Protocol::encode(u"<msg id=\"herocrown\"/>");
  // Pete's crowning, handled once the ping sent after it is answered.
  const auto peteCrowns = [&] {
    pete->sendBytes(crown);
    EXPECT_TRUE(served(*pete, 20s)) << "Pete's crowning was not handled";
  };
  struct Step {
    const char* what;
    std::function<void()> act;
    std::u16string ruler;
  };
  const std::vector<Step> steps{
      {"a crowning, then the administrator's",
       [&] {
         peteCrowns();
         admin->sendBytes(crown);
       },
       u"King Overlord"},
      {"a crowning, then /ban of the new king",
       [&] {
         peteCrowns();
         admin->send(u"broadcast", {{u"message", u"/ban Pete0"}, {u"level", u"1"}});
       },
       u"King Mercen"},
      {"a crowning right after a full share of lines",
       [&] {
         std::string burst;
         for (int i = 0; i < 10; ++i) burst += Protocol::encode(u"<msg id=\"broadcast\" level=\"1\" message=\"mine\"/>");
         filler->sendBytes(burst + crown);
         EXPECT_EQ(refusal(*filler), std::u16string(Chat::BUSY)) << "the share was not full";
       },
       u"King Filler"},
  };
  std::u16string ruler = u"King Mercen";
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const size_t before = crownChanges(reader.heard()).size();
    step.act();
    std::vector<std::pair<std::u16string, std::u16string>> changes;
    const auto end = std::chrono::steady_clock::now() + 20s;
    do {
      std::this_thread::sleep_for(50ms);
      changes = crownChanges(reader.heard());
    } while ((changes.empty() || changes.back().second != step.ruler) && std::chrono::steady_clock::now() < end);
    ASSERT_GT(changes.size(), before) << "nothing was announced";
    EXPECT_EQ(changes.back().second, step.ruler) << "the last announcement names another ruler";
    for (size_t i = before; i < changes.size(); ++i) {
      const auto& [from, to] = changes[i];
      EXPECT_EQ(from, ruler) << "told out of order: " << Text::toUtf8(from) << " is dead, long live " << Text::toUtf8(to);
      ruler = to;
    }
    ruler = step.ruler;
  }
  for (auto& chatter : chatters) chatter->stop();
  EXPECT_FALSE(server_->waitForExit(0ms));
}

// A player chats ten short lines a second while a reader loads a reply of
// its own of 60,000 units (three seconds of writing at the default block
// size): the thirty lines handed out meanwhile take a few blocks, so the
// reader hears every line, as a client that only reads does.
TEST_F(ServerFloodTest, AReaderHearsEveryLineBehindALongReplyOfItsOwn) {
  start();
  auto talker = player(u"talker", u"Talker");
  Reader listener(player(u"listener", u"Listener"));
  auto loader = loaderWith(60000);
  ASSERT_FALSE(HasFailure());
  Reader reader(std::move(loader));

  Chatter chatter(*talker, u"line ", 100ms);
  std::this_thread::sleep_for(500ms);
  reader.client().send(u"dataload", {{u"type", u"statistics"}});
  std::this_thread::sleep_for(4s);  // the reply is out after some three seconds
  chatter.stop();
  std::vector<std::u16string> lines;
  for (int64_t n = 0; n < chatter.sent(); ++n) lines.push_back(u"line " + Text::toText(n));
  EXPECT_TRUE(listener.hears(lines)) << "a client that only reads missed a line";
  EXPECT_TRUE(reader.hears(lines)) << "a line was missed behind the reader's own reply";
  const std::vector<std::u16string> heard = reader.heard();
  EXPECT_EQ(std::count_if(heard.begin(), heard.end(), [](const std::u16string& line) { return line.starts_with(u"line "); }),
            chatter.sent());
  reader.stop();
  EXPECT_TRUE(served(reader.client()));
  EXPECT_FALSE(server_->waitForExit(0ms));
}

// A client with a small receive buffer reads one message every 200 ms while
// another player chats lines of some 4 KB, so its bytes wait in the kernels'
// buffers. It sends a login with a wrong password and goes on sending, a
// message every 50 ms: the error still reaches it, and the connection closes
// after it, whatever the client sent meanwhile.
TEST_F(ServerFloodTest, ASlowReaderThatKeepsSendingGetsItsRefusedLoginAnswered) {
  start();
  auto talker = player(u"talker", u"Talker");
  {
    Client owner(server_->port());
    ASSERT_TRUE(createAccount(owner, u"taken", u"secret"));
  }
  Client slow(server_->port(), 4096);
  slow.send(u"sesinit", {});
  ASSERT_TRUE(slow.receive(u"sesinit"));
  Chatter chatter(*talker, std::u16string(4000, u'c'), 100ms);
  std::this_thread::sleep_for(1s);  // the kernels' buffers fill
  slow.send(u"seslogin", {{u"username", u"taken"}, {u"password", u"wrong"}, {u"version", u"2.0"}});
  std::optional<Message> reply;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!reply && std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 4; ++i) {
      slow.send(u"ping", {});
      std::this_thread::sleep_for(50ms);
    }
    const std::optional<Message> message = slow.receive(10ms);
    if (message && message->id() == u"seslogin") {
      reply = message;
    } else if (slow.closedByPeer()) {
      break;  // closed before the reply came
    }
  }
  chatter.stop();
  ASSERT_TRUE(reply) << "the connection closed before the error reply came";
  EXPECT_TRUE(reply->attribute(u"error"));
  EXPECT_TRUE(slow.waitClosed(20s)) << "not closed after the error reply";
  EXPECT_FALSE(server_->waitForExit(0ms));
}

// The memory a hostile connection can make the server hold, with exact
// malloc accounting: each scenario uses 8 such connections and holds the
// growth to a generous ceiling per connection (the measured figures are
// printed for the record). A connection's own replies are bounded at some
// 4 MiB; what it holds of broadcasts or of an unfinished message at about
// 1 MiB.
constexpr int HOSTILE = 8;
constexpr int64_t CEILING_KIB_PER_CONNECTION = 12 * 1024;
constexpr int64_t SMALL_CEILING_KIB_PER_CONNECTION = 4 * 1024;

// Connections that never read nor log in, each opened between two chat lines
// so that each holds texts of its own; then a line of 520,000 raw bytes (far
// beyond the longest line, refused), while players flood the longest lines.
TEST_F(ServerFloodTest, MemoryOfConnectionsThatNeverReadBroadcasts) {
  startExact();
  auto pinger = player(u"pinger", u"Pinger");
  std::vector<std::unique_ptr<Client>> talkers;
  for (int i = 0; i < 2; ++i) talkers.push_back(player(u"talker" + Text::toText(int64_t{i}), u"T" + Text::toText(int64_t{i})));
  const int64_t before = residentKiB();
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < HOSTILE; ++i) {
    silent.push_back(std::make_unique<Client>(server_->port(), 4096));
    for (auto& talker : talkers) talker->sendBytes(rawHighChat(LONGEST_RAW_HIGH));
    ASSERT_TRUE(served(*pinger));
  }
  talkers.front()->sendBytes(rawHighChat(520000));
  std::atomic<bool> stop{false};
  std::vector<std::thread> floods;
  for (auto& talker : talkers) {
    floods.emplace_back([&stop, client = talker.get()] {
      const std::string line = rawHighChat(LONGEST_RAW_HIGH);
      while (!stop && client->sendBytes(line)) std::this_thread::sleep_for(5ms);
    });
  }
  std::this_thread::sleep_for(4s);
  stop = true;
  for (std::thread& flood : floods) flood.join();
  EXPECT_TRUE(served(*pinger));
  EXPECT_LT(report("8 connections that never read, holding broadcasts", before),
            HOSTILE * SMALL_CEILING_KIB_PER_CONNECTION);
}

// Players that never read and loop a save that fails (a hero name another
// holds), each answered with a short error: each is closed once its replies
// fill its bound. Half as many connections, as each takes some ten thousand
// requests to fill its bound.
TEST_F(ServerFloodTest, MemoryOfSmallFailingRepliesNeverRead) {
  startExact();
  auto owner = player(u"owner", u"Arthur");
  std::vector<std::unique_ptr<Client>> hostile;
  for (int i = 0; i < HOSTILE / 2; ++i) {
    const std::u16string name = u"mallory" + Text::toText(int64_t{i});
    hostile.push_back(std::make_unique<Client>(server_->port(), 4096));
    ASSERT_TRUE(createAndLogin(*hostile.back(), name, name));
    ASSERT_TRUE(createHero(*hostile.back(), u"M" + name));
  }
  const int64_t before = residentKiB();
  std::string burst;
  for (int k = 0; k < 100; ++k) burst += Protocol::encode(u"<msg id=\"herosave\"><hero name=\"Arthur\"/></msg>");
  std::atomic<int> closed{0};
  std::vector<std::thread> floods;
  for (auto& client : hostile) {
    floods.emplace_back([&, c = client.get()] {
      const auto end = std::chrono::steady_clock::now() + 60s;
      while (c->sendBytes(burst) && std::chrono::steady_clock::now() < end) {
      }
      ++closed;
    });
  }
  for (std::thread& flood : floods) flood.join();
  EXPECT_TRUE(served(*owner));
  const int64_t growth = report("4 players looping a failing save, never reading", before);
  EXPECT_EQ(closed, HOSTILE / 2);
  EXPECT_LT(growth, HOSTILE / 2 * CEILING_KIB_PER_CONNECTION);
}

// Connections that each send all but the end of a message as long as the
// limit allows, and stay.
TEST_F(ServerFloodTest, MemoryOfUnfinishedMessages) {
  startExact();
  auto pinger = player(u"pinger", u"Pinger");
  const int64_t before = residentKiB();
  std::string unfinished = "<msg id=\"ping\" x=\"";
  unfinished += std::string(size_t(Protocol::DEFAULT_MSG_BUF_SIZE) - unfinished.size() - 1024, 'u');
  std::string bytes;  // every chunk announces more to come
  for (size_t at = 0; at < unfinished.size(); at += Protocol::CHUNK_SIZE) {
    bytes += Protocol::MORE_CHUNKS;
    bytes += unfinished.substr(at, Protocol::CHUNK_SIZE);
  }
  bytes.resize(bytes.size() - bytes.size() % (Protocol::CHUNK_SIZE + 1));  // whole chunks only
  std::vector<std::unique_ptr<Client>> hostile;
  for (int i = 0; i < HOSTILE; ++i) {
    hostile.push_back(std::make_unique<Client>(server_->port(), 4096));
    ASSERT_TRUE(hostile.back()->sendBytes(bytes));
  }
  // A pass reads 8 KiB of each: the last bytes are read some 6.5 s after the first.
  std::this_thread::sleep_for(8s);
  EXPECT_TRUE(served(*pinger));
  for (auto& client : hostile) EXPECT_TRUE(client->staysQuiet(10ms));
  EXPECT_LT(report("8 connections holding an unfinished message", before),
            HOSTILE * SMALL_CEILING_KIB_PER_CONNECTION);
}

// The tree of the message being handled, with the default allocator: the
// server builds the whole element tree of a message before it looks at the
// session. The most elements a message under the limit holds is an element
// every three bytes ("<a>", each inside the one before; the nesting is
// refused only once the tree is built). Two connections that never log in
// each send one: messages are handled one at a time, so the growth is about
// one tree, not one per connection.
TEST_F(ServerFloodTest, MemoryOfTheMessageBeingHandled) {
  start();
  auto pinger = player(u"pinger", u"Pinger");
  std::string text = "<msg id=\"ping\">";
  while (text.size() + 3 <= size_t(Protocol::DEFAULT_MSG_BUF_SIZE)) text += "<a>";
  const std::string bytes = frameRaw(text);
  const int64_t before = residentKiB();
  std::vector<std::unique_ptr<Client>> senders;
  for (int i = 0; i < 2; ++i) {
    senders.push_back(std::make_unique<Client>(server_->port()));
    ASSERT_TRUE(senders.back()->sendBytes(bytes));
  }
  // Some 6.5 s to read each (8 KiB a pass); the unreadable tree closes it.
  for (auto& sender : senders) EXPECT_TRUE(sender->waitClosed(60s));
  EXPECT_TRUE(served(*pinger));
  // About 100 MiB for one tree of 350,000 elements in a release build.
  EXPECT_LT(report("2 connections each sending a message of 350,000 nested elements", before), 400 * 1024);
}

}  // namespace
