// The standard gRPC health service ("grpc.health.v1.Health") beside the API:
// the server answers SERVING for every service name while it runs. The Core
// service registers one per gRPC server it is given.
//
// Thread safety: no state of its own; calls run on the framework's threads.
#pragma once

#include "grpc/health/v1/health.grpc.pb.h"
#include "util/kxgrpc/call.h"
#include "util/kxlog/kxlog.h"

namespace orvane::core::qx {
class Qx;
}

namespace orvane::core::apiserver {

namespace health = ::grpc::health::v1;

class HealthServer final : public health::Health::CallbackService {
 public:
  HealthServer(kxlog::Logger logger, qx::Qx* platform) : logger_(std::move(logger)), platform_(platform) {}

  // SERVING whatever the name.
  grpc::ServerUnaryReactor* Check(grpc::CallbackServerContext* ctx, const health::HealthCheckRequest* req,
                                  health::HealthCheckResponse* resp) override;
  // One SERVING answer; then the call stays open until the client ends it.
  grpc::ServerWriteReactor<health::HealthCheckResponse>* Watch(grpc::CallbackServerContext* ctx,
                                                               const health::HealthCheckRequest* req) override;

 private:
  // The operations use neither.
  kxlog::Logger logger_;
  [[maybe_unused]] qx::Qx* platform_;
};

// Registers srv's methods on registry, through the server's pipeline.
// REQUIRES: srv outlives the server.
void RegisterHealthServer(kxgrpc::Registry& registry, HealthServer* srv);

}  // namespace orvane::core::apiserver
