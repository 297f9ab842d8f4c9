/*
 * Runs a set of controllers under two nested contexts: cancelling the base context reaches every
 * run, while a failing Run cancels only the derived one. Init fills one error slot per controller;
 * the threads of Start share first_error_, which Stop hands over once they are joined.
 */
#include "platform/core/qx/embedded.h"

#include <utility>

namespace orvane::core::qx {

EmbeddedControllers::EmbeddedControllers(kxctx::Context base, kxctx::CancelFunc stopControllers,
                                         std::vector<std::unique_ptr<interfaces::iplatform::ModuleController>> controllers)
    : base_(std::move(base)), stop_controllers_(std::move(stopControllers)), controllers_(std::move(controllers)) {
  std::tie(ctx_, cancel_ctx_) = kxctx::WithCancelCause(base_);
}

EmbeddedControllers::~EmbeddedControllers() {
  // Dropped on purpose: the owner has either stopped the group already or
  // is unwinding a failed start, which reports its own error.
  (void)Stop();
}

kxerr::Error EmbeddedControllers::Init() {
  std::vector<kxerr::Error> errs(controllers_.size());
  {
    // The inner scope is the wait: the jthread destructors join here, so errs is complete before
    // the loop below reads it.
    std::vector<std::jthread> inits;
    inits.reserve(controllers_.size());
    for (size_t i = 0; i < controllers_.size(); ++i) {
      inits.emplace_back([this, &errs, i] { errs[i] = controllers_[i]->Init(base_); });
    }
  }
  // First by position, not by time: if controllers 2 and 0 both fail, the error of 0 is returned.
  for (const kxerr::Error& err : errs) {
    if (err) {
      stop_controllers_();
      return err;
    }
  }
  return {};
}

void EmbeddedControllers::Start() {
  threads_.reserve(controllers_.size());
  for (auto& c : controllers_) {
    threads_.emplace_back([this, c = c.get()] {
      kxerr::Error err = c->Run(ctx_);
      if (!err) return;
      {
        std::lock_guard l(mu_);
        if (!first_error_) first_error_ = err;
      }
      cancel_ctx_(err);
    });
  }
}

kxerr::Error EmbeddedControllers::Stop() {
  // Cancel before joining: the runs' context derives from base_, and a join first would wait on
  // controllers that nobody has told to end.
  stop_controllers_();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  std::lock_guard l(mu_);
  return std::exchange(first_error_, kxerr::Error());
}

}  // namespace orvane::core::qx
