/*
 * Runs one blob copy from start to finish on a thread of its own: init settles whether there is
 * work and under which item name, the driver moves the data, and sendResult writes the new blob or
 * the error to the copy's resource. The first two stop when the task is cancelled, while the
 * result is sent regardless. The item name is kept in the resource's metadata, so a restarted copy
 * goes on with the same item. Leftover items and open multipart uploads are removed by detached
 * threads, which hold their own copies of what they use.
 */
#include "controllers/datactl/transfer/task.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "controllers/datactl/shared/remove.h"
#include "qxapi/kinds/blob.h"
#include "qxapi/kinds/state_checks.h"
#include "qxapi/qxapi/logfield/logfield.h"
#include "qxapi/qxapi/readers.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/typed.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::datactl::transfer {
namespace {

qxapi::TryActionOpts retryOpts(const cfg::Common& ctl) {
  qxapi::TryActionOpts o;
  o.Retry = {ctl.Retry->Limit, ctl.Retry->Delay, ctl.Retry->Jitter};
  return o;
}

// Tells a stop from a failure. It works for stops with a cause of their own because Stop mixes
// Canceled into that cause.
bool isCanceled(const kxerr::Error& err) { return kxerr::Is(err, kxctx::Canceled); }

struct transferMetadata {
  std::string ItemName;
};

kx::Result<std::string> marshalMetadata(const transferMetadata& m) {
  try {
    return nlohmann::json{{"ItemName", m.ItemName}}.dump();
  } catch (const nlohmann::json::exception& e) {
    return kx::Err(kxerr::New(e.what()));  // an item name that is no valid UTF-8
  }
}

// Text that is not a JSON object is a permanent error, since reading it again gives the same text.
// An object without a string ItemName yields an empty name, which init treats as a copy not named
// yet.
kx::Result<transferMetadata> unmarshalMetadata(std::string_view data) {
  nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return kx::Err(qxapi::NewPermanentError(kxerr::New("failed to parse transfer metadata")));
  }
  auto it = j.find("ItemName");
  if (it == j.end() || !it->is_string()) return transferMetadata{};
  return transferMetadata{it->get<std::string>()};
}

// What is needed to abort a multipart upload after the task that opened it has gone. It is stored
// under kLeftUploadKey.
struct leftUpload {
  std::string ItemName, UploadID;
};

kx::Result<std::string> marshalLeftUpload(const leftUpload& u) {
  try {
    return nlohmann::json{{"ItemName", u.ItemName}, {"UploadID", u.UploadID}}.dump();
  } catch (const nlohmann::json::exception& e) {
    return kx::Err(kxerr::New(e.what()));  // an item name that is no valid UTF-8
  }
}

// Both fields must be present and be strings: an abort needs the pair, so half a record counts as
// unreadable.
std::optional<leftUpload> unmarshalLeftUpload(std::string_view data) {
  nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto item = j.find("ItemName"), id = j.find("UploadID");
  if (item == j.end() || id == j.end() || !item->is_string() || !id->is_string()) return std::nullopt;
  return leftUpload{item->get<std::string>(), id->get<std::string>()};
}

// Removes item with remove under a removal's back-off; whether it went.
bool removedWithBackoff(const kxlog::Logger& logger, const shared::RemoveItemFn& remove, const std::string& item) {
  // Holds the outcome of the latest try, so a failure followed by a success ends as true. It stays
  // false if remove is never called or keeps failing, and then the caller keeps its record.
  bool gone = false;
  shared::SafeRemoveItem(
      kxctx::Context::Background(), logger,
      [&](const std::string& path) {
        kxerr::Error err = remove(path);
        gone = !err;
        return err;
      },
      item);
  return gone;
}

// Deletes the copy's record of the upload it left open, once that is gone.
void forgetLeftUpload(const TaskEnv& env, const kxlog::Logger& logger, qxapi::ResourceID copy) {
  // A failure here is only logged. The record then outlives the upload, and a later start that
  // finds it will try the abort again.
  kxerr::Error err =
      qxapi::TryAction(kxctx::Context::Background(), retryOpts(env.Ctl), [&](const kxctx::Context& actx, int) {
        // The timeout is made inside the action, so each try gets the full request limit and not
        // what an earlier one left over.
        auto [ctx, cancel] = kxctx::WithTimeout(actx, env.Ctl.Timeouts->Request);
        auto opened =
            qxapi::OpenTransaction(ctx, *env.Qx, fmt::format("Transfer({}).forgetUpload", copy.String()), true);
        if (!opened) {
          cancel();
          return opened.error();
        }
        auto [tx, txID] = std::move(*opened);
        tx->ResourceKeyValueDelete(copy, std::string(kLeftUploadKey));
        // Commit runs under ctx, so cancel has to come after it.
        kxerr::Error cerr = tx->Commit();
        cancel();
        return cerr;
      });
  if (err) logger.Warn("failed to delete the record of an aborted multipart upload", kxlog::Err(err));
}

}  // namespace

// Closes and logs, and passes a close error on only when *replaceIfNil holds none: the first
// failure is the one that explains the copy. A null pointer means the error is just logged. For a
// written file the close matters, as it can be the first to report a failed write.
void closeAndLog(kxio::Closer& closer, kxerr::Error* replaceIfNil, const kxlog::Logger& logger,
                 std::string_view message) {
  kxerr::Error err = closer.Close();
  if (!err) return;
  if (replaceIfNil != nullptr && !*replaceIfNil) *replaceIfNil = err;
  logger.Error(message, kxlog::Err(err));
}

void safeRemoveItem(const std::shared_ptr<transferDriver>& drv, const kxlog::Logger& logger,
                    const std::string& item) {
  shared::SafeRemoveItem(kxctx::Context::Background(), logger,
                         [&](const std::string& path) { return drv->Remove(logger, path); }, item);
}

// Returns at once and works on a detached thread, so drv and env are taken by value. A record that
// can't be parsed is logged and left in place, because without the upload ID there is nothing to
// abort.
void abortLeftUpload(std::shared_ptr<transferDriver> drv, const TaskEnv& env, const kxlog::Logger& logger,
                     qxapi::ResourceID copy, const std::string& record) {
  const std::optional<leftUpload> left = unmarshalLeftUpload(record);
  if (!left) {
    logger.Error("failed to parse the record of a multipart upload left open", kxlog::String("record", record));
    return;
  }
  std::thread([drv = std::move(drv), env, log = logger, copy, left = *left] {
    log.Info("aborting multipart upload left open by a failed copy", kxlog::String("itemName", left.ItemName),
             kxlog::String("uploadID", left.UploadID));
    // By its id alone: the name may be another copy's by now.
    auto abort = [&](const std::string& item) { return drv->AbortUpload(log, item, left.UploadID); };
    if (removedWithBackoff(log, abort, left.ItemName)) forgetLeftUpload(env, log, copy);
  }).detach();
}

std::shared_ptr<taskTransfer> newTaskTransfer(TaskEnv env, const kxlog::Logger& logger,
                                              std::shared_ptr<kxio::ProgressWriter> progress,
                                              std::shared_ptr<transferDriver> drv,
                                              kinds::BlobCopyV1 blobCopy) {
  return std::make_shared<taskTransfer>(std::move(env), logger, std::move(progress), std::move(drv),
                                        std::move(blobCopy));
}

// Members are initialised in the order the class declares them, not in the order written here.
// logger_ and task_name_ read blobCopy, and task_name_ reads env_, so blob_copy_, which moves
// blobCopy away, must stay declared after both, and env_ before task_name_.
taskTransfer::taskTransfer(TaskEnv env, const kxlog::Logger& logger,
                           std::shared_ptr<kxio::ProgressWriter> progress,
                           std::shared_ptr<transferDriver> drv, kinds::BlobCopyV1 blobCopy)
    : Progress(std::move(progress)),
      env_(std::move(env)),
      logger_(logger.Named("Transfer")
                  .With(kxlog::String("blobCopyID", blobCopy.ID().String()),
                        kxlog::String("sourceID", blobCopy.Source.ID().String()),
                        kxlog::String("sourceItem", blobCopy.Source.path),
                        kxlog::String("srcStorage", blobCopy.SrcStorageID()),
                        kxlog::String("dstStorage", blobCopy.DstStorageID()))),
      task_name_(fmt::format("{}({})", env_.copy_type.Name, blobCopy.ID().String())),
      drv_(std::move(drv)),
      blob_copy_(std::move(blobCopy)) {
  std::tie(ctx_, cancel_) = kxctx::WithCancelCause(kxctx::Context::Background());
}

// A running copy holds a reference to the task, so this can't cut one short; it releases the
// context.
taskTransfer::~taskTransfer() { cancel_({}); }

// May be called once: the atomic exchange lets a single caller through even when two race, and
// later calls only log a warning. The task must be owned by a shared_ptr, as newTaskTransfer makes
// it, or shared_from_this throws.
void taskTransfer::Start() {
  if (started_.exchange(true)) {
    logger_.Warn("attempt to start the same transfer task twice!");
    return;
  }
  // The run keeps the task alive: nobody has to hold it until it ends.
  std::thread([self = shared_from_this()] { self->run(); }).detach();
}

// Only asks for the stop and returns; Wait tells when the run has ended. The mixed-in Canceled
// makes errors that carry the cause pass isCanceled, so run cleans up instead of reporting a
// failed copy.
void taskTransfer::Stop(kxerr::Error cause) {
  cancel_(cause ? kxerr::Mixin(cause, kxctx::Canceled) : kxerr::Error());
}

kxerr::Error taskTransfer::Wait(const kxctx::Context& ctx) {
  // Wakes the waiter when the caller's context ends. Taking mu_ keeps the notification from
  // falling between the waiter's test and its sleep. It is registered before the lock below is
  // taken, so a callback that runs at once can't deadlock on it.
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_ || ctx.Done(); });
  // A finished task wins over a context that ended at the same time.
  if (done_) return {};
  return kxerr::Wrapf(ctx.Err(), "failed to wait for {} task finish", kxfmt::Quote(task_name_));
}

std::string taskTransfer::txName(std::string_view step) const {
  return fmt::format("Transfer({}).{}", blob_copy_.ID().String(), step);
}

// An empty uploadID means only the item has to go. Otherwise the abort and the removal count as
// one step: if either fails, both are tried again, and the upload's record is deleted only after
// both have succeeded in the same try.
void taskTransfer::removeInBackground(const std::string& item, const std::string& uploadID) {
  if (uploadID.empty()) {
    std::thread([drv = drv_, log = logger_, item] { safeRemoveItem(drv, log, item); }).detach();
    return;
  }
  std::thread([drv = drv_, env = env_, log = logger_, copy = blob_copy_.ID(), item, uploadID] {
    auto remove = [&](const std::string& path) -> kxerr::Error {
      if (kxerr::Error err = drv->AbortUpload(log, path, uploadID)) return err;
      return drv->Remove(log, path);
    };
    if (removedWithBackoff(log, remove, item)) forgetLeftUpload(env, log, copy);
  }).detach();
}

// Every way out goes through finish, which sets done_ under mu_ before it notifies; a return
// without it would leave Wait blocked until its context ends.
void taskTransfer::run() {
  logger_.Debug("starting transfer task");
  auto finish = [this] {
    logger_.Debug("transfer task finished");
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  };
  const qxapi::TryActionOpts opts = retryOpts(env_.Ctl);
  // Kept outside the action because the code below needs the last attempt's result even when it
  // failed: its item tells cleanup what to remove.
  InitResult started;
  kxerr::Error err = qxapi::TryAction(ctx_, opts, [&](const kxctx::Context& actx, int attempt) {
    started = init(actx, attempt);
    return started.err;
  });
  if (err) {
    if (isCanceled(err)) {
      cleanup(err, logger_, started.item);
      return finish();
    }
    // The request stays unanswered for the restore of the next start; the
    // progress must not report a copy that never ran as a success.
    logger_.Error("failed to init BlobCopy action", kxlog::Err(err));
    Progress->Done(err);
    return finish();
  }
  if (started.done) {
    logger_.Debug("transfer is considered as 'done' by init function. Interrupting task.");
    Progress->Done({});
    return finish();
  }
  logger_.Info("Transfering data between storages", kxlog::String("targetItem", started.item));
  kxerr::Error transferErr = drv_->Transfer(ctx_, logger_, Progress, blob_copy_, started.item);
  // A stopped copy writes nothing to the resource: the request stays open and the stored item name
  // stays with it. Other failures go on to sendResult, which may still find the blob already in
  // the destination.
  if (transferErr && isCanceled(transferErr)) {
    cleanup(transferErr, logger_, started.item);
    return finish();
  }
  if (transferErr) logger_.Error("failed to transfer data between storages", kxlog::Err(transferErr));
  // Asked before the result's transaction opens: the source may be a store
  // that takes its time, and the transaction has a short limit of its own.
  std::optional<kx::Result<bool>> sourceValid;
  // Filled exactly when the transfer failed, which is what lets sendResult dereference it in that
  // branch.
  if (transferErr) sourceValid.emplace(drv_->SourceIsValid(kxctx::Context::Background(), logger_, blob_copy_));
  // A stop no longer interrupts the answer: the copy is there.
  err = qxapi::TryAction(kxctx::Context::Background(), opts,
                         [&](const kxctx::Context& actx, int attempt) {
                           return sendResult(actx, attempt, started.item, transferErr, sourceValid);
                         });
  if (err) {
    logger_.Error("failed to send result to BlobCopy resource", kxlog::Err(err));
    Progress->Done(err);
  }
  Progress->Done({});
  finish();
}

// Runs step in a fresh transaction under the request timeout. The step must commit by itself what
// it wants kept, since anything uncommitted is dropped by the Discard at the end. Errors from step
// are logged here and returned for the caller's retry.
taskTransfer::InitResult taskTransfer::inInitTx(const kxctx::Context& actx, const kxlog::Logger& logger,
                                                const std::function<InitResult(qxapi::Tx&, const kxlog::Logger&)>& step) {
  auto [ctx, cancel] = kxctx::WithTimeout(actx, env_.Ctl.Timeouts->Request);
  auto opened = qxapi::OpenTransaction(ctx, *env_.Qx, txName("init"), true);
  if (!opened) {
    const kxerr::Error oerr = opened.error();
    cancel();
    logger.Error("failed to open transaction for BlobCopy check", kxlog::Err(oerr));
    return {false, "", kxerr::Wrap(oerr, "failed to open transaction for BlobCopy check")};
  }
  auto [tx, txID] = std::move(*opened);
  const kxlog::Logger log = logger.With(qxapi::logfield::Hex("tx_id", txID));
  InitResult r = step(*tx, log);
  if (r.err) {
    log.Error("failed to init transfer", kxlog::Bool("isDone", r.done), kxlog::String("itemName", r.item),
              kxlog::Err(r.err));
  } else if (!r.needs_name) {
    log.Debug("transfer init done", kxlog::Bool("isDone", r.done), kxlog::String("itemName", r.item));
  }
  tx->Discard();
  cancel();
  return r;
}

// Works in two phases. The first transaction answers at once if the copy is settled, already
// present or already named, and otherwise sets needs_name. The driver is then asked for a name,
// and a second transaction stores it. The name is committed before any data moves, so a restart
// can find the item again.
taskTransfer::InitResult taskTransfer::init(const kxctx::Context& actx, int attempt) {
  const kxlog::Logger logger = logger_.With(kxlog::Int("attempt", attempt));
  InitResult r = inInitTx(actx, logger, [&](qxapi::Tx& tx, const kxlog::Logger& log) -> InitResult {
    log.Debug("initializing transfer");
    const qxapi::ResourceID id = blob_copy_.ID();
    kinds::StateCheckResult state = kinds::CheckResourceState(
        tx, id, true, {kinds::AssertResourceType(env_.copy_type, true), &kinds::AllOutputsSet});
    kxerr::Error err = state.err;
    if (state.resource) {
      auto read = kinds::ReadBlobCopyV1(tx, *state.resource);
      if (read) {
        // Refreshed from the resource, so the later steps and sendResult work on its current state
        // and not on what the constructor was given.
        blob_copy_ = *read;
      } else {
        err = kxerr::Join(err, read.error());
      }
    }
    if (err && kxerr::Is(err, qxapi::ErrPermanent)) {
      log.Error("got permanent error when loading BlobCopy resource", kxlog::Err(err));
      // The true counts only if sendError succeeds: run looks at the error first, so an answer
      // that could not be written is handled as a failed init and not as a finished one.
      return {true, "", sendError(tx, err)};
    }
    if (err)
      return {false, "",
              kxerr::Wrap(err, "can't check BlobCopy resource before starting transfer")};
    // Already answered, so there is nothing to copy or write.
    if (state.result) return {true, "", {}};

    auto found = tryGetExistingIncarnation(tx, log);
    if (!found) {
      if (kxerr::Is(found.error(), qxapi::ErrPermanent)) {
        log.Error("got permanent error when looking for existing incarnation", kxlog::Err(found.error()));
        return {true, "", sendError(tx, found.error())};
      }
      return {false, "", found.error()};
    }
    if (found->found) {
      // Makes the progress show a full copy. With a total of 500 bytes the written count becomes
      // 500, although none were moved now.
      Progress->SetBytesWritten(Progress->Progress().TotalSize);
      log.Info("found existing incarnation of blob in target storage");
      return {true, found->blob.path, sendIncarnation(tx, found->blob)};
    }

    auto stored =
        qxapi::GetMetadataOptional(tx, id, std::string(kTransferMetadataKey), unmarshalMetadata);
    if (!stored) {
      log.Error("failed to get BlobCopy metadata", kxlog::Err(stored.error()));
      return {false, "", stored.error()};
    }
    const transferMetadata meta = stored->value_or(transferMetadata{});
    if (!meta.ItemName.empty()) {
      log.Info("itemName for BlobCopy was already generated", kxlog::String("itemName", meta.ItemName));
      // The same name as on an earlier start, so a driver that appends can go on from what is
      // already there.
      return {false, meta.ItemName, tx.Commit()};
    }
    return {.needs_name = true};
  });
  if (!r.needs_name) return r;
  // Named with no transaction open: the destination may be a store that
  // takes its time, and the name is stored in a transaction of its own.
  const kx::Result<std::string> name = drv_->ItemName(ctx_, logger, blob_copy_);
  return inInitTx(actx, logger, [&](qxapi::Tx& tx, const kxlog::Logger& log) -> InitResult {
    // A failed naming is handled in here because the error needs an open transaction to be written
    // to the resource.
    if (!name) {
      log.Error("failed to find free item name in destination storage", kxlog::Err(name.error()));
      return {true, "",
              sendError(tx, kxerr::Wrap(name.error(), "failed to find free item name in destination storage"))};
    }
    const transferMetadata record{*name};
    if (kxerr::Error serr = qxapi::SetMetadata(tx, blob_copy_.ID(), std::string(kTransferMetadataKey),
                                               [&] { return marshalMetadata(record); })) {
      log.Error("failed to serialize BlobCopy metadata", kxlog::Err(serr));
      return {true, "", sendError(tx, kxerr::Wrap(serr, "failed to serialize BlobCopy metadata"))};
    }
    // A failed commit may still have taken effect. The retry begins with the first transaction
    // again, so it either finds this name stored or asks for a new one.
    if (kxerr::Error cerr = tx.Commit())
      return {false, *name, kxerr::Wrap(cerr, "failed to update BlobCopy metadata")};
    return {false, *name, {}};
  });
}

// May run several times for one transfer, so it can't assume that an earlier attempt left nothing
// behind. It reads the resource again, looks for an existing blob, and only then reports the error
// or creates the blob. An empty return ends the retries, also where nothing was written.
kxerr::Error taskTransfer::sendResult(const kxctx::Context& actx, int attempt, const std::string& item,
                                      const kxerr::Error& transferErr,
                                      const std::optional<kx::Result<bool>>& sourceValid) {
  kxlog::Logger log = logger_.With(kxlog::Int("attempt", attempt));
  auto [ctx, cancel] = kxctx::WithTimeout(actx, env_.Ctl.Timeouts->Request);
  auto opened = qxapi::OpenTransaction(ctx, *env_.Qx, txName("result"), true);
  if (!opened) {
    const kxerr::Error oerr = opened.error();
    cancel();
    log.Error("failed to open transaction for BlobCopy check", kxlog::Err(oerr));
    return kxerr::Wrap(oerr, "failed to open transaction for BlobCopy send result");
  }
  auto [tx, txID] = std::move(*opened);
  log = log.With(qxapi::logfield::Hex("tx_id", txID));
  // A lambda, so that each early return still passes the Discard and cancel below. The explicit
  // capture of tx is there because it is a structured binding.
  kxerr::Error result = [&, &tx = tx]() -> kxerr::Error {
    const qxapi::ResourceID id = blob_copy_.ID();
    auto got = tx->GetStruct(id, true);
    // Nobody is left to answer when the resource is gone or marked deleted: the item is removed,
    // and success is returned since a retry would change nothing.
    if ((!got && kxerr::Is(got.error(), qxapi::ErrResourceDoesNotExist)) ||
        (got && !qxapi::IsZeroTime(got->Info().DeletedTime))) {
      removeInBackground(item);
      Progress->Done(kxerr::New("BlobCopy resource was deleted"));
      return {};
    }
    kxerr::Error err = got ? kxerr::Error() : got.error();
    if (got) {
      auto read = kinds::ReadBlobCopyV1(*tx, *got);
      if (read) {
        blob_copy_ = *read;
      } else {
        err = read.error();
      }
    }
    if (err && kxerr::Is(err, qxapi::ErrPermanent)) {
      log.Error("got permanent error when loading BlobCopy", kxlog::Err(err));
      return sendError(*tx, err);
    }
    if (err) {
      log.Error("failed to check BlobCopy resource state before sending result", kxlog::Err(err));
      return kxerr::Wrap(err, "failed to check BlobCopy resource state");
    }
    // Asked again after the transfer, because another copy may have stored the same blob
    // meanwhile. This comes before transferErr is looked at, so a failed transfer still succeeds
    // when the data is there.
    auto found = tryGetExistingIncarnation(*tx, log);
    if (!found) {
      if (kxerr::Is(found.error(), qxapi::ErrPermanent)) {
        log.Error("got permanent error when looking for existing incarnation", kxlog::Err(found.error()));
        return sendError(*tx, found.error());
      }
      log.Error("failed to look for existing incarnation", kxlog::Err(found.error()));
      return found.error();
    }
    const kinds::StateCheckResult answered = kinds::AllOutputsSet(*tx, id, *got);
    if (answered.err) return answered.err;
    if (answered.result) {
      if (found->found && found->blob.path != item) removeInBackground(item);
      Progress->Done({});
      return {};
    }
    if (found->found) {
      if (kxerr::Error serr = sendIncarnation(*tx, found->blob)) return serr;
      // The paths match when an earlier attempt's commit went through but was reported as failed:
      // the blob found is then this copy's own, and removing the item would destroy it. With
      // another path the item is a spare. The answer is sent first, so a failed send removes
      // nothing.
      if (found->blob.path != item) removeInBackground(item);
      Progress->Done({});
      return {};
    }
    if (transferErr) {
      kxerr::Error resultErr = transferErr;
      const kx::Result<bool>& valid = *sourceValid;
      // A check that itself failed proves nothing about the data, so its error is only added to
      // the transfer's and the source is not marked.
      if (!valid) {
        resultErr = kxerr::Join(transferErr,
                                kxerr::Wrap(valid.error(), "failed to check data source after transfer failure"));
      } else if (!*valid) {
        const kxerr::Error broken =
            kxerr::Newf("transfer: data {} in source storage {} seems to be broken",
                        kxfmt::Quote(blob_copy_.Source.path), kxfmt::Quote(blob_copy_.SrcStorageID()));
        // Written in the same transaction as the copy's own error, so the commit in sendError
        // makes both visible together. A failure to mark the source is joined to the reported
        // error.
        kxerr::Error setErr = qxapi::SetErrorToResource(*tx, blob_copy_.Source.ID(), broken);
        resultErr = kxerr::Join(transferErr, broken, setErr);
      }
      // The upload left open is recorded with the error, so that a later
      // start aborts it when the removal below never gets through.
      const std::string upload = drv_->OpenUpload();
      if (!upload.empty()) {
        // If the item name can't be written as JSON the record is skipped, but the removal below
        // still runs with the upload ID.
        if (auto record = marshalLeftUpload({item, upload}))
          tx->ResourceKeyValueSet(blob_copy_.ID(), std::string(kLeftUploadKey), *record);
      }
      removeInBackground(item, upload);
      Progress->Done(resultErr);
      return sendError(*tx, resultErr);
    }
    kinds::StorageBlobV1Metadata meta;
    meta.path = item;
    // The size comes from the source blob's record, not from a count of the bytes written.
    meta.size_bytes = blob_copy_.Source.size_bytes;
    meta.extension = blob_copy_.Source.extension;
    auto made = kinds::CreateStorageBlobV1(*tx, env_.DstStorageID, false, blob_copy_.Source, meta);
    if (!made) {
      if (kxerr::Is(made.error(), qxapi::ErrPermanent)) {
        log.Error("cannot create storage blob for BlobCopy/incarnation because of permanent error",
                  kxlog::Err(made.error()));
        return sendError(*tx, made.error());
      }
      log.Error("failed to create storage blob for incarnation", kxlog::Err(made.error()));
      return made.error();
    }
    // The blob is created and the field set in one transaction, so no reader sees a stored blob
    // the copy does not point to.
    return sendIncarnation(*tx, *made);
  }();
  tx->Discard();
  cancel();
  return result;
}

// Looks in the destination storage for the blob of the current source. When found is false the
// blob is an empty default and must not be used. Errors keep their cause, so callers can still
// test for ErrPermanent.
kx::Result<taskTransfer::Existing> taskTransfer::tryGetExistingIncarnation(
    qxapi::Tx& tx, const kxlog::Logger& logger) {
  const kinds::BlobV1Data& data = blob_copy_.Source;
  auto blob = kinds::FindStorageBlobV1(tx, env_.DstStorageID, data);
  if (!blob) {
    logger.Error("failed to check if data exists in target storage", kxlog::Err(blob.error()));
    return kx::Err(
        kxerr::Wrapf(blob.error(), "failed to check if data exists in storage {}", kxfmt::Quote(env_.DstStorageID)));
  }
  return Existing{blob->has_value(), blob->value_or(kinds::StorageBlobV1{})};
}

kxerr::Error taskTransfer::sendIncarnation(qxapi::Tx& tx, const kinds::StorageBlobV1& blob) {
  const qxapi::FieldID field = blob_copy_.IncarnationFieldID();
  tx.SetFieldToResource(field, blob.ID());
  // A period of zero or less turns the caching of the field off.
  if (env_.IndexCachePeriod > std::chrono::nanoseconds(0)) tx.CacheSetToField(field, env_.IndexCachePeriod);
  return qxapi::AckAndCommit(tx, nullptr);
}

// Ends the progress with err, then writes it to the resource and commits, along with whatever else
// tx holds. What it returns tells how the write went, not what err was. The commit is skipped when
// the write failed, so that first error is the one returned.
kxerr::Error taskTransfer::sendError(qxapi::Tx& tx, const kxerr::Error& err) {
  Progress->Done(err);
  kxerr::Error werr = qxapi::SendError(tx, blob_copy_.ID(), err);
  if (!werr) werr = tx.Commit();
  return kxerr::Wrap(werr, "failed to set resource error");
}

// Ends the progress of a stopped task without touching the resource. The reported text joins the
// error and the stop's cause, as in "canceled: shutting down". An empty item means the stop came
// before a name was known, so there is nothing to remove.
void taskTransfer::cleanup(const kxerr::Error& err, const kxlog::Logger& logger, const std::string& item) {
  const kxerr::Error combined = kxerr::Newf("{}: {}", err, ctx_.Cause());
  Progress->Done(combined);
  const kxlog::Logger log = logger.With(kxlog::NamedErr("cause", combined));
  if (item.empty()) {
    log.Info("Transfer task was interrupted");
    return;
  }
  log.Debug("removing partially-transferred file (copy task cleanup)");
  removeInBackground(item);
  log.Info("Transfer task was interrupted, intermediate file was scheduled for removal");
}

}  // namespace orvane::datactl::transfer
