// One engine transaction that creates 100 structural resources with 4 fields
// each and commits, beside a bare RocksDB optimistic transaction that writes
// the same number of keys and bytes as that commit stores.
#include <benchmark/benchmark.h>
#include <rocksdb/utilities/optimistic_transaction_db.h>
#include <rocksdb/utilities/transaction.h>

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

void BM_CreateStructures_Floor(benchmark::State& state) {
  std::vector<std::pair<std::string, std::string>> records = CommittedRecords();
  std::string dir = FreshDir();
  const rd::BindingDBOptions options = rd::MakeBindingOptions({});
  rocksdb::OptimisticTransactionDB* db = nullptr;
  if (!rocksdb::OptimisticTransactionDB::Open(options.c, dir + "/db", &db).ok()) std::abort();
  rocksdb::WriteOptions wo;
  rocksdb::OptimisticTransactionOptions to;
  to.set_snapshot = true;
  uint64_t iteration = 0;
  for (auto _ : state) {
    ++iteration;
    std::unique_ptr<rocksdb::Transaction> t(db->BeginTransaction(wo, to, nullptr));
    bool ok = true;
    for (auto& [key, value] : records) {
      // Fresh keys each round, of the same sizes: the round number goes
      // into the bytes after the table number.
      for (size_t j = 0; j < 8 && 2 + j < key.size(); ++j) key[2 + j] = static_cast<char>(iteration >> (56 - 8 * j));
      ok = ok && t->Put(key, value).ok();
    }
    if (!ok || !t->Commit().ok()) {
      state.SkipWithError("floor commit failed");
      break;
    }
  }
  delete db;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CreateStructures_Floor)->Unit(benchmark::kMicrosecond);

}  // namespace
