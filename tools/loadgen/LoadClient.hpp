#ifndef TOOLS_LOADGEN_LOADCLIENT_HPP
#define TOOLS_LOADGEN_LOADCLIENT_HPP

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "libs/quorl/net/Protocol.hpp"
#include "libs/quorl/xml/XMLNode.hpp"

namespace loadgen {

class LoadRunner;
enum class Failure;

// One simulated game client on a non-blocking connection. It does what a game
// client does: creates its account ("usercreate", or "sesinit" when the account
// exists already), logs in with the challenge response, creates or loads its
// hero, then, once the runner starts the measured phase, sends one request at a
// time and waits for its reply: "ping", "datasave", "dataload", "herosave",
// "heroload", "highscoreadd" (followed by "highscorelist", whose reply shows
// the new entry), "highscorelist" and, at the shared rate, "broadcast" (whose
// answer is the client's own chat coming back). Every reply is checked against
// what the client sent and stored before. Runs on the runner's thread only.
class LoadClient {
 public:
  enum class State { NEW, CONNECTING, SETUP, READY, RUNNING, CLOSED, FAILED };

  LoadClient(int index, LoadRunner& runner);
  ~LoadClient();
  LoadClient(const LoadClient&) = delete;
  LoadClient& operator=(const LoadClient&) = delete;

  // Opens the connection; the rest follows from epoll events.
  void start();
  // Handles the epoll events of this client's socket.
  void onEvent(uint32_t events);
  // Called often: request time-outs and the pause between requests.
  void tick(int64_t now);
  // The measured phase begins: a READY client starts sending.
  void go();
  // Closes the connection (the run is over).
  void stop();

  State state() const { return state_; }
  bool awaitingFirstReply() const { return awaitingFirstReply_; }
  bool hasPendingRequest() const { return pending_.has_value(); }
  // Whether this client received the chat line with this message (its own
  // included, once it came back).
  bool heard(const std::u16string& message) const { return heardChat_.count(message) > 0; }

 private:
  struct Pending {
    std::string kind;      // for the statistics
    std::u16string replyId;
    int64_t sentAt = 0;
    bool measured = false;  // sent during the measured phase
  };

  void connectNow();
  void closeSocket();
  // Ends this client: counts the failure and closes the connection.
  void fail(Failure failure, const std::string& why);
  void flush();
  void watchWritable(bool on);
  void readAll();

  // Builds, frames and queues one message.
  void send(const std::u16string& id, const std::vector<std::pair<std::u16string, std::u16string>>& attributes,
            const std::optional<std::u16string>& body = std::nullopt);
  void request(const std::string& kind, const std::u16string& replyId,
               const std::vector<std::pair<std::u16string, std::u16string>>& attributes,
               const std::optional<std::u16string>& body = std::nullopt);

  void onMessage(const std::u16string& text);
  void onSetupReply(const libs::quorl::xml::XMLNode& msg, const std::u16string& id);
  // Checks a reply of the measured loop; false with why set when it is wrong.
  bool checkReply(const libs::quorl::xml::XMLNode& msg, std::string& why);
  bool isOwnChat(const libs::quorl::xml::XMLNode& msg) const;
  void finishRequest(bool ok, const std::string& why);
  void nextRequest();

  void sendLogin();
  void sendDataSave();
  void sendDataLoad();
  void sendHeroSave();
  void sendHighscoreAdd();
  void sendBroadcast();
  std::u16string payload(int seq) const;
  std::u16string heroElement() const;

  int index_;
  LoadRunner& runner_;
  int fd_ = -1;
  State state_ = State::NEW;
  bool awaitingFirstReply_ = false;
  bool accountExists_ = false;  // "usercreate" said so: log in with "sesinit" instead
  bool writable_ = false;
  std::unique_ptr<libs::quorl::net::Protocol> protocol_;
  std::string outgoing_;
  std::optional<Pending> pending_;
  int64_t nextRequestAt_ = 0;

  std::u16string username_;
  std::u16string password_;  // SHA-1 digest of the password, as sent at creation
  std::u16string sessionId_;
  std::u16string heroName_;

  // What the server must give back: last acknowledged saves.
  std::map<std::u16string, int> savedData_;  // data type word -> seq
  std::u16string dataType_;                  // of the request in flight
  int dataSeq_ = 0;
  int heroSeq_ = 0;
  int heroSeqSent_ = 0;
  int seq_ = 0;
  int highscoreTurns_ = 0;
  int highscoreScore_ = 0;
  std::u16string chatText_;
  std::unordered_set<std::u16string> heardChat_;  // messages of the chat lines received
};

}  // namespace loadgen

#endif
