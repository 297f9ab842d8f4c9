// Watch subscriptions, the listeners that read them and the controller's
// start gate.
#include "platform/core/inserver/getfield/watch.h"

#include <pthread.h>

#include <utility>

#include "platform/core/inserver/modulesdk/die.h"
#include "platform/core/inserver/modulesdk/own_subscription.h"
#include "platform/db/storage.h"
#include "platform/model/convert/convert.h"
#include "platform/modules/notify/notifyread/reader.h"
#include "qxapiproto/resource_types.pb.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxtimer/kxtimer.h"
#include "util/ptr/ptr.h"

namespace orvane::core::inserver::getfield {
namespace {

// Commits in a row that may conflict while the restore reports a watcher it
// leaves out.
constexpr int kReportAttempts = 10;

// Must accept the same prefixes that processWatchNotification routes. A prefix known here but not
// there would end in its "unknown filter" error, which handle treats as fatal.
bool isWatchFilter(const model::NotificationFilterName& name) {
  return name.String().starts_with(kGetFieldWatchFilterPrefix) ||
         name.String().starts_with(kCreateMapWatchFilterPrefix);
}

}  // namespace

// The thread may run before the constructor has returned, and it uses the mutex, the condition
// variable, the queue and the stop flag. Those members must therefore be declared ahead of
// thread_.
Dispatcher::Dispatcher()
    : thread_([this] {
        pthread_setname_np(pthread_self(), "getfield-watch");
        run();
      }) {}

Dispatcher::~Dispatcher() { Stop(); }

// Tasks run one at a time in the order posted. Listeners rely on this: their phase, counters and
// last error are touched by steps on this one thread and need no lock. After Stop a task is
// dropped silently.
void Dispatcher::Post(std::function<void()> task) {
  {
    std::lock_guard l(mu_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

// Returns once the queued tasks have run and the thread has ended. It must not be called from a
// task, because a thread cannot join itself. A repeated call, such as the destructor's, finds
// nothing left to join.
void Dispatcher::Stop() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Dispatcher::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [this] { return stopping_ || !tasks_.empty(); });
      // Stopping alone does not end the loop; the queue must be empty as well. If Stop comes with
      // two tasks queued, both still run and the third pass returns.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs without the lock, so a task can itself call Post.
    task();
  }
}

// Starts nothing: shared_from_this does not work inside a constructor, so the first step is left
// to Begin, once a shared_ptr owns the listener.
WatchListener::WatchListener(Controller& owner, std::shared_ptr<Dispatcher> dispatcher,
                             kxctx::Context ctx, model::ResourceID watcherID,
                             model::SubscriptionID sub, kxlog::Logger logger)
    : owner_(owner),
      dispatcher_(std::move(dispatcher)),
      ctx_(std::move(ctx)),
      watcher_id_(watcherID),
      sub_(sub),
      logger_(std::move(logger)),
      id_(ptr::ID(this)) {}

// The posted task holds a shared_ptr, which keeps the listener alive until the step has run.
void WatchListener::post(void (WatchListener::*step)()) {
  dispatcher_->Post([self = shared_from_this(), step] { ((*self).*step)(); });
}

void WatchListener::Begin() {
  // A listener stopped before the gate opens ends without waiting for it.
  std::weak_ptr<WatchListener> weak = weak_from_this();
  // The weak reference avoids a cycle, since the listener itself holds both the context and this
  // registration.
  on_cancel_ = ctx_.OnDone([weak] {
    if (auto self = weak.lock()) self->post(&WatchListener::onCancel);
  });
  post(&WatchListener::enter);
}

// The gate is checked under the mutex that Start takes to open it. A listener is thus either in
// gated_ before Start swaps the list out or sees bootstrap_ended_ set; none is left waiting for
// good.
void WatchListener::enter() {
  if (phase_ == Phase::kEnded) return;
  {
    std::lock_guard l(owner_.listeners_mu_);
    if (!owner_.bootstrap_ended_) {
      phase_ = Phase::kGated;
      owner_.gated_.push_back(shared_from_this());
      return;
    }
  }
  Open();
}

void WatchListener::Open() {
  // A listener cancelled while gated stays in the gated list, so Start may still open it after its
  // end.
  if (phase_ == Phase::kEnded) return;
  logger_ = logger_.With(kxlog::String("listenerID", id_));
  logger_.Info("module started listening for notifications");
  poll();
}

void WatchListener::poll() {
  if (phase_ == Phase::kEnded) return;
  if (ctx_.Done()) {
    finish();
    return;
  }
  attempts_.CheckLimits(logger_);
  phase_ = Phase::kPolling;
  // The callback may arrive on a thread other than the dispatcher's, so it does no more than post
  // the result. The next read starts after this one has been dealt with, so a listener has one
  // read under way at most.
  owner_.config_.read_async(
      ctx_, sub_, 1, [self = shared_from_this()](kx::Result<std::vector<model::Notification>> got) {
        self->dispatcher_->Post(
            [self, got = std::move(got)]() mutable { self->onRead(std::move(got)); });
      });
}

void WatchListener::onRead(kx::Result<std::vector<model::Notification>> got) {
  if (phase_ == Phase::kEnded) return;
  if (!got) {
    const kxerr::Error& err = got.error();
    if (kxerr::Is(err, kxctx::Canceled)) {
      finish();
      return;
    }
    if (kxerr::Is(err, modules::notify::notifyread::ErrSubscriptionDoesNotExists)) {
      // Removed under the watch (by a client): this watch is over, the
      // others go on.
      logger_.Error("watched subscription no longer exists",
                    kxlog::String("subscriptionID", sub_.String()), kxlog::Err(err));
      // Kept for finish, which logs it as the reason for the end.
      last_err_ = err;
      finish();
      return;
    }
    modulesdk::detail::dieUnlessEvicted(logger_, sub_, err);
    finish();
    return;
  }
  if (got->empty()) {
    // Counts empty reads in a row, as a successful read resets the counter. Exactly kMaxEmptyReads
    // of them are tolerated; the next one is fatal.
    if (++empty_reads_ > modulesdk::detail::kMaxEmptyReads) {
      modulesdk::detail::die(logger_, "module read failure",
                             kxlog::Err(modulesdk::detail::kTooManyEmptyReads));
    }
    poll();
    return;
  }
  empty_reads_ = 0;
  handle(got->front());
}

void WatchListener::handle(const model::Notification& n) {
  logger_.Debug("got notification", kxlog::String("notification", n.String()));
  const kxlog::Logger l = attempts_.Take(logger_, n);
  phase_ = Phase::kHandling;
  {
    // The slot is held for the processing alone. It is released before the outcome is examined, so
    // neither the next read nor a back-off occupies it.
    std::lock_guard slot(owner_.concurrency_limiter_);
    last_err_ = isWatchFilter(n.FilterName()) ? owner_.processWatchNotification(ctx_, l, n)
                                              : skipForeign(l, n);
  }
  if (!last_err_) {
    poll();
    return;
  }
  if (kxerr::Is(last_err_, kxctx::Canceled)) {
    finish();
    return;
  }
  // A conflict means that the commit failed and the acknowledgement with it, so polling again
  // after the pause is enough to retry the notification.
  if (kxerr::Is(last_err_, db::ErrConflict)) {
    logger_.Debug("failed to process notification",
                  kxlog::String("notificationID", n.ID().String()), kxlog::Err(last_err_));
    // The back-off runs on the shared timer, so that the dispatcher goes on
    // with the other listeners meanwhile.
    phase_ = Phase::kWaiting;
    kxtimer::Timer::Shared().After(
        attempts_.Conflicted(), [self = shared_from_this()] { self->post(&WatchListener::poll); });
    return;
  }
  modulesdk::detail::die(logger_, "failed to process notification",
                         kxlog::String("notificationID", n.ID().String()), kxlog::Err(last_err_));
}

// The notification has to be acknowledged although nothing handles it, or it would stay in the
// subscription ahead of the watch's own. The message is logged after the commit, so that retries
// after a conflict do not repeat it.
kxerr::Error WatchListener::skipForeign(const kxlog::Logger& logger, const model::Notification& n) {
  auto tx = owner_.newTx(ctx_, "GetField.SkipNotification");
  if (!tx) return tx.error();
  DiscardOnExit guard{**tx};
  if (kxerr::Error err = ackAndCommit(**tx, &n)) return err;
  // The record's logger names the subscription.
  logger.Error("unexpected notification filter",
               kxlog::String("filterName", n.FilterName().String()));
  return {};
}

// kHandling needs no case here: handle runs to its end on this same thread and has moved to
// another phase by the time this step gets its turn.
void WatchListener::onCancel() {
  // A read under way ends by itself with the context; a listener that does
  // not read has nothing else to end it.
  if (phase_ == Phase::kNew || phase_ == Phase::kGated || phase_ == Phase::kWaiting) finish();
}

void WatchListener::finish() {
  if (phase_ == Phase::kEnded) return;
  // Set before anything else, so that steps still queued turn into no-ops and listenerEnded runs
  // once per listener. The count of running listeners depends on that.
  phase_ = Phase::kEnded;
  // On this thread, so that the callback never outlives the listener.
  on_cancel_.Reset();
  // A listener cancelled during its back-off still carries the conflict it meant to retry, which
  // is no reason for its end.
  if (kxerr::Is(last_err_, db::ErrConflict)) last_err_ = {};
  logger_.Info("module stopped listening for notifications", kxlog::Err(last_err_));
  owner_.listenerEnded(watcher_id_, done_, logger_);
}

// Builds the subscription, its filter and the watcher's reference to it in the caller's
// transaction and commits them together. The ID is returned after the commit, so a listener is not
// started on a subscription that was rolled back. The caller must not use the transaction
// afterwards.
kx::Result<model::SubscriptionID> Controller::subscribeForFieldChanges(
    itx::Tx& tx, model::ResourceID watcherID, model::ResourceID targetID,
    const std::string& filterName, const model::FilterPayload& payload,
    const model::Notification* n) {
  auto wrap = [&](const kxerr::Error& err) {
    return kxerr::Wrapf(err,
                        "failed to subscribe for watched resource {} notifications for getField {}",
                        kxfmt::Quote(targetID.String()), kxfmt::Quote(watcherID.String()));
  };
  auto sub = tx.CreateSubscription({.blocking = true, .gc = true});
  if (!sub) return kx::Err(wrap(sub.error()));
  ::Velmorin::QX::RTypes::NotificationFilter f;
  model::convert::ResourceIDFilterToAPI(model::ResourceFilterOf(targetID), &f);
  // These are the events that can settle a wait: the field appears, or a lock rules out that it
  // still can, which is what canStillGetField evaluates.
  auto* e = f.mutable_event_filter();
  e->set_field_created(true);
  e->set_inputs_locked(true);
  e->set_outputs_locked(true);
  *f.mutable_payload() = model::convert::FilterPayloadToAPI(payload);
  auto filterID = tx.CreateNotificationFilter(f);
  if (!filterID) return kx::Err(wrap(filterID.error()));
  if (kxerr::Error err = tx.TouchResource(targetID)) return kx::Err(wrap(err));
  if (kxerr::Error err =
          tx.AttachFilter(*sub, model::NotificationFilterName(filterName), *filterID)) {
    return kx::Err(wrap(err));
  }
  // This field on the watcher is what restoreListener and the migration look at later to see
  // whether a subscription exists.
  const model::FieldID field = watcherID.Field(std::string(kSubscriptionField));
  if (kxerr::Error err = tx.CreateField(field, model::FieldTypeGenericOTW))
    return kx::Err(wrap(err));
  if (kxerr::Error err = tx.AssignFieldResourceRef(field, sub->ResourceID()))
    return kx::Err(wrap(err));
  // Has to be part of the same commit: restoreListener refuses a subscription that
  // IsOwnSubscription does not confirm for its watcher.
  if (kxerr::Error err = modulesdk::RecordOwnSubscription(tx, kOwnSubscriptionKey, watcherID, *sub))
    return kx::Err(wrap(err));
  // The caller starts no listener on a failure here, so the subscription
  // that comes with it is of no use to it.
  if (kxerr::Error err = ackAndCommit(tx, n)) return kx::Err(wrap(err));
  return *sub;
}

void Controller::listenWatchSubscription(const kxctx::Context& ctx, std::string_view logKey,
                                         model::ResourceID watcherID, model::SubscriptionID sub) {
  const kxlog::Logger logger =
      config_.logger.Named("watcher").With(kxlog::String(std::string(logKey), watcherID.String()),
                                           kxlog::String("subscriptionID", sub.String()));
  // The listener gets a cancellable child context, so stopping it leaves the caller's context and
  // the other listeners running.
  auto [lctx, cancel] = kxctx::WithCancel(ctx);
  auto listener = std::make_shared<WatchListener>(*this, dispatcher_, lctx, watcherID, sub, logger);
  // Set hands back the entry it replaced; an empty done means that the watcher had no listener.
  activeListener old =
      active_listeners_.Set(watcherID, activeListener{cancel, listener->Done(), listener->ID()});
  if (old.done) {
    logger.Warn("attempt to start listener for the same watcher twice. Stopping old listener",
                kxlog::String("oldListenerID", old.id));
    old.stop();
    // The old listener must have ended before the new one begins, so that two never work for one
    // watcher. The signal is closed on the dispatcher thread, so waiting for it there would block
    // forever.
    old.done->Wait();
    logger.Warn("old listener stopped", kxlog::String("oldListenerID", old.id));
  }
  {
    std::lock_guard l(listeners_mu_);
    // Counted before Begin, so that the listener's end cannot lower the count first and Wait does
    // not miss a listener about to start.
    ++running_listeners_;
  }
  listener->Begin();
}

void Controller::listenerEnded(model::ResourceID watcherID, const std::shared_ptr<DoneSignal>& done,
                               const kxlog::Logger& logger) {
  logger.Debug("listener stopped");
  // A newer listener of the same watcher keeps its place; then there is nothing to delete.
  (void)active_listeners_.DelIf(watcherID,
                                [&done](const activeListener& e) { return e.done == done; });
  logger.Debug("listener removed from activeListeners index");
  {
    std::lock_guard l(listeners_mu_);
    --running_listeners_;
  }
  listeners_changed_.notify_all();
  // Closed last, so that whoever waited on the signal finds the index entry gone and the count
  // lowered.
  done->Close();
}

// Does nothing for a watcher without a listener. Otherwise no notification of that watcher is
// being processed by this listener once the call returns. It waits for the dispatcher, so it must
// not be called on that thread.
void Controller::stopListener(model::ResourceID watcherID) {
  auto [entry, found] = active_listeners_.Get(watcherID);
  if (!found) return;
  entry.stop();
  entry.done->Wait();
}

kxerr::Error Controller::processWatchNotification(const kxctx::Context& ctx,
                                                  const kxlog::Logger& logger,
                                                  const model::Notification& n) {
  const kxlog::Logger l = withNotificationFields(ctx, logger, n);
  const std::string& name = n.FilterName().String();
  if (name.starts_with(kGetFieldWatchFilterPrefix))
    return processGetFieldWatchedResource(ctx, l, n);
  if (name.starts_with(kCreateMapWatchFilterPrefix))
    return processCreateMapWatchedResource(ctx, l, n);
  return kxerr::Newf("unknown filter: {}", name);
}

// A missing or empty subscription field and a refused subscription all count as success. An error
// is returned just when the field or the ownership record cannot be read.
kxerr::Error Controller::restoreListener(const kxctx::Context& ctx, itx::Tx& tx,
                                         std::string_view logKey, model::ResourceID id) {
  auto field = tx.GetFieldInfo(id.Field(std::string(kSubscriptionField)));
  if (!field) {
    if (kxerr::Is(field.error(), itx::ErrFieldNotExists)) return {};
    return kxerr::Wrap(field.error(), "failed to restore get-field listeners");
  }
  // A field without a subscription (its assignment never committed) has
  // nothing to listen to.
  if (!field->HasValue()) return {};
  const model::SubscriptionID sub(field->Value().Uint64());
  auto own = modulesdk::IsOwnSubscription(tx, kOwnSubscriptionKey, id, sub);
  if (!own) return kxerr::Wrap(own.error(), "failed to restore get-field listeners");
  if (!*own) {
    // Left out of the restore; the restore only reads, so the watcher hears
    // of it in a commit of its own.
    const kxlog::Logger logger =
        config_.logger.Named("watcher").With(kxlog::String(std::string(logKey), id.String()),
                                             kxlog::String("subscriptionID", sub.String()));
    kxerr::Error err;
    // Each attempt uses a new transaction, because one that met a conflict cannot be committed
    // again. Success or an error other than a conflict ends the loop; after ten conflicts the last
    // one is logged below.
    for (int attempt = 0; attempt < kReportAttempts; ++attempt) {
      auto wtx = newTx(ctx, "GetField.RestoreRefused");
      if (!wtx) {
        err = wtx.error();
        break;
      }
      DiscardOnExit guard{**wtx};
      err = refuseForeignSubscription(**wtx, logger, id, sub, nullptr);
      if (!kxerr::Is(err, db::ErrConflict)) break;
    }
    // The start goes on without this watcher either way.
    if (err)
      logger.Error("failed to report a watch subscription left out of the restore",
                   kxlog::Err(err));
    return {};
  }
  // While bootstrap is still going on, the listener parks itself at the gate and reads nothing
  // until Start.
  listenWatchSubscription(ctx, logKey, id, sub);
  config_.logger.Named("watcher").Debug("listener restored",
                                        kxlog::String(std::string(logKey), id.String()),
                                        kxlog::String("subscriptionID", sub.String()));
  return {};
}

// Ends the transaction through sendErrorMessage, committing the error on the watcher and its open
// outputs. The restore passes no notification, as none led to it.
kxerr::Error Controller::refuseForeignSubscription(itx::Tx& tx, const kxlog::Logger& logger,
                                                   model::ResourceID watcherID,
                                                   model::SubscriptionID sub,
                                                   const model::Notification* n) {
  logger.Warn("watch subscription was not made for the watcher, no listener is started",
              kxlog::String("watcherID", watcherID.String()),
              kxlog::String("subscriptionID", sub.String()));
  return sendErrorMessage(tx, logger, watcherID,
                          modulesdk::NotOwnSubscriptionMessage(sub, watcherID), n);
}

void Controller::Start(const kxctx::Context&) {
  std::vector<std::shared_ptr<WatchListener>> gated;
  {
    std::lock_guard l(listeners_mu_);
    bootstrap_ended_ = true;
    gated.swap(gated_);
  }
  // Opened through the dispatcher, since a listener's state belongs to that thread, and outside
  // the lock, which is needed just for the flag and the list.
  for (auto& listener : gated) dispatcher_->Post([listener] { listener->Open(); });
}

// Stops nothing itself: it blocks until each listener has ended, so their contexts must be
// cancelled for it to return while watches are active.
void Controller::Wait() {
  config_.logger.Debug("waiting for get-field watchers to finish");
  std::unique_lock l(listeners_mu_);
  listeners_changed_.wait(l, [this] { return running_listeners_ == 0; });
  config_.logger.Debug("all get-field watchers are done");
}

}  // namespace orvane::core::inserver::getfield
