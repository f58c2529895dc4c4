// FileManager's local files, links and directory walks. Downloads are in
// FileManagerDownload.cpp, ZIP extraction in FileManagerArchive.cpp.
#include "libs/quorl/util/FileManager.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "libs/quorl/util/Debugger.hpp"
#include "libs/quorl/util/FileManagerSupport.hpp"
#include "libs/quorl/util/PackagedResources.hpp"
#include "libs/quorl/util/Text.hpp"

namespace libs::quorl::util {

namespace {

using fileio::Descriptor;
using fileio::resolve;
using fileio::writeAll;

// "a//b/" -> "a/b"; "/" stays.
std::u16string normalise(std::u16string_view path) {
  std::u16string out;
  out.reserve(path.size());
  for (char16_t c : path) {
    if (c == u'/' && !out.empty() && out.back() == u'/') continue;
    out.push_back(c);
  }
  if (out.size() > 1 && out.back() == u'/') out.pop_back();
  return out;
}

// The target of a path as text; absolute set: the path itself, otherwise the
// base path in front. Normalised.
std::u16string resolveText(std::u16string_view path, bool absolute) {
  return normalise(absolute ? std::u16string(path) : Debugger::getFullPath(path));
}

}  // namespace

std::optional<std::string> fileio::resolve(std::u16string_view path, bool absolute) {
  std::u16string text = resolveText(path, absolute);
  if (text.find(u'\0') != std::u16string::npos) return std::nullopt;
  return Text::toUtf8(text);
}

fileio::EntryKind fileio::kindOf(int fd, const char* name, unsigned char type) {
  struct stat st {};
  if (type == DT_UNKNOWN) {
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (!S_ISLNK(st.st_mode)) return {S_ISDIR(st.st_mode), false};
    type = DT_LNK;
  }
  if (type != DT_LNK) return {type == DT_DIR, false};
  return {::fstatat(fd, name, &st, 0) == 0 && S_ISDIR(st.st_mode), true};
}

namespace {

std::optional<struct stat> statOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

namespace {

// The name form of a whole-file write's temporary file: prefix, process id,
// "-", counter, suffix. isTemporaryName recognises exactly this form.
constexpr std::string_view TEMPORARY_PREFIX = ".tmp-";
constexpr std::string_view TEMPORARY_SUFFIX = ".part";

}  // namespace

std::optional<std::pair<std::string, fileio::Descriptor>> fileio::createTemporary(int at, const std::string& prefix) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix + std::string(TEMPORARY_PREFIX) + std::to_string(::getpid()) + "-" +
                       std::to_string(counter.fetch_add(1)) + std::string(TEMPORARY_SUFFIX);
    // With O_EXCL nothing already there is opened, a link included.
    int fd = ::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::make_pair(std::move(name), Descriptor(fd));
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

bool fileio::writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

namespace {

// Reads up to size bytes; answers how many were read, or -1 on an error.
ssize_t readUpTo(int fd, char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Opens a regular file for reading. Other kinds (directories, pipes, devices)
// are refused: reading them could fail late, never end or block forever. The
// file's size as it was opened goes to size when it is given.
Descriptor openRegular(const std::string& path, off_t* size = nullptr) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Descriptor(-1);
  if (size) *size = st.st_size;
  return fd;
}

std::optional<std::string> readWholeFile(const std::string& path) {
  off_t size = 0;
  Descriptor fd = openRegular(path, &size);
  if (!fd.valid()) return std::nullopt;
  std::string bytes;
  if (size > 0) {
    // Up to the size the file had as it was opened: a file read that far
    // needs no further read to find its end.
    bytes.resize(static_cast<size_t>(size));
    const ssize_t n = readUpTo(fd.get(), bytes.data(), bytes.size());
    if (n < 0) return std::nullopt;
    bytes.resize(static_cast<size_t>(n));
    return bytes;
  }
  // A file that tells no size (those under /proc) is read to its end.
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

// Follows a chain of links at the last component of path to the name that
// is finally written to (which need not exist yet). None for a loop.
std::optional<std::string> followLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string link(PATH_MAX, '\0');
    ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    if (n <= 0 || static_cast<size_t>(n) >= link.size()) return std::nullopt;
    link.resize(static_cast<size_t>(n));
    path = link.front() == '/' ? link : directoryOf(path) + "/" + link;
  }
  return std::nullopt;
}

// Flushes a directory's entries to disk. File systems that cannot sync a
// directory (EINVAL) keep their entries as they can.
bool syncDirectoryAt(const std::string& directory) {
  Descriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return false;
  return ::fsync(dir.get()) == 0 || errno == EINVAL;
}

// Replaces the file at path with what fill writes to the descriptor it is
// given. The content goes to a temporary file beside the target, which is
// flushed to disk and then renamed over the target, so a failure or a crash
// at any moment leaves the old file or the complete new one. An existing
// target must be writable; it keeps its permission bits. A target that is no
// regular file (a device, a pipe) is written in place.
bool replaceFile(const std::string& path, const std::function<bool(int)>& fill) {
  std::optional<std::string> file = followLinks(path);
  if (!file) return false;
  std::optional<mode_t> mode;
  struct stat st {};
  if (::stat(file->c_str(), &st) == 0) {
    Descriptor existing(::open(file->c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!existing.valid()) return false;
    if (!S_ISREG(st.st_mode)) {
      Descriptor device(::open(file->c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
      return device.valid() && fill(device.get()) && device.close();
    }
    mode = st.st_mode & 07777;
  }
  auto temporary = fileio::createTemporary(AT_FDCWD, directoryOf(*file) + "/");
  if (!temporary) return false;
  auto& [name, fd] = *temporary;
  bool written = (!mode || ::fchmod(fd.get(), *mode) == 0) && fill(fd.get()) &&
                 ::fdatasync(fd.get()) == 0 && fd.close() && ::rename(name.c_str(), file->c_str()) == 0;
  if (!written) {
    ::unlink(name.c_str());
    return false;
  }
  // The rename is a change of the directory: only once the directory has
  // reached the disk does a power loss keep the new content.
  return syncDirectoryAt(directoryOf(*file));
}

bool appendBytes(std::u16string_view path, bool absolute, const char* data, size_t size) {
  std::optional<std::string> t = resolve(path, absolute);
  if (!t) return false;
  Descriptor fd(::open(t->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  return fd.valid() && writeAll(fd.get(), data, size) && fd.close();
}

// The packaged resource that stands in for a data path: "/" + path.
std::optional<FileManager::Bytes> packagedResource(std::u16string_view path) {
  std::u16string name(1, u'/');
  name.append(path);
  return PackagedResources::get(name);
}

// Whether the packaged resources stand in for a missing data file.
bool usePackage(std::u16string_view path, bool absolute) {
  return !absolute && Debugger::isPacked() && !FileManager::fileExists(path);
}

// One entry of a directory listing.
struct Entry {
  std::string name;
  bool directory = false;  // a directory, or a link that leads to one
  bool link = false;       // a link, whatever it leads to
  bool realDirectory() const { return directory && !link; }
};

using DirectoryId = std::pair<dev_t, ino_t>;

// A copy of fd that, like every descriptor of this class, is closed on exec: a
// child started on another thread meanwhile must not inherit the directory.
int duplicate(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

// The entries of the open directory fd, in the order the system lists them,
// without "." and "..", read from fd itself (from its start: every caller
// passes a descriptor just opened). The type of an entry comes with the
// listing; an entry is looked up only where the listing does not tell, or to
// see where a link leads. None when it cannot be read. Keeps fd open.
std::optional<std::vector<Entry>> readEntries(int fd) {
  alignas(struct dirent64) char buffer[16384];
  std::vector<Entry> entries;
  entries.reserve(16);  // a small directory in one allocation
  for (;;) {
    const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return entries;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += e->d_reclen;
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      const fileio::EntryKind kind = fileio::kindOf(fd, e->d_name, e->d_type);
      entries.push_back(Entry{std::string(name), kind.directory, kind.link});
    }
  }
}

std::optional<std::vector<Entry>> listTarget(std::u16string_view path) {
  std::optional<std::string> t = resolve(path, false);
  if (!t) return std::nullopt;
  Descriptor fd(::open(t->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  return readEntries(fd.get());
}

FileManager::Names namesOf(const std::vector<Entry>& entries, bool directories) {
  FileManager::Names names;
  names.reserve(static_cast<size_t>(
      std::count_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.directory == directories; })));
  for (const Entry& e : entries) {
    if (e.directory == directories) names.push_back(Text::fromUtf8(e.name));
  }
  if (!directories) std::sort(names.begin(), names.end());
  return names;
}

std::optional<DirectoryId> idOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return DirectoryId{st.st_dev, st.st_ino};
}

// Removes every subdirectory of the open directory fd that holds no file,
// depth first. Only real directories are entered, by descriptor, never through
// a link, so nothing outside is touched; a directory that is its own ancestor
// (a bind mount) stops the walk. False at the first subdirectory not removed.
bool clearTree(int fd, std::set<DirectoryId>& ancestors) {
  std::optional<std::vector<Entry>> entries = readEntries(fd);
  if (!entries) return false;
  for (const Entry& e : *entries) {
    if (!e.realDirectory()) continue;
    Descriptor sub(::openat(fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) return false;
    std::optional<DirectoryId> id = idOf(sub.get());
    if (!id || !ancestors.insert(*id).second) return false;
    bool cleared = clearTree(sub.get(), ancestors);
    ancestors.erase(*id);
    if (!cleared || ::unlinkat(fd, e.name.c_str(), AT_REMOVEDIR) != 0) return false;
  }
  return true;
}

int64_t sizeOf(const std::optional<std::string>& path) {
  std::optional<struct stat> st = path ? statOf(*path) : std::nullopt;
  return st ? static_cast<int64_t>(st->st_size) : 0;
}

}  // namespace

std::optional<std::u16string> FileManager::readFile(std::u16string_view path, bool absolute) {
  std::optional<std::string> bytes;
  if (usePackage(path, absolute)) {
    std::optional<Bytes> resource = packagedResource(path);
    if (resource) bytes.emplace(resource->begin(), resource->end());
  } else if (std::optional<std::string> t = resolve(path, absolute)) {
    bytes = readWholeFile(*t);
  }
  if (!bytes) return std::nullopt;
  std::u16string text = Text::fromUtf8(*bytes);
  // Without a carriage return only the final line feed may be missing.
  if (text.find(u'\r') != std::u16string::npos) return joinLines(text);
  if (!text.empty() && text.back() != u'\n') text.push_back(u'\n');
  return text;
}

std::u16string FileManager::joinLines(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c == u'\r') {
      if (i + 1 < text.size() && text[i + 1] == u'\n') ++i;
      c = u'\n';
    }
    out.push_back(c);
  }
  if (!out.empty() && out.back() != u'\n') out.push_back(u'\n');
  return out;
}

std::optional<FileManager::Bytes> FileManager::readBinaryFile(std::u16string_view path, bool absolute) {
  if (usePackage(path, absolute)) return packagedResource(path);
  std::optional<std::string> t = resolve(path, absolute);
  std::optional<struct stat> st = t ? statOf(*t) : std::nullopt;
  if (!st || st->st_size > INT32_MAX) return std::nullopt;
  Descriptor fd = openRegular(*t);
  if (!fd.valid()) return std::nullopt;
  Bytes bytes(static_cast<size_t>(st->st_size));
  if (readUpTo(fd.get(), reinterpret_cast<char*>(bytes.data()), bytes.size()) < 0) return std::nullopt;
  return bytes;
}

bool FileManager::writeFile(std::u16string_view path, std::u16string_view text, bool absolute) {
  std::string bytes = Text::toUtf8(text);
  return writeBinaryFile(path, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                         absolute);
}

bool FileManager::writeBinaryFile(std::u16string_view path, std::span<const uint8_t> bytes, bool absolute) {
  std::optional<std::string> t = resolve(path, absolute);
  return t && replaceFile(*t, [&](int fd) {
           return writeAll(fd, reinterpret_cast<const char*>(bytes.data()), bytes.size());
         });
}

bool FileManager::appendFile(std::u16string_view path, std::u16string_view text, bool absolute) {
  std::string bytes = Text::toUtf8(text);
  return appendBytes(path, absolute, bytes.data(), bytes.size());
}

bool FileManager::appendBinaryFile(std::u16string_view path, std::span<const uint8_t> bytes, bool absolute) {
  return appendBytes(path, absolute, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool FileManager::deleteFile(std::u16string_view path, bool absolute) {
  std::optional<std::string> t = resolve(path, absolute);
  return t && std::remove(t->c_str()) == 0;
}

bool FileManager::renameFile(std::u16string_view oldPath, std::u16string_view newPath, bool absolute) {
  std::optional<std::string> from = resolve(oldPath, absolute);
  std::optional<std::string> to = resolve(newPath, absolute);
  return from && to && std::rename(from->c_str(), to->c_str()) == 0;
}

bool FileManager::copyFile(std::u16string_view source, std::u16string_view target, bool absolute) {
  std::optional<std::string> from = resolve(source, absolute);
  std::optional<std::string> to = resolve(target, absolute);
  if (!from || !to) return false;
  Descriptor in(::open(from->c_str(), O_RDONLY | O_CLOEXEC));
  struct stat sourceStat {};
  if (!in.valid() || ::fstat(in.get(), &sourceStat) != 0) return false;
  std::optional<struct stat> targetStat = statOf(*to);
  if (targetStat && targetStat->st_dev == sourceStat.st_dev && targetStat->st_ino == sourceStat.st_ino) {
    return true;  // the file is already its own copy
  }
  return replaceFile(*to, [&](int out) {
    std::vector<char> buffer(BUFFER_SIZE);
    for (;;) {
      ssize_t n = readUpTo(in.get(), buffer.data(), buffer.size());
      if (n < 0) return false;
      if (!writeAll(out, buffer.data(), static_cast<size_t>(n))) return false;
      if (static_cast<size_t>(n) < buffer.size()) return true;
    }
  });
}

bool FileManager::isTemporaryName(std::u16string_view name) {
  const std::u16string prefix = Text::fromAscii(TEMPORARY_PREFIX);
  const std::u16string suffix = Text::fromAscii(TEMPORARY_SUFFIX);
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return false;
  }
  // The process id and the counter: digits on both sides of one "-".
  const std::u16string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const size_t dash = middle.find(u'-');
  return dash != std::u16string_view::npos && Text::isDigits(middle.substr(0, dash)) &&
         Text::isDigits(middle.substr(dash + 1));
}

bool FileManager::syncDirectory(std::u16string_view path, bool absolute) {
  std::optional<std::string> t = resolve(path, absolute);
  return t && syncDirectoryAt(*t);
}

bool FileManager::syncFileSystem(std::u16string_view path, bool absolute) {
  std::optional<std::string> t = resolve(path, absolute);
  if (!t) return false;
  Descriptor target(::open(t->c_str(), O_RDONLY | O_CLOEXEC));
  return target.valid() && ::syncfs(target.get()) == 0;
}

bool FileManager::fileExists(std::u16string_view path, bool absolute) {
  std::optional<std::string> t = resolve(path, absolute);
  return t && statOf(*t).has_value();
}

bool FileManager::createDirectory(std::u16string_view path) {
  std::optional<std::string> t = resolve(path, false);
  if (!t || t->empty()) return false;
  struct stat st {};
  if (::lstat(t->c_str(), &st) == 0) return false;
  // Parents first; one that cannot be made shows in the final mkdir.
  for (size_t slash = t->find('/', 1); slash != std::string::npos; slash = t->find('/', slash + 1)) {
    ::mkdir(t->substr(0, slash).c_str(), 0777);
  }
  return ::mkdir(t->c_str(), 0777) == 0;
}

bool FileManager::deleteDirectory(std::u16string_view path, bool deleteItself) {
  std::optional<std::string> t = resolve(path, false);
  if (!t) return false;
  Descriptor fd(::open(t->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
  std::optional<DirectoryId> id = idOf(fd.get());
  std::set<DirectoryId> ancestors;
  if (!id) return false;
  ancestors.insert(*id);
  if (!clearTree(fd.get(), ancestors)) return false;
  return !deleteItself || ::rmdir(t->c_str()) == 0;
}

std::optional<FileManager::Names> FileManager::listDirectories(std::u16string_view path) {
  std::optional<std::vector<Entry>> entries = listTarget(path);
  if (!entries) return std::nullopt;
  return namesOf(*entries, true);
}

std::optional<FileManager::Names> FileManager::listFiles(std::u16string_view path) {
  std::optional<std::vector<Entry>> entries = listTarget(path);
  if (!entries) return std::nullopt;
  return namesOf(*entries, false);
}

std::optional<FileManager::Names> FileManager::listAllFiles(std::u16string_view path) {
  std::optional<std::string> t = resolve(path, false);
  if (!t) return std::nullopt;
  Descriptor root(::open(t->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::optional<DirectoryId> rootId = root.valid() ? idOf(root.get()) : std::nullopt;
  if (!rootId) return std::nullopt;
  std::set<DirectoryId> visited{*rootId};
  Names result;
  // Breadth first; each queued directory is a path relative to the root,
  // opened below the root without following links.
  std::vector<std::string> queue{""};
  for (size_t next = 0; next < queue.size(); ++next) {
    const std::string relative = queue[next];
    Descriptor dir(relative.empty() ? duplicate(root.get())
                                    : ::openat(root.get(), relative.c_str(),
                                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::optional<DirectoryId> id = dir.valid() ? idOf(dir.get()) : std::nullopt;
    if (!id || (!relative.empty() && !visited.insert(*id).second)) continue;
    std::optional<std::vector<Entry>> entries = readEntries(dir.get());
    if (!entries) {
      if (relative.empty()) return std::nullopt;
      continue;
    }
    std::u16string prefix = relative.empty() ? u"" : Text::fromUtf8(relative) + u"/";
    for (std::u16string& name : namesOf(*entries, false)) result.push_back(prefix + name);
    for (const Entry& e : *entries) {
      if (e.realDirectory()) queue.push_back(relative.empty() ? e.name : relative + "/" + e.name);
    }
  }
  return result;
}

int64_t FileManager::getFileSize(std::u16string_view path) { return sizeOf(resolve(path, false)); }

std::optional<std::u16string> FileManager::getAbsolutePath(std::u16string_view path) {
  std::u16string text = resolveText(path, false);
  if (!fileExists(text, true)) return std::nullopt;
  if (!text.empty() && text.front() == u'/') return text;
  std::string cwd(PATH_MAX, '\0');
  if (!::getcwd(cwd.data(), cwd.size())) return std::nullopt;
  cwd.resize(cwd.find('\0'));
  return normalise(Text::fromUtf8(cwd) + u"/" + text);
}

int64_t FileManager::getCombinedSize(std::u16string_view path, const std::optional<Names>& names) {
  if (!names) return 0;
  std::u16string directory = Debugger::getFullPath(path);
  int64_t total = 0;
  for (const std::u16string& name : *names) total += sizeOf(resolve(directory + u"/" + name, true));
  return total;
}

}  // namespace libs::quorl::util
