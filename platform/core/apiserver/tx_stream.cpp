// One call of the transaction stream: numbered requests executed one after
// the other on the stream's transaction, answers written in order through a
// bounded queue.
//
// The call runs on the framework's callback API. The worker part (receiving,
// executing, queueing answers) runs in the read callbacks, one request at a
// time; when the queue is full it pauses and the write callback that frees a
// place resumes it, so no thread is parked on a stream and at most
// txBufferSize answers wait between execution and writing. The sender part
// writes the queue's head from the write callbacks and ends the call right
// after the first answer that is neither OK nor NotFound.
#include <chrono>
#include <deque>
#include <optional>

#include <fmt/format.h>

#include "platform/core/apiserver/dispatch.h"
#include "platform/core/apiserver/metrics.h"
#include "platform/core/apiserver/server.h"
#include "util/kxgrpc/hosted.h"
#include "util/kxgrpc/status.h"
#include "util/kxstrings/kxstrings.h"

namespace orvane::core::apiserver {

namespace {

using TAPI = api::TxAPI;

bool isGoodStatus(const ServerMessage& m) {
  return !m.has_error() || keepsTransaction(m.error().code());
}

grpc::Status statusOf(const ServerMessage& m) {
  return grpc::Status(static_cast<grpc::StatusCode>(m.error().code()), m.error().message());
}

// Messages may carry resource data and key-value values, which may be
// secrets: records name the message kind, its size and number only.
kxlog::Field requestSummary(const ClientMessage& m) {
  return kxlog::ObjectFunc("request", [kind = txMethodName(m), size = m.ByteSizeLong(),
                                       id = m.request_id()](kxlog::ObjectEncoder& enc) -> kxerr::Error {
    enc.AddString("method", kind);
    enc.AddUint64("size", size);
    enc.AddUint64("request_id", id);
    return {};
  });
}

kxlog::Field responseSummary(const ServerMessage& m) {
  return kxlog::ObjectFunc("resp", [size = m.ByteSizeLong(), id = m.request_id(),
                                    code = m.error().code()](kxlog::ObjectEncoder& enc) -> kxerr::Error {
    enc.AddUint64("size", size);
    enc.AddUint64("request_id", id);
    enc.AddInt64("code", code);
    return {};
  });
}

}  // namespace

class txStream final : public qxapiproto::TxReactor {
 public:
  txStream(Server& srv, TxFactory factory)
      : srv_(srv), factory_(std::move(factory)), start_(std::chrono::steady_clock::now()) {
    // Served through a pipeline, the engine transaction lives on the call's
    // context as the interceptors left it (the caller's identity, the
    // call's end).
    const kxgrpc::ServerCall* call = kxgrpc::HostedCall();
    auto [ctx, cancel] = kxctx::WithCancel(call ? call->ctx : kxctx::Context::Background());
    call_ctx_ = ctx;
    cancel_call_ = cancel;
    logger_ = srv_.logger_.With(kxlog::String("spanPath", ""));
    srv_.streamStarted(this);
    if (grpc::Status st = srv_.stoppedStatus(); !st.ok()) {
      stop(st);
      return;
    }
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      logger_.Debug("client closes the stream", kxlog::NamedErr("error", kxerr::Error()));
      endOfStream();
      return;
    }
    logger_.Debug("req received", requestSummary(in_));
    ++counter_;
    if (draining_) {
      ServerMessage late;
      late.set_request_id(static_cast<uint32_t>(counter_));
      setError(late, grpc::Status(grpc::StatusCode::ABORTED, "transaction is closed"));
      held_ = std::move(late);
    } else {
      answer_ = execute(in_);
    }
    work();
  }

  void OnWriteDone(bool ok) override {
    bool resume = false;
    bool write_next = false;
    {
      std::lock_guard l(mu_);
      writing_ = false;
      if (!ok) {
        logger_.Debug("client closes a connection");
        finishLocked(grpc::Status(grpc::StatusCode::CANCELLED, "client closes a connection"));
        return;
      }
      if (!isGoodStatus(out_)) {
        finishLocked(statusOf(out_));
        return;
      }
      if (worker_waiting_ && canPushLocked()) {
        worker_waiting_ = false;
        resume = true;
      }
      write_next = prepareWriteLocked();
      if (!write_next && queue_.empty() && queue_closed_) finishLocked(grpc::Status::OK);
    }
    if (write_next) StartWrite(&out_);
    if (resume) work();
  }

  void OnCancel() override {
    cancel_call_();
    std::lock_guard l(mu_);
    finishLocked(grpc::Status(grpc::StatusCode::CANCELLED, "client canceled the stream"));
  }

  void OnDone() override {
    // Every callback has returned: the worker's state is ours alone. A worker
    // paused on a full queue never saw the end, so its answer is closed (a
    // listing's producer reads the transaction until then) and its
    // transaction discarded here.
    closeAnswer();
    discardIfOpen();
    cancel_call_();
    srv_.streamEnded(this);
    delete this;
  }

  // The server was stopped: the call ends now with that status.
  void stop(const grpc::Status& st) {
    std::lock_guard l(mu_);
    finishLocked(st);
  }

 private:
  // The answer of one request, numbered counter_.
  std::unique_ptr<responseIterator> execute(const ClientMessage& req) {
    const uint32_t expected = static_cast<uint32_t>(counter_);
    if (req.request_id() != expected) {
      return newTxError(req, grpc::StatusCode::INVALID_ARGUMENT,
                        fmt::format("request id is not in sequential order. Expect: '{}', got: '{}', transaction: '{}'",
                                    expected, req.request_id(), tx_ ? tx_->t->ID() : 0));
    }
    if (counter_ == 0) return openTx(req);
    Dispatched d = processTxRequest(*tx_, req);
    tx_closed_ = d.closed;
    return std::move(d.answer);
  }

  std::unique_ptr<responseIterator> openTx(const ClientMessage& req) {
    if (req.request_case() != ClientMessage::kTxOpen) {
      return newTxError(req, grpc::StatusCode::INVALID_ARGUMENT,
                        "the first method call in transaction stream must be `tx_open`");
    }
    const TAPI::Open::Request& open = req.tx_open();
    if (open.name().empty()) return newTxError(req, grpc::StatusCode::INVALID_ARGUMENT, "transaction name is required");
    if (open.writable() == TAPI::Open::Request::INVALID) {
      return newTxError(req, grpc::StatusCode::INVALID_ARGUMENT, "transaction type is required");
    }
    auto t = factory_(call_ctx_, open.name(), open.writable() == TAPI::Open::Request::WRITABLE,
                      open.enableformattederrors());
    if (!t) return newTxError(req, grpc::StatusCode::INTERNAL, std::string(t.error().Text()));
    auto body = std::make_unique<ServerMessage>();
    auto* tx = body->mutable_tx_open()->mutable_tx();
    tx->set_is_valid(true);
    tx->set_id((*t)->ID());
    logger_ = logger_.With(kxlog::String("txID", kxstrings::Hex((*t)->ID())));
    tx_ = std::make_unique<syncTx>();
    tx_->staging.Attach(srv_.staged_bytes_);
    tx_->t = std::move(*t);
    tx_->server_subscriptions = [&srv = srv_] { return srv.serverSubscriptions(); };
    tx_closed_ = false;
    return newSingleMessageResponse(req, std::move(body), grpc::Status::OK);
  }

  bool txOpen() const { return tx_ && !tx_closed_; }

  // Queues what the current request still has to answer, then reads the
  // next one; returns early when the queue is full (a write resumes it) or
  // when the worker has ended.
  void work() {
    for (;;) {
      if (!held_ && answer_) {
        if (!answer_->Valid()) {
          answer_->Close();
          answer_.reset();
          if (tx_closed_) draining_ = true;
          continue;
        }
        held_ = answer_->Value();
        logger_.Debug("tx message processed", kxlog::Int64("reqID", counter_), responseSummary(*held_));
      }
      if (!held_) break;
      if (!push()) return;
      // Nobody reads the rest of a long answer once the call has ended.
      if (call_ended_) {
        closeAnswer();
        break;
      }
      if (answer_) {
        if (isGoodStatus(last_pushed_)) {
          answer_->Next();
          continue;
        }
        if (txOpen()) {
          logger_.Error("transaction processing critical error, transaction is automatically discarded",
                        kxlog::Int64("requestID", counter_), requestSummary(in_),
                        kxlog::NamedErr("error", kxgrpc::FromStatus(statusOf(last_pushed_))));
          countUserTx("error");
          tx_->t->Discard();
          tx_closed_ = true;
        }
        answer_->Close();
        answer_.reset();
        draining_ = true;
        tx_closed_ = true;
      }
    }
    {
      std::lock_guard l(mu_);
      if (finished_) return;  // the call has ended: OnDone discards what is open
    }
    StartRead(&in_);
  }

  // Hands held_ to the queue; false when the queue is full (the worker now
  // waits for the sender).
  bool push() {
    bool write = false;
    {
      std::lock_guard l(mu_);
      if (!canPushLocked()) {
        worker_waiting_ = true;
        return false;
      }
      last_pushed_ = *held_;
      call_ended_ = finished_;
      if (!finished_) queue_.push_back(std::move(*held_));
      held_.reset();
      write = prepareWriteLocked();
    }
    if (write) StartWrite(&out_);
    return true;
  }

  void endOfStream() {
    if (!draining_) discardIfOpen();
    draining_ = true;
    std::lock_guard l(mu_);
    queue_closed_ = true;
    if (!writing_ && queue_.empty()) finishLocked(grpc::Status::OK);
  }

  void closeAnswer() {
    if (!answer_) return;
    answer_->Close();
    answer_.reset();
  }

  void discardIfOpen() {
    if (!txOpen()) return;
    logger_.Debug("client gone without closing transaction, transaction is automatically discarded",
                  kxlog::Uint64("txID", tx_->t->ID()), kxlog::Int64("lastRequestID", counter_));
    countUserTx("client_gone");
    tx_->t->Discard();
    tx_closed_ = true;
  }

  // An unbuffered queue takes an answer only when the sender is free.
  bool canPushLocked() const {
    if (finished_) return true;
    return queue_.size() < srv_.tx_buffer_size_ || (!writing_ && queue_.empty());
  }

  // Moves the queue's head to out_ when nothing is being written; the caller
  // then starts the write outside the lock.
  bool prepareWriteLocked() {
    if (writing_ || finished_ || queue_.empty()) return false;
    out_ = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    return true;
  }

  void finishLocked(const grpc::Status& st) {
    if (finished_) return;
    finished_ = true;
    queue_.clear();
    observeUserTxSeconds(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
    Finish(st);
  }

  Server& srv_;
  const TxFactory factory_;
  const std::chrono::steady_clock::time_point start_;
  kxctx::Context call_ctx_;
  kxctx::CancelFunc cancel_call_;

  // The worker's state: used by one callback at a time (a read callback, or
  // the write callback that resumes a paused worker).
  kxlog::Logger logger_;
  ClientMessage in_;
  int64_t counter_ = -1;
  std::unique_ptr<syncTx> tx_;
  bool tx_closed_ = true;
  bool draining_ = false;
  std::unique_ptr<responseIterator> answer_;
  std::optional<ServerMessage> held_;  // taken from answer_, not yet queued
  ServerMessage last_pushed_;
  bool call_ended_ = false;  // the call had ended at the last push

  std::mutex mu_;
  std::deque<ServerMessage> queue_;  // guarded by mu_
  ServerMessage out_;                // guarded by mu_ while writing_ is false
  bool writing_ = false;             // guarded by mu_
  bool worker_waiting_ = false;      // guarded by mu_
  bool queue_closed_ = false;        // guarded by mu_
  bool finished_ = false;            // guarded by mu_
};

qxapiproto::TxReactor* Server::tx(grpc::CallbackServerContext*, TxFactory factory) {
  return new txStream(*this, std::move(factory));
}

void Server::streamStarted(txStream* s) {
  std::lock_guard l(mu_);
  streams_.insert(s);
}

void Server::streamEnded(txStream* s) {
  std::lock_guard l(mu_);
  streams_.erase(s);
  if (streams_.empty()) streams_ended_.notify_all();
}

void Server::ForceStop(kxerr::Error cause) {
  force_stop_(cause);
  const grpc::Status st = stoppedStatus();
  // A stream may end inside its own stop and leave the set: walk a copy. The
  // lock is held throughout so that no other stream is freed meanwhile; it
  // is recursive because that ending takes it again.
  std::lock_guard l(mu_);
  const std::vector<txStream*> running(streams_.begin(), streams_.end());
  for (txStream* s : running) s->stop(st);
}

}  // namespace orvane::core::apiserver
