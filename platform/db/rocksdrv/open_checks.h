// What New checks and watches around RocksDB's open: a directory whose
// CURRENT file is gone is refused before RocksDB sees it, and the reports of a
// write-ahead log cut at a damaged record are collected from RocksDB's own
// log during recovery. Internal to the driver.
#pragma once

#include <rocksdb/env.h>

#include <memory>
#include <string>

#include "platform/db/rocksdrv/binding_options.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"

namespace orvane::db::rocksdrv {

// CheckDatabaseFiles refuses a directory that holds SST, log or MANIFEST
// files but no CURRENT: RocksDB would take it for a directory without a
// database, write a new CURRENT and MANIFEST over it and delete the SST files
// at the next open. Nothing in the directory is changed. A missing or empty
// directory, or one with a CURRENT (even a damaged one, which RocksDB
// refuses itself), passes. Errors: ErrNoCurrentFile with what the directory
// holds.
[[nodiscard]] kxerr::Error CheckDatabaseFiles(const std::string& path);

class RecoveryWatch;

// WatchRecovery puts a log in front of RocksDB's own (the LOG file of the
// directory, kept as it is) that notes every report of a damaged log record
// until the watch ends, and sets point-in-time recovery: replay stops at the
// first damaged record, and what lies after it is dropped. REQUIRES: options
// are final but for the log; called right before the open.
[[nodiscard]] kx::Result<std::shared_ptr<RecoveryWatch>> WatchRecovery(const std::string& path,
                                                                        BindingDBOptions& options);

// EndRecoveryWatch stops noting and logs, at error level on logger, each cut
// that RocksDB reported: the log file, the bytes RocksDB says it dropped and
// why, the file's size before the open, the log files after it (which
// point-in-time recovery drops whole) and the last sequence number recovered.
void EndRecoveryWatch(RecoveryWatch& watch, const kxlog::Logger& logger);

}  // namespace orvane::db::rocksdrv
