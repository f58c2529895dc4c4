// The store's opening: a store of 20,000 accounts with 7 files each (the user
// record, a hero and the five data files), 40 accounts a day over 500 days,
// and a highscore list, opened and closed again. The opening reads every
// user record and hero, removes temporary files of interrupted writes and
// flushes the file system; the files are in the page cache (warm cache). As
// in the server, the store is the working directory.
//
// The store is made once per run in a temporary directory, or, when the
// variable STORE_OPEN_BENCH_DIR names a directory, in that directory, which is
// then kept and reused by later runs (so that builds of several versions open
// the very same files, side by side). The file system is flushed before each
// timed opening, outside the time, so that what other programs wrote
// meanwhile does not enter the figure; the opening's own flush then finds
// little to write.
//
// One opening per repetition: run it with --benchmark_repetitions=N. The
// second benchmark opens the same store by its absolute path.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "Database.hpp"
#include "libs/quorl/util/Debugger.hpp"
#include "libs/quorl/util/Text.hpp"

using libs::quorl::util::Debugger;
using libs::quorl::util::Text;

namespace {

constexpr int ACCOUNTS = 20000;
constexpr int ACCOUNTS_A_DAY = 40;
// Written last: a directory that holds it holds a whole store.
constexpr std::string_view COMPLETE_MARK = "store-open-bench-complete";

void put(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

// The date n days after 1 January 2024, as YYYYMMDD (months of 28 days are
// enough for distinct directories).
std::string dateOf(int day) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d%02d%02d", 2024 + day / (12 * 28), 1 + day / 28 % 12, 1 + day % 28);
  return text;
}

std::string heroOf(int n) {
  std::string hero = "<hero name=\"Hero" + std::to_string(n) + "\" level=\"" + std::to_string(n % 50) +
                     "\" female=\"" + (n % 2 ? "true" : "false") + "\">\n  <inventory>\n";
  for (int i = 0; i < 12; ++i) {
    hero += "    <item id=\"" + std::to_string(i) + "\" kind=\"sword\" charges=\"" + std::to_string(i * 7) + "\"/>\n";
  }
  return hero + "  </inventory>\n</hero>\n";
}

// Fills dir with the store described above.
void makeStore(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  const std::string password = "0123456789abcdef0123456789abcdef01234567";
  for (int n = 0; n < ACCOUNTS; ++n) {
    const std::string date = dateOf(n / ACCOUNTS_A_DAY);
    char rest[16];
    std::snprintf(rest, sizeof rest, "T%02d%02d%02dM%03d", n % ACCOUNTS_A_DAY % 24, n % 60, n % 60, n % 1000);
    const std::string id = date + rest;
    const fs::path account = dir / date.substr(0, 4) / date.substr(4, 2) / date.substr(6, 2) / rest;
    fs::create_directories(account);
    const std::string name = (n == 0 ? std::string("admin") : "player" + std::to_string(n));
    put(account / "userdata.xml",
        "<user userid=\"" + id + "\" username=\"" + name + "\" password=\"" + password + "\"/>\n");
    put(account / "herodata.xml", heroOf(n));
    for (const char* file : {"singletons.xml", "achievements.xml", "highscores.xml", "keyconfig.xml"}) {
      put(account / file, "<list name=\"data\">\n  <entry key=\"a\" value=\"1\"/>\n</list>\n");
    }
    put(account / "statistics.xml", "<statistics games=\"" + std::to_string(n % 97) + "\" deaths=\"3\"/>\n");
  }
  std::string scores = "<list name=\"Highscore list\">\n";
  for (int i = 0; i < 100; ++i) {
    scores += "  <highscore userid=\"" + dateOf(0) + "T000000M000\" name=\"Hero0\" turns=\"" + std::to_string(100 + i) +
              "\" score=\"" + std::to_string(1000 - i) + "\" female=\"false\"/>\n";
  }
  put(dir / "scores.xml", scores + "</list>\n");
  put(dir / COMPLETE_MARK, "");
}

// The store's directory for this run; removed at the end unless it was given.
class StoreDirectory {
 public:
  StoreDirectory() {
    if (const char* given = std::getenv("STORE_OPEN_BENCH_DIR"); given && *given) {
      dir_ = given;
      keep_ = true;
      std::filesystem::create_directories(dir_);
    } else {
      std::string pattern = (std::filesystem::temp_directory_path() / "store-open-bench-XXXXXX").string();
      if (!::mkdtemp(pattern.data())) std::abort();
      dir_ = pattern;
    }
    if (!std::filesystem::exists(dir_ / COMPLETE_MARK)) makeStore(dir_);
  }
  ~StoreDirectory() {
    if (!keep_) std::filesystem::remove_all(dir_);
  }
  StoreDirectory(const StoreDirectory&) = delete;
  StoreDirectory& operator=(const StoreDirectory&) = delete;

  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
  bool keep_ = false;
};

void flush(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) std::abort();
  ::syncfs(fd);
  ::close(fd);
}

// Times openings of the store at root; with an empty root the store is the
// working directory, as in the server.
void timeOpenings(benchmark::State& state, const StoreDirectory& store, const std::u16string& root) {
  Debugger::setDebugLevel(Debugger::ERROR);
  // The first opening of a fresh store writes the administrator's files; it
  // and the reads that fill the cache are not timed.
  static const bool warm = Database::open(nullptr, {}, root).store != nullptr;
  if (!warm) std::abort();
  size_t users = 0;
  for (auto _ : state) {
    state.PauseTiming();
    flush(store.path());
    state.ResumeTiming();
    std::unique_ptr<Database> opened = Database::open(nullptr, {}, root).store;
    if (!opened) std::abort();
    users = static_cast<size_t>(opened->getUserList()->countChildren());
    opened.reset();
  }
  state.counters["accounts"] = static_cast<double>(users);
}

StoreDirectory& benchStore() {
  static StoreDirectory store;
  return store;
}

void BM_OpenStore20000Accounts(benchmark::State& state) {
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(benchStore().path());
  timeOpenings(state, benchStore(), u"");
  std::filesystem::current_path(previous);
}
BENCHMARK(BM_OpenStore20000Accounts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The same store named by its absolute path: longer paths to look up.
void BM_OpenStore20000AccountsByAbsolutePath(benchmark::State& state) {
  timeOpenings(state, benchStore(), Text::fromUtf8(benchStore().path().string() + "/"));
}
BENCHMARK(BM_OpenStore20000AccountsByAbsolutePath)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
