// The storage transaction beside a bare RocksDB optimistic transaction doing
// the same work on the same options.
#include <benchmark/benchmark.h>
#include <rocksdb/utilities/optimistic_transaction_db.h>
#include <rocksdb/utilities/transaction.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/db/rocksdrv/binding_options.h"
#include "platform/db/rocksdrv/rocksdrv.h"
#include "platform/db/table_key.h"

namespace {

using namespace orvane;
namespace rd = orvane::db::rocksdrv;

// Serves both as the number of rows loaded and as the modulus for the read keys, so a lookup wraps
// back to 0 after 9999 and hits a filled row. The scans also compare their row count with it.
constexpr uint64_t kScanKeys = 10000;
constexpr uint16_t kScanTable = 2;

// mkdtemp creates the directory and overwrites the six X characters in place, so the template must
// be a writable string. The result is copied into the returned string before the local buffer goes
// away.
std::string FreshDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-bench-kv-XXXXXX").string();
  return mkdtemp(tmpl.data());
}

db::TableKey<db::UInt64> Key(uint16_t table, uint64_t i) { return db::TableKey(db::Table(table), db::UInt64(i)); }
// The floor's key: the same 10 bytes, written by hand on the stack.
struct RawKey {
  // Both numbers are stored high byte first, so bytewise key order equals numeric order within a
  // table and a table's rows lie together. Table 2 with i = 258 becomes 00 02 00 00 00 00 00 00 01
  // 02.
  char b[10];
  RawKey(uint16_t table, uint64_t i) {
    b[0] = static_cast<char>(table >> 8);
    b[1] = static_cast<char>(table);
    for (int j = 0; j < 8; ++j) b[2 + j] = static_cast<char>(i >> (56 - 8 * j));
  }
  // The slice points into this object and copies nothing, so the RawKey has to outlive the call
  // that uses it. A temporary passed straight to Put lives until that full expression ends.
  operator rocksdb::Slice() const { return rocksdb::Slice(b, sizeof b); }  // NOLINT
};
RawKey KeyBytes(uint16_t table, uint64_t i) { return RawKey(table, i); }
const db::Raw16 kValue(db::Bytes(100, 'v'));
// Derived from kValue, so it must stay below it: namespace-scope objects here are initialized in
// order of declaration.
const std::string kValueBytes = [] {
  db::Bytes b = *db::MarshalField(kValue);
  return std::string(b.begin(), b.end());
}();

// Both sides open the same options: the driver's defaults.
struct Ours {
  // Declared before db because members initialize in declaration order and the database path is
  // built from dir.
  std::string dir = FreshDir();
  std::unique_ptr<rd::RocksLLDB> db = *rd::New(kxlog::Nop(), dir + "/db");
  ~Ours() {
    // The database is closed before its directory is removed from under it.
    db->Close();
    std::filesystem::remove_all(dir);
  }
};

struct Floor {
  std::string dir = FreshDir();
  const rd::BindingDBOptions options = rd::MakeBindingOptions({});
  rocksdb::OptimisticTransactionDB* db = nullptr;
  Floor() {
    rocksdb::Status s = rocksdb::OptimisticTransactionDB::Open(options.c(), dir + "/db", &db);
    if (!s.ok()) std::abort();
  }
  ~Floor() {
    delete db;
    std::filesystem::remove_all(dir);
  }
  rocksdb::Transaction* Begin() {
    rocksdb::WriteOptions wo;
    // A commit does not wait for the log to be synced to disk, so the floor measures the
    // transaction work and not the device.
    wo.sync = false;
    rocksdb::OptimisticTransactionOptions to;
    // Takes the snapshot at begin; the floor's reads pass it through GetSnapshot() to see one
    // fixed state.
    to.set_snapshot = true;
    // With nullptr there is no old transaction to reuse, so a new one is allocated and the caller
    // owns it. Callers wrap it in a unique_ptr.
    return db->BeginTransaction(wo, to, nullptr);
  }
};

// Loads rows 0 to n - 1 in a single transaction. Errors are dropped here; rows that did not arrive
// show up later as a failed get or a wrong scan count.
void Fill(Ours& o, uint16_t table, uint64_t n) {
  auto tx = o.db->NewTransaction(kxctx::Context::Background(), "fill", true);
  for (uint64_t i = 0; i < n; ++i) (void)tx->SetValue(Key(table, i), kValue);
  (void)tx->Commit();
}

void Fill(Floor& f, uint16_t table, uint64_t n) {
  std::unique_ptr<rocksdb::Transaction> t(f.Begin());
  for (uint64_t i = 0; i < n; ++i) (void)t->Put(KeyBytes(table, i), kValueBytes);
  (void)t->Commit();
}

void BM_PointPutCommit_Ours(benchmark::State& state) {
  Ours o;
  uint64_t i = 0;
  for (auto _ : state) {
    auto tx = o.db->NewTransaction(kxctx::Context::Background(), "bench", true);
    // An error tests as true, so the commit is attempted only after a successful write. The rising
    // index makes each iteration insert a new key.
    if (tx->SetValue(Key(1, i++), kValue) || tx->Commit()) state.SkipWithError("put failed");
  }
}
BENCHMARK(BM_PointPutCommit_Ours);

void BM_PointPutCommit_Floor(benchmark::State& state) {
  Floor f;
  uint64_t i = 0;
  for (auto _ : state) {
    std::unique_ptr<rocksdb::Transaction> t(f.Begin());
    if (!t->Put(KeyBytes(1, i++), kValueBytes).ok() || !t->Commit().ok()) state.SkipWithError("put failed");
  }
}
BENCHMARK(BM_PointPutCommit_Floor);

void BM_PointGet_Ours(benchmark::State& state) {
  Ours o;
  Fill(o, 1, kScanKeys);
  // One transaction serves the whole loop, so its creation and discard stay outside the timed
  // part.
  auto tx = o.db->NewTransaction(kxctx::Context::Background(), "bench", false);
  uint64_t i = 0;
  size_t total = 0;
  for (auto _ : state) {
    kxerr::Error err = tx->GetValue(Key(1, i++ % kScanKeys), [&](db::ByteView v) {
      total += v.size();
      return kxerr::Error();
    });
    if (err) state.SkipWithError("get failed");
  }
  benchmark::DoNotOptimize(total);
  tx->Discard();
}
BENCHMARK(BM_PointGet_Ours);

void BM_PointGet_Floor(benchmark::State& state) {
  Floor f;
  Fill(f, 1, kScanKeys);
  std::unique_ptr<rocksdb::Transaction> t(f.Begin());
  uint64_t i = 0;
  size_t total = 0;
  for (auto _ : state) {
    RawKey k = KeyBytes(1, i++ % kScanKeys);
    rocksdb::ReadOptions ro;
    ro.snapshot = t->GetSnapshot();
    rocksdb::PinnableSlice v;
    if (!t->Get(ro, f.db->DefaultColumnFamily(), k, &v).ok()) state.SkipWithError("get failed");
    total += v.size();
  }
  benchmark::DoNotOptimize(total);
  (void)t->Rollback();
}
BENCHMARK(BM_PointGet_Floor);

void BM_GetForUpdatePutCommit_Ours(benchmark::State& state) {
  Ours o;
  Fill(o, 1, kScanKeys);
  uint64_t i = 0;
  for (auto _ : state) {
    auto tx = o.db->NewTransaction(kxctx::Context::Background(), "bench", true);
    auto key = Key(1, i++ % kScanKeys);
    // Stays 0 if the callback never runs or the value is empty, and the check below treats both as
    // a failure.
    size_t n = 0;
    kxerr::Error err = tx->GetValue(key, [&](db::ByteView v) {
      n = v.size();
      return kxerr::Error();
    });
    if (err || n == 0 || tx->SetValue(key, kValue) || tx->Commit()) state.SkipWithError("update failed");
  }
}
BENCHMARK(BM_GetForUpdatePutCommit_Ours);

void BM_GetForUpdatePutCommit_Floor(benchmark::State& state) {
  Floor f;
  Fill(f, 1, kScanKeys);
  uint64_t i = 0;
  for (auto _ : state) {
    std::unique_ptr<rocksdb::Transaction> t(f.Begin());
    RawKey k = KeyBytes(1, i++ % kScanKeys);
    rocksdb::ReadOptions ro;
    ro.snapshot = t->GetSnapshot();
    rocksdb::PinnableSlice v;
    // GetForUpdate also tracks the key, so the optimistic commit checks it for conflicting writes.
    // One thread writes here, so no conflict is expected.
    bool ok = t->GetForUpdate(ro, f.db->DefaultColumnFamily(), k, &v, true).ok() && v.size() > 0;
    // Releases whatever the read pinned before the write and commit.
    v.Reset();
    if (!ok || !t->Put(k, kValueBytes).ok() || !t->Commit().ok()) state.SkipWithError("update failed");
  }
}
BENCHMARK(BM_GetForUpdatePutCommit_Floor);

void BM_PrefixScan10k_Ours(benchmark::State& state) {
  Ours o;
  // Tables 1 and 3 surround the scanned table 2, so the scan has to stop at a real boundary.
  // Running on into table 3 would count 11000 rows and fail the check.
  Fill(o, kScanTable - 1, 1000);
  Fill(o, kScanTable, kScanKeys);
  Fill(o, kScanTable + 1, 1000);
  for (auto _ : state) {
    auto tx = o.db->NewTransaction(kxctx::Context::Background(), "bench", false);
    auto it = tx->PrefixIterator(db::TableKey(db::Table(kScanTable), db::WildcardKey()));
    uint64_t n = 0;
    size_t bytes = 0;
    for (; it->Valid(); it->Next()) {
      (void)it->Key([&](db::ByteView k) {
        bytes += k.size();
        return kxerr::Error();
      });
      (void)it->Value([&](db::ByteView v) {
        bytes += v.size();
        return kxerr::Error();
      });
      ++n;
    }
    // The loop ends on an error as well as at the end of the range, so the error is checked
    // afterwards, together with the exact count.
    if (it->Err() || n != kScanKeys) state.SkipWithError("scan failed");
    benchmark::DoNotOptimize(bytes);
    it->Close();
    tx->Discard();
  }
}
BENCHMARK(BM_PrefixScan10k_Ours);

void BM_PrefixScan10k_Floor(benchmark::State& state) {
  Floor f;
  Fill(f, kScanTable - 1, 1000);
  Fill(f, kScanTable, kScanKeys);
  Fill(f, kScanTable + 1, 1000);
  // The encoded table number alone, without a row number, is the common start of all keys in that
  // table.
  const std::string prefix = [] {
    db::Bytes b = *db::MarshalField(db::Table(kScanTable));
    return std::string(b.begin(), b.end());
  }();
  for (auto _ : state) {
    std::unique_ptr<rocksdb::Transaction> t(f.Begin());
    rocksdb::ReadOptions ro;
    ro.snapshot = t->GetSnapshot();
    std::unique_ptr<rocksdb::Iterator> it(t->GetIterator(ro));
    uint64_t n = 0;
    size_t bytes = 0;
    // No upper bound is set on the iterator; the starts_with test ends the scan at the first key
    // of table 3.
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
      bytes += it->key().size() + it->value().size();
      ++n;
    }
    if (!it->status().ok() || n != kScanKeys) state.SkipWithError("scan failed");
    benchmark::DoNotOptimize(bytes);
    // The iterator reads through the transaction, so it is destroyed before the rollback.
    it.reset();
    (void)t->Rollback();
  }
}
BENCHMARK(BM_PrefixScan10k_Floor);

}  // namespace
