#include <fmt/format.h>

#include "util/kxgrpc/host_calls.h"
#include "util/kxgrpc/status.h"

namespace orvane::kxgrpc::detail {
namespace {

// One call of a unary method of the registry: its request came with the
// call, the handler runs on the hand-off pool (it may block), and the answer
// and the status go out in one batch.
class UnaryCall final : public Reacting, private MethodCall {
 public:
  UnaryCall(AsyncHost& host, AsyncHost::Queue& q, const AsyncHost::Method& m,
            AsyncHost::Service& svc)
      : MethodCall(host, q, m) {
    for (int i = 0; i < kOps; ++i) tags_[i] = Tag{this, i};
    sctx_.AsyncNotifyWhenDone(&tags_[kDone]);
    svc.Request(m.index, &sctx_, &req_, &responder_, q.cq.get(), &tags_[kRequest]);
  }

  void React(int op, bool ok) override {
    std::unique_lock l(mu_);
    switch (op) {
      case kRequest: {
        if (!ok) {  // the server is shutting down
          l.unlock();
          delete this;
          return;
        }
        host_.GenericBegun();
        host_.RequestNext(q_, m_);
        ticket_.peer = sctx_.peer();
        OpenCall(call_, sctx_, m_.name, ticket_.peer, cancel_);
        running_ = true;
        host_.Offload([this] {
          run();
          std::unique_lock l(mu_);
          running_ = false;
          maybeEnd(l);
        });
        return;
      }
      case kFinish:
        finishing_ = false;
        break;
      case kDone:
        done_ = true;
        cancel_();
        if (sctx_.IsCancelled() && !answered_) host_.Guard().Wasted(ticket_);
        break;
    }
    maybeEnd(l);
  }

 private:
  enum Op { kRequest, kFinish, kDone, kOps };

  void run() {
    if (!host_.Pipeline()->Admit()) {
      end(grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is stopping"), nullptr);
      return;
    }
    admitted_ = true;
    if (!host_.Guard().Enter(ticket_)) {
      host_.Guard().Wasted(ticket_);
      end(ErrTooManyStreams(), nullptr);
      return;
    }
    if (grpc::Status st = BeginCall(host_.Interceptors(), call_, &begun_); !st.ok()) {
      host_.Guard().Wasted(ticket_);
      end(st, nullptr);
      return;
    }
    // The registry may have changed the method since the server started.
    const Registry* registry = host_.Pipeline()->registry;
    const Registry::Entry* entry = registry ? registry->Find(m_.name) : nullptr;
    if (!entry || !entry->unary) {
      end(grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                       fmt::format("unknown method {} for service {}", MethodName(m_.name),
                                   FullServiceName(m_.name))),
          nullptr);
      return;
    }
    for (size_t i = 0; i < begun_; ++i) host_.Interceptors()[i]->Received(call_);
    grpc::ByteBuffer resp;
    if (kxerr::Error err = entry->unary(call_, req_, &resp)) {
      end(ToStatus(err), nullptr);
      return;
    }
    for (size_t i = 0; i < begun_; ++i) host_.Interceptors()[i]->Sent(call_);
    end(grpc::Status::OK, &resp);
  }

  void end(const grpc::Status& st, grpc::ByteBuffer* resp) {
    std::lock_guard l(mu_);
    answered_ = true;
    status_ = st;
    if (resp) resp_.Swap(resp);  // an assignment would copy the buffer
    finishing_ = StartOp(q_, [&] {
      if (resp) {
        responder_.Finish(resp_, st, &tags_[kFinish]);
      } else {
        responder_.FinishWithError(st, &tags_[kFinish]);
      }
    });
  }

  // Frees the call once the framework is done with it and its handler has
  // returned. REQUIRES: l holds mu_.
  void maybeEnd(std::unique_lock<std::mutex>& l) {
    if (!done_ || running_ || finishing_) return;
    l.unlock();
    Free(this, host_, call_, begun_, status_, admitted_, ticket_);
  }

  Tag tags_[kOps];
  grpc::ByteBuffer req_;
  grpc::ServerAsyncResponseWriter<grpc::ByteBuffer> responder_{&sctx_};

  std::mutex mu_;
  bool answered_ = false;   // guarded by mu_
  grpc::ByteBuffer resp_;   // guarded by mu_
  grpc::Status status_;     // guarded by mu_
  bool running_ = false;    // guarded by mu_: the handler is on the pool
  bool finishing_ = false;  // guarded by mu_: the answer is in flight
  bool done_ = false;       // guarded by mu_
};

}  // namespace

void NewUnaryCall(AsyncHost& host, AsyncHost::Queue& q, const AsyncHost::Method& m,
                  AsyncHost::Service& svc) {
  new UnaryCall(host, q, m, svc);
}

}  // namespace orvane::kxgrpc::detail
