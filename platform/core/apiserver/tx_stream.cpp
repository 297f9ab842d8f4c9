// One call of the transaction stream: numbered requests executed one after
// the other on the stream's transaction, answers written in order through a
// bounded queue.
//
// The call is served from one of the server's completion queues, and every
// reaction of it runs inline on that queue's thread: the worker part
// (receiving, executing, queueing answers) after each read, the sender part
// (writing the queue's head) after each write. When the queue is full the
// worker pauses and the write that frees a place resumes it; the next read
// is asked for only then, so a client that does not read holds back its
// own requests and no thread waits on a stream. The commit of a writable
// transaction is the one request handed off to the server's pool: it
// writes to the disk, and a disk that stalls (a frozen or failing file
// system) would hold every other call of the queue for as long. A long
// answer (a tree walk, a listing) is made in slices of ten milliseconds
// with a yield to the queue between them: its writes to a client that
// reads fast complete at once, and a queue's thread that always has a
// reaction to run never reads its connections, so the answer would go on
// after its client has left and hold the queue's other clients meanwhile.
// The sender ends the call right after the first answer that is neither OK
// nor NotFound.
//
// Route of a small transaction (open, set a field, commit), hop by hop:
//   open     server.cpp            Server::NewTxStreamHandler: one txStream a call
//            tx_stream.cpp         txStream::OnRead, openTx: the first message
//            platform/core/qx/qx.cpp          Qx::NewTx (the TxFactory of server.cpp)
//            platform/core/transaction/tx.cpp New: the engine transaction
//   request  tx_stream.cpp         txStream::OnRead, work
//            dispatch.cpp          processTxRequest: the table that handlers.h's
//                                  ORVANE_TX_SINGLE_KINDS generates, kind to handler
//            handlers_field.cpp    handleFieldSet
//            sync_tx_field.cpp     syncTx::setField: the client's ids to the engine's
//            platform/core/transaction/tx_fields.cpp Tx::AssignFieldResourceRef
//   commit   tx_stream.cpp         txStream::commitOffQueue: on the server's pool
//            handlers_tx.cpp       handleTxCommit
//            platform/core/transaction/tx.cpp Tx::Commit, writableCommit: the
//                                  table of stages in postProcess, the module
//                                  handlers, the transaction's record
//            platform/modules/sysevent/processor.cpp EventProcessor::RegisterTransaction:
//                                  the events that the commit starts
//            platform/db/rocksdrv/rocks_tx.cpp RocksTransaction::Commit: the storage
//   answer   tx_stream.cpp         txStream::work, writeNext: in order, one write at a time
// Of the other Commit implementations, the notification queue's cleanup
// (platform/modules/notify/background), the cache cleanup
// (platform/modules/cachecleanup) and the event processor's own transactions
// (platform/modules/sysevent) serve the server's work, not a client's.
#include <chrono>
#include <deque>
#include <optional>

#include <fmt/format.h>

#include "platform/core/apiserver/dispatch.h"
#include "platform/core/apiserver/errors.h"
#include "platform/core/apiserver/metrics.h"
#include "platform/core/apiserver/server.h"
#include "platform/core/qx/qx.h"
#include "util/kxgrpc/status.h"
#include "util/kxgrpc/typed.h"
#include "util/kxstrings/kxstrings.h"
#include "util/tracing/tracing.h"

namespace orvane::core::apiserver {

namespace {

using TAPI = api::TxAPI;

// The work on one answer between two yields to the queue: what the queue's
// other clients and the client's own cancel may wait, against a yield's
// pause of about a millisecond.
constexpr std::chrono::milliseconds kAnswerSlice{10};

bool isGoodStatus(const ServerMessage& m) {
  return !m.has_error() || keepsTransaction(m.error().code());
}

grpc::Status statusOf(const ServerMessage& m) {
  return grpc::Status(static_cast<grpc::StatusCode>(m.error().code()), m.error().message());
}

// Messages may carry resource data and key-value values, which may be
// secrets: records name the message kind, its size and number only.
kxlog::Field requestSummary(const ClientMessage& m) {
  return kxlog::ObjectFunc("request",
                           [kind = txMethodName(m), size = m.ByteSizeLong(),
                            id = m.request_id()](kxlog::ObjectEncoder& enc) -> kxerr::Error {
                             enc.AddString("method", kind);
                             enc.AddUint64("size", size);
                             enc.AddUint64("request_id", id);
                             return {};
                           });
}

kxlog::Field responseSummary(const ServerMessage& m) {
  return kxlog::ObjectFunc("resp",
                           [size = m.ByteSizeLong(), id = m.request_id(),
                            code = m.error().code()](kxlog::ObjectEncoder& enc) -> kxerr::Error {
                             enc.AddUint64("size", size);
                             enc.AddUint64("request_id", id);
                             enc.AddInt64("code", code);
                             return {};
                           });
}

}  // namespace

class txStream final : public kxgrpc::AsyncStreamHandler {
 public:
  // The stream's records carry its span path, and from the open on its
  // transaction's id; a stream writes none in the common case, so its
  // loggers are derived only for a record that is written.
  txStream(Server& srv, TxFactory factory, const kxgrpc::ServerCall& call)
      : srv_(srv),
        factory_(std::move(factory)),
        start_(std::chrono::steady_clock::now()),
        span_path_(tracing::SpanFromCtx(call.ctx).Info.Path),
        logger_(srv_.logger_.WithDeferred(kxlog::String("spanPath", span_path_))) {
    // The engine transaction lives on the call's context as the pipeline's
    // interceptors left it (the caller's identity, the call's span, its end).
    auto [ctx, cancel] = kxctx::WithCancel(call.ctx);
    call_ctx_ = std::move(ctx);
    cancel_call_ = std::move(cancel);
  }

  ~txStream() override {
    // Nothing of the call is in flight any more: a worker paused on a full
    // queue never saw the end, so its answer is closed (a listing's producer
    // reads the transaction until then) and its transaction discarded here.
    closeAnswer();
    discardIfOpen();
    cancel_call_();
    srv_.streamEnded(this);
  }

  void OnStart(kxgrpc::AsyncStream& s) override {
    stream_ = &s;
    srv_.streamStarted(this);
    if (grpc::Status st = srv_.stoppedStatus(); !st.ok()) {
      finish(st);
      return;
    }
    stream_->Read();
  }

  void OnRead(kxgrpc::AsyncStream&, grpc::ByteBuffer* msg) override {
    // Once the server's stop has come, nothing more is taken.
    if (finished_ || stopping_) return;
    if (!msg) {
      logger_.Debug("client closes the stream", kxlog::NamedErr("error", kxerr::Error()));
      endOfStream();
      return;
    }
    ++counter_;
    in_.Clear();
    if (kxerr::Error err = kxgrpc::Decode(msg, &in_)) {
      logger_.Debug("request recv error", kxlog::NamedErr("error", err));
      ServerMessage bad;
      bad.set_request_id(static_cast<uint32_t>(counter_));
      setError(bad, grpc::Status(grpc::StatusCode::INTERNAL, std::string(err.Text())));
      held_ = std::move(bad);
      draining_ = true;
      discardIfOpen();
      work();
      return;
    }
    // The summaries cost more than a small request's own handling: built
    // only for a record that is written.
    if (debugging()) logger_.Debug("req received", requestSummary(in_));
    if (draining_) {
      ServerMessage late;
      late.set_request_id(static_cast<uint32_t>(counter_));
      setError(late, grpc::Status(grpc::StatusCode::ABORTED, "transaction is closed"));
      held_ = std::move(late);
    } else if (waitsOnDisk(in_)) {
      commitOffQueue();
      return;
    } else {
      answer_ = execute(in_);
      newSlice();
    }
    work();
  }

  void OnWriteDone(kxgrpc::AsyncStream&, bool ok) override {
    writing_ = false;
    if (finished_) return;
    if (!ok) {
      logger_.Debug("client closes a connection");
      finish(grpc::Status(grpc::StatusCode::CANCELLED, "client closes a connection"));
      return;
    }
    if (!isGoodStatus(out_)) {
      finish(statusOf(out_));
      return;
    }
    writeNext();
    if (!writing_ && queue_.empty() && queue_closed_) {
      finish(end_status_);
      return;
    }
    if (worker_waiting_ && canPush()) {
      worker_waiting_ = false;
      work();
    }
  }

  void OnCancel(kxgrpc::AsyncStream&) override {
    cancel_call_();
    if (!finished_) {
      finished_ = true;
      clearQueue();
      observe();
    }
  }

  // The server was stopped: the call ends now with that status, its
  // transaction discarded. A commit is not cut off: its answer goes out
  // first, so that a client learns of every commit it made.
  void stop(const grpc::Status& st) {
    stream_->Post([this, st] {
      if (finished_) return;
      if (committing_) {
        // The transaction is the pool's until the commit is back.
        stop_after_commit_ = st;
        return;
      }
      if (committed_) {
        stopping_ = true;
        endAfterAnswers(st);
        return;
      }
      finish(st);
    });
  }

 private:
  // The answer of one request, numbered counter_.
  std::unique_ptr<responseIterator> execute(const ClientMessage& req) {
    const uint32_t expected = static_cast<uint32_t>(counter_);
    if (req.request_id() != expected) {
      return newTxError(
          req, grpc::StatusCode::INVALID_ARGUMENT,
          fmt::format(
              "request id is not in sequential order. Expect: '{}', got: '{}', transaction: '{}'",
              expected, req.request_id(), tx_ ? tx_->t->ID() : 0));
    }
    if (counter_ == 0) return openTx(req);
    if (req.request_case() == ClientMessage::kTxCommit) committed_ = true;
    Dispatched d = processTxRequest(*tx_, req);
    tx_closed_ = d.closed;
    return std::move(d.answer);
  }

  // A commit of a writable transaction in its turn: it writes to the disk.
  bool waitsOnDisk(const ClientMessage& req) const {
    return counter_ > 0 && req.request_case() == ClientMessage::kTxCommit && writable_ && txOpen() &&
           req.request_id() == static_cast<uint32_t>(counter_);
  }

  // Runs the commit of in_ on the server's pool; the stream takes no read
  // meanwhile, and its answer is queued back on the stream's thread.
  void commitOffQueue() {
    committed_ = true;
    committing_ = true;
    stream_->Offload([this] { commit_ = processTxRequest(*tx_, in_); },
                     [this] {
                       committing_ = false;
                       tx_closed_ = commit_.closed;
                       answer_ = std::move(commit_.answer);
                       newSlice();
                       if (finished_) {
                         closeAnswer();
                         return;
                       }
                       std::optional<grpc::Status> stop = std::move(stop_after_commit_);
                       stop_after_commit_.reset();
                       if (stop) stopping_ = true;
                       work();
                       if (stop) endAfterAnswers(*stop);
                     });
  }

  std::unique_ptr<responseIterator> openTx(const ClientMessage& req) {
    if (req.request_case() != ClientMessage::kTxOpen) {
      return newTxError(req, grpc::StatusCode::INVALID_ARGUMENT,
                        "the first method call in transaction stream must be `tx_open`");
    }
    const TAPI::Open::Request& open = req.tx_open();
    if (open.name().empty())
      return newTxError(req, grpc::StatusCode::INVALID_ARGUMENT, "transaction name is required");
    if (open.writable() == TAPI::Open::Request::INVALID) {
      return newTxError(req, grpc::StatusCode::INVALID_ARGUMENT, "transaction type is required");
    }
    auto t = factory_(call_ctx_, {.name = open.name(),
                                  .writable = open.writable() == TAPI::Open::Request::WRITABLE,
                                  .formatted_errors = open.enableformattederrors()});
    if (!t) {
      grpc::Status st = diskRefusalStatus(t.error())
                            .value_or(grpc::Status(grpc::StatusCode::INTERNAL, std::string(t.error().Text())));
      return newTxError(req, st.error_code(), st.error_message());
    }
    auto body = std::make_unique<ServerMessage>();
    auto* tx = body->mutable_tx_open()->mutable_tx();
    tx->set_is_valid(true);
    tx->set_id((*t)->ID());
    logger_ = srv_.logger_.WithDeferred(kxlog::String("spanPath", span_path_),
                                        kxlog::String("txID", kxstrings::Hex((*t)->ID())));
    tx_ = std::make_unique<syncTx>();
    tx_->staging.Attach(srv_.options_.staged_bytes);
    if (srv_.core_ && srv_.options_.staged_bytes) {
      tx_->hold_after_commit = [core = srv_.core_](uint64_t txID, TxStaging staging) {
        auto held = std::make_shared<TxStaging>(std::move(staging));
        // Whatever ends the sync (the events done, the core stopping), the
        // account goes back then.
        core->SyncAsync(kxctx::Context::Background(), txID,
                        [held](const kxerr::Error&) mutable { held.reset(); });
      };
    }
    tx_->t = std::move(*t);
    tx_->server_subscriptions = [&srv = srv_] { return srv.serverSubscriptions(); };
    tx_closed_ = false;
    writable_ = open.writable() == TAPI::Open::Request::WRITABLE;
    return newSingleMessageResponse(req, std::move(body), grpc::Status::OK);
  }

  bool txOpen() const { return tx_ && !tx_closed_; }

  bool debugging() const { return logger_.Enabled(kxlog::Level::kDebug); }

  // Queues what the current request still has to answer, then reads the
  // next one; returns early when the queue is full (a write resumes it) or
  // when the call has ended.
  void work() {
    for (;;) {
      // A long answer (a tree walk over shared sub-graphs has more paths
      // than a client ever reads) stops at the next message once its call
      // has ended.
      if (answer_ && call_ctx_.Err()) {
        closeAnswer();
        break;
      }
      if (!held_ && answer_) {
        if (std::chrono::steady_clock::now() >= slice_end_) {
          yieldAnswer();
          return;
        }
        if (!answer_->Valid()) {
          answer_->Close();
          answer_.reset();
          if (tx_closed_) draining_ = true;
          continue;
        }
        held_ = answer_->Take();
        if (debugging()) {
          logger_.Debug("tx message processed", kxlog::Int64("reqID", counter_),
                        responseSummary(*held_));
        }
      }
      if (!held_) break;
      if (!push()) return;
      // Nobody reads the rest of a long answer once the call has ended.
      if (finished_) {
        closeAnswer();
        break;
      }
      if (answer_) {
        if (last_good_) {
          answer_->Next();
          continue;
        }
        if (txOpen()) {
          logger_.Error(
              "transaction processing critical error, transaction is automatically discarded",
              kxlog::Int64("requestID", counter_), requestSummary(in_),
              kxlog::NamedErr("error", kxgrpc::FromStatus(last_error_)));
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
    if (finished_) return;  // the destructor discards what is open
    stream_->Read();
  }

  void newSlice() { slice_end_ = std::chrono::steady_clock::now() + kAnswerSlice; }

  // Lets the queue read its connections, then goes on with the answer
  // unless the call has ended meanwhile.
  void yieldAnswer() {
    stream_->Yield([this] {
      if (finished_) {
        closeAnswer();
        return;
      }
      newSlice();
      work();
    });
  }

  // Hands held_ to the queue; false when the queue is full (the worker now
  // waits for the sender).
  bool push() {
    if (!canPush()) {
      worker_waiting_ = true;
      return false;
    }
    // What the worker still needs of the answer once it is queued: whether
    // it keeps the transaction, and its error when not.
    last_good_ = isGoodStatus(*held_);
    if (!last_good_) last_error_ = statusOf(*held_);
    if (!finished_) {
      const auto bytes = static_cast<int64_t>(held_->ByteSizeLong());
      queue_.push_back(std::move(*held_));
      queued_bytes_ += bytes;
      stream_->Holding(bytes);
    }
    held_.reset();
    writeNext();
    return true;
  }

  void endOfStream() { endAfterAnswers(grpc::Status::OK); }

  // Takes no more requests: the call ends with st once the queued answers
  // are out.
  void endAfterAnswers(const grpc::Status& st) {
    if (finished_) return;
    if (!draining_) discardIfOpen();
    draining_ = true;
    queue_closed_ = true;
    end_status_ = st;
    if (!writing_ && queue_.empty()) finish(st);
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
  bool canPush() const {
    if (finished_) return true;
    return queue_.size() < srv_.tx_buffer_size_ || (!writing_ && queue_.empty());
  }

  // Writes the queue's head when nothing is being written.
  void writeNext() {
    if (writing_ || finished_ || queue_.empty()) return;
    out_ = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    stream_->Write(kxgrpc::Encode(out_));
    // The encoding measured the answer: now it is the stream's write.
    const auto bytes = static_cast<int64_t>(out_.GetCachedSize());
    queued_bytes_ -= bytes;
    stream_->Holding(-bytes);
  }

  void clearQueue() {
    queue_.clear();
    stream_->Holding(-queued_bytes_);
    queued_bytes_ = 0;
  }

  void observe() {
    observeUserTxSeconds(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
  }

  void finish(const grpc::Status& st) {
    if (finished_) return;
    finished_ = true;
    clearQueue();
    observe();
    stream_->Finish(st);
  }

  Server& srv_;
  const TxFactory factory_;
  const std::chrono::steady_clock::time_point start_;
  kxctx::Context call_ctx_;
  kxctx::CancelFunc cancel_call_;
  kxgrpc::AsyncStream* stream_ = nullptr;

  // All of it is used on the stream's queue thread only.
  std::string span_path_;
  kxlog::Logger logger_;
  ClientMessage in_;
  int64_t counter_ = -1;
  std::unique_ptr<syncTx> tx_;
  bool tx_closed_ = true;
  bool draining_ = false;
  std::unique_ptr<responseIterator> answer_;
  std::optional<ServerMessage> held_;  // taken from answer_, not yet queued
  // When answer_ yields next.
  std::chrono::steady_clock::time_point slice_end_;
  bool last_good_ = true;              // the last queued answer keeps the transaction
  grpc::Status last_error_;            // the last queued answer's error, when it does not

  std::deque<ServerMessage> queue_;
  int64_t queued_bytes_ = 0;  // their size, told to the stream (Holding)
  ServerMessage out_;  // the answer being written
  bool writing_ = false;
  bool worker_waiting_ = false;
  bool queue_closed_ = false;
  grpc::Status end_status_;  // the call's status once the closed queue is out
  bool finished_ = false;
  bool committed_ = false;  // a commit was tried: its answer outlives a stop
  bool writable_ = false;   // the open transaction writes
  bool committing_ = false;  // the commit is on the pool, with tx_ and in_
  Dispatched commit_;        // its answer, set on the pool
  std::optional<grpc::Status> stop_after_commit_;  // a stop that came meanwhile
  bool stopping_ = false;   // the server's stop came: the answers go out, no request is taken

  // The server's list of started streams.
  friend class Server;
  txStream* prev_ = nullptr;  // guarded by srv_.mu_
  txStream* next_ = nullptr;  // guarded by srv_.mu_
  bool listed_ = false;       // guarded by srv_.mu_
};

kxgrpc::AsyncStreamHandler* Server::NewTxStreamHandler(const kxgrpc::ServerCall& call,
                                                       TxFactory factory) {
  return new txStream(*this, std::move(factory), call);
}

void Server::streamStarted(txStream* s) {
  std::lock_guard l(mu_);
  s->next_ = streams_;
  if (streams_) streams_->prev_ = s;
  streams_ = s;
  s->listed_ = true;
  ++stream_count_;
}

void Server::streamEnded(txStream* s) {
  std::lock_guard l(mu_);
  if (s->listed_) {
    if (s->prev_) s->prev_->next_ = s->next_;
    if (s->next_) s->next_->prev_ = s->prev_;
    if (streams_ == s) streams_ = s->next_;
    s->listed_ = false;
    --stream_count_;
  }
  if (stream_count_ == 0) streams_ended_.notify_all();
}

void Server::ForceStop(kxerr::Error cause) {
  force_stop_(cause);
  const grpc::Status st = stoppedStatus();
  // The stop reaches each stream on its own thread; the lock keeps every
  // stream of the set alive until its stop is posted.
  std::lock_guard l(mu_);
  for (txStream* s = streams_; s; s = s->next_) s->stop(st);
}

}  // namespace orvane::core::apiserver
