// Structured-log fields that the client library and its users log with, so
// that every record names causes, notifications and attempts the same way.
//
// Thread safety: every function is pure; the fields are immutable.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"

namespace orvane::qxapi::logfield {

// "cause" holding err; a skipped field for no error.
kxlog::Field Cause(const kxerr::Error& err);
// "cause" holding the context's cancellation cause; skipped while it runs.
kxlog::Field CtxCause(const kxctx::Context& ctx);
// "notificationID": "0x<subscription>:0x<event>" in upper-case hex, formatted
// only when the record is written.
kxlog::Field NotificationID(uint64_t subscriptionID, uint64_t eventID);
// Integer "attempt".
kxlog::Field Attempt(int n);
// name: "0x" and the value in upper-case hex.
template <std::unsigned_integral T>
kxlog::Field Hex(std::string name, T value) {
  return kxlog::String(std::move(name), fmt::format("0x{:X}", value));
}

}  // namespace orvane::qxapi::logfield
