// Cost of FileManager's crash-safe whole-file write (temporary file, flush to
// disk, rename) against the same write and rename without the flush.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "libs/quorl/util/FileManager.hpp"
#include "libs/quorl/util/Text.hpp"

using libs::quorl::util::FileManager;
using libs::quorl::util::Text;

namespace {

// A scratch directory beside the build (on the disk the data would live on,
// not a memory file system), removed afterwards.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (std::filesystem::current_path() / "bench-files-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A user file of the store is a few kilobytes of XML.
std::string content(int64_t size) { return std::string(static_cast<size_t>(size), 'x'); }

void BM_WriteFile(benchmark::State& state) {
  ScratchDirectory dir;
  std::u16string path = Text::fromUtf8(dir.path() + "/userdata.xml");
  std::u16string text = Text::fromUtf8(content(state.range(0)));
  for (auto _ : state) {
    if (!FileManager::writeFile(path, text, true)) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_WriteFile)->Arg(2048)->Arg(65536)->Unit(benchmark::kMicrosecond);

void BM_WriteAndRenameWithoutFlush(benchmark::State& state) {
  ScratchDirectory dir;
  std::string target = dir.path() + "/userdata.xml";
  std::string temporary = dir.path() + "/.tmp";
  std::string bytes = content(state.range(0));
  for (auto _ : state) {
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ok = fd >= 0 && ::close(fd) == 0 && ok && ::rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_WriteAndRenameWithoutFlush)->Arg(2048)->Arg(65536)->Unit(benchmark::kMicrosecond);

}  // namespace
