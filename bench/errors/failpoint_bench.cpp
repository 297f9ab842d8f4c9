// A fault-injection point that is not enabled, beside the single atomic load
// that is its floor: points sit on hot paths and must cost nothing in
// production.
#include <benchmark/benchmark.h>

#include <atomic>

#include "util/kxfail/kxfail.h"

namespace {

void BM_DisabledPoint_Ours(benchmark::State& state) {
  static const orvane::kxfail::Point kPoint("bench/disabled");
  for (auto _ : state) {
    // As the code tests a point: whether it fired. Keeping the whole
    // optional would make the loop store and reload it, which no caller does.
    bool fired = kPoint.Eval().has_value();
    benchmark::DoNotOptimize(fired);
  }
}
BENCHMARK(BM_DisabledPoint_Ours);

void BM_DisabledPoint_Floor(benchmark::State& state) {
  static std::atomic<bool> flag{false};
  for (auto _ : state) {
    bool v = flag.load(std::memory_order_acquire);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_DisabledPoint_Floor);

}  // namespace
