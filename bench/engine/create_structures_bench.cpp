// One engine transaction that creates 100 structural resources with 4 fields
// each and commits, beside a bare RocksDB optimistic transaction that writes
// the records that commit stores, under the keys the engine's commit of the
// same round writes: as many distinct keys, of the same sizes, with the same
// values.
#include <benchmark/benchmark.h>
#include <rocksdb/utilities/optimistic_transaction_db.h>
#include <rocksdb/utilities/transaction.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/transaction/tx.h"
#include "platform/db/rocksdrv/binding_options.h"
#include "platform/db/rocksdrv/rocksdrv.h"

namespace {

using namespace orvane;
namespace rd = orvane::db::rocksdrv;
namespace tr = orvane::core::transaction;

constexpr int kResources = 100;
constexpr model::FieldType kFieldTypes[] = {model::FieldTypeInput, model::FieldTypeInput, model::FieldTypeOutput,
                                            model::FieldTypeDynamic};

std::string FreshDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-bench-structures-XXXXXX").string();
  return mkdtemp(tmpl.data());
}

kxerr::Error CreateAndCommit(db::LLDb& db, const tr::Settings& settings, uint64_t txID) {
  kxctx::Context ctx = kxctx::Context::Background();
  auto tx = tr::New(ctx, txID, "bench", db.NewTransactionWithID(ctx, "bench", true, txID), settings);
  const model::ResourceType type{"bench/structure", "1"};
  for (int i = 0; i < kResources; ++i) {
    auto id = tx->CreateStructResource(type, {});
    if (!id) return id.error();
    for (int f = 0; f < 4; ++f) {
      if (kxerr::Error err = tx->CreateField(id->Field("field" + std::to_string(f)), kFieldTypes[f])) return err;
    }
  }
  return tx->Commit();
}

tr::Settings BenchSettings() {
  tr::Settings s = tr::NewSettings();
  s.SetResourceIDs(std::make_shared<tr::InternalIDGenerator>());
  return s;
}

void BM_CreateStructures_Ours(benchmark::State& state) {
  std::string dir = FreshDir();
  std::unique_ptr<rd::RocksLLDB> db = *rd::New(kxlog::Nop(), dir + "/db");
  tr::Settings settings = BenchSettings();
  uint64_t txID = 0;
  for (auto _ : state) {
    if (kxerr::Error err = CreateAndCommit(*db, settings, ++txID)) {
      state.SkipWithError(std::string(err.Text()).c_str());
      break;
    }
  }
  db->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CreateStructures_Ours)->Unit(benchmark::kMicrosecond);

// The keys and values one engine commit stores, taken from a scratch
// database.
std::vector<std::pair<std::string, std::string>> CommittedRecords() {
  std::string dir = FreshDir();
  std::unique_ptr<rd::RocksLLDB> db = *rd::New(kxlog::Nop(), dir + "/db");
  if (CreateAndCommit(*db, BenchSettings(), 1)) std::abort();
  std::vector<std::pair<std::string, std::string>> out;
  auto t = db->NewTransaction(kxctx::Context::Background(), "scan", false);
  auto it = t->PrefixIterator(db::Empty());
  for (; it->Valid(); it->Next()) {
    db::Bytes k = it->KeyCopy(), v = it->ValueCopy();
    out.emplace_back(std::string(k.begin(), k.end()), std::string(v.begin(), v.end()));
  }
  if (it->Err()) std::abort();
  it->Close();
  t->Discard();
  db->Close();
  std::filesystem::remove_all(dir);
  return out;
}

// The number in bytes 2..9 of a key (after the table number), big-endian.
uint64_t KeyNumber(const std::string& key) {
  uint64_t n = 0;
  for (size_t j = 0; j < 8; ++j) n = n << 8 | static_cast<uint8_t>(key[2 + j]);
  return n;
}

void BM_CreateStructures_Floor(benchmark::State& state) {
  const std::vector<std::pair<std::string, std::string>> records = CommittedRecords();
  // Every record of the commit is keyed by a resource number (its state and
  // its fields) or by the transaction number right after the table number.
  std::vector<uint64_t> numbers;
  numbers.reserve(records.size());
  for (const auto& [key, value] : records) {
    if (key.size() < 10) std::abort();
    numbers.push_back(KeyNumber(key));
  }
  std::vector<std::pair<std::string, std::string>> round = records;
  std::string dir = FreshDir();
  const rd::BindingDBOptions options = rd::MakeBindingOptions({});
  rocksdb::OptimisticTransactionDB* db = nullptr;
  if (!rocksdb::OptimisticTransactionDB::Open(options.c(), dir + "/db", &db).ok()) std::abort();
  rocksdb::WriteOptions wo;
  rocksdb::OptimisticTransactionOptions to;
  to.set_snapshot = true;
  uint64_t iteration = 0;
  for (auto _ : state) {
    // The keys the engine's next commit writes: its resources are numbered
    // on from the last commit's, so each round moves every number by the
    // number of resources. The keys of a round stay as distinct as the
    // engine's, and in key order.
    const uint64_t shift = iteration++ * kResources;
    std::unique_ptr<rocksdb::Transaction> t(db->BeginTransaction(wo, to, nullptr));
    bool ok = true;
    for (size_t i = 0; i < round.size(); ++i) {
      std::string& key = round[i].first;
      const uint64_t n = numbers[i] + shift;
      for (size_t j = 0; j < 8; ++j) key[2 + j] = static_cast<char>(n >> (56 - 8 * j));
      ok = ok && t->Put(key, round[i].second).ok();
    }
    if (!ok || !t->Commit().ok()) {
      state.SkipWithError("floor commit failed");
      break;
    }
  }
  state.counters["keys"] = static_cast<double>(records.size());
  delete db;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CreateStructures_Floor)->Unit(benchmark::kMicrosecond);

}  // namespace
