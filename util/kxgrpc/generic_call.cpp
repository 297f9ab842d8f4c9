#include <functional>
#include <optional>

#include <fmt/format.h>

#include "util/kxgrpc/host_calls.h"
#include "util/kxgrpc/status.h"
#include "util/kxgrpc/write_queue.h"

namespace orvane::kxgrpc::detail {
namespace {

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
    OpenCall(call_, sctx_, sctx_.method(), ticket_.peer, cancel_);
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

void NewGenericCall(AsyncHost& host, AsyncHost::Queue& q) { new GenericCall(host, q); }

}  // namespace orvane::kxgrpc::detail
