// Downloads from a small HTTP server that the tests run on 127.0.0.1.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libs/quorl/util/FileManager.hpp"
#include "libs/quorl/util/Text.hpp"
#include "support/TemporaryDirectory.hpp"

using namespace libs::quorl::util;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// What the server sends for one request: the raw reply bytes, then up to
// streamBytes bytes more (all at once, or one every trickleMillis), stopping
// early when the client goes; after that it keeps the connection open for
// holdMillis before closing it.
struct Reply {
  // The raw reply, head and body, sent first and unaltered; tests truncate it to make a body break
  // off or a head arrive alone.
  std::string bytes;
  // Kept open in 50 ms steps after sending; SilentServerIsGivenUp holds 20000 ms so that the
  // client, not the server, must end the wait.
  int holdMillis = 0;
  // Filler 'x' bytes sent after bytes; with an open-ended head they make an endless or exactly
  // bounded body.
  size_t streamBytes = 0;
  // Above zero, the filler goes one byte per send with this pause: 150 bytes at 100 ms take about
  // 15 s.
  int trickleMillis = 0;
};

// Always adds Connection: close, and without the length the body ends only when the server closes.
// Example: status "200 OK", no headers, body "ab" gives "HTTP/1.1 200 OK\r\nConnection:
// close\r\nContent-Length: 2\r\n\r\nab".
std::string httpReply(const std::string& status, const std::vector<std::string>& headers, const std::string& body,
                      bool withLength = true) {
  std::string text = "HTTP/1.1 " + status + "\r\nConnection: close\r\n";
  for (const std::string& header : headers) text += header + "\r\n";
  if (withLength) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

std::string binaryReply(const std::string& body) {
  return httpReply("200 OK", {"Content-Type: application/octet-stream"}, body);
}

// Serves one request per connection on 127.0.0.1 from a thread of its own,
// with the reply the handler makes from the request's head; records the heads.
class TestHttpServer {
 public:
  using Handler = std::function<Reply(const std::string& request)>;

  explicit TestHttpServer(Handler handler) : handler_(std::move(handler)) {
    // Close-on-exec, like the accepted connections, so the server's own sockets never appear in
    // inheritableNetworkSockets, which runs inside a handler.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 from the zeroed address lets the kernel pick a free port, which getsockname reads
    // back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      // No thread is started, so the destructor has nothing to join.
      ADD_FAILURE() << "test server cannot listen";
      return;
    }
    port_ = ntohs(address.sin_port);
    // Started only after listener_ and port_ are set, since run reads them.
    thread_ = std::thread([this] { run(); });
  }

  ~TestHttpServer() {
    // run and serve check stop_ between 50 ms polls, sends and hold steps, so the join ends soon
    // after.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }

  std::u16string url(const std::string& path) const {
    return Text::fromUtf8("http://127.0.0.1:" + std::to_string(port_) + path);
  }
  uint16_t port() const { return port_; }

  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
  }

  // The stream bytes sent so far, over all requests.
  size_t streamed() const { return streamed_.load(); }

 private:
  // Waits at most 50 ms, letting the loops around it recheck stop_.
  bool readable(int fd) {
    pollfd waiting{fd, POLLIN, 0};
    return ::poll(&waiting, 1, 50) > 0;
  }

  // Connections are served one after another on this thread, so a held reply delays the next
  // connection.
  void run() {
    while (!stop_) {
      if (!readable(listener_)) continue;
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      serve(connection);
      ::close(connection);
    }
  }

  void serve(int connection) {
    std::string request;
    char buffer[4096];
    // Reads only the head, up to the blank line, and ignores any request body. A read of zero or
    // less ends the connection without a reply.
    while (!stop_ && request.find("\r\n\r\n") == std::string::npos) {
      if (!readable(connection)) continue;
      ssize_t n = ::read(connection, buffer, sizeof buffer);
      if (n <= 0) return;
      request.append(buffer, static_cast<size_t>(n));
    }
    {
      // Recorded before the reply, so requests() counts a request even if the client leaves
      // mid-reply.
      std::lock_guard<std::mutex> guard(mutex_);
      requests_.push_back(request);
    }
    Reply reply = handler_(request);
    size_t done = 0;
    while (done < reply.bytes.size()) {
      // MSG_NOSIGNAL turns a write to a departed client into an error return instead of SIGPIPE,
      // which would end the test process.
      ssize_t n = ::send(connection, reply.bytes.data() + done, reply.bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
    const std::string filler(65536, 'x');
    for (size_t sent = 0; sent < reply.streamBytes && !stop_;) {
      // Whole 64 KiB chunks unless trickling; the last chunk is cut to what remains of
      // streamBytes.
      size_t size = reply.trickleMillis > 0 ? 1 : std::min(filler.size(), reply.streamBytes - sent);
      ssize_t n = ::send(connection, filler.data(), size, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
      // Counts what send accepted, including bytes still in socket buffers, so it can run ahead of
      // what the client actually read.
      streamed_ += static_cast<size_t>(n);
      if (reply.trickleMillis > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.trickleMillis));
    }
    // Example: holdMillis 20000 gives up to 400 sleeps of 50 ms, cut short once stop_ is set.
    for (int waited = 0; waited < reply.holdMillis && !stop_; waited += 50) std::this_thread::sleep_for(50ms);
  }

  Handler handler_;
  int listener_ = -1;
  uint16_t port_ = 0;
  // Written by the destructor and read by the server thread.
  std::atomic<bool> stop_{false};
  // Read by the test thread while the server thread adds to it.
  std::atomic<size_t> streamed_{0};
  std::mutex mutex_;
  // Every request head received, guarded by mutex_.
  std::vector<std::string> requests_;
  std::thread thread_;  // last: started once the rest exists
};

// The path of a request head: "GET /a?b HTTP/1.1" gives "/a?b".
std::string pathOf(const std::string& request) {
  // Without any space, npos + 1 wraps to 0 and the whole text is returned.
  size_t start = request.find(' ') + 1;
  return request.substr(start, request.find(' ', start) - start);
}

bool hasHeader(const std::string& request, const std::string& header) {
  // Matches a whole header line between line breaks, so "Range: bytes=1000-" does not match
  // "Range: bytes=1000-1999".
  return request.find("\r\n" + header + "\r\n") != std::string::npos;
}

// A port on 127.0.0.1 where nobody listens.
uint16_t closedPort() {
  // Binding to port 0 gets a free port from the kernel. Closing the socket right away leaves that
  // port with no listener, so connections to it are refused.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The network sockets of this process that a child would inherit (not closed
// on exec). libcurl's own wake-up socket pair, a local one that its interface
// does not reach, is not looked at.
std::vector<std::string> inheritableNetworkSockets() {
  std::vector<std::string> found;
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return found;
  while (dirent* entry = ::readdir(fds)) {
    // Skips the . and .. entries.
    if (entry->d_name[0] == '.') continue;
    const std::string name = std::string("/proc/self/fd/") + entry->d_name;
    char target[256] = {};
    int fd = std::atoi(entry->d_name);
    // Skips the directory stream's own descriptor, and any descriptor whose link cannot be read,
    // such as one closed meanwhile.
    if (fd == ::dirfd(fds) || ::readlink(name.c_str(), target, sizeof target - 1) < 0) continue;
    int flags = ::fcntl(fd, F_GETFD);
    int domain = 0;
    socklen_t length = sizeof domain;
    // Keeps only sockets of the IPv4 or IPv6 domain.
    if (!std::string_view(target).starts_with("socket:") ||
        ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || (domain != AF_INET && domain != AF_INET6)) {
      continue;
    }
    // Reported as "fd -> socket:[...]" when F_GETFD succeeds and close-on-exec is off.
    if (flags >= 0 && !(flags & FD_CLOEXEC)) {
      found.push_back(std::string(entry->d_name) + " -> " + target);
    }
  }
  ::closedir(fds);
  return found;
}

// 3000 bytes that differ from one position to the next.
std::string sampleFile() {
  std::string data;
  // Adding i / 256 shifts each 256-byte block, so the pattern does not repeat every 256 bytes.
  // Byte 0 is 0 while byte 256 is 1, so data placed at the wrong offset differs.
  for (int i = 0; i < 3000; ++i) data.push_back(static_cast<char>((i * 7 + i / 256) & 0xff));
  return data;
}

class FileManagerDownloadTest : public ::testing::Test {
 protected:
  // The helpers name files inside the per-test temporary directory, target.bin by default.
  std::u16string target(const std::string& name = "target.bin") { return Text::fromUtf8((dir / name).string()); }
  std::string contents(const std::string& name = "target.bin") { return fileContents(dir / name); }
  void put(const std::string& text, const std::string& name = "target.bin") { putFile(dir / name, text); }

  TemporaryDirectory temporary{"download"};
  const fs::path dir = temporary.path();
};

TEST_F(FileManagerDownloadTest, ReadsAPageAsOneLine) {
  TestHttpServer server([](const std::string& request) -> Reply {
    // CR LF, LF and lone CR are all dropped, and the trailing two UTF-8 bytes decode to the single
    // unit expected below.
    if (pathOf(request) == "/page") return {httpReply("200 OK", {"Content-Type: text/html"}, "a\r\nb\nc\rd\n\xc3\xa4")};
    return {httpReply("404 Not Found", {"Content-Type: text/html"}, "missing\n")};
  });
  EXPECT_EQ(FileManager::readFileFromURL(server.url("/page")), u"abcd\u00e4");
  // A 404 status, an absent address and a port with no listener all give nullopt.
  EXPECT_EQ(FileManager::readFileFromURL(server.url("/nothing")), std::nullopt);
  EXPECT_EQ(FileManager::readFileFromURL(std::nullopt), std::nullopt);
  EXPECT_EQ(FileManager::readFileFromURL(Text::fromUtf8("http://127.0.0.1:" + std::to_string(closedPort()) + "/")),
            std::nullopt);
  // Only http and https are fetched; a malformed address fetches nothing.
  std::string port = std::to_string(server.port());
  for (const std::string& address : {"ftp://127.0.0.1:" + port + "/page", "file://" + (dir / "x").string(),
                                     std::string("http://127.0.0.1:port/page")}) {
    // The local file exists, so the file address fails because of its scheme, not because nothing
    // is there.
    put("local", "x");
    EXPECT_EQ(FileManager::readFileFromURL(Text::fromUtf8(address)), std::nullopt) << address;
  }
  // An embedded NUL unit makes the address unusable.
  EXPECT_EQ(FileManager::readFileFromURL(server.url("/page") + std::u16string(1, u'\0') + u"x"), std::nullopt);
  // Only /page and /nothing reached the server. None of the refused addresses sent a request, the
  // ftp one on the same port included.
  EXPECT_EQ(server.requests().size(), 2u);
}

// A reply head without a length, so that the body runs until the server
// closes the connection.
const std::string OPEN_ENDED = httpReply("200 OK", {"Content-Type: application/octet-stream"}, "", false);

// Far past the page bound: a server streaming this much has not been stopped.
const size_t STREAM_CAP = FileManager::MAX_PAGE_BYTES + (size_t{32} << 20);

TEST_F(FileManagerDownloadTest, EndlessPageStopsAtTheBound) {
  // The server stops once the reader has gone, or at its own cap.
  TestHttpServer endless([&](const std::string&) -> Reply { return {OPEN_ENDED, 0, STREAM_CAP}; });
  std::optional<std::u16string> page = FileManager::readFileFromURL(endless.url("/endless"));
  // The message, and so page->size(), is evaluated only when the check fails, that is when page
  // holds a value.
  EXPECT_FALSE(page.has_value()) << page->size() << " units read";
  // More than the bound was sent, yet less than the cap, so the reader gave up and closed before
  // the server finished.
  EXPECT_GT(endless.streamed(), FileManager::MAX_PAGE_BYTES);
  EXPECT_LT(endless.streamed(), STREAM_CAP);
}

TEST_F(FileManagerDownloadTest, PageOfTheBoundIsReadWhole) {
  TestHttpServer full([&](const std::string&) -> Reply { return {OPEN_ENDED, 0, FileManager::MAX_PAGE_BYTES}; });
  std::optional<std::u16string> page = FileManager::readFileFromURL(full.url("/full"));
  ASSERT_TRUE(page.has_value());
  // The body is ASCII without line breaks, so units equal bytes: a page of exactly MAX_PAGE_BYTES
  // is still accepted.
  EXPECT_EQ(page->size(), FileManager::MAX_PAGE_BYTES);
}

TEST_F(FileManagerDownloadTest, EndlessHostingServicePageStopsAtTheBound) {
  TestHttpServer endless([&](const std::string&) -> Reply { return {OPEN_ENDED, 0, STREAM_CAP}; });
  // Points the hosting-service settings at this server, so the download first reads the endless
  // /files/ page.
  FileManager::setHostingService(endless.url("/files/"), u"127.0.0.", u":" + Text::toText(endless.port()));
  EXPECT_FALSE(FileManager::downloadFile(endless.url("/files/77/name.bin"), target(), false));
  // Puts the default hosting-service settings back for later tests.
  FileManager::setHostingService(u"http://rapidshare.com/", u"rs", u".rapidshare.com");
  EXPECT_LT(endless.streamed(), STREAM_CAP);
  // The page never completed, so no follow-up request for the file was made and no target was
  // created.
  EXPECT_EQ(endless.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(dir / "target.bin"));
}

TEST_F(FileManagerDownloadTest, TricklingPageIsGivenUpAtTheStallTimeout) {
  // A byte every 100 ms never stalls, but the page must still arrive whole
  // within the stall time-out.
  TestHttpServer trickle([&](const std::string&) -> Reply { return {OPEN_ENDED, 0, 150, 100}; });
  // The second value is lowered to 1 for this transfer and set back to 60 right after it.
  FileManager::setTransferTimeouts(30, 1);
  auto begin = std::chrono::steady_clock::now();
  std::optional<std::u16string> page = FileManager::readFileFromURL(trickle.url("/slow"));
  auto took = std::chrono::steady_clock::now() - begin;
  FileManager::setTransferTimeouts(30, 60);
  // No page comes back, even though the connection never went quiet for a whole second.
  EXPECT_FALSE(page.has_value()) << page->size() << " units read";
  EXPECT_LT(took, 8s);  // the server trickles for 15 s
}

TEST_F(FileManagerDownloadTest, TransfersLeaveNoSocketToAChildProcess) {
  // The server looks while the transfer's connection is open.
  std::vector<std::string> seen;
  TestHttpServer server([&](const std::string&) -> Reply {
    // Runs while the client's connection is open, so the snapshot covers the sockets of the
    // transfer in progress.
    seen = inheritableNetworkSockets();
    return {binaryReply("data")};
  });
  EXPECT_TRUE(FileManager::downloadFile(server.url("/file"), target(), false));
  // Checked after each kind of transfer; the second request overwrites seen.
  EXPECT_EQ(seen, std::vector<std::string>{});
  EXPECT_TRUE(FileManager::readFileFromURL(server.url("/page")).has_value());
  EXPECT_EQ(seen, std::vector<std::string>{});
}

TEST_F(FileManagerDownloadTest, DownloadsAndResumes) {
  const std::string whole = sampleFile();
  bool honourRange = true;
  TestHttpServer server([&](const std::string& request) -> Reply {
    // The range is honoured only for exactly the 1000 bytes that the resumed partial file holds.
    if (honourRange && hasHeader(request, "Range: bytes=1000-")) {
      return {httpReply("206 Partial Content",
                        {"Content-Type: application/octet-stream", "Content-Range: bytes 1000-2999/3000"},
                        whole.substr(1000))};
    }
    return {binaryReply(whole)};
  });
  struct Case {
    const char* name;
    std::optional<std::string> existing;  // the target before the download
    bool resume;
    bool honourRange;
    bool rangeSent;
  };
  // In the last case the server ignores the range and sends the whole file. The whole file must
  // then replace the partial file rather than be appended to it.
  const std::vector<Case> cases = {
      {"fresh", std::nullopt, false, true, false},
      {"replaces an existing target", std::string(5000, 'x'), false, true, false},
      {"resume without a partial file", std::nullopt, true, true, false},
      {"resume appends the rest", whole.substr(0, 1000), true, true, true},
      {"resume answered with the whole file starts afresh", whole.substr(0, 1000), true, false, true},
  };
  for (const Case& c : cases) {
    // Each case starts with no target, so only existing decides what is there.
    fs::remove(dir / "target.bin");
    if (c.existing) put(*c.existing);
    honourRange = c.honourRange;
    size_t before = server.requests().size();
    EXPECT_TRUE(FileManager::downloadFile(server.url("/file.bin"), target(), c.resume)) << c.name;
    EXPECT_TRUE(contents() == whole) << c.name;
    // 3000 in every case, even when only the last 2000 bytes travel, so the count includes the
    // partial file's bytes.
    EXPECT_EQ(FileManager::bytesDownloaded.load(), 3000) << c.name;
    ASSERT_EQ(server.requests().size(), before + 1) << c.name;
    // A Range is sent only when resuming and a partial file exists.
    EXPECT_EQ(server.requests().back().find("Range:") != std::string::npos, c.rangeSent) << c.name;
  }
}

TEST_F(FileManagerDownloadTest, StreamsALargeBodyInBlocks) {
  // A 1 MiB body with varying bytes, so any block that is dropped, doubled or reordered changes
  // the contents.
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 >> 3);
  TestHttpServer server([&](const std::string&) -> Reply { return {binaryReply(big)}; });
  EXPECT_TRUE(FileManager::downloadFile(server.url("/big"), target(), false));
  EXPECT_TRUE(contents() == big);
  EXPECT_EQ(FileManager::bytesDownloaded.load(), static_cast<int64_t>(big.size()));
}

TEST_F(FileManagerDownloadTest, RefusedRepliesLeaveTheTargetAlone) {
  struct Case {
    const char* name;
    std::string reply;
    bool resume;
  };
  const std::string body = "0123456789";
  // Text types, a missing or oversized length, a missing type, error statuses, and a 206 that is
  // wrong or lacks Content-Range are all refused.
  const std::vector<Case> cases = {
      {"text reply", httpReply("200 OK", {"Content-Type: text/plain"}, body), false},
      {"html reply", httpReply("200 OK", {"Content-Type: text/html; charset=UTF-8"}, body), false},
      {"no length", httpReply("200 OK", {"Content-Type: application/zip"}, body, false), false},
      {"length beyond 32 bits", httpReply("200 OK", {"Content-Type: application/zip", "Content-Length: 3000000000"}, body, false), false},
      {"no content type", httpReply("200 OK", {}, body), false},
      {"error status", httpReply("404 Not Found", {"Content-Type: application/zip"}, body), false},
      {"server error", httpReply("500 Internal Server Error", {"Content-Type: application/zip"}, ""), false},
      {"range from another byte", httpReply("206 Partial Content", {"Content-Type: application/zip", "Content-Range: bytes 500-509/510"}, body), true},
      {"range without its header", httpReply("206 Partial Content", {"Content-Type: application/zip"}, body), true},
  };
  for (const Case& c : cases) {
    // A fresh server per case, so each case's request count starts at zero.
    TestHttpServer server([&](const std::string&) -> Reply { return {c.reply}; });
    // resume is set for the 206 cases, whose 1000-byte target makes the client ask from byte 1000;
    // a range from 500 does not fit it.
    const std::string before(1000, 'p');
    put(before);
    EXPECT_FALSE(FileManager::downloadFile(server.url("/file"), target(), c.resume)) << c.name;
    EXPECT_TRUE(contents() == before) << c.name;
    // Exactly one request: a refused reply is neither retried nor followed.
    EXPECT_EQ(server.requests().size(), 1u) << c.name;
  }
}

TEST_F(FileManagerDownloadTest, OnlyTheFileCounts) {
  // A file of 100,000 bytes, and a partial copy of its first 70,000.
  std::string whole(100000, '\0');
  for (size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<char>(i * 151 >> 4);
  const std::string partial = whole.substr(0, 70000);
  const std::string old(1000, 'p');
  const std::string octets = "Content-Type: application/octet-stream";
  const std::string rest = "Content-Range: bytes 70000-99999/100000";
  struct Case {
    const char* name;
    std::string reply;  // to the first request; "/real" is answered with the file
    bool resume;
    const std::string& before;
    bool expected;
  };
  // Traced: the 30000-byte range 70000-99999 with a total of 120000 or 90000 is refused, since its
  // end must be the total's last byte. A total of * takes the range as the rest of the file.
  const std::vector<Case> cases = {
      {"200", binaryReply(whole), false, old, true},
      {"206 for the range asked", httpReply("206 Partial Content", {octets, rest}, whole.substr(70000)), true, partial,
       true},
      // The range must run from the partial file's end to the last byte of
      // the whole, and the body must be exactly the range.
      {"206 for ten bytes of the rest",
       httpReply("206 Partial Content", {octets, "Content-Range: bytes 70000-70009/100000"}, whole.substr(70000, 10)),
       true, partial, false},
      {"206 longer than its range", httpReply("206 Partial Content", {octets, rest}, whole.substr(70000) + old + old),
       true, partial, false},
      {"206 shorter than its range", httpReply("206 Partial Content", {octets, rest}, whole.substr(70000, 20000)),
       true, partial, false},
      {"206 short of its own total",
       httpReply("206 Partial Content", {octets, "Content-Range: bytes 70000-99999/120000"}, whole.substr(70000)), true,
       partial, false},
      {"206 past its own total",
       httpReply("206 Partial Content", {octets, "Content-Range: bytes 70000-99999/90000"}, whole.substr(70000)), true,
       partial, false},
      {"206 without an end", httpReply("206 Partial Content", {octets, "Content-Range: bytes 70000-/100000"},
                                       whole.substr(70000)), true, partial, false},
      // A total the server does not know: the range, which the body must
      // fill, is the rest of the file.
      {"206 for the rest of an unknown total",
       httpReply("206 Partial Content", {octets, "Content-Range: bytes 70000-99999/*"}, whole.substr(70000)), true,
       partial, true},
      {"206 of an unknown total, longer than its range",
       httpReply("206 Partial Content", {octets, "Content-Range: bytes 70000-99999/*"}, whole.substr(70000) + old),
       true, partial, false},
      {"302 to the file", httpReply("302 Found", {"Location: /real"}, ""), false, old, true},
      {"302 without Location", httpReply("302 Found", {octets}, "<a>this document has moved elsewhere</a>"), false,
       old, false},
      {"300", httpReply("300 Multiple Choices", {octets}, "choices"), false, old, false},
      {"204", httpReply("204 No Content", {octets}, ""), false, old, false},
      {"304", httpReply("304 Not Modified", {octets}, ""), false, old, false},
      {"304 to a resumption", httpReply("304 Not Modified", {octets}, ""), true, partial, false},
      {"201", httpReply("201 Created", {octets}, "made"), false, old, false},
      {"206 without a range asked", httpReply("206 Partial Content", {octets, "Content-Range: bytes 0-9/3000"},
                                              whole.substr(0, 10)), false, old, false},
      {"TEXT/HTML", httpReply("200 OK", {"Content-Type: TEXT/HTML"}, "<html>error page</html>"), false, old, false},
      {"Text/Plain", httpReply("200 OK", {"Content-Type: Text/Plain; charset=UTF-8"}, "error"), false, old, false},
  };
  for (const Case& c : cases) {
    TestHttpServer server([&](const std::string& request) -> Reply {
      // The target of the 302's Location header, always the whole file.
      if (pathOf(request) == "/real") return {binaryReply(whole)};
      return {c.reply};
    });
    put(c.before);
    EXPECT_EQ(FileManager::downloadFile(server.url("/file"), target(), c.resume), c.expected) << c.name;
    const std::string after = contents();
    if (c.expected) {
      EXPECT_TRUE(after == whole) << c.name << ": " << after.size() << " bytes";
    } else {
      EXPECT_TRUE(after == c.before) << c.name << ": " << after.size() << " bytes";
    }
    // The first request carries Range: bytes=70000- exactly when resuming, since the partial file
    // is 70000 bytes long; the 1000-byte old file is never resumed.
    EXPECT_EQ(hasHeader(server.requests().front(), "Range: bytes=70000-"), c.resume) << c.name;
  }
  // Nothing else was left beside the target.
  std::vector<std::string> names;
  // Any temporary file that a refused or followed reply left beside the target would show up here.
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"target.bin"});
}

TEST_F(FileManagerDownloadTest, RestGoesOnlyBehindThePartialFileAsMeasured) {
  // The partial file grows while the request is on its way: the rest of the
  // file no longer belongs at its end.
  const std::string whole = sampleFile();
  TestHttpServer server([&](const std::string&) -> Reply {
    // Five bytes are appended after the request was sent, so the reply's range no longer starts at
    // the file's end; the file must stay as it grew.
    std::ofstream(dir / "target.bin", std::ios::binary | std::ios::app) << "grown";
    return {httpReply("206 Partial Content",
                      {"Content-Type: application/octet-stream", "Content-Range: bytes 1000-2999/3000"},
                      whole.substr(1000))};
  });
  put(whole.substr(0, 1000));
  EXPECT_FALSE(FileManager::downloadFile(server.url("/file"), target(), true));
  EXPECT_TRUE(contents() == whole.substr(0, 1000) + "grown");
}

TEST_F(FileManagerDownloadTest, RestOfAVanishedPartialFileCreatesNothing) {
  // The partial file is removed while the request is on its way: the rest
  // belongs nowhere, and no file takes the partial file's place.
  const std::string whole = sampleFile();
  TestHttpServer server([&](const std::string&) -> Reply {
    // Removed before the reply, so the 206 finds no file to append to.
    fs::remove(dir / "target.bin");
    return {httpReply("206 Partial Content",
                      {"Content-Type: application/octet-stream", "Content-Range: bytes 1000-2999/3000"},
                      whole.substr(1000))};
  });
  put(whole.substr(0, 1000));
  EXPECT_FALSE(FileManager::downloadFile(server.url("/file"), target(), true));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(hasHeader(server.requests().front(), "Range: bytes=1000-"));
  // Not even an empty file is left at the target's name.
  EXPECT_FALSE(fs::exists(dir / "target.bin"));
}

TEST_F(FileManagerDownloadTest, WholeFileForAVanishedPartialFileIsCreated) {
  // The partial file is removed while the request is on its way, and the
  // server answers with the whole file: that needs no partial file, and is
  // written in its place.
  const std::string whole = sampleFile();
  TestHttpServer server([&](const std::string&) -> Reply {
    fs::remove(dir / "target.bin");
    return {binaryReply(whole)};
  });
  put(whole.substr(0, 1000));
  EXPECT_TRUE(FileManager::downloadFile(server.url("/file"), target(), true));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(hasHeader(server.requests().front(), "Range: bytes=1000-"));
  EXPECT_TRUE(contents() == whole) << contents().size() << " bytes";
  // The full 3000 bytes count, as in a fresh download.
  EXPECT_EQ(FileManager::bytesDownloaded.load(), 3000);
}

TEST_F(FileManagerDownloadTest, FailedTransfers) {
  // A body that breaks off keeps what arrived.
  TestHttpServer broken([](const std::string&) -> Reply {
    std::string reply = binaryReply(std::string(1000, 'b'));
    // Cutting 990 bytes from the end leaves 10 of the 1000 promised body bytes.
    return {reply.substr(0, reply.size() - 990)};
  });
  EXPECT_FALSE(FileManager::downloadFile(broken.url("/file"), target(), false));
  // The counter reports the 10 bytes that did arrive.
  EXPECT_EQ(FileManager::bytesDownloaded.load(), 10);

  // Nobody listening.
  put("kept");
  std::u16string refused = Text::fromUtf8("http://127.0.0.1:" + std::to_string(closedPort()) + "/file");
  EXPECT_FALSE(FileManager::downloadFile(refused, target(), false));
  // The target is untouched when the connection is refused.
  EXPECT_EQ(contents(), "kept");

  // A target that cannot be written.
  TestHttpServer good([](const std::string&) -> Reply { return {binaryReply("data")}; });
  EXPECT_FALSE(FileManager::downloadFile(good.url("/file"), target("missing/target.bin"), false));
  // A missing parent directory and a directory as the target both fail.
  EXPECT_FALSE(FileManager::downloadFile(good.url("/file"), Text::fromUtf8(dir.string()), false));

  // Missing parameters ask nothing.
  EXPECT_FALSE(FileManager::downloadFile(std::nullopt, target(), false));
  EXPECT_FALSE(FileManager::downloadFile(good.url("/file"), std::nullopt, false));
  // Both unwritable targets still sent their requests, while the two calls with nullopt sent none.
  EXPECT_EQ(good.requests().size(), 2u);
}

TEST_F(FileManagerDownloadTest, SilentServerIsGivenUp) {
  TestHttpServer silent([](const std::string&) -> Reply {
    // The head, then nothing.
    std::string reply = binaryReply(std::string(100, 's'));
    // The reply minus its 100 body bytes is the head alone, announcing a body that never comes;
    // the connection then stays open for 20 s.
    return {reply.substr(0, reply.size() - 100), 20000};
  });
  FileManager::setTransferTimeouts(30, 1);
  auto begin = std::chrono::steady_clock::now();
  bool result = FileManager::downloadFile(silent.url("/file"), target(), false);
  auto took = std::chrono::steady_clock::now() - begin;
  FileManager::setTransferTimeouts(30, 60);
  EXPECT_FALSE(result);
  // The lowered stall setting must end the wait well before the server's 20 s hold.
  EXPECT_LT(took, 15s);
}

TEST_F(FileManagerDownloadTest, HostingServicePagesLeadToTheDirectAddress) {
  std::string page;
  const std::string file = sampleFile();
  TestHttpServer server([&](const std::string& request) -> Reply {
    // Addresses under /files/ get the HTML page; anything else gets the file.
    if (pathOf(request).starts_with("/files/")) return {httpReply("200 OK", {"Content-Type: text/html"}, page)};
    return {binaryReply(file)};
  });
  std::u16string port = Text::toText(server.port());
  FileManager::setHostingService(u"http://127.0.0.1:" + port + u"/files/", u"127.0.0.", u":" + port);

  // The line break inside the value goes with the page's line breaks.
  page = "<html>\n<script>location=\"x|1|12 3|n&me\n.bin|a|b|c\";</script>\n";
  EXPECT_TRUE(FileManager::downloadFile(server.url("/files/77/name.bin"), target(), false));
  EXPECT_TRUE(contents() == file);
  ASSERT_EQ(server.requests().size(), 2u);
  // Fields 3 and 4, "12 3" and "n&me.bin" once the line break is gone, become the percent-encoded
  // fileid and filename.
  EXPECT_EQ(pathOf(server.requests()[1]), "/cgi-bin/rsapi.cgi?sub=download&fileid=12%203&filename=n%26me.bin&directstart=1");

  const std::vector<std::string> unusable = {
      "location=\"x|1|2|3|4|5\";",          // 6 fields
      "location=\"x|1|2|3|4|5|6|7\";",      // 8 fields
      "location=\"x|1|2|3|4|5|\";",         // the empty last field does not count
      "location=\"x|1/evil|2|3|4|5|6\";",   // the server is no host label
      "location=\"x||2|3|4|5|6\";",         // nor is the empty text
      "location=\"x|1|2|3|4|5|6\"",         // no closing marker
      "nothing to see",                     // no opening marker
  };
  // Each unusable page ends the download after its one page request and leaves no target.
  for (const std::string& text : unusable) {
    page = text;
    fs::remove(dir / "target.bin");
    size_t before = server.requests().size();
    EXPECT_FALSE(FileManager::downloadFile(server.url("/files/77/name.bin"), target(), false)) << text;
    EXPECT_FALSE(fs::exists(dir / "target.bin")) << text;
    EXPECT_EQ(server.requests().size(), before + 1) << text;
  }
  // Puts the default hosting-service settings back for later tests.
  FileManager::setHostingService(u"http://rapidshare.com/", u"rs", u".rapidshare.com");
}

}  // namespace
