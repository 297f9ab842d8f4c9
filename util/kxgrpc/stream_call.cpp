#include <functional>
#include <optional>

#include <fmt/format.h>
#include <grpcpp/alarm.h>

#include "util/kxgrpc/host_calls.h"

namespace orvane::kxgrpc::detail {
namespace {

// One call, from the request that waits for it to its last completion. Its
// state is touched only from its queue's thread, but for the posts.
class AsyncCall final : public AsyncStream, public Reacting, private MethodCall {
 public:
  AsyncCall(AsyncHost& host, AsyncHost::Queue& q, const AsyncHost::Method& m,
            AsyncHost::Service& svc)
      : MethodCall(host, q, m) {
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
    out_bytes_ = static_cast<int64_t>(out_.Length());
    host_.Guard().Writing(ticket_, out_bytes_);
    if (StartOp(q_, [&] { rw_.Write(out_, &tags_[kWrite]); })) {
      ++pending_;
    } else {
      wrote();
    }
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

  void Holding(int64_t bytes) override {
    holding_ += bytes;
    if (bytes > 0) {
      host_.Guard().Writing(ticket_, bytes);
    } else {
      host_.Guard().Written(ticket_, -bytes);
    }
  }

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
        if (ok && !mayTake()) {
          read_parked_ = true;
          break;
        }
        deliverRead(ok);
        break;
      case kWrite:
        writing_ = false;
        wrote();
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
    ticket_.peer = sctx_.peer();
    OpenCall(call_, sctx_, m_.name, ticket_.peer, cancel_);
    call_.is_client_stream = call_.is_server_stream = true;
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

  void deliverRead(bool ok) {
    if (ok) {
      for (size_t i = 0; i < begun_; ++i) host_.Interceptors()[i]->Received(call_);
    }
    if (handler_) handler_->OnRead(*this, ok ? &in_ : nullptr);
  }

  // Whether the request just read may be handed over, which makes an
  // answer: not while its connection holds its budget of answers not yet
  // sent (the guard resumes it then). A client that does not read thus
  // holds back its own requests; a stream alone is held to the handler's
  // own bound on the answers it queues.
  bool mayTake() {
    return host_.Guard().Admit(ticket_, this, [this] { post([this] { resumeRead(); }, false); });
  }

  void resumeRead() {
    if (!read_parked_) return;
    if (done_ || finish_requested_) {
      read_parked_ = false;  // the handler has no use for it any more
      return;
    }
    if (!mayTake()) return;
    read_parked_ = false;
    deliverRead(true);
  }

  // The write of out_ is no longer in flight.
  void wrote() {
    host_.Guard().Written(ticket_, out_bytes_);
    out_bytes_ = 0;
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
    // No resume of the guard reaches the call after this.
    host_.Guard().Unpark(ticket_, this);
    if (holding_ != 0) host_.Guard().Written(ticket_, holding_);
    handler_.reset();
    Release(this, host_, call_, begun_, status_, admitted_, ticket_);
  }

  Tag tags_[kOps];
  grpc::ServerAsyncReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer> rw_{&sctx_};
  grpc::Status begin_status_;  // what the interceptors decided on the pool
  std::unique_ptr<AsyncStreamHandler> handler_;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
  int64_t out_bytes_ = 0;     // out_'s size while its write is in flight
  int64_t holding_ = 0;       // the handler's answers not yet written (Holding)
  bool read_parked_ = false;  // a request came and waits in in_ to be handed over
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

}  // namespace

void NewStreamCall(AsyncHost& host, AsyncHost::Queue& q, const AsyncHost::Method& m,
                   AsyncHost::Service& svc) {
  new AsyncCall(host, q, m, svc);
}

}  // namespace orvane::kxgrpc::detail
