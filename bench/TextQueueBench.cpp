// Finishing the texts of one pass: n short replies taken out of a
// connection's queue (in progress), then finished one by one as a write
// that took them all reports them. The time per text must not grow with n
// (the complexity line reads O(N)).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "libs/quorl/net/TextQueue.hpp"

using libs::quorl::net::TextQueue;

namespace {

void BM_FinishTextsOfOnePass(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  TextQueue queue(SIZE_MAX, SIZE_MAX, SIZE_MAX);
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < n; ++i) queue.push(u"<msg id=\"ping\"/>");
    for (size_t i = 0; i < n; ++i) benchmark::DoNotOptimize(queue.pop());
    state.ResumeTiming();
    for (size_t i = 0; i < n; ++i) benchmark::DoNotOptimize(queue.finish());
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_FinishTextsOfOnePass)->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oN);
