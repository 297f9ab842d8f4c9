// The completion-queue side of a server: the streams registered with
// HandleAsyncStream, served from K completion queues that one thread each
// drains, every stream's reactions run inline on its queue's thread, and a
// small pool for the work a stream hands off because it can block. Internal
// to the package: Server owns one.
//
// Thread safety: Register before the server is built, Start once after it
// started, Stop after its Shutdown returned (once; later calls do nothing).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "util/kxgrpc/call.h"
#include "util/kxgrpc/pipeline.h"

namespace orvane::kxgrpc::detail {

// The CPUs that the cgroup v2 CPU quotas ("cpu.max" under root) on the path
// of the process's group (read from procCgroup, /proc/self/cgroup's form)
// grant, rounded up, the smallest of them; 0 when none limits.
int QuotaCPUs(const std::string& procCgroup, const std::string& root);

class AsyncHost {
 public:
  AsyncHost(const Registry& registry, PipelineService* pipeline, int queues);
  ~AsyncHost();
  AsyncHost(const AsyncHost&) = delete;
  AsyncHost& operator=(const AsyncHost&) = delete;

  bool Empty() const { return methods_.empty(); }
  void Register(grpc::ServerBuilder& builder);
  void Start();
  void Stop();

  // What the streams of one queue share.
  struct Queue {
    std::unique_ptr<grpc::ServerCompletionQueue> cq;
    // Held shared while an operation is started, so that no operation
    // reaches a queue that is shut down (the framework aborts the process
    // then); the shutdown holds it alone. Starting a write may send it
    // there and then: the pool's posts must not wait for that.
    std::shared_mutex mu;
    bool closing = false;  // guarded by mu
    std::thread thread;
  };
  struct Method {
    int index = 0;
    std::string name;
    AsyncStreamFactory factory;
  };

  class Service;
  // Posts the request for the next call of m on q.
  void RequestNext(Queue& q, const Method& m);
  // Runs work on the hand-off pool; inline once the pool has stopped.
  void Offload(std::function<void()> work);
  PipelineService* Pipeline() const { return pipeline_; }
  const std::vector<std::shared_ptr<CallInterceptor>>& Interceptors() const {
    return pipeline_->interceptors;
  }

 private:
  void drain(Queue& q);
  void poolLoop();

  PipelineService* pipeline_;
  std::vector<Method> methods_;
  std::unique_ptr<Service> service_;
  std::vector<std::unique_ptr<Queue>> queues_;

  std::mutex pool_mu_;
  std::condition_variable pool_cv_;
  std::deque<std::function<void()>> pool_work_;  // guarded by pool_mu_
  bool pool_stopped_ = false;                    // guarded by pool_mu_
  std::vector<std::thread> pool_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace orvane::kxgrpc::detail
