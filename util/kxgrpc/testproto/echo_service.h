// An echo service over the call pipeline, for the tests of the gRPC
// packages: Unary answers its request, Bidi answers every message and
// finishes when the client stops sending; a Unary request with the text
// "fail" is answered with NotFound "no such echo". Replies carry the request
// metadata, the span path and the identity stored under kUserKey in the
// call's context.
#pragma once

#include <string>

#include "util/kxgrpc/call.h"

namespace orvane::kxgrpc::testproto {

inline constexpr std::string_view kUnaryMethod = "/orvane.test.Echo/Unary";
inline constexpr std::string_view kBidiMethod = "/orvane.test.Echo/Bidi";

// The context key of the identity the replies report (a std::string).
extern const int kUserKey;

void RegisterEcho(Registry& r);

}  // namespace orvane::kxgrpc::testproto
