/*
 * Drives one simulated client over a non-blocking socket registered on the runner's epoll
 * descriptor. connectNow opens it, onEvent completes the connect and sends the first setup
 * request, readAll decodes frames into onMessage, and send and flush queue and write bytes. At
 * most one request is in flight in pending_. onSetupReply chains account creation or session
 * start, login and hero loading until READY; after go, nextRequest, checkReply and finishRequest
 * repeat. Replies are checked against the saves this client last had acknowledged, and each
 * outcome or failure is reported to the runner.
 */
#include "LoadClient.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "LoadRunner.hpp"
#include "ProcessSampler.hpp"
#include "libs/quorl/util/SecureHash.hpp"
#include "libs/quorl/util/Text.hpp"
#include "libs/quorl/xml/XMLTree.hpp"

namespace loadgen {

using libs::quorl::util::SecureHash;
using libs::quorl::util::Text;
using libs::quorl::xml::XMLNode;
using libs::quorl::xml::XMLTree;
using Attributes = std::vector<std::pair<std::u16string, std::u16string>>;

namespace {

// The five per-user data type words.
const char* const DATA_TYPES[] = {"singletons", "achievements", "highscores", "keyconfig", "statistics"};

// Compared exactly with a "usercreate" error to tell an account left over from an earlier run from
// a real failure.
const char16_t* const EXISTING_USER = u"User creation failed due to an existing user.";

std::u16string u(std::string_view ascii) { return Text::fromAscii(ascii); }
std::u16string num(int64_t value) { return Text::toText(value); }

std::optional<std::u16string> attr(const XMLNode& node, const char* name) {
  return node.getAttribute(u(name));
}

// The element children of a node.
std::vector<std::shared_ptr<XMLNode>> elements(const XMLNode& node) {
  std::vector<std::shared_ptr<XMLNode>> result;
  for (const auto& child : node.children()) {
    if (child) result.push_back(child);
  }
  return result;
}

// An empty or all-blank text gives the empty string; otherwise leading and trailing spaces, tabs
// and line ends are removed.
std::u16string trim(const std::u16string& text) {
  size_t begin = text.find_first_not_of(u" \t\r\n");
  if (begin == std::u16string::npos) return u"";
  size_t end = text.find_last_not_of(u" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// A missing attribute gives nullopt; otherwise the result is whatever Text::parseInt makes of the
// value.
std::optional<int> intAttr(const XMLNode& node, const char* name) {
  auto value = attr(node, name);
  if (!value) return std::nullopt;
  return Text::parseInt(*value);
}

struct Score {
  int score;
  int turns;
};

// True when a ranks above b in the highscore list.
bool ranksAbove(const Score& a, const Score& b) {
  // A higher score ranks above; on equal scores fewer turns wins, so 500/10 ranks above 500/12.
  // Equal score and turns rank neither way.
  return a.score > b.score || (a.score == b.score && a.turns < b.turns);
}

}  // namespace

LoadClient::LoadClient(int index, LoadRunner& runner)
    : index_(index), runner_(runner) {
  // Prefix plus index, so prefix "lg" and index 7 give "lg7"; the same index finds its account
  // again in a later run.
  username_ = u(runner.options().userPrefix) + num(index);
  // The password is the account name; the server only ever sees its SHA-1 digest.
  password_ = SecureHash::createHash(username_).value_or(u"");
  heroName_ = u"Hero" + username_;
}

LoadClient::~LoadClient() { closeSocket(); }

void LoadClient::start() {
  // Only a NEW client starts here; the reconnect for an existing account calls connectNow
  // directly.
  if (state_ != State::NEW) return;
  connectNow();
}

void LoadClient::connectNow() {
  // A fresh Protocol per connection, so no partly decoded frame of an old socket carries over;
  // queued bytes and the session id are dropped for the same reason.
  protocol_ = std::make_unique<libs::quorl::net::Protocol>();
  outgoing_.clear();
  sessionId_.clear();
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    fail(Failure::ERROR, std::string("socket: ") + std::strerror(errno));
    return;
  }
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(runner_.options().port));
  inet_pton(AF_INET, runner_.options().host.c_str(), &address.sin_addr);
  // A non-blocking connect normally returns EINPROGRESS. Its completion arrives as EPOLLOUT and is
  // checked through SO_ERROR in onEvent.
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 && errno != EINPROGRESS) {
    fail(Failure::LOST, std::string("connect: ") + std::strerror(errno));
    return;
  }
  epoll_event event{};
  // EPOLLOUT is watched from the start because that is how the connect completes. writable_
  // mirrors this registration so watchWritable can skip redundant epoll_ctl calls.
  event.events = EPOLLIN | EPOLLOUT;
  event.data.ptr = this;
  epoll_ctl(runner_.epollFd(), EPOLL_CTL_ADD, fd_, &event);
  writable_ = true;
  state_ = State::CONNECTING;
  awaitingFirstReply_ = true;
}

void LoadClient::closeSocket() {
  if (fd_ >= 0) {
    // The socket leaves epoll before it is closed. With fd_ at -1, onEvent, readAll, flush and
    // watchWritable all do nothing.
    epoll_ctl(runner_.epollFd(), EPOLL_CTL_DEL, fd_, nullptr);
    ::close(fd_);
    fd_ = -1;
  }
  writable_ = false;
}

void LoadClient::fail(Failure failure, const std::string& why) {
  closeSocket();
  // The socket is closed even when the client had already ended, but the runner hears of at most
  // one failure per client.
  if (state_ == State::CLOSED || state_ == State::FAILED) return;
  state_ = State::FAILED;
  awaitingFirstReply_ = false;
  pending_.reset();
  runner_.failure(failure, why);
}

void LoadClient::stop() {
  closeSocket();
  // A FAILED client stays FAILED, so its failure remains visible after the run is stopped.
  if (state_ != State::FAILED) state_ = State::CLOSED;
  pending_.reset();
}

void LoadClient::watchWritable(bool on) {
  // EPOLLOUT is watched only while outgoing_ holds bytes the kernel refused, so a quiet connection
  // does not wake the loop on every writable event.
  if (fd_ < 0 || writable_ == on) return;
  epoll_event event{};
  event.events = EPOLLIN | (on ? EPOLLOUT : 0u);
  event.data.ptr = this;
  epoll_ctl(runner_.epollFd(), EPOLL_CTL_MOD, fd_, &event);
  writable_ = on;
}

void LoadClient::onEvent(uint32_t events) {
  if (fd_ < 0) return;
  if (state_ == State::CONNECTING) {
    // While connecting, only writability, error or hang-up says the connect has finished.
    if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
      fail(Failure::LOST, std::string("connect: ") + std::strerror(error));
      return;
    }
    state_ = State::SETUP;
    // Idle clients and existing accounts start with "sesinit". Otherwise "usercreate" is sent,
    // whose reply also carries a session id.
    if (runner_.options().idle || accountExists_) {
      request("sesinit", u"sesinit", {});
    } else {
      request("usercreate", u"usercreate",
              {{u"username", username_}, {u"password", password_}, {u"version", u"2.0"}});
    }
  }
  // Error and hang-up go to readAll, where the failing read or end of stream ends the client
  // through fail.
  if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) readAll();
  if (fd_ >= 0 && (events & EPOLLOUT)) flush();
}

void LoadClient::readAll() {
  char buffer[65536];
  // Drains the socket until EAGAIN. A message may end the client, so both loops stop once fd_ is
  // -1.
  while (fd_ >= 0) {
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n > 0) {
      auto texts = protocol_->decode(std::string_view(buffer, static_cast<size_t>(n)));
      for (const auto& text : texts) {
        if (fd_ < 0) return;
        onMessage(text);
      }
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 bytes means the server closed the connection.
    fail(Failure::LOST, n == 0 ? "closed by the server" : std::string("read: ") + std::strerror(errno));
    return;
  }
}

void LoadClient::flush() {
  while (fd_ >= 0 && !outgoing_.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error here, instead of a SIGPIPE
    // that would end the process.
    ssize_t n = ::send(fd_, outgoing_.data(), outgoing_.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // A partial write removes only the bytes sent; the rest stays queued.
      outgoing_.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EINTR) continue;
    fail(Failure::LOST, std::string("write: ") + std::strerror(errno));
    return;
  }
  // After EAGAIN, EPOLLOUT stays on until the queue empties.
  watchWritable(!outgoing_.empty());
}

void LoadClient::send(const std::u16string& id, const Attributes& attributes,
                      const std::optional<std::u16string>& body) {
  std::u16string text = u"<msg id=\"" + id + u"\"";
  // Names and values go in without escaping, which is why payload and the chat text use only
  // characters that need none.
  for (const auto& [name, value] : attributes) text += u" " + name + u"=\"" + value + u"\"";
  // Without a body the element self-closes, for example <msg id="ping"/>.
  text += body ? u">" + *body + u"</msg>" : u"/>";
  outgoing_ += libs::quorl::net::Protocol::encode(text);
  // While CONNECTING the bytes wait; onEvent flushes them once the socket reports EPOLLOUT.
  if (state_ != State::CONNECTING) flush();
}

void LoadClient::request(const std::string& kind, const std::u16string& replyId, const Attributes& attributes,
                         const std::optional<std::u16string>& body) {
  Pending pending;
  pending.kind = kind;
  pending.replyId = replyId;
  pending.sentAt = monotonicMicros();
  // Whether a request counts as measured is fixed when it is sent, so a request sent before the
  // measured phase never enters the measured statistics.
  pending.measured = runner_.phase() == LoadRunner::Phase::MEASURE;
  // Replaces any earlier pending request; the protocol here allows one request in flight.
  pending_ = pending;
  send(replyId, attributes, body);
}

void LoadClient::tick(int64_t now) {
  // Times are microseconds, so a 10-second limit allows 10,000,000 between send and now.
  if (pending_ && now - pending_->sentAt > int64_t(runner_.options().requestTimeoutSeconds) * 1000000) {
    fail(Failure::TIMEOUT, "no reply to \"" + pending_->kind + "\" in time");
    return;
  }
  // A new request goes out only while RUNNING, with nothing pending and the think pause over.
  if (state_ == State::RUNNING && !pending_ && now >= nextRequestAt_) nextRequest();
}

void LoadClient::go() {
  if (state_ != State::READY) return;
  state_ = State::RUNNING;
  nextRequest();
}

void LoadClient::onMessage(const std::u16string& text) {
  // Any message, even one rejected below, counts as the first reply.
  awaitingFirstReply_ = false;
  XMLTree tree(text);
  auto root = tree.getRoot();
  if (!root) {
    // The pending request is kept, so a reply that never comes still ends in a time-out from tick.
    runner_.failure(Failure::UNEXPECTED, "message that does not parse: " + Text::toUtf8(text.substr(0, 80)));
    return;
  }
  std::u16string id = attr(*root, "id").value_or(u"");
  if (id == u"invalid") {
    fail(Failure::ERROR, "the server reported a broken stream");
    return;
  }
  // Chat from anyone, also while waiting for something else.
  if (id == u"broadcast" && !(pending_ && pending_->kind == "broadcast" && isOwnChat(*root))) {
    if (attr(*root, "error") && pending_ && pending_->kind == "broadcast") {
      finishRequest(false, "broadcast refused: " + Text::toUtf8(*attr(*root, "error")));
    } else if (attr(*root, "source") && attr(*root, "message")) {
      ++runner_.counters().chatReceived;
      heardChat_.insert(*attr(*root, "message"));
    } else {
      runner_.failure(Failure::UNEXPECTED, "broadcast without source or message");
    }
    return;
  }
  // "seslogin" may also be answered by "sesexit"; onSetupReply treats both as a finished login.
  if (!pending_ || (id != pending_->replyId && !(pending_->replyId == u"seslogin" && id == u"sesexit"))) {
    runner_.failure(Failure::UNEXPECTED, "unexpected message \"" + Text::toUtf8(id) + "\"" +
                  (pending_ ? " while waiting for \"" + Text::toUtf8(pending_->replyId) + "\"" : ""));
    return;
  }
  // Setup replies are never checked by checkReply and never count as measured.
  if (state_ == State::SETUP) {
    onSetupReply(*root, id);
    return;
  }
  std::string why;
  bool ok = checkReply(*root, why);
  if (ok && pending_->kind == "broadcast") {
    // The server accepted the line: every client connected now must get it.
    heardChat_.insert(chatText_);
    runner_.chatAccepted(chatText_);
  }
  finishRequest(ok, why);
}

void LoadClient::onSetupReply(const XMLNode& msg, const std::u16string& id) {
  // Copied before the reset, because the requests sent below replace pending_.
  Pending done = *pending_;
  pending_.reset();
  int64_t now = monotonicMicros();
  auto error = attr(msg, "error");
  if (id == u"usercreate" && error && *error == EXISTING_USER) {
    // The account is left from an earlier run: the server closes this
    // connection after the reply; log in on a new one.
    accountExists_ = true;
    closeSocket();
    connectNow();
    return;
  }
  if (error) {
    fail(Failure::ERROR, "\"" + done.kind + "\" failed: " + Text::toUtf8(*error));
    return;
  }
  // Setup requests reach the statistics, but always as not measured.
  runner_.completed(done.kind, done.sentAt, now, false);
  if (id == u"sesinit" || id == u"usercreate") {
    auto sesid = attr(msg, "sesid");
    if (!sesid || sesid->size() != 19) {
      fail(Failure::ERROR, "\"" + done.kind + "\" reply without a 19-character sesid");
      return;
    }
    sessionId_ = *sesid;
    // Idle clients stop with a session and never log in.
    if (runner_.options().idle) {
      state_ = State::READY;
      return;
    }
    sendLogin();
  } else if (id == u"seslogin" || id == u"sesexit") {
    auto userid = attr(msg, "userid");
    // Only "seslogin" must carry the user id; "sesexit" goes straight on to loading the hero.
    if (id == u"seslogin" && (!userid || userid->size() != 19)) {
      fail(Failure::ERROR, "\"seslogin\" reply without a 19-character userid");
      return;
    }
    request("heroload", u"heroload", {});
  } else if (id == u"heroload") {
    auto heroes = elements(msg);
    // Only the first child is looked at. A different name or no hero at all leads to "herocreate".
    auto name = heroes.empty() ? std::nullopt : attr(*heroes.front(), "name");
    if (name && *name == heroName_) {
      // Both counters take the stored seq, so the next "heroload" check expects it.
      heroSeq_ = heroSeqSent_ = intAttr(*heroes.front(), "seq").value_or(0);
      state_ = State::READY;
    } else {
      // At this point heroSeqSent_ is still 0, so the hero is created with seq 0, level 1 and gold
      // 0.
      request("herocreate", u"herocreate", {}, heroElement());
    }
  } else if (id == u"herocreate") {
    // A "herocreate" reply without an error is all that READY needs.
    state_ = State::READY;
  }
}

void LoadClient::sendLogin() {
  // The challenge response: SHA-1 of the stored digest interleaved with the session id.
  auto response = SecureHash::createHash(password_, sessionId_);
  request("seslogin", u"seslogin",
          {{u"username", username_}, {u"password", response.value_or(u"")}, {u"version", u"2.0"}});
}

std::u16string LoadClient::heroElement() const {
  // Derived from seq, so heroSeqSent_ = 53 gives level 1 + 53 % 50 = 4 and gold 371.
  return u"<hero name=\"" + heroName_ + u"\" seq=\"" + num(heroSeqSent_) + u"\" level=\"" +
         num(1 + heroSeqSent_ % 50) + u"\" gold=\"" + num(heroSeqSent_ * 7) + u"\"/>";
}

std::u16string LoadClient::payload(int seq) const {
  // Letters and digits only, so that nothing needs escaping; unique per save.
  std::u16string text = u"s";
  // The prefix names seq and client, as in "s12c3x", so that no two saves of a run are equal.
  text.append(num(seq)).append(u"c").append(num(index_)).append(u"x");
  static const char16_t letters[] = u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  size_t target = static_cast<size_t>(runner_.options().dataBytes);
  // Pads with the 62 letters and digits, starting at offset seq, up to dataBytes. A target shorter
  // than the prefix leaves the prefix alone.
  for (size_t i = 0; text.size() < target; ++i) text.push_back(letters[(i + static_cast<size_t>(seq)) % 62]);
  return text;
}

void LoadClient::nextRequest() {
  // Idle clients are not logged in: any request but a session start would end their session.
  if (runner_.options().idle || !runner_.loading() || state_ != State::RUNNING) return;
  // A broadcast taken from the runner replaces the weighted pick for this turn.
  if (runner_.takeBroadcast()) {
    sendBroadcast();
    return;
  }
  int total = 0;
  for (const auto& [kind, weight] : runner_.options().mix) total += weight;
  // Weighted pick: with ping 2 and datasave 3, total is 5; picks 0–1 choose ping and 2–4 choose
  // datasave.
  int pick = std::uniform_int_distribution<int>(0, total - 1)(runner_.random());
  std::string kind;
  for (const auto& [k, weight] : runner_.options().mix) {
    if (pick < weight) {
      kind = k;
      break;
    }
    pick -= weight;
  }
  if (kind == "ping") {
    request("ping", u"ping", {});
  } else if (kind == "datasave") {
    sendDataSave();
  } else if (kind == "dataload") {
    sendDataLoad();
  } else if (kind == "herosave") {
    sendHeroSave();
  } else if (kind == "heroload") {
    request("heroload", u"heroload", {});
  } else if (kind == "highscoreadd") {
    sendHighscoreAdd();
  } else {
    request("highscorelist", u"highscorelist", {});
  }
}

void LoadClient::sendDataSave() {
  dataType_ = u(DATA_TYPES[std::uniform_int_distribution<int>(0, 4)(runner_.random())]);
  // seq_ is shared by data, hero and chat, so each save gets a number no earlier send used.
  dataSeq_ = ++seq_;
  std::u16string body = u"<" + dataType_ + u" seq=\"" + num(dataSeq_) + u"\">" + payload(dataSeq_) + u"</" +
                        dataType_ + u">";
  request("datasave", u"datasave", {{u"type", dataType_}}, body);
}

void LoadClient::sendDataLoad() {
  dataType_ = u(DATA_TYPES[std::uniform_int_distribution<int>(0, 4)(runner_.random())]);
  request("dataload", u"dataload", {{u"type", dataType_}});
}

void LoadClient::sendHeroSave() {
  // heroSeq_ takes this value only when the server acknowledges the save.
  heroSeqSent_ = ++seq_;
  request("herosave", u"herosave", {}, heroElement());
}

void LoadClient::sendHighscoreAdd() {
  highscoreTurns_ = std::uniform_int_distribution<int>(1, 5000)(runner_.random());
  highscoreScore_ = std::uniform_int_distribution<int>(0, 1000000)(runner_.random());
  // "highscoreadd" has no reply: the list that follows shows whether it was taken.
  send(u"highscoreadd", {{u"name", heroName_},
                         {u"turns", num(highscoreTurns_)},
                         {u"score", num(highscoreScore_)},
                         {u"female", index_ % 2 ? u"true" : u"false"}});
  // The list reply is counted under "highscoreadd", and checkReply looks in it for the new entry.
  request("highscoreadd", u"highscorelist", {});
}

void LoadClient::sendBroadcast() {
  // Each line carries a fresh seq_, so isOwnChat can match its echo exactly.
  chatText_ = u"hello from " + heroName_ + u" number " + num(++seq_);
  request("broadcast", u"broadcast", {{u"message", chatText_}, {u"level", u"1"}});
}

bool LoadClient::isOwnChat(const XMLNode& msg) const {
  // A missing attribute compares unequal, so a line without source or message is never taken as
  // the client's own.
  return attr(msg, "source") == heroName_ && attr(msg, "message") == chatText_;
}

bool LoadClient::checkReply(const XMLNode& msg, std::string& why) {
  const std::string& kind = pending_->kind;
  if (auto error = attr(msg, "error")) {
    why = "\"" + kind + "\" failed: " + Text::toUtf8(*error);
    return false;
  }
  auto children = elements(msg);
  // For these two kinds, any reply without an error attribute is a success.
  if (kind == "ping" || kind == "broadcast") return true;
  if (kind == "datasave") {
    // A save is remembered only once acknowledged, so "dataload" compares against what the server
    // accepted.
    savedData_[dataType_] = dataSeq_;
    return true;
  }
  if (kind == "herosave") {
    heroSeq_ = heroSeqSent_;
    return true;
  }
  if (kind == "dataload") {
    // The reply must name the requested type and hold exactly one element.
    if (attr(msg, "type") != dataType_ || children.size() != 1) {
      why = "\"dataload\" reply with a wrong type or body";
      return false;
    }
    const XMLNode& data = *children.front();
    auto saved = savedData_.find(dataType_);
    if (saved == savedData_.end()) {
      // Never saved by this client in this run: the empty document, or what an
      // earlier run left.
      return true;
    }
    // Element name, seq and trimmed text must all match the last acknowledged save of this type.
    if (data.getName() != dataType_ || intAttr(data, "seq") != saved->second ||
        trim(data.getData().value_or(u"")) != payload(saved->second)) {
      why = "\"dataload\" did not return the data last saved";
      return false;
    }
    return true;
  }
  if (kind == "heroload") {
    // The hero must be the only child, with this name and the last acknowledged seq, and must
    // carry a "king" or "queen" attribute.
    if (children.size() != 1 || children.front()->getName() != u"hero" ||
        attr(*children.front(), "name") != heroName_ || intAttr(*children.front(), "seq") != heroSeq_ ||
        !(attr(*children.front(), "king") || attr(*children.front(), "queen"))) {
      why = "\"heroload\" did not return the hero last saved";
      return false;
    }
    return true;
  }
  // "highscorelist", also as the second half of "highscoreadd".
  if (children.size() != 1 || children.front()->getName() != u"list") {
    why = "\"highscorelist\" reply without a list";
    return false;
  }
  std::vector<Score> scores;
  bool ownFound = false;
  for (const auto& entry : elements(*children.front())) {
    auto score = intAttr(*entry, "score");
    auto turns = intAttr(*entry, "turns");
    if (!score || !turns || !attr(*entry, "name") || !attr(*entry, "userid")) {
      why = "highscore entry without its attributes";
      return false;
    }
    Score s{*score, *turns};
    // The list must run from best to worst; equal entries may follow each other.
    if (!scores.empty() && ranksAbove(s, scores.back())) {
      why = "highscore list out of order";
      return false;
    }
    scores.push_back(s);
    ownFound = ownFound || (attr(*entry, "name") == heroName_ && s.score == highscoreScore_ &&
                            s.turns == highscoreTurns_);
  }
  if (kind == "highscoreadd" && !ownFound) {
    // Missing is right only when the list is full of entries that rank at
    // least as high as the new one.
    Score own{highscoreScore_, highscoreTurns_};
    // Needs a list of at least 99 whose last entry ranks at least as high as the new one. With a
    // last entry of 700/20, a score of 650 may be missing but 800 may not.
    if (scores.size() < 99 || ranksAbove(own, scores.back())) {
      why = "highscore entry missing from the list";
      return false;
    }
  }
  return true;
}

void LoadClient::finishRequest(bool ok, const std::string& why) {
  Pending done = *pending_;
  pending_.reset();
  int64_t now = monotonicMicros();
  if (ok) {
    // Failed requests add no latency sample, and the client keeps running after counting the
    // error.
    runner_.completed(done.kind, done.sentAt, now, done.measured);
  } else {
    runner_.failure(Failure::ERROR, why);
  }
  nextRequestAt_ = now + int64_t(runner_.options().thinkMillis) * 1000;
  // With no think time, the next request goes out at once instead of waiting for tick.
  if (runner_.options().thinkMillis == 0) nextRequest();
}

}  // namespace loadgen
