// Grants through the compute planner at 1,000 users with 10,000 waiting
// requests between them, beside a plain FIFO deque handing out the same
// requests. Each iteration ends one user's grant, which grants that user's
// next waiting request, and adds a new request for the user, so that the
// number waiting stays the same.
#include <benchmark/benchmark.h>

#include <deque>
#include <vector>

#include "controllers/shared/ctlsdk/compute/planner.h"

namespace {

using namespace orvane;

constexpr int kUsers = 1000;
constexpr int kWaitingPerUser = 10;  // 10,000 waiting in all

std::vector<std::string> UserNames() {
  std::vector<std::string> names;
  for (int u = 0; u < kUsers; ++u) names.push_back("user" + std::to_string(u));
  return names;
}

void BM_Planner_Ours(benchmark::State& state) {
  // One core per user at a time: every user holds one grant and waits with
  // the rest, so each pass looks at every waiting request.
  ctlconfig::QueueConfig heavy{.Name = "heavy", .Cores = 1, .MaxConcurrency = 1, .MaxConcurrencyNoPlanning = 1,
                               .RAMSoftLimit = kxjson::SizeUnit(int64_t{1} << 30),
                               .RAMHardLimit = kxjson::SizeUnit(int64_t{1} << 30)};
  auto m = ctlsdk::compute::NewManager(
      kxlog::Nop(),
      ctlconfig::ComputeResources{.CPU = 8, .RAM = kxjson::SizeUnit(int64_t{1} << 40)}, "heavy",
      {heavy});
  const auto users = UserNames();
  std::vector<std::deque<ctlsdk::compute::QuotaPtr>> lines(kUsers);
  uint64_t next_id = 1;
  auto ask = [&](int u) {
    lines[u].push_back(m->Request("heavy", ctlsdk::compute::ResourceID(next_id++),
                                  {.User = users[u], .CPU = 1, .RAM = 1024}, {}));
  };
  for (int u = 0; u < kUsers; ++u) {
    for (int i = 0; i <= kWaitingPerUser; ++i) ask(u);
  }
  int64_t grants = 0;
  int u = 0;
  for (auto _ : state) {
    m->Free(lines[u].front());
    lines[u].pop_front();
    if (!lines[u].front()->IsAllocated()) state.SkipWithError("the freed budget was not granted");
    ask(u);
    ++grants;
    u = (u + 1) % kUsers;
  }
  state.SetItemsProcessed(grants);
}
BENCHMARK(BM_Planner_Ours);

void BM_Planner_Floor(benchmark::State& state) {
  const auto users = UserNames();
  std::deque<ctlsdk::compute::Request> waiting;
  for (int u = 0; u < kUsers; ++u) {
    for (int i = 0; i < kWaitingPerUser; ++i) waiting.push_back({.User = users[u], .CPU = 1, .RAM = 1024});
  }
  int64_t grants = 0;
  for (auto _ : state) {
    ctlsdk::compute::Request granted = std::move(waiting.front());
    waiting.pop_front();
    benchmark::DoNotOptimize(granted);
    waiting.push_back(std::move(granted));
    ++grants;
  }
  state.SetItemsProcessed(grants);
}
BENCHMARK(BM_Planner_Floor);

}  // namespace
