// The system event processor: carries out, after the commit, the deferred
// events that every writable engine transaction stores in its record, each
// in an engine transaction of its own, in the order the events' markers
// allow. It tracks which transactions are complete (all their events handled
// by transactions that are complete in turn), answers sync requests that wait
// for that, rebuilds its state from the stored records at start, and deletes
// the records of finished clusters of transactions.
//
// Thread safety: every public method may be called from any thread. All
// scheduling state belongs to one loop thread; other threads reach it only
// through the mailbox, whose single FIFO keeps each sender's order (a
// commit's Flush is taken before its OnCommit).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/db/storage.h"
#include "platform/model/event_kinds.h"
#include "platform/model/system_events.h"
#include "platform/model/tx_info.h"
#include "platform/modules/sysevent/metrics.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"
#include "util/kxtime/kxtime.h"
#include "util/tracing/tracing.h"

namespace orvane::modules::sysevent {

// "event processor is stopped"
inline const kxerr::Error ErrEventProcessorIsStopped = kxerr::New("event processor is stopped");

// What the processor needs of the engine transaction that carries out one
// event.
class Tx {
 public:
  virtual ~Tx() = default;
  [[nodiscard]] virtual kxerr::Error Commit() = 0;
  // Does nothing after a successful Commit.
  virtual void Discard() = 0;
  virtual std::string Name() const = 0;
  [[nodiscard]] virtual kxerr::Error ProcessSystemEvent(const model::TxEventId& eventID,
                                                        const model::SystemEventInfo& eventInfo) = 0;
};

// Opens a new engine transaction with the given name.
using NewTxFunc =
    std::function<kx::Result<std::unique_ptr<Tx>>(const kxctx::Context& ctx, std::string_view name, bool writable)>;
// Opens a new storage transaction of the database.
using NewLLTxFunc =
    std::function<std::unique_ptr<db::LLTx>(const kxctx::Context& ctx, std::string_view name, bool writable)>;

// The delay before rerunning an event whose transaction conflicted:
// (attempt-1)^2 ms up to attempt 9, then 1 ms.
kxtime::Duration rerunDelay(int64_t attempt);
// The pause before an event whose commit the disk refused runs again: 62 ms
// doubling with each attempt, at most 1 s.
kxtime::Duration refusedWriteDelay(int64_t attempt);

class SyncRequest;

class EventProcessor {
 public:
  // Starts in bootstrap mode and runs until ctx ends or Stop is called.
  // stopTimeLimit bounds the waits of the stop after the running events
  // have finished.
  EventProcessor(const kxctx::Context& ctx, kxlog::Logger logger, std::shared_ptr<tracing::TraceTracer> tracer,
                 std::chrono::nanoseconds stopTimeLimit, NewTxFunc newTx, NewLLTxFunc newLLTx, Metrics metrics);
  // Stops the processor.
  ~EventProcessor();
  EventProcessor(const EventProcessor&) = delete;
  EventProcessor& operator=(const EventProcessor&) = delete;

  // Attaches the hook that hands the committing transaction's record to the
  // processor. The engine calls it for every writable commit, right before
  // the storage commit. After the stop, the hook's Flush fails the commit
  // with ErrEventProcessorIsStopped.
  void RegisterTransaction(uint64_t txID, model::TxInfo info, db::LLTx& tx);

  // Takes up every stored record of it (table 0xE102, ascending numbers).
  // REQUIRES: bootstrap mode; called at most once.
  [[nodiscard]] kxerr::Error Bootstrap(db::PrefixIterator& it);
  // Leaves bootstrap mode: the events held back start to run.
  void EndBootstrap();

  // A request that waits until the transaction is complete; a request made
  // after the stop is returned unregistered and its Wait fails.
  std::shared_ptr<SyncRequest> NewSyncRequest(const kxctx::Context& ctx, uint64_t txID);

  // Ends the processor's context and waits until it has stopped.
  void Stop();

  struct Impl;  // the loop's state; defined in the .cpp

 private:
  std::shared_ptr<Impl> impl_;
};

class SyncRequest : public std::enable_shared_from_this<SyncRequest> {
 public:
  uint64_t TxID() const { return tx_id_; }
  // Nil once the transaction is complete; the cause of the request's
  // context when that ends first; ErrEventProcessorIsStopped when the
  // processor stops first.
  [[nodiscard]] kxerr::Error Wait(const kxlog::Logger& logger);
  // Calls done once, with what Wait would return, as soon as the first of
  // those three ends, and then ends the request's context: on the thread
  // that ended it (the processor's own when the transaction completes), or
  // on the caller's at once when one had ended already. No thread waits
  // meanwhile. done must not block or call into the processor.
  // REQUIRES: called at most once, and never together with Wait.
  void OnComplete(kxlog::Logger logger, std::function<void(kxerr::Error)> done);
  // Ends the request's context.
  void Cancel() { cancel_request_(); }

 private:
  struct Completion;
  // What Wait returns once one of the three has ended.
  kxerr::Error result(const kxlog::Logger& logger) const;

  friend class EventProcessor;
  friend struct EventProcessor::Impl;
  uint64_t tx_id_ = 0;
  kxctx::Context request_ctx_;
  kxctx::CancelFunc cancel_request_;
  kxctx::Context ready_;  // ends when the transaction is complete
  kxctx::CancelFunc mark_ready_;
  kxctx::Context processor_stopped_;
  std::shared_ptr<Completion> completion_;  // set once, by OnComplete
};

}  // namespace orvane::modules::sysevent
