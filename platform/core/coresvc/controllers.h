// The in-server controllers that the Core service's core builds and runs,
// one factory each, in the order the core initialises them. Tests that
// build a core of their own pass this list to have the server's
// controllers.
//
// Thread safety: a pure function.
#pragma once

#include <vector>

#include "platform/core/qx/qx.h"

namespace orvane::core::coresvc {

std::vector<qx::EmbeddedControllerFactory> EmbeddedControllers();

// The core's long poll without a waiting thread, in the form the
// controllers' listeners take it.
void ReadNotificationsAsync(qx::Qx& core, const kxctx::Context& ctx, model::SubscriptionID sub,
                            int max, qx::NotificationsDone done);

}  // namespace orvane::core::coresvc
