// Deferred system events through the event processor's 4 workers: client
// commits that each fire 10 events, then a sync until every event
// transaction has committed, beside the same number of bare engine commits
// made one after the other. The argument is the number of client commits
// before the sync: 1 gives the latency of one commit with its events, more
// give the throughput with many events in flight.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/wiring/engine_harness.h"
#include "platform/db/rocksdrv/rocksdrv.h"

namespace {

using namespace orvane;
namespace rd = orvane::db::rocksdrv;
namespace tr = orvane::core::transaction;

constexpr int kEventsPerCommit = 10;

std::string FreshEventsDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-bench-events-XXXXXX").string();
  return mkdtemp(tmpl.data());
}

void SetEventsCounter(benchmark::State& state) {
  state.counters["events_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * state.range(0) * kEventsPerCommit), benchmark::Counter::kIsRate);
}

void BM_Events_Ours(benchmark::State& state) {
  const std::string dir = FreshEventsDir();
  std::unique_ptr<rd::RocksLLDB> db = *rd::New(kxlog::Nop(), dir + "/db");
  {
    tr::testing::EngineHarness h(*db, kxlog::Nop());
    if (kxerr::Error err = h.Start()) std::abort();
    // The resources whose state changes the events announce; nothing
    // listens to them, so an event transaction fires nothing further.
    std::vector<model::ResourceID> roots;
    {
      auto tx = h.Open();
      for (int i = 0; i < kEventsPerCommit; ++i) roots.push_back(*tx->CreateRoot({"bench/root", "1"}));
      if (tx->Commit()) std::abort();
    }
    std::vector<uint64_t> commits(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
      for (uint64_t& id : commits) {
        auto tx = h.Open();
        for (model::ResourceID r : roots) {
          tx->fireEvent(std::make_shared<model::SystemEventResourceStateChanged>(r));
        }
        if (kxerr::Error err = tx->Commit()) {
          state.SkipWithError(std::string(err.Text()).c_str());
          break;
        }
        id = tx->ID();
      }
      for (uint64_t id : commits) {
        if (kxerr::Error err = h.Sync(id)) {
          state.SkipWithError(std::string(err.Text()).c_str());
          break;
        }
      }
    }
    SetEventsCounter(state);
  }
  db->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Events_Ours)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One client commit and one commit per event, each an empty writable
// engine transaction with its record, without the processor.
void BM_Events_Floor(benchmark::State& state) {
  const std::string dir = FreshEventsDir();
  std::unique_ptr<rd::RocksLLDB> db = *rd::New(kxlog::Nop(), dir + "/db");
  const tr::Settings settings = tr::NewSettings();
  const kxctx::Context ctx = kxctx::Context::Background();
  const int64_t perIteration = state.range(0) * (1 + kEventsPerCommit);
  uint64_t txID = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < perIteration; ++i) {
      ++txID;
      auto tx = tr::New(ctx, txID, "bench", db->NewTransactionWithID(ctx, "bench", true, txID), settings);
      if (kxerr::Error err = tx->Commit()) {
        state.SkipWithError(std::string(err.Text()).c_str());
        break;
      }
    }
  }
  SetEventsCounter(state);
  db->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Events_Floor)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
