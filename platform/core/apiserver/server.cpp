#include "platform/core/apiserver/server.h"

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/auth/auth.h"
#include "platform/auth/jwt.h"
#include "platform/core/qx/qx.h"
#include "util/kxgrpc/hosted.h"
#include "util/kxgrpc/status.h"

namespace orvane::core::apiserver {

Server::Server(kxlog::Logger logger, qx::Qx* core, Options options)
    : logger_(std::move(logger)), core_(core), options_(std::move(options)) {
  kxerr::Assert(
      core != nullptr,
      "application logic error: attempt to initialize Orvane API server on nil core instance");
  auto [ctx, cancel] = kxctx::WithCancelCause(kxctx::Context::Background());
  ctx_ = ctx;
  force_stop_ = cancel;
  kxerr::Assertf(options_.tx_msg_buffer_size >= 0, "tx buffer size ({}) in QxAPI server cannot be < 0",
                 options_.tx_msg_buffer_size);
  tx_buffer_size_ = static_cast<size_t>(options_.tx_msg_buffer_size);
  for (const auto& m : options_.auth_methods) {
    if (auto jwt = std::dynamic_pointer_cast<auth::JWT>(m)) auth_jwt_ = jwt;
  }
}

Server::~Server() = default;

void Server::Wait() {
  std::unique_lock l(mu_);
  streams_ended_.wait(l, [&] { return stream_count_ == 0; });
}

size_t Server::RunningStreams() {
  std::lock_guard l(mu_);
  return stream_count_;
}

grpc::Status Server::stoppedStatus() const {
  if (!ctx_.Err()) return grpc::Status::OK;
  const kxerr::Error cause = ctx_.Cause();
  // A stop without a cause ends the streams without an error.
  if (!cause || cause.Text() == kxctx::Canceled.Text()) return grpc::Status::OK;
  return kxgrpc::ToStatus(kxerr::Wrap(cause, "server was stopped"));
}

namespace {

// What a stream or a long poll ended by the server's stop answers: the
// client may try again once a server runs.
const kxerr::Error ErrServerStopping = kxgrpc::Status(grpc::StatusCode::UNAVAILABLE, "server is stopping");

}  // namespace

void Server::RegisterTx(kxgrpc::Registry& registry) {
  // An idle stream or a waiting poll would hold the framework server's stop
  // for its whole grace period, and the core, stopped after it, would never
  // close its database within the process's wait.
  registry.OnStop([this] { ForceStop(ErrServerStopping); });
  registry.HandleAsyncStream(qxapiproto::kTxMethod, [this](kxgrpc::ServerCall& call) {
    TxFactory factory = [core = core_](const kxctx::Context& c, interfaces::itx::TxOptions options) {
      return core->NewTx(c, options);
    };
    return std::unique_ptr<kxgrpc::AsyncStreamHandler>(NewTxStreamHandler(call, std::move(factory)));
  });
}

grpc::ServerUnaryReactor* Server::Ping(grpc::CallbackServerContext* ctx,
                                       const api::MaintenanceAPI::Ping::Request*,
                                       api::MaintenanceAPI::Ping::Response* resp) {
  logger_.Debug("API request handled", kxlog::String("method_name", "Ping"));
  auto* r = ctx->DefaultReactor();
  api::MaintenanceAPI::Ping::Response::Compression c;
  if (options_.compression == "gzip") {
    c = api::MaintenanceAPI::Ping::Response::GZIP;
  } else if (options_.compression == "none") {
    c = api::MaintenanceAPI::Ping::Response::NONE;
  } else {
    r->Finish(kxgrpc::ToStatus(kxerr::Newf("unexpected grpc compression {:?}", options_.compression)));
    return r;
  }
  resp->set_core_version(options_.core_version_number);
  resp->set_core_full_version(options_.core_full_version);
  resp->set_server_info(options_.server_info);
  resp->set_compression(c);
  resp->set_instance_id(options_.instance_id);
  r->Finish(grpc::Status::OK);
  return r;
}

namespace {

// One TxSync call: it holds no thread while it waits. The sync's completion
// finishes it, from the thread that completed the transaction's events, or
// from the end of the sync's context: the call's cancellation, or the end of
// the pipeline's call, which comes after the call is done. So the completion
// reaches the call through a link that the call's end cuts first: a call
// that is done is finished no more.
class SyncCall final : public grpc::ServerUnaryReactor {
 public:
  SyncCall() : link_(std::make_shared<Link>()) {
    // Served through a pipeline, the sync also ends with the call's context.
    const kxgrpc::ServerCall* call = kxgrpc::HostedCall();
    std::tie(ctx_, cancel_) = kxctx::WithCancel(call ? call->ctx : kxctx::Context::Background());
    link_->call = this;
  }
  void Start(qx::Qx& core, uint64_t txID) {
    core.SyncAsync(ctx_, txID, [link = link_](const kxerr::Error& err) {
      // Held while finishing, so that the call's end waits for it; a finish
      // never ends the call on this thread.
      std::lock_guard l(link->mu);
      if (!link->call) return;
      link->call->Finish(err ? kxgrpc::ToStatus(err) : grpc::Status::OK);
      link->call = nullptr;
    });
  }
  void OnCancel() override { cancel_(); }
  void OnDone() override {
    {
      std::lock_guard l(link_->mu);
      link_->call = nullptr;
    }
    cancel_();
    delete this;
  }

 private:
  struct Link {
    std::mutex mu;
    SyncCall* call = nullptr;  // guarded by mu; none once finished or done
  };
  std::shared_ptr<Link> link_;
  kxctx::Context ctx_;
  kxctx::CancelFunc cancel_;
};

}  // namespace

grpc::ServerUnaryReactor* Server::TxSync(grpc::CallbackServerContext*,
                                         const api::TxAPI::Sync::Request* req,
                                         api::TxAPI::Sync::Response*) {
  auto* r = new SyncCall();
  r->Start(*core_, req ? req->tx_id() : 0);
  return r;
}

}  // namespace orvane::core::apiserver
