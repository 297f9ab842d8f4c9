// The life of an Active storage's blobs: a blob marked for upload is copied
// to the primary storage (at once, or when it is deleted), and the item of a
// deleted blob that needs no copy is removed by a task on "Manage".
#include <atomic>
#include <thread>

#include "controllers/datactl/shared/incarnation.h"
#include "controllers/datactl/storagectl/controller_impl.h"
#include "controllers/shared/ctlsdk/tasks/tasks.h"
#include "qxapi/kinds/blob.h"
#include "qxapi/kinds/blob_copy.h"
#include "qxapi/qxapi/logfield/logfield.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/typed.h"
#include "util/queue/queue.h"

namespace orvane::datactl::storagectl {
namespace {

using qxapi::logfield::Hex;

// The key under which a storage blob and the shared blob of the same data meet. Both record types
// are passed here, and only hash origin and hash value go in, so storage, path and size play no
// part.
std::pair<std::string, std::string> dataKey(const kinds::BlobV1Data& d) {
  return {d.hash_origin, d.hash_value.String()};
}

// Removes one storage blob's item, once.
class removeBlobData final : public ctlsdk::tasks::SimpleTask {
 public:
  // The logger reads blob.id before blob is moved from: members are initialised in declaration
  // order, and logger_ stands before blob_. Swapping the two fields would read a moved-from id.
  removeBlobData(kxlog::Logger logger, std::shared_ptr<remover> drv, kinds::StorageBlobV1 blob)
      : logger_(logger.Named("removeDataTask").With(kxlog::String("storageBlobID", blob.id.String()))),
        blob_(std::move(blob)),
        drv_(std::move(drv)) {
    std::tie(ctx_, cancel_) = kxctx::WithCancelCause(kxctx::Context::Background());
  }
  ~removeBlobData() override {
    // Cancel first, so that a removal that heeds its context ends sooner, then join: the thread
    // works on this object's members and must be over before they are destroyed.
    cancel_(kxctx::Canceled);
    if (thread_.joinable()) thread_.join();
  }
  std::string Name() const override { return "RemoveBlobData(" + blob_.id.String() + ")"; }
  void Start() override {
    bool expected = false;
    // Only the caller that flips started_ from false to true launches the thread; a later Start
    // returns here.
    if (!started_.compare_exchange_strong(expected, true)) return;
    thread_ = std::jthread([this] {
      logger_.Debug("removing storage blob data", kxlog::String("path", blob_.path));
      safeRemoveItem(ctx_, logger_, *drv_, blob_.path);
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_all();
    });
  }
  void Stop(kxerr::Error cause) override { cancel_(cause ? cause : kxctx::Canceled); }
  // Tells that the attempt is over, not how it went: done_ is set after the removal whatever came
  // of it. On a task that was never started done_ stays false, so only the end of ctx can finish
  // the wait.
  kxerr::Error Wait(const kxctx::Context& ctx) override {
    std::unique_lock lock(mu_);
    while (!done_) {
      if (ctx.Done()) return ctx.Err();
      // A cancelled ctx does not signal cv_, so the wait is cut into slices of 20 ms: completion
      // wakes it at once, cancellation is noticed about one slice later.
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return {};
  }

 private:
  const kxlog::Logger logger_;
  const kinds::StorageBlobV1 blob_;
  const std::shared_ptr<remover> drv_;
  kxctx::Context ctx_;
  kxctx::CancelCauseFunc cancel_;
  std::atomic<bool> started_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
  std::jthread thread_;
};

}  // namespace

std::shared_ptr<ctlsdk::tasks::SimpleTask> TaskRemoveBlobData(const kxlog::Logger& logger,
                                                              std::shared_ptr<remover> drv,
                                                              const kinds::StorageBlobV1& blob) {
  return std::make_shared<removeBlobData>(logger, std::move(drv), blob);
}

void Controller::removeFromStorage(const kinds::StorageBlobV1& blob) {
  queue_->MustAddTask(ctlsdk::tasks::WrapSimple(TaskRemoveBlobData(logger_, drv_, blob)));
}

// Runs fn in one writable transaction bounded by the request timeout. fn has to commit by itself,
// as the handlers do through AckAndCommit; when it returns an error halfway, the Discard below
// drops its changes.
kxerr::Error Controller::inTransferTx(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                      const std::function<kxerr::Error(qxapi::Tx&, const kxlog::Logger&)>& fn) {
  auto [rctx, cancel] = kxctx::WithTimeout(ctx, cfg_.common.Timeouts->Request);
  auto opened = qxapi::OpenTransaction(rctx, *qx_, "Transfer", true);
  if (!opened) {
    const kxerr::Error err = opened.error();
    logger.Error("failed to open transaction for file transfer request processing", kxlog::Err(err));
    cancel();
    return err;
  }
  auto [tx, txID] = std::move(*opened);
  kxerr::Error out = fn(*tx, logger.With(Hex("tx_id", txID)));
  tx->Discard();
  cancel();
  return out;
}

// Requests the copy within tx and leaves the commit to the caller. False means that the shared
// blob's data already lies in the primary and nothing was changed; true means that a copy was
// requested and the shared blob now points to its result.
kx::Result<bool> Controller::startUpload(qxapi::Tx& tx, const kxlog::Logger& logger, const kinds::BlobV1& blob,
                                         const kinds::StorageBlobV1& storageBlob) {
  const std::string primary = main_cfg_.PrimaryID();
  if (primary.empty()) kxerr::Raise(kxerr::New("wrong configuration: no primary storage"));
  if (blob.IncarnationStorage == primary) {
    logger.Debug("Blob data already is stored in primary storage");
    return false;
  }
  kinds::StorageBlobV1 source = storageBlob;
  auto fail = [&](const kxerr::Error& cause) {
    logger.Error("failed to re-create Blob/Storage in Platform for automatic upload");
    return kx::Result<bool>(
        kx::Err(kxerr::Wrap(cause, "failed to create copy of Blob/Storage for automatic upload before delete")));
  };
  if (storageBlob.is_deleted) {
    // Stands for the deleted blob while the copy runs: it keeps the item in
    // place and referenced; without the flag, its own deletion removes it.
    auto again = kinds::CreateStorageBlobV1(tx, storageBlob.StorageID, false, storageBlob,
                                            static_cast<const kinds::StorageBlobV1Metadata&>(storageBlob));
    if (!again) return fail(again.error());
    // The copy must refer to the re-created blob, not to the deleted one that the event named.
    source = *again;
  }
  auto copy = kinds::CreateBlobCopyV1(tx, source.StorageID, primary, source.id.Ref(), {});
  if (!copy) return fail(copy.error());
  // The shared blob is pointed at the copy's "incarnation" output before any data has moved, in
  // the same transaction as the request, so neither change is committed without the other.
  shared::ReplaceIncarnation(tx, primary, copy->ID().FieldID("incarnation").Ref(), blob);
  return true;
}

// Either requests the copy in tx or, when no shared blob exists yet, stores the data's key so that
// processBlobChange can request it later. For an unmarked blob, or in another mode, it does
// nothing and returns no error.
kxerr::Error Controller::uploadImmediately(qxapi::Tx& tx, const kxlog::Logger& logger,
                                           const kinds::StorageBlobV1& storageBlob) {
  const cfg::StorageMeta meta = Meta();
  if (!cfg::IsActive(meta.Mode) || !cfg::IsImmediately(meta.Upload) || !storageBlob.UploadToPrimary) return {};
  auto blob = kinds::FindBlobV1(tx, storageBlob);
  if (!blob) {
    logger.Error("failed to find Blob in Platform", kxlog::Err(blob.error()));
    return blob.error();
  }
  if (*blob) {
    auto started = startUpload(tx, logger, **blob, storageBlob);
    return started ? kxerr::Error() : started.error();
  }
  logger.Debug("Blob does not exist in Platform. Add a waiter for it to trigger upload later");
  // The waiter lives in memory, outside tx: discarding the transaction does not take it back.
  waiting_for_upload_.insert(dataKey(storageBlob));
  return {};
}

// Tells handleStorageBlobDeleted what becomes of the item: true means that a copy still needs it,
// false that it can be removed. False covers another mode, an unmarked blob, a missing shared blob
// and data already in the primary.
kx::Result<bool> Controller::uploadOnDelete(qxapi::Tx& tx, const kxlog::Logger& logger,
                                            const kinds::StorageBlobV1& storageBlob) {
  const cfg::StorageMeta meta = Meta();
  if (!cfg::IsActive(meta.Mode) || !cfg::IsOnDelete(meta.Upload) || !storageBlob.UploadToPrimary) return false;
  auto blob = kinds::FindBlobV1(tx, storageBlob);
  if (!blob) {
    logger.Error("failed to find Blob in Platform", kxlog::Err(blob.error()));
    return kx::Err(blob.error());
  }
  if (!*blob) {
    logger.Debug("Blob does not exist in Platform. No need to upload data to primary");
    return false;
  }
  return startUpload(tx, logger, **blob, storageBlob);
}

// The second half of the wait begun in uploadImmediately. For example, a marked storage blob with
// hash bb arrives first and its key is stored; when the shared blob with hash bb is created, the
// key is found here and the copy requested.
kxerr::Error Controller::processBlobChange(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                           const qxapi::Notification& n) {
  logger.Info("new blob found, checking for waiters");
  // Set only after a successful commit. Erasing the key earlier would lose the waiter if the
  // commit failed, and the same event, handled again, would be skipped as not watched.
  bool drop = false;
  std::pair<std::string, std::string> key;
  kxerr::Error err = inTransferTx(ctx, logger, [&](qxapi::Tx& tx, const kxlog::Logger& log) -> kxerr::Error {
    // A deletion is never a creation, whatever else it carries.
    if (n.ResourceDeleted || !n.ResourceCreated) {
      log.Debug("notification skipped: not 'Created' Blob event");
      return qxapi::AckAndCommit(tx, &n);
    }
    auto read = kinds::GetBlobV1(tx, n.ResourceID, std::nullopt);
    if (!read) {
      const kxerr::Error& rerr = read.error();
      // The blob went away after the event was sent, so nothing is left to copy and the event is
      // settled. Other read errors are returned without an acknowledgement.
      if (kxerr::Is(rerr, qxapi::ErrResourceDoesNotExist)) {
        log.Debug("notification skipped: Blob resource was deleted");
        return qxapi::AckAndCommit(tx, &n);
      }
      log.Error("failed to get Blob resource from Platform", kxlog::Err(rerr));
      return rerr;
    }
    const kinds::BlobV1& blob = read->record;
    key = dataKey(blob);
    if (!waiting_for_upload_.contains(key)) {
      log.Debug("notification skipped: Blob resource is not watched by Blob/" + cfg_.service.ID +
                " for upload start");
      return qxapi::AckAndCommit(tx, &n);
    }
    auto storageBlob = kinds::FindStorageBlobV1(tx, cfg_.service.ID, blob);
    if (!storageBlob) {
      log.Error("failed to find Blob/" + cfg_.service.ID + " in Platform", kxlog::Err(storageBlob.error()));
      return storageBlob.error();
    }
    if (*storageBlob) {
      auto started = startUpload(tx, log, blob, **storageBlob);
      if (!started) return started.error();
    } else {
      log.Debug("Blob/" + cfg_.service.ID + " does not exist in Platform. Nothing to upload to primary");
    }
    if (kxerr::Error cerr = qxapi::AckAndCommit(tx, &n)) return cerr;
    drop = true;
    return {};
  });
  if (drop) waiting_for_upload_.erase(key);
  return err;
}

// Has three outcomes. A blob of this storage is returned with answered false. An error with
// answered true means that the event was dealt with in tx, and the handler must return answer,
// which may be empty. An error with answered false is passed on, the event left unacknowledged.
kx::Result<kinds::StorageBlobV1> Controller::readStorageBlob(qxapi::Tx& tx, const kxlog::Logger& log,
                                                             const qxapi::Notification& n, bool& answered,
                                                             kxerr::Error& answer) {
  answered = false;
  auto read = kinds::GetStorageBlobV1(tx, n.ResourceID);
  if (!read) {
    const kxerr::Error& err = read.error();
    if (kxerr::Is(err, qxapi::ErrPermanent)) {
      answered = true;
      // The error is recorded on the resource before the event is acknowledged; if recording
      // fails, the acknowledgement is skipped and that failure becomes the answer.
      answer = qxapi::SendError(tx, n.ResourceID, err);
      if (!answer) answer = qxapi::AckAndCommit(tx, &n);
    }
    return kx::Err(err);
  }
  const kinds::StorageBlobV1& blob = read->record;
  if (blob.StorageID != cfg_.service.ID) {
    // The subscription filters by this storage's type: another storage's
    // blob here is a fault of the subscription, not of the blob, and must
    // not stop the storages the process serves.
    log.Error("received blob from storage not managed by current controller",
              kxlog::String("blob.storageID", blob.StorageID));
    answered = true;
    answer = qxapi::AckAndCommit(tx, &n);
    return kx::Err(kxerr::New("received blob from storage not managed by current controller"));
  }
  return blob;
}

kxerr::Error Controller::handleStorageBlobCreated(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                  const qxapi::Notification& n) {
  logger.Info("new blob incarnation in storage");
  return inTransferTx(ctx, logger, [&](qxapi::Tx& tx, const kxlog::Logger& log) -> kxerr::Error {
    bool answered = false;
    kxerr::Error answer;
    auto blob = readStorageBlob(tx, log, n, answered, answer);
    // The result holds an error even where the event was settled, so answered has to be asked
    // first; returning blob.error() alone would report a settled event as failed.
    if (!blob) return answered ? answer : blob.error();
    if (kxerr::Error err = uploadImmediately(tx, log, *blob)) return err;
    return qxapi::AckAndCommit(tx, &n);
  });
}

kxerr::Error Controller::handleStorageBlobDeleted(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                  const qxapi::Notification& n) {
  logger.Info("blob incarnation was removed from storage");
  std::optional<kinds::StorageBlobV1> toRemove;
  kxerr::Error err = inTransferTx(ctx, logger, [&](qxapi::Tx& tx, const kxlog::Logger& log) -> kxerr::Error {
    if (cfg::IsPassive(Meta().Mode)) {
      log.Warn("controller subscription misconfiguration: passive storages should not watch blob deletes");
      return qxapi::AckAndCommit(tx, &n);
    }
    bool answered = false;
    kxerr::Error answer;
    auto blob = readStorageBlob(tx, log, n, answered, answer);
    if (!blob) return answered ? answer : blob.error();
    auto started = uploadOnDelete(tx, log, *blob);
    if (!started) return started.error();
    if (kxerr::Error cerr = qxapi::AckAndCommit(tx, &n)) return cerr;
    // Reached only after the commit. Deleting the item cannot be rolled back with the transaction,
    // so a failed commit must leave it in place. When a copy was started, the item stays until the
    // re-created blob is deleted in turn and passes through here unmarked.
    if (!*started) toRemove = *blob;
    return {};
  });
  if (toRemove) {
    // Without this, a shared blob that appears later would still find a waiter for data whose item
    // is being removed.
    waiting_for_upload_.erase(dataKey(*toRemove));
    removeFromStorage(*toRemove);
  }
  return err;
}

kxerr::Error Controller::bootstrapStorageBlob(const kxctx::Context& ctx, ctlsdk::BootstrapID, qxapi::Tx& tx,
                                              qxapi::ResourceID id, const qxapi::ResourceInfo&) {
  // The waiters of the last run were lost with it: a blob marked for upload
  // whose copy was never requested gets it (or a waiter) now. One already
  // copied is left alone, its shared blob lying in the primary.
  auto read = kinds::GetStorageBlobV1(tx, id);
  if (!read) {
    logger_.Error("failed to read storage blob for restore", kxlog::Err(read.error()));
    // An unreadable blob is logged and passed over without an error, so it does not make this step
    // of the restore fail.
    return kxerr::Error();
  }
  const kinds::StorageBlobV1& blob = read->record;
  if (!blob.UploadToPrimary || blob.is_deleted) return {};
  // The write gets a transaction of its own, apart from the tx used for reading. Repeating this on
  // each start is harmless for a copied blob: startUpload finds the primary as its storage and
  // returns false.
  return tryTx(ctx, "Bootstrap.StorageBlob", [&](qxapi::Tx& wtx, uint64_t, int) -> kxerr::Error {
    return uploadImmediately(wtx, logger_.Named("storageBlobBootstrap"), blob);
  });
}

}  // namespace orvane::datactl::storagectl
