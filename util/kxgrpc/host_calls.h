// The pieces that the calls of an AsyncHost share: the service of its
// registered methods, the tag that leads a completion to its call, the
// start of an operation on a queue that may be closing, and the end of a
// call. Each kind of call lives in a file of its own (stream_call.cpp,
// unary_call.cpp, generic_call.cpp) and is started through the function
// here that posts its request. Internal to the package.
//
// Thread safety: as AsyncHost's.
#pragma once

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <grpcpp/impl/service_type.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/async_unary_call.h>

#include "util/kxgrpc/async_host.h"

namespace orvane::kxgrpc::detail {

// The registered methods as raw asynchronous streams of one service.
class AsyncHost::Service final : public grpc::Service {
 public:
  explicit Service(const std::vector<Method>& methods) {
    for (const Method& m : methods) {
      AddMethod(new grpc::internal::RpcServiceMethod(m.name.c_str(),
                                                     m.factory
                                                         ? grpc::internal::RpcMethod::BIDI_STREAMING
                                                         : grpc::internal::RpcMethod::NORMAL_RPC,
                                                     nullptr));
      MarkMethodRaw(m.index);
    }
  }
  void Request(int index, grpc::ServerContext* ctx,
               grpc::ServerAsyncReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>* rw,
               grpc::ServerCompletionQueue* cq, void* tag) {
    RequestAsyncBidiStreaming(index, ctx, rw, cq, cq, tag);
  }
  void Request(int index, grpc::ServerContext* ctx, grpc::ByteBuffer* req,
               grpc::ServerAsyncResponseWriter<grpc::ByteBuffer>* w,
               grpc::ServerCompletionQueue* cq, void* tag) {
    RequestAsyncUnary(index, ctx, req, w, cq, cq, tag);
  }
};

// A call over the connection's bound: the client ignored the stream limit
// that the server advertises.
inline grpc::Status ErrTooManyStreams() {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      "too many concurrent streams on this connection");
}

// What a completion's tag leads to: the call and which of its operations
// completed.
class Reacting {
 public:
  virtual void React(int op, bool ok) = 0;

 protected:
  ~Reacting() = default;
};
struct Tag {
  Reacting* call;
  int op;
};

// Starts an operation of a call of q unless the queue is closing: then the
// server has shut down, the call is cancelled and only its end is still to
// come. True when it started.
template <class F>
bool StartOp(AsyncHost::Queue& q, F&& op) {
  std::shared_lock l(q.mu);
  if (q.closing) return false;
  op();
  return true;
}

// Fills call for the call of method from peer on sctx that has just begun:
// its name, context and start, and a context of its own under the incoming
// metadata that cancel ends. peer is the one the call's guard ticket holds,
// which the caller takes: the generic call takes it on the queue's thread,
// before the call opens on the pool, since its end may need it sooner.
inline void OpenCall(ServerCall& call, grpc::ServerContext& sctx, const std::string& method,
                     const std::string& peer, kxctx::CancelFunc& cancel) {
  call.full_method = method;
  call.server_context = &sctx;
  call.start = std::chrono::steady_clock::now();
  auto [ctx, end] = kxctx::WithCancel(kxctx::Context::Background());
  cancel = std::move(end);
  call.ctx = WithIncoming(ctx, sctx, peer);
}

// What a call of a registered method holds from its request to its end,
// beside its own state: its host, queue and method, the framework's context,
// what the interceptors see of it (set before its handler runs, read by its
// end after), its own context's cancel, the guard's ticket (its peer set
// before the handler runs) and whether the pipeline admitted it.
class MethodCall {
 protected:
  MethodCall(AsyncHost& host, AsyncHost::Queue& q, const AsyncHost::Method& m)
      : host_(host), q_(q), m_(m) {}
  ~MethodCall() = default;

  AsyncHost& host_;
  AsyncHost::Queue& q_;
  const AsyncHost::Method& m_;
  grpc::ServerContext sctx_;
  ServerCall call_;
  kxctx::CancelFunc cancel_ = [] {};
  GuardTicket ticket_;
  size_t begun_ = 0;
  bool admitted_ = false;
};

// Tells the interceptors that let call in of its end with st and frees c, a
// call whose members call, st and ticket are; then the pipeline stops
// counting it when it admitted it.
template <class C>
void Release(C* c, AsyncHost& host, ServerCall& call, size_t begun, const grpc::Status& st,
             bool admitted, GuardTicket& ticket) {
  for (size_t i = begun; i > 0; --i) host.Interceptors()[i - 1]->End(call, st);
  host.Guard().Leave(ticket);
  PipelineService* pipeline = admitted ? host.Pipeline() : nullptr;
  delete c;
  if (pipeline) pipeline->CallDone();
}

// Release of a call of the generic service or of a unary method, which the
// host counts too.
template <class C>
void Free(C* c, AsyncHost& host, ServerCall& call, size_t begun, const grpc::Status& st,
          bool admitted, GuardTicket& ticket) {
  Release(c, host, call, begun, st, admitted, ticket);
  host.GenericEnded();
}

// Post the request for the next call of m on q, or of the generic service:
// the call then lives until its last completion. REQUIRES: q is not
// closing, its lock held shared.
void NewStreamCall(AsyncHost& host, AsyncHost::Queue& q, const AsyncHost::Method& m,
                   AsyncHost::Service& svc);
void NewUnaryCall(AsyncHost& host, AsyncHost::Queue& q, const AsyncHost::Method& m,
                  AsyncHost::Service& svc);
void NewGenericCall(AsyncHost& host, AsyncHost::Queue& q);

}  // namespace orvane::kxgrpc::detail
