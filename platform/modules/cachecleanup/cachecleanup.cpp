/*
 * Deletes expired cache records in the background at a fixed interval. Start arms a shared timer
 * and launches a worker thread; a tick sets a pending flag under the mutex in ticks_ and wakes the
 * worker, which runs CleanupAllExpired. A run deletes in batches, one transaction each, until a
 * batch reports nothing more, and uses smaller batches after commit conflicts. Stop returns only
 * after a run in progress has ended.
 */
#include "platform/modules/cachecleanup/cachecleanup.h"

#include <pthread.h>

#include <future>
#include <utility>

#include "platform/db/storage.h"
#include "util/kxtime/kxtime.h"
#include "util/kxtimer/kxtimer.h"

namespace orvane::modules::cachecleanup {

namespace {

// More conflicts than this in one run mean the cleanup can never win
// against the other writers.
constexpr int64_t kConflictsLimit = 5000;

}  // namespace

CacheControl::CacheControl(kxlog::Logger logger, std::chrono::nanoseconds interval)
    : logger_(std::move(logger)), interval_(interval) {
  std::tie(ctx_, stop_) = kxctx::WithCancel(kxctx::Context::Background());
}

CacheControl::~CacheControl() { Stop(); }

std::unique_ptr<CacheControl> NewCacheCleanup(kxlog::Logger logger, std::chrono::nanoseconds interval) {
  return std::make_unique<CacheControl>(std::move(logger), interval);
}

void CacheControl::Start(NewTxFunc newTx) {
  if (interval_.count() == 0) {
    logger_.Warn(
        "periodic cache cleanup is disabled (zero cleanup interval). Cached resources may be kept forever.");
    return;
  }
  {
    // onTick takes the same mutex, so even a very early tick waits until the timer handle is
    // stored.
    std::lock_guard l(ticks_->mu);
    ticks_->interval = interval_;
    ticks_->next = kxtimer::Timer::Deadline(interval_);
    armLocked(ticks_);
  }
  worker_ = std::jthread([this, newTx = std::move(newTx)]() mutable {
    pthread_setname_np(pthread_self(), "cache-cleanup");
    worker(std::move(newTx));
  });
}

void CacheControl::worker(NewTxFunc newTx) {
  logger_.Info("periodic cache clenup module started");
  for (;;) {
    {
      std::unique_lock l(ticks_->mu);
      ticks_->cv.wait(l, [&] { return ticks_->pending || ticks_->stopped; });
      if (ticks_->stopped) break;
      // Cleared before the run, so a tick that arrives meanwhile stays pending and starts another
      // run straight after. Because stopped is tested first, a pending tick is dropped on
      // shutdown.
      ticks_->pending = false;
    }
    CleanupAllExpired(newTx);
  }
  logger_.Info("periodic cache cleanup module stopped");
}

void CacheControl::Stop() {
  {
    std::lock_guard l(ticks_->mu);
    ticks_->stopped = true;
    if (ticks_->timer != 0) kxtimer::Timer::Shared().Cancel(ticks_->timer);
    ticks_->cv.notify_all();
  }
  stop_();
  if (worker_.joinable()) worker_.join();
}

// The caller holds t->mu. The callback has only a weak pointer, so an armed timer does not keep
// Ticks alive.
void CacheControl::armLocked(const std::shared_ptr<Ticks>& t) {
  t->timer = kxtimer::Timer::Shared().At(t->next, [weak = std::weak_ptr<Ticks>(t)] { onTick(weak); });
}

void CacheControl::onTick(const std::weak_ptr<Ticks>& weak) {
  auto t = weak.lock();
  if (!t) return;
  std::lock_guard l(t->mu);
  if (t->stopped) return;
  t->pending = true;
  // The next tick stays on the period's grid, like a ticker: ticks missed
  // while a run takes longer than the interval collapse into this one.
  const auto now = std::chrono::steady_clock::now();
  // With next at 10 s, an interval of 10 s and now at 35 s, next moves through 20 and 30 to 40 s.
  do t->next += t->interval;
  while (t->next <= now);
  armLocked(t);
  t->cv.notify_all();
}

void CacheControl::sleepAfterConflict() {
  // A pause of the run itself, on purpose not cut short by Stop: the run
  // does not look at the context, so Stop waits for it to end.
  auto done = std::make_shared<std::promise<void>>();
  // The callback shares ownership of the promise, which therefore lives until set_value has
  // returned even if the waiter leaves first.
  auto fut = done->get_future();
  kxtimer::Timer::Shared().After(kxtime::Jitter(conflict_retry_delay_, conflict_retry_jitter_),
                                 [done] { done->set_value(); });
  fut.wait();
}

void CacheControl::CleanupAllExpired(const NewTxFunc& newTx) {
  const int64_t limit = batch_size_limit_ < 1 ? 1 : batch_size_limit_;
  logger_.Debug("periodic cache cleanup started", kxlog::Int("batchSize", limit));
  int64_t split = 1, batches = 0, conflicts = 0, expirations = 0;
  bool more = true;
  while (more) {
    // With a limit of 1000, one conflict brings the size to 500 and a second to 333; a success
    // then takes it back to 500.
    int64_t size = batch_size_limit_ / (split < 1 ? 1 : split);
    if (size < 1) size = 1;
    auto r = cleanupBatch(newTx, size);
    if (!r) {
      // Other errors end the run without the summary; cleanupBatch has already logged them, and a
      // later tick starts afresh.
      if (!kxerr::Is(r.error(), db::ErrConflict)) return;
      // The count covers the whole run and is not reset by a good batch, so the 5001st conflict
      // raises.
      if (++conflicts > kConflictsLimit) kxerr::Raise(kxerr::New("infinite loop: cache cleanup conflicts limit reached"));
      logger_.Debug("cache cleanup commit conflict", kxlog::Err(r.error()));
      sleepAfterConflict();
      ++split;
      continue;
    }
    ++batches;
    logger_.Info("cache cleanup batch done", kxlog::Int("batchN", size),
                 kxlog::Int("batchID", batches), kxlog::Int("batchExpirations", r->Count),
                 kxlog::Bool("hasMore", r->more));
    --split;
    expirations += r->Count;
    more = r->more;
  }
  const auto level = expirations == 0 ? kxlog::Level::kDebug : kxlog::Level::kInfo;
  const kxlog::Field fields[] = {kxlog::Int("batchesCount", batches), kxlog::Int("conflicts", conflicts),
                                 kxlog::Int("expirations", expirations)};
  logger_.Log(level, "cache cleanup done", fields);
}

kx::Result<Tx::Deleted> CacheControl::cleanupBatch(const NewTxFunc& newTx, int64_t size) {
  auto opened = newTx(ctx_, {.name = "CleanupCache", .writable = true, .formatted_errors = true});
  if (!opened) {
    logger_.Error("failed to open cache cleanup transaction", kxlog::Err(opened.error()));
    return kx::Err(opened.error());
  }
  auto& tx = **opened;
  // Declared after opened, so it discards before the transaction is destroyed. It runs after a
  // successful Commit too.
  struct DiscardOnExit {
    Tx& tx;
    ~DiscardOnExit() { tx.Discard(); }
  } discard{tx};

  auto r = tx.DeleteExpiredCacheRecords(size);
  if (!r) {
    logger_.Error("failed to cleanup cache records", kxlog::Err(r.error()));
    return kx::Err(r.error());
  }
  if (auto err = tx.Commit()) {
    // A conflict is retried by the caller, which logs it at debug level, so it is not reported as
    // an error here.
    if (!kxerr::Is(err, db::ErrConflict)) {
      logger_.Error("failed to commit cache cleanup transaction", kxlog::Err(err));
    }
    return kx::Err(err);
  }
  return *r;
}

}  // namespace orvane::modules::cachecleanup
