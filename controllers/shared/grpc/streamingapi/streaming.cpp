#include "controllers/shared/grpc/streamingapi/streaming.h"

namespace orvane::streamingapi {

#define ORVANE_STREAMING_DEFINE(Name, Req, Resp) \
  ORVANE_CTL_DEFINE_UNARY(UnimplementedStreamingServer, Name, Req, Resp)
ORVANE_STREAMING_UNARY_CALLS(ORVANE_STREAMING_DEFINE)
#undef ORVANE_STREAMING_DEFINE
#define ORVANE_STREAMING_DEFINE(Name, Req, Resp) \
  ORVANE_CTL_DEFINE_STREAM(UnimplementedStreamingServer, Name, Req, Resp)
ORVANE_STREAMING_STREAMS(ORVANE_STREAMING_DEFINE)
#undef ORVANE_STREAMING_DEFINE

}  // namespace orvane::streamingapi
