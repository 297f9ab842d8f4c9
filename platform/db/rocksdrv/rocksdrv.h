// The storage driver over an optimistic-transaction RocksDB database in one
// directory (default column family, bytewise key order). RocksLLDB is the open
// database; its transactions and prefix iterators implement the storage
// interfaces of platform/db. RocksDB's own headers stay out of this one.
//
// Thread safety: a RocksLLDB is shared by every thread without a lock between
// New and Close; New and Close run once each.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/storage.h"
#include "util/kxlog/kxlog.h"

namespace prometheus {
class Gauge;
}  // namespace prometheus

namespace orvane::db::rocksdrv {

// RocksDB's own options for a database (defined in binding_options.h, for
// code that needs settings the fields of Options do not cover).
class BindingDBOptions;

// The settings a database is opened with. A default-constructed Options is
// the server's own open; a caller changes the fields it needs, directly or
// with the Option functions below, and every other field keeps its default.
struct Options {
  // Default true. A directory without a database gets a new, empty one.
  // False: opening such a directory fails with RocksDB's error.
  bool create_if_missing = true;
  // Default true. RocksDB collects statistics, which Stats() reports and
  // Close logs. False: no collection, and Stats() is empty.
  bool enable_statistics = true;
  // Default 10. Point reads (get, get-for-update) consult a full-format Bloom
  // filter of this many bits per key on block-based tables. No value: RocksDB's
  // default table factory, without a filter.
  std::optional<double> bloom_filter_bits_per_key = 10.0;
  // Default true. The whole key range is compacted right after opening; New
  // waits for it and sets MetricRocksDBCompactRangeMs to the time it took.
  // False: no compaction, and the gauge is left as it is.
  bool compact_range = true;
  // Default 200 ms. A commit is acknowledged once it is in the log, without
  // a sync of its own; the log is synced in the background this often (when
  // something was written since the last sync), so that every acknowledged
  // commit reaches the disk within about this interval and the time the
  // sync takes. 0: each commit syncs the log before it is acknowledged.
  std::chrono::milliseconds log_sync_interval{200};
  // Default empty. Called with RocksDB's own options after the fields above
  // were applied, for settings they do not cover (a test's file system).
  std::function<void(BindingDBOptions&)> engine_options;
};

// Option changes one field of the options before the database is opened.
using Option = std::function<void(Options&)>;

// Sets create_if_missing.
Option CreateIfMissing(bool on);
// Sets enable_statistics.
Option EnableStatistics(bool on);
// Sets bloom_filter_bits_per_key.
Option SetBloomFilter(double bitsPerKey);
// Sets compact_range.
Option CompactRange(bool on);
// Sets log_sync_interval.
Option LogSyncInterval(std::chrono::milliseconds interval);

// "core_rocksdb_compact_range_milliseconds", registered at process start in
// the process-wide registry (kxmonitoring::DefaultRegistry): the time the
// compaction at open took. Only that compaction sets it.
prometheus::Gauge& MetricRocksDBCompactRangeMs();
// "core_rocksdb_writes_refused", registered at process start like the one
// above: 1 while an open database refuses writes after an error of its disk,
// 0 otherwise.
prometheus::Gauge& MetricRocksDBWritesRefused();

class RocksLLDB final : public LLDb, public StatsProvider, public WriteHealth {
 public:
  struct Impl;

  explicit RocksLLDB(std::unique_ptr<Impl> impl);
  ~RocksLLDB() override;
  RocksLLDB(const RocksLLDB&) = delete;
  RocksLLDB& operator=(const RocksLLDB&) = delete;

  // Logs the statistics report ("DB statistics") and closes. Closing twice
  // stops the process. REQUIRES: every transaction has ended.
  void Close() override;
  std::unique_ptr<LLTx> NewTransaction(const kxctx::Context& ctx, std::string_view name,
                                       bool writable) override;
  std::unique_ptr<LLTx> NewTransactionWithID(const kxctx::Context& ctx, std::string_view name, bool writable,
                                             uint64_t txID) override;
  RocksLLDB& SetLogReads(bool on) override;
  RocksLLDB& SetLogScans(bool on) override;
  RocksLLDB& SetLogWrites(bool on) override;
  // All three switches at once.
  RocksLLDB& SetLogKeys(bool on);
  // RocksDB's statistics report; empty when statistics are off.
  // REQUIRES: not closed.
  std::string Stats() override;
  // Empty while the database takes writes; while its disk refuses them
  // (after an error of a write, a sync or a flush), the error every refused
  // commit gets. Empty again once the database takes writes again (by
  // itself after a refusal of a full or read-only disk; after an I/O error
  // only a new open does).
  kxerr::Error WriteRefusal() const override;
  // How many turns of the log's background sync have ended with the log on
  // the disk since the open (synced, or nothing written since):
  // once it has grown twice past a moment, every commit acknowledged
  // before that moment is on the disk. 0 for ever when each commit syncs
  // its own. REQUIRES: not closed.
  uint64_t LogSyncs() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// A directory holds a database's files but not the CURRENT file that names
// its MANIFEST; nothing in it was changed.
inline const kxerr::Error ErrNoCurrentFile =
    kxerr::New("no CURRENT file names the MANIFEST that describes the database");

// New opens or creates the database in the directory path with options.
// A log cut at a damaged record is recovered up to that record and reported
// on logger at error level. Errors: "cannot open optimistic tx db: %w",
// matching ErrDBLockFailed as well when another process holds the directory,
// and ErrNoCurrentFile for a directory that lost its CURRENT file (refused
// before anything in it is touched, even with create_if_missing).
kx::Result<std::unique_ptr<RocksLLDB>> New(const kxlog::Logger& logger, const std::string& path,
                                           const Options& options);
// New with the default Options changed by each of settings, in order: an
// empty list opens with the defaults, and a list that sets one field keeps
// the defaults of the others.
kx::Result<std::unique_ptr<RocksLLDB>> New(const kxlog::Logger& logger, const std::string& path,
                                           const std::vector<Option>& settings = {});

}  // namespace orvane::db::rocksdrv
