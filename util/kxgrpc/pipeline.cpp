/*
 * Carries a call from its arrival to its count at a stop. WithIncoming puts the client's metadata
 * and peer into the context that the interceptors and handlers read. BeginCall and
 * BeginCallOnQueue then share the begun index, and PipelineService counts admitted calls so that
 * Drain can wait for them.
 */
#include "util/kxgrpc/pipeline.h"

#include <mutex>

namespace orvane::kxgrpc {
namespace {

// What the pipeline stores in every call's context, under one key.
struct Incoming {
  Metadata md;
  std::string peer;
};
// Its address is the key; the value is not read.
const int kIncomingKey = 0;

}  // namespace

const Metadata* IncomingMetadata(const kxctx::Context& ctx) {
  const auto* in = ctx.ValueAs<Incoming>(&kIncomingKey);
  return in ? &in->md : nullptr;
}
const std::string* PeerAddress(const kxctx::Context& ctx) {
  const auto* in = ctx.ValueAs<Incoming>(&kIncomingKey);
  return in ? &in->peer : nullptr;
}

namespace detail {

kxctx::Context WithIncoming(const kxctx::Context& parent, grpc::ServerContextBase& sctx,
                            std::string peer) {
  Incoming in;
  for (const auto& [k, v] : sctx.client_metadata())
    in.md[std::string(k.data(), k.size())].emplace_back(v.data(), v.size());
  in.peer = std::move(peer);
  return kxctx::WithValue(parent, &kIncomingKey, std::move(in));
}

grpc::Status BeginCall(const std::vector<std::shared_ptr<CallInterceptor>>& interceptors,
                       ServerCall& call, size_t* begun) {
  for (size_t i = *begun; i < interceptors.size(); ++i) {
    grpc::Status st = interceptors[i]->Begin(call);
    if (!st.ok()) return st;
    // The refusing interceptor is not counted: if the second of three refuses, *begun stays 1.
    ++*begun;
  }
  return grpc::Status::OK;
}

std::optional<grpc::Status> BeginCallOnQueue(
    const std::vector<std::shared_ptr<CallInterceptor>>& interceptors, ServerCall& call,
    size_t* begun) {
  for (size_t i = *begun; i < interceptors.size(); ++i) {
    // Leaves *begun at this interceptor, so BeginCall resumes here and none begins twice.
    if (interceptors[i]->BeginWaits(call)) return std::nullopt;
    grpc::Status st = interceptors[i]->Begin(call);
    if (!st.ok()) return st;
    ++*begun;
  }
  return grpc::Status::OK;
}

bool PipelineService::Drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  // Set under the mutex Admit takes, and left set after a timeout.
  draining_ = true;
  return cv_.wait_until(lk, deadline, [&] { return active_ == 0; });
}

bool PipelineService::Admit() {
  std::lock_guard lk(mu_);
  if (draining_) return false;
  ++active_;
  return true;
}

// Needs one earlier Admit that returned true.
void PipelineService::CallDone() {
  std::lock_guard lk(mu_);
  if (--active_ == 0) cv_.notify_all();
}

}  // namespace detail
}  // namespace orvane::kxgrpc
