// What evaluations at their byte budget cost the process in resident memory:
// 20 evaluations of a template that grows an array until its budget (the
// templates' own) stops it, one at a time and 4 at once, each run as the workflow controller runs
// a cached template (a clone of the compiled program, run on a run thread
// under a deadline, dropped afterwards). The floor holds the budget's bytes
// in plain strings on as many threads and frees them, the most such runs
// could need, in blocks of 1 MiB. Each reports the growth of the process above its start, peak
// and final, beside the bound: concurrency x budget + 100 MB for the peak,
// 100 MB for the final; a run past a bound is reported as an error.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "controllers/workflow/lang/script.h"
#include "util/kxctx/kxctx.h"
#include "virla/errors.h"
#include "virla/script.h"

namespace {

using namespace orvane;

constexpr int64_t kBudget = orvane::workflow::lang::kScriptMaxBytes;
constexpr int kEvaluations = 20;
constexpr double kMB = 1024.0 * 1024.0;
constexpr double kSlackMB = 100;

// The issue's template: appends one 32-byte text until the budget ends it.
constexpr const char* kGrows = R"(a := []
for i := 0; i < 300000; i++ { a = append(a, "0123456789abcdef0123456789abcdef") }
)";

int64_t residentBytes() {
  std::ifstream in("/proc/self/statm");
  int64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// The process's peak resident memory since the last resetPeak.
int64_t peakBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      std::istringstream fields(line.substr(6));
      int64_t kb = 0;
      fields >> kb;
      return kb * 1024;
    }
  }
  return 0;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Runs body(0..concurrency-1) kEvaluations / concurrency times over, each
// round on threads of its own, and reports the memory figures.
template <class F>
void measure(benchmark::State& state, F body) {
  const int concurrency = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const int64_t start = residentBytes();
    resetPeak();
    for (int round = 0; round < kEvaluations / concurrency; ++round) {
      std::vector<std::jthread> threads;
      for (int i = 0; i < concurrency; ++i) threads.emplace_back([&, i] { body(i); });
    }
    const double peak = static_cast<double>(peakBytes() - start) / kMB;
    const double final = static_cast<double>(residentBytes() - start) / kMB;
    const double bound = concurrency * static_cast<double>(kBudget) / kMB + kSlackMB;
    state.counters["budget_MB"] = static_cast<double>(kBudget) / kMB;
    state.counters["peak_MB"] = peak;
    state.counters["peak_bound_MB"] = bound;
    state.counters["final_MB"] = final;
    if (peak > bound || final > kSlackMB) {
      char text[160];
      std::snprintf(text, sizeof text, "resident memory past its bound: peak %.0f MB (bound %.0f), final %.0f MB",
                    peak, bound, final);
      state.SkipWithError(text);
      return;
    }
  }
}

void BM_EvalAtLimitRSS_Ours(benchmark::State& state) {
  virla::Script script = virla::NewScript(kGrows);
  script.SetMaxBytes(kBudget);
  auto compiled = script.Compile();
  if (!compiled) return state.SkipWithError(std::string(compiled.error().Text()).c_str());
  std::atomic<int> unexpected{0};
  measure(state, [&](int) {
    auto [ctx, cancel] = kxctx::WithTimeout(kxctx::Context::Background(), std::chrono::seconds(60));
    std::shared_ptr<virla::Compiled> run = (*compiled)->Clone();
    kxerr::Error err = run->RunContext(ctx);
    if (!kxerr::Is(err, virla::ErrMemoryLimit)) ++unexpected;
    run.reset();
    cancel();
  });
  if (unexpected > 0) state.SkipWithError("an evaluation did not end at its budget");
}
BENCHMARK(BM_EvalAtLimitRSS_Ours)->Arg(1)->Arg(4)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EvalAtLimitRSS_Floor(benchmark::State& state) {
  constexpr size_t kBlock = size_t{1} << 20;
  measure(state, [](int) {
    std::vector<std::unique_ptr<char[]>> held;
    for (int64_t bytes = 0; bytes < kBudget; bytes += kBlock) {
      held.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
      for (size_t i = 0; i < kBlock; i += 4096) held.back()[i] = static_cast<char>(i);
    }
    benchmark::DoNotOptimize(held.data());
  });
}
BENCHMARK(BM_EvalAtLimitRSS_Floor)->Arg(1)->Arg(4)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
