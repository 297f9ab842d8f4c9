// The RocksDB options object a database is opened with, for Option functions
// that need RocksDB's own settings. Includes RocksDB's headers: keep it out of
// widely included headers.
#pragma once

#include <rocksdb/options.h>
#include <rocksdb/table.h>

#include <optional>

#include "platform/db/rocksdrv/rocksdrv.h"

namespace orvane::db::rocksdrv {

struct BindingDBOptions {
  // RocksDB's defaults until an Option changes them.
  rocksdb::Options c;
  // Present only when SetBloomFilter was applied.
  std::optional<rocksdb::BlockBasedTableOptions> bbOpts;
  bool compactRange = false;
};

}  // namespace orvane::db::rocksdrv
