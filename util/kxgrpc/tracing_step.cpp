/*
 * Opens a server span when a call begins and closes it when the call ends. The interceptor has no
 * fields of its own: the span travels from Begin to End in the call's slots, so calls do not share
 * state here.
 */
#include "util/kxgrpc/tracing_step.h"

#include <any>

#include "util/tracing/tracing.h"

namespace orvane::kxgrpc {
namespace {

// The address is the slot's key, distinct from that of any other object.
const int kSpanSlot = 0;

class TracingStep : public CallInterceptor {
 public:
  grpc::Status Begin(ServerCall& call) override {
    const Metadata* md = IncomingMetadata(call.ctx);
    tracing::MetadataLookup lookup = [md](std::string_view key) {
      std::vector<std::string_view> out;
      if (!md) return out;
      if (auto it = md->find(std::string(key)); it != md->end()) {
        for (const auto& v : it->second) out.emplace_back(v);
      }
      return out;
    };
    tracing::ServerCall tc = tracing::StartServerCall(call.ctx, lookup, call.full_method);
    // Replaced after the lookup has served its purpose, as md was obtained from the previous
    // context.
    call.ctx = tc.ctx;
    call.slots[&kSpanSlot] = std::move(tc.span);
    return grpc::Status::OK;
  }

  void End(ServerCall& call, const grpc::Status& st) override {
    auto it = call.slots.find(&kSpanSlot);
    if (it == call.slots.end()) return;
    // The pointer form of any_cast gives null for another type instead of throwing; a span without
    // an inner one is left alone.
    if (auto* span = std::any_cast<tracing::Span>(&it->second); span && span->inner) {
      if (!st.ok()) span->inner->SetError(st.error_message());
      span->End();
    }
  }
};

}  // namespace

std::shared_ptr<CallInterceptor> TracingInterceptor() { return std::make_shared<TracingStep>(); }

}  // namespace orvane::kxgrpc
