/*
 * Provides the store's file access on the local disk. One process-wide LocalFileSystem forwards
 * mostly to FileManager and adds the UTF-8 conversion, an append handle over a raw descriptor, a
 * three-way presence check and a write result that tells a durable write from an unsynced one.
 * directoryOf is a pure path helper.
 */
#include "StoreFileSystem.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <utility>

#include "libs/quorl/util/FileManager.hpp"
#include "libs/quorl/util/Text.hpp"

using libs::quorl::util::FileManager;
using libs::quorl::util::Text;

namespace {

class LocalAppendFile final : public StoreFileSystem::AppendFile {
 public:
  explicit LocalAppendFile(int fd) : fd_(fd) {}
  ~LocalAppendFile() override { close(); }
  LocalAppendFile(const LocalAppendFile&) = delete;
  LocalAppendFile& operator=(const LocalAppendFile&) = delete;

  // write may accept fewer bytes than asked, so the loop writes the rest. EINTR is retried. Any
  // other failure, or a write of zero bytes, returns false; after close, fd_ is -1 and append
  // fails with EBADF.
  bool append(std::string_view bytes) override {
    if (fd_ < 0) {
      errno = EBADF;
      return false;
    }
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // close can be called more than once. fd_ becomes -1 before the result is known, so a failed
  // close is not retried, and the destructor ignores the result.
  bool close() override {
    if (fd_ < 0) return true;
    return ::close(std::exchange(fd_, -1)) == 0;
  }

 private:
  int fd_;
};

class LocalFileSystem final : public StoreFileSystem {
 public:
  std::optional<std::u16string> readFile(std::u16string_view path) override { return FileManager::readFile(path); }

  Change writeFile(std::u16string_view path, std::u16string_view text) override {
    const std::string bytes = Text::toUtf8(std::u16string(text));
    const std::span<const uint8_t> span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (FileManager::writeBinaryFile(path, span)) return Change::Durable;
    // Only on failure: the rename may have happened with just the directory's
    // sync failing, and then the file holds the new text.
    const int error = errno;
    const std::optional<FileManager::Bytes> held = FileManager::readBinaryFile(path);
    errno = error;
    // Unsynced only when the file reads back byte for byte as the new text; None when it holds
    // other text or cannot be read.
    return held && std::equal(held->begin(), held->end(), span.begin(), span.end()) ? Change::Unsynced : Change::None;
  }

  std::unique_ptr<AppendFile> openAppend(std::u16string_view path) override {
    const std::string name = Text::toUtf8(std::u16string(path));
    // O_APPEND puts each write at the end of the file, and O_CLOEXEC keeps the descriptor out of
    // child processes. A new file gets mode 0600, narrowed further by the umask. On failure the
    // function returns null and errno is left as open set it.
    int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    return std::make_unique<LocalAppendFile>(fd);
  }

  std::optional<std::vector<std::u16string>> listDirectories(std::u16string_view path) override {
    return FileManager::listDirectories(path);
  }
  std::optional<std::vector<std::u16string>> listFiles(std::u16string_view path) override {
    return FileManager::listFiles(path);
  }

  Presence presence(std::u16string_view path) override {
    // errno is cleared first so that a value left over from an earlier call is not read as the
    // stat's error; other errors, such as EACCES, give Unknown.
    errno = 0;
    if (FileManager::fileExists(path)) return Presence::Present;
    // fileExists leaves the stat's errno; none set means the path itself
    // could not be made.
    return errno == ENOENT || errno == ENOTDIR ? Presence::Absent : Presence::Unknown;
  }
  bool createDirectory(std::u16string_view path) override { return FileManager::createDirectory(path); }
  bool deleteFile(std::u16string_view path) override { return FileManager::deleteFile(path); }
  bool renameFile(std::u16string_view from, std::u16string_view to) override {
    return FileManager::renameFile(from, to);
  }
  bool deleteDirectory(std::u16string_view path) override { return FileManager::deleteDirectory(path); }

  bool syncDirectory(std::u16string_view path) override { return FileManager::syncDirectory(path); }
  bool syncFileSystem(std::u16string_view path) override { return FileManager::syncFileSystem(path); }
};

}  // namespace

std::shared_ptr<StoreFileSystem> StoreFileSystem::local() {
  // A function-local static: it is built once, thread-safely, on the first call, and every caller
  // shares it.
  static const std::shared_ptr<StoreFileSystem> system = std::make_shared<LocalFileSystem>();
  return system;
}

// "a/b/c" gives "a/b", "file" gives ".", "/file" gives "/", and "a/" gives "a".
std::u16string StoreFileSystem::directoryOf(std::u16string_view path) {
  const size_t slash = path.rfind(u'/');
  if (slash == std::u16string_view::npos) return u".";
  if (slash == 0) return u"/";
  return std::u16string(path.substr(0, slash));
}
