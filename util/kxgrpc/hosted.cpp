#include "util/kxgrpc/hosted.h"

namespace orvane::kxgrpc {
namespace {

thread_local const ServerCall* current = nullptr;

}  // namespace

const ServerCall* HostedCall() { return current; }

namespace detail {

HostedScope::HostedScope(const ServerCall& call) : prev_(current) { current = &call; }
HostedScope::~HostedScope() { current = prev_; }

}  // namespace detail
}  // namespace orvane::kxgrpc
