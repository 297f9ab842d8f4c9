// Matching one change summary against the filters of many subscriptions, as
// the notification module does at every commit, beside the same number of
// plain text comparisons (the least a type filter has to do).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/model/filters.h"
#include "platform/model/notifications.h"

namespace orvane::model {
namespace {

constexpr int kFilters = 1000;

std::string TypeName(int i) { return "controller/resource-type-" + std::to_string(i % 97); }

void BM_FilterAccept_Ours(benchmark::State& state) {
  std::vector<NotificationFilter> filters;
  for (int i = 0; i < kFilters; ++i) {
    EventFilter e;
    e.OutputSet = true;
    e.ResourceReady = i % 2 == 0;
    filters.push_back(NewNotificationFilter(
        NewResourceTypeFilter(TypeName(i), i % 3 == 0 ? "*" : "1"), e, false));
  }
  ResourceChangeSummary s;
  s.ResourceType = ResourceType(TypeName(5), "1");
  s.ResourceID = ResourceID(42);
  s.OutputSet = true;
  for (auto _ : state) {
    int matched = 0;
    for (const NotificationFilter& f : filters) matched += f.Accept(s);
    benchmark::DoNotOptimize(matched);
  }
  state.SetItemsProcessed(state.iterations() * kFilters);
}

void BM_FilterAccept_Floor(benchmark::State& state) {
  std::vector<std::string> names;
  for (int i = 0; i < kFilters; ++i) names.push_back(TypeName(i));
  const std::string name = TypeName(5);
  for (auto _ : state) {
    int matched = 0;
    for (const std::string& n : names) matched += n == name;
    benchmark::DoNotOptimize(matched);
  }
  state.SetItemsProcessed(state.iterations() * kFilters);
}

BENCHMARK(BM_FilterAccept_Ours);
BENCHMARK(BM_FilterAccept_Floor);

}  // namespace
}  // namespace orvane::model
