// Handing out identifiers from a sequence, beside the floor of one atomic
// increment: the ratio is the price of the lock and of a lease every 1024
// identifiers.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/db/rocksdrv/rocksdrv.h"
#include "platform/model/sequence.h"
#include "util/kxlog/kxlog.h"

namespace orvane::model {
namespace {

// One database and one sequence for the whole run, in a directory of their
// own that is removed at exit.
struct SequenceFixture {
  SequenceFixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-bench-seq-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    db = kxerr::MustV(db::rocksdrv::New(kxlog::Nop(), dir + "/db"));
    seq = kxerr::MustV(NewSequence(kxctx::Context::Background(), "resourceID", *db, ResourceIdSequenceKey, 1024));
  }
  ~SequenceFixture() {
    seq.reset();
    db->Close();
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  std::unique_ptr<db::rocksdrv::RocksLLDB> db;
  std::unique_ptr<Sequence> seq;
};

SequenceFixture& Fixture() {
  static SequenceFixture f;
  return f;
}

void BM_SeqNext_Ours(benchmark::State& state) {
  Sequence& seq = *Fixture().seq;
  const kxctx::Context ctx = kxctx::Context::Background();
  for (auto _ : state) {
    auto id = seq.Next(ctx);
    if (!id) {
      state.SkipWithError(id.error().String().c_str());
      break;
    }
    benchmark::DoNotOptimize(*id);
  }
}

std::atomic<uint64_t> floor_counter{1};

void BM_SeqNext_Floor(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(floor_counter.fetch_add(1, std::memory_order_relaxed));
}

BENCHMARK(BM_SeqNext_Ours)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SeqNext_Floor)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace orvane::model
