#include "platform/db/rocksdrv/disk_keeper.h"

#include <pthread.h>

#include <prometheus/gauge.h>
#include <rocksdb/db.h>

#include "platform/db/rocksdrv/rocks_internal.h"
#include "platform/db/storage.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxos/kxos.h"

namespace orvane::db::rocksdrv {
namespace {

// How long a close waits for the engine's flushes, and then for its
// recovery, to end: its next try comes within bgerror_resume_retry_interval
// and fails at once.
constexpr std::chrono::seconds kRecoveryEndWait(10);

// Whether the engine starts (or goes on with) a recovery of its own for a
// background error it reports: a write, flush or sync refused as retryable.
bool StartsRecovery(const rocksdb::Status& s) {
  const rocksdb::IOStatus io = rocksdb::status_to_io_status(rocksdb::Status(s));
  return s.subcode() != rocksdb::Status::kNoSpace &&
         (io.GetRetryable() || io.GetScope() == rocksdb::IOStatus::IOErrorScope::kIOErrorScopeFile);
}

// With pipelined writes, a commit that reaches the engine while it refuses
// writes is refused with the error that stopped it, and the engine then
// takes that refusal for a new error of its own: during a recovery it fails
// the try under way before that try's flush has run, and a try that failed
// so could end the recovery, leaving the flush queued where no later
// recovery ever runs it (each then waits for it, and so does a close). Such
// an echo is no news, and the listener drops it. It is told by the
// severity it carries, which the engine gives only the errors it has
// stored; a fresh refusal reaches the listener without one (errors the
// engine does not retry are handled elsewhere and carry theirs).
bool Echo(const rocksdb::Status& s) {
  return s.severity() != rocksdb::Status::Severity::kNoError && StartsRecovery(s);
}

}  // namespace

// Called by the engine's threads; only notes what happened, so that none of
// them waits on the keeper's work.
class DiskKeeper::Listen final : public rocksdb::EventListener {
 public:
  explicit Listen(DiskKeeper* keeper) : keeper_(keeper) {}
  const char* Name() const override { return "OrvaneDiskKeeper"; }
  void OnBackgroundError(rocksdb::BackgroundErrorReason reason, rocksdb::Status* error) override {
    if (error == nullptr || error->ok()) return;
    if (Echo(*error)) {
      *error = rocksdb::Status::OK();
      return;
    }
    // A refused compaction leaves writes going and is tried again by the
    // engine itself.
    if (reason == rocksdb::BackgroundErrorReason::kCompaction && WriteRefusal(*error) != EIO) return;
    keeper_->Failed(*error, StartsRecovery(*error));
  }
  void OnErrorRecoveryEnd(const rocksdb::BackgroundErrorRecoveryInfo& info) override {
    keeper_->Recovered(info.new_bg_error.ok());
  }

 private:
  DiskKeeper* keeper_;
};

DiskKeeper::DiskKeeper(kxlog::Logger logger, std::string path, std::chrono::milliseconds interval)
    : logger_(std::move(logger)), path_(std::move(path)), interval_(interval) {}

DiskKeeper::~DiskKeeper() { Stop(); }

std::shared_ptr<rocksdb::EventListener> DiskKeeper::Listener() { return std::make_shared<Listen>(this); }

void DiskKeeper::Start(rocksdb::DB* db) {
  db_ = db;
  env_ = db->GetEnv();
  synced_ = db->GetLatestSequenceNumber();
  thread_ = std::jthread([this](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "db-disk-keeper");
    Run(stop);
  });
}

void DiskKeeper::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
  // The engine's recovery tries until the disk takes writes, and a close
  // that meets it between two tries waits for ever (disk_errors.cpp): its
  // next try is made to fail for good, which ends it, and the close waits
  // for that end. A flush whose write was refused as retryable before that
  // may report it only now, which starts a recovery: the close waits for
  // the flushes first, so that every such report has come in.
  EndRetries(env_);
  {
    std::lock_guard l(mu_);
    retries_ended_ = true;
  }
  const auto flushes_end = std::chrono::steady_clock::now() + kRecoveryEndWait;
  for (uint64_t running = 1; running != 0 && std::chrono::steady_clock::now() < flushes_end;) {
    if (!db_->GetIntProperty(rocksdb::DB::Properties::kNumRunningFlushes, &running)) break;
    if (running != 0) {
      std::unique_lock l(mu_);
      recovery_ended_.wait_for(l, std::chrono::milliseconds(20));
    }
  }
  {
    std::unique_lock l(mu_);
    if (!recovery_ended_.wait_for(l, kRecoveryEndWait, [this] { return !recovering_; })) {
      logger_.Warn("the database's recovery did not end before its close", kxlog::String("path", path_));
    }
  }
  if (!Refusal() && interval_.count() > 0) SyncLog();
  MetricRocksDBWritesRefused().Set(0);
}

kxerr::Error DiskKeeper::RefusalOf(const rocksdb::Status& s) const {
  std::lock_guard l(mu_);
  return RefusalOfLocked(s);
}

kxerr::Error DiskKeeper::RefusalOfLocked(const rocksdb::Status& s) const {
  const int errnum = WriteRefusal(s);
  const std::string why = errnum != 0 ? kxos::ErrnoText(errnum) : s.ToString();
  return kxerr::Mixin(kxerr::Newf("database {}: {}", kxfmt::Quote(path_), why), ErrWriteRefused,
                      errnum != 0 ? kxos::ErrnoError(errnum) : kxerr::Error());
}

kxerr::Error DiskKeeper::Refusal() const {
  std::lock_guard l(mu_);
  return refusal_;
}

kxerr::Error DiskKeeper::Gate() const {
  std::lock_guard l(mu_);
  // A commit that reaches the engine while it recovers is refused there, and
  // its refusal is taken as a new error of the recovery, whose try under way
  // then fails: each commit would put the resumption off. One that reaches
  // a log whose write failed stops the process (disk_errors.cpp).
  return log_untrusted_ || recovering_ || restart_needed_ ? refusal_ : kxerr::Error();
}

void DiskKeeper::Failed(const rocksdb::Status& s, bool recovers) {
  {
    std::lock_guard l(mu_);
    // The first error of a spell names it: later ones are mostly its
    // echoes (a flush that finds the database stopped).
    if (!refusal_) refusal_ = RefusalOfLocked(s);
    // The engine resumes from refusals it was told are retryable (its
    // recovery runs from now until it reports its end); an I/O error it
    // takes as fatal.
    if (WriteRefusal(s) == EIO || s.severity() >= rocksdb::Status::Severity::kFatalError) {
      restart_needed_ = true;
    } else if (recovers) {
      // Also after EndRetries: a refusal made just before it, reported
      // just after, still starts one.
      recovering_ = true;
    }
  }
  MetricRocksDBWritesRefused().Set(1);
  wake_.notify_all();
}

void DiskKeeper::Recovered(bool ok) {
  // The engine takes writes again, but the log it would write them to may
  // be the one that failed, when the recovery had nothing to flush.
  const bool log_failed = ok && CurrentLogFailed(env_);
  {
    std::lock_guard l(mu_);
    recovering_ = false;
    if (log_failed) restart_needed_ = true;
  }
  recovery_ended_.notify_all();
  if (log_failed) wake_.notify_all();
  if (!ok || log_failed) return;
  {
    std::lock_guard l(mu_);
    refusal_ = kxerr::Error();
    restart_needed_ = false;
    synced_ = 0;  // the recovery flushed; the next turn syncs what came since
  }
  MetricRocksDBWritesRefused().Set(0);
  wake_.notify_all();
}

void DiskKeeper::Run(std::stop_token stop) {
  const auto idle = interval_.count() > 0 ? interval_ : std::chrono::milliseconds(500);
  std::unique_lock l(mu_);
  const auto state = [this] { return !refusal_ ? Reported::kNone : restart_needed_ ? Reported::kRestart : Reported::kRefused; };
  while (!stop.stop_requested()) {
    const Reported now = state();
    if (now != reported_) {
      // One record for the whole spell (and one more if it turns out to
      // need a restart): each refused commit is only its caller's error.
      reported_ = now;
      const bool refused = now != Reported::kNone;
      kxerr::Error err = refusal_;
      const bool restart = now == Reported::kRestart;
      l.unlock();
      if (!refused) {
        logger_.Info("database takes writes again", kxlog::String("path", path_));
      } else if (restart) {
        logger_.Error("database refuses writes until the server is restarted", kxlog::String("path", path_),
                      kxlog::Err(err));
      } else {
        logger_.Error("database refuses writes", kxlog::String("path", path_), kxlog::Err(err));
      }
      l.lock();
      continue;
    }
    wake_.wait_for(l, stop, idle, [&] { return state() != reported_; });
    if (stop.stop_requested()) break;
    if (refusal_ || interval_.count() <= 0 || state() != reported_) continue;
    l.unlock();
    SyncLog();
    l.lock();
  }
}

void DiskKeeper::SyncLog() {
  const uint64_t latest = db_->GetLatestSequenceNumber();
  if (latest == synced_) {
    // Nothing written since: the log is on the disk up to here all the same.
    syncs_.fetch_add(1, std::memory_order_release);
    return;
  }
  rocksdb::IOStatus s = SyncLogs(env_);
  if (s.ok()) {
    synced_ = latest;
    syncs_.fetch_add(1, std::memory_order_release);
    return;
  }
  // The pages of a failed sync may be gone while the log's later writes
  // land, a hole that a replay stops at: no commit is acknowledged in that
  // log any more. A flush writes what it held, from memory, into a table of
  // its own, synced, and starts a new log; if that fails too, the engine
  // stops writes.
  {
    std::lock_guard l(mu_);
    if (!refusal_) refusal_ = RefusalOfLocked(s);
    log_untrusted_ = true;
  }
  MetricRocksDBWritesRefused().Set(1);
  rocksdb::FlushOptions fo;
  fo.allow_write_stall = true;
  rocksdb::Status f = db_->Flush(fo);
  {
    std::lock_guard l(mu_);
    log_untrusted_ = false;
    if (f.ok()) {
      refusal_ = kxerr::Error();
      synced_ = 0;
    }
  }
  if (f.ok()) {
    MetricRocksDBWritesRefused().Set(0);
    logger_.Warn("the database's log failed to sync; its commits were written to a table instead",
                 kxlog::String("path", path_), kxlog::String("error", s.ToString()));
    return;
  }
  Failed(f, StartsRecovery(f));
}

}  // namespace orvane::db::rocksdrv
