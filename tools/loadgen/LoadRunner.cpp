/*
 * Runs the whole load test on one thread around an epoll loop. The constructor creates every
 * LoadClient with a reference back to the runner. run then repeats four steps: start clients
 * within the connect window during set-up, pass ready epoll events to the client stored in each
 * event, tick every client about every 20 ms, and let advancePhase move from SETUP to WARMUP,
 * MEASURE, DRAIN and DONE by time and client state. Clients report back through completed,
 * failure, takeBroadcast and chatAccepted, which fill the shared counters, latency statistics,
 * failure texts and list of accepted chat lines. After DONE the runner stops the clients, prints
 * the results and may write them as key=value lines.
 */
#include "LoadRunner.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "LoadClient.hpp"

namespace loadgen {

namespace {

// Times are monotonic microseconds throughout, so one second is 1000000 of them.
constexpr int64_t SECOND = 1000000;
// How long the end of the run waits for replies still outstanding.
constexpr int64_t DRAIN_MICROS = 10 * SECOND;
// At most this many different failure texts are kept for the report.
constexpr size_t MAX_FAILURE_TEXTS = 20;

double seconds(int64_t micros) { return static_cast<double>(micros) / 1e6; }

}  // namespace

// The engine is seeded from std::random_device, so draws through random() differ from run to run.
LoadRunner::LoadRunner(LoadOptions options) : options_(std::move(options)), random_(std::random_device{}()) {
  // If epoll_create1 fails, epoll_ holds -1 and the destructor skips closing it.
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  // Each client gets its index i and a reference back to this runner.
  for (int i = 0; i < options_.clients; ++i) clients_.push_back(std::make_unique<LoadClient>(i, *this));
}

LoadRunner::~LoadRunner() {
  // Clients are destroyed first, while the epoll descriptor their events come from is still open.
  clients_.clear();
  if (epoll_ >= 0) ::close(epoll_);
}

// Every answered request is counted, in every phase including set-up and drain. Latency goes to
// setupStats_ for any set-up completion whatever measured says, and to stats_ only when the client
// marked the request as measured.
void LoadRunner::completed(const std::string& kind, int64_t sentAt, int64_t now, bool measured) {
  ++counters_.completed;
  if (phase_ == Phase::SETUP) {
    setupStats_.record(kind, now - sentAt);
  } else if (measured) {
    stats_.record(kind, now - sentAt);
  }
}

void LoadRunner::failure(Failure failure, const std::string& text) {
  switch (failure) {
    case Failure::ERROR: ++counters_.errors; break;
    case Failure::UNEXPECTED: ++counters_.unexpected; break;
    case Failure::LOST: ++counters_.lost; break;
    case Failure::TIMEOUT: ++counters_.timeouts; break;
  }
  // Distinct texts are capped at MAX_FAILURE_TEXTS. Once 20 are kept, a new text still counts in
  // the counters above but is not listed, while a text already kept keeps gaining counts.
  if (errorTexts_.size() < MAX_FAILURE_TEXTS || errorTexts_.count(text)) ++errorTexts_[text];
}

// A token bucket holding at most one token, where each call adds the elapsed seconds times the
// rate. At 2 broadcasts per second, a call 0.3 s after the last refill adds 0.6. The cap means a
// long quiet stretch still allows only one broadcast, so the shared rate never bursts.
bool LoadRunner::takeBroadcast() {
  if (options_.broadcastsPerSecond <= 0 || !loading()) return false;
  int64_t now = monotonicMicros();
  broadcastTokens_ = std::min(1.0, broadcastTokens_ + seconds(now - lastRefill_) * options_.broadcastsPerSecond);
  lastRefill_ = now;
  if (broadcastTokens_ < 1.0) return false;
  broadcastTokens_ -= 1.0;
  return true;
}

void LoadRunner::startClients() {
  int waiting = 0;
  // Counts the started clients still waiting for their first reply; with a window of 40 and 25
  // waiting, up to 15 more are started on this pass.
  for (size_t i = 0; i < nextToStart_; ++i) waiting += clients_[i]->awaitingFirstReply() ? 1 : 0;
  while (nextToStart_ < clients_.size() && waiting < options_.connectWindow) {
    clients_[nextToStart_++]->start();
    ++waiting;
  }
}

void LoadRunner::tickClients(int64_t now) {
  for (auto& client : clients_) client->tick(now);
}

void LoadRunner::advancePhase(int64_t now) {
  if (phase_ == Phase::SETUP) {
    int ready = 0;
    int settled = 0;
    for (auto& client : clients_) {
      auto state = client->state();
      ready += state == LoadClient::State::READY ? 1 : 0;
      settled += (state == LoadClient::State::READY || state == LoadClient::State::FAILED) ? 1 : 0;
    }
    readyClients_ = ready;
    bool timedOut = now - setupStart_ > int64_t(options_.setupTimeoutSeconds) * SECOND;
    // Set-up ends once every client is READY or FAILED, or after --setup-timeout; the product is
    // computed in 64 bits because SECOND is int64_t.
    if (settled < static_cast<int>(clients_.size()) && !timedOut) return;
    if (timedOut) std::printf("set-up time-out: %d of %zu clients ready\n", ready, clients_.size());
    std::printf("set-up done in %.1f s: %d of %zu clients ready; warm-up %.0f s, then measuring for %.0f s\n",
                seconds(now - setupStart_), ready, clients_.size(), options_.warmupSeconds, options_.durationSeconds);
    std::fflush(stdout);
    phase_ = Phase::WARMUP;
    warmupStart_ = now;
    // Restarting the broadcast clock here means set-up time adds no tokens, and the first
    // broadcast comes one interval (1 / rate seconds) into the warm-up.
    lastRefill_ = now;
    // go is called on every client, whatever its state.
    for (auto& client : clients_) client->go();
  } else if (phase_ == Phase::WARMUP) {
    // With --warmup 0 this check fails at once and measurement starts on the next pass.
    if (now - warmupStart_ < static_cast<int64_t>(options_.warmupSeconds * SECOND)) return;
    phase_ = Phase::MEASURE;
    measureStart_ = now;
    // The completion count, load average and server sample taken here and at the end of MEASURE
    // frame the measured figures; printResults subtracts the two counts.
    completedAtStart_ = counters_.completed;
    loadAverageStart_ = loadAverage();
    if (options_.serverPid > 0) serverBefore_ = sampleProcess(options_.serverPid);
  } else if (phase_ == Phase::MEASURE) {
    if (now - measureStart_ < static_cast<int64_t>(options_.durationSeconds * SECOND)) return;
    measureEnd_ = now;
    completedAtEnd_ = counters_.completed;
    loadAverageEnd_ = loadAverage();
    if (options_.serverPid > 0) serverAfter_ = sampleProcess(options_.serverPid);
    // In DRAIN loading() is false, so takeBroadcast refuses further broadcasts while outstanding
    // replies come in.
    phase_ = Phase::DRAIN;
    drainStart_ = now;
  } else if (phase_ == Phase::DRAIN) {
    bool outstanding = std::any_of(clients_.begin(), clients_.end(),
                                   [](const auto& client) { return client->hasPendingRequest(); });
    // Done once every reply came and every accepted chat line reached every
    // client still open (or the drain time is over).
    if ((!outstanding && countMissedChat() == 0) || now - drainStart_ > DRAIN_MICROS) phase_ = Phase::DONE;
  }
}

void LoadRunner::printProgress(int64_t now) {
  double interval = seconds(now - lastProgress_);
  // The rate covers the interval since the last progress line: 5000 completions in 1.0 s print as
  // 5000 req/s, and the guard avoids dividing by zero.
  double rate = interval > 0 ? static_cast<double>(counters_.completed - completedAtLastProgress_) / interval : 0;
  // Both DRAIN and DONE show as drain, since the last pass can print after advancePhase has
  // reached DONE.
  const char* phase = phase_ == Phase::SETUP    ? "setup"
                      : phase_ == Phase::WARMUP ? "warm-up"
                      : phase_ == Phase::MEASURE ? "measure"
                                                 : "drain";
  int active = 0;
  int failed = 0;
  for (auto& client : clients_) {
    auto state = client->state();
    // Here READY and RUNNING both count as ready, unlike advancePhase, which counts READY alone.
    active += (state == LoadClient::State::READY || state == LoadClient::State::RUNNING) ? 1 : 0;
    failed += state == LoadClient::State::FAILED ? 1 : 0;
  }
  std::printf("[%5.0fs] %-7s clients %d ready, %d failed | %8.0f req/s | total %llu | errors %llu unexpected %llu "
              "lost %llu timeouts %llu\n",
              seconds(now - setupStart_), phase, active, failed, rate,
              static_cast<unsigned long long>(counters_.completed),
              static_cast<unsigned long long>(counters_.errors),
              static_cast<unsigned long long>(counters_.unexpected), static_cast<unsigned long long>(counters_.lost),
              static_cast<unsigned long long>(counters_.timeouts));
  std::fflush(stdout);
  lastProgress_ = now;
  completedAtLastProgress_ = counters_.completed;
}

int LoadRunner::run() {
  setupStart_ = lastProgress_ = monotonicMicros();
  // lastTick starts at 0, so the first pass ticks every client.
  int64_t lastTick = 0;
  // When more than 1024 events are ready, the rest are returned by later epoll_wait calls.
  std::vector<epoll_event> events(1024);
  while (phase_ != Phase::DONE) {
    if (phase_ == Phase::SETUP) startClients();
    // The 20 ms wait bounds how late ticks, phase changes and progress lines come when no socket
    // is active.
    int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 20);
    // Each event's data.ptr holds the LoadClient whose descriptor it reports.
    for (int i = 0; i < n; ++i) static_cast<LoadClient*>(events[i].data.ptr)->onEvent(events[i].events);
    int64_t now = monotonicMicros();
    if (now - lastTick >= 20000) {
      tickClients(now);
      lastTick = now;
    }
    advancePhase(now);
    if (now - lastProgress_ >= SECOND) printProgress(now);
  }
  // Counting before stop uses the client states as they stand at the end of the drain.
  countMissedChat();
  for (auto& client : clients_) client->stop();
  printResults();
  if (!options_.summaryPath.empty()) writeSummary();
  // Missed chat lines are reported but do not change the exit code.
  bool clean = counters_.errors == 0 && counters_.unexpected == 0 && counters_.lost == 0 &&
               counters_.timeouts == 0 && readyClients_ == options_.clients;
  return clean ? 0 : 1;
}

void LoadRunner::chatAccepted(const std::u16string& message) {
  ++counters_.chatAccepted;
  // Every accepted line is kept for the whole run, so that countMissedChat can check each client
  // against it.
  acceptedChat_.push_back(message);
}

uint64_t LoadRunner::countMissedChat() {
  // The counters are reset first, so repeated calls during the drain recompute rather than add up.
  counters_.chatMissed = 0;
  counters_.chatDeliveriesMissed = 0;
  for (const std::u16string& message : acceptedChat_) {
    uint64_t missing = 0;
    for (const auto& client : clients_) {
      const auto state = client->state();
      const bool open = state == LoadClient::State::READY || state == LoadClient::State::RUNNING;
      // Only clients still READY or RUNNING count. For example, one line missed by 2 of 10 open
      // clients adds 1 to chatMissed and 2 to chatDeliveriesMissed.
      if (open && !client->heard(message)) ++missing;
    }
    counters_.chatDeliveriesMissed += missing;
    counters_.chatMissed += missing > 0 ? 1 : 0;
  }
  return counters_.chatMissed;
}

void LoadRunner::printResults() {
  double duration = seconds(measureEnd_ - measureStart_);
  // measured counts completions between the start and end of MEASURE, so requests finishing during
  // warm-up or drain are left out; set-up time runs from the start of run to the start of warm-up.
  uint64_t measured = completedAtEnd_ - completedAtStart_;
  std::printf("\nclients %d (%d ready), %s, measured %.1f s after a set-up of %.1f s\n", options_.clients,
              readyClients_, options_.idle ? "idle" : "load", duration, seconds(warmupStart_ - setupStart_));
  std::printf("machine load average %.1f at the start, %.1f at the end (%ld cores)\n", loadAverageStart_,
              loadAverageEnd_, sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("requests %llu, %.0f req/s\n", static_cast<unsigned long long>(measured),
              duration > 0 ? static_cast<double>(measured) / duration : 0.0);
  // A table with no records is not printed.
  auto table = [](const char* title, const LatencyStats& stats) {
    if (stats.total() == 0) return;
    std::printf("%s\n  %-14s %9s %10s %10s %10s\n", title, "kind", "count", "median ms", "p99 ms", "max ms");
    for (const auto& s : stats.summarize()) {
      std::printf("  %-14s %9zu %10.1f %10.1f %10.1f\n", s.kind.c_str(), s.count, s.medianMs, s.p99Ms, s.maxMs);
    }
  };
  table("set-up latency:", setupStats_);
  table("latency:", stats_);
  std::printf("errors %llu, unexpected %llu, lost connections %llu, timeouts %llu, chat received %llu\n",
              static_cast<unsigned long long>(counters_.errors),
              static_cast<unsigned long long>(counters_.unexpected), static_cast<unsigned long long>(counters_.lost),
              static_cast<unsigned long long>(counters_.timeouts),
              static_cast<unsigned long long>(counters_.chatReceived));
  std::printf("chat lines accepted %llu, missed by some client %llu (deliveries missed %llu)\n",
              static_cast<unsigned long long>(counters_.chatAccepted),
              static_cast<unsigned long long>(counters_.chatMissed),
              static_cast<unsigned long long>(counters_.chatDeliveriesMissed));
  for (const auto& [text, count] : errorTexts_) std::printf("  %6llu x %s\n", static_cast<unsigned long long>(count), text.c_str());
  // Server figures need both samples valid, which takes --server-pid and a readable /proc entry at
  // both ends of MEASURE.
  if (serverBefore_.valid && serverAfter_.valid) {
    std::printf("server: CPU %.2f%% of one core, run-queue wait %.2f%%, RSS %lld KiB, peak RSS %lld KiB, %d threads\n",
                cpuPercent(serverBefore_, serverAfter_), runQueueWaitPercent(serverBefore_, serverAfter_),
                static_cast<long long>(serverAfter_.rssKiB), static_cast<long long>(serverAfter_.peakRssKiB),
                serverAfter_.threads);
  }
  std::fflush(stdout);
}

// Writes the same figures as printResults for scripts, with only the measured latency and not the
// set-up latency.
void LoadRunner::writeSummary() const {
  std::ofstream out(options_.summaryPath);
  double duration = seconds(measureEnd_ - measureStart_);
  uint64_t measured = completedAtEnd_ - completedAtStart_;
  out << "mode=" << (options_.idle ? "idle" : "load") << "\n"
      << "clients=" << options_.clients << "\n"
      << "ready=" << readyClients_ << "\n"
      << "setup_s=" << seconds(warmupStart_ - setupStart_) << "\n"
      << "duration_s=" << duration << "\n"
      << "requests=" << measured << "\n"
      << "requests_per_s=" << (duration > 0 ? static_cast<double>(measured) / duration : 0.0) << "\n"
      << "errors=" << counters_.errors << "\n"
      << "unexpected=" << counters_.unexpected << "\n"
      << "lost=" << counters_.lost << "\n"
      << "timeouts=" << counters_.timeouts << "\n"
      << "chat_received=" << counters_.chatReceived << "\n"
      << "chat_accepted=" << counters_.chatAccepted << "\n"
      << "chat_missed=" << counters_.chatMissed << "\n"
      << "chat_deliveries_missed=" << counters_.chatDeliveriesMissed << "\n"
      << "load_average_start=" << loadAverageStart_ << "\n"
      << "load_average_end=" << loadAverageEnd_ << "\n";
  for (const auto& s : stats_.summarize()) {
    out << "latency_" << s.kind << "_count=" << s.count << "\n"
        << "latency_" << s.kind << "_median_ms=" << s.medianMs << "\n"
        << "latency_" << s.kind << "_p99_ms=" << s.p99Ms << "\n"
        << "latency_" << s.kind << "_max_ms=" << s.maxMs << "\n";
  }
  if (serverBefore_.valid && serverAfter_.valid) {
    out << "server_cpu_percent=" << cpuPercent(serverBefore_, serverAfter_) << "\n"
        << "server_run_queue_wait_percent=" << runQueueWaitPercent(serverBefore_, serverAfter_) << "\n"
        << "server_rss_kib=" << serverAfter_.rssKiB << "\n"
        << "server_peak_rss_kib=" << serverAfter_.peakRssKiB << "\n"
        << "server_threads=" << serverAfter_.threads << "\n";
  }
}

}  // namespace loadgen
