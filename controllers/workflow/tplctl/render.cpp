/*
 * Runs the initialisation and evaluation of render templates and keeps the cache of compiled
 * templates in step with their resources. The init and eval handlers, queued or waiting, meet in
 * renderWork, where one flag tells the two kinds of run apart. renderWork does its job inside
 * settledWork, which owns the write transaction and settles the error, and a finished run leaves
 * through commitRun, which commits before it counts. The ready and deleted handlers fill and prune
 * the cache, and they test its pointer first because it may be null.
 */
#include "controllers/shared/ctlsdk/process.h"
#include "controllers/workflow/tplctl/operations.h"
#include "qxapi/kinds/catalogue.h"
#include "util/tracing/tracing.h"

namespace orvane::workflow::tplctl {

TemplateOperationsImpl::TemplateOperationsImpl(int64_t cacheCapacity)
    : templates_cache_(newVirlaCache(cacheCapacity)) {}

// Bodies get no stop token, so the join lasts until each one returns by itself. The lock is held
// meanwhile: a body still running here must not call startThread, or both sides would wait for
// each other.
TemplateOperationsImpl::~TemplateOperationsImpl() {
  std::lock_guard lk(threads_mu_);
  threads_.clear();  // joins
}

// Runs the body on a thread of its own and keeps the handle, so that the destructor can join it.
// Ended threads are swept out on the next start, not when they end, so a few finished handles may
// sit in the list.
void TemplateOperationsImpl::startThread(std::function<void()> body) {
  // Shared between the thread and its list entry, as the thread starts before the entry exists.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread t([done, body = std::move(body)] {
    body();
    // Set as the last step, so a true flag means that the body has returned and a join can't hold
    // up the sweep.
    done->store(true);
  });
  std::lock_guard lk(threads_mu_);
  // Joining an ended thread returns at once.
  std::erase_if(threads_, [](const OwnThread& o) { return o.done->load(); });
  threads_.push_back(OwnThread{std::move(done), std::move(t)});
}

DebugInfoVirlaCache TemplateOperationsImpl::cacheInfo(const TemplateController&) const {
  // Without a cache the answer is a value-initialised record, not an error.
  if (!templates_cache_) return {};
  return {templates_cache_->Len(), templates_cache_->Size()};
}

std::shared_ptr<TemplateOperations> newTemplateOperations(const cfg::Config& settings) {
  return std::make_shared<TemplateOperationsImpl>(
      settings.service.CompiledTemplatesCacheSize.value_or(0));
}

// Opens a writable transaction, runs the body in it and settles the outcome. The logger is taken
// by reference and replaced by one that carries the transaction ID, so a body that captured the
// same logger by reference logs with that ID too. The body has to commit by itself; what it leaves
// uncommitted is dropped.
kxerr::Error TemplateOperationsImpl::settledWork(
    TemplateController& c, const kxctx::Context& ctx, kxlog::Logger& logger,
    const qxapi::Notification& n, const std::string& txName,
    const std::function<kxerr::Error(qxapi::Tx& tx)>& body) {
  auto opened = c.Qx().NewTx(ctx, {.name = txName, .writable = true});
  // Nothing has run yet, so this error goes straight back and does not pass through
  // errIsOKOrSetErrors.
  if (!opened) return kxerr::Wrap(opened.error(), "cannot create new tx");
  std::unique_ptr<qxapi::Tx> tx = std::move(*opened);
  kxerr::Error err;
  auto txID = tx->ID();
  if (!txID) {
    err = txID.error();
  } else {
    logger = logger.With(kxlog::String("tx_id", fmt::format("0x{:X}", *txID)));
    err = body(*tx);
  }
  // Reached on success and on failure alike, also after the body has committed. It comes before
  // the error is settled, so that the writes of a failed body are gone by then.
  tx->Discard();
  // Gets the address of err, so the value returned below is whatever this call leaves there.
  c.errIsOKOrSetErrors(ctx, logger, &err, n);
  return err;
}

// Acknowledges the notification and commits in one step with the outputs of the run. The
// statistics count as a success only after the commit, so a run whose commit fails is not counted.
kxerr::Error TemplateOperationsImpl::commitRun(TemplateController& c, qxapi::Tx& tx,
                                               const kxlog::Logger& logger,
                                               const qxapi::Notification& n,
                                               const lang::EvalStatistics& stats) {
  kxerr::Error commitErr = ackAndCommit(tx, n);
  if (!commitErr) {
    // Must stay behind the commit check, or a run that is repeated after a conflict would be
    // counted more than once.
    countEvalStatsSuccess(stats);
  } else if (c.Cfg().service.LogConflictStatistics.value_or(false)) {
    logger.Warn("commit error after template evaluation", kxlog::Err(commitErr),
                stats.ToLogField());
  }
  return commitErr;
}

namespace {

// Marks a render template whose inputs were all set before it had become an
// original: its outputs could not be written then, so its initialisation
// waits for the ready event that its becoming original sends. Kept on the
// resource, so that a restart in between does not lose it.
constexpr const char* kInitPendingKey = "ctl/template/init-pending";

}  // namespace

// One render-template request on the execution queue: an initialisation
// (all inputs set) or an evaluation (ready, or a listener's notification).
kxerr::Error TemplateOperationsImpl::renderWork(TemplateController& c, const kxctx::Context& ctx,
                                                kxlog::Logger logger, const qxapi::Notification& n,
                                                bool isInit) {
  // The lambda captures the by-value logger and isInit by reference: settledWork swaps the former,
  // and the body may turn the latter from false to true. The transaction name is picked before
  // that, so a deferred init runs under "evalTemplate".
  return settledWork(
      c, ctx, logger, n, isInit ? "initTemplate" : "evalTemplate",
      [&](qxapi::Tx& tx) -> kxerr::Error {
        auto [rt, err] = c.getRenderTemplate(ctx, tx, n);
        if (err) return err;
        // A deduplicated resource takes outputs only once it is final: until
        // then the graph is still settling, which is no failure of the
        // render.
        if (isInit && !rt->Info().IsFinal) {
          logger.Info("deferring template init until the render template is original");
          // The flag and the acknowledgement go into the same commit. If that fails, neither is
          // stored and the notification is still open.
          tx.ResourceKeyValueSetFlag(rt->ID(), kInitPendingKey, true);
          return ackAndCommit(tx, n);
        }
        // Only a notification of the render template itself may redeem a deferred init. One that
        // belongs to another resource goes on as a plain evaluation.
        if (!isInit && n.ResourceID == rt->ID()) {
          auto pending = tx.ResourceKeyValueGetFlagIfExists(rt->ID(), kInitPendingKey);
          if (!pending) return pending.error();
          if (*pending) {
            // Deleted in the transaction that also commits the init, so a failed run keeps the
            // flag and the init is not lost.
            tx.ResourceKeyValueDelete(rt->ID(), kInitPendingKey);
            isInit = true;
          }
        }
        // Placed after the flag check, so that it covers a deferred init as well as a direct one.
        if (isInit && rt->IsDuplicate()) {
          logger.Info("skipping template init for duplicate render template resource");
          return ackAndCommit(tx, n);
        }
        // Makes a repeated notification harmless: with no output left to write, it is acknowledged
        // without running the template again.
        if (rt->AreAllOutputsAssigned()) {
          logger.Info(isInit ? "skipping template init: all outputs are already assigned"
                             : "skipping template evaluation: all outputs are already assigned");
          return ackAndCommit(tx, n);
        }
        lang::RuntimeContext rctx;
        rctx.Tx = &tx;
        rctx.N = std::make_shared<const qxapi::Notification>(n);
        rctx.IsInit = isInit;
        // An init runs without these two inputs. An evaluation needs the template input, while the
        // subscription is optional and leaves SubscriptionID untouched when it has no value.
        if (!isInit) {
          auto tplInput = rt->GetInput("template");
          if (!tplInput || !*tplInput || !(*tplInput)->HasValue()) {
            // No write has been made in tx on this path, as a redeemed init skips this block. The
            // acknowledgement therefore needs nothing from tx and uses a transaction of its own.
            return c.ackInNewTx(ctx, "tooEarlyInputSet", n);
          }
          if (auto sub = rt->GetOneTimeWritable("subscription");
              sub && *sub && (*sub)->HasValue()) {
            rctx.SubscriptionID = (*sub)->Value;
          }
        }
        rctx.Renderer = *rt;
        auto [stats, evalErr] = evalCode(c, ctx, logger, rctx);
        // Returning without a commit lets settledWork discard what the run wrote before it failed.
        if (evalErr) return evalErr;
        return commitRun(c, tx, logger, n, stats);
      });
}

// The caller's context is left unused, since the task runs under the one the queue hands it.
// Logger and notification are copied into the task because it may run after this call has
// returned; the controller and this object are only borrowed and must outlive it.
kxerr::Error TemplateOperationsImpl::handleInitSimpleTemplate(TemplateController& c,
                                                              const kxctx::Context&,
                                                              const kxlog::Logger& logger,
                                                              const qxapi::Notification& n) {
  kxerr::Error err =
      c.queueRender(n, "initSimpleTemplate", [this, &c, logger, n](const kxctx::Context& ctx) {
        return kxerr::Wrap(
            kxerr::Wrap(renderWork(c, ctx, logger, n, true), "in run and wait queue"),
            "cannot init simple template");
      });
  return kxerr::Wrap(err, "cannot init simple template");
}

namespace {

// Starts from the controller's logger, adds the tracing span of ctx and then names it by filter
// and by notification.
kxlog::Logger evalLogger(TemplateController& c, const kxctx::Context& ctx,
                         const qxapi::Notification& n) {
  return c.Logger()
      .With(tracing::SpanFromCtx(ctx).LogField())
      .Named(n.FilterName)
      .Named(n.ShortString());
}

}  // namespace

// Captures by reference, unlike the queued handlers, so runAndWait must not return before the
// lambda has finished. The work also keeps the caller's context.
kxerr::Error TemplateOperationsImpl::evalTemplateAndWait(TemplateController& c,
                                                         const kxctx::Context& ctx,
                                                         const qxapi::Notification& n) {
  kxerr::Error err = c.runAndWait("evalTemplate", [&] {
    return kxerr::Wrap(renderWork(c, ctx, evalLogger(c, ctx, n), n, false),
                       "in run and wait queue");
  });
  return kxerr::Wrap(err, "cannot eval template");
}

kxerr::Error TemplateOperationsImpl::handleEvalTemplate(TemplateController& c,
                                                        const kxctx::Context& ctx,
                                                        const qxapi::Notification& n) {
  // Built from the handler's context, so the log lines keep its span although the task runs under
  // taskCtx.
  kxlog::Logger logger = evalLogger(c, ctx, n);
  kxerr::Error err =
      c.queueRender(n, "evalTemplate", [this, &c, logger, n](const kxctx::Context& taskCtx) {
        return kxerr::Wrap(
            kxerr::Wrap(renderWork(c, taskCtx, logger, n, false), "in run and wait queue"),
            "cannot eval template");
      });
  return kxerr::Wrap(err, "cannot eval template");
}

// Compiles a template into the cache ahead of its first use. This is an optimisation only, so a
// compile error is logged and the handler still succeeds.
kxerr::Error TemplateOperationsImpl::handleVirlaTemplateReady(TemplateController& c,
                                                              const kxctx::Context& ctx,
                                                              const kxlog::Logger& logger,
                                                              const qxapi::Notification& n) {
  ctlsdk::ProcessChangeOptions opts;
  opts.TxName = "PrecompileVirlaTemplate";
  opts.DontCheckOutputs = true;
  opts.AllowEvents.ResourceReady = true;
  kxerr::Error err = underRequestTimeout(c, ctx, [&](const kxctx::Context& limitedCtx) {
    return ctlsdk::ProcessChange(
        limitedCtx, c.Qx(), logger, n.ResourceID, &n, opts,
        [&](const kxctx::Context&, const kxlog::Logger& log, qxapi::Tx& tx,
            const qxapi::StructuralResource& r, const qxapi::Notification*) {
          // With no cache there is nowhere to keep the compiled form, so compiling would be wasted
          // work.
          if (templates_cache_) {
            lang::RuntimeContext rctx;
            rctx.Tx = &tx;
            if (auto cerr = compileTemplate(c, r.ID(), &r.Info(), rctx)) {
              log.Error("failed to precompile virla template after 'ready' event",
                        kxlog::Err(cerr));
            }
          }
          return ctlsdk::ProcessChangeResult{};
        });
  });
  return kxerr::Wrap(err, "cannot handle virla template ready");
}

kxerr::Error TemplateOperationsImpl::handleVirlaTemplateDeleted(TemplateController& c,
                                                                const kxctx::Context& ctx,
                                                                const kxlog::Logger& logger,
                                                                const qxapi::Notification& n) {
  ctlsdk::ProcessDeletedOptions opts;
  opts.TxName = "CleanupVirlaCompileCache";
  kxerr::Error err = underRequestTimeout(c, ctx, [&](const kxctx::Context& limitedCtx) {
    return ctlsdk::ProcessDeleted(limitedCtx, c.Qx(), logger, n, opts,
                                  [&](const kxctx::Context&, const kxlog::Logger&, qxapi::Tx&,
                                      const qxapi::ResourceInfo& r, const qxapi::Notification&) {
                                    // The entry is looked up by CanonicalID, not by the ID of the
                                    // deleted resource.
                                    if (templates_cache_) templates_cache_->Remove(r.CanonicalID);
                                    return ctlsdk::ProcessChangeResult{};
                                  });
  });
  return kxerr::Wrap(err, "cannot handle virla template deleted");
}

}  // namespace orvane::workflow::tplctl
