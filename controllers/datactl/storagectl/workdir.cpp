// Working directory creation: a ready request is acknowledged at once and
// its directory made by a task of the queue "Manage", which then publishes
// the directory as resources in transactions of its own; the deletion of
// the storage's value removes the directory in the background. A request
// acknowledged before a restart but never answered is taken up again by the
// restore pass.
#include <fmt/format.h>

#include "controllers/datactl/storagectl/controller_impl.h"
#include "controllers/datactl/storagectl/workdirs.h"
#include "controllers/shared/ctlsdk/process.h"
#include "controllers/shared/ctlsdk/restore.h"
#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/maps.h"
#include "qxapi/kinds/state_checks.h"
#include "qxapi/kinds/workdir.h"
#include "qxapi/qxapi/logfield/logfield.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/typed.h"
#include "util/kxafero/fs.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/kxfs.h"
#include "util/tracing/tracing.h"

namespace orvane::datactl::storagectl {
namespace {

using qxapi::logfield::Hex;

// Access for the owner only; createWorkdir applies it to new and existing directories alike.
constexpr uint32_t kWorkdirMode = 0700;

}  // namespace

// Starts from the background context and takes over only the tracing span. The caller's deadline
// and cancellation do not reach the task, which has to outlive the handler that queued it; the
// returned function is the way to cancel it.
std::pair<kxctx::Context, kxctx::CancelCauseFunc> workdirTaskContext(const kxctx::Context& from) {
  kxctx::Context bg = tracing::ContextWithSpan(kxctx::Context::Background(), tracing::SpanOf(from));
  return kxctx::WithCancelCause(bg);
}

// ---- WorkdirTask

WorkdirTask::WorkdirTask(std::string name, kxctx::Context ctx, kxctx::CancelCauseFunc cancel,
                         Body body)
    : name_(std::move(name)),
      ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      body_(std::move(body)) {}

// If the task was started, the destructor of the jthread joins it, so destruction blocks until the
// body returns. The body receives ctx_ and no stop token, so only Stop can ask it to finish early.
WorkdirTask::~WorkdirTask() = default;

// The exchange lets one caller through: a second Start returns at once and body_ runs a single
// time.
void WorkdirTask::Start() {
  if (started_.exchange(true)) return;
  thread_ = std::jthread([this] {
    body_(ctx_);
    {
      // done_ is set under the mutex, so that a waiter cannot test it and then miss the
      // notification before it starts to sleep.
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  });
}

// Only cancels the context with the given cause and does not wait for the thread; use Wait for
// that.
void WorkdirTask::Stop(kxerr::Error cause) {
  if (cancel_) cancel_(std::move(cause));
}

// Blocks until the body has finished or ctx is done. A task that was never started counts as
// finished, and if both conditions hold, completion wins and no error is returned.
kxerr::Error WorkdirTask::Wait(const kxctx::Context& ctx) {
  // The callback takes mu_ before notifying, so it cannot slip in between a waiter's test and its
  // sleep. Declaring reg ahead of the lock also means that mu_ is released before reg is
  // destroyed.
  auto reg = ctx.OnDone([this] {
    std::lock_guard inner(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  if (!started_.load()) return {};
  cv_.wait(lock, [&] { return done_ || ctx.Done(); });
  if (!done_) return ctx.Err();
  return {};
}

// ---- Helpers

std::string modeText(uint32_t mode) {
  std::string out = "-";
  const char* rwx = "rwx";
  // Goes from bit 8 down to bit 0, with (8 - bit) % 3 choosing r, w or x: 0700 gives "-rwx------".
  for (int bit = 8; bit >= 0; --bit) out += (mode & (1u << bit)) ? rwx[(8 - bit) % 3] : '-';
  return out;
}

// The path depends on the request's identifier alone, so a task resumed after a restart arrives at
// the same directory.
std::string workdirLocation(qxapi::ResourceID requestID) {
  return std::string(kWorkdirsDir) + "/" + requestID.PathString();
}

// Makes the directory, or takes over an existing one if it is empty. That case matters after a
// restart: an earlier run may have made the directory without answering the request, and the
// resumed task must then succeed. A directory with content is refused so that two users never
// share it. Errors carry the quoted location in front.
kx::Result<std::string> createWorkdir(const cfg::FSStorageConfig& fsCfg, qxapi::ResourceID requestID) {
  const std::string location = workdirLocation(requestID);
  const std::string idText = kxfmt::Quote(requestID.String());
  auto fail = [&](const kxerr::Error& err) {
    return kx::Err(kxerr::Wrapf(err, "failed to create working directory {}", kxfmt::Quote(location)));
  };
  std::shared_ptr<kxafero::Fs> fs = fsCfg.FS();
  auto st = fs->Stat(location);
  // Only "does not exist" leads on to creation; any other failure of Stat leaves the state unknown
  // and ends here.
  if (!st && !kxerr::Is(st.error(), kxfs::ErrNotExist))
    return fail(kxerr::Wrap(st.error(), "workdir existence check failed"));
  if (st) {
    auto entries = fs->ReadDir(location);
    if (!entries) {
      return fail(kxerr::Wrapf(entries.error(),
                               "working directory {} creation: failed to check existing working directory is empty",
                               idText));
    }
    if (!entries->empty()) {
      return fail(kxerr::Newf(
          "working directory {} creation: directory exists and is already used by some process (is not empty)",
          idText));
    }
  } else if (kxerr::Error err = fs->MkdirAll(location, kWorkdirMode)) {
    return fail(kxerr::Wrapf(err, "failed to create new working directory for {}", idText));
  }
  // Applied in both cases, since an existing directory may have another mode and the mode given at
  // creation is commonly narrowed by the process's umask.
  if (kxerr::Error err = fs->Chmod(location, kWorkdirMode)) {
    return fail(kxerr::Wrapf(err, "failed to set permissions on working directory {} to {}", kxfmt::Quote(location),
                             kxfmt::Quote(modeText(kWorkdirMode))));
  }
  return location;
}

// ---- Notifications

kxerr::Error Controller::ackDeletedRequest(const kxctx::Context& ctx, const qxapi::Notification& n) {
  // Whatever else the notification carries: a deleted request is never
  // started or answered.
  return inNamedTx(ctx, logger_, "WorkdirRequest.Deleted", "failed to open transaction",
                   [&](qxapi::Tx& tx, const kxlog::Logger&) { return qxapi::AckAndCommit(tx, &n); });
}

// Acknowledges the request in the transaction and only then queues the slow work, so the
// notification is not held up by the file system. A request already marked as bootstrapped in this
// boot is skipped, because the restore pass has queued its task.
kxerr::Error Controller::handleWorkdirCreateReady(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                  qxapi::ResourceID id, const qxapi::Notification* n, bool v2) {
  logger.Info("new workdir create request");
  auto [rctx, cancel] = kxctx::WithTimeout(ctx, cfg_.common.Timeouts->Request);
  ctlsdk::ProcessChangeOptions o;
  o.DesiredType = v2 ? types_.wdCreateV2RType : types_.wdCreateV1RType;
  o.AllowEvents.ResourceReady = true;
  o.SkipFn = ctlsdk::IsResourceBootstrapped(Type(), BootID());
  kxerr::Error err = ctlsdk::ProcessChange(
      rctx, *qx_, logger, id, n, o,
      [&](const kxctx::Context& hctx, const kxlog::Logger& log, qxapi::Tx& tx, const qxapi::StructuralResource&,
          const qxapi::Notification* note) -> ctlsdk::ProcessChangeResult {
        ctlsdk::ProcessChangeMod mod;
        // The callback commits by itself, so ProcessChange must not do it again.
        mod.SkipAckAndCommit = true;
        // Comes before queueing: if the commit fails, no task is started for a request that is
        // still unacknowledged.
        if (kxerr::Error cerr = qxapi::AckAndCommit(tx, note)) return {mod, cerr};
        queueWorkdirCreate(hctx, log, id, v2);
        return {mod, {}};
      });
  cancel();
  return err;
}

// Shared by the ready handler and the restore pass. For a v2 request the task also gets a
// reference to the request's "allocation" field; for v1 it stays empty.
void Controller::queueWorkdirCreate(const kxctx::Context& ctx, const kxlog::Logger& logger, qxapi::ResourceID id,
                                    bool v2) {
  std::optional<qxapi::Reference> allocation;
  if (v2) allocation = id.FieldID("allocation").Ref();
  // ctx may be cancelled as soon as the handler returns, so the task gets a context of its own.
  auto [tctx, cancel] = workdirTaskContext(ctx);
  const kxlog::Logger log = logger.Named("WDCreate");
  // The values are copied because the body runs later on the task's thread. The controller is
  // captured as a bare pointer and must outlive the task.
  auto body = [this, log, id, allocation](const kxctx::Context& c) {
    runWorkdirCreate(c, log, id, allocation);
  };
  auto task =
      std::make_shared<WorkdirTask>("CreateWorkdir." + id.String(), tctx, cancel, std::move(body));
  // Only a stopping queue refuses: the request stays for the next start's
  // restore pass.
  if (kxerr::Error err = queue_->AddTask(ctlsdk::tasks::WrapSimple(task)))
    log.Error("failed to queue working directory creation", kxlog::Err(err));
}

// Makes the directory once and then retries only the writing of the answer. A failed creation is
// not retried either: its error is the result that gets written to the request.
void Controller::runWorkdirCreate(const kxctx::Context& ctx, const kxlog::Logger& logger, qxapi::ResourceID id,
                                  const std::optional<qxapi::Reference>& allocation) {
  auto location = createWorkdir(cfg_.service.FS, id);
  qxapi::TryActionOpts o;
  o.Retry = {cfg_.common.Retry->Limit, cfg_.common.Retry->Delay, cfg_.common.Retry->Jitter};
  kxerr::Error err = qxapi::TryAction(ctx, o, [&](const kxctx::Context& actx, int attempt) {
    return setWDCreateResult(actx, attempt, location ? *location : "", location ? kxerr::Error() : location.error(),
                             logger, id, allocation);
  });
  // Tested before err, so that a cancelled task is logged with its cause and not as exhausted
  // attempts. An answer that was not written by then is left to the restore pass.
  if (ctx.Done()) {
    logger.Info("task was canceled", kxlog::NamedErr("cause", ctx.Cause()));
    return;
  }
  if (err) logger.Error("failed to update workdir create resource in platform after many attempts", kxlog::Err(err));
}

// Writes the outcome in one transaction per attempt. An empty return value means the request is
// settled, be it with a directory, with an error or because it already had its outputs; a returned
// error makes the attempt count as failed.
kxerr::Error Controller::setWDCreateResult(const kxctx::Context& ctx, int attempt, const std::string& location,
                                           const kxerr::Error& createErr, const kxlog::Logger& logger,
                                           qxapi::ResourceID id, const std::optional<qxapi::Reference>& allocation) {
  return inNamedTx(
      ctx, logger.With(qxapi::logfield::Attempt(attempt)), "CreateWorkdir", "failed to open transaction",
      [&](qxapi::Tx& tx, const kxlog::Logger& log) -> kxerr::Error {
        // An earlier attempt may have been committed although its reply was lost. Seeing all
        // outputs set, this attempt then stops and does not create a second set of resources.
        kinds::StateCheckResult done = kinds::CheckResourceState(tx, id, true, {&kinds::AllOutputsSet});
        if (done.err) {
          log.Error("failed to check if workdir create is done", kxlog::Err(done.err));
          return done.err;
        }
        if (done.result) {
          log.Info("WorkdirCreate resource does not need handling from controller");
          return tx.Commit();
        }
        auto report = [&](const kxerr::Error& cause) {
          // No notification is passed, as the request was acknowledged before the task was queued.
          return reportWorkdirCreateFailed(tx, log, id, done.resource, cause, nullptr);
        };
        if (createErr) {
          kxerr::Error rerr = report(createErr);
          if (rerr) log.Error("failed to set error workdir create resource result", kxlog::Err(rerr));
          return rerr;
        }
        auto failed = [&](const kxerr::Error& cause) {
          // A permanent error would come back on every attempt, so it is written to the request as
          // its answer. Other errors are returned and leave the request open for the next attempt.
          if (kxerr::Is(cause, qxapi::ErrPermanent)) {
            kxerr::Error rerr = report(cause);
            if (rerr) log.Error("failed to create working directory resource", kxlog::Err(cause));
            return rerr;
          }
          log.Error("failed to create working directory resource", kxlog::Err(cause));
          return cause;
        };
        // The storage value, the hold map and the workdir are all created in this transaction and
        // become visible together with the output field. An attempt that fails halfway leaves none
        // of them behind.
        auto value = kinds::CreateStorageWorkdirV1(tx, cfg_.service.ID, location);
        if (!value) return failed(value.error());
        std::map<std::string, qxapi::Reference> entries;
        // The map is created in either case: with the single key "allocation" for a v2 request,
        // empty for v1.
        if (allocation) entries["allocation"] = *allocation;
        const qxapi::ResourceID holdMap = kinds::CreateEphMap(tx, kinds::StdMapV1Type, entries, false);
        auto wd = kinds::CreateWorkdirV1(tx, {}, *value, qxapi::ResourceID(), holdMap);
        if (!wd) return failed(wd.error());
        tx.SetFieldToResource(id.FieldID("workdir"), wd->ID());
        return tx.Commit();
      });
}

// Opens a named writable transaction under the request timeout and hands it to fn. Committing is
// up to fn: whatever it has not committed when it returns is dropped by Discard, and its error is
// passed on unchanged.
kxerr::Error Controller::inNamedTx(const kxctx::Context& ctx, const kxlog::Logger& logger, const std::string& name,
                                   std::string_view openFailMsg,
                                   const std::function<kxerr::Error(qxapi::Tx&, const kxlog::Logger&)>& fn) {
  auto [rctx, cancel] = kxctx::WithTimeout(ctx, cfg_.common.Timeouts->Request);
  auto opened = qxapi::OpenTransaction(rctx, *qx_, name, true);
  if (!opened) {
    const kxerr::Error err = opened.error();
    logger.Error(openFailMsg, kxlog::Err(err));
    cancel();
    return err;
  }
  auto [tx, txID] = std::move(*opened);
  kxerr::Error out = fn(*tx, logger.With(Hex("tx_id", txID)));
  // Runs before cancel, while the context that the transaction was opened with is still live.
  tx->Discard();
  cancel();
  return out;
}

// Writes err to the outputs of the request, then acknowledges n and commits. Success returns no
// error even though the request itself failed, because that failure has now been delivered; an
// error means that it could not be reported.
kxerr::Error Controller::reportRequestFailed(
    qxapi::Tx& tx, const kxlog::Logger& logger, qxapi::ResourceID id,
    const std::optional<qxapi::StructuralResource>& resource, const kxerr::Error& err,
    const qxapi::Notification* n, const FailureTexts& texts) {
  std::optional<qxapi::ResourceInfo> info;
  if (resource) info = resource->Info();
  // An empty wrap text shows the error as it is. The logs below take the unwrapped err, since
  // their own message already says what failed.
  const kxerr::Error shown = texts.wrap.empty() ? err : kxerr::Wrap(err, std::string(texts.wrap));
  if (kxerr::Error serr = qxapi::SetErrorToOutputs(tx, id, info, shown)) {
    logger.Error(texts.report_failed, kxlog::Err(err), kxlog::Err(serr));
    return serr;
  }
  if (kxerr::Error cerr = qxapi::AckAndCommit(tx, n)) return cerr;
  // Logged after the commit, so the warning appears only for failures that did reach the request.
  logger.Warn(texts.warn, kxlog::Err(err));
  return {};
}

kxerr::Error Controller::reportWorkdirCreateFailed(qxapi::Tx& tx, const kxlog::Logger& logger, qxapi::ResourceID id,
                                                   const std::optional<qxapi::StructuralResource>& resource,
                                                   const kxerr::Error& createErr, const qxapi::Notification* n) {
  return reportRequestFailed(tx, logger, id, resource, createErr, n,
                             {"failed to create working directory", "failed to report workdir create error to resource",
                              "failed to create working directory"});
}

// Reads the location from the deleted value, starts the removal and acknowledges the notification.
// If the value cannot be read, nothing is removed and the notification stays unacknowledged.
kxerr::Error Controller::handleWorkdirDeleted(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                              const qxapi::Notification& n) {
  logger.Info("workdir deleted notification");
  return inNamedTx(ctx, logger, "WorkdirDelete", "failed to open transaction",
                   [&](qxapi::Tx& tx, const kxlog::Logger& log) -> kxerr::Error {
                     auto got = kinds::GetStorageWorkdirV1(tx, n.ResourceID);
                     if (!got) {
                       log.Error("failed to get working directory resource from Platform", kxlog::Err(got.error()));
                       return got.error();
                     }
                     const kinds::StorageWorkdirV1& value = got->record;
                     log.Debug("removing working directory", kxlog::String("path", value.Location));
                     // Not tied to the controller's stop: a removal cut short
                     // would leave a directory that no resource names.
                     RunInBackground([drv = drv_, log, location = value.Location] {
                       safeRemoveItem(kxctx::Context::Background(), log, *drv, location);
                     });
                     log.Info("WorkingDirectory was scheduled for removal after resource",
                              kxlog::String("location", value.Location));
                     return qxapi::AckAndCommit(tx, &n);
                   });
}

// ---- Restore

kxerr::Error Controller::bootstrapWorkdirCreate(const kxctx::Context& ctx, ctlsdk::BootstrapID bootID, qxapi::Tx& tx,
                                                qxapi::ResourceID id, const qxapi::ResourceInfo& info) {
  const bool v2 = info.Type == types_.wdCreateV2RType;
  const kxlog::Logger log = logger_.Named("WDCreate.bootstrap")
                                .With(kxlog::String("resource_id", id.String()),
                                      kxlog::String("resource_type", info.Type.String()));
  // As the ready handler would: a ready request without errors whose
  // outputs are still empty. Its task had been acknowledged and lost.
  kinds::StateCheckResult needed = kinds::CheckResourceState(
      tx, id, false,
      {&kinds::ResourceIsReady, kinds::Not(kinds::ResourceHasErrors(false)), kinds::Not(&kinds::AllOutputsSet),
       kinds::Not(ctlsdk::IsResourceBootstrapped(Type(), bootID))});
  if (needed.err) {
    log.Error("failed to check if bootstrap is needed for resource", kxlog::Err(needed.err));
    return kxerr::Wrapf(needed.err, "failed to restore WorkdirCreate {} state", kxfmt::Quote(id.String()));
  }
  if (!needed.result) {
    log.Debug("resource bootstrap was skipped");
    return {};
  }
  qxapi::TryTxOpts o;
  o.Retry = {cfg_.common.Retry->Limit, cfg_.common.Retry->Delay, cfg_.common.Retry->Jitter};
  o.AttemptTimeout = cfg_.common.Timeouts->Request;
  // The mark is set before queueing, because the ready handler skips marked resources: a
  // notification for the same request that arrives later does not start a second task. It belongs
  // to this bootID, so the next start considers the request again if it is still unanswered.
  kxerr::Error err = qxapi::TryTx(ctx, *qx_, o, "Bootstrap.WorkdirCreate", [&](qxapi::Tx& wtx, uint64_t, int) {
    return ctlsdk::SetBootstrapMark(wtx, id, Type(), bootID);
  });
  if (err) {
    log.Error("failed to restore controller state from WorkdirCreate resource", kxlog::Err(err));
    return kxerr::Wrapf(err, "failed to restore WorkdirCreate {} state", kxfmt::Quote(id.String()));
  }
  // ctx passes on only its tracing span here, so the task goes on after the restore pass has
  // ended.
  queueWorkdirCreate(ctx, log, id, v2);
  log.Debug("workdir creation was resumed");
  return {};
}

}  // namespace orvane::datactl::storagectl
