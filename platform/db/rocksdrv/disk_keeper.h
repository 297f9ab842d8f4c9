// The thread that watches an open database's disk: it syncs the log in the
// background, so that a commit acknowledged without a sync of its own is on
// the disk within the sync interval, and it tells the operator once when
// the database starts and stops refusing writes. Internal to the driver.
//
// The engine stops taking writes after a refused or failed write, flush or
// sync and resumes by itself where it can (disk_errors.cpp). After an I/O
// error it cannot, nor when the log it would go on writing to has failed: the
// keeper says once that a restart is needed, and every commit stays refused.
//
// Thread safety: Refusal, RefusalOf, Gate and the listener's calls from any
// thread; Start and Stop by the owner of the database, once each.
#pragma once

#include <rocksdb/listener.h>

#include <atomic>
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
  // interval: how often the log is synced; zero syncs nothing (each commit
  // syncs its own).
  DiskKeeper(kxlog::Logger logger, std::string path, std::chrono::milliseconds interval);
  ~DiskKeeper();
  DiskKeeper(const DiskKeeper&) = delete;
  DiskKeeper& operator=(const DiskKeeper&) = delete;

  // The listener to open the database with: it tells this keeper of every
  // background error and of every recovery's end.
  std::shared_ptr<rocksdb::EventListener> Listener();
  // Starts the thread over db. REQUIRES: db outlives Stop.
  void Start(rocksdb::DB* db);
  // Joins the thread and syncs the log a last time, so that a clean stop
  // leaves every commit on the disk. Idempotent.
  void Stop();

  // Empty while writes are taken; else the refusal every commit gets
  // (ErrWriteRefused, "database "<path>": <why>").
  kxerr::Error Refusal() const;
  // The refusal error for a status that stopped writes.
  kxerr::Error RefusalOf(const rocksdb::Status& s) const;
  // The refusal a commit gets before it reaches the engine: while the
  // engine recovers from a refusal, or a log whose sync failed is being
  // replaced; else empty.
  kxerr::Error Gate() const;
  // How many turns of the background sync have ended with the log on the
  // disk (synced, or nothing written since the last sync): each one holds
  // every commit acknowledged before it began.
  uint64_t Syncs() const { return syncs_.load(std::memory_order_acquire); }

 private:
  class Listen;

  void Run(std::stop_token stop);
  // A background error stopped writes; recovers: the engine recovers from it
  // by itself, and says when its recovery ends.
  void Failed(const rocksdb::Status& s, bool recovers);
  // The engine's recovery ended; ok: writes are taken again.
  void Recovered(bool ok);
  // The log synced if anything was written since the last sync.
  void SyncLog();
  kxerr::Error RefusalOfLocked(const rocksdb::Status& s) const;  // REQUIRES: mu_ held

  const kxlog::Logger logger_;
  const std::string path_;
  const std::chrono::milliseconds interval_;
  rocksdb::DB* db_ = nullptr;
  rocksdb::Env* env_ = nullptr;

  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::condition_variable recovery_ended_;
  // The error that stopped writes, empty while they go on.
  kxerr::Error refusal_;  // guarded by mu_
  // The refusal is past resuming: only a new open takes writes.
  bool restart_needed_ = false;  // guarded by mu_
  // What the thread last logged.
  enum class Reported { kNone, kRefused, kRestart };
  Reported reported_ = Reported::kNone;  // guarded by mu_
  // The engine's recovery from a refusal runs: from the refusal's report to
  // the recovery's end.
  bool recovering_ = false;  // guarded by mu_
  // Stop has made refusals final (EndRetries): they start no recovery.
  bool retries_ended_ = false;  // guarded by mu_
  // A sync of the log failed and its flush runs: commits are refused.
  bool log_untrusted_ = false;  // guarded by mu_
  // The last sequence number the log was synced up to.
  uint64_t synced_ = 0;  // used by the thread alone, then by Stop
  std::atomic<uint64_t> syncs_{0};
  std::jthread thread_;
};

}  // namespace orvane::db::rocksdrv
