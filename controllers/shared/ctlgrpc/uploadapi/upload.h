// The service "Velmorin.Controller.Shared.Upload": a client puts one blob
// into a storage part by part through URLs that the serving controller hands
// out. The default part of every server implementation, its registration,
// and the client stub that the importer calls. Includes the generated
// service: only code that serves or calls Upload includes it.
//
// Thread safety: the default part holds no state; the stub holds only its
// connection and may be shared by threads.
#pragma once

#include <memory>

#include <grpcpp/grpcpp.h>

#include "controllers/shared/ctlgrpc/default_server.h"
#include "qxapi/uploadapi/protocol.grpc.pb.h"

namespace orvane::ctlgrpc::uploadapi {

namespace pb = ::Velmorin::Controller::Shared;

// The methods in the order of the service descriptor.
#define ORVANE_UPLOAD_UNARY_CALLS(X)                                                     \
  X(Init, pb::uploadapi::Init::Request, pb::uploadapi::Init::Response)                   \
  X(GetPartURL, pb::uploadapi::GetPartURL::Request, pb::uploadapi::GetPartURL::Response) \
  X(UpdateProgress, pb::uploadapi::UpdateProgress::Request,                              \
    pb::uploadapi::UpdateProgress::Response)                                             \
  X(Finalize, pb::uploadapi::Finalize::Request, pb::uploadapi::Finalize::Response)

using UploadServer = pb::Upload::CallbackService;

// Implementations derive from it and override the methods they serve.
class UnimplementedUploadServer : public UploadServer {
 public:
  ORVANE_UPLOAD_UNARY_CALLS(ORVANE_CTL_DECLARE_UNARY)
};

// Hosts srv's methods on registry, the handlers of a server of the system.
void RegisterUploadServer(kxgrpc::Registry& registry, UnimplementedUploadServer* srv);
// Registers srv with a server of the system. REQUIRES: srv outlives it.
inline kxgrpc::ServerOption WithUploadServer(UnimplementedUploadServer* srv) {
  return ctlgrpc::WithService(srv, &RegisterUploadServer);
}

// Each operation sends its request to "/Velmorin.Controller.Shared.Upload/<Name>"
// with the caller's client context (metadata such as "resourcetype", deadline,
// cancellation) and returns the decoded answer or the call's status.
using UploadClient = pb::Upload::StubInterface;
std::unique_ptr<UploadClient> NewUploadClient(std::shared_ptr<grpc::ChannelInterface> conn);

}  // namespace orvane::ctlgrpc::uploadapi
