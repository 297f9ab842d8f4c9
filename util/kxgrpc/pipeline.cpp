#include "util/kxgrpc/pipeline.h"

#include <mutex>

#include <grpcpp/impl/codegen/server_callback_handlers.h>
#include <grpcpp/impl/rpc_service_method.h>

#include "util/kxgrpc/status.h"
#include "util/kxgrpc/write_queue.h"

namespace orvane::kxgrpc {
namespace {

// What the pipeline stores in every call's context, under one key.
struct Incoming {
  Metadata md;
  std::string peer;
};
const int kIncomingKey = 0;

}  // namespace

const Metadata* IncomingMetadata(const kxctx::Context& ctx) {
  const auto* in = ctx.ValueAs<Incoming>(&kIncomingKey);
  return in ? &in->md : nullptr;
}
const std::string* PeerAddress(const kxctx::Context& ctx) {
  const auto* in = ctx.ValueAs<Incoming>(&kIncomingKey);
  return in ? &in->peer : nullptr;
}

namespace detail {

kxctx::Context WithIncoming(const kxctx::Context& parent, grpc::ServerContextBase& sctx) {
  Incoming in;
  for (const auto& [k, v] : sctx.client_metadata())
    in.md[std::string(k.data(), k.size())].emplace_back(v.data(), v.size());
  in.peer = sctx.peer();
  return kxctx::WithValue(parent, &kIncomingKey, std::move(in));
}

grpc::Status BeginCall(const std::vector<std::shared_ptr<CallInterceptor>>& interceptors,
                       ServerCall& call, size_t* begun) {
  for (const auto& i : interceptors) {
    grpc::Status st = i->Begin(call);
    if (!st.ok()) return st;
    ++*begun;
  }
  return grpc::Status::OK;
}

namespace {

// One call: runs the interceptors, then the unary handler or the stream
// handler, and reports messages and the end to the interceptors that let
// the call in. Reads are issued one at a time, after the handler has taken
// the previous message, so a slow handler slows its client down.
class CallReactor final : public grpc::ServerGenericBidiReactor, public ServerStream {
 public:
  CallReactor(const PipelineService* svc, grpc::GenericCallbackServerContext* sctx) : svc_(svc) {
    call_.full_method = sctx->method();
    call_.server_context = sctx;
    call_.start = std::chrono::steady_clock::now();
    auto [ctx, cancel] = kxctx::WithCancel(kxctx::Context::Background());
    cancel_ = std::move(cancel);
    call_.ctx = WithIncoming(ctx, *sctx);

    const Registry::Entry* entry =
        svc_->registry ? svc_->registry->Find(call_.full_method) : nullptr;
    if (entry) {
      call_.is_client_stream = entry->client_stream;
      call_.is_server_stream = entry->server_stream;
      unary_ = entry->unary ? &entry->unary : nullptr;
    } else {
      // A forwarded call may be of any kind; it is carried as a stream.
      call_.is_client_stream = call_.is_server_stream = true;
    }
    if (grpc::Status st = BeginCall(svc_->interceptors, call_, &begun_); !st.ok()) {
      Finish(st);
      return;
    }
    if (unary_) {
      StartRead(&in_);
      return;
    }
    StreamFactory factory = entry ? entry->stream : svc_->fallback;
    if (factory) handler_ = factory(call_);
    if (!handler_) {
      Finish(grpc::Status(
          grpc::StatusCode::UNIMPLEMENTED,
          fmt::format("unknown method {} for service {}", MethodName(call_.full_method),
                      FullServiceName(call_.full_method))));
      return;
    }
    paced_ = handler_->PacedReads();
    handler_->OnStart(*this);
    if (!paced_) StartRead(&in_);
  }

  const ServerCall& Call() const override { return call_; }

  // The framework's calls are made outside mu_: a reaction may run inline on
  // a thread outside the framework, and the last one deletes the reactor.
  void Write(grpc::ByteBuffer msg) override {
    bool refused = false;
    {
      std::lock_guard lk(mu_);
      refused = finish_requested_ || cancelled_;
      if (!refused && !writes_.Push(std::move(msg))) return;
    }
    // The framework never reports a write of an ended call: a writer that
    // blocks until its write is done (a copying loop) hears of it here.
    if (refused) {
      if (handler_) handler_->OnWriteDone(*this, false);
      return;
    }
    StartWrite(writes_.Current());
  }

  void Read() override { StartRead(&in_); }

  void Finish(const grpc::Status& st) override {
    {
      std::lock_guard lk(mu_);
      if (finish_requested_) return;
      finish_requested_ = true;
      status_ = st;
      if (writes_.Writing()) return;
      finished_ = true;
    }
    grpc::ServerGenericBidiReactor::Finish(st);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      if (handler_) {
        handler_->OnReadsDone(*this);
      } else if (unary_) {
        Finish(grpc::Status(grpc::StatusCode::INTERNAL, "request message missing"));
      }
      return;
    }
    for (size_t i = 0; i < begun_; ++i) svc_->interceptors[i]->Received(call_);
    if (unary_) {
      grpc::ByteBuffer resp;
      kxerr::Error err = (*unary_)(call_, in_, &resp);
      in_.Clear();
      if (err) {
        Finish(ToStatus(err));
        return;
      }
      {
        std::lock_guard lk(mu_);
        if (finish_requested_) return;  // cancelled meanwhile
        finish_requested_ = finished_ = true;
        status_ = grpc::Status::OK;
        unary_out_ = std::move(resp);
      }
      // One batch for the answer and the status: a unary call costs no
      // extra round through the completion queue.
      for (size_t i = 0; i < begun_; ++i) svc_->interceptors[i]->Sent(call_);
      StartWriteAndFinish(&unary_out_, grpc::WriteOptions(), grpc::Status::OK);
      return;
    }
    grpc::ByteBuffer msg;
    msg.Swap(&in_);
    handler_->OnMessage(*this, std::move(msg));
    if (paced_) return;
    {
      std::lock_guard lk(mu_);
      if (finish_requested_) return;
    }
    StartRead(&in_);
  }

  void OnWriteDone(bool ok) override {
    if (ok) {
      for (size_t i = 0; i < begun_; ++i) svc_->interceptors[i]->Sent(call_);
    }
    bool write_next = false, finish = false;
    grpc::Status st;
    {
      std::lock_guard lk(mu_);
      write_next = writes_.Next(ok);
      if (!write_next && finish_requested_ && !finished_) {
        finished_ = finish = true;
        st = status_;
      }
    }
    // The handler hears of its write before the call can end.
    if (handler_) handler_->OnWriteDone(*this, ok);
    if (write_next) {
      StartWrite(writes_.Current());
    } else if (finish) {
      grpc::ServerGenericBidiReactor::Finish(st);
    }
  }

  void OnCancel() override {
    {
      std::lock_guard lk(mu_);
      cancelled_ = true;
    }
    cancel_();
    if (handler_) handler_->OnCancel();
    if (handler_ && handler_->FinishesCancelledCalls()) return;
    Finish(grpc::Status(grpc::StatusCode::CANCELLED, "context canceled"));
  }

  void OnDone() override {
    cancel_();
    grpc::Status st;
    {
      std::lock_guard lk(mu_);
      st = status_;
    }
    handler_.reset();
    for (size_t i = begun_; i > 0; --i) svc_->interceptors[i - 1]->End(call_, st);
    const PipelineService* svc = svc_;
    delete this;
    const_cast<PipelineService*>(svc)->CallDone();
  }

 private:
  const PipelineService* svc_;
  ServerCall call_;
  kxctx::CancelFunc cancel_;
  size_t begun_ = 0;
  const UnaryHandler* unary_ = nullptr;
  std::unique_ptr<StreamHandler> handler_;
  bool paced_ = false;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer unary_out_;

  std::mutex mu_;
  WriteQueue writes_;              // guarded by mu_
  bool finish_requested_ = false;  // guarded by mu_
  bool cancelled_ = false;         // guarded by mu_
  bool finished_ = false;          // guarded by mu_
  grpc::Status status_;            // guarded by mu_
};

// One call of a unary method: the request came with the call, and the
// answer and the status go out in one batch.
class UnaryCall final : public grpc::ServerUnaryReactor {
 public:
  UnaryCall(PipelineService* svc, grpc::CallbackServerContext* sctx) : svc_(svc) {
    call_.server_context = sctx;
    call_.start = std::chrono::steady_clock::now();
    auto [ctx, cancel] = kxctx::WithCancel(kxctx::Context::Background());
    cancel_ = std::move(cancel);
    call_.ctx = WithIncoming(ctx, *sctx);
  }

  void Run(const std::string& method, const grpc::ByteBuffer& req, grpc::ByteBuffer* resp) {
    call_.full_method = method;
    if (!svc_->Admit()) {
      end(grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is stopping"));
      return;
    }
    admitted_ = true;
    if (grpc::Status st = BeginCall(svc_->interceptors, call_, &begun_); !st.ok()) {
      end(st);
      return;
    }
    // The registry may have changed the method since the server started.
    const Registry::Entry* entry = svc_->registry ? svc_->registry->Find(method) : nullptr;
    if (!entry || !entry->unary) {
      end(grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                       fmt::format("unknown method {} for service {}", MethodName(method),
                                   FullServiceName(method))));
      return;
    }
    for (size_t i = 0; i < begun_; ++i) svc_->interceptors[i]->Received(call_);
    if (kxerr::Error err = entry->unary(call_, req, resp)) {
      resp->Clear();
      end(ToStatus(err));
      return;
    }
    for (size_t i = 0; i < begun_; ++i) svc_->interceptors[i]->Sent(call_);
    end(grpc::Status::OK);
  }

  void OnCancel() override { cancel_(); }

  void OnDone() override {
    cancel_();
    for (size_t i = begun_; i > 0; --i) svc_->interceptors[i - 1]->End(call_, status_);
    PipelineService* svc = admitted_ ? svc_ : nullptr;
    delete this;
    if (svc) svc->CallDone();
  }

 private:
  void end(const grpc::Status& st) {
    status_ = st;
    Finish(st);
  }

  PipelineService* svc_;
  ServerCall call_;
  kxctx::CancelFunc cancel_;
  size_t begun_ = 0;
  bool admitted_ = false;
  grpc::Status status_;
};

}  // namespace

UnaryService::UnaryService(const Registry& registry, PipelineService* pipeline) {
  for (std::string& name : registry.Unaries()) {
    // The framework keeps the name's pointer.
    const std::string& kept = names_.emplace_back(std::move(name));
    AddMethod(new grpc::internal::RpcServiceMethod(
        kept.c_str(), grpc::internal::RpcMethod::NORMAL_RPC, nullptr));
    MarkMethodRawCallback(
        methods_++,
        new grpc::internal::CallbackUnaryHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
            [pipeline, &kept](grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* req,
                             grpc::ByteBuffer* resp) -> grpc::ServerUnaryReactor* {
              auto* call = new UnaryCall(pipeline, ctx);
              call->Run(kept, *req, resp);
              return call;
            }));
  }
}

grpc::ServerGenericBidiReactor* PipelineService::CreateReactor(
    grpc::GenericCallbackServerContext* ctx) {
  {
    std::lock_guard lk(mu_);
    if (draining_) {
      class Refused : public grpc::ServerGenericBidiReactor {
       public:
        Refused() { Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is stopping")); }
        void OnDone() override { delete this; }
      };
      return new Refused;
    }
    ++active_;
  }
  return new CallReactor(this, ctx);
}

bool PipelineService::Drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  draining_ = true;
  return cv_.wait_until(lk, deadline, [&] { return active_ == 0; });
}

bool PipelineService::Admit() {
  std::lock_guard lk(mu_);
  if (draining_) return false;
  ++active_;
  return true;
}

void PipelineService::CallDone() {
  std::lock_guard lk(mu_);
  if (--active_ == 0) cv_.notify_all();
}

}  // namespace detail
}  // namespace orvane::kxgrpc
