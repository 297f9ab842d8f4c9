// The service "Velmorin.Controller.Shared.LS": the entries of one location
// of a storage. The default part of every server implementation and its
// registration. Includes the generated service: only code that serves LS
// includes it.
//
// Thread safety: the default part holds no state.
#pragma once

#include "controllers/shared/ctlgrpc/default_server.h"
#include "qxapi/lsapi/protocol.grpc.pb.h"

namespace orvane::ctlgrpc::lsapi {

namespace pb = ::Velmorin::Controller::Shared;

#define ORVANE_LS_UNARY_CALLS(X) X(List, pb::LsAPI::List::Request, pb::LsAPI::List::Response)

using LSServer = pb::LS::CallbackService;

// Implementations derive from it and override the methods they serve.
class UnimplementedLSServer : public LSServer {
 public:
  ORVANE_LS_UNARY_CALLS(ORVANE_CTL_DECLARE_UNARY)
};

// Hosts srv's methods on registry, the handlers of a server of the system.
void RegisterLSServer(kxgrpc::Registry& registry, UnimplementedLSServer* srv);
// Registers srv with a server of the system. REQUIRES: srv outlives it.
inline kxgrpc::ServerOption WithLSServer(UnimplementedLSServer* srv) {
  return ctlgrpc::WithService(srv, &RegisterLSServer);
}

}  // namespace orvane::ctlgrpc::lsapi
