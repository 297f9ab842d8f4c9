/*
 * Retries a removal with growing pauses and logs the final failure; callers get no result, so the
 * log is the one trace of an item left behind.
 */
#include "controllers/datactl/shared/remove.h"

#include <chrono>

#include "util/kxbackoff/kxbackoff.h"
#include "util/kxfs/kxfs.h"

namespace orvane::datactl::shared {

// ctx is read only for its cause, so a remove that should stop with it must hold it itself.
void SafeRemoveItem(const kxctx::Context& ctx, const kxlog::Logger& logger, const RemoveItemFn& remove,
                    const std::string& location) {
  auto backoff = kxbackoff::Factor(std::chrono::seconds(1), std::chrono::minutes(5), 2, 0.3);
  kxerr::Error err = kxfs::SafeRemoveFn([&](std::string_view path) { return remove(std::string(path)); },
                                        location, *backoff, kRemoveAttempts);
  if (!err) return;
  if (kxerr::Is(err, kxctx::Canceled) || kxerr::Is(err, kxctx::DeadlineExceeded)) {
    logger.Error("failed to remove item from storage", kxlog::Err(err), kxlog::NamedErr("cause", ctx.Cause()));
    return;
  }
  logger.Error("failed to remove item from storage", kxlog::Err(err));
}

}  // namespace orvane::datactl::shared
