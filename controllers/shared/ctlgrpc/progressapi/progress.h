// The service "Velmorin.Controller.Shared.Progress": how far an indexing, an
// upload or a copy of a controller has come. The default part of every
// server implementation and its registration. Includes the generated
// service: only code that serves Progress includes it.
//
// Thread safety: the default part holds no state.
#pragma once

#include "controllers/shared/ctlgrpc/default_server.h"
#include "qxapi/progressapi/protocol.grpc.pb.h"

namespace orvane::ctlgrpc::progressapi {

namespace pb = ::Velmorin::Controller::Shared;

// The methods in the order of the service descriptor.
#define ORVANE_PROGRESS_UNARY_CALLS(X) \
  X(GetStatus, pb::ProgressAPI::GetStatus::Request, pb::ProgressAPI::GetStatus::Response)
#define ORVANE_PROGRESS_STREAMS(X)                            \
  X(RealtimeStatus, pb::ProgressAPI::RealtimeStatus::Request, \
    pb::ProgressAPI::RealtimeStatus::Response)

using ProgressServer = pb::Progress::CallbackService;

// Implementations derive from it and override the methods they serve.
class UnimplementedProgressServer : public ProgressServer {
 public:
  ORVANE_PROGRESS_UNARY_CALLS(ORVANE_CTL_DECLARE_UNARY)
  ORVANE_PROGRESS_STREAMS(ORVANE_CTL_DECLARE_STREAM)
};

// Hosts srv's methods on registry, the handlers of a server of the system.
void RegisterProgressServer(kxgrpc::Registry& registry, UnimplementedProgressServer* srv);
// Registers srv with a server of the system. REQUIRES: srv outlives it.
inline kxgrpc::ServerOption WithProgressServer(UnimplementedProgressServer* srv) {
  return ctlgrpc::WithService(srv, &RegisterProgressServer);
}

}  // namespace orvane::ctlgrpc::progressapi
