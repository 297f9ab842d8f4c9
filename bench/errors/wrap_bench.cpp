// Wrapping an error through a chain of calls and matching the root at the
// top, beside the floor of building the same text with fmt alone.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "util/kxerr/kxerr.h"

namespace {

const orvane::kxerr::Error kRoot = orvane::kxerr::New("root cause");

void BM_Wrap_Ours(benchmark::State& state) {
  const auto depth = state.range(0);
  for (auto _ : state) {
    orvane::kxerr::Error e = kRoot;
    for (int64_t i = 0; i < depth; ++i) e = orvane::kxerr::Wrapf(e, "step {}", i);
    bool found = orvane::kxerr::Is(e, kRoot);
    benchmark::DoNotOptimize(found);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_Wrap_Ours)->Arg(10);

void BM_Wrap_Floor(benchmark::State& state) {
  const auto depth = state.range(0);
  for (auto _ : state) {
    std::string text(kRoot.Text());
    for (int64_t i = 0; i < depth; ++i) text = fmt::format("step {}: {}", i, text);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Wrap_Floor)->Arg(10);

}  // namespace
