/*
 * Clears notification queues after a subscription is deleted or loses a filter. Start finds or
 * creates the controller's own subscription and launches a thread that long-polls it, one
 * notification at a time. Where a notification calls for it, RemoveQueue or RemoveFilter discards
 * entries in a series of transactions, and the acknowledgement follows only once that work has
 * succeeded. A conflict leaves the notification in place to be read again, while an unexpected
 * error raises a fault on the thread.
 */
#include "platform/modules/notify/background/controller.h"

#include <pthread.h>

#include <chrono>
#include <utility>

#include "platform/modules/notify/notifyread/registry.h"
#include "qxapiproto/resource_types.pb.h"
#include "util/kxfmt/kxfmt.h"
#include "util/signalbroker/signalbroker.h"

namespace orvane::modules::notify::background {

namespace {

// Between the eviction of the cleanup's long poll by another reader of its
// subscription and the next poll. The other reader then holds the queue for
// this long; a reader that keeps polling is evicted in turn by the next poll.
constexpr std::chrono::milliseconds kEvictedPause{100};

struct DiscardOnExit {
  Tx& tx;
  ~DiscardOnExit() { tx.Discard(); }
};

// The two events match the two branches of handleNotification: a deletion empties the queue, a
// dynamic change may be a filter detach.
Velmorin::QX::RTypes::NotificationFilter mainFilter() {
  Velmorin::QX::RTypes::NotificationFilter f;
  f.mutable_resource_type()->set_name(notifyread::SubscriptionType.Name());
  f.mutable_resource_type()->set_version(notifyread::SubscriptionType.Version());
  f.mutable_event_filter()->set_resource_deleted(true);
  f.mutable_event_filter()->set_dynamic_changed(true);
  return f;
}

kxerr::Error decodeKey(db::PrefixIterator& it, model::NotificationKey& key) {
  return it.Key([&](db::ByteView b) { return key.UnmarshalBinary(b); });
}

}  // namespace

Controller::Controller(const kxlog::Logger& logger, std::shared_ptr<tracing::TraceTracer> tracer,
                       notifyread::Reader& reader, std::string filterFieldNamePrefix,
                       NewTxFunc newTx, db::BatchSettings batch)
    : logger_(logger.Named("Background")),
      tracer_(tracer ? std::move(tracer) : tracing::NewNop()),
      reader_(reader),
      batch_(batch),
      filter_field_name_prefix_(std::move(filterFieldNamePrefix)),
      new_tx_(std::move(newTx)) {}

// new_tx_ is declared after the thread member and so is destroyed before it; the thread must be
// joined here, while the factory it calls still exists. The jthread's own stop request would not
// cancel run_ctx_ either.
Controller::~Controller() { Stop(); }

// The old thread is joined first because the steps below overwrite subscription_id_ and run_ctx_,
// which it reads without a lock. For the same reason both are set before the new thread starts.
kxerr::Error Controller::Start(const kxctx::Context& ctx) {
  Stop();
  if (auto err = initController(ctx)) return err;
  std::tie(run_ctx_, stop_bg_tasks_) = kxctx::WithCancel(ctx);
  bg_tasks_group_ = std::jthread([this] {
    pthread_setname_np(pthread_self(), "notify-bg");
    processNotifications();
  });
  return {};
}

// Cancelling comes before the join, since the thread may be waiting in a long poll on run_ctx_.
// Before the first Start the cancel function is an empty lambda and no thread is joinable, so the
// call does nothing.
void Controller::Stop() {
  stop_bg_tasks_();
  if (bg_tasks_group_.joinable()) bg_tasks_group_.join();
}

// Subscription, filter and name are created in one transaction, so a failure on the way leaves no
// subscription without its filter or name. Later starts look up that name and return with nothing
// committed. subscription_id_ changes only after a successful lookup or Commit.
kxerr::Error Controller::initController(const kxctx::Context& ctx) {
  auto opened = new_tx_(ctx, "Notify.Background.Init", true);
  if (!opened) return opened.error();
  Tx& tx = **opened;
  DiscardOnExit discard{tx};
  auto exists = tx.ResourceNameExists(SubscriptionName);
  if (!exists) return exists.error();
  if (*exists) {
    auto id = tx.ResourceNameGet(SubscriptionName);
    if (!id) return id.error();
    subscription_id_ = model::SubscriptionID(id->Uint64());
    return {};
  }
  auto sub = tx.CreateSubscription({.blocking = true});
  if (!sub) return sub.error();
  auto filter = tx.CreateNotificationFilter(mainFilter());
  if (!filter) return filter.error();
  if (auto err = tx.AttachFilter(*sub, MainFilterName, *filter)) return err;
  if (auto err = tx.ResourceNameSet(sub->ResourceID(), SubscriptionName)) return err;
  if (auto err = tx.Commit()) return err;
  subscription_id_ = *sub;
  return {};
}

void Controller::processNotifications() {
  for (;;) {
    auto read = reader_.NotificationsForSubscriber(run_ctx_, subscription_id_, 1);
    if (kxerr::Is(read.err, kxctx::Canceled) || kxerr::Is(read.err, kxctx::DeadlineExceeded))
      return;
    // An error other than the two above counts only when nothing was read with it; otherwise the
    // notifications are handled and the next poll follows.
    if (read.err && read.notifications.empty()) {
      // The subscription is found by its name, so a client may long-poll it
      // too; that must not stop the server.
      if (kxerr::Is(read.err, signalbroker::ErrWaiterEvicted)) {
        logger_.Warn("notifications cleanup long-poll was evicted by another reader, waiting again",
                     kxlog::String("subscriptionID", subscription_id_.String()));
        if (run_ctx_.WaitFor(kEvictedPause)) return;
        continue;
      }
      // Every later poll would fail at once.
      if (kxerr::Is(read.err, notifyread::ErrReaderStopped)) {
        logger_.Info("notifications reader was stopped, notifications cleanup ends");
        return;
      }
      // Nothing in the thread function catches this, so the exception ends the process through
      // std::terminate.
      kxerr::Raise(kxerr::Wrap(read.err, "DB communication error during notifications cleanup"));
    }
    for (const auto& n : read.notifications) {
      auto err = handleNotification(n);
      // Not acknowledged: the next read returns it again, and the work goes
      // on where it stopped (discarded entries are gone).
      if (!err || kxerr::Is(err, db::ErrConflict) || kxerr::Is(err, db::ErrKeyNotFound)) continue;
      kxerr::Raise(kxerr::Wrap(err, "DB communication error during notifications cleanup"));
    }
  }
}

kxerr::Error Controller::handleNotification(const model::Notification& n) {
  // Not the run's context: Stop lets a notification being handled finish.
  auto [ctx, span] = tracing::Start(n.TxSpanInfo().UpdateCtx(kxctx::Context::Background()),
                                    *tracer_, "notifyBackground." + n.ShortString(),
                                    {tracing::WithSpanKind(tracing::SpanKind::kConsumer)});
  struct SpanEnd {
    const tracing::Span& span;
    ~SpanEnd() { span.End(); }
  } end{span};
  // RemoveQueue and RemoveFilter commit in transactions of their own; tx carries only the
  // acknowledgement, which comes last so that an error before it leaves the notification queued.
  auto err = [&, &ctx = ctx]() -> kxerr::Error {
    auto opened = new_tx_(ctx, "notify.HandleDelete", true);
    if (!opened) return opened.error();
    Tx& tx = **opened;
    DiscardOnExit discard{tx};
    const model::ResourceChangeSummary& s = *n.Summary();
    // A deletion takes precedence when both flags are set, because emptying the whole queue covers
    // a detached filter as well. With neither flag the notification is just acknowledged.
    if (s.ResourceDeleted) {
      if (auto r = RemoveQueue(ctx, model::SubscriptionID(s.ResourceID.Uint64())); r.err)
        return r.err;
    } else if (s.DynamicChanged) {
      if (auto err = processFilterDetach(ctx, s)) return err;
    }
    if (auto err = tx.AckNotification(n.ID())) return err;
    return tx.Commit();
  }();
  return kxerr::Wrap(err, "cannot handle notification");
}

kxerr::Error Controller::processFilterDetach(const kxctx::Context& ctx,
                                             const model::ResourceChangeSummary& s) {
  if (!s.FieldChanges) return {};
  const model::SubscriptionID sub(s.ResourceID.Uint64());
  for (const auto& [fid, change] : *s.FieldChanges) {
    std::string name = fid.Name();
    if (name.starts_with(filter_field_name_prefix_))
      name.erase(0, filter_field_name_prefix_.size());
    // Only a plain removal counts: a field both deleted and created in the same change is left
    // alone, and so is one whose name was the bare prefix.
    if (name.empty() || !change.IsDeleted() || change.IsCreated()) continue;
    const model::NotificationFilterID filter(change.Old ? change.Old->Value()
                                                        : model::ResourceID());
    if (auto r = RemoveFilter(ctx, sub, name, filter); r.err)
      return kxerr::Wrap(r.err, "cannot process filter detach");
  }
  return {};
}

// Each pass opens a new transaction and starts again at the head of the queue; progress comes from
// the discards that earlier passes committed. An error drops the current pass only, so a later run
// continues from what remains.
db::BatchRunResult Controller::runQueueBatches(const kxctx::Context& ctx, std::string_view txName,
                                               model::SubscriptionID sub, const QueueWalk& walk) {
  return db::RunInBatches(ctx, batch_,
                          [&](const kxctx::Context& c, int batchSize) -> db::BatchPass {
                            auto opened = new_tx_(c, txName, true);
                            if (!opened) return {false, opened.error()};
                            Tx& tx = **opened;
                            DiscardOnExit discard{tx};
                            auto it = tx.LLTx().PrefixIterator(model::NotificationKeyPrefix(sub));
                            db::BatchPass pass = walk(tx, *it, batchSize);
                            // A read error must not pass for the end of the queue.
                            if (!pass.err && pass.done) pass.err = it->Err();
                            it->Close();
                            if (pass.err) return {false, pass.err};
                            return {pass.done, tx.Commit()};
                          });
}

db::BatchRunResult Controller::RemoveQueue(const kxctx::Context& ctx, model::SubscriptionID sub) {
  // A long poll waiting on this queue wakes and sees it go.
  reader_.ReportNewNotification(sub);
  reader_.Starts().Forget(sub);
  return runQueueBatches(ctx, "notify.Background.RemoveQueue", sub,
                         [](Tx& tx, db::PrefixIterator& it, int batchSize) -> db::BatchPass {
                           // With a batch size of 2, five entries take three passes of 2, 2 and 1.
                           // Four take only two, because Next has already moved past the last
                           // entry when Valid is asked.
                           for (int n = 0; it.Valid() && n < batchSize; it.Next(), ++n) {
                             model::NotificationKey key;
                             if (auto err = decodeKey(it, key)) return {false, err};
                             if (auto err = tx.DiscardNotification(key.NotificationID()))
                               return {false, err};
                           }
                           return {!it.Valid(), {}};
                         });
}

db::BatchRunResult Controller::RemoveFilter(const kxctx::Context& ctx, model::SubscriptionID sub,
                                            const model::NotificationFilterName& name,
                                            model::NotificationFilterID filter) {
  auto r = runQueueBatches(ctx, "notify.Background.RemoveFilter", sub,
                           [&](Tx& tx, db::PrefixIterator& it, int batchSize) {
                             return removeFilterBatch(tx, it, name, filter, batchSize);
                           });
  r.err = kxerr::Wrapf(r.err, "cannot remove filter {}", kxfmt::Q{name.String()});
  return r;
}

// With a batch size of 2, entries A A B and filter A need two passes: the first stops at B with
// done false, the second skips B and finds the end. For A A alone the first pass already reports
// done, since Valid is tested before the count.
db::BatchPass Controller::removeFilterBatch(Tx& tx, db::PrefixIterator& it,
                                            const model::NotificationFilterName& name,
                                            model::NotificationFilterID filter, int batchSize) {
  int discarded = 0;
  for (; it.Valid(); it.Next()) {
    // Entries of other filters pass by uncounted.
    if (discarded >= batchSize) return {false, {}};
    model::NotificationKey key;
    if (auto err = decodeKey(it, key)) return {false, err};
    model::Notification n;
    if (auto err = it.Value([&](db::ByteView v) { return n.UnmarshalBinary(v); }))
      return {false, err};
    if (n.FilterID() != filter || n.FilterName() != name) continue;
    if (auto err = tx.DiscardNotification(key.NotificationID())) return {false, err};
    ++discarded;
  }
  return {true, {}};
}

}  // namespace orvane::modules::notify::background
