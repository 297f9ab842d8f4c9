/*
 * Runs each function on its own thread and joins their errors once all have returned.
 */
#include "util/kxsync/run_group.h"

#include <thread>

namespace orvane::kxsync {

kxerr::Error RunGroup::Run(const kxctx::Context& ctx) const {
  std::vector<kxerr::Error> errs(runners_.size());
  {
    // Leaving this block joins the threads, so errs is complete before JoinList reads it; each
    // thread writes only its own slot.
    std::vector<std::jthread> threads;
    threads.reserve(runners_.size());
    for (size_t i = 0; i < runners_.size(); ++i) {
      threads.emplace_back([&, i] { errs[i] = runners_[i](ctx); });
    }
  }
  return kxerr::JoinList(errs);
}

RunWithCtxFn WithName(std::string name, RunWithCtxFn fn) {
  return [name = std::move(name), fn = std::move(fn)](const kxctx::Context& ctx) {
    return kxerr::Wrap(fn(ctx), name);
  };
}

}  // namespace orvane::kxsync
