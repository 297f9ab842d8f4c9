// The API server: the service "Velmorin.QX.API.Platform" over the core
// object. It serves the transaction stream Tx, TxSync, Ping and the
// controller and notification calls; the other calls answer as the default
// part does. The Core service registers one
// server per gRPC server it is given.
//
// Thread safety: the options are fixed while the server is built; afterwards
// every method may run concurrently on the framework's threads.
#pragma once

#include <array>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/apiserver/options.h"
#include "platform/interfaces/itx/itx.h"
#include "qxapi/qxapiproto/platform.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"

namespace orvane::core::qx {
class Qx;
}
namespace orvane::auth {
class AuthMethod;
class JWT;
}  // namespace orvane::auth
namespace orvane::modules::notify::notifyread {
enum class PollOwner;
}

namespace orvane::core::apiserver {

namespace api = ::Velmorin::QX::API;

class Server;
class txStream;

// Opens the engine transaction of a stream.
using TxFactory = std::function<kx::Result<std::unique_ptr<interfaces::itx::Tx>>(
    const kxctx::Context& ctx, interfaces::itx::TxOptions options)>;

class Server final : public qxapiproto::UnimplementedPlatformServer {
 public:
  // REQUIRES: core is not null (a fault otherwise); core outlives the server;
  // options.tx_msg_buffer_size >= 0 (a fault otherwise).
  Server(kxlog::Logger logger, qx::Qx* core, Options options);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Returns once every stream has ended; at once when none runs.
  void Wait();
  // Every running Tx call and notification long poll ends at once, and
  // every later Tx call as soon as it starts, with "server was stopped:
  // <cause>"; a stream's commit under way answers first. The other unary
  // calls go on. The framework server runs it when it begins to stop, with
  // an Unavailable cause.
  void ForceStop(kxerr::Error cause);

  // The Tx stream is served from the framework server's completion queues.
  void RegisterTx(kxgrpc::Registry& registry) override;
  grpc::ServerUnaryReactor* Ping(grpc::CallbackServerContext* ctx,
                                 const api::MaintenanceAPI::Ping::Request* req,
                                 api::MaintenanceAPI::Ping::Response* resp) override;
  grpc::ServerUnaryReactor* TxSync(grpc::CallbackServerContext* ctx,
                                   const api::TxAPI::Sync::Request* req,
                                   api::TxAPI::Sync::Response* resp) override;
  grpc::ServerUnaryReactor* LeaseResource(grpc::CallbackServerContext* ctx,
                                          const api::LocksAPI::Lease::Create::Request* req,
                                          api::LocksAPI::Lease::Create::Response* resp) override;
  grpc::ServerUnaryReactor* UpdateLease(grpc::CallbackServerContext* ctx,
                                        const api::LocksAPI::Lease::Update::Request* req,
                                        api::LocksAPI::Lease::Update::Response* resp) override;
  grpc::ServerUnaryReactor* ReleaseLease(grpc::CallbackServerContext* ctx,
                                         const api::LocksAPI::Lease::Release::Request* req,
                                         api::LocksAPI::Lease::Release::Response* resp) override;
  grpc::ServerUnaryReactor* ListResourceTypes(
      grpc::CallbackServerContext* ctx, const api::MiscAPI::ListResourceTypes::Request* req,
      api::MiscAPI::ListResourceTypes::Response* resp) override;
  grpc::ServerUnaryReactor* AuthMethods(grpc::CallbackServerContext* ctx,
                                        const api::AuthAPI::ListMethods::Request* req,
                                        api::AuthAPI::ListMethods::Response* resp) override;
  grpc::ServerUnaryReactor* GetJWTToken(grpc::CallbackServerContext* ctx,
                                        const api::AuthAPI::GetJWTToken::Request* req,
                                        api::AuthAPI::GetJWTToken::Response* resp) override;

  // The controller and notification calls. The long polls
  // (GetControllerNotifications, NotificationsGet) hold no thread while
  // they wait; the client's deadline or cancellation ends them.
#define ORVANE_SERVER_CONTROLLER_CALLS(X)                              \
  X(ControllerRegister, ControllerAPI::Register)                       \
  X(ControllerUpdate, ControllerAPI::Update)                           \
  X(ControllerCreate, ControllerAPI::Create)                           \
  X(ControllerExists, ControllerAPI::Exists)                           \
  X(ControllerGet, ControllerAPI::Get)                                 \
  X(ControllerDeregister, ControllerAPI::Deregister)                   \
  X(GetControllerNotifications, ControllerAPI::GetNotifications)       \
  X(NotificationsGet, NotificationAPI::Get)                            \
  X(SubscriptionAttachFilter, SubscriptionAPI::AttachFilter)           \
  X(SubscriptionDetachFilter, SubscriptionAPI::DetachFilter)           \
  X(ControllerSetFeatures, ControllerAPI::SetFeatures)                 \
  X(ControllerClearFeatures, ControllerAPI::ClearFeatures)             \
  X(WriteControllerAliasesAndUrls, ControllerAPI::WriteAliasesAndUrls) \
  X(GetControllerUrl, ControllerAPI::GetUrl)                           \
  X(RemoveControllerAliasesAndUrls, ControllerAPI::RemoveAliasesAndUrls)
#define ORVANE_SERVER_DECLARE_CALL(Name, Msg)                                                    \
  grpc::ServerUnaryReactor* Name(grpc::CallbackServerContext* ctx, const api::Msg::Request* req, \
                                 api::Msg::Response* resp) override;
  ORVANE_SERVER_CONTROLLER_CALLS(ORVANE_SERVER_DECLARE_CALL)
#undef ORVANE_SERVER_DECLARE_CALL
#undef ORVANE_SERVER_CONTROLLER_CALLS

  // The handler of one stream whose transaction factory is given.
  kxgrpc::AsyncStreamHandler* NewTxStreamHandler(const kxgrpc::ServerCall& call, TxFactory factory);

  // The number of streams not yet ended.
  size_t RunningStreams();

 private:
  friend class txStream;

  kxctx::Context callContext(grpc::CallbackServerContext* ctx) const;

  // The call's status when the server was stopped, or OK while it runs.
  grpc::Status stoppedStatus() const;
  // A long poll's failure as its answer: the stop's status when the server
  // was stopped.
  grpc::Status pollFailed(const kxerr::Error& err) const;
  void streamStarted(txStream* s);
  void streamEnded(txStream* s);
  modules::notify::notifyread::PollOwner pollOwner() const;
  // The subscriptions of the queue cleanup and of the in-server controllers
  // registered so far, which no request may change.
  std::vector<model::ResourceID> serverSubscriptions() const;

  kxctx::Context ctx_;
  kxctx::CancelCauseFunc force_stop_;
  kxlog::Logger logger_;
  qx::Qx* core_;
  // Fixed before the server serves.
  const Options options_;
  size_t tx_buffer_size_ = 0;
  // The last JWT source of options_.auth_methods, or none.
  std::shared_ptr<auth::JWT> auth_jwt_;

  // The in-server controllers' subscriptions, in the order of
  // kServerControllerTypes, once found. The API cannot register those types,
  // so a found one stays theirs while the server runs.
  mutable std::mutex owned_mu_;
  mutable std::array<model::ResourceID, 3> controller_subscriptions_;  // guarded by owned_mu_

  std::recursive_mutex mu_;
  std::condition_variable_any streams_ended_;
  // The streams started and not yet ended, linked through themselves: a
  // set would cost an allocation a stream, and a client may open a stream
  // a transaction.
  txStream* streams_ = nullptr;  // guarded by mu_: the last started
  size_t stream_count_ = 0;      // guarded by mu_
};

}  // namespace orvane::core::apiserver
