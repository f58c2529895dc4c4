/*
 * Turns raw microsecond samples kept per request kind into millisecond summaries. record appends
 * to the kind's list and counts the total. summarize sorts a copy of each list and merges them all
 * into a final "all" row.
 */
#include "LatencyStats.hpp"

#include <algorithm>

namespace loadgen {

namespace {

// Nearest-rank percentile of sorted samples, in milliseconds.
double percentileMs(const std::vector<int64_t>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  // Rounds fraction × size up to a 1-based rank: 0.99 of 200 samples gives rank 198. The epsilon
  // keeps exact products from rising, so 0.5 of 4 gives 2, not 3.
  size_t rank = static_cast<size_t>(fraction * static_cast<double>(sorted.size()) + 0.999999);
  rank = std::clamp<size_t>(rank, 1, sorted.size());
  return static_cast<double>(sorted[rank - 1]) / 1000.0;
}

LatencyStats::Summary summarizeOne(const std::string& kind, std::vector<int64_t> samples) {
  std::sort(samples.begin(), samples.end());
  LatencyStats::Summary s;
  s.kind = kind;
  s.count = samples.size();
  s.medianMs = percentileMs(samples, 0.5);
  s.p99Ms = percentileMs(samples, 0.99);
  s.maxMs = samples.empty() ? 0 : static_cast<double>(samples.back()) / 1000.0;
  return s;
}

}  // namespace

void LatencyStats::record(const std::string& kind, int64_t micros) {
  samples_[kind].push_back(micros);
  ++total_;
}

std::vector<LatencyStats::Summary> LatencyStats::summarize() const {
  std::vector<Summary> result;
  std::vector<int64_t> all;
  all.reserve(total_);
  for (const auto& [kind, samples] : samples_) {
    result.push_back(summarizeOne(kind, samples));
    all.insert(all.end(), samples.begin(), samples.end());
  }
  result.push_back(summarizeOne("all", std::move(all)));
  return result;
}

}  // namespace loadgen
