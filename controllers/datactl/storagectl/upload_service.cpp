// The client upload service and the upload request's notifications.
#include "controllers/datactl/storagectl/upload_service.h"

#include <fmt/format.h>

#include "controllers/shared/ctlsdk/process.h"
#include "controllers/shared/ctlsdk/restore.h"
#include "qxapi/kinds/blob_requests.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/typed.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxgrpc/hosted.h"
#include "util/kxgrpc/status.h"

namespace orvane::datactl::storagectl {
namespace {

using grpc::StatusCode;
using kxgrpc::Status;
using kxgrpc::StdErrCode;

// The call's context as the server's pipeline left it (its metadata, its
// end); a call from outside the pipeline has none.
kxctx::Context callContext() {
  const kxgrpc::ServerCall* call = kxgrpc::HostedCall();
  return call != nullptr ? call->ctx : kxctx::Context::Background();
}

// The reactor is finished before it is returned, so the whole call has already run on the server's
// thread by then. An empty error becomes OK; anything else goes through ToStatus.
grpc::ServerUnaryReactor* answer(grpc::CallbackServerContext* ctx, const kxerr::Error& err) {
  auto* r = ctx->DefaultReactor();
  r->Finish(err ? kxgrpc::ToStatus(err) : grpc::Status::OK);
  return r;
}

// An empty error means the ID is usable. Callers run this before they build a ResourceID from the
// raw number, so a malformed ID is answered with INVALID_ARGUMENT and never reaches the upload
// table.
kxerr::Error checkID(uint64_t id, std::string_view operation) {
  auto checked = qxapi::NewResourceID(id);
  if (checked) return {};
  return Status(StatusCode::INVALID_ARGUMENT,
                fmt::format("Upload.{}: wrong resource ID: {}", operation, checked.error().Text()));
}

// The prefix carries its own separator, as in "Upload.Init: ", because it is joined directly to
// the text.
kxerr::Error notInOrvane(std::string_view prefix, qxapi::ResourceID id) {
  return Status(StatusCode::NOT_FOUND,
                fmt::format("{}upload {} does not exist in Orvane", prefix, kxfmt::Quote(id.String())));
}

// A client's count of bytes sent moves the progress within the upload's
// size: a count above it is refused, and a sum of counts past it (a part
// sent again) stops at it.
kxerr::Error addClientProgress(uploadState& state, uint64_t change, std::string_view operation,
                               std::string_view field) {
  // With a size of 100 and 80 bytes counted, a change of 50 has room for 20 and the progress stops
  // at 100; a change of 101 is refused outright and moves nothing.
  const uint64_t total = state.Meta.Size;
  if (change > total) {
    return Status(StatusCode::INVALID_ARGUMENT,
                  fmt::format("Upload.{}: {} {} is above the upload's size of {} bytes", operation, field, change,
                              total));
  }
  // A negative count is taken as zero so the cast to unsigned below cannot wrap. The comparison on
  // the next line does the same for a count already past the total: room becomes 0 instead of a
  // huge number.
  const int64_t done = std::max<int64_t>(state.Progress->Progress().BytesWritten, 0);
  const uint64_t room = total > static_cast<uint64_t>(done) ? total - static_cast<uint64_t>(done) : 0;
  state.Progress->UpdateBytesWritten(static_cast<int64_t>(std::min(change, room)));
  return {};
}

}  // namespace

// ---- The wire

grpc::ServerUnaryReactor* svcUpload::Init(grpc::CallbackServerContext* ctx, const upb::Init::Request* req,
                                          upb::Init::Response* resp) {
  // The argument is evaluated first, so resp is completely filled before answer() finishes the
  // reactor. The other wrappers rely on the same order.
  return answer(ctx, init(callContext(), *req, *resp));
}
grpc::ServerUnaryReactor* svcUpload::GetPartURL(grpc::CallbackServerContext* ctx,
                                                const upb::GetPartURL::Request* req,
                                                upb::GetPartURL::Response* resp) {
  return answer(ctx, getPartURL(callContext(), *req, *resp));
}
grpc::ServerUnaryReactor* svcUpload::UpdateProgress(grpc::CallbackServerContext* ctx,
                                                    const upb::UpdateProgress::Request* req,
                                                    upb::UpdateProgress::Response*) {
  return answer(ctx, updateProgress(callContext(), *req));
}
grpc::ServerUnaryReactor* svcUpload::Finalize(grpc::CallbackServerContext* ctx, const upb::Finalize::Request* req,
                                              upb::Finalize::Response*) {
  return answer(ctx, finalize(callContext(), *req));
}

ctlsdk::GRPCService Controller::SvcUpload() {
  // Created on first use and kept in the controller, so repeated calls hand out the same object.
  // The registration below receives a raw pointer, which is why the shared pointer is returned
  // beside it.
  if (!upload_svc_) upload_svc_ = std::make_shared<svcUpload>(*this);
  return {ctlgrpc::uploadapi::pb::Upload::service_full_name(), upload_svc_,
          ctlgrpc::uploadapi::WithUploadServer(upload_svc_.get())};
}

// ---- Steps

kx::Result<uploader*> svcUpload::uploaderFor(std::string_view operation) const {
  // A driver supports uploads exactly when it also implements uploader. The pointer returned is
  // borrowed from the controller's driver, so callers must not delete it.
  auto* up = dynamic_cast<uploader*>(c_.Driver().get());
  if (up != nullptr) return up;
  return kx::Err(Status(StatusCode::UNIMPLEMENTED,
                        fmt::format("Upload.{}: storage {} is not accessible for data upload (driver {} does not "
                                    "support uploading)",
                                    operation, kxfmt::Quote(c_.Cfg().service.ID),
                                    kxfmt::Quote(cfg::String(c_.Cfg().service.Type)))));
}

// On success the caller gets both the locked state and the lock. The mutex lives inside the state,
// so callers must declare the state pointer before the lock: locals are destroyed in reverse
// order, and the unlock then happens while the mutex still exists. On failure the out parameter is
// left untouched.
kx::Result<std::unique_lock<std::mutex>> svcUpload::getActiveUploadState(qxapi::ResourceID id,
                                                                         std::string_view operation,
                                                                         std::shared_ptr<uploadState>& state) {
  auto [found, ok] = c_.activeUploads()->Get(id);
  const std::string idText = id.String();
  if (!ok) {
    return kx::Err(Status(StatusCode::NOT_FOUND,
                          fmt::format("Upload.{}: upload with id {} not found in storage controller: upload was not "
                                      "initialized",
                                      operation, idText)));
  }
  std::unique_lock lock(found->mu);
  // Checked under the state's lock because handleBlobUploadDeleted sets the flag under that lock.
  // A call that took the pointer just before the entry left the table still learns of the deletion
  // here.
  if (found->isDeleted) {
    return kx::Err(Status(StatusCode::ABORTED, fmt::format("Upload.{}: upload with id {} was cancelled: resource "
                                                           "was deleted",
                                                           operation, idText)));
  }
  // An upload that is uploaded but not yet finalized passes this check: its checksum is still
  // being computed, and finalize answers that case itself.
  if (found->Meta.IsInitialized && found->Meta.IsFinalized) {
    return kx::Err(Status(StatusCode::ALREADY_EXISTS,
                          fmt::format("Upload.{}: data for upload {} was already uploaded", operation, idText)));
  }
  // handleBlobUploadReady puts a state into the table before any client has called Init, so being
  // found there does not mean the driver has opened the upload.
  if (!found->Meta.IsInitialized) {
    return kx::Err(Status(StatusCode::FAILED_PRECONDITION,
                          fmt::format("Upload.{}: upload with id {} was not initialized", operation, idText)));
  }
  state = std::move(found);
  return lock;
}

// Reads the request and the stored upload record in one transaction, and succeeds only for an
// upload that has no result yet and belongs to this storage. A missing record is no error: meta
// keeps its defaults, and init then starts a new upload.
kx::Result<svcUpload::Loaded> svcUpload::loadUploadResource(const kxctx::Context& ctx,
                                                            qxapi::ResourceID id) {
  auto opened = qxapi::OpenTransaction(ctx, c_.Client(), "StorageBlobUpload.Read", false);
  if (!opened) {
    const kxerr::Error err = opened.error();
    c_.Logger().Error("failed to open transaction for blob upload resource read", kxlog::Err(err));
    return kx::Err(StdErrCode(err, ""));
  }
  auto [tx, txID] = std::move(*opened);
  // Covers every return below. It is declared after tx, so it is destroyed first and Discard still
  // has a live transaction to act on.
  struct DiscardAtEnd {
    qxapi::Tx& tx;
    ~DiscardAtEnd() { tx.Discard(); }
  } discard{*tx};
  auto read = kinds::GetStorageBlobUploadV1(*tx, id, std::nullopt);
  if (!read) {
    const kxerr::Error& rerr = read.error();
    if (kxerr::Is(rerr, qxapi::ErrResourceDoesNotExist)) {
      return kx::Err(Status(StatusCode::NOT_FOUND, fmt::format("storage blob upload {} does not exist in Orvane",
                                                               kxfmt::Quote(id.String()))));
    }
    return kx::Err(StdErrCode(rerr, ""));
  }
  const kinds::StorageBlobUploadV1& request = read->record;
  const std::optional<qxapi::StructuralResource>& resource = read->view;
  // Assigned outputs mean the upload has ended, in a blob or in an error. Both cases return here,
  // so code below deals only with an open request.
  if (resource && resource->AreAllOutputsAssigned()) {
    // An error in place of the blob is a failure that Init or Finalize
    // recorded (a store down through its retries): no data was uploaded,
    // and the answer is that failure, with the code its first answer had.
    if (auto blob = resource->GetOutput("blob"); blob && *blob && (*blob)->HasError() && !(*blob)->HasValue()) {
      const kxerr::Error failure = tx->GetError((*blob)->Error);
      return kx::Err(StdErrCode(failure, fmt::format("upload {} failed", id.String())));
    }
    return kx::Err(Status(StatusCode::ALREADY_EXISTS, fmt::format("data for upload {} was already uploaded",
                                                                  id.String())));
  }
  // The type is used only to describe the upload in error messages; it comes from the resource
  // when there is a view of it, otherwise from the request record.
  const qxapi::ResourceType type = resource ? resource->Type() : request.Type();
  const std::string describe = fmt::format("'{}' ({}:{})", id.String(), type.Name, type.Version);
  // Checked before the stored record is read, so a request meant for another storage is never
  // opened with this one's driver.
  if (request.StorageID != c_.Cfg().service.ID) {
    return kx::Err(Status(StatusCode::INVALID_ARGUMENT, fmt::format("storage blob upload {} is not from storage {}",
                                                                    describe, kxfmt::Quote(c_.Cfg().service.ID))));
  }
  Loaded out{{}, request};
  // There are three outcomes: a failed read and an unparsable record both end up in merr and share
  // one message, while an absent key leaves merr empty and meta at its defaults.
  auto stored = tx->ResourceKeyValueGetIfExists(id, std::string(kUploadStateKey));
  kxerr::Error merr = stored ? kxerr::Error() : stored.error();
  if (!merr && stored->has_value()) {
    auto parsed = uploadStateMetadata::UnmarshalJSON(**stored);
    if (parsed) {
      out.meta = *parsed;
    } else {
      merr = parsed.error();
    }
  }
  if (merr) return kx::Err(kxgrpc::StdErrCodef(merr, "failed to load upload state from metadata of {}", describe));
  return out;
}

// Writes the whole of state.Meta under one key, replacing the earlier record. The caller must hold
// the state's lock, since Meta is read inside the transaction's callback.
kxerr::Error svcUpload::persist(const kxctx::Context& ctx, const std::string& txName, uploadState& state,
                                qxapi::ResourceID id) {
  return c_.tryTx(ctx, txName, [&](qxapi::Tx& tx, uint64_t, int) -> kxerr::Error {
    tx.ResourceKeyValueSet(id, std::string(kUploadStateKey), state.Meta.MarshalJSON());
    return {};
  });
}

// Needs the state's lock. An empty error is a no-op. The progress is ended before the transaction,
// so those watching it see the failure even if recording it fails; the metadata and the error are
// then written in one transaction.
kxerr::Error svcUpload::setUploadFailed(const kxctx::Context& ctx, uploadState& state, qxapi::ResourceID id,
                                        const kxerr::Error& err) {
  if (!err) return {};
  state.Progress->Done(err);
  return c_.tryTx(ctx, "StorageBlobUpload.SetError", [&](qxapi::Tx& tx, uint64_t, int) -> kxerr::Error {
    tx.ResourceKeyValueSet(id, std::string(kUploadStateKey), state.Meta.MarshalJSON());
    return qxapi::SendError(tx, id, err);
  });
}

kxerr::Error svcUpload::handleError(const kxctx::Context& ctx, const kxerr::Error& err, uploadState& state,
                                    qxapi::ResourceID id) {
  // The client normally gets the original error, even when recording it failed, which is then only
  // logged. The exception is a resource that no longer exists: the answer becomes NOT_FOUND, as
  // the upload's own error no longer matters.
  if (kxerr::Error ferr = setUploadFailed(ctx, state, id, err)) {
    if (kxerr::Is(ferr, qxapi::ErrNotExist)) {
      c_.Logger().Warn("failed to set upload error result", kxlog::Err(ferr));
      return notInOrvane("Upload.Finalize: ", id);
    }
    c_.Logger().Error("failed to set upload error result", kxlog::Err(ferr));
  }
  return StdErrCode(err, "Upload.Finalize");
}

kxerr::Error svcUpload::finalizeUpload(const kxctx::Context& ctx, uploader& up, uploadState& state,
                                       qxapi::ResourceID id) {
  if (kxerr::Error err = up.FinalizeUpload(ctx, state.Info(), state.Progress)) {
    // A part still arriving (a client's retry of it) leaves the upload as it
    // was: the client asks again once its part is in.
    if (kxerr::Is(err, ErrPartsInFlight))
      return kxerr::Mixin(Status(StatusCode::UNAVAILABLE, fmt::format("Upload.Finalize: {}", err.Text())),
                          ErrPartsInFlight);
    return StdErrCode(err, "Upload.Finalize");
  }
  // Set only once the driver has completed the upload. From here on init refuses to reopen it, and
  // storing the flag keeps that refusal in force after a restart, when the state is rebuilt from
  // the record.
  state.Meta.IsUploaded = true;
  return persist(ctx, "StorageBlobUpload.FinalizeUpload", state, id);
}

// Must be called without the state's lock. The driver's work on the result may be long, and other
// calls for this upload can still be answered meanwhile; the lock is taken only to flip a flag and
// copy the metadata.
kxerr::Error svcUpload::createUploadResult(const kxctx::Context& ctx, uploader& up, qxapi::ResourceID id,
                                           const std::shared_ptr<uploadState>& state, const UploadInfo& view) {
  auto result = up.GetUploadResult(ctx, state.get(), view, state->Progress);
  if (!result) return StdErrCode(result.error(), "Upload.Finalize");
  uploadStateMetadata meta;
  {
    std::lock_guard lock(state->mu);
    // Set before the transaction, so a deletion that arrives right after the commit sees a
    // finalized upload and leaves the item in place, which by then belongs to the new blob. The
    // copy lets the transaction run without the lock.
    state->Meta.IsFinalized = true;
    meta = state->Meta;
  }
  const std::string storageID = c_.Cfg().service.ID;
  // Blobs of an Active storage are candidates for the copy to the primary,
  // as the indexed ones are.
  const bool uploadToPrimary = cfg::IsActive(c_.Meta().Mode);
  // The finalized record, the new blob and the link to it from the request's field go into one
  // transaction, so the stored record does not claim a finished upload whose blob is missing.
  kxerr::Error err = c_.tryTx(ctx, "StorageBlobUpload.SetStorageBlob", [&](qxapi::Tx& tx, uint64_t, int) {
    tx.ResourceKeyValueSet(id, std::string(kUploadStateKey), meta.MarshalJSON());
    // The size is the one the driver found when it produced the result, not the one the client
    // declared in its request.
    kinds::StorageBlobV1Metadata blobMeta{meta.ItemName, kxjson::BigUInt<uint64_t>(static_cast<uint64_t>(result->Size)),
                                          itemExtension(meta.ItemName)};
    auto blob = kinds::CreateStorageBlobV1(tx, storageID, uploadToPrimary,
                                           {result->HashOrigin, kxjson::Hex(result->Hash)}, blobMeta);
    if (!blob) return blob.error();
    tx.SetFieldToResource(id.FieldID("blob"), blob->ID());
    return kxerr::Error();
  });
  // With the request gone there is nothing left to attach a result to. Returning no error also
  // keeps resultComputation from calling setUploadFailed, which would write to the same missing
  // resource.
  if (err && kxerr::Is(err, qxapi::ErrNotExist)) {
    c_.Logger().Debug("upload was deleted while we were setting result of upload", kxlog::Err(err));
    return {};
  }
  return err;
}

// Runs in the background after Finalize has been answered, hence the state's own context instead
// of the call's. The shared pointer is taken by value, so the state survives its removal from the
// table while this runs.
void svcUpload::resultComputation(uploader& up, qxapi::ResourceID id, std::shared_ptr<uploadState> state,
                                  UploadInfo view) {
  const kxctx::Context ctx = state->ctx;
  kxerr::Error err = createUploadResult(ctx, up, id, state, view);
  if (!err) {
    state->Progress->Done({});
    return;
  }
  kxerr::Error ferr;
  {
    // setUploadFailed expects the lock to be held. It can be taken here because createUploadResult
    // has already released it; the mutex is not recursive, so nesting the two would deadlock.
    std::lock_guard lock(state->mu);
    ferr = setUploadFailed(ctx, *state, id, err);
  }
  if (!ferr) return;
  // A cancelled or deleted upload is an expected end and is logged as a warning; only the
  // remaining failures to record the error are logged as errors.
  if (kxerr::Is(ferr, kxctx::Canceled) || kxerr::Is(ferr, kxctx::DeadlineExceeded)) {
    c_.Logger().Warn("upload was canceled", kxlog::Err(ferr));
  } else if (kxerr::Is(ferr, qxapi::ErrNotExist)) {
    c_.Logger().Warn("failed to set upload error result", kxlog::Err(ferr));
  } else {
    c_.Logger().Error("failed to set upload error result", kxlog::Err(ferr));
  }
}

// ---- The calls

kxerr::Error svcUpload::init(const kxctx::Context& ctx, const upb::Init::Request& req, upb::Init::Response& resp) {
  auto up = uploaderFor("Init");
  if (!up) return up.error();
  if (auto err = checkID(req.resource_id(), "Init")) return err;
  const qxapi::ResourceID id(req.resource_id());
  const std::string idText = id.String();

  auto& table = *c_.activeUploads();
  // Held to the end so that two Init calls, or an Init and a notification, cannot each create a
  // state for the same ID. The price is that one slow driver call here delays other users of the
  // table. UGet and USet are used below because the lock is already held.
  std::lock_guard tableLock(table);
  auto [state, found] = table.UGet(id);
  if (found) {
    // This lock lasts only for the early checks and is released before the resource is read, then
    // taken again further down.
    std::lock_guard lock(state->mu);
    if (state->isDeleted) {
      kxerr::Error err = kxerr::Newf("Upload.Init: upload with id {} was cancelled: resource was deleted", idText);
      state->Progress->Done(err);
      return Status(StatusCode::ABORTED, std::string(err.Text()));
    }
    if (state->Meta.IsFinalized) {
      kxerr::Error err = kxerr::Newf("Upload.Init: data for upload {} was already uploaded", idText);
      state->Progress->Done(err);
      return Status(StatusCode::ALREADY_EXISTS, std::string(err.Text()));
    }
    // The hash is being computed over the joined item: reopening the upload
    // would make the item anew under it. The progress is the hashing's.
    if (state->Meta.IsUploaded) {
      return Status(StatusCode::ALREADY_EXISTS,
                    fmt::format("Upload.Init: data for upload {} was already uploaded", idText));
    }
  }
  // The stored record, not the state in memory, decides below whether the upload is reopened or
  // started.
  auto loadedRes = loadUploadResource(ctx, id);
  if (!loadedRes) return loadedRes.error();
  const uploadStateMetadata& record = loadedRes->meta;
  const uint64_t size = loadedRes->request.Data.size_bytes.Value();
  if (!found) {
    // The total of 0 is a placeholder; the real size is set once the driver has answered.
    state = NewUploadState(idText, "Uploading", 0);
    // A state made here, after a restart, takes the persisted record whole
    // as the restore pass does: its part size and flags come from it.
    if (record.IsInitialized) state->Meta = record;
    // The state stays in the table even if the driver then fails. A new one is still not
    // initialized at that point, so GetPartURL and Finalize are refused with FAILED_PRECONDITION.
    table.USet(id, state);
  }
  std::lock_guard lock(state->mu);
  // Checked a second time because a Finalize that already had the state could have completed while
  // the lock was released, and because a state just built from the stored record may carry the
  // flag too.
  if (state->Meta.IsUploaded) {
    return Status(StatusCode::ALREADY_EXISTS,
                  fmt::format("Upload.Init: data for upload {} was already uploaded", idText));
  }
  // Records the error on the resource, which ends the upload for good: a later Init finds it in
  // loadUploadResource. Unlike setUploadFailed it writes neither the metadata nor the progress.
  auto reportError = [&](const kxerr::Error& err, std::string_view msg) {
    kxerr::Error txErr =
        c_.tryTx(ctx, "StorageBlobUpload.ReportError",
                 [&](qxapi::Tx& tx, uint64_t, int) { return qxapi::SendError(tx, id, err); });
    // A request the storage refuses as asked (a size it cannot hold) keeps
    // the driver's code; other failures are the server's own.
    if (const auto* st = kxgrpc::StatusOf(err); st != nullptr && !txErr)
      return kxerr::Error(Status(st->Code(), fmt::format("{}: {}", msg, st->Message())));
    // Both errors are joined so that a failure to record the first one is not lost.
    return StdErrCode(kxerr::Join(err, txErr), msg);
  };
  // An upload opened before (possibly before a restart) is reopened as the
  // driver knows it; otherwise the driver starts one under a name it picks.
  auto view = record.IsInitialized ? (*up)->InitUpload(ctx, record.ItemName, record.UploadID, record.Size)
                                   : (*up)->InitUpload(ctx, "", "", size);
  if (!view) {
    return reportError(view.error(), record.IsInitialized
                                         ? "Upload.Init: failed to get fresh upload state from storage"
                                         : "Upload.Init: failed to initialize upload");
  }
  // The part size is chosen when the upload is first opened and then kept. Parts already stored
  // were cut to it, so taking a new value from a changed configuration would shift every later
  // part's boundaries.
  if (!record.IsInitialized) {
    state->Meta.IsInitialized = true;
    state->Meta.ChunkSize = uploadPartSize(c_.Cfg().service.S3.UploadChunkSize.Int64(), size);
  }
  // A record that claims an open upload without its part size was not
  // written by Init; the rule gives the size any Init would have chosen.
  if (state->Meta.ChunkSize == 0) {
    state->Meta.IsInitialized = true;
    state->Meta.ChunkSize = uploadPartSize(c_.Cfg().service.S3.UploadChunkSize.Int64(), size);
  }
  // The driver's view replaces what was remembered, including the name and upload ID it picked for
  // a new upload. Later calls pass these back to the driver, so they must be the driver's own
  // values.
  state->DoneChunks = view->DoneChunks;
  state->Meta.ItemName = view->ItemName;
  state->Meta.UploadID = view->UploadID;
  state->Meta.Size = size;
  state->Progress->SetTotalSize(static_cast<int64_t>(size));
  // Progress restarts from the parts the driver confirms. If the client had reported 30 bytes but
  // only 20 are in completed parts, it goes back to 20.
  state->Progress->SetBytesWritten(static_cast<int64_t>(state->DoneSize()));
  // Stored before the client gets its answer, so that after a restart the next Init reopens this
  // upload instead of starting a second one. A missing resource here means it was deleted while
  // Init ran.
  if (kxerr::Error err = persist(ctx, "StorageBlobUpload.UpdateMeta", *state, id)) {
    if (kxerr::Is(err, qxapi::ErrNotExist)) return notInOrvane("Upload.Init: ", id);
    return StdErrCode(err, "Upload.Init");
  }
  resp.set_parts_count(state->ChunksCount());
  // The numbers of the parts already stored let a client that resumes send only the others.
  for (const auto& chunk : state->DoneChunks) resp.add_uploaded_parts(chunk.Number);
  return {};
}

kxerr::Error svcUpload::getPartURL(const kxctx::Context& ctx, const upb::GetPartURL::Request& req,
                                   upb::GetPartURL::Response& resp) {
  auto up = uploaderFor("GetPartURL");
  if (!up) return up.error();
  if (auto err = checkID(req.resource_id(), "GetPartURL")) return err;
  const qxapi::ResourceID id(req.resource_id());
  std::shared_ptr<uploadState> state;
  auto lock = getActiveUploadState(id, "GetPartURL", state);
  if (!lock) return lock.error();
  const uint64_t count = state->ChunksCount();
  const uint64_t part = req.part_number();
  // Parts are numbered from 1. This must come before the range is computed, since part 0 would
  // wrap around in the unsigned subtraction.
  if (part < 1 || part > count) {
    return Status(StatusCode::INVALID_ARGUMENT,
                  fmt::format("Upload.GetPartURL: part number {} is out of range [1; {}]", part, count));
  }
  // Refused before the driver is asked for a URL, so a bad count neither yields an address nor
  // moves the progress.
  if (req.uploaded_part_size() > state->Meta.Size) {
    return Status(StatusCode::INVALID_ARGUMENT,
                  fmt::format("Upload.GetPartURL: uploaded_part_size {} is above the upload's size of {} bytes",
                              req.uploaded_part_size(), state->Meta.Size));
  }
  // The range is half-open, and the last part is cut at the upload's size. With parts of 10 bytes
  // and a size of 25, part 1 is [0, 10) and part 3 is [20, 25), not [20, 30).
  const uint64_t start = (part - 1) * state->Meta.ChunkSize;
  const uint64_t end = std::min(part * state->Meta.ChunkSize, state->Meta.Size);
  // The host the client used, when the call's metadata carries one, wins over the configured
  // external URL, which is only the fallback.
  std::string endpoint = hostFromMetadata(ctx);
  if (endpoint.empty()) endpoint = c_.Cfg().service.FS.ExternalURL;
  auto url = (*up)->ChunkUploadURL(ctx, {req.is_internal_use(), endpoint}, state->Info(), part, start, end);
  if (!url) return StdErrCode(url.error(), "Upload.GetPartURL");
  // A header with several values is sent as several entries with the same name, so a client must
  // not treat the list as a map.
  for (const auto& [name, values] : url->Headers) {
    for (const auto& v : values) {
      auto* h = resp.add_headers();
      h->set_name(name);
      h->set_value(v);
    }
  }
  // Checked against the size above.
  (void)addClientProgress(*state, req.uploaded_part_size(), "GetPartURL", "uploaded_part_size");
  resp.set_upload_url(url->URL);
  resp.set_method(url->Method);
  resp.set_chunk_start(start);
  resp.set_chunk_end(end);
  return {};
}

// The reported number is a change, not a total: reports of 10 and then 15 add up to 25.
kxerr::Error svcUpload::updateProgress(const kxctx::Context&, const upb::UpdateProgress::Request& req) {
  auto up = uploaderFor("UpdateProgress");
  if (!up) return up.error();
  if (auto err = checkID(req.resource_id(), "UpdateProgress")) return err;
  std::shared_ptr<uploadState> state;
  auto lock = getActiveUploadState(qxapi::ResourceID(req.resource_id()), "UpdateProgress", state);
  if (!lock) return lock.error();
  // Handled apart because the cast to unsigned below would turn a negative change into a huge
  // count, which addClientProgress would refuse.
  if (req.bytes_processed() < 0) {
    // Taking back what was counted is the client's to do, down to nothing.
    state->Progress->UpdateBytesWritten(req.bytes_processed());
    return {};
  }
  return addClientProgress(*state, static_cast<uint64_t>(req.bytes_processed()), "UpdateProgress",
                           "bytes_processed");
}

kxerr::Error svcUpload::finalize(const kxctx::Context& ctx, const upb::Finalize::Request& req) {
  auto up = uploaderFor("Finalize");
  if (!up) return up.error();
  if (auto err = checkID(req.resource_id(), "Finalize")) return err;
  const qxapi::ResourceID id(req.resource_id());
  std::shared_ptr<uploadState> state;
  auto lock = getActiveUploadState(id, "Finalize", state);
  if (!lock) return lock.error();
  // A repeated Finalize while the checksum is still being computed succeeds without starting a
  // second computation. Once the upload is finalized, getActiveUploadState answers ALREADY_EXISTS
  // instead.
  if (state->Meta.IsUploaded) return {};
  // The driver is asked again for its completed parts, so the decision below rests on what the
  // storage holds and not on the progress the client reported.
  auto view = (*up)->InitUpload(ctx, state->Meta.ItemName, state->Meta.UploadID, state->Meta.Size);
  if (!view) return handleError(ctx, view.error(), *state, id);
  state->DoneChunks = view->DoneChunks;
  const uint64_t done = state->DoneSize();
  state->Progress->SetBytesWritten(static_cast<int64_t>(done));
  // With a size of 25 and parts of 10, having only parts 1 and 2 gives 20 and the upload fails.
  // The failure is recorded on the resource, so finalizing too early ends the upload; it is not a
  // harmless probe.
  if (done != state->Meta.Size) {
    const kxerr::Error incomplete = kxerr::New("incomplete upload from client");
    if (kxerr::Error ferr = setUploadFailed(ctx, *state, id, incomplete)) return StdErrCode(ferr, "Upload.Finalize");
    return Status(StatusCode::FAILED_PRECONDITION, fmt::format("Upload.Finalize: {}", incomplete.Text()));
  }
  if (kxerr::Error err = finalizeUpload(ctx, **up, *state, id)) {
    // finalizeUpload mixes this marker into its status so that it can be recognised here. Passing
    // it on to handleError would record a permanent failure for an upload that only has to be
    // finalized again a little later.
    if (kxerr::Is(err, ErrPartsInFlight)) return err;
    return handleError(ctx, err, *state, id);
  }
  // The same progress object now counts hashed bytes, from 0 up to the full size, under a new
  // stage name.
  state->Progress->SetStage("Calculating checksum", static_cast<int64_t>(state->Meta.Size), 0);
  uploader* drv = *up;
  // Everything is captured by value because this call's locals are gone by the time the work
  // finishes. The state's lock is still held here; the task takes it only later, when it marks the
  // upload finalized or failed.
  c_.RunInBackground([this, drv, id, state, v = *view] { resultComputation(*drv, id, state, v); });
  return {};
}

// ---- Notifications

kxerr::Error Controller::handleBlobUploadReady(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                               const qxapi::Notification& n) {
  // Makes the upload known in the table before a client opens it. The state created here is not
  // initialized; only Init contacts the driver.
  logger.Info("new storage blob upload request");
  auto [rctx, cancel] = kxctx::WithTimeout(ctx, cfg_.common.Timeouts->Request);
  ctlsdk::ProcessChangeOptions opts;
  opts.DesiredType = types_.blobUploadRType;
  opts.SkipFn = ctlsdk::IsResourceBootstrapped(Type(), BootID());
  opts.AllowEvents.ResourceReady = true;
  kxerr::Error err = ctlsdk::ProcessChange(
      rctx, *qx_, logger, n.ResourceID, &n, opts,
      [&](const kxctx::Context&, const kxlog::Logger&, qxapi::Tx& tx, const qxapi::StructuralResource& r,
          const qxapi::Notification*) -> ctlsdk::ProcessChangeResult {
        auto read = kinds::GetStorageBlobUploadV1(tx, n.ResourceID, r);
        if (!read) return {{}, read.error()};
        const kinds::StorageBlobUploadV1& request = read->record;
        std::lock_guard lock(*active_uploads_);
        // An existing entry is kept: the client's Init may have come before this notification, and
        // replacing its state would lose the open upload's ID, parts and progress.
        if (!active_uploads_->UGet(n.ResourceID).second) {
          active_uploads_->USet(n.ResourceID,
                                NewUploadState(n.ResourceID.String(), "Uploading", request.Data.size_bytes.Value()));
        }
        return {{}, {}};
      });
  cancel();
  return err;
}

kxerr::Error Controller::handleBlobUploadDeleted(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                 const qxapi::Notification& n) {
  logger.Info("storage blob upload request was canceled");
  auto [rctx, cancel] = kxctx::WithTimeout(ctx, cfg_.common.Timeouts->Request);
  ctlsdk::ProcessDeletedOptions opts;
  // The type name includes the storage's ID, so a storage with ID "main" handles only deletions of
  // "BlobUpload/main".
  opts.DesiredType = {fmt::format("{}/{}", "BlobUpload", cfg_.service.ID), "1"};
  kxerr::Error err = ctlsdk::ProcessDeleted(
      rctx, *qx_, logger, n, opts,
      [&](const kxctx::Context&, const kxlog::Logger&, qxapi::Tx&, const qxapi::ResourceInfo&,
          const qxapi::Notification&) -> ctlsdk::ProcessChangeResult {
        std::shared_ptr<uploadState> state;
        {
          // The table lock is released before the state's lock is taken. A call may hold the state
          // for as long as a driver operation lasts, and waiting for it here would block the
          // uploads of every other client.
          std::lock_guard lock(*active_uploads_);
          auto [found, ok] = active_uploads_->UGet(n.ResourceID);
          if (!ok) return {{}, {}};
          state = found;
          // Called before waiting for the state's lock, so work running on the state's context is
          // told to stop first. The shared pointer copied above keeps the state alive after it
          // leaves the table.
          state->cancel();
          active_uploads_->UDel(n.ResourceID);
        }
        std::lock_guard lock(state->mu);
        // Tells calls that fetched the state before its removal that the upload is gone.
        state->isDeleted = true;
        // An upload finished without error keeps its item, which the created blob now refers to.
        // One that was finalized but then failed goes on to the cleanup.
        if (state->Meta.IsFinalized && !state->Progress->Progress().Err) return {{}, {}};
        state->Progress->Done(kxerr::Newf("upload {} was canceled due to resource deletion", n.ResourceID.String()));
        // Without initialization the driver has not named an item, so there is nothing to remove.
        if (state->Meta.IsInitialized) {
          // The removal uses the controller's background context because the handler's own is
          // cancelled as soon as it returns. The item's name is copied, so the task needs neither
          // the state nor its lock.
          RunInBackground([this, item = state->Meta.ItemName] {
            if (drv_) safeRemoveItem(bg_ctx_, logger_, *drv_, item);
          });
        }
        return {{}, {}};
      });
  cancel();
  return err;
}

kx::Result<bool> Controller::checkUploadDone(const kxctx::Context& ctx, qxapi::ResourceID id) {
  // Completion is judged by the resource's "blob" field, which createUploadResult sets, so the
  // answer does not depend on the upload still being in the table.
  return fieldHasValue(ctx, "Storage.Upload.Progress.CheckIsDone", id.FieldID("blob"));
}

}  // namespace orvane::datactl::storagectl
