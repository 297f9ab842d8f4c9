// Typed adapters from protobuf messages to the pipeline's byte handlers, for
// the code that speaks the wire (it includes the generated messages anyway).
#pragma once

#include <grpcpp/impl/codegen/proto_utils.h>

#include "util/kxgrpc/call.h"
#include "util/kxgrpc/status.h"

namespace orvane::kxgrpc {

template <class Msg>
kxerr::Error Decode(const grpc::ByteBuffer& buf, Msg* msg) {
  grpc::ByteBuffer copy(buf);
  auto st = grpc::SerializationTraits<Msg>::Deserialize(&copy, msg);
  if (!st.ok()) return Status(grpc::StatusCode::INTERNAL, st.error_message());
  return {};
}

template <class Msg>
grpc::ByteBuffer Encode(const Msg& msg) {
  grpc::ByteBuffer buf;
  bool own = false;
  (void)grpc::SerializationTraits<Msg>::Serialize(msg, &buf, &own);
  return buf;
}

template <class Req, class Resp>
UnaryHandler Unary(std::function<kxerr::Error(ServerCall&, const Req&, Resp*)> fn) {
  return [fn = std::move(fn)](ServerCall& call, const grpc::ByteBuffer& in, grpc::ByteBuffer* out) {
    Req req;
    if (auto err = Decode(in, &req)) return err;
    Resp resp;
    if (auto err = fn(call, req, &resp)) return err;
    *out = Encode(resp);
    return kxerr::Error();
  };
}

}  // namespace orvane::kxgrpc
