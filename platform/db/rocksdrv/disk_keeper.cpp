#include "platform/db/rocksdrv/disk_keeper.h"

#include <prometheus/gauge.h>
#include <rocksdb/db.h>

#include "platform/db/rocksdrv/rocks_internal.h"
#include "platform/db/storage.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxos/kxos.h"

namespace orvane::db::rocksdrv {

// Called by RocksDB with its own mutex released; only notes the error, so
// that no engine thread waits on the keeper's work.
class DiskKeeper::Listen final : public rocksdb::EventListener {
 public:
  explicit Listen(DiskKeeper* keeper) : keeper_(keeper) {}
  const char* Name() const override { return "OrvaneDiskKeeper"; }
  void OnBackgroundError(rocksdb::BackgroundErrorReason reason, rocksdb::Status* error) override {
    if (error == nullptr || error->ok()) return;
    // A compaction's refused write leaves commits going (the engine calls
    // it a soft error), but compactions stay off until a resume.
    if (reason == rocksdb::BackgroundErrorReason::kCompaction && error->IsIOError()) {
      keeper_->WantResume();
      return;
    }
    keeper_->Failed(*error);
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
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void DiskKeeper::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
  if (!Refusal()) SyncLog();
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

void DiskKeeper::Failed(const rocksdb::Status& s) {
  kxerr::Error refusal = RefusalOf(s);
  {
    std::lock_guard l(mu_);
    // The first error of a spell names it: later ones are mostly its echoes
    // (a flush that finds the database stopped).
    if (!refusal_) refusal_ = std::move(refusal);
    ++failures_;
  }
  MetricRocksDBWritesRefused().Set(1);
  wake_.notify_all();
}

void DiskKeeper::WantResume() {
  {
    std::lock_guard l(mu_);
    resume_wanted_ = true;
    ++failures_;
  }
  wake_.notify_all();
}

void DiskKeeper::Run(std::stop_token stop) {
  // With no background sync the thread only resumes.
  const auto idle = interval_.count() > 0 ? interval_ : kResumeInterval;
  std::unique_lock l(mu_);
  while (!stop.stop_requested()) {
    const bool refused = refusal_ || resume_wanted_;
    if (refusal_ && !reported_) {
      reported_ = true;
      kxerr::Error err = refusal_;
      l.unlock();
      // One record for the whole spell: each refused commit is only its
      // caller's error.
      logger_.Error("database refuses writes", kxlog::String("path", path_), kxlog::Err(err));
      l.lock();
      continue;
    }
    wake_.wait_for(l, stop, refused ? kResumeInterval : idle, [&] { return !refused && (refusal_ || resume_wanted_); });
    if (stop.stop_requested()) break;
    l.unlock();
    if (refused) {
      TryResume();
    } else if (interval_.count() > 0) {
      SyncLog();
    }
    l.lock();
  }
}

void DiskKeeper::SyncLog() {
  const uint64_t latest = db_->GetLatestSequenceNumber();
  if (latest == synced_) return;
  rocksdb::IOStatus s = SyncLogs(env_);
  if (s.ok()) {
    synced_ = latest;
    return;
  }
  // The pages of a failed sync may be gone while the log's later writes
  // land, a hole that a replay stops at: no commit is acknowledged in that
  // log any more. A flush writes what it held, from memory, into a table of
  // its own, synced, and starts a new log; if that fails too, the engine
  // stops writes for good.
  {
    std::lock_guard l(mu_);
    if (!refusal_) refusal_ = RefusalOfLocked(s);
    log_untrusted_ = true;
    ++failures_;
  }
  MetricRocksDBWritesRefused().Set(1);
  rocksdb::FlushOptions fo;
  fo.allow_write_stall = true;
  rocksdb::Status f = db_->Flush(fo);
  std::unique_lock l(mu_);
  log_untrusted_ = false;
  if (f.ok()) {
    refusal_ = kxerr::Error();
    synced_ = 0;
    l.unlock();
    MetricRocksDBWritesRefused().Set(0);
    logger_.Warn("the database's log failed to sync; its commits were written to a table instead",
                 kxlog::String("path", path_), kxlog::String("error", s.ToString()));
    return;
  }
  l.unlock();
  Failed(f);
}

kxerr::Error DiskKeeper::Gate() const {
  std::lock_guard l(mu_);
  return log_untrusted_ ? refusal_ : kxerr::Error();
}

void DiskKeeper::TryResume() {
  uint64_t failures = 0;
  {
    std::lock_guard l(mu_);
    failures = failures_;
  }
  rocksdb::Status s = db_->Resume();
  std::unique_lock l(mu_);
  // An error that came during the resume may have stopped writes again:
  // the next turn resumes once more.
  if (s.ok() && failures == failures_) {
    const bool was = reported_;
    refusal_ = kxerr::Error();
    resume_wanted_ = false;
    reported_ = false;
    l.unlock();
    MetricRocksDBWritesRefused().Set(0);
    synced_ = 0;  // the resume flushed; the next turn syncs whatever came since
    if (was) logger_.Info("database takes writes again", kxlog::String("path", path_));
    return;
  }
  // Busy: a recovery of the engine's own runs. Anything worse than a hard
  // error is past resuming.
  if (!s.ok() && s.severity() > rocksdb::Status::Severity::kHardError && !restart_needed_) {
    restart_needed_ = true;
    kxerr::Error err = refusal_;
    l.unlock();
    logger_.Error("database refuses writes until the server is restarted", kxlog::String("path", path_),
                  kxlog::Err(err));
  }
}

}  // namespace orvane::db::rocksdrv
