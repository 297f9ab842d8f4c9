// The in-server controllers as the core runs them: made with the core as
// their platform, initialised in parallel, then each run on a thread of its
// own in one task group that keeps the first error and cancels the others'
// context, and stopped by cancelling their base context.
//
// Thread safety: Init, Start and Stop from the core's owner thread, in that
// order.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/interfaces/iplatform/iplatform.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"

namespace orvane::core::qx {

class EmbeddedControllers {
 public:
  // base is the controllers' base context; stopControllers its cancel.
  EmbeddedControllers(kxctx::Context base, kxctx::CancelFunc stopControllers,
                      std::vector<std::unique_ptr<interfaces::iplatform::ModuleController>> controllers);
  ~EmbeddedControllers();
  EmbeddedControllers(const EmbeddedControllers&) = delete;
  EmbeddedControllers& operator=(const EmbeddedControllers&) = delete;

  // Every Init at once on the base context; waits for all of them. On a
  // failure the base context is cancelled and the first error returned.
  [[nodiscard]] kxerr::Error Init();
  // Each Run on a thread of its own in the task group.
  void Start();
  // Cancels the base context and waits for the task group; its first error.
  // Later calls return nil.
  [[nodiscard]] kxerr::Error Stop();

 private:
  kxctx::Context base_;
  kxctx::CancelFunc stop_controllers_;
  // The task group's run context, ended with the first member's error.
  kxctx::Context ctx_;
  kxctx::CancelCauseFunc cancel_ctx_;
  std::vector<std::unique_ptr<interfaces::iplatform::ModuleController>> controllers_;

  std::mutex mu_;
  kxerr::Error first_error_;  // guarded by mu_
  std::vector<std::jthread> threads_;
};

}  // namespace orvane::core::qx
