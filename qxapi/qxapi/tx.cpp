#include "qxapi/qxapi/tx.h"

#include <deque>
#include <limits>
#include <vector>

#include "qxapi/qxapi/conn.h"
#include "qxapi/qxapi/stream_queues.h"
#include "util/kxgrpc/status.h"

namespace orvane::qxapi {

namespace api = qxapiproto::api;

bool isLastMessage(const ServerMessage* response) {
  return response != nullptr && response->multi_message().is_last();
}

std::shared_ptr<const ServerMessage> noParsing(const ServerMessage* response) {
  if (response == nullptr) return nullptr;
  return std::make_shared<const ServerMessage>(*response);
}

namespace detail {

namespace {
constexpr uint32_t kAnyRequest = std::numeric_limits<uint32_t>::max();

struct MethodCall {
  uint32_t req_id = 0;
  kxerr::Error send_err;
  std::shared_ptr<settableFromResponse> slot;
};
using CallPtr = std::shared_ptr<MethodCall>;
}  // namespace

// The stream of one transaction, driven from a stream queue, whose thread
// runs the reactions to its operations. One step runner at a time (pumping_)
// moves the pending calls through their answers; reads, writes and the close
// of the sending side are started outside mu_ and only one of each kind is
// ever in flight, as the framework requires. The stream's end (done_) is
// taken once the call's status is in, every operation started has come back
// and reading has stopped (hold_removed_); no further operation is started
// after that.
class TxStream final : public std::enable_shared_from_this<TxStream> {
 public:
  TxStream(std::shared_ptr<Conn> conn, kxctx::Context ctx, kxlog::Logger logger)
      : conn_(std::move(conn)),
        ctx_(std::move(ctx)),
        logger_(std::move(logger)),
        scope_(ctx_),
        touch_(kxctx::IdleTouch(ctx_)) {}

  // REQUIRES: called once, before any Send. False when the handle is closed.
  bool Start() {
    if (!conn_->track(&scope_.context())) return false;
    self_ = shared_from_this();
    std::lock_guard lk(mu_);
    call_ = conn_->stub->PrepareAsyncTx(&scope_.context(), StreamQueue());
    ops_ = 1;
    call_->StartCall(&start_op_);
    // The status is asked for at once, as the callback client does: it comes
    // back when the call ends, whatever is still in flight then.
    call_->Finish(&finish_status_, &finish_op_);
    return true;
  }

  void Send(ClientMessage req, std::shared_ptr<settableFromResponse> slot) {
    if (logger_.Enabled(kxlog::Level::kDebug)) {
      logger_.Debug("request was sent", kxlog::String("request", req.ShortDebugString()));
    }
    auto call = std::make_shared<MethodCall>();
    call->req_id = req.request_id();
    call->slot = std::move(slot);
    {
      std::lock_guard lk(mu_);
      pending_.push_back(call);
      if (send_broken_) {
        call->send_err = send_broken_;
      } else if (!send_closed_) {
        out_.push_back(Outgoing{std::move(req), call});
      }
      // Once the sending side is closed nothing more is written: the call
      // fails with the first error.
    }
    Pump();
  }

  void CloseTasks() {
    {
      std::lock_guard lk(mu_);
      tasks_closed_ = true;
    }
    Pump();
  }

  void WaitDone() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return loop_done_; });
  }

  // Blocks until every request sent so far has had its answer handled, or
  // the stream has stopped on the first error.
  void WaitAnswered() {
    std::unique_lock lk(mu_);
    answer_waiter_ = true;
    cv_.wait(lk, [&] { return answeredLocked(); });
    answer_waiter_ = false;
  }

  bool done() {
    std::lock_guard lk(mu_);
    return loop_done_;
  }

  void Cancel() { scope_.context().TryCancel(); }

  kxerr::Error FirstError() {
    std::lock_guard lk(mu_);
    return first_error_;
  }

  void SetCommitSent() {
    std::lock_guard lk(commit_mu_);
    commit_sent_ = true;
  }

  // The reactions to the stream's operations, on its queue's thread.
  void OnStartDone(bool) {
    {
      std::lock_guard lk(mu_);
      --ops_;
      // A call that failed to start fails its writes.
      call_started_ = true;
    }
    Pump();
  }

  void OnReadDone(bool ok) {
    {
      std::lock_guard lk(mu_);
      --ops_;
      reading_ = false;
      if (ok) {
        got_ = std::move(in_);
      } else {
        read_failed_ = true;
      }
    }
    Pump();
  }

  void OnWriteDone(bool ok) {
    {
      std::lock_guard lk(mu_);
      --ops_;
      writing_ = false;
      CallPtr call = out_.front().call;
      out_.pop_front();
      if (!ok) {
        send_broken_ = maybeRetryable(writeError());
        call->send_err = send_broken_;
        for (auto& o : out_) o.call->send_err = send_broken_;
        out_.clear();
      }
    }
    Pump();
  }

  void OnWritesDoneDone(bool ok) {
    {
      std::lock_guard lk(mu_);
      --ops_;
    }
    if (!ok) {
      // The call had already ended (a critical answer, a cancellation, a
      // broken connection): its end is read by the drain like any other.
      logger_.Debug("cannot close transaction stream",
                    kxlog::Err(kxerr::New("the call ended before its sending side was closed")));
    }
    Pump();
  }

  void OnFinishDone(bool) {
    {
      std::lock_guard lk(mu_);
      finished_ = true;
    }
    Pump();
  }

 private:
  struct Outgoing {
    ClientMessage msg;
    CallPtr call;
  };
  // The tag of one kind of operation: at most one of each is in flight.
  class Op final : public QueueTag {
   public:
    Op(TxStream* s, void (TxStream::*react)(bool)) : s_(s), react_(react) {}
    void Completed(bool ok) override { (s_->*react_)(ok); }

   private:
    TxStream* s_;
    void (TxStream::*react_)(bool);
  };
  using Ops = std::vector<std::function<void()>>;

  kxerr::Error maybeRetryable(kxerr::Error err) {
    if (!err) return err;
    // An unreachable core is retried like a deadline: both leave nothing
    // done while the commit was not sent, and a short outage of the core
    // must not end the caller's work.
    const grpc::StatusCode code = kxgrpc::Code(err);
    if (kxerr::Is(err, kxctx::DeadlineExceeded) || code == grpc::StatusCode::DEADLINE_EXCEEDED ||
        code == grpc::StatusCode::UNAVAILABLE) {
      std::lock_guard lk(commit_mu_);
      if (!commit_sent_) return kxerr::Mixin(err, ErrRetryable);
    }
    return err;
  }

  // The error of a write to a stream that has ended.
  kxerr::Error writeError() {
    static const kxerr::Error kEOF = kxerr::New("EOF");
    if (ctx_.Done())
      return kxerr::Mixin(kxerr::New(std::string(ctx_.Cause().Text())), ctx_.Err(), kEOF);
    return kxerr::Wrapf(kEOF, "tx stream Send()");
  }

  // The error of a read that found the end of the stream. REQUIRES: done_.
  kxerr::Error endOfStreamError() {
    std::string ctx_cause = ctx_.Done() ? ": " + std::string(ctx_.Cause().Text()) : "";
    std::vector<kxerr::Error> hidden{errStreamClosed};
    if (ctx_.Done()) hidden.push_back(ctx_.Err());
    if (status_.ok()) {
      logger_.Debug("client closes the stream");
      return kxerr::MixinList(kxerr::New("stream was closed (client): EOF" + ctx_cause), hidden);
    }
    kxerr::Error st = kxgrpc::FromStatus(status_);
    hidden.push_back(st);
    switch (status_.error_code()) {
      case grpc::StatusCode::CANCELLED:
        logger_.Debug("server or client closes the stream");
        return kxerr::MixinList(
            kxerr::New("stream was closed: " + std::string(st.Text()) + ctx_cause), hidden);
      case grpc::StatusCode::DEADLINE_EXCEEDED:
        logger_.Debug("response read deadline");
        return maybeRetryable(
            kxerr::MixinList(kxerr::New("stream was closed: " + std::string(st.Text())), hidden));
      default:
        logger_.Error("error while recv response", kxlog::Err(st));
        return maybeRetryable(st);
    }
  }

  // Checks one answer message read for expected; nil when it is its answer.
  kxerr::Error checkMessage(const ServerMessage& m, uint32_t expected) {
    if (m.has_error() && m.error().code() != grpc::StatusCode::OK &&
        m.error().code() != grpc::StatusCode::NOT_FOUND) {
      logger_.Error("response error is not nil");
      return kxerr::Wrapf(
          kxgrpc::Status(static_cast<grpc::StatusCode>(m.error().code()), m.error().message()),
          "received error status in response '{}'", m.request_id());
    }
    if (expected != kAnyRequest && m.request_id() != expected) {
      logger_.Error("response is not in order");
      return kxerr::Newf("received request id is not in order: got '{}' instead of '{}'",
                         m.request_id(), expected);
    }
    if (logger_.Enabled(kxlog::Level::kDebug)) {
      logger_.Debug("resp received", kxlog::String("resp", m.ShortDebugString()));
    }
    return {};
  }

  kxerr::Error readError(kxerr::Error err, uint32_t expected) {
    err = kxerr::Wrapf(err, "failed to read response '{}' from platform", expected);
    mixinContextError(&err);
    return err;
  }

  void onFailure(const CallPtr& call, const kxerr::Error& err) {
    if (!call->slot) return;
    // A slot hands the failure it is given back (or a wrapping of it): that
    // is no news, and a transaction of thousands of requests would write a
    // record for each. Only a slot that fails otherwise is told of.
    if (auto serr = call->slot->set(nullptr, err); serr && !kxerr::Is(serr, err)) {
      logger_.Error(fmt::format("settable({}) produced an error", err.Text()), kxlog::Err(err),
                    kxlog::NamedErr("setError", serr));
    }
  }

  // After a slot was set: waits for its reader when its element is not
  // taken yet. Called without mu_.
  void offer(const CallPtr& call, std::unique_lock<std::mutex>& lk) {
    if (!call->slot) return;
    waiting_handover_ = true;
    lk.unlock();
    std::weak_ptr<TxStream> weak = weak_from_this();
    bool waits = call->slot->handOver([weak] {
      if (auto s = weak.lock()) {
        {
          std::lock_guard l(s->mu_);
          s->waiting_handover_ = false;
        }
        s->Pump();
      }
    });
    lk.lock();
    if (!waits) waiting_handover_ = false;
  }

  // Fails call's slot with err (outside lk) and waits for its reader.
  void failLocked(const CallPtr& call, kxerr::Error err, std::unique_lock<std::mutex>& lk) {
    lk.unlock();
    onFailure(call, err);
    lk.lock();
    offer(call, lk);
  }

  void Pump() {
    std::shared_ptr<TxStream> last;  // the stream's own hold, dropped after lk
    std::unique_lock lk(mu_);
    if (pumping_) {
      again_ = true;
      return;
    }
    pumping_ = true;
    for (;;) {
      again_ = false;
      Ops ops;
      while (Step(lk, ops)) {
      }
      if (!ops.empty()) {
        lk.unlock();
        for (auto& op : ops) op();
        lk.lock();
        continue;
      }
      if (!again_) break;
    }
    pumping_ = false;
    if (done_) last = std::move(self_);
    if (loop_done_ || (answer_waiter_ && answeredLocked())) cv_.notify_all();
  }

  bool answeredLocked() const { return stopped_ || (pending_.empty() && !current_ && !waiting_handover_); }

  // One step of the receive path; true when it changed something. Runs
  // under lk, which it releases around the calls of result slots.
  bool Step(std::unique_lock<std::mutex>& lk, Ops& ops) {
    if (read_failed_ && !hold_removed_) {
      hold_removed_ = true;
      return true;
    }
    if (hold_removed_ && finished_ && ops_ == 0 && !done_) {
      done_ = true;
      status_ = finish_status_;
      ops.push_back([this] { conn_->untrack(&scope_.context()); });
      return true;
    }
    if (!writing_ && call_started_ && !out_.empty() && !send_closed_ && !hold_removed_) {
      writing_ = true;
      ++ops_;
      ClientMessage* m = &out_.front().msg;
      ops.push_back([this, m] { call_->Write(*m, &write_op_); });
      return true;
    }
    if (waiting_handover_) return false;
    if (!stopped_) return StepRunning(lk, ops);
    return StepStopped(lk, ops);
  }

  bool StepRunning(std::unique_lock<std::mutex>& lk, Ops& ops) {
    if (current_ && (got_ || read_failed_)) {
      if (!got_ && !done_) return false;  // the end of the stream is known with its status
      CallPtr call = current_;
      std::optional<ServerMessage> msg = std::move(got_);
      got_.reset();
      // Every answer is progress of the work the transaction serves: an idle
      // limit of its context counts from the last one.
      if (msg && touch_) touch_();
      kxerr::Error rerr = msg ? checkMessage(*msg, call->req_id) : endOfStreamError();
      if (rerr) {
        rerr = readError(rerr, call->req_id);
        first_error_ = rerr;
        current_.reset();
        stopped_ = true;
        failLocked(call, rerr, lk);
        return true;
      }
      const bool more = msg->has_multi_message() && msg->multi_message().id() != 0 &&
                        !msg->multi_message().is_last();
      kxerr::Error status;
      if (msg->has_error() && msg->error().code() != grpc::StatusCode::OK) {
        status = kxgrpc::Status(static_cast<grpc::StatusCode>(msg->error().code()),
                                msg->error().message());
      }
      lk.unlock();
      kxerr::Error res = call->slot ? call->slot->set(&*msg, status) : status;
      lk.lock();
      if (!res || kxerr::As<notFatalError>(res) != nullptr) {
        if (!more) current_.reset();
      } else {
        first_error_ = kxerr::Wrapf(res, "cannot process a response '{}'", call->req_id);
        current_.reset();
        stopped_ = true;
      }
      offer(call, lk);
      return true;
    }
    if (current_) {
      if (!reading_ && !read_failed_) {
        reading_ = true;
        ++ops_;
        ops.push_back([this] { call_->Read(&in_, &read_op_); });
        return true;
      }
      return false;
    }
    if (!pending_.empty()) {
      current_ = pending_.front();
      pending_.pop_front();
      if (current_->send_err) {
        CallPtr call = std::move(current_);
        current_.reset();
        first_error_ =
            kxerr::Wrapf(call->send_err, "failed to send request '{}' to platform", call->req_id);
        stopped_ = true;
        failLocked(call, first_error_, lk);
      }
      return true;
    }
    if (tasks_closed_) {
      stopped_ = true;
      return true;
    }
    return false;
  }

  bool StepStopped(std::unique_lock<std::mutex>& lk, Ops& ops) {
    if (!send_closed_) {
      send_closed_ = true;
      // Requests not written yet are dropped; their calls get the first error.
      if (writing_) {
        out_.erase(out_.begin() + 1, out_.end());
      } else {
        out_.clear();
      }
      return true;
    }
    if (!writes_done_started_ && !writing_ && call_started_ && !hold_removed_ && !done_) {
      writes_done_started_ = true;
      ++ops_;
      ops.push_back([this] { call_->WritesDone(&writes_done_op_); });
      return true;
    }
    // Drain: the server's remaining answers and the end of the stream.
    if (got_) {
      got_.reset();
      return true;
    }
    if (!read_failed_ && !reading_) {
      reading_ = true;
      ++ops_;
      ops.push_back([this] { call_->Read(&in_, &read_op_); });
      return true;
    }
    if (!pending_.empty()) {
      CallPtr call = pending_.front();
      pending_.pop_front();
      failLocked(call, first_error_, lk);
      return true;
    }
    if (tasks_closed_ && done_ && !loop_done_) {
      loop_done_ = true;
      return true;
    }
    return false;
  }

  std::shared_ptr<Conn> conn_;
  kxctx::Context ctx_;
  kxlog::Logger logger_;
  CallScope scope_;
  const std::function<void()> touch_;  // the idle limit of ctx_, when it has one

  std::mutex commit_mu_;
  bool commit_sent_ = false;  // guarded by commit_mu_

  std::mutex mu_;  // taken before commit_mu_ and before a slot's own lock
  std::condition_variable cv_;
  std::shared_ptr<TxStream> self_;  // guarded by mu_: keeps this alive until done_
  std::deque<CallPtr> pending_;     // guarded by mu_: calls not answered yet, in request order
  std::deque<Outgoing> out_;        // guarded by mu_: front is in flight while writing_
  CallPtr current_;                 // guarded by mu_: the call whose answer is being read
  ServerMessage in_;                // the framework's read target between StartRead and OnReadDone
  std::optional<ServerMessage> got_;  // guarded by mu_: a message read and not handled yet
  kxerr::Error first_error_;          // guarded by mu_
  kxerr::Error send_broken_;          // guarded by mu_: the error of a failed write
  grpc::Status status_;               // guarded by mu_: set with done_
  grpc::Status finish_status_;        // written by the framework before finish_op_ comes back
  int ops_ = 0;                       // guarded by mu_: operations in flight, the status's aside
  bool tasks_closed_ = false;         // guarded by mu_, as are the flags below
  bool reading_ = false;
  bool read_failed_ = false;
  bool writing_ = false;
  bool send_closed_ = false;
  bool writes_done_started_ = false;
  bool hold_removed_ = false;
  bool done_ = false;
  bool stopped_ = false;
  bool waiting_handover_ = false;
  bool loop_done_ = false;
  bool pumping_ = false;
  bool again_ = false;
  bool answer_waiter_ = false;  // WaitAnswered is waiting
  bool call_started_ = false;  // the start has come back: it holds the writes' slot until then
  bool finished_ = false;      // the status is in

  Op start_op_{this, &TxStream::OnStartDone};
  Op read_op_{this, &TxStream::OnReadDone};
  Op write_op_{this, &TxStream::OnWriteDone};
  Op writes_done_op_{this, &TxStream::OnWritesDoneDone};
  Op finish_op_{this, &TxStream::OnFinishDone};
  // Declared after scope_, whose context it runs under: destroyed first.
  std::unique_ptr<grpc::ClientAsyncReaderWriterInterface<ClientMessage, ServerMessage>> call_;
};

}  // namespace detail

Tx::Tx(kxctx::Context ctx, std::string name, TxID id, kxlog::Logger logger)
    : name_(std::move(name)),
      ctx_(std::move(ctx)),
      id_(std::move(id)),
      logger_(std::move(logger)) {}

Tx::~Tx() {
  if (!stream_) return;
  if (!already_closed_) {
    stream_->Cancel();
    already_closed_ = true;
    stream_->CloseTasks();
  }
  stream_->WaitDone();
}

bool Tx::start(const std::shared_ptr<detail::Conn>& conn) {
  auto stream = std::make_shared<detail::TxStream>(conn, ctx_, logger_);
  if (!stream->Start()) return false;
  stream_ = std::move(stream);
  return true;
}

void Tx::open(const TxOptions& options) {
  formatted_errors_ = options.formatted_errors;
  TxID id = id_;
  server_id_ = std::make_shared<asyncResult<uint64_t>>(
      [id](const ServerMessage* m, kxerr::Error err) -> kx::Result<uint64_t> {
        uint64_t v = m != nullptr && m->has_tx_open() ? m->tx_open().tx().id() : 0;
        id.SetGlobal(v);
        if (err) return kx::Err(err);
        return v;
      });
  ClientMessage req;
  auto* o = req.mutable_tx_open();
  o->set_name(name_);
  o->set_writable(options.writable ? api::TxAPI::Open::Request::WRITABLE
                                   : api::TxAPI::Open::Request::NOT_WRITABLE);
  o->set_enableformattederrors(options.formatted_errors);
  sendWithSettable(std::move(req), server_id_);
}

kx::Result<uint64_t> Tx::ID() { return server_id_->wait(); }

void Tx::sendWithSettable(ClientMessage request, std::shared_ptr<settableFromResponse> slot) {
  if (already_closed_) logger_.Panic("send was called after discard or commit");
  request.set_request_id(req_id_++);
  stream_->Send(std::move(request), std::move(slot));
}

void Tx::waitClosed() {
  already_closed_ = true;
  stream_->CloseTasks();
  stream_->WaitDone();
}

kxerr::Error Tx::Commit() {
  // The server keeps some refused operations' transactions open, and would
  // commit what was staged around them: the commit goes only after every
  // earlier answer came back without an error. After one, the request below
  // is never written, and the stream's first error is the answer.
  stream_->WaitAnswered();
  auto slot = std::make_shared<asyncResult<bool>>(
      [](const ServerMessage* m, kxerr::Error err) -> kx::Result<bool> {
        if (err) return kx::Err(err);
        return m != nullptr && m->has_tx_commit() && m->tx_commit().success();
      });
  stream_->SetCommitSent();
  ClientMessage req;
  req.mutable_tx_commit();
  sendWithSettable(std::move(req), slot);
  waitClosed();
  auto success = slot->wait();
  if (!success || *success) return stream_->FirstError();
  return ErrCommitConflict;
}

void Tx::Discard() {
  if (already_closed_) return;
  ClientMessage req;
  req.mutable_tx_discard();
  sendWithSettable(std::move(req), nullptr);
  waitClosed();
}

ResourceID Tx::setAsyncRecord(bool isRoot, std::shared_ptr<asyncResult<ResourceID>> slot) {
  ++current_local_id_;
  ResourceID id = isRoot ? newLocalRootID(current_local_id_) : newLocalID(current_local_id_);
  local_to_persistent_[id] = std::move(slot);
  return id;
}

std::shared_ptr<asyncResult<ResourceID>> Tx::localRecord(ResourceID id) const {
  auto it = local_to_persistent_.find(id);
  return it == local_to_persistent_.end() ? nullptr : it->second;
}

}  // namespace orvane::qxapi
