// The tracing step of the call pipeline: continues the caller's trace
// context and span path ("x-kxspan") into the context the handler gets, and
// ends the call's server span when the call ends.
#pragma once

#include <memory>

#include "util/kxgrpc/call.h"

namespace orvane::kxgrpc {

std::shared_ptr<CallInterceptor> TracingInterceptor();

}  // namespace orvane::kxgrpc
