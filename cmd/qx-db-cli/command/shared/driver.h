// The tool's handle on one opened database: every read-only query of the
// model's driver, plus the storage handle the writing commands (the wipe,
// the restore) work through. A Driver stays open until the process ends;
// the exclusive lock of the directory goes with it.
//
// Thread safety: the tool uses a Driver from one thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/db/rocksdrv/rocksdrv.h"
#include "platform/modeldb/driver.h"
#include "util/kxerr/kxerr.h"

namespace orvane::qxdbcli::command::shared {

class Driver : public modeldb::Driver {
 public:
  explicit Driver(std::unique_ptr<db::rocksdrv::RocksLLDB> database);

  // The storage handle under the queries.
  db::LLDb& DB() const { return *db_; }

  // Deletes every key of the database in one transaction
  // ("DumpDB.RemoveAllData"), committed before it returns; an empty database
  // commits an empty transaction. Returns the commit's error.
  [[nodiscard]] kxerr::Error RemoveAllData() const;

 private:
  std::unique_ptr<db::rocksdrv::RocksLLDB> db_;
};

// DeleteAllKeys deletes every key that tx sees, in key order, inside tx;
// nothing is committed.
[[nodiscard]] kxerr::Error DeleteAllKeys(db::LLTx& tx);

// NewDriver opens the database in the directory path. With no settings the
// directory must already hold a database (create_if_missing off); with
// settings, exactly those apply. Neither way collects statistics, adds a
// Bloom filter or compacts at open: the tool reads once and leaves. What the
// open reports at error level (a log cut at a damaged record) is printed on
// standard error.
// Errors: "cannot open rocksdrv: %w"; another process holding the directory
// matches db::ErrDBLockFailed.
kx::Result<Driver> NewDriver(const std::string& path, const std::vector<db::rocksdrv::Option>& settings = {});

}  // namespace orvane::qxdbcli::command::shared
