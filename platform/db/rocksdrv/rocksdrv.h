// The storage driver over an optimistic-transaction RocksDB database in one
// directory (default column family, bytewise key order). RocksLLDB is the open
// database; its transactions and prefix iterators implement the storage
// interfaces of platform/db. RocksDB's own headers stay out of this one.
//
// Thread safety: a RocksLLDB is shared by every thread without a lock between
// New and Close; New and Close run once each.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/storage.h"
#include "util/kxlog/kxlog.h"

namespace prometheus {
class Gauge;
class Registry;
}  // namespace prometheus

namespace orvane::db::rocksdrv {

// The options a database is opened with (defined in binding_options.h, for
// code that needs RocksDB's own settings).
struct BindingDBOptions;

// Option changes the options before the database is opened.
using Option = std::function<void(BindingDBOptions&)>;

// Sets RocksDB's create-if-missing flag.
Option CreateIfMissing(bool on);
// True turns RocksDB's statistics collection on; false leaves it off.
Option EnableStatistics(bool on);
// Block-based tables with a full-format Bloom filter of bitsPerKey bits.
Option SetBloomFilter(double bitsPerKey);
// Compact the whole key range right after opening.
Option CompactRange(bool on);

// The process-wide default metrics registry, in which this package registers
// its gauge at process start.
std::shared_ptr<prometheus::Registry> DefaultRegistry();
// "core_rocksdb_compact_range_milliseconds": the time the compaction at open
// took. Only that compaction sets it.
prometheus::Gauge& MetricRocksDBCompactRangeMs();

class RocksLLDB final : public LLDb, public StatsProvider {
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

 private:
  std::unique_ptr<Impl> impl_;
};

// New opens or creates the database in the directory path. An empty settings
// list means CreateIfMissing(true), EnableStatistics(true), SetBloomFilter(10),
// CompactRange(true); a non-empty one is applied alone, in order. Errors:
// "cannot open optimistic tx db: %w", matching ErrDBLockFailed as well when
// another process holds the directory.
kx::Result<std::unique_ptr<RocksLLDB>> New(const kxlog::Logger& logger, const std::string& path,
                                           const std::vector<Option>& settings = {});

}  // namespace orvane::db::rocksdrv
