// A group of functions run in parallel, their errors joined: the parallel
// engine of service groups, also used where several waits run at once.
//
// Thread safety: fill a RunGroup with Add before Run; Run may then be called
// from any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"

namespace orvane::kxsync {

using RunWithCtxFn = std::function<kxerr::Error(const kxctx::Context&)>;

class RunGroup {
 public:
  void Add(RunWithCtxFn run) { runners_.push_back(std::move(run)); }
  // Runs every function on its own thread with ctx and waits for all of them;
  // the join of their errors in the order added (nil when all succeeded). A
  // failing function neither stops nor cancels the others.
  [[nodiscard]] kxerr::Error Run(const kxctx::Context& ctx) const;

 private:
  std::vector<RunWithCtxFn> runners_;
};

// fn with its error prefixed by name ("name: cause"); nil stays nil.
RunWithCtxFn WithName(std::string name, RunWithCtxFn fn);

}  // namespace orvane::kxsync
