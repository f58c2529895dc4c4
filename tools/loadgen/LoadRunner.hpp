#ifndef TOOLS_LOADGEN_LOADRUNNER_HPP
#define TOOLS_LOADGEN_LOADRUNNER_HPP

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "LatencyStats.hpp"
#include "LoadOptions.hpp"
#include "ProcessSampler.hpp"

namespace loadgen {

class LoadClient;

// The kinds of failure a client reports.
enum class Failure {
  ERROR,       // an error reply, or a reply that failed its check
  UNEXPECTED,  // a message that answered nothing that was asked
  LOST,        // the connection was closed by the server or failed
  TIMEOUT,     // a request was left without a reply too long
};

// Totals over the whole run.
struct Counters {
  uint64_t completed = 0;       // requests answered and checked
  uint64_t errors = 0;          // error replies and replies that failed their check
  uint64_t unexpected = 0;      // messages that answered nothing that was asked
  uint64_t lost = 0;            // connections the server closed or that failed
  uint64_t timeouts = 0;        // requests left without a reply too long
  uint64_t chatReceived = 0;    // other clients' broadcasts received
  uint64_t chatAccepted = 0;    // chat lines the server accepted (their sender got them back)
  uint64_t chatMissed = 0;      // of those, lines that some client connected to the end did not get
  uint64_t chatDeliveriesMissed = 0;  // the pairs of such a line and a client that did not get it
};

// Drives every simulated client from one thread with epoll: brings the clients
// in (a limited number of connections waiting for their first reply at once,
// because the server admits one client per network pass and its listen
// backlog is small), starts the load when all are ready, lets a warm-up pass
// (so that the burst of every client starting at once is not measured),
// measures, prints a progress line every second and the results at the end.
class LoadRunner {
 public:
  enum class Phase { SETUP, WARMUP, MEASURE, DRAIN, DONE };

  // True while clients send requests.
  bool loading() const { return phase_ == Phase::WARMUP || phase_ == Phase::MEASURE; }

  explicit LoadRunner(LoadOptions options);
  ~LoadRunner();

  // Runs to the end. Returns 0 when every request was answered correctly and
  // no connection was lost, 1 otherwise.
  int run();

  // --- used by the clients ---
  const LoadOptions& options() const { return options_; }
  Phase phase() const { return phase_; }
  int epollFd() const { return epoll_; }
  std::mt19937& random() { return random_; }
  Counters& counters() { return counters_; }
  // Counts a completed request sent at sentAt (monotonic microseconds); its
  // latency goes to the measured statistics when it was sent in the measured
  // phase, to the set-up statistics when it was part of bringing a client in.
  void completed(const std::string& kind, int64_t sentAt, int64_t now, bool measured);
  // Counts a failure and keeps its text for the final report.
  void failure(Failure failure, const std::string& text);
  // True when a broadcast may be sent now (the shared rate allows one).
  bool takeBroadcast();
  // A chat line with this message came back to its sender: the server accepted it.
  void chatAccepted(const std::u16string& message);

 private:
  void startClients();
  void tickClients(int64_t now);
  void advancePhase(int64_t now);
  void printProgress(int64_t now);
  void printResults();
  void writeSummary() const;
  // Counts the accepted chat lines that some client still open has not
  // received (chatMissed, chatDeliveriesMissed); returns chatMissed.
  uint64_t countMissedChat();

  LoadOptions options_;
  int epoll_ = -1;
  Phase phase_ = Phase::SETUP;
  std::vector<std::unique_ptr<LoadClient>> clients_;
  size_t nextToStart_ = 0;
  std::mt19937 random_;
  Counters counters_;
  LatencyStats stats_;
  LatencyStats setupStats_;
  std::map<std::string, uint64_t> errorTexts_;
  std::vector<std::u16string> acceptedChat_;
  double broadcastTokens_ = 0;
  int64_t lastRefill_ = 0;

  int64_t setupStart_ = 0;
  int64_t warmupStart_ = 0;
  int64_t measureStart_ = 0;
  int64_t measureEnd_ = 0;
  int64_t drainStart_ = 0;
  uint64_t completedAtStart_ = 0;
  uint64_t completedAtEnd_ = 0;
  uint64_t completedAtLastProgress_ = 0;
  int64_t lastProgress_ = 0;
  int readyClients_ = 0;
  double loadAverageStart_ = -1;
  double loadAverageEnd_ = -1;
  ProcessSample serverBefore_;
  ProcessSample serverAfter_;
};

}  // namespace loadgen

#endif
