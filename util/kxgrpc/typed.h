// Typed adapters from protobuf messages to the pipeline's byte handlers, for
// the code that speaks the wire (it includes the generated messages anyway).
#pragma once

#include <grpcpp/impl/codegen/proto_utils.h>

#include "util/kxgrpc/call.h"
#include "util/kxgrpc/status.h"

namespace orvane::kxgrpc {

// Parses buf into msg and empties buf: for a caller done with the buffer,
// which the const form below must copy first (the parse consumes it).
template <class Msg>
kxerr::Error Decode(grpc::ByteBuffer* buf, Msg* msg) {
  auto st = grpc::SerializationTraits<Msg>::Deserialize(buf, msg);
  if (!st.ok()) return Status(grpc::StatusCode::INTERNAL, st.error_message());
  return {};
}

template <class Msg>
kxerr::Error Decode(const grpc::ByteBuffer& buf, Msg* msg) {
  grpc::ByteBuffer copy(buf);
  return Decode(&copy, msg);
}

template <class Msg>
grpc::ByteBuffer Encode(const Msg& msg) {
  grpc::ByteBuffer buf;
  bool own = false;
  // A generated message in memory always serialises; its size is bounded by
  // the caller, who built it.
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
    // The framework's buffer has no move: an assignment would copy it.
    grpc::ByteBuffer encoded = Encode(resp);
    out->Swap(&encoded);
    return kxerr::Error();
  };
}

}  // namespace orvane::kxgrpc
