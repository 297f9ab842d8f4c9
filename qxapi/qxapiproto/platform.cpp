/*
 * Gives the Platform service's calls a default answer, UNIMPLEMENTED with the method's name, and
 * connects a server object to a gRPC builder or to a kxgrpc registry. One macro list of the unary
 * calls is expanded twice, into the default bodies and into the registry handlers, so a call added
 * to the list gets both. Tx is a stream and is written out by hand in both places.
 */
#include "qxapi/qxapiproto/platform.h"

#include <string>

#include "util/kxgrpc/hosted.h"

namespace orvane::qxapiproto {
namespace {

// Finishes before the first read: the framework replays the finish once the
// stream is bound.
class FinishedTx final : public TxReactor {
 public:
  explicit FinishedTx(const grpc::Status& st) { Finish(st); }
  // OnDone is the last callback of a reactor, so the object may free itself here. It must come
  // from new, as in Tx.
  void OnDone() override { delete this; }
};

grpc::ServerUnaryReactor* Answer(grpc::CallbackServerContext* ctx, std::string_view method) {
  // This reactor belongs to the call's context and must not be deleted.
  auto* r = ctx->DefaultReactor();
  r->Finish(Unimplemented(method));
  return r;
}

}  // namespace

grpc::Status Unimplemented(std::string_view method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                      "method " + std::string(method) + " not implemented");
}

TxReactor* UnimplementedPlatformServer::Tx(grpc::CallbackServerContext*) {
  return new FinishedTx(Unimplemented("Tx"));
}

#define ORVANE_DEFINE_UNARY(Name, Req, Resp)                                                    \
  grpc::ServerUnaryReactor* UnimplementedPlatformServer::Name(grpc::CallbackServerContext* ctx, \
                                                              const Req*, Resp*) {              \
    return Answer(ctx, #Name);                                                                  \
  }
// For Ping the body answers "method Ping not implemented", the name coming from the macro
// argument.
ORVANE_PLATFORM_UNARY_CALLS(ORVANE_DEFINE_UNARY)
#undef ORVANE_DEFINE_UNARY

void RegisterPlatformServer(grpc::ServerBuilder& builder, UnimplementedPlatformServer* srv) {
  // The builder keeps the pointer without owning it, so srv must outlive the server.
  builder.RegisterService(srv);
}

void UnimplementedPlatformServer::RegisterTx(kxgrpc::Registry& registry) {
  kxgrpc::HostBidi<api::TxAPI::ClientMessage, api::TxAPI::ServerMessage>(
      registry, kTxMethod, [this](grpc::CallbackServerContext* ctx) { return Tx(ctx); });
}

void RegisterPlatformServer(kxgrpc::Registry& registry, UnimplementedPlatformServer* srv) {
  srv->RegisterTx(registry);
// Adjacent literals join into the full method path, such as "/Velmorin.QX.API.Platform/Ping".
#define ORVANE_HOST_UNARY(Name, Req, Resp)                                             \
  kxgrpc::HostUnary<Req, Resp>(registry, "/Velmorin.QX.API.Platform/" #Name,           \
                               [srv](grpc::CallbackServerContext* ctx, const Req* req, \
                                     Resp* resp) { return srv->Name(ctx, req, resp); });
  ORVANE_PLATFORM_UNARY_CALLS(ORVANE_HOST_UNARY)
#undef ORVANE_HOST_UNARY
}

kxgrpc::ServerOption WithPlatformServer(UnimplementedPlatformServer* srv) {
  // Runs later, during server setup, so srv must still be alive then and while calls are served.
  return [srv](kxgrpc::ServerSetup& s) { RegisterPlatformServer(*s.registry, srv); };
}

std::unique_ptr<api::Platform::Stub> NewPlatformClient(
    std::shared_ptr<grpc::ChannelInterface> conn) {
  return api::Platform::NewStub(conn);
}

}  // namespace orvane::qxapiproto
