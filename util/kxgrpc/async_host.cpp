#include "util/kxgrpc/async_host.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>

#include <fmt/format.h>
#include <grpcpp/alarm.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/async_unary_call.h>

#include "util/kxgrpc/server.h"
#include "util/kxgrpc/status.h"
#include "util/kxgrpc/write_queue.h"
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

namespace {

// A call over the connection's bound: the client ignored the stream limit
// that the server advertises.
grpc::Status ErrTooManyStreams() {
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

// One call, from the request that waits for it to its last completion. Its
// state is touched only from its queue's thread, but for the posts.
class AsyncCall final : public AsyncStream, public Reacting {
 public:
  AsyncCall(AsyncHost& host, AsyncHost::Queue& q, const AsyncHost::Method& m,
            AsyncHost::Service& svc)
      : host_(host), q_(q), m_(m) {
    for (int i = 0; i < kOps; ++i) tags_[i] = Tag{this, i};
    sctx_.AsyncNotifyWhenDone(&tags_[kDone]);
    svc.Request(m.index, &sctx_, &rw_, q.cq.get(), &tags_[kRequest]);
  }

  const ServerCall& Call() const override { return call_; }

  void Read() override {
    in_.Clear();
    start([&] { rw_.Read(&in_, &tags_[kRead]); });
  }

  void Write(grpc::ByteBuffer msg) override {
    if (finish_requested_) return;
    // Swapped: the framework's buffer has no move, and an assignment copies.
    out_.Swap(&msg);
    writing_ = true;
    start([&] { rw_.Write(out_, &tags_[kWrite]); });
  }

  void Finish(const grpc::Status& st) override {
    if (finish_requested_) return;
    finish_requested_ = true;
    status_ = st;
    if (!writing_) startFinish();
  }

  void Offload(std::function<void()> work, std::function<void()> then) override {
    ++offloads_;
    host_.Offload([this, work = std::move(work), then = std::move(then)]() mutable {
      work();
      post(std::move(then), true);
    });
  }

  void Post(std::function<void()> fn) override { post(std::move(fn), false); }

  void Yield(std::function<void()> fn) override {
    yielded_ = std::move(fn);
    // A deadline ahead, unlike a post's deadline in the past, waits in the
    // framework's timer list: meanwhile the queue's thread polls.
    const gpr_timespec at =
        gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_millis(1, GPR_TIMESPAN));
    if (!yield_alarm_) yield_alarm_.emplace();
    start([&] { yield_alarm_->Set(q_.cq.get(), at, &tags_[kYield]); });
  }

 private:
  enum Op { kRequest, kRead, kWrite, kFinish, kDone, kPost, kYield, kOps };
  struct Posted {
    std::function<void()> fn;
    bool offload;
  };

  template <class F>
  void start(F&& op) {
    if (StartOp(q_, op)) ++pending_;
  }

  void startFinish() {
    finish_started_ = true;
    start([&] { rw_.Finish(status_, &tags_[kFinish]); });
  }

  void post(std::function<void()> fn, bool offload) {
    std::lock_guard l(post_mu_);
    if (dead_) return;
    if (alarm_set_) {
      posts_.push_back(Posted{std::move(fn), offload});
      return;
    }
    std::shared_lock ql(q_.mu);
    if (q_.closing) {
      // The pool stopped before the queues closed, so only the queue's own
      // thread gets here (a hand-off run inline): the call is ending.
      if (offload) --offloads_;
      return;
    }
    posts_.push_back(Posted{std::move(fn), offload});
    alarm_set_ = true;
    // A deadline of "now" goes through the framework's timer list, whose
    // check under the poll strategy waits on poll's millisecond timeout (some
    // 600 µs on average before a commit's answer could go out); a deadline
    // already past completes the alarm at once.
    alarm_.Set(q_.cq.get(), gpr_inf_past(GPR_CLOCK_MONOTONIC), &tags_[kPost]);
  }

  void React(int op, bool ok) override {
    if (op == kRead || op == kWrite || op == kFinish || op == kYield) --pending_;
    switch (op) {
      case kRequest:
        if (!ok) {  // the server is shutting down
          delete this;
          return;
        }
        host_.RequestNext(q_, m_);
        begin();
        break;
      case kRead:
        if (ok) {
          for (size_t i = 0; i < begun_; ++i) host_.Interceptors()[i]->Received(call_);
        }
        if (handler_) handler_->OnRead(*this, ok ? &in_ : nullptr);
        break;
      case kWrite:
        writing_ = false;
        if (ok) {
          for (size_t i = 0; i < begun_; ++i) host_.Interceptors()[i]->Sent(call_);
        }
        if (handler_) handler_->OnWriteDone(*this, ok);
        if (finish_requested_ && !finish_started_) startFinish();
        break;
      case kFinish:
        break;
      case kDone:
        done_ = true;
        cancel_();
        if (sctx_.IsCancelled() || !finish_requested_) {
          if (!finish_requested_) {
            status_ = grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
            host_.Guard().Wasted(ticket_);
          }
          finish_requested_ = true;
          if (handler_) handler_->OnCancel(*this);
        }
        break;
      case kYield: {
        std::function<void()> fn = std::move(yielded_);
        yielded_ = nullptr;
        if (fn) fn();
        break;
      }
      case kPost: {
        std::vector<Posted> run;
        {
          std::lock_guard l(post_mu_);
          alarm_set_ = false;
          run.swap(posts_);
        }
        for (Posted& p : run) {
          if (p.offload) --offloads_;
          p.fn();
        }
        break;
      }
    }
    maybeEnd();
  }

  void begin() {
    admitted_ = true;
    call_.full_method = m_.name;
    call_.is_client_stream = call_.is_server_stream = true;
    call_.server_context = &sctx_;
    call_.start = std::chrono::steady_clock::now();
    auto [ctx, cancel] = kxctx::WithCancel(kxctx::Context::Background());
    cancel_ = std::move(cancel);
    ticket_.peer = sctx_.peer();
    call_.ctx = WithIncoming(ctx, sctx_, ticket_.peer);
    if (!host_.Pipeline()->Admit()) {
      admitted_ = false;
      Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is stopping"));
      return;
    }
    if (!host_.Guard().Enter(ticket_)) {
      host_.Guard().Wasted(ticket_);
      Finish(ErrTooManyStreams());
      return;
    }
    std::optional<grpc::Status> st = BeginCallOnQueue(host_.Interceptors(), call_, &begun_);
    if (!st) {
      // An interceptor would wait on another process: the rest of the
      // start runs on the pool, as a commit does.
      Offload([this] { begin_status_ = BeginCall(host_.Interceptors(), call_, &begun_); },
              [this] { started(begin_status_); });
      return;
    }
    started(*st);
  }

  // The start once the interceptors have decided.
  void started(const grpc::Status& st) {
    if (done_) return;  // the call ended meanwhile
    if (!st.ok()) {
      host_.Guard().Wasted(ticket_);
      Finish(st);
      return;
    }
    handler_ = m_.factory(call_);
    if (!handler_) {
      Finish(
          grpc::Status(grpc::StatusCode::UNIMPLEMENTED, fmt::format("unknown method {}", m_.name)));
      return;
    }
    handler_->OnStart(*this);
  }

  // Frees the call once the framework is done with it and nothing of it is
  // in flight or waiting on the pool.
  void maybeEnd() {
    if (!done_ || pending_ > 0 || offloads_ > 0) return;
    {
      std::lock_guard l(post_mu_);
      if (alarm_set_ || !posts_.empty()) return;
      dead_ = true;
    }
    handler_.reset();
    for (size_t i = begun_; i > 0; --i) host_.Interceptors()[i - 1]->End(call_, status_);
    host_.Guard().Leave(ticket_);
    PipelineService* pipeline = admitted_ ? host_.Pipeline() : nullptr;
    delete this;
    if (pipeline) pipeline->CallDone();
  }

  AsyncHost& host_;
  AsyncHost::Queue& q_;
  const AsyncHost::Method& m_;
  Tag tags_[kOps];
  grpc::ServerContext sctx_;
  grpc::ServerAsyncReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer> rw_{&sctx_};
  ServerCall call_;
  kxctx::CancelFunc cancel_ = [] {};
  GuardTicket ticket_;
  size_t begun_ = 0;
  grpc::Status begin_status_;  // what the interceptors decided on the pool
  bool admitted_ = false;
  std::unique_ptr<AsyncStreamHandler> handler_;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
  int pending_ = 0;   // reads, writes, the finish and a yield in flight
  int offloads_ = 0;  // hand-offs whose continuation has not run
  bool writing_ = false;
  bool finish_requested_ = false;
  bool finish_started_ = false;
  bool done_ = false;
  grpc::Status status_;

  // Made at the first Yield: an alarm costs an allocation, and few calls
  // ever yield.
  std::optional<grpc::Alarm> yield_alarm_;
  std::function<void()> yielded_;  // what the pending Yield runs

  std::mutex post_mu_;
  grpc::Alarm alarm_;
  std::vector<Posted> posts_;  // guarded by post_mu_
  bool alarm_set_ = false;     // guarded by post_mu_
  bool dead_ = false;          // guarded by post_mu_
};

// Tells the interceptors that let call in of its end with st and frees c, a
// call of the generic service or of a unary method whose members call and st
// are; then the pipeline (when it admitted the call) and the host stop
// counting it.
template <class C>
void Free(C* c, AsyncHost& host, ServerCall& call, size_t begun, const grpc::Status& st,
          bool admitted, GuardTicket& ticket) {
  for (size_t i = begun; i > 0; --i) host.Interceptors()[i - 1]->End(call, st);
  host.Guard().Leave(ticket);
  PipelineService* pipeline = admitted ? host.Pipeline() : nullptr;
  delete c;
  if (pipeline) pipeline->CallDone();
  host.GenericEnded();
}

// One call of a unary method of the registry: its request came with the
// call, the handler runs on the hand-off pool (it may block), and the answer
// and the status go out in one batch.
class UnaryCall final : public Reacting {
 public:
  UnaryCall(AsyncHost& host, AsyncHost::Queue& q, const AsyncHost::Method& m,
            AsyncHost::Service& svc)
      : host_(host), q_(q), m_(m) {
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
        call_.full_method = m_.name;
        call_.server_context = &sctx_;
        call_.start = std::chrono::steady_clock::now();
        auto [ctx, cancel] = kxctx::WithCancel(kxctx::Context::Background());
        cancel_ = std::move(cancel);
        ticket_.peer = sctx_.peer();
        call_.ctx = WithIncoming(ctx, sctx_, ticket_.peer);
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

  AsyncHost& host_;
  AsyncHost::Queue& q_;
  const AsyncHost::Method& m_;
  Tag tags_[kOps];
  grpc::ServerContext sctx_;
  grpc::ByteBuffer req_;
  grpc::ServerAsyncResponseWriter<grpc::ByteBuffer> responder_{&sctx_};
  ServerCall call_;  // set before the handler runs, read by the end after it
  kxctx::CancelFunc cancel_ = [] {};
  GuardTicket ticket_;  // its peer set before the handler runs
  size_t begun_ = 0;
  bool admitted_ = false;

  std::mutex mu_;
  bool answered_ = false;   // guarded by mu_
  grpc::ByteBuffer resp_;   // guarded by mu_
  grpc::Status status_;     // guarded by mu_
  bool running_ = false;    // guarded by mu_: the handler is on the pool
  bool finishing_ = false;  // guarded by mu_: the answer is in flight
  bool done_ = false;       // guarded by mu_
};

// One call of the generic service: every method without a completion-queue
// handler of its own (the registry's unary methods and streams, the hosted
// typed methods, the forwarded calls). The framework's completions come on
// the queue's thread; the call's start (the interceptors, the handler's
// OnStart) runs on the hand-off pool, and so do the handler's reactions
// unless it says they never wait (ReactsInline): then they run on the queue's
// thread that delivered them, one at a time, without the two wake-ups of a
// hand-off to the pool and back a message. Its writes and its finish may come
// from any thread, so the state is kept under mu_. Reads are issued one at a
// time, after the handler has taken the previous message, so a slow handler
// slows its client down. A method whose client sends one request has it read
// while its start is on the pool, and the start hands it to the handler
// there and then when it has come: one hand-off a call where the start and
// the request took one each.
class GenericCall final : public ServerStream, public Reacting {
 public:
  GenericCall(AsyncHost& host, AsyncHost::Queue& q) : host_(host), q_(q) {
    for (int i = 0; i < kOps; ++i) tags_[i] = Tag{this, i};
    sctx_.AsyncNotifyWhenDone(&tags_[kDone]);
    host.Generic().RequestCall(&sctx_, &rw_, q.cq.get(), q.cq.get(), &tags_[kRequest]);
  }

  const ServerCall& Call() const override { return call_; }

  void Write(grpc::ByteBuffer msg) override {
    {
      std::unique_lock l(mu_);
      if (!finish_requested_ && !cancelled_) {
        if (writes_.Push(std::move(msg))) startWrite(l);
        return;
      }
    }
    // The framework never reports a write of an ended call: a writer that
    // blocks until its write is done (a copying loop) hears of it from the
    // pool. Never inside Write itself, inline handler or not: a writer may
    // hold the lock that its write reaction takes, as a reactor of the
    // callback API does around its writes.
    if (!handler_) return;
    {
      std::lock_guard l(mu_);
      ++running_;
    }
    host_.Offload([this] {
      handler_->OnWriteDone(*this, false);
      ran();
    });
  }

  void Read() override {
    std::unique_lock l(mu_);
    if (early_ && started_) {
      // A handler that asks for its request only after its start.
      Early e = std::move(*early_);
      early_.reset();
      ++running_;
      l.unlock();
      host_.Offload([this, e = std::move(e)]() mutable {
        onRead(e.ok, std::move(e.msg));
        ran();
      });
      return;
    }
    startRead();
  }

  void Finish(const grpc::Status& st) override {
    std::lock_guard l(mu_);
    if (finish_requested_) return;
    finish_requested_ = true;
    status_ = st;
    if (!writes_.Writing()) startFinish();
  }

  void React(int op, bool ok) override {
    switch (op) {
      case kRequest:
        if (!ok) {  // the server is shutting down
          delete this;
          return;
        }
        host_.GenericBegun();
        host_.RequestGeneric(q_);
        ticket_.peer = sctx_.peer();
        readAhead();
        dispatch([this] { begin(); });
        return;
      case kRead: {
        grpc::ByteBuffer msg;
        bool here;
        {
          std::unique_lock l(mu_);
          --pending_;
          reading_ = false;
          msg.Swap(&in_);
          if (ahead_) {
            ahead_ = false;
            if (!started_ || !asked_) {
              // The start hands it over, or the handler's ask does.
              early_.emplace(Early{ok, std::move(msg)});
              maybeEnd(l);
              return;
            }
            asked_ = false;
          }
          here = enter();
        }
        react(here, [this, ok, msg = std::move(msg)]() mutable { onRead(ok, std::move(msg)); });
        return;
      }
      case kWrite: {
        if (ok) {
          for (size_t i = 0; i < begun_; ++i) host_.Interceptors()[i]->Sent(call_);
        }
        bool here;
        {
          std::lock_guard l(mu_);
          --pending_;
          // A handler whose write reactions are short hears of its writes
          // here even when its other reactions go to the pool.
          here = enter() || (handler_ && handler_->QuickWriteReactions());
        }
        // The handler hears of each write, in order, before the next one
        // starts and before the call can end.
        react(here, [this, ok] {
          if (handler_) handler_->OnWriteDone(*this, ok);
          std::unique_lock l(mu_);
          if (writes_.Next(ok)) {
            startWrite(l);
          } else if (finish_requested_ && !finish_started_) {
            startFinish();
          }
        });
        return;
      }
      case kFinish: {
        std::unique_lock l(mu_);
        --pending_;
        maybeEnd(l);
        return;
      }
      case kDone: {
        std::unique_lock l(mu_);
        done_ = true;
        if (sctx_.IsCancelled() || !finish_requested_) {
          if (!finish_requested_) host_.Guard().Wasted(ticket_);
          cancelled_ = true;
          // A cancel that comes while the call is still being set up is
          // told once the handler is there.
          if (started_) {
            l.unlock();
            dispatch([this] { onCancel(); });
            return;
          }
          cancel_waits_ = true;
        }
        maybeEnd(l);
        return;
      }
    }
  }

 private:
  enum Op { kRequest, kRead, kWrite, kFinish, kDone, kOps };

  // REQUIRES: mu_ held.
  template <class F>
  void start(F&& op) {
    if (StartOp(q_, op)) ++pending_;
  }

  // Finds the call's method for its start, and starts the read of the one
  // request of a method whose client sends no more: the start then finds
  // it come.
  void readAhead() {
    const Registry* registry = host_.Pipeline()->registry;
    entry_ = registry ? registry->Find(sctx_.method()) : nullptr;
    if (!entry_ || entry_->client_stream) return;
    std::lock_guard l(mu_);
    if (StartOp(q_, [&] { rw_.Read(&in_, &tags_[kRead]); })) {
      ++pending_;
      reading_ = ahead_ = true;
    }
  }

  // Starts the write of writes_.Current() outside mu_: over the in-process
  // transport the start hands the message to the client's read and wakes
  // its thread there and then, and a writer queuing the next message would
  // wait all that time for the lock. Counted in flight first, so that the
  // call cannot end meanwhile. The message stays in place until the write
  // ends. REQUIRES: l holds mu_ and writes_ has just asked for the write;
  // nothing of the call may be touched afterwards but under a reaction
  // counted by enter (the call may be gone once a failed start was counted
  // out).
  void startWrite(std::unique_lock<std::mutex>& l) {
    ++pending_;
    grpc::ByteBuffer* msg = writes_.Current();
    l.unlock();
    if (StartOp(q_, [&] { rw_.Write(*msg, &tags_[kWrite]); })) return;
    l.lock();
    --pending_;
    maybeEnd(l);
  }

  // REQUIRES: mu_ held.
  void startRead() {
    if (ahead_ || early_) {
      // The read ahead of the start serves this ask.
      asked_ = true;
      return;
    }
    if (reading_ || finish_requested_) return;
    reading_ = true;
    start([&] { rw_.Read(&in_, &tags_[kRead]); });
  }

  // REQUIRES: mu_ held.
  void startFinish() {
    finish_started_ = true;
    start([&] { rw_.Finish(status_, &tags_[kFinish]); });
  }

  // Counts a reaction of the handler that is about to run, so that the call
  // ends only after it; true when it runs on this thread. REQUIRES: mu_ held.
  bool enter() {
    ++running_;
    return inline_;
  }

  // Runs a reaction counted by enter here or on the pool.
  template <class F>
  void react(bool here, F&& fn) {
    if (here) {
      fn();
      ran();
      return;
    }
    host_.Offload([this, fn = std::forward<F>(fn)]() mutable {
      fn();
      ran();
    });
  }

  void dispatch(std::function<void()> fn) {
    bool here;
    {
      std::lock_guard l(mu_);
      here = enter();
    }
    react(here, std::move(fn));
  }

  void ran() {
    std::unique_lock l(mu_);
    --running_;
    maybeEnd(l);
  }

  void begin() {
    call_.full_method = sctx_.method();
    call_.server_context = &sctx_;
    call_.start = std::chrono::steady_clock::now();
    auto [ctx, cancel] = kxctx::WithCancel(kxctx::Context::Background());
    cancel_ = std::move(cancel);
    call_.ctx = WithIncoming(ctx, sctx_, ticket_.peer);
    setUp();
    bool cancelled;
    std::optional<Early> early;
    {
      std::lock_guard l(mu_);
      started_ = true;
      cancelled = cancel_waits_;
      if (early_ && asked_) {
        early.swap(early_);
        asked_ = false;
      }
    }
    // Still counted as this reaction: the request's own hand-off is spared.
    if (early) onRead(early->ok, std::move(early->msg));
    if (cancelled) onCancel();
  }

  void setUp() {
    if (!host_.Pipeline()->Admit()) {
      Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is stopping"));
      return;
    }
    admitted_ = true;
    if (!host_.Guard().Enter(ticket_)) {
      host_.Guard().Wasted(ticket_);
      Finish(ErrTooManyStreams());
      return;
    }
    // Found when the call came, before its read ahead.
    const Registry::Entry* entry = entry_;
    if (entry) {
      call_.is_client_stream = entry->client_stream;
      call_.is_server_stream = entry->server_stream;
      unary_ = entry->unary ? &entry->unary : nullptr;
    } else {
      // A forwarded call may be of any kind; it is carried as a stream.
      call_.is_client_stream = call_.is_server_stream = true;
    }
    if (grpc::Status st = BeginCall(host_.Interceptors(), call_, &begun_); !st.ok()) {
      host_.Guard().Wasted(ticket_);
      Finish(st);
      return;
    }
    if (unary_) {
      Read();
      return;
    }
    StreamFactory factory = entry ? entry->stream : host_.Pipeline()->fallback;
    std::unique_ptr<StreamHandler> handler = factory ? factory(call_) : nullptr;
    if (!handler) {
      Finish(grpc::Status(
          grpc::StatusCode::UNIMPLEMENTED,
          fmt::format("unknown method {} for service {}", MethodName(call_.full_method),
                      FullServiceName(call_.full_method))));
      return;
    }
    handler_ = std::move(handler);
    paced_ = handler_->PacedReads();
    {
      // Before OnStart, whose first read may come back at once.
      std::lock_guard l(mu_);
      inline_ = handler_->ReactsInline();
    }
    handler_->OnStart(*this);
    if (!paced_) Read();
  }

  void onRead(bool ok, grpc::ByteBuffer msg) {
    if (!ok) {
      if (handler_) {
        handler_->OnReadsDone(*this);
      } else if (unary_) {
        Finish(grpc::Status(grpc::StatusCode::INTERNAL, "request message missing"));
      }
      return;
    }
    for (size_t i = 0; i < begun_; ++i) host_.Interceptors()[i]->Received(call_);
    if (unary_) {
      grpc::ByteBuffer resp;
      kxerr::Error err = (*unary_)(call_, msg, &resp);
      if (err) {
        Finish(ToStatus(err));
        return;
      }
      std::lock_guard l(mu_);
      if (finish_requested_) return;  // cancelled meanwhile
      finish_requested_ = finish_started_ = true;
      status_ = grpc::Status::OK;
      unary_out_ = std::move(resp);
      // One batch for the answer and the status.
      for (size_t i = 0; i < begun_; ++i) host_.Interceptors()[i]->Sent(call_);
      start([&] {
        rw_.WriteAndFinish(unary_out_, grpc::WriteOptions(), grpc::Status::OK, &tags_[kFinish]);
      });
      return;
    }
    handler_->OnMessage(*this, std::move(msg));
    if (!paced_) Read();
  }

  void onCancel() {
    cancel_();
    if (handler_) {
      handler_->OnCancel();
      if (handler_->FinishesCancelledCalls()) return;
    }
    Finish(grpc::Status(grpc::StatusCode::CANCELLED, "context canceled"));
  }

  // Frees the call once the framework is done with it, it has been finished
  // and no reaction of it is running or in flight. REQUIRES: l holds mu_.
  void maybeEnd(std::unique_lock<std::mutex>& l) {
    if (!done_ || pending_ > 0 || running_ > 0 || !finish_started_ || (cancel_waits_ && !started_))
      return;
    l.unlock();
    cancel_();
    handler_.reset();
    Free(this, host_, call_, begun_, status_, admitted_, ticket_);
  }

  AsyncHost& host_;
  AsyncHost::Queue& q_;
  Tag tags_[kOps];
  grpc::GenericServerContext sctx_;
  grpc::GenericServerAsyncReaderWriter rw_{&sctx_};
  // Set up by begin before any reaction of the handler.
  ServerCall call_;
  kxctx::CancelFunc cancel_ = [] {};
  // Its peer set when the call came, on the queue's thread.
  GuardTicket ticket_;
  size_t begun_ = 0;
  bool admitted_ = false;
  const Registry::Entry* entry_ = nullptr;  // the method's entry, set before the start
  const UnaryHandler* unary_ = nullptr;
  std::unique_ptr<StreamHandler> handler_;
  bool paced_ = false;

  std::mutex mu_;
  grpc::ByteBuffer in_;            // guarded by mu_ while a read is in flight
  grpc::ByteBuffer unary_out_;     // guarded by mu_
  WriteQueue writes_;              // guarded by mu_
  int pending_ = 0;                // guarded by mu_: reads, writes and the finish in flight
  int running_ = 0;                // guarded by mu_: reactions on the pool
  bool reading_ = false;           // guarded by mu_
  bool finish_requested_ = false;  // guarded by mu_
  bool finish_started_ = false;    // guarded by mu_
  bool cancelled_ = false;         // guarded by mu_
  bool done_ = false;              // guarded by mu_
  bool started_ = false;           // guarded by mu_: the handler is set up
  bool cancel_waits_ = false;      // guarded by mu_: a cancel came before that
  bool inline_ = false;  // guarded by mu_: the handler's reactions run on the queue's thread
  // The read of a request started before the handler asked for it, and what
  // it brought while nobody had asked yet.
  struct Early {
    bool ok;
    grpc::ByteBuffer msg;
  };
  bool ahead_ = false;          // guarded by mu_: that read is in flight
  bool asked_ = false;          // guarded by mu_: the handler asked meanwhile
  std::optional<Early> early_;  // guarded by mu_
  grpc::Status status_;         // guarded by mu_
};

}  // namespace

AsyncHost::AsyncHost(const Registry& registry, PipelineService* pipeline, int queues,
                     ConnGuard* guard)
    : pipeline_(pipeline), guard_(guard) {
  int i = 0;
  for (auto& [name, f] : registry.AsyncStreams()) methods_.push_back(Method{i++, name, f});
  for (std::string& name : registry.Unaries()) methods_.push_back(Method{i++, std::move(name), {}});
  if (!methods_.empty()) service_ = std::make_unique<Service>(methods_);
  for (int k = 0; k < (queues > 0 ? queues : DefaultCompletionQueues()); ++k)
    queues_.push_back(std::make_unique<Queue>());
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
    new AsyncCall(*this, q, m, *service_);
  } else {
    new UnaryCall(*this, q, m, *service_);
  }
}

void AsyncHost::RequestGeneric(Queue& q) {
  std::shared_lock l(q.mu);
  if (!q.closing) new GenericCall(*this, q);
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
  std::lock_guard l(pool_mu_);
  for (size_t i = 0; i < queues_.size(); ++i) pool_.emplace_back([this] { poolLoop(); });
  watch_ = std::thread([this] { watchLoop(); });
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

void AsyncHost::Offload(std::function<void()> work) {
  bool queued = false;
  bool wake = false;
  {
    std::lock_guard l(pool_mu_);
    if (!pool_stopped_) {
      pool_work_.push_back(std::move(work));
      queued = true;
      wake = pool_idle_ > 0;
      if (!wake && pool_work_.size() == 1) watch_cv_.notify_one();
    }
  }
  // Woken outside the lock: a thread woken under it would only sleep again
  // on the lock the caller still holds, a second switch for each hand-off.
  if (wake) pool_cv_.notify_one();
  if (!queued) work();
}

void AsyncHost::poolLoop() {
  pthread_setname_np(pthread_self(), "grpc-handoff");
  std::unique_lock l(pool_mu_);
  for (;;) {
    ++pool_idle_;
    pool_cv_.wait(l, [&] { return pool_stopped_ || !pool_work_.empty(); });
    --pool_idle_;
    if (pool_work_.empty()) return;
    std::function<void()> work = std::move(pool_work_.front());
    pool_work_.pop_front();
    ++pool_taken_;
    l.unlock();
    work();
    l.lock();
  }
}

void AsyncHost::watchLoop() {
  pthread_setname_np(pthread_self(), "grpc-handoff-w");
  // Sleeps but while work waits with every thread busy, and then looks
  // again every few milliseconds.
  std::unique_lock l(pool_mu_);
  while (!pool_stopped_) {
    if (pool_work_.empty() || pool_idle_ > 0) {
      watch_cv_.wait(l);
      continue;
    }
    const uint64_t taken = pool_taken_;
    watch_cv_.wait_for(l, std::chrono::milliseconds(20));
    if (!pool_stopped_ && !pool_work_.empty() && pool_idle_ == 0 && pool_taken_ == taken)
      pool_.emplace_back([this] { poolLoop(); });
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
  std::vector<std::thread> pool;
  {
    std::lock_guard l(pool_mu_);
    pool_stopped_ = true;
  }
  pool_cv_.notify_all();
  watch_cv_.notify_all();
  // Joined first: then no thread joins the pool any more.
  watch_.join();
  {
    std::lock_guard l(pool_mu_);
    pool.swap(pool_);
  }
  for (auto& t : pool) t.join();
  for (auto& q : queues_) {
    std::lock_guard l(q->mu);
    q->closing = true;
    q->cq->Shutdown();
  }
  for (auto& q : queues_) q->thread.join();
}

}  // namespace detail
}  // namespace orvane::kxgrpc
