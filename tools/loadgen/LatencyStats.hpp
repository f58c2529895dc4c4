#ifndef TOOLS_LOADGEN_LATENCYSTATS_HPP
#define TOOLS_LOADGEN_LATENCYSTATS_HPP

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace loadgen {

// Latency samples of completed requests, kept per request kind so that
// percentiles are exact. One thread only.
class LatencyStats {
 public:
  struct Summary {
    std::string kind;  // request kind, or "all"
    size_t count = 0;
    double medianMs = 0;
    double p99Ms = 0;
    double maxMs = 0;
  };

  // Records one request of this kind that took micros microseconds.
  void record(const std::string& kind, int64_t micros);

  // One summary per kind in name order, then the summary of all kinds.
  std::vector<Summary> summarize() const;

  size_t total() const { return total_; }

 private:
  std::map<std::string, std::vector<int64_t>> samples_;
  size_t total_ = 0;
};

}  // namespace loadgen

#endif
