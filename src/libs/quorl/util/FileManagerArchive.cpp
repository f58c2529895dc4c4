// FileManager's ZIP extraction (libzip). The local file operations are in
// FileManager.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/quorl/util/FileManager.hpp"
#include "libs/quorl/util/FileManagerSupport.hpp"
#include "libs/quorl/util/Text.hpp"

namespace libs::quorl::util {

namespace {

using fileio::Descriptor;
using fileio::resolve;
using fileio::writeAll;

struct ZipDiscarder {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// An entry of an archive, checked: the components of its path below the
// destination and whether it is a directory.
struct ZipEntry {
  std::vector<std::string> parts;
  bool directory;
};

// Checks an entry's name and kind. None for a name that is not valid UTF-8,
// is absolute, has a ".." component or names the destination itself as a
// file, and for a link.
std::optional<ZipEntry> checkEntry(zip_t* archive, zip_uint64_t index) {
  const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
  if (!raw) return std::nullopt;
  std::string name(raw);
  if (name.empty() || name.front() == '/' || Text::toUtf8(Text::fromUtf8(name)) != name) return std::nullopt;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return std::nullopt;
  if (system == ZIP_OPSYS_UNIX && S_ISLNK(static_cast<mode_t>(attributes >> 16))) return std::nullopt;
  ZipEntry entry{{}, name.back() == '/'};
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = std::min(name.find('/', start), name.size());
    std::string part = name.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") entry.parts.push_back(std::move(part));
    start = end + 1;
  }
  if (!entry.directory && entry.parts.empty()) return std::nullopt;
  return entry;
}

// Opens, creating it when missing, the directory below root named by parts.
// Links are never followed, so the result lies inside root.
Descriptor openBelow(int root, const std::vector<std::string>& parts, size_t count) {
  std::optional<Descriptor> current;
  current.emplace(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (size_t i = 0; i < count && current->valid(); ++i) {
    const char* part = parts[i].c_str();
    if (::mkdirat(current->get(), part, 0777) != 0 && errno != EEXIST) return Descriptor(-1);
    int next = ::openat(current->get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    current.emplace(next);
  }
  return std::move(*current);
}

// A new, empty file beside an entry's target, removed again unless it has
// been renamed over the target.
class TemporaryEntryFile {
 public:
  explicit TemporaryEntryFile(int directory) : directory_(directory) {
    if (auto made = fileio::createTemporary(directory, "")) {
      name_ = std::move(made->first);
      file_.emplace(std::move(made->second));
    }
  }
  ~TemporaryEntryFile() {
    if (file_) file_->close();
    if (!name_.empty()) ::unlinkat(directory_, name_.c_str(), 0);
  }
  TemporaryEntryFile(const TemporaryEntryFile&) = delete;
  TemporaryEntryFile& operator=(const TemporaryEntryFile&) = delete;

  bool valid() const { return file_.has_value(); }
  int get() const { return file_->get(); }

  // Closes the file and renames it over target, replacing whatever file or
  // link was there (a link itself, never what it leads to).
  bool commit(const std::string& target) {
    if (!file_->close() || ::renameat(directory_, name_.c_str(), directory_, target.c_str()) != 0) return false;
    name_.clear();
    return true;
  }

 private:
  const int directory_;
  std::optional<Descriptor> file_;  // none when it could not be made
  std::string name_;
};

// Writes the data of entry index into the file name in directory. The data
// goes to a temporary file beside it, which replaces the file only once the
// data has proved to be exactly the entry's recorded size and to match its
// CRC-32; otherwise what stood at name stays as it was and the temporary file
// is removed. No more than the recorded size is ever written.
bool extractEntry(zip_t* archive, zip_uint64_t index, int directory, const std::string& name, size_t bufferSize) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE) || !(stat.valid & ZIP_STAT_CRC)) {
    return false;
  }
  TemporaryEntryFile file(directory);
  if (!file.valid()) return false;
  std::unique_ptr<zip_file_t, ZipFileCloser> data(zip_fopen_index(archive, index, 0));
  if (!data) return false;
  std::vector<char> buffer(bufferSize);
  // libzip does not hold every entry to its recorded size (a deflated entry
  // may unpack to any size), so the reads stop there: one byte more, or the
  // data ending early, fails the entry. libzip checks the CRC-32 once the
  // data has been read to its end, except for an entry that holds no data at
  // all (a stored empty one): it reads as empty unchecked, so an empty
  // entry's recorded CRC-32 must be that of no data, 0.
  zip_uint64_t left = stat.size;
  for (;;) {
    size_t wanted = left == 0 ? 1 : static_cast<size_t>(std::min<zip_uint64_t>(left, buffer.size()));
    zip_int64_t n = zip_fread(data.get(), buffer.data(), wanted);
    if (n < 0) return false;
    if (n == 0) break;
    if (left == 0) return false;
    if (!writeAll(file.get(), buffer.data(), static_cast<size_t>(n))) return false;
    left -= static_cast<zip_uint64_t>(n);
    FileManager::bytesExtracted.fetch_add(n);
  }
  return left == 0 && (stat.size != 0 || stat.crc == 0) && zip_fclose(data.release()) == 0 && file.commit(name);
}

}  // namespace

bool FileManager::extractZip(const std::optional<std::u16string>& archive,
                             const std::optional<std::u16string>& destination) {
  bytesExtracted.store(0);
  if (!archive || !destination) return false;
  if (!fileExists(*destination)) createDirectory(*destination);
  if (!fileExists(*destination)) return false;
  std::optional<std::string> root = resolve(*destination, false);
  if (!root || archive->find(u'\0') != std::u16string::npos) return false;

  int error = 0;
  std::unique_ptr<zip_t, ZipDiscarder> zip(zip_open(Text::toUtf8(*archive).c_str(), ZIP_RDONLY, &error));
  if (!zip) return false;
  zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  if (count < 0) return false;
  // Every name is checked before anything is written, so a hostile archive
  // leaves no trace.
  std::vector<ZipEntry> entries;
  for (zip_int64_t i = 0; i < count; ++i) {
    std::optional<ZipEntry> entry = checkEntry(zip.get(), static_cast<zip_uint64_t>(i));
    if (!entry) return false;
    entries.push_back(std::move(*entry));
  }
  Descriptor top(::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid()) return false;
  for (size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& entry = entries[i];
    size_t directories = entry.directory ? entry.parts.size() : entry.parts.size() - 1;
    Descriptor directory = openBelow(top.get(), entry.parts, directories);
    if (!directory.valid()) return false;
    if (!entry.directory && !extractEntry(zip.get(), i, directory.get(), entry.parts.back(), BUFFER_SIZE)) return false;
  }
  return true;
}

}  // namespace libs::quorl::util
