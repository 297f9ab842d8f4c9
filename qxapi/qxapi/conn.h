// The connection shared by a client handle and its transactions: the channel,
// the Platform stub, the local transaction counter and the live calls that
// closing the handle cancels. Private to the client library.
//
// Thread safety: every member may be used from any thread; mu guards the
// mutable ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>

#include <grpcpp/grpcpp.h>

#include "qxapi/qxapi/errors.h"
#include "qxapi/qxapiproto/platform.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxgrpc/status.h"

namespace google::protobuf {
class Duration;
}

namespace orvane::qxapi::detail {

struct Conn {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<qxapiproto::api::Platform::Stub> stub;

  std::mutex mu;
  bool closed = false;                           // guarded by mu
  std::unordered_set<grpc::ClientContext*> live;  // guarded by mu
  uint64_t current_local_tx = 0;                 // guarded by mu
  // The channel is the server's in-process one (set before the first call).
  bool in_process = false;

  // Registers a call about to start; false once the handle is closed.
  bool track(grpc::ClientContext* cc);
  void untrack(grpc::ClientContext* cc);
  uint64_t newTxNumber();
};

// d as whole seconds and the remaining nanoseconds (same sign), truncated
// toward zero.
void setDuration(google::protobuf::Duration* d, std::chrono::nanoseconds t);

// The error of a call on a closed handle.
kxerr::Error errConnClosing();

// The deadline and cancellation of ctx carried over to a client call.
class CallScope {
 public:
  explicit CallScope(const kxctx::Context& ctx);
  grpc::ClientContext& context() { return cc_; }

 private:
  grpc::ClientContext cc_;
  kxctx::StopRegistration reg_;  // declared after cc_: released first
};

// Whether a call may be sent again when the core could not be reached.
// UNAVAILABLE does not tell whether the request got there: only a call whose
// repetition changes nothing may be repeated on it.
enum class Resend : bool {
  No,             // it changes state, or its caller treats a retry as a redo
  IfUnavailable,  // it only reads
};

// The error of a unary call's status.
kxerr::Error unaryErr(const grpc::Status& st, Resend resend);

// A completion queue that no thread polls. A thread blocked on a polled
// queue takes its turns as the process's poller: it reads the server's
// connections and hands what it read to the server's queues, waking their
// threads. A call on the in-process channel needs no poller, since its
// completions come from the server's own threads.
class UnpolledQueue : public grpc::CompletionQueue {
 public:
  UnpolledQueue()
      : grpc::CompletionQueue(grpc_completion_queue_attributes{GRPC_CQ_CURRENT_VERSION, GRPC_CQ_NEXT,
                                                               GRPC_CQ_NON_POLLING, nullptr}) {}
  ~UnpolledQueue();
  // Waits for the one operation started on the queue.
  void Await();
};

// One unary call of the Platform stub under ctx, refused once the handle is
// closed.
template <class Req, class Resp, class Method>
kxerr::Error unary(Conn& conn, const kxctx::Context& ctx, Method method, const Req& req, Resp* resp,
                   Resend resend = Resend::No) {
  CallScope scope(ctx);
  if (!conn.track(&scope.context())) return errConnClosing();
  grpc::Status st = (conn.stub.get()->*method)(&scope.context(), req, resp);
  conn.untrack(&scope.context());
  return unaryErr(st, resend);
}

// unary for a call that waits long for its answer (async is the method's
// asynchronous form): on the in-process channel it waits on a queue of its
// own that is never polled.
template <class Req, class Resp, class Method, class AsyncMethod>
kxerr::Error waitingUnary(Conn& conn, const kxctx::Context& ctx, Method method, AsyncMethod async,
                          const Req& req, Resp* resp, Resend resend = Resend::No) {
  if (!conn.in_process) return unary(conn, ctx, method, req, resp, resend);
  grpc::Status st;
  {
    CallScope scope(ctx);
    if (!conn.track(&scope.context())) return errConnClosing();
    UnpolledQueue cq;
    auto reader = (conn.stub.get()->*async)(&scope.context(), req, &cq);
    reader->Finish(resp, &st, &cq);
    cq.Await();
    conn.untrack(&scope.context());
  }
  return unaryErr(st, resend);
}

}  // namespace orvane::qxapi::detail
