// The client upload service of a storage: a client opens an upload, asks
// where to send each part, reports its progress and finalises; the parts
// never pass through these calls. Includes the generated service: only the
// controller's service wiring and its tests include it.
//
// Thread safety: calls run on the server's threads; the upload table's lock
// comes before a state's lock, and Init holds the table lock for its whole
// run.
//
// Route of one upload, hop by hop:
//   open      upload_service.cpp  svcUpload::Init, init: the upload's state
//                                 (upload_state.h) and the driver's
//                                 InitUpload (fs_upload.cpp, s3_upload.cpp)
//   address   upload_service.cpp  svcUpload::GetPartURL, getPartURL: the
//                                 driver's ChunkUploadURL, a presigned PUT
//   part      a file-system storage: http.cpp httpHandlers::Upload (its own
//                                 route block); an S3 one: the store itself
//   progress  upload_service.cpp  svcUpload::UpdateProgress, updateProgress
//   finish    upload_service.cpp  svcUpload::Finalize, finalize,
//                                 finalizeUpload (the driver's FinalizeUpload),
//                                 then resultComputation, createUploadResult:
//                                 the driver's GetUploadResult and a new
//                                 StorageBlob in the request's "blob" field
#pragma once

#include "controllers/datactl/storagectl/controller_impl.h"
#include "controllers/shared/ctlgrpc/uploadapi/upload.h"

namespace orvane::datactl::storagectl {

using upb = ::Velmorin::Controller::Shared::uploadapi;

class svcUpload final : public ctlgrpc::uploadapi::UnimplementedUploadServer {
 public:
  explicit svcUpload(Controller& c) : c_(c) {}

  grpc::ServerUnaryReactor* Init(grpc::CallbackServerContext* ctx, const upb::Init::Request* req,
                                 upb::Init::Response* resp) override;
  grpc::ServerUnaryReactor* GetPartURL(grpc::CallbackServerContext* ctx, const upb::GetPartURL::Request* req,
                                       upb::GetPartURL::Response* resp) override;
  grpc::ServerUnaryReactor* UpdateProgress(grpc::CallbackServerContext* ctx,
                                           const upb::UpdateProgress::Request* req,
                                           upb::UpdateProgress::Response* resp) override;
  grpc::ServerUnaryReactor* Finalize(grpc::CallbackServerContext* ctx, const upb::Finalize::Request* req,
                                     upb::Finalize::Response* resp) override;

  // The calls themselves: nil, or a status error to answer with.
  kxerr::Error init(const kxctx::Context& ctx, const upb::Init::Request& req, upb::Init::Response& resp);
  kxerr::Error getPartURL(const kxctx::Context& ctx, const upb::GetPartURL::Request& req,
                          upb::GetPartURL::Response& resp);
  kxerr::Error updateProgress(const kxctx::Context& ctx, const upb::UpdateProgress::Request& req);
  kxerr::Error finalize(const kxctx::Context& ctx, const upb::Finalize::Request& req);

 private:
  struct Loaded {
    uploadStateMetadata meta;
    kinds::StorageBlobUploadV1 request;
  };
  // The driver's upload operations, or Unimplemented for operation.
  kx::Result<uploader*> uploaderFor(std::string_view operation) const;
  // The state locked (unlocked again by the lock's end), or the status.
  kx::Result<std::unique_lock<std::mutex>> getActiveUploadState(qxapi::ResourceID id, std::string_view operation,
                                                                std::shared_ptr<uploadState>& state);
  kx::Result<Loaded> loadUploadResource(const kxctx::Context& ctx, qxapi::ResourceID id);
  kxerr::Error persist(const kxctx::Context& ctx, const std::string& txName, uploadState& state, qxapi::ResourceID id);
  kxerr::Error finalizeUpload(const kxctx::Context& ctx, uploader& up, uploadState& state, qxapi::ResourceID id);
  kxerr::Error createUploadResult(const kxctx::Context& ctx, uploader& up, qxapi::ResourceID id,
                                  const std::shared_ptr<uploadState>& state, const UploadInfo& view);
  kxerr::Error setUploadFailed(const kxctx::Context& ctx, uploadState& state, qxapi::ResourceID id,
                               const kxerr::Error& err);
  kxerr::Error handleError(const kxctx::Context& ctx, const kxerr::Error& err, uploadState& state,
                           qxapi::ResourceID id);
  // Started by a successful Finalize, with its own context.
  void resultComputation(uploader& up, qxapi::ResourceID id, std::shared_ptr<uploadState> state, UploadInfo view);

  Controller& c_;
};

}  // namespace orvane::datactl::storagectl
