/*
 * Defines the unary and streaming calls of UnimplementedStreamingServer from their call lists,
 * then walks the same lists again to host them on a registry.
 */
#include "controllers/shared/grpc/streamingapi/streaming.h"

#include <string>

#include "util/kxgrpc/hosted.h"

namespace orvane::streamingapi {

#define ORVANE_STREAMING_DEFINE(Name, Req, Resp) \
  ORVANE_CTL_DEFINE_UNARY(UnimplementedStreamingServer, Name, Req, Resp)
ORVANE_STREAMING_UNARY_CALLS(ORVANE_STREAMING_DEFINE)
#undef ORVANE_STREAMING_DEFINE
#define ORVANE_STREAMING_DEFINE(Name, Req, Resp) \
  ORVANE_CTL_DEFINE_STREAM(UnimplementedStreamingServer, Name, Req, Resp)
ORVANE_STREAMING_STREAMS(ORVANE_STREAMING_DEFINE)
#undef ORVANE_STREAMING_DEFINE

void RegisterStreamingServer(kxgrpc::Registry& registry, UnimplementedStreamingServer* srv) {
  // The hosting macros receive just the call lists, so they pick up registry, srv and this local
  // by name from the enclosing scope.
  const std::string service = pb::Streaming::service_full_name();
  ORVANE_STREAMING_UNARY_CALLS(ORVANE_CTL_HOST_UNARY)
  ORVANE_STREAMING_STREAMS(ORVANE_CTL_HOST_STREAM)
}

}  // namespace orvane::streamingapi
