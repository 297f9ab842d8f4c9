// The gRPC-facing side of tracing: a server call's span and span path read
// from its incoming metadata ("x-kxspan" and the W3C trace-context headers).
// Kept apart from util/tracing so that only the call pipeline pulls in gRPC.
//
// Thread safety: as util/tracing.
#pragma once

#include <grpcpp/support/string_ref.h>

#include <map>
#include <string_view>

#include "util/tracing/tracing.h"

namespace orvane::tracing {

using GrpcMetadata = std::multimap<grpc::string_ref, grpc::string_ref>;

// StartServerCall over a server context's client metadata.
ServerCall StartServerCall(const kxctx::Context& ctx, const GrpcMetadata& metadata, std::string_view full_method);

}  // namespace orvane::tracing
