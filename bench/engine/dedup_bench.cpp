// One engine commit of 100 computations that all deduplicate against
// originals already stored, beside the same commit where no original exists
// yet (every computation becomes an original).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/core/transaction/tx.h"
#include "platform/db/rocksdrv/rocksdrv.h"

namespace {

using namespace orvane;
namespace rd = orvane::db::rocksdrv;
namespace tr = orvane::core::transaction;

constexpr int kComputations = 100;

std::string FreshDedupDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-bench-dedup-XXXXXX").string();
  return mkdtemp(tmpl.data());
}

tr::Settings DedupSettings() {
  tr::Settings s = tr::NewSettings();
  s.SetResourceIDs(std::make_shared<tr::InternalIDGenerator>());
  return s;
}

// Computations without inputs whose data is prefix+i: locking their inputs
// makes each ready for deduplication in this commit.
kxerr::Error CommitComputations(db::LLDb& db, const tr::Settings& settings, uint64_t txID,
                                const std::string& prefix) {
  kxctx::Context ctx = kxctx::Context::Background();
  auto tx = tr::New(ctx, txID, "bench", db.NewTransactionWithID(ctx, "bench", true, txID), settings);
  const model::ResourceType type{"bench/computation", "1"};
  for (int i = 0; i < kComputations; ++i) {
    interfaces::itx::CreateStructResourceOptions opts;
    std::string data = prefix + std::to_string(i);
    opts.Data = db::Bytes(data.begin(), data.end());
    auto id = tx->CreateStructResource(type, opts);
    if (!id) return id.error();
    if (kxerr::Error err = tx->LockInputs(*id)) return err;
  }
  return tx->Commit();
}

void Run(benchmark::State& state, bool againstOriginals) {
  std::string dir = FreshDedupDir();
  std::unique_ptr<rd::RocksLLDB> db = *rd::New(kxlog::Nop(), dir + "/db");
  tr::Settings settings = DedupSettings();
  uint64_t txID = 0;
  if (againstOriginals && CommitComputations(*db, settings, ++txID, "c")) std::abort();
  for (auto _ : state) {
    ++txID;
    // Without originals every round uses data no earlier round stored.
    std::string prefix = againstOriginals ? "c" : "r" + std::to_string(txID) + "-";
    if (kxerr::Error err = CommitComputations(*db, settings, txID, prefix)) {
      state.SkipWithError(std::string(err.Text()).c_str());
      break;
    }
  }
  db->Close();
  std::filesystem::remove_all(dir);
}

void BM_Dedup_Ours(benchmark::State& state) { Run(state, true); }
void BM_Dedup_Floor(benchmark::State& state) { Run(state, false); }
BENCHMARK(BM_Dedup_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Dedup_Floor)->Unit(benchmark::kMicrosecond);

}  // namespace
