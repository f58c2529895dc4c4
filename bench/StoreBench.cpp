// Throughput of the store's two most frequent writes: a highscore added to a
// full list, and a hero of about 10 KiB saved. Each iteration also writes the
// same text to a file beside the store's with the store's whole-file writer,
// timed on its own (counter write_share: that write's time over the
// operation's), so that both see the same disk at the same moment.
//
// The store runs at the server's default threshold (ERROR), at which every
// saved file is also copied into the log.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Database.hpp"
#include "libs/quorl/util/Debugger.hpp"
#include "libs/quorl/util/FileManager.hpp"
#include "libs/quorl/util/SecureHash.hpp"
#include "libs/quorl/util/Text.hpp"
#include "libs/quorl/xml/XMLNode.hpp"
#include "libs/quorl/xml/XMLTree.hpp"

using libs::quorl::util::Debugger;
using libs::quorl::util::FileManager;
using libs::quorl::util::SecureHash;
using libs::quorl::util::Text;
using libs::quorl::xml::XMLNode;
using libs::quorl::xml::XMLTree;

namespace {

// A store opened in a fresh temporary directory, removed at the end.
class BenchStore {
 public:
  BenchStore() {
    std::string pattern = (std::filesystem::temp_directory_path() / "store-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
    Debugger::setDebugLevel(Debugger::ERROR);
    store_ = Database::open(nullptr, {}, root()).store;
    if (!store_) std::abort();
    user_ = store_->UserCreate(u"player", SecureHash::createHash(std::u16string(u"pw")), u"2.0");
  }
  ~BenchStore() {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::u16string root() const { return Text::fromUtf8(dir_.string() + "/"); }
  Database& store() { return *store_; }
  const std::shared_ptr<XMLNode>& user() const { return user_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<Database> store_;
  std::shared_ptr<XMLNode> user_;
};

// A full list (HIGHSCORES entries, scores 1000, 990, ...); every addition
// ranks in the middle, so it is inserted, the last entry dropped and the file
// rewritten.
void fillScores(BenchStore& b) {
  for (int32_t i = 0; i < Database::HIGHSCORES; ++i) {
    b.store().HighscoreAdd(b.user(), u"Hero" + Text::toText(i), 100 + i, 1000 - 10 * i, i % 2 == 0);
  }
}

// Times op (the benchmark's time) and a write of text to path (the counter).
void timeWithWrite(benchmark::State& state, const std::function<void()>& op, const std::u16string& path,
                   const std::function<std::u16string()>& text) {
  using Clock = std::chrono::steady_clock;
  double opSeconds = 0, writeSeconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    op();
    auto t1 = Clock::now();
    std::u16string written = text();
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(FileManager::writeFile(path, written));
    auto t3 = Clock::now();
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    opSeconds += seconds;
    writeSeconds += std::chrono::duration<double>(t3 - t2).count();
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["write_share"] = opSeconds > 0 ? writeSeconds / opSeconds : 0;
}

void BM_HighscoreAddToFullList(benchmark::State& state) {
  BenchStore b;
  fillScores(b);
  int32_t turns = 1000000000;  // fewer turns each time: always inserted
  timeWithWrite(
      state, [&] { b.store().HighscoreAdd(b.user(), u"Newcomer", --turns, 500, false); }, b.root() + u"copy.xml",
      [&] { return b.store().HighscoreList(); });
}
BENCHMARK(BM_HighscoreAddToFullList)->UseManualTime();

// A hero of about 10 KiB of XML text: a root with inventory items.
XMLTree makeHero() {
  auto hero = std::make_shared<XMLNode>(std::u16string(u"hero"));
  hero->addAttribute(u"name", std::u16string(u"Ayla"));
  hero->addAttribute(u"level", std::u16string(u"42"));
  auto bag = std::make_shared<XMLNode>(std::u16string(u"inventory"));
  for (int i = 0; i < 210; ++i) {
    auto item = std::make_shared<XMLNode>(std::u16string(u"item"));
    item->addAttribute(u"id", Text::toText(i));
    item->addAttribute(u"kind", std::u16string(u"sword"));
    item->addAttribute(u"charges", Text::toText(i * 7));
    bag->addChild(item);
  }
  hero->addChild(bag);
  return XMLTree(hero);
}

void BM_HeroSave10KiB(benchmark::State& state) {
  BenchStore b;
  XMLTree hero = makeHero();
  auto entry = b.store().HeroCreate(b.user(), &hero);
  state.counters["bytes"] = static_cast<double>(hero.toString().size());
  timeWithWrite(
      state, [&] { b.store().HeroSave(b.user(), entry, &hero); }, b.root() + u"copy.xml",
      [&] { return hero.toString(); });
}
BENCHMARK(BM_HeroSave10KiB)->UseManualTime();

}  // namespace
