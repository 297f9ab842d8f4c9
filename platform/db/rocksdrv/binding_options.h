// The RocksDB options object a database is opened with, for Option functions
// that need RocksDB's own settings. Includes RocksDB's headers: keep it out of
// widely included headers.
#pragma once

#include <rocksdb/options.h>
#include <rocksdb/table.h>

#include <memory>
#include <optional>

#include "platform/db/rocksdrv/rocksdrv.h"

namespace orvane::db::rocksdrv {

// RocksDB's options together with the environment they name by address. The
// options are handed out by a named object only: those of a temporary would
// name an environment that dies at the end of the statement, while the
// database opened on them uses it until its close, so
// `rocksdb::DB::Open(MakeBindingOptions(s).c(), ...)` does not compile. A
// move keeps the same environment; copies are refused.
class BindingDBOptions {
 public:
  // RocksDB's defaults with the write path of MakeBindingOptions, changed
  // only as the fields of Options say. REQUIRES: this object outlives every
  // database opened on them.
  rocksdb::Options& c() & { return c_; }
  const rocksdb::Options& c() const& { return c_; }
  void c() && = delete;
  void c() const&& = delete;

  // Present only when Options asked for a Bloom filter.
  std::optional<rocksdb::BlockBasedTableOptions> bbOpts;
  bool compactRange = false;

 private:
  friend BindingDBOptions MakeBindingOptions(const Options& settings);

  rocksdb::Options c_;
  // The environment c_.env points to unless engine_options chose another.
  std::unique_ptr<rocksdb::Env> env_;
};

// RocksDB's options for settings: its defaults with the write path set for
// many concurrent committers (the group's leader writes every member's batch
// into the memtable, the log and the memtable in queues of their own), the
// write buffers and the history kept of them for the commits' conflict checks
// bounded, and the fields of settings applied, then settings.engine_options.
BindingDBOptions MakeBindingOptions(const Options& settings);

}  // namespace orvane::db::rocksdrv
