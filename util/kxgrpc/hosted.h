// Typed services of the framework's callback API (generated CallbackService
// classes and their reactors) served through a server's call pipeline, so
// that authentication, tracing and metrics wrap them as they wrap every
// other call. Each method is registered as a pipeline handler that decodes
// the messages, runs the method's reactor and encodes its answers; the
// reactor sees the same reactions, in the same order, as when the
// framework hosts it. The server serves its calls from completion queues,
// whose contexts are not the callback API's, so a method gets a context of
// its own, bound to no call of the framework: it carries the call's
// deadline and client metadata and gives the method its default reactor;
// everything else of the call (its peer, its identity) comes from
// HostedCall().
//
// Only for code that speaks the wire (it includes the framework's callback
// headers).
//
// Thread safety: registration before the server starts; afterwards each
// call is driven by the pipeline's reactions.
#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <string>

#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>

#include "util/kxgrpc/call.h"
#include "util/kxgrpc/typed.h"

namespace orvane::kxgrpc {

// The pipeline call on whose behalf a hosted method is being invoked on
// this thread, while the method runs (a reactor's constructor included);
// nullptr otherwise. Its context is the one the interceptors left: a method
// takes it (the caller's identity, the call's end) before it returns.
const ServerCall* HostedCall();

namespace detail {

// Makes HostedCall() answer call for the life of the scope.
class HostedScope {
 public:
  explicit HostedScope(const ServerCall& call);
  ~HostedScope();
  HostedScope(const HostedScope&) = delete;
  HostedScope& operator=(const HostedScope&) = delete;

 private:
  const ServerCall* prev_;
};

// Gives ctx, a context of no call, the deadline and the client metadata of
// call's context (which must outlive it); ctx.
grpc::CallbackServerContext* BindContext(const ServerCall& call, grpc::CallbackServerContext* ctx);

// What the methods that take one request share: the reactor is made once
// the request has arrived, and hears of a cancellation that came first.
// Derived makes the reactor (Make) and binds it (Bind).
template <class Derived, class Req, class Reactor>
class HostedOnRequest : public StreamHandler {
 public:
  ~HostedOnRequest() override {
    if (reactor_) reactor_->OnDone();
  }

  bool PacedReads() const override { return true; }
  bool FinishesCancelledCalls() const override { return true; }
  void OnStart(ServerStream& s) override {
    stream_ = &s;
    s.Read();
  }
  void OnMessage(ServerStream& s, grpc::ByteBuffer msg) override {
    {
      // Cancelled before the request came: the call has ended already and
      // no method runs for it.
      std::lock_guard l(mu_);
      if (cancelled_) return;
      making_ = true;
    }
    if (kxerr::Error err = Decode(msg, &req_)) {
      s.Finish(ToStatus(err));
      return;
    }
    Reactor* r;
    try {
      HostedScope scope(s.Call());
      r = static_cast<Derived*>(this)->Make(BindContext(s.Call(), &ctx_), &req_);
    } catch (const std::exception& e) {
      // A method that raised a fault (a broken invariant of the work it
      // did, recorded where it was found) has let go of what it held on
      // the way out: its call ends with the fault, rather than never.
      s.Finish(grpc::Status(grpc::StatusCode::INTERNAL, e.what()));
      return;
    }
    bool cancelled;
    {
      std::lock_guard l(mu_);
      reactor_ = r;
      cancelled = cancelled_;
    }
    // Replays what the method asked for before returning (a finish).
    static_cast<Derived*>(this)->Bind(r);
    if (cancelled) r->OnCancel();
  }
  void OnReadsDone(ServerStream& s) override {
    s.Finish(grpc::Status(grpc::StatusCode::INTERNAL, "request message missing"));
  }
  void OnCancel() override {
    Reactor* r;
    bool making;
    {
      std::lock_guard l(mu_);
      cancelled_ = true;
      r = reactor_;
      making = making_;
    }
    // A reactor ends its cancelled call itself (one being made hears of the
    // cancel once bound); without one, nobody else would.
    if (r) {
      r->OnCancel();
    } else if (!making) {
      stream_->Finish(grpc::Status(grpc::StatusCode::CANCELLED, "context canceled"));
    }
  }

 protected:
  ServerStream* stream_ = nullptr;
  grpc::CallbackServerContext ctx_;  // holds the default reactor that the destructor ends
  Req req_;
  std::mutex mu_;
  Reactor* reactor_ = nullptr;  // guarded by mu_ until set
  bool cancelled_ = false;      // guarded by mu_
  bool making_ = false;         // guarded by mu_: the request came, a reactor is on its way
};

// A unary method: its answer goes out with its status.
template <class Req, class Resp>
class HostedUnary final : public HostedOnRequest<HostedUnary<Req, Resp>, Req, grpc::ServerUnaryReactor>,
                          public grpc::ServerCallbackUnary {
 public:
  using Method = std::function<grpc::ServerUnaryReactor*(grpc::CallbackServerContext*, const Req*, Resp*)>;
  explicit HostedUnary(const Method& m) : method_(m) {}

  grpc::ServerUnaryReactor* Make(grpc::CallbackServerContext* ctx, const Req* req) { return method_(ctx, req, &resp_); }
  void Bind(grpc::ServerUnaryReactor* r) { BindReactor(r); }

  void Finish(grpc::Status st) override {
    if (st.ok()) this->stream_->Write(Encode(resp_));
    this->stream_->Finish(st);
  }
  // The pipeline sends the initial metadata with the answer.
  void SendInitialMetadata() override { this->reactor_->OnSendInitialMetadataDone(true); }
  // The answer's write is followed by the finish alone: the reactor hears
  // of neither.
  bool QuickWriteReactions() const override { return true; }

 private:
  grpc::internal::ServerReactor* reactor() override { return this->reactor_; }
  void CallOnDone() override {}

  const Method& method_;
  Resp resp_;
};

// A bidirectional stream: the reactor is made when the call starts and asks
// for each message itself, so a reactor that stops reading holds its client
// back. Its reactions run inline: a reactor of the callback API is written
// not to wait in them, as the framework runs them on a few threads of its
// own; the method that makes it runs with the call's start.
template <class Req, class Resp>
class HostedBidi final : public StreamHandler, public grpc::ServerCallbackReaderWriter<Req, Resp> {
 public:
  using Method = std::function<grpc::ServerBidiReactor<Req, Resp>*(grpc::CallbackServerContext*)>;
  explicit HostedBidi(const Method& m) : method_(m) {}
  ~HostedBidi() override {
    if (reactor_) reactor_->OnDone();
  }

  bool PacedReads() const override { return true; }
  bool FinishesCancelledCalls() const override { return true; }
  bool ReactsInline() const override { return true; }
  void OnStart(ServerStream& s) override {
    stream_ = &s;
    {
      HostedScope scope(s.Call());
      reactor_ = method_(BindContext(s.Call(), &ctx_));
    }
    // Replays what the constructor asked for (a first read, a finish).
    this->BindReactor(reactor_);
  }
  void OnMessage(ServerStream& s, grpc::ByteBuffer msg) override {
    if (kxerr::Error err = Decode(msg, read_into_)) {
      s.Finish(ToStatus(err));
      reactor_->OnReadDone(false);
      return;
    }
    reactor_->OnReadDone(true);
  }
  void OnReadsDone(ServerStream&) override { reactor_->OnReadDone(false); }
  void OnWriteDone(ServerStream&, bool ok) override {
    if (!last_write_) reactor_->OnWriteDone(ok);
  }
  void OnCancel() override { reactor_->OnCancel(); }

  void Finish(grpc::Status st) override { stream_->Finish(st); }
  void SendInitialMetadata() override { reactor_->OnSendInitialMetadataDone(true); }
  void Read(Req* msg) override {
    read_into_ = msg;
    stream_->Read();
  }
  void Write(const Resp* msg, grpc::WriteOptions) override { stream_->Write(Encode(*msg)); }
  void WriteAndFinish(const Resp* msg, grpc::WriteOptions, grpc::Status st) override {
    last_write_ = true;
    stream_->Write(Encode(*msg));
    stream_->Finish(st);
  }

 private:
  grpc::internal::ServerReactor* reactor() override { return reactor_; }
  void CallOnDone() override {}

  const Method& method_;
  ServerStream* stream_ = nullptr;
  grpc::CallbackServerContext ctx_;
  grpc::ServerBidiReactor<Req, Resp>* reactor_ = nullptr;  // set before any reaction
  Req* read_into_ = nullptr;                                // one read at a time
  bool last_write_ = false;  // WriteAndFinish reports no write of its own
};

// A server stream.
template <class Req, class Resp>
class HostedServerStream final
    : public HostedOnRequest<HostedServerStream<Req, Resp>, Req, grpc::ServerWriteReactor<Resp>>,
      public grpc::ServerCallbackWriter<Resp> {
 public:
  using Method = std::function<grpc::ServerWriteReactor<Resp>*(grpc::CallbackServerContext*, const Req*)>;
  explicit HostedServerStream(const Method& m) : method_(m) {}

  grpc::ServerWriteReactor<Resp>* Make(grpc::CallbackServerContext* ctx, const Req* req) { return method_(ctx, req); }
  void Bind(grpc::ServerWriteReactor<Resp>* r) { this->BindReactor(r); }

  void OnWriteDone(ServerStream&, bool ok) override {
    if (!last_write_) this->reactor_->OnWriteDone(ok);
  }
  void Finish(grpc::Status st) override { this->stream_->Finish(st); }
  void SendInitialMetadata() override { this->reactor_->OnSendInitialMetadataDone(true); }
  void Write(const Resp* msg, grpc::WriteOptions) override { this->stream_->Write(Encode(*msg)); }
  void WriteAndFinish(const Resp* msg, grpc::WriteOptions, grpc::Status st) override {
    last_write_ = true;
    this->stream_->Write(Encode(*msg));
    this->stream_->Finish(st);
  }

 private:
  grpc::internal::ServerReactor* reactor() override { return this->reactor_; }
  void CallOnDone() override {}

  const Method& method_;
  bool last_write_ = false;  // WriteAndFinish reports no write of its own
};

}  // namespace detail

// Registers a typed method on registry under fullMethod
// ("/<service>/<method>"). The method objects are kept by the registry.
template <class Req, class Resp>
void HostUnary(Registry& registry, std::string fullMethod, typename detail::HostedUnary<Req, Resp>::Method m) {
  auto method = std::make_shared<typename detail::HostedUnary<Req, Resp>::Method>(std::move(m));
  registry.HandleStream(
      std::move(fullMethod),
      [method](ServerCall&) { return std::make_unique<detail::HostedUnary<Req, Resp>>(*method); }, false, false);
}

template <class Req, class Resp>
void HostBidi(Registry& registry, std::string fullMethod, typename detail::HostedBidi<Req, Resp>::Method m) {
  auto method = std::make_shared<typename detail::HostedBidi<Req, Resp>::Method>(std::move(m));
  registry.HandleStream(
      std::move(fullMethod),
      [method](ServerCall&) { return std::make_unique<detail::HostedBidi<Req, Resp>>(*method); }, true, true);
}

template <class Req, class Resp>
void HostServerStream(Registry& registry, std::string fullMethod,
                      typename detail::HostedServerStream<Req, Resp>::Method m) {
  auto method = std::make_shared<typename detail::HostedServerStream<Req, Resp>::Method>(std::move(m));
  registry.HandleStream(
      std::move(fullMethod),
      [method](ServerCall&) { return std::make_unique<detail::HostedServerStream<Req, Resp>>(*method); }, false,
      true);
}

}  // namespace orvane::kxgrpc
