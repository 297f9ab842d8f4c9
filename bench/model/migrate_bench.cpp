// The upgrade of 100,000 schema-0 transaction records (batches of 1000, each
// record written, read back, compared and its old key deleted) beside one
// RocksDB WriteBatch that copies the same records to their new keys and
// deletes the old ones, on the same options.
#include <benchmark/benchmark.h>
#include <rocksdb/utilities/optimistic_transaction_db.h>
#include <rocksdb/write_batch.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/db/rocksdrv/binding_options.h"
#include "platform/db/rocksdrv/rocksdrv.h"
#include "platform/migrations/migrator.h"
#include "platform/migrations/schema0/txinfo.h"
#include "platform/migrations/v001.h"
#include "platform/modules/instancemeta/instancemeta.h"

namespace {

using namespace orvane;
namespace rd = orvane::db::rocksdrv;
namespace s0 = orvane::migrations::schema0;

// Both benchmarks build a new filled database in each iteration with the timer paused, time only
// the conversion of its records, and pause again to close it and delete its directory. FillSchema0
// gives both the same input, and this count also scales the reported items, so records and rate
// change together.
constexpr uint64_t kRecords = 100000;

std::string FreshDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-bench-migrate-XXXXXX").string();
  return mkdtemp(tmpl.data());
}

// A typical record: one handled event, one fired ResourceStateChanged.
s0::TxInfo Record(uint64_t id) {
  s0::TxInfo info;
  info.Handled.push_back({id, 0});
  // The event's resource and its own number are both id: Record(7) handles event 7 and fires event
  // 7 about resource 7.
  info.Events.push_back({std::make_shared<s0::SystemEventResourceStateChanged>(s0::ResourceID(id)), id});
  return info;
}

// Schema-0 records at version 1, so that only the upgrade runs.
void FillSchema0(db::LLDb& database) {
  // One write transaction holds all the records and the version, so they become visible together
  // at the commit. A true result from SetValue or Commit is an error and ends the program, since
  // timing a partly filled database would mean nothing.
  auto tx = database.NewTransaction(kxctx::Context::Background(), "fill", true);
  for (uint64_t i = 1; i <= kRecords; ++i) {
    s0::TxInfo info = Record(i);
    if (tx->SetValue(s0::TxInfoKey(i), migrations::ToStored(info))) std::abort();
  }
  auto store = modules::instancemeta::New(*tx);
  if (!store || store->SetValue(migrations::kSchemaVersionName, db::UInt32(1))) std::abort();
  if (tx->Commit()) std::abort();
}

void BM_Migrate_Ours(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = FreshDir();
    std::unique_ptr<rd::RocksLLDB> database = *rd::New(kxlog::Nop(), dir + "/db");
    FillSchema0(*database);
    state.ResumeTiming();
    migrations::NewMigrator(kxlog::Nop(), *database)->ApplyMigrations();
    state.PauseTiming();
    database->Close();
    database.reset();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_Migrate_Ours)->Unit(benchmark::kMillisecond);

void BM_Migrate_Floor(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = FreshDir();
    {
      // This handle has to be closed before the raw open below, because RocksDB locks a database
      // directory against a second open.
      std::unique_ptr<rd::RocksLLDB> database = *rd::New(kxlog::Nop(), dir + "/db");
      FillSchema0(*database);
      database->Close();
    }
    const rd::BindingDBOptions options = rd::MakeBindingOptions({});
    rocksdb::OptimisticTransactionDB* raw = nullptr;
    if (!rocksdb::OptimisticTransactionDB::Open(options.c(), dir + "/db", &raw).ok()) std::abort();
    state.ResumeTiming();
    // The batch only collects the changes, so the scan below never meets a key it has already
    // moved.
    rocksdb::WriteBatch batch;
    std::unique_ptr<rocksdb::Iterator> it(raw->NewIterator(rocksdb::ReadOptions()));
    const char prefix[2] = {static_cast<char>(0xE1), 0x01};
    // Seek lands on the first key at or after the prefix, and keys are sorted, so the first one
    // without it ends the range.
    for (it->Seek(rocksdb::Slice(prefix, 2)); it->Valid() && it->key().starts_with(rocksdb::Slice(prefix, 2));
         it->Next()) {
      // The key is copied because it is edited in place. The delete must be queued before the
      // edit: a key E1 01 05 is deleted under that name, then put as E1 02 05 with its value
      // unchanged.
      std::string key = it->key().ToString();
      if (!batch.Delete(key).ok()) std::abort();
      key[1] = 0x02;
      if (!batch.Put(key, it->value()).ok()) std::abort();
    }
    // Iterators must be gone before their database is deleted.
    it.reset();
    if (!raw->Write(rocksdb::WriteOptions(), &batch).ok()) std::abort();
    state.PauseTiming();
    delete raw;
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_Migrate_Floor)->Unit(benchmark::kMillisecond);

}  // namespace
