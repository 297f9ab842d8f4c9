// The engine transaction beside the bare RocksDB optimistic transaction
// underneath it, on the storage driver's default options.
#include <benchmark/benchmark.h>
#include <rocksdb/utilities/optimistic_transaction_db.h>
#include <rocksdb/utilities/transaction.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/core/transaction/tx.h"
#include "platform/db/rocksdrv/binding_options.h"
#include "platform/db/rocksdrv/rocksdrv.h"
#include "platform/model/tx_info.h"

namespace {

using namespace orvane;
namespace rd = orvane::db::rocksdrv;
namespace tr = orvane::core::transaction;

std::string FreshEngineDir() {
  // mkdtemp overwrites the six X characters in place, so it needs this writable string. The path
  // it returns points into tmpl and is copied into the result before tmpl goes.
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "orvane-bench-engine-XXXXXX").string();
  return mkdtemp(tmpl.data());
}

// What an empty writable commit stores: the transaction record alone.
constexpr size_t kTxInfoKeySize = 10;
// Sizes the floor's value: a record whose three optional members are present but empty. The floor
// writes that many zero bytes, so only the size matches, not the content.
size_t EmptyTxInfoSize() {
  model::TxInfo info;
  info.FieldsAffected.emplace();
  info.Handled.emplace();
  info.Events.emplace();
  return info.Size();
}

void BM_EmptyCommit_Ours(benchmark::State& state) {
  std::string dir = FreshEngineDir();
  std::unique_ptr<rd::RocksLLDB> db = *rd::New(kxlog::Nop(), dir + "/db");
  tr::Settings settings = tr::NewSettings();
  kxctx::Context ctx = kxctx::Context::Background();
  uint64_t txID = 0;
  for (auto _ : state) {
    // IDs count up from 1, so no two commits of a run share one.
    ++txID;
    auto tx =
        tr::New(ctx, txID, "bench", db->NewTransactionWithID(ctx, "bench", true, txID), settings);
    if (kxerr::Error err = tx->Commit()) {
      state.SkipWithError(std::string(err.Text()).c_str());
      break;
    }
  }
  db->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EmptyCommit_Ours);

void BM_EmptyCommit_Floor(benchmark::State& state) {
  std::string dir = FreshEngineDir();
  // Declared before db and left alone until after the delete below, because the open database
  // still refers to these options.
  const rd::BindingDBOptions options = rd::MakeBindingOptions({});
  rocksdb::OptimisticTransactionDB* db = nullptr;
  if (!rocksdb::OptimisticTransactionDB::Open(options.c(), dir + "/db", &db).ok()) std::abort();
  rocksdb::WriteOptions wo;
  rocksdb::OptimisticTransactionOptions to;
  to.set_snapshot = true;
  std::string value(EmptyTxInfoSize(), '\0');
  char key[kTxInfoKeySize] = {char(0xE1), 0x02};
  uint64_t txID = 0;
  for (auto _ : state) {
    ++txID;
    // Writes txID big-endian after the two fixed bytes, so the keys rise with the ID. For txID
    // 258, j = 6 shifts by 8 and stores 1, and j = 7 shifts by 0 and stores the low byte, 2.
    for (int j = 0; j < 8; ++j) key[2 + j] = static_cast<char>(txID >> (56 - 8 * j));
    // The null last argument asks for a new transaction instead of reusing one, and the unique_ptr
    // owns it.
    std::unique_ptr<rocksdb::Transaction> t(db->BeginTransaction(wo, to, nullptr));
    if (!t->Put(rocksdb::Slice(key, sizeof key), value).ok() || !t->Commit().ok()) {
      state.SkipWithError("floor commit failed");
      break;
    }
  }
  delete db;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EmptyCommit_Floor);

}  // namespace
