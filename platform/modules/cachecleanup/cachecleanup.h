// Periodic removal of expired field cache records. The core creates one
// CacheControl with its cleanup interval, starts it last during start-up and
// stops it first at shutdown; every tick deletes the expired records in
// batches of engine transactions, shrinking the batches while they conflict
// with other writers.
//
// Thread safety: Start and Stop are called by one thread at a time (the
// core); CleanupAllExpired runs on the worker thread or on its caller's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/interfaces/itx/tx_options.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"

namespace orvane::modules::cachecleanup {

// What one batch needs of an engine transaction.
class Tx {
 public:
  struct Deleted {
    int64_t Count = 0;  // records deleted
    bool more = false;  // expired records remain beyond the batch
  };
  virtual ~Tx() = default;
  virtual kx::Result<Deleted> DeleteExpiredCacheRecords(int64_t maxBatchSize) = 0;
  [[nodiscard]] virtual kxerr::Error Commit() = 0;
  // Does nothing after a successful Commit.
  virtual void Discard() = 0;
};

// The core's transaction factory.
using NewTxFunc = std::function<kx::Result<std::unique_ptr<Tx>>(const kxctx::Context& ctx,
                                                                 const interfaces::itx::TxOptions& options)>;

class CacheControl {
 public:
  // A logger that drops everything when none is given; interval 0 disables
  // the cleanup.
  CacheControl(kxlog::Logger logger, std::chrono::nanoseconds interval);
  // Stops the worker if it still runs.
  ~CacheControl();
  CacheControl(const CacheControl&) = delete;
  CacheControl& operator=(const CacheControl&) = delete;

  // Starts the worker: the first run comes one interval from now, and a
  // tick that falls during a run is kept at most once. With interval 0 only
  // a warning is logged. REQUIRES: not started yet.
  void Start(NewTxFunc newTx);
  // Ends the worker and waits for it, including a run under way.
  void Stop();

  // One cleanup run: batches until no expired record is left, a batch fails
  // otherwise than by a conflict, or the conflicts limit stops the process.
  void CleanupAllExpired(const NewTxFunc& newTx);

 private:
  kx::Result<Tx::Deleted> cleanupBatch(const NewTxFunc& newTx, int64_t size);
  void sleepAfterConflict();
  void worker(NewTxFunc newTx);

  const kxlog::Logger logger_;
  const std::chrono::nanoseconds interval_;
  const int64_t batch_size_limit_ = 500;
  const std::chrono::nanoseconds conflict_retry_delay_ = std::chrono::seconds(1);
  const double conflict_retry_jitter_ = 0.5;
  kxctx::Context ctx_;
  kxctx::CancelFunc stop_;

  // Ticks reach the worker through this state; the shared timer may still
  // call a cancelled tick, so the callback holds it weakly.
  struct Ticks {
    std::mutex mu;
    std::condition_variable cv;
    bool pending = false;  // guarded by mu
    bool stopped = false;  // guarded by mu
    uint64_t timer = 0;    // guarded by mu
    std::chrono::steady_clock::time_point next;  // guarded by mu
    std::chrono::nanoseconds interval{0};
  };
  static void armLocked(const std::shared_ptr<Ticks>& t);
  static void onTick(const std::weak_ptr<Ticks>& weak);
  std::shared_ptr<Ticks> ticks_ = std::make_shared<Ticks>();
  std::jthread worker_;
};

// "periodic cache cleanup" with the values above.
std::unique_ptr<CacheControl> NewCacheCleanup(kxlog::Logger logger, std::chrono::nanoseconds interval);

}  // namespace orvane::modules::cachecleanup
