// FileManager's HTTP downloads (libcurl) and the hosting service's address
// rewriting. The local file operations are in FileManager.cpp.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/quorl/util/Debugger.hpp"
#include "libs/quorl/util/FileManager.hpp"
#include "libs/quorl/util/FileManagerSupport.hpp"
#include "libs/quorl/util/Mutex.hpp"
#include "libs/quorl/util/Text.hpp"

namespace libs::quorl::util {

namespace {

using fileio::Descriptor;
using fileio::resolve;
using fileio::writeAll;


struct HostingService {
  Mutex mutex;
  std::u16string pagePrefix QUORL_GUARDED_BY(mutex) = u"http://rapidshare.com/";
  std::u16string hostPrefix QUORL_GUARDED_BY(mutex) = u"rs";
  std::u16string hostSuffix QUORL_GUARDED_BY(mutex) = u".rapidshare.com";
};

HostingService& hostingService() {
  static HostingService service;
  return service;
}

std::atomic<int32_t> connectTimeoutSeconds{30};
std::atomic<int32_t> stallTimeoutSeconds{60};

constexpr std::u16string_view RAPIDSHARE_LOG = u"FileManager.getRapidshareURL: ";

// Opens a transfer's socket closed on exec (libcurl's own are not), so a child
// started on another thread meanwhile does not inherit the connection.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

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
              set(CURLOPT_NOSIGNAL, 1L) && set(CURLOPT_OPENSOCKETFUNCTION, openSocket) &&
              set(CURLOPT_PROTOCOLS_STR, "http,https") &&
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

// Keeps a page's body in memory up to MAX_PAGE_BYTES; a block beyond that
// ends the transfer (libcurl then reports a write error).
size_t collectBody(char* data, size_t, size_t size, void* context) {
  auto* body = static_cast<std::string*>(context);
  if (size > FileManager::MAX_PAGE_BYTES - body->size()) return 0;
  body->append(data, size);
  return size;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// A decimal number of digits only; none for anything else, a sign or a blank
// included, and for a number beyond int64_t.
std::optional<int64_t> parseCount(std::string_view text) {
  std::u16string digits = Text::fromAscii(text);
  if (!Text::isDigits(digits)) return std::nullopt;
  return Text::parseLong(digits);
}

// A "Content-Range: bytes <first>-<last>/<length>" value, the length "*"
// when the server does not know it.
struct ContentRange {
  int64_t first;
  int64_t last;
  std::optional<int64_t> length;  // none for "*"
};

// None when the value has another form, or its numbers do not describe a
// range (last before first, a length that does not reach past last).
std::optional<ContentRange> parseContentRange(std::string_view value) {
  constexpr std::string_view UNIT = "bytes ";
  if (!startsWithIgnoringCase(value, UNIT)) return std::nullopt;
  value.remove_prefix(UNIT.size());
  size_t dash = value.find('-');
  size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  std::optional<int64_t> first = parseCount(value.substr(0, dash));
  std::optional<int64_t> last = parseCount(value.substr(dash + 1, slash - dash - 1));
  std::string_view total = value.substr(slash + 1);
  std::optional<int64_t> length = total == "*" ? std::nullopt : parseCount(total);
  if (!first || !last || *last < *first || (total != "*" && (!length || *length <= *last))) return std::nullopt;
  return ContentRange{*first, *last, length};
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
  int64_t remaining = 0;     // of the body announced, once begun
  int64_t end = 0;           // the target's size once the body is in
  State state = State::WAITING;
  std::string error;
  std::optional<Descriptor> file;

  bool fail(std::string reason) {
    state = State::FAILED;
    error = std::move(reason);
    return false;
  }

  // Checks the reply's headers once they are all in, and opens the target.
  // Nothing touches the target before the reply has shown to be the file.
  bool begin() {
    long status = 0;
    char* type = nullptr;
    curl_off_t length = -1;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &type);
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // Media types ignore case: "TEXT/HTML" is text too.
    if ((type && startsWithIgnoringCase(type, "text/")) || length < 0 || length > INT32_MAX) {
      state = State::REFUSED;
      return false;
    }
    if (!type) return fail("the reply has no content type");
    // Only the file is the file: the whole of it (200), or the rest asked
    // for (206). A redirect that was not followed, a reply without content
    // (204, 304) or any other status is not.
    if (status != 200 && !(status == 206 && offset > 0)) {
      return fail("the server answered with status " + std::to_string(status));
    }
    bool append = resume;
    remaining = length;
    end = length;
    if (status == 206) {
      // Only the rest of the partial file may follow it: a range from its end
      // to the last byte of the whole (to the range's own end when the server
      // does not know the whole), and a body of exactly that range.
      std::optional<ContentRange> range = parseContentRange(contentRange);
      if (!range || range->first != offset || (range->length && *range->length != range->last + 1)) {
        return fail("the server sent the range \"" + contentRange + "\" instead of bytes " +
                    std::to_string(offset) + " to the end");
      }
      if (length != range->last - range->first + 1) {
        return fail("the server sent " + std::to_string(length) + " bytes for the range \"" + contentRange + "\"");
      }
      end = range->last + 1;
    } else if (offset > 0) {
      // The whole file came: it replaces the partial one.
      append = false;
      FileManager::bytesDownloaded.store(0);
    }
    // The rest of the file goes only behind the partial file that was
    // measured: that file is opened, never created, so a partial file removed
    // meanwhile refuses the rest and is not replaced by an empty one.
    const bool rest = status == 206;
    file.emplace(::open(target.c_str(),
                        O_WRONLY | O_CLOEXEC | (rest ? 0 : O_CREAT) | (append ? O_APPEND : O_TRUNC), 0666));
    if (!file->valid() && rest && errno == ENOENT) return fail("the partial file " + target + " is gone");
    if (!file->valid()) return fail("cannot open " + target + ": " + std::strerror(errno));
    // The rest belongs behind the partial file as it was measured.
    if (append && size() != offset) {
      return fail(target + " is no longer " + std::to_string(offset) + " bytes long");
    }
    state = State::WRITING;
    return true;
  }

  // The size of the open target; -1 when it cannot be read.
  int64_t size() const {
    struct stat status;
    return ::fstat(file->get(), &status) == 0 ? static_cast<int64_t>(status.st_size) : -1;
  }

  // Checks, once the transfer has ended well, that the body was all it
  // announced and the target is the whole file.
  bool finish() {
    if (remaining != 0) return fail("the body ended " + std::to_string(remaining) + " bytes short");
    if (int64_t actual = size(); actual != end) {
      return fail(target + " has " + std::to_string(actual) + " bytes instead of " + std::to_string(end));
    }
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
    if (static_cast<int64_t>(size) > download->remaining) {
      download->fail("the body is longer than its announced length");
      return 0;
    }
    if (!writeAll(download->file->get(), data, size)) {
      download->fail("cannot write " + download->target + ": " + std::strerror(errno));
      return 0;
    }
    download->remaining -= static_cast<int64_t>(size);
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
}  // namespace

std::optional<std::u16string> FileManager::readFileFromURL(const std::optional<std::u16string>& address) {
  if (!address) return std::nullopt;
  Transfer transfer(*address, BUFFER_SIZE);
  std::string body;
  // A page must arrive whole within the stall time-out, so that a server
  // trickling bytes cannot hold the caller for ever either.
  if (!transfer.valid() || !transfer.set(CURLOPT_FAILONERROR, 1L) ||
      !transfer.set(CURLOPT_TIMEOUT, long{stallTimeoutSeconds.load()}) ||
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
      MutexLock guard(hostingService().mutex);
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
  if (download.state != Download::State::FAILED) download.finish();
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
    MutexLock guard(hostingService().mutex);
    host = hostingService().hostPrefix + fields[1] + hostingService().hostSuffix;
  }
  std::u16string address = u"http://" + host + u"/cgi-bin/rsapi.cgi?sub=download&fileid=" + percentEncode(fields[2]) +
                           u"&filename=" + percentEncode(fields[3]) + u"&directstart=1";
  Debugger::println(std::u16string(RAPIDSHARE_LOG) + address, Debugger::DEBUG);
  return address;
}

void FileManager::setHostingService(std::u16string pagePrefix, std::u16string hostPrefix, std::u16string hostSuffix) {
  MutexLock guard(hostingService().mutex);
  hostingService().pagePrefix = std::move(pagePrefix);
  hostingService().hostPrefix = std::move(hostPrefix);
  hostingService().hostSuffix = std::move(hostSuffix);
}

void FileManager::setTransferTimeouts(int32_t connectSeconds, int32_t stallSeconds) {
  if (connectSeconds >= 1) connectTimeoutSeconds.store(connectSeconds);
  if (stallSeconds >= 1) stallTimeoutSeconds.store(stallSeconds);
}

}  // namespace libs::quorl::util
