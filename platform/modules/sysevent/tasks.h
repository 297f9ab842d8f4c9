// The queue tasks of the event processor: one event carried out in an
// engine transaction of its own, and the deletion of a finished cluster's
// records. Internal to the processor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/modules/sysevent/processor.h"
#include "util/queue/queue.h"

namespace orvane::modules::sysevent {

// What every event task of one processor shares, made once with the
// processor: a task per event copies one pointer, not the factory and the
// metrics, and finds its outcome's series without a label lookup.
struct eventContext {
  eventContext(NewTxFunc newTx, Metrics metrics, std::shared_ptr<tracing::TraceTracer> tracer);

  const NewTxFunc newTx;
  const Metrics metrics;
  const std::shared_ptr<tracing::TraceTracer> tracer;  // never null
  // The series of EventsTotal by outcome; null without EventsTotal.
  prometheus::Counter* const succeeded;
  prometheus::Counter* const conflicted;
  // The event tasks handed to the queue whose commit has not returned: while
  // there are any, an event transaction may commit without waking the loop.
  mutable std::atomic<int64_t> running{0};
};

class handleSystemEvent final : public queue::Task {
 public:
  handleSystemEvent(std::shared_ptr<const eventContext> context, tracing::SpanInfoWithCarrier txSpan,
                    model::SystemEventInfo eventInfo, model::TxEventId eventID);
  // A conflict asks for a rerun after rerunDelay(attempt), a disk that
  // refuses writes (db::ErrWriteRefused) one after refusedWriteDelay(attempt);
  // any other failure stops the process (the event runs again after the next
  // start).
  queue::TaskFlowControl Execute(queue::RunInfo info) override;
  std::string Name() const override;

 private:
  kxerr::Error tryHandleEvent();

  const std::shared_ptr<const eventContext> context_;
  const tracing::SpanInfoWithCarrier tx_span_;
  const model::SystemEventInfo event_info_;
  const model::TxEventId event_id_;
};

// The records of finished clusters that wait for their deletion. Under load
// clusters finish faster than the cleanup queue's one worker commits a
// deletion each: a task deletes everything gathered when it starts, and a
// new task is queued only when none waits to start.
class cleanupBacklog {
 public:
  // How long a task gathers before it starts. Nothing waits for the
  // deletions, and a commit's own cost is most of a small cluster's: under
  // load one commit takes the clusters of many client commits. A kill
  // meanwhile leaves records that the next start takes up and deletes.
  static constexpr std::chrono::milliseconds kGather{10};

  // True when no queued task will take ids: the caller queues one.
  bool Add(const std::vector<uint64_t>& ids);
  // Every gathered number, for the task that starts.
  std::vector<uint64_t> Take();
  // Numbers wait for a task that has not taken them yet.
  bool Waiting();
  // Counts n records deleted by a task's commit. True once the deletions
  // since the last true reach kGiveBackRecords and nothing waits to be
  // deleted: the event work of a large transaction is over then, and the
  // caller gives the freed memory back to the system.
  bool Deleted(size_t n);

  // About what one large transaction's events leave; smaller clusters free
  // too little to be worth the walk over the heap.
  static constexpr size_t kGiveBackRecords = 10000;

 private:
  std::mutex mu_;
  std::vector<uint64_t> ids_;  // guarded by mu_
  bool queued_ = false;        // a task that has not started yet; guarded by mu_
  size_t deleted_ = 0;         // since the last give-back; guarded by mu_
};

class cleanupTxInfo final : public queue::Task {
 public:
  // The attempt at which a conflict is no longer retried.
  static constexpr int64_t kAttemptsLimit = 100;

  cleanupTxInfo(kxlog::Logger logger, std::shared_ptr<cleanupBacklog> backlog, NewLLTxFunc newTx);
  // The first run takes the backlog; reruns delete the same records.
  queue::TaskFlowControl Execute(queue::RunInfo info) override;
  std::string Name() const override { return "TxInfoCleanup"; }

 private:
  const kxlog::Logger logger_;
  const std::shared_ptr<cleanupBacklog> backlog_;
  const NewLLTxFunc new_tx_;
  const std::chrono::milliseconds timeout_{100};
  std::optional<std::vector<uint64_t>> tx_ids_;  // taken by the first run
};

}  // namespace orvane::modules::sysevent
