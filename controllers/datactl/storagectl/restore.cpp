// The restore pass of a storage controller: the work that was going on when
// the process stopped is rebuilt from the graph before any notification is
// handled: index tasks, upload states, the space handed out, pending space
// requests and fills.
#include <fmt/format.h>

#include "controllers/datactl/storagectl/controller_impl.h"
#include "controllers/shared/ctlsdk/compute/planner.h"
#include "controllers/shared/ctlsdk/tasks/tasks.h"
#include "qxapi/kinds/blob_requests.h"
#include "qxapi/kinds/compute.h"
#include "qxapi/kinds/state_checks.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/typed.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::datactl::storagectl {
namespace {

// Retry and Timeouts are dereferenced unchecked, so both must be set in the configuration. The
// timeout bounds one attempt, not all of them together.
qxapi::TryTxOpts txOpts(const cfg::Common& ctl) {
  qxapi::TryTxOpts o;
  o.Retry = {ctl.Retry->Limit, ctl.Retry->Delay, ctl.Retry->Jitter};
  o.AttemptTimeout = ctl.Timeouts->Request;
  return o;
}

// An empty name keeps the base logger's own name, which the space request step uses.
kxlog::Logger stepLogger(const kxlog::Logger& base, std::string_view name, qxapi::ResourceID id,
                         const qxapi::ResourceInfo& info) {
  return (name.empty() ? base : base.Named(name)).With(kxlog::String("resource_id", id.String()),
                               kxlog::String("resource_type", info.Type.String()));
}

// The default steps, each calling the controller's own method. The controller comes in as an
// argument, so the set itself is bound to none.
RestoreHooks standIns() {
  RestoreHooks h;
  h.indexTask = [](Controller& c, const kinds::BlobIndexV1& request) {
    return c.indexTask(c.Logger().Named("blobIndexBootstrap"), request);
  };
  h.handleStorageSpaceRequestReady = [](Controller& c, const kxctx::Context& ctx, const kxlog::Logger& logger,
                                        qxapi::Tx& tx, qxapi::ResourceID id) {
    // A request the manager refuses is that request's error, never a
    // failed start.
    kxerr::Error err = c.handleStorageSpaceRequestReady(ctx, logger, tx, id);
    // The refusal is written in the transaction at hand, and success is returned if that write
    // works, so the caller goes on to set its mark and commit. Any other error goes back and fails
    // the attempt.
    if (err && kxerr::Is(err, qxapi::ErrPermanent)) return qxapi::SetErrorToResource(tx, id, err);
    return err;
  };
  h.handleWorkdirFillReady = [](Controller& c, const kxctx::Context& ctx, const kxlog::Logger& logger,
                                 qxapi::ResourceID id) { return c.handleWorkdirFillReady(ctx, logger, id, nullptr); };
  h.allocateStorageSpace = [](Controller& c, const std::shared_ptr<ctlsdk::compute::Quota>& q) {
    c.allocateStorageSpace(q);
  };
  return h;
}

}  // namespace

void Controller::SetRestoreHooks(RestoreHooks hooks) {
  // Starts from the full default set and replaces only the hooks given, so the steps below can
  // call each one without testing it. Nothing carries over from an earlier call: a hook left out
  // now is the default again.
  RestoreHooks s = standIns();
  if (hooks.indexTask) s.indexTask = std::move(hooks.indexTask);
  if (hooks.handleStorageSpaceRequestReady)
    s.handleStorageSpaceRequestReady = std::move(hooks.handleStorageSpaceRequestReady);
  if (hooks.handleWorkdirFillReady) s.handleWorkdirFillReady = std::move(hooks.handleWorkdirFillReady);
  if (hooks.allocateStorageSpace) s.allocateStorageSpace = std::move(hooks.allocateStorageSpace);
  hooks_ = std::move(s);
}

// True for a request that is ready, or one that still lacks an output. False only for one that is
// not ready and has all its outputs set. An error in either check is logged here and returned, so
// callers only wrap it.
kx::Result<bool> Controller::needsRestore(qxapi::Tx& tx, qxapi::ResourceID id, const kxlog::Logger& logger) {
  kinds::StateCheckResult ready = kinds::ResourceIsReady(tx, id, std::nullopt);
  kinds::StateCheckResult missing;
  // Runs only after the first check succeeded, because it reuses the resource that check read.
  if (!ready.err) missing = kinds::Not(&kinds::AllOutputsSet)(tx, id, ready.resource);
  kxerr::Error err = ready.err ? ready.err : missing.err;
  if (err) {
    logger.Error("failed to check if bootstrap is needed for resource", kxlog::Err(err));
    return kx::Err(err);
  }
  // Unlike the handlers' check, a ready request whose outputs are all set
  // is taken up again: its in-memory part (a task, a booking) was lost with
  // the process.
  if (ready.result || missing.result) return true;
  logger.Debug("resource bootstrap was skipped");
  return false;
}

// A queue that is not configured is still usable when the default one is. With queues "small" and
// "big" and default "small", "other" passes; with an empty default it does not.
bool Controller::queueUsable(const std::string& queue) const {
  const auto& queues = cfg_.service.FS.Queues;
  auto named = [&](const std::string& name) {
    return std::any_of(queues.begin(), queues.end(), [&](const auto& q) { return q.Name == name; });
  };
  return named(queue) || (!cfg_.service.FS.DefaultQueueName.empty() && named(cfg_.service.FS.DefaultQueueName));
}

kxerr::Error Controller::bootstrapIndex(const kxctx::Context& ctx, ctlsdk::BootstrapID bootID, qxapi::Tx& tx,
                                        qxapi::ResourceID id, const qxapi::ResourceInfo& info) {
  const kxlog::Logger log = stepLogger(logger_, "blobIndexBootstrap", id, info);
  auto wrap = [&](const kxerr::Error& err) {
    return kxerr::Wrapf(err, "failed to resume BlobIndex process for resource {}", kxfmt::Quote(id.String()));
  };
  auto needed = needsRestore(tx, id, log);
  if (!needed) return wrap(needed.error());
  if (!*needed) return {};
  auto read = kinds::GetBlobIndexV1(tx, id, std::nullopt);
  // A permanent read error is kept for later rather than returned, because an error on the
  // incarnation field takes precedence over it. Other read errors end the step at once.
  const kxerr::Error rerr = read ? kxerr::Error() : read.error();
  if (rerr) {
    log.Error("failed to read and parse BlobIndex resource state", kxlog::Err(rerr));
    if (!kxerr::Is(rerr, qxapi::ErrPermanent)) return wrap(rerr);
  }
  // The reader refuses a request whose "incarnation" holds an error; that
  // error, not the reader's, is the one the request is left with.
  const qxapi::FieldID incarnation = id.FieldID("incarnation");
  // Tells the code after the transaction which way the body went, since the body returns success
  // both when it wrote an error and when it only set the mark.
  bool fieldFailed = false;
  kxerr::Error err = qxapi::TryTx(ctx, *qx_, txOpts(cfg_.common), "Bootstrap.BlobIndex",
                                  [&](qxapi::Tx& wtx, uint64_t, int) -> kxerr::Error {
                                    // The body may run again after a failed attempt; without the
                                    // reset, a value from an attempt that never committed would
                                    // count.
                                    fieldFailed = false;
                                    if (kxerr::Error ferr = wtx.GetFieldError(incarnation)) {
                                      // The field's error and the mark below are written in one
                                      // transaction, so neither is there without the other.
                                      if (auto serr = qxapi::SetErrorToResource(wtx, id, ferr)) return serr;
                                      fieldFailed = true;
                                    } else if (rerr) {
                                      // The request could not be read and its field holds no
                                      // error: nothing is written here, not even the mark. The
                                      // read error is put on the resource after the transaction.
                                      return {};
                                    }
                                    return ctlsdk::SetBootstrapMark(wtx, id, Type(), bootID);
                                  });
  if (err) return wrap(err);
  if (fieldFailed) return {};
  if (rerr) return wrap(writeResourceError(ctx, id, rerr));
  // Started only after the mark is committed, so a failed transaction leaves no task running. The
  // record can be used here because both error cases have returned by now.
  hooks_.indexTask(*this, read->record)->Start();
  log.Debug("indexation was started");
  return {};
}

// Writes through the client in a task of its own, not in the caller's transaction, and waits for
// it. The error thus does not depend on what becomes of the caller's transaction.
kxerr::Error Controller::writeResourceError(const kxctx::Context& ctx, qxapi::ResourceID id,
                                            const kxerr::Error& resErr) {
  ctlsdk::tasks::SetResourceErrorSettings s;
  // Assigns only the retry part of the settings, which is their base class; the logger and the
  // timeout are filled in separately.
  static_cast<ctlconfig::RetrySettings&>(s) = *cfg_.common.Retry;
  s.Logger = logger_;
  s.RequestTimeout = cfg_.common.Timeouts->Request;
  auto task = ctlsdk::tasks::SetResourceError(qx_, id, resErr, s);
  task->Start();
  return task->Wait(ctx);
}

kxerr::Error Controller::bootstrapBlobUpload(const kxctx::Context& ctx, ctlsdk::BootstrapID, qxapi::Tx& tx,
                                             qxapi::ResourceID id, const qxapi::ResourceInfo& info) {
  const kxlog::Logger log = stepLogger(logger_, "blobUploadBootstrap", id, info);
  auto wrap = [&](const kxerr::Error& err) {
    return kxerr::Wrapf(err, "failed to resume BlobUpload process for resource {}", kxfmt::Quote(id.String()));
  };
  auto needed = needsRestore(tx, id, log);
  if (!needed) return wrap(needed.error());
  if (!*needed) return {};
  auto read = kinds::GetStorageBlobUploadV1(tx, id, std::nullopt);
  if (!read) {
    const kxerr::Error& rerr = read.error();
    log.Error("failed to read and parse BlobUpload resource state", kxlog::Err(rerr));
    // A request that can never be read gets the error itself, so one bad request need not hold up
    // the rest. Other errors fail this step.
    if (!kxerr::Is(rerr, qxapi::ErrPermanent)) return wrap(rerr);
    return wrap(writeResourceError(ctx, id, rerr));
  }
  const kinds::StorageBlobUploadV1& request = read->record;
  uploadStateMetadata meta;
  // An upload with no stored state keeps the metadata at its defaults, while stored text that does
  // not parse is an error.
  auto stored = tx.ResourceKeyValueGetIfExists(id, std::string(kUploadStateKey));
  if (!stored) return wrap(kxerr::Wrap(stored.error(), "failed to read BlobUpload metadata"));
  if (stored->has_value()) {
    auto parsed = uploadStateMetadata::UnmarshalJSON(**stored);
    if (!parsed) return wrap(kxerr::Wrap(parsed.error(), "failed to read BlobUpload metadata"));
    meta = *parsed;
  }

  // Held from the lookup to the insert, the driver call included, so no one else who takes this
  // lock can register the same upload in between.
  std::lock_guard lock(*active_uploads_);
  // An upload already in the table keeps its state; replacing it would drop the progress others
  // may be looking at.
  if (active_uploads_->UGet(id).second) return {};
  auto state = NewUploadState(id.String(), "Uploading", request.Data.size_bytes.Value());
  // The data was all sent but the upload was not finalized. It is not resumed: the same error goes
  // to the progress and to the resource, and the state never enters the table.
  if (meta.IsUploaded && !meta.IsFinalized) {
    const kxerr::Error canceled = kxerr::New("upload was canceled due to orvane restart");
    state->Progress->Done(canceled);
    return wrap(qxapi::TryTx(ctx, *qx_, txOpts(cfg_.common), "Bootstrap.BlobUpload",
                             [&](qxapi::Tx& wtx, uint64_t, int) { return qxapi::SetErrorToResource(wtx, id, canceled); }));
  }
  if (meta.IsInitialized && !meta.IsFinalized) {
    state->Meta = meta;
    // Not every driver takes uploads. The cast gives null for one that does not, and the step then
    // fails with the driver's type name.
    auto* up = dynamic_cast<uploader*>(drv_.get());
    if (!up) {
      const auto& d = *drv_;
      return wrap(kxerr::Newf("storage driver {} takes no uploads", typeid(d).name()));
    }
    // Called with the stored upload id. Which chunks are done is taken from the driver's answer,
    // not from the graph, so the progress starts at what the storage itself holds.
    auto fresh = up->InitUpload(ctx, meta.ItemName, meta.UploadID, meta.Size);
    if (!fresh) {
      return wrap(kxerr::Wrapf(fresh.error(), "failed to read fresh state of upload {}", kxfmt::Quote(id.String())));
    }
    state->DoneChunks = fresh->DoneChunks;
    state->Progress->SetBytesWritten(static_cast<int64_t>(fresh->DoneSize()));
  } else if (meta.IsFinalized) {
    // A finalized upload still goes into the table, with its progress already finished without
    // error.
    state->Progress->Done({});
  }
  // Comes last, so that none of the failing paths above leaves a half-restored entry behind.
  active_uploads_->USet(id, state);
  log.Debug("active upload state was restored");
  return {};
}

kxerr::Error Controller::bootstrapStorageSpaceAllocation(const kxctx::Context&, ctlsdk::BootstrapID, qxapi::Tx& tx,
                                                         qxapi::ResourceID id, const qxapi::ResourceInfo& info) {
  const kxlog::Logger log = stepLogger(logger_, "ssAllocationBootstrap", id, info);
  auto wrap = [&](const kxerr::Error& err) {
    return kxerr::Wrapf(err, "failed to count existing StorageSpaceAllocation {}", kxfmt::Quote(id.String()));
  };
  auto needed = needsRestore(tx, id, log);
  if (!needed) return wrap(needed.error());
  if (!*needed) return {};
  auto got = kinds::GetStorageSpaceAllocationV1(tx, cfg_.service.ID, id, std::nullopt);
  if (!got) {
    log.Error("failed to read and parse StorageSpaceAllocation resource state", kxlog::Err(got.error()));
    return wrap(got.error());
  }
  const kinds::StorageSpaceAllocationV1& alloc = got->record;
  // Without limits there are no books to enter the allocation in, so it is passed over with a
  // warning and the restore goes on.
  if (!limits_) {
    log.Warn("storage space allocation was skipped: the storage hands out no space");
    return {};
  }
  const std::string queue = alloc.QueueName();
  ctlsdk::compute::Request amounts{alloc.UserName(), alloc.CPU(), alloc.Memory()};
  // The record is the request's as asked: what the grant took for an amount
  // left out is the queue's default, and so is what the booking holds.
  if (limits_ && (amounts.CPU == 0 || amounts.RAM == 0)) {
    // An empty queue name means the default queue here, as its configuration supplies the amounts.
    // Only an amount of zero is replaced: a record with CPU 2 and memory 0 keeps the 2 and takes
    // the queue's memory.
    const std::string used = queue.empty() ? cfg_.service.FS.DefaultQueueName : queue;
    const ctlconfig::QueueConfig qc = limits_->GetQueueConfig(used);
    const auto [cores, memory] = storageSpaceDefaults(used, qc.Cores, qc.RAMSoftLimit.Int64());
    if (amounts.CPU == 0) amounts.CPU = cores;
    if (amounts.RAM == 0) amounts.RAM = memory;
  }
  // Allocations are client-shaped data: one the planner cannot hold would
  // stop the process, so it is left out of the books and the restore goes
  // on.
  kxerr::Error bad;
  // The name is checked first, so Validate is asked only about a queue that is configured or has a
  // configured default to fall back on.
  if (!queueUsable(queue)) {
    bad = kxerr::Newf("queue {} is not configured and no default queue is configured", kxfmt::Quote(queue));
  } else {
    bad = limits_->Validate(queue, amounts.User, amounts);
  }
  if (bad) {
    log.Error(fmt::format("storage space allocation {} was skipped", kxfmt::Quote(id.String())), kxlog::Err(bad));
    // Returns success on purpose: an error here would fail the step for an allocation that is
    // merely left uncounted.
    return {};
  }
  ctlsdk::compute::Callbacks cb;
  // The callback holds the controller's bare pointer, so the controller must outlive the booking.
  // The hook is looked up when the callback runs, not when it is made.
  cb.OnAllocate = [this](const ctlsdk::compute::QuotaPtr& q) {
    hooks_.allocateStorageSpace(*this, q);
  };
  // Books under the queue name as recorded, which may be empty; the name worked out above serves
  // only to find the defaults.
  limits_->AccountExisting(queue, id, amounts, std::move(cb));
  log.Debug("active storage space allocation was accounted");
  return {};
}

kxerr::Error Controller::bootstrapStorageSpaceRequest(const kxctx::Context& ctx, ctlsdk::BootstrapID bootID,
                                                      qxapi::Tx&, qxapi::ResourceID id,
                                                      const qxapi::ResourceInfo& info) {
  const kxlog::Logger log = stepLogger(logger_, "", id, info);
  // The checks, the handler and the mark share one write transaction, and a repeated attempt goes
  // through all of them again on fresh state. That is why the transaction passed in is left
  // unused.
  kxerr::Error err = qxapi::TryTx(
      ctx, *qx_, txOpts(cfg_.common), "Bootstrap.StorageSpaceRequest",
      [&](qxapi::Tx& wtx, uint64_t, int attempt) -> kxerr::Error {
        auto needed = needsRestore(wtx, id, log);
        if (!needed) return needed.error();
        if (!*needed) return {};
        // A granted request keeps its booking (accounted from its
        // allocation just before); filing it again would book it twice.
        auto granted = kinds::FieldHasValue("allocation")(wtx, id, std::nullopt);
        if (granted.err) return granted.err;
        if (granted.result) {
          log.Debug("resource bootstrap was skipped");
          return {};
        }
        const kxlog::Logger attemptLog = log.With(kxlog::Int("attempt", attempt));
        // The mark follows only a handler that succeeded. A refusal that the default hook wrote on
        // the resource counts as success, so that request is marked as well.
        if (auto herr = hooks_.handleStorageSpaceRequestReady(*this, ctx, attemptLog, wtx, id)) return herr;
        return ctlsdk::SetBootstrapMark(wtx, id, Type(), bootID);
      });
  if (err) {
    log.Error("failed to restore controller state from StorageSpaceRequest resource", kxlog::Err(err));
    return kxerr::Wrapf(err, "failed to restore StorageSpaceRequest {} state", kxfmt::Quote(id.String()));
  }
  log.Debug("active storage space request was processed");
  return {};
}

kxerr::Error Controller::bootstrapWorkdirFill(const kxctx::Context& ctx, ctlsdk::BootstrapID, qxapi::Tx&,
                                              qxapi::ResourceID id, const qxapi::ResourceInfo&) {
  // Nothing is checked or wrapped here: whether the fill still needs work is left to the hook, and
  // its error goes to the caller as it is.
  return hooks_.handleWorkdirFillReady(*this, ctx, logger_.Named("WDFill.bootstrap"), id);
}

}  // namespace orvane::datactl::storagectl
