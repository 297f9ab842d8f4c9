/*
 * Answers gRPC health probes with a fixed SERVING status: Check finishes a unary call at once,
 * while Watch hands the call to a reactor of its own that sends one message and holds the stream
 * open. Registration binds both methods by their full gRPC paths to lambdas that forward to the
 * server object through the pointer they capture.
 */
#include "platform/core/apiserver/health.h"

#include "util/kxgrpc/hosted.h"

namespace orvane::core::apiserver {
namespace {

class WatchReactor final : public grpc::ServerWriteReactor<health::HealthCheckResponse> {
 public:
  WatchReactor() {
    answer_.set_status(health::HealthCheckResponse::SERVING);
    StartWrite(&answer_);
  }
  void OnWriteDone(bool ok) override {
    if (!ok) Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed to send health status"));
  }
  void OnCancel() override { Finish(grpc::Status::OK); }
  // gRPC calls OnDone last, once no other reaction can run, so the reactor that Watch allocated
  // with new can free itself here and nowhere else.
  void OnDone() override { delete this; }

 private:
  // A member rather than a local of the constructor: StartWrite keeps only the pointer, so the
  // message must live until OnWriteDone.
  health::HealthCheckResponse answer_;
};

}  // namespace

grpc::ServerUnaryReactor* HealthServer::Check(grpc::CallbackServerContext* ctx, const health::HealthCheckRequest*,
                                              health::HealthCheckResponse* resp) {
  resp->set_status(health::HealthCheckResponse::SERVING);
  auto* r = ctx->DefaultReactor();
  r->Finish(grpc::Status::OK);
  return r;
}

grpc::ServerWriteReactor<health::HealthCheckResponse>* HealthServer::Watch(grpc::CallbackServerContext*,
                                                                           const health::HealthCheckRequest*) {
  return new WatchReactor();
}

void RegisterHealthServer(kxgrpc::Registry& registry, HealthServer* srv) {
  kxgrpc::HostUnary<health::HealthCheckRequest, health::HealthCheckResponse>(
      registry, "/grpc.health.v1.Health/Check",
      [srv](grpc::CallbackServerContext* c, const health::HealthCheckRequest* q, health::HealthCheckResponse* p) {
        return srv->Check(c, q, p);
      });
  kxgrpc::HostServerStream<health::HealthCheckRequest, health::HealthCheckResponse>(
      registry, "/grpc.health.v1.Health/Watch",
      [srv](grpc::CallbackServerContext* c, const health::HealthCheckRequest* q) { return srv->Watch(c, q); });
}

}  // namespace orvane::core::apiserver
