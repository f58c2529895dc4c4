#include "libs/quorl/util/FileManager.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <curl/curl.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "libs/quorl/util/Debugger.hpp"
#include "libs/quorl/util/PackagedResources.hpp"
#include "libs/quorl/util/Text.hpp"

namespace libs::quorl::util {

namespace {

// Owns one file descriptor.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now, reporting an error of the close (a late write error).
  bool close() {
    int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Closes a DIR stream.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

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

// The target as a file-system name, or none when it cannot name a file (a NUL
// would cut the name short and name some other entry).
std::optional<std::string> resolve(std::u16string_view path, bool absolute) {
  std::u16string text = resolveText(path, absolute);
  if (text.find(u'\0') != std::u16string::npos) return std::nullopt;
  return Text::toUtf8(text);
}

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

bool writeAll(int fd, const char* data, size_t size) {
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
// are refused: reading them could fail late, never end or block forever.
Descriptor openRegular(const std::string& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Descriptor(-1);
  return fd;
}

std::optional<std::string> readWholeFile(const std::string& path) {
  Descriptor fd = openRegular(path);
  if (!fd.valid()) return std::nullopt;
  std::string bytes;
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
bool syncDirectory(const std::string& directory) {
  Descriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return false;
  return ::fsync(dir.get()) == 0 || errno == EINVAL;
}

std::atomic<unsigned> temporaryCounter{0};

// Creates a new, empty temporary file in directory; answers its name.
std::optional<std::pair<std::string, Descriptor>> createTemporary(const std::string& directory) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = directory + "/.tmp-" + std::to_string(::getpid()) + "-" +
                       std::to_string(temporaryCounter.fetch_add(1)) + ".part";
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::make_pair(std::move(name), Descriptor(fd));
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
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
  auto temporary = createTemporary(directoryOf(*file));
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
  return syncDirectory(directoryOf(*file));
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

std::u16string joinLines(std::u16string_view text) {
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

// One entry of a directory listing.
struct Entry {
  std::string name;
  bool directory = false;  // a directory, or a link that leads to one
  bool link = false;       // a link, whatever it leads to
  bool realDirectory() const { return directory && !link; }
};

using DirectoryId = std::pair<dev_t, ino_t>;

// The entries of the open directory fd, in the order the system lists them,
// without "." and "..". None when it cannot be read. Keeps fd open.
std::optional<std::vector<Entry>> readEntries(int fd) {
  int copy = ::dup(fd);
  if (copy < 0) return std::nullopt;
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy));
  if (!dir) {
    ::close(copy);
    return std::nullopt;
  }
  ::rewinddir(dir.get());
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) return std::nullopt;
      return entries;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    Entry entry{std::string(name)};
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.link = S_ISLNK(st.st_mode);
      if (entry.link && ::fstatat(fd, e->d_name, &st, 0) != 0) st.st_mode = 0;
      entry.directory = S_ISDIR(st.st_mode);
    }
    entries.push_back(std::move(entry));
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
  return joinLines(Text::fromUtf8(*bytes));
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
    Descriptor dir(relative.empty() ? ::dup(root.get())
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

// ---- Downloads and archive extraction ----

namespace {

struct HostingService {
  std::mutex mutex;
  std::u16string pagePrefix = u"http://rapidshare.com/";
  std::u16string hostPrefix = u"rs";
  std::u16string hostSuffix = u".rapidshare.com";
};

HostingService& hostingService() {
  static HostingService service;
  return service;
}

std::atomic<int32_t> connectTimeoutSeconds{30};
std::atomic<int32_t> stallTimeoutSeconds{60};

constexpr std::u16string_view RAPIDSHARE_LOG = u"FileManager.getRapidshareURL: ";

// One libcurl transfer with the settings every transfer shares. An address
// holding a NUL character makes no transfer (libcurl would cut it short).
class Transfer {
 public:
  Transfer(std::u16string_view address, size_t bufferSize) {
    static std::once_flag initialised;
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (address.find(u'\0') != std::u16string_view::npos) return;
    handle_ = curl_easy_init();
    if (!handle_) return;
    url_ = Text::toUtf8(address);
    errorText_[0] = '\0';
    bool ok = set(CURLOPT_URL, url_.c_str()) && set(CURLOPT_ERRORBUFFER, errorText_) &&
              set(CURLOPT_NOSIGNAL, 1L) && set(CURLOPT_PROTOCOLS_STR, "http,https") &&
              set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https") && set(CURLOPT_FOLLOWLOCATION, 1L) &&
              set(CURLOPT_MAXREDIRS, 5L) && set(CURLOPT_CONNECTTIMEOUT, long{connectTimeoutSeconds.load()}) &&
              set(CURLOPT_LOW_SPEED_LIMIT, 1L) && set(CURLOPT_LOW_SPEED_TIME, long{stallTimeoutSeconds.load()}) &&
              set(CURLOPT_BUFFERSIZE, static_cast<long>(bufferSize));
    if (!ok) {
      curl_easy_cleanup(handle_);
      handle_ = nullptr;
    }
  }
  ~Transfer() {
    if (handle_) curl_easy_cleanup(handle_);
    curl_slist_free_all(headers_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  bool valid() const { return handle_ != nullptr; }
  CURL* handle() const { return handle_; }

  template <typename T>
  bool set(CURLoption option, T value) {
    return curl_easy_setopt(handle_, option, value) == CURLE_OK;
  }

  bool addHeader(const std::string& header) {
    curl_slist* list = curl_slist_append(headers_, header.c_str());
    if (!list) return false;
    headers_ = list;
    return set(CURLOPT_HTTPHEADER, headers_);
  }

  CURLcode perform() { return curl_easy_perform(handle_); }

  // libcurl's description of a failure, with its details when it has any.
  std::string describe(CURLcode code) const {
    std::string text = curl_easy_strerror(code);
    if (errorText_[0] != '\0') text += std::string(": ") + errorText_;
    return text;
  }

 private:
  CURL* handle_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string url_;
  char errorText_[CURL_ERROR_SIZE];
};

size_t collectBody(char* data, size_t, size_t size, void* body) {
  static_cast<std::string*>(body)->append(data, size);
  return size;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// The first byte of a "Content-Range: bytes <first>-<last>/<length>" value;
// none when the value has another form.
std::optional<int64_t> rangeStart(std::string_view value) {
  constexpr std::string_view UNIT = "bytes ";
  if (!startsWithIgnoringCase(value, UNIT)) return std::nullopt;
  value.remove_prefix(UNIT.size());
  size_t dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return Text::parseLong(Text::fromAscii(value.substr(0, dash)));
}

// One download in progress: its target and what the reply has shown so far.
struct Download {
  enum class State { WAITING, WRITING, REFUSED, FAILED };

  Download(CURL* handle, std::string target, bool resume, int64_t offset)
      : handle(handle), target(std::move(target)), resume(resume), offset(offset) {}

  CURL* handle;
  std::string target;
  bool resume;
  int64_t offset;            // the first byte asked for
  std::string contentRange;  // of the latest reply
  State state = State::WAITING;
  std::string error;
  std::optional<Descriptor> file;

  bool fail(std::string reason) {
    state = State::FAILED;
    error = std::move(reason);
    return false;
  }

  // Checks the reply's headers once they are all in, and opens the target.
  bool begin() {
    long status = 0;
    char* type = nullptr;
    curl_off_t length = -1;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &type);
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if ((type && std::string_view(type).starts_with("text/")) || length < 0 || length > INT32_MAX) {
      state = State::REFUSED;
      return false;
    }
    if (!type) return fail("the reply has no content type");
    if (status >= 400) return fail("the server answered with status " + std::to_string(status));
    bool append = resume;
    if (status == 206) {
      // Only the rest of the partial file may follow it.
      std::optional<int64_t> start = rangeStart(contentRange);
      if (!start || *start != offset) {
        return fail("the server sent the range \"" + contentRange + "\" instead of bytes from " +
                    std::to_string(offset));
      }
    } else if (offset > 0) {
      // The whole file came: it replaces the partial one.
      append = false;
      FileManager::bytesDownloaded.store(0);
    }
    file.emplace(::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666));
    if (!file->valid()) return fail("cannot open " + target + ": " + std::strerror(errno));
    state = State::WRITING;
    return true;
  }

  static size_t onHeader(char* data, size_t, size_t size, void* context) {
    auto* download = static_cast<Download*>(context);
    std::string_view line(data, size);
    constexpr std::string_view RANGE = "content-range:";
    if (line.starts_with("HTTP/")) {
      download->contentRange.clear();
    } else if (startsWithIgnoringCase(line, RANGE)) {
      line.remove_prefix(RANGE.size());
      size_t first = line.find_first_not_of(" \t");
      size_t last = line.find_last_not_of(" \t\r\n");
      download->contentRange = first == std::string_view::npos ? "" : std::string(line.substr(first, last - first + 1));
    }
    return size;
  }

  static size_t onBody(char* data, size_t, size_t size, void* context) {
    auto* download = static_cast<Download*>(context);
    if (download->state == State::WAITING && !download->begin()) return 0;
    if (!writeAll(download->file->get(), data, size)) {
      download->fail("cannot write " + download->target + ": " + std::strerror(errno));
      return 0;
    }
    FileManager::bytesDownloaded.fetch_add(static_cast<int64_t>(size));
    return size;
  }
};

void reportDownloadError(const std::string& reason) {
  std::fprintf(stderr, "FileManager.downloadFile: %s\n", reason.c_str());
}

// One DNS label: letters, digits and hyphens, at most 63.
bool isHostLabel(std::u16string_view text) {
  return !text.empty() && text.size() <= 63 && std::all_of(text.begin(), text.end(), [](char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-';
  });
}

// UTF-8 with every byte but the unreserved characters of a URL as %XX.
std::u16string percentEncode(std::u16string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::u16string out;
  for (unsigned char c : Text::toUtf8(text)) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out += {u'%', static_cast<char16_t>(HEX[c >> 4]), static_cast<char16_t>(HEX[c & 15])};
    }
  }
  return out;
}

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

// Writes the data of entry index into a new file name in directory.
bool extractEntry(zip_t* archive, zip_uint64_t index, int directory, const std::string& name, size_t bufferSize) {
  // The entry replaces whatever file or link was there: a new file is never
  // shared with another name, inside or outside the destination.
  if (::unlinkat(directory, name.c_str(), 0) != 0 && errno != ENOENT) return false;
  Descriptor file(::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file.valid()) return false;
  std::unique_ptr<zip_file_t, ZipFileCloser> data(zip_fopen_index(archive, index, 0));
  if (!data) return false;
  std::vector<char> buffer(bufferSize);
  for (;;) {
    zip_int64_t n = zip_fread(data.get(), buffer.data(), buffer.size());
    if (n < 0) return false;
    if (n == 0) break;
    if (!writeAll(file.get(), buffer.data(), static_cast<size_t>(n))) return false;
    FileManager::bytesExtracted.fetch_add(n);
  }
  return zip_fclose(data.release()) == 0 && file.close();
}

}  // namespace

std::optional<std::u16string> FileManager::readFileFromURL(const std::optional<std::u16string>& address) {
  if (!address) return std::nullopt;
  Transfer transfer(*address, BUFFER_SIZE);
  std::string body;
  if (!transfer.valid() || !transfer.set(CURLOPT_FAILONERROR, 1L) ||
      !transfer.set(CURLOPT_WRITEFUNCTION, collectBody) || !transfer.set(CURLOPT_WRITEDATA, &body) ||
      transfer.perform() != CURLE_OK) {
    return std::nullopt;
  }
  std::u16string text = Text::fromUtf8(body);
  std::erase_if(text, [](char16_t c) { return c == u'\n' || c == u'\r'; });
  return text;
}

bool FileManager::downloadFile(const std::optional<std::u16string>& address,
                               const std::optional<std::u16string>& target, bool resume) {
  bytesDownloaded.store(0);
  std::optional<std::u16string> source = address;
  if (source) {
    std::u16string pagePrefix;
    {
      std::lock_guard<std::mutex> guard(hostingService().mutex);
      pagePrefix = hostingService().pagePrefix;
    }
    if (source->starts_with(pagePrefix)) source = getRapidshareURL(source);
  }
  if (!source || !target) return false;
  std::optional<std::string> path = resolve(*target, false);
  if (!path) return false;
  if (resume) bytesDownloaded.store(getFileSize(*target));

  Transfer transfer(*source, BUFFER_SIZE);
  if (!transfer.valid()) {
    reportDownloadError("cannot request " + Text::toUtf8(*source));
    return false;
  }
  Download download(transfer.handle(), *path, resume, bytesDownloaded.load());
  bool ready = transfer.set(CURLOPT_HEADERFUNCTION, Download::onHeader) &&
               transfer.set(CURLOPT_HEADERDATA, &download) && transfer.set(CURLOPT_WRITEFUNCTION, Download::onBody) &&
               transfer.set(CURLOPT_WRITEDATA, &download) &&
               (download.offset == 0 || transfer.addHeader("Range: bytes=" + std::to_string(download.offset) + "-"));
  if (!ready) {
    reportDownloadError("cannot request " + Text::toUtf8(*source));
    return false;
  }
  CURLcode code = transfer.perform();
  // A reply without a body has been checked by nobody yet.
  if (code == CURLE_OK && download.state == Download::State::WAITING) download.begin();
  if (download.state == Download::State::REFUSED) return false;
  if (download.state != Download::State::FAILED && code != CURLE_OK) download.fail(transfer.describe(code));
  if (download.state != Download::State::FAILED && !download.file->close()) {
    download.fail("cannot write " + *path + ": " + std::strerror(errno));
  }
  if (download.state == Download::State::FAILED) {
    reportDownloadError(download.error);
    return false;
  }
  return true;
}

std::optional<std::u16string> FileManager::getRapidshareURL(const std::optional<std::u16string>& page) {
  if (!page) return std::nullopt;
  Debugger::println(std::u16string(RAPIDSHARE_LOG) + *page, Debugger::DEBUG);
  std::optional<std::u16string> text = readFileFromURL(page);
  if (!text) return std::nullopt;
  constexpr std::u16string_view OPENING = u"location=\"";
  size_t opening = text->find(OPENING);
  if (opening == std::u16string::npos) return std::nullopt;
  size_t start = opening + OPENING.size();
  size_t end = text->find(u"\";", start);
  if (end == std::u16string::npos) return std::nullopt;
  std::u16string value = text->substr(start, end - start);
  Debugger::println(std::u16string(RAPIDSHARE_LOG) + value, Debugger::DEBUG);

  std::vector<std::u16string> fields = Text::split(value, u'|');
  // The server's name becomes part of a host name: it must stay one label.
  if (fields.size() != 7 || !isHostLabel(fields[1])) return std::nullopt;
  std::u16string host;
  {
    std::lock_guard<std::mutex> guard(hostingService().mutex);
    host = hostingService().hostPrefix + fields[1] + hostingService().hostSuffix;
  }
  std::u16string address = u"http://" + host + u"/cgi-bin/rsapi.cgi?sub=download&fileid=" + percentEncode(fields[2]) +
                           u"&filename=" + percentEncode(fields[3]) + u"&directstart=1";
  Debugger::println(std::u16string(RAPIDSHARE_LOG) + address, Debugger::DEBUG);
  return address;
}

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

void FileManager::setHostingService(std::u16string pagePrefix, std::u16string hostPrefix, std::u16string hostSuffix) {
  std::lock_guard<std::mutex> guard(hostingService().mutex);
  hostingService().pagePrefix = std::move(pagePrefix);
  hostingService().hostPrefix = std::move(hostPrefix);
  hostingService().hostSuffix = std::move(hostSuffix);
}

void FileManager::setTransferTimeouts(int32_t connectSeconds, int32_t stallSeconds) {
  if (connectSeconds >= 1) connectTimeoutSeconds.store(connectSeconds);
  if (stallSeconds >= 1) stallTimeoutSeconds.store(stallSeconds);
}

// ---- end of downloads and archive extraction ----

}  // namespace libs::quorl::util
