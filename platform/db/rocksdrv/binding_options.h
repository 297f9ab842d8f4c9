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

struct BindingDBOptions {
  // RocksDB's defaults with the write path of MakeBindingOptions, changed
  // only as the fields of Options say.
  rocksdb::Options c;
  // Present only when Options asked for a Bloom filter.
  std::optional<rocksdb::BlockBasedTableOptions> bbOpts;
  bool compactRange = false;
  // The environment c.env points to unless engine_options chose another;
  // outlives the database.
  std::unique_ptr<rocksdb::Env> env;
};

// RocksDB's options for settings: its defaults with the write path set for
// many concurrent committers (the group's leader writes every member's batch
// into the memtable, the log and the memtable in queues of their own) and the
// fields of settings applied, then settings.engine_options.
BindingDBOptions MakeBindingOptions(const Options& settings);

}  // namespace orvane::db::rocksdrv
