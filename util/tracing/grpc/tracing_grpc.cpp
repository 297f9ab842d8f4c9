/*
 * Feeds gRPC metadata to the general StartServerCall through a lookup that collects a key's values
 * in order, as views into the metadata, which must therefore outlive the call.
 */
#include "util/tracing/grpc/tracing_grpc.h"

#include <vector>

namespace orvane::tracing {

ServerCall StartServerCall(const kxctx::Context& ctx, const GrpcMetadata& metadata, std::string_view full_method) {
  MetadataLookup lookup = [&metadata](std::string_view key) {
    std::vector<std::string_view> out;
    auto [lo, hi] = metadata.equal_range(grpc::string_ref(key.data(), key.size()));
    for (auto it = lo; it != hi; ++it) out.emplace_back(it->second.data(), it->second.size());
    return out;
  };
  return StartServerCall(ctx, lookup, full_method);
}

}  // namespace orvane::tracing
