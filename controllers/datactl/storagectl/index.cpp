// The storage controller's notification dispatch and the indexing of blob
// index requests: the notification thread only decides and acknowledges;
// reading, hashing and archiving an item happen on a thread of the
// controller's bounded index list, which writes the result in transactions
// of its own. A save of thousands of files queues its runs there.
#include <fmt/format.h>

#include <array>

#include "controllers/datactl/shared/remove.h"
#include "controllers/datactl/storagectl/controller_impl.h"
#include "controllers/datactl/storagectl/hashing.h"
#include "controllers/shared/ctlsdk/restore.h"
#include "qxapi/kinds/blob_requests.h"
#include "qxapi/kinds/helpers.h"
#include "qxapi/kinds/state_checks.h"
#include "qxapi/qxapi/logfield/logfield.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/typed.h"
#include "util/kxctx/bind.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/kxfs.h"
#include "util/tracing/tracing.h"

namespace orvane::datactl::storagectl {
namespace {

using qxapi::logfield::Hex;

// Shared by every storage; created blobs of an Active storage with immediate
// copies are what it watches.
const qxapi::ResourceType kSharedBlobType{"Blob", "1"};

// Every way a task's context can end: a deletion or stop (the cause mixes in
// the plain cancellation), or the controller's own context running out.
bool isCancellation(const kxerr::Error& err, const kxctx::Context& taskCtx) {
  // No error means no cancellation, even when the context has ended by now. A run that finished
  // just before a stop therefore keeps its result, and the result is still written.
  if (!err) return false;
  if (kxerr::Is(err, kxctx::Canceled) || kxerr::Is(err, kxctx::DeadlineExceeded)) return true;
  // An error may carry only the specific reason of a stop and not the plain cancellation, so it is
  // also compared with the context's cause. While the context is live the cause stays empty and
  // the answer is false.
  kxerr::Error cause = taskCtx.Done() ? taskCtx.Cause() : kxerr::Error();
  return cause && kxerr::Is(err, cause);
}

// The archive name's digits: the request id as 8 big-endian bytes, hashed.
std::string idDigest(qxapi::ResourceID id) {
  // Shifting fixes the byte order whatever the host's own. For id 0x0102, i=0 takes bits 56 to 63
  // and gives 0, i=6 gives 0x01 and i=7 gives 0x02. Another order would give the same request
  // another archive name.
  const uint64_t v = id.Uint64();
  std::array<char, 8> be{};
  for (int i = 0; i < 8; ++i) be[i] = static_cast<char>((v >> (56 - 8 * i)) & 0xff);
  auto h = initHashFunction("sha256");
  // The function returns a plain string and has no error to hand back, so a hash that can't be set
  // up is thrown.
  if (!h) throw kxerr::Fault(h.error());
  (void)(*h)->Write(std::string_view(be.data(), be.size()));  // a hash in memory takes every write
  return (*h)->HexDigest();
}

// Runs fn at the end of the scope (the transactions' discard on every way
// out).
template <class F>
struct AtExit {
  F fn;
  // Runs during stack unwinding as well. A destructor is noexcept by default, so fn must not
  // throw: an exception leaving it here would end the process.
  ~AtExit() { fn(); }
};
// Lets AtExit name{lambda} find F by itself, since a lambda's type can't be written out.
template <class F>
AtExit(F) -> AtExit<F>;

}  // namespace

// ---- taskIndex

taskIndex::taskIndex(std::string name, service::Background& threads, kxctx::Context ctx, RunFn run)
    : name_(std::move(name)), threads_(threads), ctx_(std::move(ctx)), run_(std::move(run)) {}

// The form for tasks that can be stopped and that report their end. The shorter constructor leaves
// cancel_ and ended_ empty, which is why Stop() and run() test them before calling.
taskIndex::taskIndex(std::string name, service::Background& threads, kxctx::Context ctx,
                     kxctx::CancelCauseFunc cancel, std::shared_ptr<kxio::ProgressWriter> progress, RunFn run,
                     EndFn ended)
    : name_(std::move(name)),
      threads_(threads),
      ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      progress_(std::move(progress)),
      run_(std::move(run)),
      ended_(std::move(ended)) {}

taskIndex::~taskIndex() = default;

// Queues the run at most once: started_ is tested and set under one lock, so of two callers at the
// same time only one reaches Go(). The lock is released before that, because run() takes it too.
// The task must be owned by a shared_ptr, or shared_from_this() throws.
void taskIndex::Start() {
  {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
  }
  // The run holds the task: one dropped from the table while it waits for
  // a thread still runs, and goes with its run's end.
  threads_.Go([self = shared_from_this()] { self->run(); });
}

// Publishes the outcome first and calls ended_ last. The flag and the error change under one lock,
// so a waiter that sees done_ also sees the matching err_. ended_ is called without mu_ held, as
// it may take locks of its own, such as the task table's in indexTask().
void taskIndex::run() {
  kxerr::Error err = run_(ctx_);
  {
    std::lock_guard lock(mu_);
    done_ = true;
    err_ = err;
  }
  cv_.notify_all();
  if (ended_) ended_(*this);
}

// Asks the run to end and returns without waiting for it. Mixing in Canceled makes the error match
// both the plain cancellation and the given cause, which is what isCancellation() looks for. A
// task stopped before its thread is free still runs, but with a context that has already ended.
void taskIndex::Stop(const kxerr::Error& cause) {
  if (cancel_) cancel_(kxerr::Mixin(cause, kxctx::Canceled));
}

// Blocks until the run ends or ctx does. A task that was never started returns an empty error at
// once instead of waiting for a run that may not come. If the run is done and ctx has ended too,
// the run's own error wins.
kxerr::Error taskIndex::Wait(const kxctx::Context& ctx) {
  // Registered before the lock is taken: on an ended context the callback
  // runs at once, on this thread.
  auto reg = ctx.OnDone([this] {
    // The lock closes a gap: without it the context could end after the waiter tested the
    // condition but before it slept, and the wake-up would be lost.
    std::lock_guard inner(mu_);
    cv_.notify_all();
  });
  // Declared after reg and so released before reg is destroyed, which lets a callback still
  // waiting for mu_ go on.
  std::unique_lock lock(mu_);
  if (!started_) return {};
  cv_.wait(lock, [&] { return done_ || ctx.Done(); });
  if (!done_) return ctx.Err();
  return err_;
}

// Turns true before ended_ has been called, so a task that is done can still be in the table for a
// moment.
bool taskIndex::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

void safeRemoveItem(const kxctx::Context& ctx, const kxlog::Logger& logger, remover& r,
                    const std::string& location) {
  shared::SafeRemoveItem(ctx, logger, [&](const std::string& path) { return r.Remove(ctx, path); }, location);
}

// ---- Shared operations

kxerr::Error Controller::tryTx(const kxctx::Context& ctx, const std::string& name,
                               const std::function<kxerr::Error(qxapi::Tx& tx, uint64_t txID, int attempt)>& action) {
  // Here the options bound each attempt by the request timeout. The retry in indexTask() sets no
  // such bound, and sendIndexResult() makes its own.
  qxapi::TryTxOpts o;
  o.Retry = {cfg_.common.Retry->Limit, cfg_.common.Retry->Delay, cfg_.common.Retry->Jitter};
  o.AttemptTimeout = cfg_.common.Timeouts->Request;
  return qxapi::TryTx(ctx, *qx_, o, name, action);
}

// Puts "archive" in front of the parts, so {"a", "b"} becomes archive/a/b. Storage types other
// than FS and S3 throw, so ask for a path only where archiving can happen.
std::string Controller::archivePath(const std::vector<std::string>& parts) const {
  std::vector<std::string> all{"archive"};
  all.insert(all.end(), parts.begin(), parts.end());
  switch (cfg_.service.Type) {
    case cfg::StorageType::FS:
    case cfg::StorageType::S3:
      // Both joins clean the result; on this platform the file-system
      // separator is "/" as well.
      return joinItemPath(all);
    default:
      throw kxerr::Fault(
          kxerr::Newf("storage type {} has no archive path", kxfmt::Quote(cfg::String(cfg_.service.Type))));
  }
}

// Where the item is to be copied, or "" when it stays where it lies: in a passive storage or when
// the request asks for no archiving. Callers read the empty string as "no file of our own to
// remove".
std::string Controller::indexDstPath(const kinds::BlobIndexV1& request) const {
  if (cfg::IsPassive(Meta().Mode) || !request.archive) return "";
  // The name depends only on the request's id and the extension of its path, so a repeated run of
  // the same request gets the same destination.
  const std::string name = idDigest(request.ID()) + itemExtension(request.path);
  std::vector<std::string> parts = kxfs::FractionName(name, 3, 3);
  return archivePath(parts);
}

// Reads one field in a short transaction that is discarded right after the read, as nothing is
// written. A field that doesn't exist counts as one without a value; other errors go to the
// caller.
kx::Result<bool> Controller::fieldHasValue(const kxctx::Context& ctx, const std::string& txName,
                                           const qxapi::FieldID& field) {
  auto tx = qx_->NewTx(ctx, {.name = txName});
  if (!tx) return kx::Err(tx.error());
  auto got = (*tx)->GetField(field);
  (*tx)->Discard();
  if (!got) {
    if (kxerr::Is(got.error(), qxapi::ErrFieldNotExists)) return false;
    return kx::Err(got.error());
  }
  return got->HasValue();
}

kx::Result<bool> Controller::checkIndexDone(const kxctx::Context& ctx, qxapi::ResourceID id) {
  // A request counts as done once its incarnation field has a value. An error set on the request
  // is not looked at here.
  return fieldHasValue(ctx, "Storage.Index.Progress.CheckIsDone", id.FieldID("incarnation"));
}

// ---- Dispatch

kxerr::Error Controller::HandleNotification(const kxctx::Context& ctx, const kxlog::Logger& log,
                                            const qxapi::Notification& n) {
  log.Debug("handle notification", kxlog::String("notification", n.String()));
  return Dispatch(ctx, log, n);
}

// Binds resource types and events to handlers. Index, upload, storage blob and stream types answer
// an unexpected event with kFail; the fill, save and working directory types use kPanic. The two
// create types share one handler, told apart by its last argument, and take every event but a
// deletion.
void Controller::addRoutes() {
  using C = const kxctx::Context&;
  using L = const kxlog::Logger&;
  using N = const qxapi::Notification&;
  using Unexpected = ctlsdk::Dispatcher::Unexpected;
  using handler = kxerr::Error (Controller::*)(C, L, N);
  // Turns a member function into a route callback. The callback keeps a bare this, so the
  // controller must outlive its routes.
  auto on = [this](handler fn) -> ctlsdk::Dispatcher::NotificationFn {
    return [this, fn](C ctx, L log, N n) { return (this->*fn)(ctx, log, n); };
  };
  auto ackDeleted = [this](C ctx, L, N n) { return ackDeletedRequest(ctx, n); };
  // Every type this controller serves, whatever its filters of this start
  // deliver; a type added twice keeps its first route. A deletion comes
  // first whatever else a notification carries: a deleted request is never
  // started or answered, and ProcessChange must never see one.
  Routes()
      .OnTypeEvents(types_.ssRequestRType,
                    {.deleted =
                         [this](C ctx, L log, N n) {
                           log.Info("new storage space request");
                           return processStorageSpaceRequestDeleted(ctx, log, n);
                         },
                     .ready =
                         [this](C ctx, L log, N n) {
                           log.Info("new storage space request");
                           log.Info("new compute resources request");
                           return processStorageSpaceRequestReady(ctx, log, n);
                         },
                     .otherwise =
                         [this](C ctx, L log, N n) {
                           log.Info("new storage space request");
                           return ackUnhandledSpaceRequest(ctx, log, n);
                         }})
      .OnType(types_.ssAllocationRType, on(&Controller::processStorageSpaceAllocationChange))
      .OnTypeEvents(types_.indexRType, {.deleted = on(&Controller::handleBlobIndexDeleted),
                                        .ready = on(&Controller::handleBlobIndexReady),
                                        .field_got_error = on(&Controller::handleBlobIndexFieldGotError),
                                        .unexpected = "unexpected BlobIndex/Storage resource event",
                                        .on_unexpected = Unexpected::kFail})
      .OnTypeEvents(types_.blobUploadRType, {.deleted = on(&Controller::handleBlobUploadDeleted),
                                             .ready = on(&Controller::handleBlobUploadReady),
                                             .unexpected = "unexpected resource event",
                                             .on_unexpected = Unexpected::kFail})
      .OnTypeEvents(types_.wdCreateV1RType,
                    {.deleted = ackDeleted,
                     .otherwise = [this](C ctx, L log,
                                         N n) { return handleWorkdirCreateReady(ctx, log, n.ResourceID, &n, false); }})
      .OnTypeEvents(types_.wdCreateV2RType,
                    {.deleted = ackDeleted,
                     .otherwise = [this](C ctx, L log,
                                         N n) { return handleWorkdirCreateReady(ctx, log, n.ResourceID, &n, true); }})
      .OnTypeEvents(types_.wdFillRType,
                    {.deleted = on(&Controller::handleWorkdirFillDeleted),
                     .ready = [this](C ctx, L log, N n) { return handleWorkdirFillReady(ctx, log, n.ResourceID, &n); },
                     .unexpected = "unexpected event for WorkdirFill resource",
                     .on_unexpected = Unexpected::kPanic})
      .OnTypeEvents(types_.wdSaveRType,
                    {.deleted = ackDeleted,
                     .ready = [this](C ctx, L log, N n) { return handleWorkdirSaveReady(ctx, log, n.ResourceID, &n); },
                     .unexpected = "unexpected event for WorkdirSave resource",
                     .on_unexpected = Unexpected::kPanic})
      .OnTypeEvents(types_.wdRType, {.deleted = on(&Controller::handleWorkdirDeleted),
                                     .unexpected = "unexpected event for WorkingDirectory resource",
                                     .on_unexpected = Unexpected::kPanic})
      .OnType(kSharedBlobType, on(&Controller::processBlobChange))
      .OnTypeEvents(types_.blobRType, {.deleted = on(&Controller::handleStorageBlobDeleted),
                                       .created = on(&Controller::handleStorageBlobCreated),
                                       .unexpected = "unexpected Blob/Storage resource event",
                                       .on_unexpected = Unexpected::kFail})
      .OnTypeEvents(types_.streamWDType, {.deleted = on(&Controller::handleStreamWDDeleted),
                                          .unexpected = "unexpected resource event",
                                          .on_unexpected = Unexpected::kFail});
  // Unknown types are only acknowledged (the dispatcher's own answer).
}

// Gives the three index handlers the same error text for a transaction that can't be opened.
// Committing is left to fn: each handler ends its successful path with AckAndCommit().
kxerr::Error Controller::inBlobIndexTx(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                       const std::string& name,
                                       const std::function<kxerr::Error(qxapi::Tx&, const kxlog::Logger&)>& fn) {
  return inNamedTx(ctx, logger, name, "failed to open transaction for BlobIndex notification handle", fn);
}

kxerr::Error Controller::handleBlobIndexReady(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                              const qxapi::Notification& n) {
  logger.Info("new blob index request");
  return inBlobIndexTx(ctx, logger, "NewBlobIndex", [&](qxapi::Tx& tx, const kxlog::Logger& log) {
    // Both loggers are passed on: log for messages within the transaction, logger for the task,
    // which outlives it.
    return blobIndexReady(tx, logger, log, n);
  });
}

// Ends in one of three ways, each of which acknowledges the notification: the request needs
// nothing, a stored blob with the same hash answers it, or an index task is started.
kxerr::Error Controller::blobIndexReady(qxapi::Tx& tx, const kxlog::Logger& logger, const kxlog::Logger& log,
                                        const qxapi::Notification& n) {
  kinds::StateCheckResult skip = kinds::CheckResourceState(
      tx, n.ResourceID, true,
      {kinds::AssertResourceType(types_.indexRType, true),
       kinds::Or({ctlsdk::IsResourceBootstrapped(Type(), BootID()), &kinds::AllOutputsSet})});
  if (skip.err) {
    log.Error("failed to check if BlobIndex needs handling", kxlog::Err(skip.err));
    return skip.err;
  }
  if (skip.result) {
    log.Info("BlobIndex resource does not need handling from controller");
    // Acknowledged although there is nothing to do, so that the notification does not stay
    // pending.
    return qxapi::AckAndCommit(tx, &n);
  }

  auto read = kinds::GetBlobIndexV1(tx, n.ResourceID, skip.resource);
  if (!read) {
    log.Error("failed to read BlobIndex from Platform", kxlog::Err(read.error()));
    return read.error();
  }
  const kinds::BlobIndexV1& request = read->record;
  const kinds::BlobV1Data wanted{request.hash.Alg().ToOrigin(), kxjson::Hex(request.hash.Value())};
  // Looks the content up by algorithm and hash within the request's storage. A match answers the
  // request without reading the file at all.
  auto blob = kinds::FindStorageBlobV1(tx, request.StorageID, wanted);
  if (!blob) {
    log.Error("failed to check for StorageBlob existence", kxlog::Err(blob.error()));
    return blob.error();
  }
  if (*blob) {
    log.Info("existing StorageBlob for BlobIndex was found");
    // Set in the same transaction as the acknowledgement, so the answer and the acknowledgement
    // land together or not at all.
    tx.SetFieldToResource(request.IncarnationFieldID(), (*blob)->ID());
    return qxapi::AckAndCommit(tx, &n);
  }
  // The commit comes before the start. If it fails, the error is returned and no task runs for a
  // notification that was not acknowledged.
  if (kxerr::Error cerr = qxapi::AckAndCommit(tx, &n)) return cerr;
  indexTask(logger, request)->Start();
  return {};
}

kxerr::Error Controller::handleBlobIndexDeleted(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                const qxapi::Notification& n) {
  logger.Info("blob index request was deleted");
  return inBlobIndexTx(ctx, logger, "BlobIndexDelete", [&](qxapi::Tx& tx, const kxlog::Logger&) {
    // Stops the run without waiting for it; the run then removes its archived file through
    // indexCleanup(). A request with no task in the table is only acknowledged.
    if (auto task = IndexTask(n.ResourceID))
      task->Stop(kxerr::Newf("resource {} was deleted", kxfmt::Quote(n.ResourceID.String())));
    return qxapi::AckAndCommit(tx, &n);
  });
}

kxerr::Error Controller::handleBlobIndexFieldGotError(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                      const qxapi::Notification& n) {
  auto wrap = [](const kxerr::Error& e) {
    return kxerr::Wrapf(e, "failed to handle \"BlobIndex got error\" resource event");
  };
  logger.Info("blob index request got error");
  return wrap(inBlobIndexTx(ctx, logger, "BlobIndexFieldGotError", [&](qxapi::Tx& tx, const kxlog::Logger&) {
    if (n.FieldChanges) {
      auto it = n.FieldChanges->find("incarnation");
      if (it != n.FieldChanges->end()) {
        const qxapi::FieldChange& change = it->second;
        // Only the step from no error to an error counts. With no old value and a new one in error
        // the request is marked; if the old value was in error already, nothing is written again.
        const bool hadError = change.Old && change.Old->HasError();
        if (!hadError && change.New && change.New->HasError()) {
          // The request may have been deleted since the notification was sent. Then there is
          // nothing to mark, and the notification is still acknowledged.
          auto exists = tx.ResourceExists(n.ResourceID);
          if (!exists) return exists.error();
          if (*exists) tx.SetResourceError(n.ResourceID, change.New->Error);
        }
      }
    }
    return qxapi::AckAndCommit(tx, &n);
  }));
}

// ---- Index tasks

std::shared_ptr<taskIndex> Controller::indexTask(const kxlog::Logger& logger, const kinds::BlobIndexV1& request) {
  // Two nested contexts: the inner one carries the cancel with a cause that Stop() uses, the outer
  // one hangs on the controller's context. The run calls cancelParent on both of its ways out.
  auto [parent, cancelParent] = kxctx::WithDelay(Ctx(), cfg_.common.Timeouts->Stop);
  auto [ctx, cancel] = kxctx::WithCancelCause(parent);
  const std::string name = fmt::format("BlobIndex/{}[{}]", cfg_.service.ID, request.ID().String());
  const kxlog::Logger log = logger.Named("Index").With(kxlog::String("blobIndexID", request.ID().String()),
                                                         kxlog::String("indexPath", request.path));
  auto progress = std::make_shared<kxio::ProgressWriter>("Index", 0, 0);
  // Captures copies, because the handler's transaction and request record may be gone when a
  // thread gets to the run. It returns an empty error on both ways out: an index failure is
  // written to the resource, so Wait() tells that the run ended, not that it succeeded.
  auto run = [this, name, log, request, progress, cancelParent = cancelParent](const kxctx::Context& tctx) {
    const std::string dst = indexDstPath(request);
    log.Info("indexing file", kxlog::String("dstPath", dst));
    indexResult result = drv_->Index(tctx, progress, request, dst);
    // A cancelled run writes no result to the request; what it may have archived is queued for
    // removal.
    if (indexCleanup(result.Err, log, dst, "Task was cancelled", tctx)) {
      cancelParent();
      return kxerr::Error();
    }
    progress->Done(result.Err);
    // Not tied to the task's context: a result ready at the controller's
    // stop is still written, each attempt under the request timeout.
    qxapi::TryActionOpts o;
    o.Retry = {cfg_.common.Retry->Limit, cfg_.common.Retry->Delay, cfg_.common.Retry->Jitter};
    kxerr::Error err = qxapi::TryAction(kxctx::Context::Background(), o, [&](const kxctx::Context& actx, int attempt) {
      // The attempt works under actx. The task's context goes along only so that indexCleanup()
      // can judge errors and name the cause.
      return sendIndexResult(actx, name, log.With(qxapi::logfield::Attempt(attempt)), request, result, tctx);
    });
    // The request stays for the restore pass of a later start.
    if (err) log.Error("failed to set index result to BlobIndex resource", kxlog::Err(err));
    cancelParent();
    return kxerr::Error();
  };
  // Only this task's own entry goes: a newer task of the same request
  // keeps its place. The table is held weakly: it holds the task.
  auto ended = [weak = std::weak_ptr<indexTaskMap>(index_tasks_), id = request.ID()](const taskIndex& done) {
    auto tasks = weak.lock();
    if (!tasks) return;
    // One lock covers both the lookup and the removal, so no other task can take the entry in
    // between.
    tasks->Lock();
    auto [current, ok] = tasks->UGet(id);
    if (ok && current.get() == &done) tasks->UDel(id);
    tasks->Unlock();
  };
  auto task = std::make_shared<taskIndex>(name, index_threads_, ctx, cancel, progress, std::move(run), std::move(ended));
  // Entered in the table before the caller starts it. The other way round, a quick run could end
  // and find no entry to remove, and the finished task would then be added and stay.
  AddIndexTask(request.ID(), task);
  return task;
}

// Does nothing and returns false unless err counts as a cancellation. True means "this was a
// cancellation", not "a file was removed": with a passive storage or an empty path it only logs.
bool Controller::indexCleanup(const kxerr::Error& err, const kxlog::Logger& logger, const std::string& path,
                              const std::string& msg, const kxctx::Context& taskCtx) {
  if (!isCancellation(err, taskCtx)) return false;
  if (cfg::IsPassive(Meta().Mode) || path.empty()) {
    logger.Info(msg, kxlog::String("dstPath", path));
    return true;
  }
  // The log shows why the task was stopped, when its context knows, with the error's text wrapped
  // around it; otherwise the error itself.
  const kxerr::Error ctxCause = taskCtx.Done() ? taskCtx.Cause() : kxerr::Error();
  const kxlog::Logger log =
      logger.With(kxlog::NamedErr("cause", ctxCause ? kxerr::Wrap(ctxCause, err.Text()) : err));
  log.Debug("removing indexed file (index task cleanup)", kxlog::String("path", path));
  // On the index list too: a stop that cancels thousands of runs gives as
  // many removals, within the same bound.
  index_threads_.Go([drv = drv_, log, path] { safeRemoveItem(kxctx::Context::Background(), log, *drv, path); });
  log.Info(msg + ", indexed file was scheduled for removal", kxlog::String("dstPath", path));
  return true;
}

// One attempt to write the result; TryAction repeats it on an error. The request is read anew in
// this transaction, because another run may have answered it while this one was hashing.
kxerr::Error Controller::sendIndexResult(const kxctx::Context& ctx, const std::string& taskName,
                                         const kxlog::Logger& logger, const kinds::BlobIndexV1& request,
                                         const indexResult& result, const kxctx::Context& taskCtx) {
  auto [rctx, cancel] = kxctx::WithTimeout(ctx, cfg_.common.Timeouts->Request);
  AtExit cancelAtEnd{[&, &cancel = cancel] { cancel(); }};
  auto opened = qxapi::OpenTransaction(rctx, *qx_, taskName + "/SaveResult", true);
  if (!opened) {
    const kxerr::Error err = opened.error();
    logger.Error("failed to open transaction for result report", kxlog::Err(err));
    return err;
  }
  auto [tx, txID] = std::move(*opened);
  // Declared after cancelAtEnd and so run before it: the transaction is discarded while its
  // context is still live.
  AtExit discard{[&, &tx = tx] { tx->Discard(); }};
  const kxlog::Logger log = logger.With(Hex("tx_id", txID));
  kinds::StateCheckResult skip = kinds::CheckResourceState(
      *tx, request.ID(), true, {kinds::AssertResourceType(types_.indexRType, true), &kinds::DoneWithErrors});
  if (skip.err) {
    log.Error("failed to check if BlobIndex resource needs actions from controller", kxlog::Err(skip.err));
    return skip.err;
  }
  if (skip.result) {
    log.Info("BlobIndex resource does not need handling from controller");
    // An empty error, so the attempt counts as a success and is not repeated.
    return {};
  }
  auto read = kinds::GetBlobIndexV1(*tx, request.ID(), skip.resource);
  if (!read) {
    log.Error("failed to read BlobIndex resource from Platform", kxlog::Err(read.error()));
    return read.error();
  }
  // req is the state as of now, request the copy from when the task was made. Whether an answer is
  // already there must be read from req.
  const kinds::BlobIndexV1& req = read->record;
  // Only a file this task archived is its own to remove; an item indexed
  // where it lies belongs to whoever put it there.
  const std::string ownFile = indexDstPath(request).empty() ? "" : result.Meta.path;
  // Canceled is mixed in because indexCleanup() acts only on cancellations. Without it the spare
  // file would be left in the archive.
  const kxerr::Error concurrent =
      kxerr::Mixin(kxerr::New("index result was set to resource concurrently with current index"), kxctx::Canceled);
  auto cache = [&, &tx = tx](const qxapi::FieldID& field) {
    const auto period = cfg_.service.IndexCachePeriod;
    // A period of 1 ms or less turns caching off: 0 and 1 set nothing, 2 ms does.
    if (period > std::chrono::milliseconds(1)) tx->CacheSetToField(field, period);
  };
  const qxapi::FieldID incarnation = req.IncarnationFieldID();
  if (req.Incarnation.ID().IsEmpty()) {
    if (result.Err) return kinds::SendError(*tx, req.ID(), result.Err, nullptr);
    // Looked up again with the hash just computed: another request may have stored the same
    // content while this one was being indexed, and a second blob for it would be a duplicate.
    auto found = kinds::FindStorageBlobV1(*tx, req.StorageID, result.Data);
    if (!found) {
      log.Error("failed to check for existing StorageBlob", kxlog::Err(found.error()));
      return found.error();
    }
    kinds::StorageBlobV1 blob = found->value_or(kinds::StorageBlobV1{});
    if (!*found) {
      auto made = kinds::CreateStorageBlobV1(*tx, req.StorageID, cfg::IsActive(Meta().Mode), result.Data, result.Meta);
      if (!made) {
        log.Error("failed to create StorageBlob for BlobIndex result", kxlog::Err(made.error()));
        return made.error();
      }
      blob = *made;
    }
    // A blob found under another path means the content is already stored, so the request will
    // point to that blob and this task's own copy is spare. For an item indexed in place ownFile
    // is empty and the call only logs.
    if (blob.path != result.Meta.path)
      indexCleanup(concurrent, log, ownFile, "some other file was concurrently indexed to the same hash", taskCtx);
    tx->SetFieldToResource(incarnation, blob.ID());
    cache(incarnation);
    log.Debug("item index done", kxlog::String("incarnationID", blob.ID().String()),
              kxlog::String("itemPath", blob.path));
    return tx->Commit();
  }
  // The request already points to the very file this run produced, for instance after an earlier
  // attempt whose commit went through but was reported as failed. The file must stay, and only the
  // cache period is set.
  if (req.Incarnation.path == result.Meta.path) {
    cache(incarnation);
    log.Debug("item already was indexed", kxlog::String("incarnationID", req.Incarnation.ID().String()),
              kxlog::String("itemPath", req.Incarnation.path));
    return tx->Commit();
  }
  // The request was answered with a file at another path. That answer stands, and only this run's
  // own copy is queued for removal.
  indexCleanup(concurrent, log, ownFile,
               fmt::format("the same data is already stored in another path {}", kxfmt::Quote(req.Incarnation.path)),
               taskCtx);
  // Nothing was changed in this transaction, so it is left to the discard, and the empty error
  // ends the retries.
  return {};
}

}  // namespace orvane::datactl::storagectl
