// Working directory fill requests: the ready handler locks the input working
// directory for the request, reads everything the fill needs from the graph,
// acknowledges and queues the fill; the task fills the directory from memory
// and the file system alone and writes the result in transactions of its
// own.
#include <fmt/format.h>

#include "controllers/datactl/storagectl/controller_impl.h"
#include "controllers/datactl/storagectl/workdirs.h"
#include "controllers/shared/ctlsdk/process.h"
#include "controllers/shared/ctlsdk/restore.h"
#include "controllers/shared/ctlsdk/tasks/tasks.h"
#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/helpers.h"
#include "qxapi/kinds/maps.h"
#include "qxapi/kinds/state_checks.h"
#include "qxapi/kinds/workdir_fill.h"
#include "qxapi/qxapi/logfield/logfield.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/typed.h"
#include "util/kxfmt/kxfmt.h"
#include "util/queue/queue.h"

namespace orvane::datactl::storagectl {
namespace {

using qxapi::logfield::Hex;

// Carries a fill request from its ready notification to a stored result, or stops it when the
// request is deleted. The ready handler gathers blobs and raw data inside a transaction and moves
// them into a queued task, which runs the fill and then saves its outcome, success or failure,
// with retries. The map wd_fill_tasks_, keyed by request ID, links the two handlers: one records
// the task there, the other finds and stops it. Whether the request is already done is checked
// again in each new transaction that would act on it, so repeated notifications and repeated saves
// end quietly.
std::string mapText(const std::map<std::string, qxapi::ResourceID>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    // Two entries give "map[a:ID1 b:ID2]" and an empty map gives "map[]". The map is sorted by
    // key, so equal maps give equal text.
    out += (first ? "" : " ") + k + ":" + v.String();
    first = false;
  }
  return out + "]";
}

}  // namespace

// Does its work in the callback given to ProcessChange, under one request timeout that also covers
// the second transaction. The returned mod tells the helper which transaction is current and
// whether acknowledging and committing is still left to it.
kxerr::Error Controller::handleWorkdirFillReady(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                qxapi::ResourceID id, const qxapi::Notification* n) {
  logger.Info("new workdir fill request");
  auto [rctx, cancel] = kxctx::WithTimeout(ctx, cfg_.common.Timeouts->Request);
  ctlsdk::ProcessChangeOptions o;
  o.DesiredType = types_.wdFillRType;
  o.RequireReadyForCalculation = true;
  o.AllowEvents.ResourceReady = true;
  o.SkipFn = ctlsdk::IsResourceBootstrapped(Type(), BootID());
  kxerr::Error err = ctlsdk::ProcessChange(
      rctx, *qx_, logger, id, n, o,
      [&](const kxctx::Context& hctx, const kxlog::Logger& log0, qxapi::Tx& tx0, const qxapi::StructuralResource&,
          const qxapi::Notification* note) -> ctlsdk::ProcessChangeResult {
        ctlsdk::ProcessChangeMod mod;
        kxlog::Logger log = log0;
        // A pointer, because taking the lock may replace the transaction halfway. Everything below
        // must go through tx; tx0 is spent once the lock is committed.
        qxapi::Tx* tx = &tx0;
        auto doneCheck = [&](qxapi::Tx& t) {
          return kinds::CheckResourceState(
              t, id, true, {kinds::AssertResourceType(types_.wdFillRType, true), kinds::IsWorkdirFillStorageV1Done});
        };
        kinds::StateCheckResult done = doneCheck(*tx);
        if (done.err) {
          log.Error("failed to read workdir fill request resource", kxlog::Err(done.err));
          return {mod, done.err};
        }
        if (done.result) {
          log.Info("WorkdirFill resource does not need handling from controller");
          return {mod, {}};
        }
        auto [read, rerr] = kinds::GetWorkdirFillStorageV1(*tx, id, done.resource);
        if (rerr) {
          log.Error("failed to read workdir fill storage settings", kxlog::Err(rerr));
          return {mod, rerr};
        }
        const kinds::WorkdirFillStorageV1& request = read.record;
        // A true result means the lock was written in this transaction and must be committed
        // before the fill is prepared. On false the handler carries on in the transaction it was
        // given.
        auto needCommit = kinds::LockResource(*tx, request.Workdir.ID(), id);
        if (!needCommit) return {mod, needCommit.error()};
        if (*needCommit) {
          // Raised before the commit and lowered only when the new transaction is in place, so
          // both error returns in between tell the helper to leave the spent transaction alone.
          mod.SkipAckAndCommit = true;
          if (kxerr::Error cerr = tx->Commit())
            return {mod, kxerr::Wrap(cerr, "failed to lock working directory resource before 'fill' operation")};
          auto opened = qxapi::OpenTransaction(hctx, *qx_, tx->Name(), true);
          if (!opened) return {mod, opened.error()};
          auto [ntx, txID] = std::move(*opened);
          // Ownership goes to mod, which keeps the new transaction alive after this callback
          // returns; tx merely points into it.
          mod.ChangeTx = std::shared_ptr<qxapi::Tx>(std::move(ntx));
          mod.SkipAckAndCommit = false;
          tx = mod.ChangeTx.get();
          log = log.With(Hex("tx_id", txID));
          // The request may have been finished or changed state between the two transactions, so
          // the earlier answer no longer counts.
          done = doneCheck(*tx);
          if (done.err) {
            log.Error("failed to read workdir fill request resource", kxlog::Err(done.err));
            return {mod, done.err};
          }
          if (done.result) return {mod, {}};
        }
        std::map<std::string, kinds::StorageBlobV1> blobs;
        // The task gets no transaction, so each blob record is read now. One unreadable blob ends
        // the handling before anything is queued; the error names the failing key inside and the
        // whole map outside.
        for (const auto& [name, blobID] : request.Blobs) {
          auto blob = kinds::GetStorageBlobV1(*tx, blobID);
          if (!blob) {
            kxerr::Error e = kxerr::Wrapf(kxerr::Wrapf(blob.error(), "failed to read blob with key {}", kxfmt::Quote(name)),
                                          "cannot read blobs map {}", mapText(request.Blobs));
            log.Warn("failed to read workdir fill request settings", kxlog::Err(e));
            return {mod, e};
          }
          blobs[name] = std::move(blob->record);
        }
        std::map<std::string, std::vector<uint8_t>> data;
        for (const auto& [name, valueID] : request.Data) {
          auto v = tx->GetValue(valueID);
          if (!v) {
            kxerr::Error e = kxerr::Wrapf(v.error(), "failed to read raw data with key {}", kxfmt::Quote(name));
            log.Warn("failed to read workdir fill request settings", kxlog::Err(e));
            return {mod, e};
          }
          // A value without data becomes an empty byte vector under its name, so the entry still
          // reaches the fill instead of being dropped.
          const std::string raw = v->Data().value_or("");
          data[name] = std::vector<uint8_t>(raw.begin(), raw.end());
        }
        // From here the handler acknowledges and commits by itself, so the helper must not do it
        // again. Queueing comes after the commit: if the commit fails, no task exists and the
        // error goes back to the caller.
        mod.SkipAckAndCommit = true;
        if (kxerr::Error cerr = qxapi::AckAndCommit(*tx, note)) return {mod, cerr};
        queueWorkdirFill(hctx, log, request, std::move(blobs), std::move(data));
        return {mod, {}};
      });
  cancel();
  return err;
}

// Returns nothing: by now the notification is acknowledged, so a refusal by the queue is logged
// and not reported to the handler.
void Controller::queueWorkdirFill(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                  const kinds::WorkdirFillStorageV1& request,
                                  std::map<std::string, kinds::StorageBlobV1> blobs,
                                  std::map<std::string, std::vector<uint8_t>> data) {
  auto [tctx, cancel] = workdirTaskContext(ctx);
  const kxlog::Logger log = logger.Named("WDFill");
  // The closure owns all its input: the request and logger are copied, the blobs and data moved
  // in. It can therefore run after the handler's locals are gone, but it needs the controller
  // itself to outlive it.
  auto body = [this, log, request, blobs = std::move(blobs), data = std::move(data)](const kxctx::Context&) {
    runWorkdirFill(log, request, blobs, data);
  };
  auto task = std::make_shared<WorkdirTask>("FillWorkdir." + request.ID().String(), tctx, cancel,
                                            std::move(body));
  // Only a stopping queue refuses: the request stays for the next start's
  // restore pass.
  if (kxerr::Error err = queue_->AddTask(ctlsdk::tasks::WrapSimple(task))) {
    log.Error("failed to queue working directory fill", kxlog::Err(err));
    return;
  }
  // Only a task the queue accepted is recorded. The key must be the request's own ID, since the
  // deletion handler looks it up by the ID in its notification.
  wd_fill_tasks_.Set(request.ID(), task);
}

// Runs inside the queued task, in two stages: the fill happens once, and only the saving of its
// result is retried.
void Controller::runWorkdirFill(const kxlog::Logger& logger, const kinds::WorkdirFillStorageV1& request,
                                const std::map<std::string, kinds::StorageBlobV1>& blobs,
                                const std::map<std::string, std::vector<uint8_t>>& data) {
  FillEnv env;
  // Points into the controller's configuration instead of copying it, so the configuration must
  // stay in place while the fill runs.
  env.fs = &cfg_.service.FS;
  env.storage_id = cfg_.service.ID;
  env.logger = logger;
  // Called by the fill for a blob it finds broken. The report becomes a separate queued task with
  // its own retries and timeout, so the fill does not wait for the platform.
  env.report_broken = [this, logger](qxapi::ResourceID blob, const kxerr::Error& err) {
    ctlsdk::tasks::SetResourceErrorSettings s;
    // Assigns through the base class, which copies just the shared retry settings and leaves the
    // other fields of s to be set below.
    static_cast<ctlconfig::RetrySettings&>(s) = *cfg_.common.Retry;
    s.Logger = logger;
    s.RequestTimeout = cfg_.common.Timeouts->Request;
    // A fill that ends while the controller stops finds the queue closed;
    // the report is lost then, the fill's own error is not.
    if (kxerr::Error qerr = queue_->AddTask(
            ctlsdk::tasks::WrapSimple(ctlsdk::tasks::SetResourceError(qx_, blob, err, s))))
      logger.Error("failed to queue broken blob report", kxlog::Err(qerr));
  };
  // An error is kept in result and not returned early, because a failed fill also has to be
  // written to the request.
  kx::Result<FillResult> result = fillWorkdir(env, blobs, data, request);
  // Not tied to the task's context: the fill is done and its result is
  // written even for a request deleted meanwhile (the attempt then finds it
  // gone).
  qxapi::TryActionOpts o;
  o.Retry = {cfg_.common.Retry->Limit, cfg_.common.Retry->Delay, cfg_.common.Retry->Jitter};
  // Each attempt opens its own transaction over the same in-memory result. When the attempts run
  // out, the error is only logged, as a task body has no caller to return it to.
  kxerr::Error err = qxapi::TryAction(kxctx::Context::Background(), o, [&](const kxctx::Context& actx, int attempt) {
    return saveFillResult(actx, logger.With(qxapi::logfield::Attempt(attempt)), request, result);
  });
  if (err) logger.Error("failed to save WorkdirFill results to Platform", kxlog::Err(err));
}

// Writes one of two outcomes: the error onto the request, or a new working directory into its
// output field. A returned error makes the caller try again, so cases with nothing left to do must
// return an empty one.
kxerr::Error Controller::saveFillResult(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                        const kinds::WorkdirFillStorageV1& request,
                                        const kx::Result<FillResult>& result) {
  return inNamedTx(
      ctx, logger, "FillWorkdir", "failed to open transaction for workdir fill resource result update",
      [&](qxapi::Tx& tx, const kxlog::Logger& log) -> kxerr::Error {
        kinds::StateCheckResult done =
            kinds::CheckResourceState(tx, request.ID(), true,
                                      {kinds::AssertResourceType(types_.wdFillRType, true),
                                       kinds::IsWorkdirFillStorageV1Done});
        if (done.err) {
          log.Error("failed to check if WorkdirFill resource requires handling", kxlog::Err(done.err));
          return done.err;
        }
        if (done.result) {
          log.Info("WorkdirFill resource does not need handling from controller");
          return {};
        }
        if (!result) {
          // A zero or negative duration turns caching off. After a failure it is the input
          // directory's storage that is cached, as no output directory exists.
          if (workdirCacheOnFailure() > std::chrono::nanoseconds(0))
            tx.CacheSetToField(request.Workdir.StorageFieldID(), workdirCacheOnFailure());
          kxerr::Error rerr =
              reportRequestFailed(tx, log, request.ID(), done.resource, result.error(), nullptr,
                                  {"", "failed to report workdir fill error to resource",
                                   "failed to fill working directory"});
          if (rerr) log.Error("failed to set error workdir fill resource result", kxlog::Err(rerr));
          // This is the error of the reporting, not of the fill. Once the failure is reported, the
          // save counts as successful and the attempts end.
          return rerr;
        }
        // With no new holds the input's hold ID is passed on, even if empty. With two new holds
        // and an existing map, both are added to that map and its ID stays; without a map, a new
        // one is created with the two entries.
        qxapi::ResourceID hold = request.Workdir.HoldID();
        if (!result->holds.empty()) {
          if (!hold.IsEmpty()) {
            kinds::AddToMap(tx, hold, result->holds, false);
          } else {
            hold = kinds::CreateEphMap(tx, kinds::StdMapV1Type, result->holds, false);
          }
        }
        // The new resource reuses the input's storage and system hold, so input and output refer
        // to the same directory storage.
        auto wd = kinds::CreateWorkdirV1(tx, result->workdir, request.Workdir.Storage, hold,
                                         request.Workdir.SystemHoldID());
        if (!wd) {
          log.Error("failed to create updated working directory resource in platform", kxlog::Err(wd.error()));
          return wd.error();
        }
        tx.SetFieldToResource(request.WorkdirOutFieldID(), wd->ID());
        if (workdirCacheOnSuccess() > std::chrono::nanoseconds(0))
          tx.CacheSetToField(wd->StorageFieldID(), workdirCacheOnSuccess());
        // The holds, the new directory, the output field and the cache setting land in one commit,
        // so a failed attempt leaves no half-written result for the next one to meet.
        return tx.Commit();
      });
}

// Stops the request's task if one is recorded and acknowledges the deletion in either case.
kxerr::Error Controller::handleWorkdirFillDeleted(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                  const qxapi::Notification& n) {
  logger.Info("workdir fill request deleted");
  return inNamedTx(ctx, logger, "WorkdirFill.Deleted", "failed to open transaction for workdir fill request processing",
                   [&](qxapi::Tx& tx, const kxlog::Logger&) {
                     // Held across the commit: a ready handler of the same
                     // request cannot record a task in between.
                     auto locked = wd_fill_tasks_.GetLocked();
                     auto it = locked->find(n.ResourceID);
                     // No entry is a normal case, for example when the queue refused the task or
                     // an earlier delivery of this notification already removed it.
                     if (it != locked->end()) {
                       logger.Info("active workdir task was canceled");
                       it->second->Stop(kxerr::Newf("resource {} was deleted", kxfmt::Quote(n.ResourceID.String())));
                       // Drops the map's reference to the task after it was told to stop; the
                       // iterator must not be used past this point. If the commit below fails, a
                       // repeated notification finds no entry and only acknowledges.
                       locked->erase(it);
                     }
                     return qxapi::AckAndCommit(tx, &n);
                   });
}

}  // namespace orvane::datactl::storagectl
