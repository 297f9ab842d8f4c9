#include "util/kxgrpc/hosted.h"

#include <grpcpp/support/server_callback.h>

namespace orvane::kxgrpc::detail {
struct ContextCopy {};
}  // namespace orvane::kxgrpc::detail

// The framework fills a context's deadline and client metadata only when it
// binds the context to a call, and lets only its own classes do so; this
// specialisation of one of them (for a type of ours, so the framework never
// makes it) copies them into a hosted method's context.
template <>
class grpc::internal::FinishOnlyReactor<orvane::kxgrpc::detail::ContextCopy> {
 public:
  static void Copy(const grpc::ServerContextBase& from, grpc::ServerContextBase* to) {
    to->deadline_ = from.deadline_;
    auto* md = to->client_metadata_.map();
    md->clear();
    for (const auto& kv : from.client_metadata()) md->insert(kv);
  }
};

namespace orvane::kxgrpc {
namespace {

thread_local const ServerCall* current = nullptr;

}  // namespace

const ServerCall* HostedCall() { return current; }

namespace detail {

HostedScope::HostedScope(const ServerCall& call) : prev_(current) { current = &call; }
HostedScope::~HostedScope() { current = prev_; }

grpc::CallbackServerContext* BindContext(const ServerCall& call, grpc::CallbackServerContext* ctx) {
  if (call.server_context)
    grpc::internal::FinishOnlyReactor<ContextCopy>::Copy(*call.server_context, ctx);
  return ctx;
}

}  // namespace detail
}  // namespace orvane::kxgrpc
