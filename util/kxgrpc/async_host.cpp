#include "util/kxgrpc/async_host.h"

#include <pthread.h>

#include <algorithm>

#include "util/kxgrpc/host_calls.h"
#include "util/kxgrpc/server.h"
#include "util/kxos/cpus.h"

namespace orvane::kxgrpc {

int UsableCPUs() { return kxos::UsableCPUs(); }

// From the table of queues against CPUs in bench/README.md: one queue
// serialises every stream behind one thread; queues beyond half the CPUs
// wake one another for the reads that one poll picks up for all (on 5 CPUs,
// 4 queues took 10-30% more CPU a transaction than 2 and carried fewer), and
// on 15 CPUs 7 queues carried fewer than 4 at more CPU.
int DefaultCompletionQueues(int cpus) { return std::clamp(cpus / 2, 2, 4); }

int DefaultCompletionQueues() { return DefaultCompletionQueues(UsableCPUs()); }

namespace detail {

AsyncHost::AsyncHost(const Registry& registry, PipelineService* pipeline, int queues,
                     ConnGuard* guard)
    : pipeline_(pipeline), guard_(guard) {
  int i = 0;
  for (auto& [name, f] : registry.AsyncStreams()) methods_.push_back(Method{i++, name, f});
  for (std::string& name : registry.Unaries()) methods_.push_back(Method{i++, std::move(name), {}});
  if (!methods_.empty()) service_ = std::make_unique<Service>(methods_);
  for (int k = 0; k < (queues > 0 ? queues : DefaultCompletionQueues()); ++k)
    queues_.push_back(std::make_unique<Queue>());
  eager_handoffs_ = std::max(queues_.size(), static_cast<size_t>(kMinHandOffs));
}

AsyncHost::~AsyncHost() { Stop(); }

void AsyncHost::Register(grpc::ServerBuilder& builder) {
  if (service_) builder.RegisterService(service_.get());
  builder.RegisterAsyncGenericService(&generic_);
  for (auto& q : queues_) q->cq = builder.AddCompletionQueue();
}

void AsyncHost::RequestNext(Queue& q, const Method& m) {
  std::shared_lock l(q.mu);
  if (q.closing) return;
  if (m.factory) {
    NewStreamCall(*this, q, m, *service_);
  } else {
    NewUnaryCall(*this, q, m, *service_);
  }
}

void AsyncHost::RequestGeneric(Queue& q) {
  std::shared_lock l(q.mu);
  if (!q.closing) NewGenericCall(*this, q);
}

void AsyncHost::GenericBegun() {
  std::lock_guard l(generic_mu_);
  ++generic_calls_;
}

void AsyncHost::GenericEnded() {
  std::lock_guard l(generic_mu_);
  if (--generic_calls_ == 0) generic_cv_.notify_all();
}

void AsyncHost::Start() {
  started_ = true;
  for (auto& q : queues_) {
    for (const Method& m : methods_) RequestNext(*q, m);
    RequestGeneric(*q);
    q->thread = std::thread([this, qp = q.get()] { drain(*qp); });
  }
  // The hand-off threads start with the work.
}

void AsyncHost::drain(Queue& q) {
  pthread_setname_np(pthread_self(), "grpc-cq");
  void* tag;
  bool ok;
  while (q.cq->Next(&tag, &ok)) {
    auto* t = static_cast<Tag*>(tag);
    t->call->React(t->op, ok);
  }
}

void AsyncHost::Stop() {
  if (!started_ || stopped_) {
    if (!started_) {
      // Built but never started: the queues still need their shutdown.
      for (auto& q : queues_) {
        if (!q->cq) continue;
        q->cq->Shutdown();
        void* tag;
        bool ok;
        while (q->cq->Next(&tag, &ok)) {
        }
        q->cq.reset();
      }
    }
    stopped_ = true;
    return;
  }
  stopped_ = true;
  // The server has shut down and so cancelled every call: the generic ones
  // end once their handlers, which may finish a cancelled call themselves,
  // have done so.
  {
    std::unique_lock l(generic_mu_);
    generic_cv_.wait(l, [&] { return generic_calls_ == 0; });
  }
  // The hand-offs run to their end and post their answers while the queues
  // still take them; then nothing but the queues' own threads can post.
  stopPool();
  for (auto& q : queues_) {
    std::lock_guard l(q->mu);
    q->closing = true;
    q->cq->Shutdown();
  }
  for (auto& q : queues_) q->thread.join();
}

}  // namespace detail
}  // namespace orvane::kxgrpc

