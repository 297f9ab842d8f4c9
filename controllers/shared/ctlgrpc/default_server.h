// What the default servers of the five controller services share: every
// method a server implementation leaves alone answers UNIMPLEMENTED
// "method <Name> not implemented" (the generated services would answer with
// an empty text). Each service's package lists its methods and expands the
// macros below over them, so that the five default servers cannot drift
// apart.
//
// Thread safety: no state; the framework runs calls on its own threads.
#pragma once

#include <string>
#include <string_view>

#include <grpcpp/grpcpp.h>

#include "qxapi/qxapiproto/platform.h"
#include "util/kxgrpc/server.h"

namespace orvane::ctlgrpc {

inline grpc::ServerUnaryReactor* AnswerUnimplemented(grpc::CallbackServerContext* ctx,
                                                     std::string_view method) {
  auto* r = ctx->DefaultReactor();
  r->Finish(qxapiproto::Unimplemented(method));
  return r;
}

// A server stream that ends with the default answer before any message.
template <class Resp>
class UnimplementedStream final : public grpc::ServerWriteReactor<Resp> {
 public:
  explicit UnimplementedStream(std::string_view method) {
    this->Finish(qxapiproto::Unimplemented(method));
  }
  void OnDone() override { delete this; }
};

// Registers srv with a server of the system, as one of its options: its
// methods become handlers of the server's call pipeline (host registers
// them), so authentication, tracing and metrics wrap them as every other
// call. Taking a default server's type makes a missing default part a
// compile error. REQUIRES: srv outlives the server.
template <class DefaultServer>
kxgrpc::ServerOption WithService(DefaultServer* srv,
                                 void (*host)(kxgrpc::Registry&, DefaultServer*)) {
  return [srv, host](kxgrpc::ServerSetup& s) { host(*s.registry, srv); };
}

}  // namespace orvane::ctlgrpc

// X(Name, Request, Response) lists, expanded into declarations inside a
// default server class and into its definitions.
#define ORVANE_CTL_DECLARE_UNARY(Name, Req, Resp)                                              \
  grpc::ServerUnaryReactor* Name(grpc::CallbackServerContext* ctx, const Req* req, Resp* resp) \
      override;
#define ORVANE_CTL_DECLARE_STREAM(Name, Req, Resp) \
  grpc::ServerWriteReactor<Resp>* Name(grpc::CallbackServerContext* ctx, const Req* req) override;
#define ORVANE_CTL_DEFINE_UNARY(Class, Name, Req, Resp)                                        \
  grpc::ServerUnaryReactor* Class::Name(grpc::CallbackServerContext* ctx, const Req*, Resp*) { \
    return ::orvane::ctlgrpc::AnswerUnimplemented(ctx, #Name);                                 \
  }
#define ORVANE_CTL_DEFINE_STREAM(Class, Name, Req, Resp)                                  \
  grpc::ServerWriteReactor<Resp>* Class::Name(grpc::CallbackServerContext*, const Req*) { \
    return new ::orvane::ctlgrpc::UnimplementedStream<Resp>(#Name);                       \
  }
// Expanded inside a registration function over (registry, srv, service),
// in a file that includes util/kxgrpc/hosted.h:
// the method Name of srv on registry under "/<service>/<Name>".
#define ORVANE_CTL_HOST_UNARY(Name, Req, Resp)                                                   \
  ::orvane::kxgrpc::HostUnary<Req, Resp>(registry, "/" + service + "/" #Name,                    \
                                         [srv](grpc::CallbackServerContext* ctx, const Req* req, \
                                               Resp* resp) { return srv->Name(ctx, req, resp); });
#define ORVANE_CTL_HOST_STREAM(Name, Req, Resp)  \
  ::orvane::kxgrpc::HostServerStream<Req, Resp>( \
      registry, "/" + service + "/" #Name,       \
      [srv](grpc::CallbackServerContext* ctx, const Req* req) { return srv->Name(ctx, req); });
