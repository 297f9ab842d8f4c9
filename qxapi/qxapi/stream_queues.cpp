#include "qxapi/qxapi/stream_queues.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "util/kxgrpc/server.h"

namespace orvane::qxapi::detail {

namespace {

// Each queue's thread takes every stream of its queue: a few are enough for
// a client's transactions, whose reactions do not wait. Counted from the CPUs
// the process may use, not the machine's.
unsigned queueCount() { return static_cast<unsigned>(std::clamp(kxgrpc::UsableCPUs() / 4, 1, 4)); }

struct Queues {
  std::vector<std::unique_ptr<grpc::CompletionQueue>> queues;
  std::atomic<size_t> next{0};

  Queues() {
    for (unsigned i = 0; i < queueCount(); ++i) {
      auto* cq = queues.emplace_back(std::make_unique<grpc::CompletionQueue>()).get();
      std::thread([cq] {
        pthread_setname_np(pthread_self(), "qx_stream_cq");
        void* tag = nullptr;
        bool ok = false;
        while (cq->Next(&tag, &ok)) static_cast<QueueTag*>(tag)->Completed(ok);
      }).detach();
    }
  }
};

}  // namespace

grpc::CompletionQueue* StreamQueue() {
  // Kept for the process: a stream may end on its queue's thread while the
  // process exits, and a queue shut down under a live call aborts it.
  static Queues* q = new Queues();
  return q->queues[q->next.fetch_add(1, std::memory_order_relaxed) % q->queues.size()].get();
}

}  // namespace orvane::qxapi::detail
