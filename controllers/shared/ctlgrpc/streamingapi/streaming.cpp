/*
 * Expands the header's two method lists twice: once to define the default methods, once to host an
 * implementation's methods on a registry. Unary methods go through the shared hosting macro, while
 * streams go through HostAnswerStream, which wraps each call's handler so that a ResponseStream
 * can write to the call directly.
 */
#include "controllers/shared/ctlgrpc/streamingapi/streaming.h"

#include <string>

#include "controllers/shared/ctlgrpc/streamingapi/writer.h"
#include "util/kxgrpc/hosted.h"

namespace orvane::ctlgrpc::streamingapi {
namespace {

// A server stream hosted as every typed method is, whose ResponseStream
// writes its encoded answers to the call itself.
template <class Req>
void HostAnswerStream(kxgrpc::Registry& registry, std::string fullMethod,
                      typename kxgrpc::detail::HostedServerStream<Req, Response>::Method m) {
  using Hosted = kxgrpc::detail::HostedServerStream<Req, Response>;
  // Shared because the factory below runs once per call: each run reads the same method and must
  // not move it out.
  auto method = std::make_shared<typename Hosted::Method>(std::move(m));
  registry.HandleStream(
      std::move(fullMethod),
      [method](kxgrpc::ServerCall&) {
        // Without this wrapper a ResponseStream finds no wire, and each send waits for its own
        // write.
        return detail::WithAnswerWire(std::make_unique<Hosted>(*method));
      },
      false, true);
}

}  // namespace

#define ORVANE_STREAMING_DEFINE(Name, Req, Resp) \
  ORVANE_CTL_DEFINE_UNARY(UnimplementedStreamingServer, Name, Req, Resp)
ORVANE_STREAMING_UNARY_CALLS(ORVANE_STREAMING_DEFINE)
#undef ORVANE_STREAMING_DEFINE
#define ORVANE_STREAMING_DEFINE(Name, Req, Resp) \
  ORVANE_CTL_DEFINE_STREAM(UnimplementedStreamingServer, Name, Req, Resp)
ORVANE_STREAMING_STREAMS(ORVANE_STREAMING_DEFINE)
#undef ORVANE_STREAMING_DEFINE

void RegisterStreamingServer(kxgrpc::Registry& registry, UnimplementedStreamingServer* srv) {
  // The hosting macro below uses this local by name, giving paths such as
  // "/Velmorin.Controller.Shared.Streaming/StreamText".
  const std::string service = pb::Streaming::service_full_name();
  ORVANE_STREAMING_UNARY_CALLS(ORVANE_CTL_HOST_UNARY)
#define ORVANE_STREAMING_HOST(Name, Req, Resp) \
  HostAnswerStream<Req>(                       \
      registry, "/" + service + "/" #Name,     \
      [srv](grpc::CallbackServerContext* ctx, const Req* req) { return srv->Name(ctx, req); });
  ORVANE_STREAMING_STREAMS(ORVANE_STREAMING_HOST)
#undef ORVANE_STREAMING_HOST
}

}  // namespace orvane::ctlgrpc::streamingapi
