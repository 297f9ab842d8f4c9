// The generic service that runs every call of a server through its pipeline.
// Internal to the package: servers and benchmarks reach it through Server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/impl/service_type.h>

#include "util/kxgrpc/call.h"

namespace orvane::kxgrpc::detail {

// parent with the call's incoming metadata and peer, as IncomingMetadata
// and PeerAddress read them.
kxctx::Context WithIncoming(const kxctx::Context& parent, grpc::ServerContextBase& sctx);

// Begin of each interceptor in order, counting in *begun those that let the
// call in; the first refusal.
grpc::Status BeginCall(const std::vector<std::shared_ptr<CallInterceptor>>& interceptors,
                       ServerCall& call, size_t* begun);

class PipelineService final : public grpc::CallbackGenericService {
 public:
  PipelineService(const Registry* registry,
                  std::vector<std::shared_ptr<CallInterceptor>> interceptors,
                  StreamFactory fallback)
      : registry(registry), interceptors(std::move(interceptors)), fallback(std::move(fallback)) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

  // Refuses new calls from now on and waits until the running ones have
  // ended or the deadline passes; false when calls were still running.
  bool Drain(std::chrono::steady_clock::time_point deadline);
  // Counts a call served elsewhere (a completion-queue stream) as running;
  // false once the drain has begun (the call is refused).
  bool Admit();
  void CallDone();

  const Registry* registry;
  const std::vector<std::shared_ptr<CallInterceptor>> interceptors;
  const StreamFactory fallback;

 private:
  // The framework's in-process transport ends every call at once when its
  // server shuts down, so the grace period of a stop is kept here.
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;         // guarded by mu_
  bool draining_ = false;  // guarded by mu_
};

// The unary methods of a registry as methods of their own: the framework
// reads the request with the call, so a call costs no extra round through
// the completion queue for it. Each call passes the pipeline of pipeline.
class UnaryService final : public grpc::Service {
 public:
  UnaryService(const Registry& registry, PipelineService* pipeline);
  bool Empty() const { return methods_ == 0; }

 private:
  std::deque<std::string> names_;
  int methods_ = 0;
};

}  // namespace orvane::kxgrpc::detail
