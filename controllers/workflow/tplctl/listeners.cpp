/*
 * Evaluates a render template once on the execution queue, then keeps a dedicated thread listening
 * for notifications that call for evaluating it again. The first evaluation also creates the
 * subscription, and the listener starts after that work has committed. The listener's cancel
 * function is kept in the controller's map under the render template's ID, which is how a deletion
 * handler finds and stops it. The thread removes its own map entry when its loop ends, whatever
 * ended it.
 */
#include "controllers/shared/ctlconfig/loop.h"
#include "controllers/shared/ctlsdk/process.h"
#include "controllers/workflow/tplctl/operations.h"
#include "qxapi/kinds/catalogue.h"
#include "util/kxfmt/kxfmt.h"
#include "util/service/service.h"

namespace orvane::workflow::tplctl {

// Leaves `*subscription` untouched unless the commit succeeds, so an empty id beside an empty
// error tells the caller that there is nothing to listen to.
kxerr::Error TemplateOperationsImpl::initEphWork(TemplateController& c, const kxctx::Context& ctx,
                                                 kxlog::Logger logger, const qxapi::Notification& n,
                                                 qxapi::ResourceID* subscription) {
  return settledWork(c, ctx, logger, n, "initEphTemplate", [&](qxapi::Tx& tx) -> kxerr::Error {
    auto [rt, err] = c.getRenderTemplate(ctx, tx, n);
    if (err) return err;
    auto tplInput = rt->GetInput("template");
    if (!tplInput || !*tplInput || !(*tplInput)->HasValue()) {
      return c.ackInNewTx(ctx, "tooEarlyInputSet", n);
    }
    const auto subField = rt->FieldID("subscription");
    // Three cases: no field yet, so it is created; a field without a value, which is filled below;
    // a field with a value, meaning an earlier run already stored its subscription, so this
    // notification is just acknowledged.
    auto existing = rt->GetOneTimeWritable("subscription");
    if (!existing) {
      tx.CreateField(subField, qxapi::FieldTypeOneTimeWritable);
    } else if (*existing && (*existing)->HasValue()) {
      return c.ackInNewTx(ctx, "tooLateInputSet", n);
    }
    auto sub = tx.ToPersistentID(tx.CreateSubscription({.blocking = true, .gc = true}));
    if (!sub) return sub.error();
    tx.SetFieldToResource(subField, *sub);

    lang::RuntimeContext rctx;
    rctx.Tx = &tx;
    // A copy, so that the evaluation context does not depend on the lifetime of the caller's
    // reference.
    rctx.N = std::make_shared<const qxapi::Notification>(n);
    rctx.Renderer = *rt;
    rctx.IsInit = true;
    rctx.SubscriptionID = *sub;
    auto [stats, evalErr] = evalCode(c, ctx, logger, rctx);
    if (evalErr) return evalErr;
    kxerr::Error commitErr = commitRun(c, tx, logger, n, stats);
    if (!commitErr) *subscription = *sub;
    return commitErr;
  });
}

// The result tells whether the request was queued, not how the evaluation went; errors of the work
// go to the render task, which retries or logs them. The context passed in is ignored, because the
// work runs later under the one its task supplies.
kxerr::Error TemplateOperationsImpl::initAndStartToListenEphTemplate(TemplateController& c,
                                                                     const kxctx::Context&,
                                                                     const kxlog::Logger& logger,
                                                                     const qxapi::Notification& n) {
  auto wrap = [](const kxerr::Error& err) {
    return kxerr::Wrap(kxerr::Wrap(err, "cannot init ephemeral template"),
                       "cannot init and start listen template");
  };
  // The closure copies `n`, `logger` and `wrap` since it outlives this call, but holds `this` and
  // `c` by reference, so both must outlive the queued task.
  return wrap(
      c.queueRender(n, "initEphTemplate", [this, &c, logger, n, wrap](const kxctx::Context& ctx) {
        // Declared inside the work so that each retry begins with an empty id.
        qxapi::ResourceID subscription;
        kxerr::Error err = initEphWork(c, ctx, logger, n, &subscription);
        if (err) return wrap(kxerr::Wrap(err, "in run and wait queue"));
        if (!subscription.IsEmpty()) startListenTemplate(c, subscription, n.ResourceID);
        return kxerr::Error();
      }));
}

kxerr::Error TemplateOperationsImpl::handleDeleteEphTemplate(TemplateController& c,
                                                             const kxctx::Context& ctx,
                                                             const kxlog::Logger& logger,
                                                             const qxapi::Notification& n) {
  logger.Debug("EphRenderTemplate was deleted");
  ctlsdk::ProcessDeletedOptions opts;
  opts.DesiredType = kinds::EphRenderTemplateV1Type;
  opts.TxName = "CancelEphemeralTemplateListener";
  // The callback changes nothing in the transaction; it just signals the listener, and does
  // nothing if none is registered.
  return ctlsdk::ProcessDeleted(
      ctx, c.Qx(), logger, n, opts,
      [&](const kxctx::Context&, const kxlog::Logger&, qxapi::Tx&, const qxapi::ResourceInfo& r,
          const qxapi::Notification&) {
        cancelListenTemplate(c, r.ID,
                             kxerr::Newf("resource {} was deleted", kxfmt::Q{r.ID.String()}));
        return ctlsdk::ProcessChangeResult{};
      });
}

void TemplateOperationsImpl::startListenTemplate(TemplateController& c,
                                                 qxapi::ResourceID subscriptionID,
                                                 qxapi::ResourceID renderTemplateID) {
  // Derived from the controller's context, not the render task's: that one is cancelled as soon as
  // the queued work returns, which would end the listener at once.
  auto [ctx, cancel] = kxctx::WithCancelCause(c.Ctx());
  // Registered before the thread starts, so a deletion can already reach it. On a duplicate the
  // new context is cancelled and the running listener stays as it is.
  if (!c.ActiveTemplateListeners().SetNew(renderTemplateID, cancel)) {
    c.Logger().Warn("attempt to start listener for the same template twice",
                    kxlog::Stringer("renderTemplateID", renderTemplateID));
    cancel(kxctx::Canceled);
    return;
  }
  // Counted before the thread exists, so that a wait on the group cannot miss it; the matching
  // Done is the thread's last step.
  c.ActiveTemplateListenersWG().Add(1);
  kxlog::Logger logger =
      c.Logger().Named(fmt::format("template.{}.loop", renderTemplateID.String()));
  startThread([this, &c, ctx = ctx, logger, subscriptionID, renderTemplateID] {
    goListenNotifications(c, ctx, logger, subscriptionID, renderTemplateID);
  });
}

void TemplateOperationsImpl::goListenNotifications(TemplateController& c, kxctx::Context ctx,
                                                   kxlog::Logger logger,
                                                   qxapi::ResourceID subscriptionID,
                                                   qxapi::ResourceID renderTemplateID) {
  auto loop = ctlconfig::NotificationsLoop(
      logger, timeoutsOf(c.Cfg()), retryOf(c.Cfg()), subscriptionID.Uint64(),
      [this, &c](const kxctx::Context& nctx, const qxapi::Notification& n) {
        return evalTemplateAndWait(c, nctx, n);
      });
  // At the retry limit the loop ends, and the ring keeps why: failing the
  // notification's resource would put the error on a resource the script
  // only watches, and lock its inputs and outputs.
  loop.FailResourceOnLimit = false;
  // The trailing call runs the loop on this thread and blocks until it ends.
  kxerr::Error err = c.Qx().ListenForNotificationsSimple(ctx, std::move(loop))();
  if (err && (kxerr::Is(err, service::EmptyStopCause) || kxerr::Is(err, kxctx::Canceled))) {
    logger.Info("template listener was stopped", kxlog::NamedErr("cause", err));
  }
  c.saveError(err);
  // An ended listener leaves the map, so that the count shows running
  // listeners only and a later start (after a restart's restore) is taken.
  c.ActiveTemplateListeners().Del(renderTemplateID);
  // Comes after the map entry is gone and `c` has no further use here, so whoever waits on the
  // group finds this listener fully unregistered.
  c.ActiveTemplateListenersWG().Done();
}

// Signals without waiting: the entry stays in the map until the listener's thread has left its
// loop, and until then a new start for the same ID is refused.
void TemplateOperationsImpl::cancelListenTemplate(TemplateController& c,
                                                  qxapi::ResourceID renderTemplateID,
                                                  const kxerr::Error& cause) {
  if (auto [cancel, found] = c.ActiveTemplateListeners().Get(renderTemplateID); found) {
    cancel(cause);
  }
}

}  // namespace orvane::workflow::tplctl
