// The service "Velmorin.QX.API.Platform": the default part of every server
// implementation, its registration, and the client stub. Implementations
// derive from UnimplementedPlatformServer and override the calls they serve;
// every other call answers UNIMPLEMENTED "method <Name> not implemented"
// (the generated service would answer with an empty text). Includes the
// generated service: only code that serves or calls the API includes it.
//
// Thread safety: the default part holds no state; the framework runs calls
// on its own threads.
#pragma once

#include <memory>
#include <string_view>

#include <grpcpp/grpcpp.h>

#include "qxapiproto/api.grpc.pb.h"
#include "util/kxgrpc/server.h"

namespace orvane::qxapiproto {

namespace api = ::Velmorin::QX::API;

// The unary calls in declaration order: X(name, request, response).
#define ORVANE_PLATFORM_UNARY_CALLS(X)                                                             \
  X(TxSync, api::TxAPI::Sync::Request, api::TxAPI::Sync::Response)                                 \
  X(SubscriptionAttachFilter, api::SubscriptionAPI::AttachFilter::Request,                         \
    api::SubscriptionAPI::AttachFilter::Response)                                                  \
  X(SubscriptionDetachFilter, api::SubscriptionAPI::DetachFilter::Request,                         \
    api::SubscriptionAPI::DetachFilter::Response)                                                  \
  X(NotificationsGet, api::NotificationAPI::Get::Request, api::NotificationAPI::Get::Response)     \
  X(ControllerRegister, api::ControllerAPI::Register::Request,                                     \
    api::ControllerAPI::Register::Response)                                                        \
  X(ControllerDeregister, api::ControllerAPI::Deregister::Request,                                 \
    api::ControllerAPI::Deregister::Response)                                                      \
  X(ControllerCreate, api::ControllerAPI::Create::Request, api::ControllerAPI::Create::Response)   \
  X(ControllerExists, api::ControllerAPI::Exists::Request, api::ControllerAPI::Exists::Response)   \
  X(ControllerGet, api::ControllerAPI::Get::Request, api::ControllerAPI::Get::Response)            \
  X(ControllerUpdate, api::ControllerAPI::Update::Request, api::ControllerAPI::Update::Response)   \
  X(ControllerAttachSubscription, api::ControllerAPI::AttachSubscription::Request,                 \
    api::ControllerAPI::AttachSubscription::Response)                                              \
  X(GetControllerNotifications, api::ControllerAPI::GetNotifications::Request,                     \
    api::ControllerAPI::GetNotifications::Response)                                                \
  X(WriteControllerAliasesAndUrls, api::ControllerAPI::WriteAliasesAndUrls::Request,               \
    api::ControllerAPI::WriteAliasesAndUrls::Response)                                             \
  X(RemoveControllerAliasesAndUrls, api::ControllerAPI::RemoveAliasesAndUrls::Request,             \
    api::ControllerAPI::RemoveAliasesAndUrls::Response)                                            \
  X(GetControllerUrl, api::ControllerAPI::GetUrl::Request, api::ControllerAPI::GetUrl::Response)   \
  X(ControllerSetFeatures, api::ControllerAPI::SetFeatures::Request,                               \
    api::ControllerAPI::SetFeatures::Response)                                                     \
  X(ControllerClearFeatures, api::ControllerAPI::ClearFeatures::Request,                           \
    api::ControllerAPI::ClearFeatures::Response)                                                   \
  X(LeaseResource, api::LocksAPI::Lease::Create::Request, api::LocksAPI::Lease::Create::Response)  \
  X(UpdateLease, api::LocksAPI::Lease::Update::Request, api::LocksAPI::Lease::Update::Response)    \
  X(ReleaseLease, api::LocksAPI::Lease::Release::Request, api::LocksAPI::Lease::Release::Response) \
  X(AuthMethods, api::AuthAPI::ListMethods::Request, api::AuthAPI::ListMethods::Response)          \
  X(GetJWTToken, api::AuthAPI::GetJWTToken::Request, api::AuthAPI::GetJWTToken::Response)          \
  X(ListResourceTypes, api::MiscAPI::ListResourceTypes::Request,                                   \
    api::MiscAPI::ListResourceTypes::Response)                                                     \
  X(Ping, api::MaintenanceAPI::Ping::Request, api::MaintenanceAPI::Ping::Response)

using TxReactor = grpc::ServerBidiReactor<api::TxAPI::ClientMessage, api::TxAPI::ServerMessage>;

// UNIMPLEMENTED "method <name> not implemented".
grpc::Status Unimplemented(std::string_view method);

inline constexpr const char* kTxMethod = "/Velmorin.QX.API.Platform/Tx";

class UnimplementedPlatformServer : public api::Platform::CallbackService {
 public:
  // A stream that ends at once with the default answer, before any message.
  TxReactor* Tx(grpc::CallbackServerContext* ctx) override;
  // Registers the Tx stream with a server's handlers: by default the
  // reactor of Tx, hosted through the pipeline; a server that serves the
  // stream from the completion queues registers it there instead.
  virtual void RegisterTx(kxgrpc::Registry& registry);

#define ORVANE_DECLARE_UNARY(Name, Req, Resp)                                                  \
  grpc::ServerUnaryReactor* Name(grpc::CallbackServerContext* ctx, const Req* req, Resp* resp) \
      override;
  ORVANE_PLATFORM_UNARY_CALLS(ORVANE_DECLARE_UNARY)
#undef ORVANE_DECLARE_UNARY
};

// Registers srv's methods with the handlers of a server of the system, so
// that every call passes the server's call pipeline (authentication,
// tracing, metrics). Taking the default part's type makes a missing default
// part a compile error, not a failure at the first unserved call.
// REQUIRES: srv outlives the server.
void RegisterPlatformServer(kxgrpc::Registry& registry, UnimplementedPlatformServer* srv);
// The same, as one of the server's options.
kxgrpc::ServerOption WithPlatformServer(UnimplementedPlatformServer* srv);
// Registers srv with a bare framework server, which has no call pipeline
// (benchmark floors, tests of the framework's own listing of services).
void RegisterPlatformServer(grpc::ServerBuilder& builder, UnimplementedPlatformServer* srv);

// The client stub over a connection (in-process or network); it holds only
// the connection and may be shared by threads.
std::unique_ptr<api::Platform::Stub> NewPlatformClient(
    std::shared_ptr<grpc::ChannelInterface> conn);

}  // namespace orvane::qxapiproto
