// Compiled by ctest with -fsyntax-only, never built into a binary: a caller
// that drops a watch handle gets a watch that ends at once, so dropping one
// must not compile. KEEP_HANDLE is the variant that must compile.
#include "util/kxio/reopen.h"

namespace orvane::kxio {

void FollowFile(const kxctx::Context& ctx) {
  auto on_change = [](const std::optional<FileStatus>&, const kxerr::Error&) {};
#if defined(KEEP_HANDLE)
  auto fn_watch = WatchFileFn(ctx, "passwords", std::chrono::seconds(1), on_change);
  auto ch_watch = WatchFileCh(ctx, "passwords", std::chrono::seconds(1), std::make_shared<NoticeQueue>(1), true);
  (void)fn_watch;
  (void)ch_watch;
#elif defined(DROP_FN_HANDLE)
  WatchFileFn(ctx, "passwords", std::chrono::seconds(1), on_change);
#elif defined(DROP_CH_HANDLE)
  WatchFileCh(ctx, "passwords", std::chrono::seconds(1), std::make_shared<NoticeQueue>(1), true);
#endif
}

}  // namespace orvane::kxio
