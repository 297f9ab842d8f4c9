// The completion-queue side of a server, which serves every call of it: the
// streams registered with HandleAsyncStream, whose reactions run inline on
// their queue's thread, and every other call through the generic service,
// whose handlers' reactions run on the hand-off pool (they may block). K
// completion queues, one thread each drains. No callback service is
// registered on the server, so the framework starts no callback queue of its
// own for it: such a queue takes a share of the accepted connections and
// wakes the queues' threads from its own. Internal to the package: Server
// owns one.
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

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "util/kxgrpc/call.h"
#include "util/kxgrpc/conn_guard.h"
#include "util/kxgrpc/pipeline.h"

namespace orvane::kxgrpc::detail {

class AsyncHost {
 public:
  AsyncHost(const Registry& registry, PipelineService* pipeline, int queues,
            ConnGuard* guard);
  ~AsyncHost();
  AsyncHost(const AsyncHost&) = delete;
  AsyncHost& operator=(const AsyncHost&) = delete;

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
    AsyncStreamFactory factory;  // none: a unary method of the registry
  };

  class Service;
  // Posts the request for the next call of m on q: a unary method's request
  // comes with its call, so that a call costs no extra round through the
  // queue for it.
  void RequestNext(Queue& q, const Method& m);
  // Posts the request for the next call of the generic service on q.
  void RequestGeneric(Queue& q);
  grpc::AsyncGenericService& Generic() { return generic_; }
  // Counts a call of the generic service from its request to its end: the
  // stop waits for them, as the framework's shutdown waited for the calls of
  // a callback service, so that none outlives the pool and the queues.
  void GenericBegun();
  void GenericEnded();
  // Runs work on the hand-off pool; inline once the pool has stopped. The
  // pool holds no thread at rest and starts them as work finds none idle,
  // up to one a queue, and at least kMinHandOffs; beyond that it grows by a thread when work has
  // waited while all of its threads took none for a while, so that handlers
  // that block (a method that waits on another call of the same server)
  // cannot starve each other; a burst of short work does not grow it. A
  // thread idle for long ends.
  void Offload(std::function<void()> work);
  PipelineService* Pipeline() const { return pipeline_; }
  ConnGuard& Guard() const { return *guard_; }
  const std::vector<std::shared_ptr<CallInterceptor>>& Interceptors() const {
    return pipeline_->interceptors;
  }

 private:
  void drain(Queue& q);
  void poolLoop();
  // REQUIRES: pool_mu_ held.
  void startPoolThread();
  void scheduleCheck();
  // On the shared timer: whether the busy threads took work meanwhile.
  void checkStuck();
  // Ends the pool: the threads finish the work queued, and are joined.
  void stopPool();

  PipelineService* pipeline_;
  ConnGuard* guard_;
  std::vector<Method> methods_;
  std::unique_ptr<Service> service_;
  std::vector<std::unique_ptr<Queue>> queues_;
  // The pool's threads that start at once as work finds none idle.
  size_t eager_handoffs_ = 0;
  grpc::AsyncGenericService generic_;

  std::mutex generic_mu_;
  std::condition_variable generic_cv_;
  int generic_calls_ = 0;  // guarded by generic_mu_

  std::mutex pool_mu_;
  std::condition_variable pool_cv_;
  std::deque<std::function<void()>> pool_work_;  // guarded by pool_mu_
  bool pool_stopped_ = false;                    // guarded by pool_mu_
  int pool_idle_ = 0;                            // guarded by pool_mu_
  uint64_t pool_taken_ = 0;                      // guarded by pool_mu_: work taken so far
  std::vector<std::thread> pool_;                // guarded by pool_mu_ once started
  std::vector<std::thread> pool_ended_;          // guarded by pool_mu_: ended, not joined yet
  bool check_pending_ = false;                   // guarded by pool_mu_: a check is on the timer
  uint64_t check_taken_ = 0;                     // guarded by pool_mu_: pool_taken_ when it was set
  uint64_t check_entry_ = 0;                     // guarded by pool_mu_: its timer entry
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace orvane::kxgrpc::detail
