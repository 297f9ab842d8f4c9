// The thread that watches an open database's disk: it syncs the log in the
// background, so that a commit acknowledged without a sync of its own is on
// the disk within the sync interval, and it takes the database out of a
// background error once the disk works again. Internal to the driver.
//
// RocksDB stops taking writes after a refused write, flush or compaction
// and keeps them stopped until a resume succeeds; its own recovery thread is
// off (disk_errors.cpp says why), so this thread resumes: every
// kResumeInterval while the error lasts, whatever path set it. After an I/O
// error the resume is refused: the thread says once that a restart is
// needed, and every commit stays refused.
//
// Thread safety: Refusal and the listener's calls from any thread; Start
// and Stop by the owner of the database, once each.
#pragma once

#include <rocksdb/listener.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"

namespace rocksdb {
class DB;
class Env;
}  // namespace rocksdb

namespace orvane::db::rocksdrv {

class DiskKeeper {
 public:
  static constexpr std::chrono::milliseconds kResumeInterval{500};

  // interval: how often the log is synced; zero syncs nothing (each commit
  // syncs its own).
  DiskKeeper(kxlog::Logger logger, std::string path, std::chrono::milliseconds interval);
  ~DiskKeeper();
  DiskKeeper(const DiskKeeper&) = delete;
  DiskKeeper& operator=(const DiskKeeper&) = delete;

  // The listener to open the database with: it tells this keeper of every
  // background error.
  std::shared_ptr<rocksdb::EventListener> Listener();
  // Starts the thread over db. REQUIRES: db outlives Stop.
  void Start(rocksdb::DB* db);
  // Syncs the log a last time (a clean stop leaves every commit on the
  // disk) and joins the thread. Idempotent.
  void Stop();

  // Empty while writes are taken; else the refusal every commit gets
  // (ErrWriteRefused, "database "<path>": <why>").
  kxerr::Error Refusal() const;
  // The refusal error for a status that stopped writes.
  kxerr::Error RefusalOf(const rocksdb::Status& s) const;
  // Called with the engine's error (a refused commit's, a background
  // error's): writes stopped; wakes the thread to resume.
  void Failed(const rocksdb::Status& s);
  // A background error that left writes going but stopped compactions.
  void WantResume();
  // The refusal a commit gets before it reaches the engine: while a log
  // whose sync failed is being replaced; else empty.
  kxerr::Error Gate() const;

 private:
  class Listen;

  void Run(std::stop_token stop);
  // The log synced if anything was written since the last sync.
  void SyncLog();
  void TryResume();
  kxerr::Error RefusalOfLocked(const rocksdb::Status& s) const;  // REQUIRES: mu_ held

  const kxlog::Logger logger_;
  const std::string path_;
  const std::chrono::milliseconds interval_;
  rocksdb::DB* db_ = nullptr;
  rocksdb::Env* env_ = nullptr;

  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  // The error that stopped writes, empty while they go on.
  kxerr::Error refusal_;  // guarded by mu_
  // A sync of the log failed and its flush runs: commits are refused.
  bool log_untrusted_ = false;  // guarded by mu_
  // A resume is wanted though writes go on.
  bool resume_wanted_ = false;  // guarded by mu_
  // Counts the errors noted, so that a resume that raced with a new one
  // does not clear it.
  uint64_t failures_ = 0;  // guarded by mu_
  // Whether the refusal was logged (once per spell of refusals).
  bool reported_ = false;  // guarded by mu_
  // A resume was refused as impossible: only a new open takes writes.
  bool restart_needed_ = false;  // guarded by mu_
  // The last sequence number the log was synced up to.
  uint64_t synced_ = 0;  // used by the thread alone
  std::jthread thread_;
};

}  // namespace orvane::db::rocksdrv
