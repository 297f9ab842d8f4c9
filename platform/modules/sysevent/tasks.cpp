#include "platform/modules/sysevent/tasks.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "platform/modules/sysevent/log_fields.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxos/memory.h"

namespace orvane::modules::sysevent {

kxtime::Duration rerunDelay(int64_t attempt) {
  // Quadratic growth only for the first attempts: conflicts between event
  // transactions are short-lived, and a long pause would hold back every
  // transaction that waits on this one.
  if (attempt >= 10) return std::chrono::milliseconds(1);
  const int64_t n = attempt < 1 ? 0 : attempt - 1;
  return std::chrono::milliseconds(n * n);
}

namespace {

prometheus::Counter* seriesOf(const Metrics& metrics, const std::string& status) {
  return metrics.EventsTotal ? &metrics.EventsTotal->WithLabelValues({status}) : nullptr;
}

}  // namespace

eventContext::eventContext(NewTxFunc newTx, Metrics m, std::shared_ptr<tracing::TraceTracer> t)
    : newTx(std::move(newTx)),
      metrics(std::move(m)),
      tracer(t ? std::move(t) : tracing::NewNop()),
      succeeded(seriesOf(metrics, "success")),
      conflicted(seriesOf(metrics, "conflict")) {}

handleSystemEvent::handleSystemEvent(std::shared_ptr<const eventContext> context,
                                     tracing::SpanInfoWithCarrier txSpan,
                                     model::SystemEventInfo eventInfo, model::TxEventId eventID)
    : context_(std::move(context)),
      tx_span_(std::move(txSpan)),
      event_info_(std::move(eventInfo)),
      event_id_(eventID) {}

std::string handleSystemEvent::Name() const {
  return "HandleSystemEvent(" + event_id_.String() + ")";
}

queue::TaskFlowControl handleSystemEvent::Execute(queue::RunInfo info) {
  const auto start = std::chrono::steady_clock::now();
  const auto err = tryHandleEvent();
  const Metrics& metrics = context_->metrics;
  if (metrics.EventsExecutionTime) {
    metrics.EventsExecutionTime->Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  if (kxerr::Is(err, db::ErrConflict)) {
    if (context_->conflicted) context_->conflicted->Increment();
    return {.Rerun = true, .RerunDelay = rerunDelay(info.Attempt)};
  }
  // The event is not lost to a disk that refuses writes: it runs again once
  // the database takes commits.
  if (kxerr::Is(err, db::ErrWriteRefused)) {
    return {.Rerun = true, .RerunDelay = refusedWriteDelay(info.Attempt)};
  }
  if (err)
    kxerr::Raise(kxerr::Newf("failed to handle event '{}': {}", event_info_.Event->String(), err));
  if (context_->succeeded) context_->succeeded->Increment();
  context_->running.fetch_sub(1);
  return {};
}

kxerr::Error handleSystemEvent::tryHandleEvent() {
  const auto& event = *event_info_.Event;
  const auto name =
      fmt::format("processSystemEvent({}[by tx 0x{:X}])", event.String(), event_info_.CreatedBy);
  // A record without its sender's trace continues nothing: the background
  // context is what the update would give, without its two copies.
  const bool carries = !tx_span_.Path.empty() || !tx_span_.Carrier.empty();
  const auto base = carries ? tx_span_.UpdateCtx(kxctx::Context::Background()) : kxctx::Context::Background();
  auto [ctx, span] = tracing::Start(base, *context_->tracer, event.Type().String(),
                                    {tracing::WithSpanKind(tracing::SpanKind::kConsumer),
                                     tracing::WithAttributes({{"short.name", event.ShortString()}})});
  struct EndSpan {
    tracing::Span& s;
    ~EndSpan() { s.End(); }
  } endSpan{span};

  auto opened = context_->newTx(ctx, name, true);
  if (!opened) return kxerr::Wrapf(opened.error(), "cannot create new tx");
  auto& tx = **opened;
  struct DiscardOnExit {
    Tx& tx;
    ~DiscardOnExit() { tx.Discard(); }
  } discard{tx};
  if (auto err = tx.ProcessSystemEvent(event_id_, event_info_))
    return kxerr::Wrapf(err, "cannot process event");
  if (auto err = tx.Commit()) return kxerr::Wrapf(err, "cannot commit tx '{}'", kxfmt::Quote(tx.Name()));
  return {};
}

kxtime::Duration refusedWriteDelay(int64_t attempt) {
  // The disk gets room back on the operator's time, not the engine's: a
  // growing pause up to a second, so that a full disk costs no busy loop and
  // the event runs within a second of the database taking commits again.
  const int64_t shift = std::clamp<int64_t>(attempt, 0, 4);
  return std::min<kxtime::Duration>(std::chrono::milliseconds(62) * (int64_t{1} << shift), std::chrono::seconds(1));
}

bool cleanupBacklog::Add(const std::vector<uint64_t>& ids) {
  std::lock_guard l(mu_);
  ids_.insert(ids_.end(), ids.begin(), ids.end());
  return !std::exchange(queued_, true);
}

std::vector<uint64_t> cleanupBacklog::Take() {
  std::lock_guard l(mu_);
  queued_ = false;
  return std::exchange(ids_, {});
}

bool cleanupBacklog::Waiting() {
  std::lock_guard l(mu_);
  return !ids_.empty();
}

bool cleanupBacklog::Deleted(size_t n) {
  std::lock_guard l(mu_);
  deleted_ += n;
  if (deleted_ < kGiveBackRecords || queued_ || !ids_.empty()) return false;
  deleted_ = 0;
  return true;
}

cleanupTxInfo::cleanupTxInfo(kxlog::Logger logger, std::shared_ptr<cleanupBacklog> backlog,
                             NewLLTxFunc newTx)
    : logger_(std::move(logger)), backlog_(std::move(backlog)), new_tx_(std::move(newTx)) {}

queue::TaskFlowControl cleanupTxInfo::Execute(queue::RunInfo info) {
  if (!tx_ids_) tx_ids_ = backlog_->Take();
  // The stop's own task took them first.
  if (tx_ids_->empty()) return {};
  auto [ctx, cancel] = kxctx::WithTimeout(kxctx::Context::Background(), timeout_);
  // Made for the records of a failed run only.
  auto logger = [&] { return logger_.With(kxlog::Int("attempt", info.Attempt)); };
  kxerr::Error err;
  {
    auto tx = new_tx_(ctx, "TxInfoCleanup", true);
    // A record is written once, by the commit of its own transaction, and
    // its cluster finishes only after every such commit: no writer touches
    // these keys again, so their deletions need no conflict check, and the
    // task reads none of them back.
    if (auto* unguarded = dynamic_cast<db::UnguardedWrites*>(tx.get())) unguarded->WriteUnguarded();
    for (uint64_t id : *tx_ids_) {
      if (auto derr = tx->Delete(model::TxInfoKey(id))) {
        tx->Discard();
        logger().Panic("failed to delete TxInfo record from DB", kxlog::Err(derr), HexField("txID", id));
      }
    }
    err = tx->Commit();
  }
  cancel();
  if (!err) {
    // The records went with the commit's batch; what the work of their
    // clusters held is free now, spread over pages the allocator keeps.
    if (backlog_->Deleted(tx_ids_->size())) kxos::ReturnFreeMemory();
    return {};
  }
  if (kxerr::Is(err, db::ErrConflict) && info.Attempt < kAttemptsLimit) {
    logger().Debug("failed to delete transaction tree from DB", kxlog::Err(err));
    return {.Rerun = true};
  }
  if (kxerr::Is(err, db::ErrWriteRefused)) {
    // Not counted against the attempts a conflict gets: the tree waits for
    // the disk, however long that takes.
    logger().Warn("failed to delete transaction tree from DB", kxlog::Err(err));
    return {.Rerun = true, .Skip = true};
  }
  logger().Panic("failed to delete transaction tree from DB", kxlog::Err(err));
}

}  // namespace orvane::modules::sysevent
