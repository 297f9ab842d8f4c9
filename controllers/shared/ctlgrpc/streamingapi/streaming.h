// The service "Velmorin.Controller.Shared.Streaming": the bytes or text lines
// of a data source of a storage, read at once or as a stream of answers. The
// default part of every server implementation and its registration.
// Includes the generated service: only code that serves Streaming includes
// it.
//
// Thread safety: the default part holds no state.
#pragma once

#include "controllers/shared/ctlgrpc/default_server.h"
#include "qxapi/streamingapi/protocol.grpc.pb.h"

namespace orvane::ctlgrpc::streamingapi {

namespace pb = ::Velmorin::Controller::Shared;

// The methods in the order of the service descriptor: unary ones, then
// streams.
#define ORVANE_STREAMING_UNARY_CALLS(X)                                   \
  X(ReadBinary, pb::StreamingAPI::ReadBinary, pb::StreamingAPI::Response) \
  X(ReadText, pb::StreamingAPI::ReadText, pb::StreamingAPI::Response)     \
  X(LastLines, pb::StreamingAPI::LastLines, pb::StreamingAPI::Response)
#define ORVANE_STREAMING_STREAMS(X)                                           \
  X(StreamBinary, pb::StreamingAPI::StreamBinary, pb::StreamingAPI::Response) \
  X(StreamText, pb::StreamingAPI::StreamText, pb::StreamingAPI::Response)

using StreamingServer = pb::Streaming::CallbackService;

// Implementations derive from it and override the methods they serve.
class UnimplementedStreamingServer : public StreamingServer {
 public:
  ORVANE_STREAMING_UNARY_CALLS(ORVANE_CTL_DECLARE_UNARY)
  ORVANE_STREAMING_STREAMS(ORVANE_CTL_DECLARE_STREAM)
};

// Hosts srv's methods on registry, the handlers of a server of the system.
void RegisterStreamingServer(kxgrpc::Registry& registry, UnimplementedStreamingServer* srv);
// Registers srv with a server of the system. REQUIRES: srv outlives it.
inline kxgrpc::ServerOption WithStreamingServer(UnimplementedStreamingServer* srv) {
  return ctlgrpc::WithService(srv, &RegisterStreamingServer);
}

}  // namespace orvane::ctlgrpc::streamingapi
