// Removal of one storage item that must not hold up its caller's outcome:
// the data controllers remove what a cancelled or superseded copy left
// behind, and a failure there is recorded, never returned.
//
// Thread safety: stateless; blocks the calling thread for the removal.
#pragma once

#include <functional>
#include <string>

#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"

namespace orvane::datactl::shared {

// Attempts before a removal is given up, and the back-off between them:
// 1 s doubling up to 5 min, each delay spread by 0.3.
inline constexpr int kRemoveAttempts = 10;

using RemoveItemFn = std::function<kxerr::Error(const std::string& location)>;

// Removes location with remove; a failure is logged "failed to remove item
// from storage", with ctx's cancellation cause as "cause" when the failure
// is a cancellation.
void SafeRemoveItem(const kxctx::Context& ctx, const kxlog::Logger& logger, const RemoveItemFn& remove,
                    const std::string& location);

}  // namespace orvane::datactl::shared
