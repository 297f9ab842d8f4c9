// The service "Velmorin.Controller.Shared.Download": a URL from which a
// client fetches the bytes of one blob. The default part of every server
// implementation and its registration. Includes the generated service: only
// code that serves Download includes it.
//
// Thread safety: the default part holds no state.
#pragma once

#include "controllers/shared/ctlgrpc/default_server.h"
#include "qxapi/downloadapi/protocol.grpc.pb.h"

namespace orvane::ctlgrpc::downloadapi {

namespace pb = ::Velmorin::Controller::Shared;

#define ORVANE_DOWNLOAD_UNARY_CALLS(X)                        \
  X(GetDownloadURL, pb::DownloadAPI::GetDownloadURL::Request, \
    pb::DownloadAPI::GetDownloadURL::Response)

using DownloadServer = pb::Download::CallbackService;

// Implementations derive from it and override the methods they serve.
class UnimplementedDownloadServer : public DownloadServer {
 public:
  ORVANE_DOWNLOAD_UNARY_CALLS(ORVANE_CTL_DECLARE_UNARY)
};

// Hosts srv's methods on registry, the handlers of a server of the system.
void RegisterDownloadServer(kxgrpc::Registry& registry, UnimplementedDownloadServer* srv);
// Registers srv with a server of the system. REQUIRES: srv outlives it.
inline kxgrpc::ServerOption WithDownloadServer(UnimplementedDownloadServer* srv) {
  return ctlgrpc::WithService(srv, &RegisterDownloadServer);
}

}  // namespace orvane::ctlgrpc::downloadapi
