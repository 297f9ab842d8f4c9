// One engine transaction that creates 1,000 value resources of 1 KiB of JSON
// each and commits, beside the work that fixes their identities alone:
// canonical JSON and SHA-256 of the same data.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/core/transaction/tx.h"
#include "platform/db/rocksdrv/rocksdrv.h"
#include "util/kxhash/kxhash.h"
#include "util/kxjson/canonical.h"

namespace {

using namespace orvane;
namespace rd = orvane::db::rocksdrv;
namespace tr = orvane::core::transaction;

constexpr int kValues = 1000;
const model::ResourceType kType{"bench/value", "1"};

// 1 KiB of JSON whose members come out of order, so that every value is
// rewritten into its canonical form; round and index keep the data apart.
std::vector<db::Bytes> ValuesOfRound(uint64_t round) {
  std::vector<db::Bytes> out;
  out.reserve(kValues);
  for (int i = 0; i < kValues; ++i) {
    std::string head = "{\"z\":" + std::to_string(round) + ",\"i\":" + std::to_string(i) + ",\"pad\":\"";
    std::string tail = "\"}";
    std::string s = head + std::string(1024 - head.size() - tail.size(), 'p') + tail;
    out.emplace_back(s.begin(), s.end());
  }
  return out;
}

std::string FreshValuesDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-bench-values-XXXXXX").string();
  return mkdtemp(tmpl.data());
}

void BM_CreateValues_Ours(benchmark::State& state) {
  std::string dir = FreshValuesDir();
  std::unique_ptr<rd::RocksLLDB> db = *rd::New(kxlog::Nop(), dir + "/db");
  tr::Settings settings = tr::NewSettings();
  settings.SetResourceIDs(std::make_shared<tr::InternalIDGenerator>());
  uint64_t txID = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<db::Bytes> values = ValuesOfRound(txID + 1);
    state.ResumeTiming();
    kxctx::Context ctx = kxctx::Context::Background();
    ++txID;
    auto tx = tr::New(ctx, txID, "bench", db->NewTransactionWithID(ctx, "bench", true, txID), settings);
    kxerr::Error err;
    for (const db::Bytes& v : values) {
      auto id = tx->CreateValueResource(kType, {false, v});
      if (!id) {
        err = id.error();
        break;
      }
    }
    if (!err) err = tx->Commit();
    if (err) {
      state.SkipWithError(std::string(err.Text()).c_str());
      break;
    }
  }
  db->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CreateValues_Ours)->Unit(benchmark::kMillisecond);

// The type as the storage layer encodes it: length, name, length, version.
const std::vector<uint8_t> kTypeBytes = {11, 'b', 'e', 'n', 'c', 'h', '/', 'v', 'a', 'l', 'u', 'e', 1, '1'};

void BM_CreateValues_Floor(benchmark::State& state) {
  uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<db::Bytes> values = ValuesOfRound(++round);
    state.ResumeTiming();
    for (const db::Bytes& v : values) {
      auto canonical = kxjson::CanonizeIfJSON(
          std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
      if (!canonical) std::abort();
      const std::string& c = canonical->data;
      auto h = kxhash::NewHash();
      kxhash::MustWriteToHash(*h, kTypeBytes);
      kxhash::MustWriteToHash(
          *h, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.data()), c.size()));
      benchmark::DoNotOptimize(kxhash::CalculateHash(*h));
    }
  }
}
BENCHMARK(BM_CreateValues_Floor)->Unit(benchmark::kMillisecond);

}  // namespace
