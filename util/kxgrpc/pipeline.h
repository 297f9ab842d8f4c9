// What every call of a server shares on its way through the pipeline: the
// handlers, the interceptors and the count of running calls that a stop
// drains. The calls themselves are served from the server's completion
// queues (async_host.h). Internal to the package.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/server_context.h>

#include "util/kxgrpc/call.h"

namespace orvane::kxgrpc::detail {

// parent with the call's incoming metadata and peer (the framework's name of
// sctx's peer), as IncomingMetadata and PeerAddress read them.
kxctx::Context WithIncoming(const kxctx::Context& parent, grpc::ServerContextBase& sctx,
                            std::string peer);

// Begin of each interceptor in order from the *begun-th on, counting in
// *begun those that let the call in; the first refusal.
grpc::Status BeginCall(const std::vector<std::shared_ptr<CallInterceptor>>& interceptors,
                       ServerCall& call, size_t* begun);
// BeginCall for a completion queue's thread: nullopt when it stopped before
// an interceptor whose Begin would wait (BeginWaits), for the caller to go on
// with BeginCall off the queue's thread.
std::optional<grpc::Status> BeginCallOnQueue(
    const std::vector<std::shared_ptr<CallInterceptor>>& interceptors, ServerCall& call,
    size_t* begun);

class PipelineService {
 public:
  PipelineService(const Registry* registry,
                  std::vector<std::shared_ptr<CallInterceptor>> interceptors,
                  StreamFactory fallback)
      : registry(registry), interceptors(std::move(interceptors)), fallback(std::move(fallback)) {}

  // Refuses new calls from now on and waits until the running ones have
  // ended or the deadline passes; false when calls were still running.
  bool Drain(std::chrono::steady_clock::time_point deadline);
  // Counts a call as running; false once the drain has begun (the call is
  // refused).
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

}  // namespace orvane::kxgrpc::detail
