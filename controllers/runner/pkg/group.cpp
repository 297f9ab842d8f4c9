/*
 * Assembles the runner group from the configuration. A shared helper wraps each runner in a
 * controller with its own in-process network name and adds it, local before batch; the first
 * failure ends the assembly. With neither runner asked for, the group comes back empty.
 */
#include "controllers/runner/pkg/group.h"

#include "controllers/runner/batchctl/controller.h"
#include "controllers/runner/execctl/controller.h"
#include "util/kxnet/kxnet.h"

namespace orvane::runner::pkg {

kx::Result<ctlsdk::Family> NewController(const ctlsdk::FamilyEnv& env, cfg::Config config) {
  auto group = ctlsdk::NewControllerGroup("Runner");
  auto add = [&](kx::Result<std::shared_ptr<ctlsdk::IBasicController>> impl,
                 std::string_view networkName) -> kxerr::Error {
    if (!impl) return impl.error();
    ctlsdk::ControllerOptions opts;
    opts.GRPCNetwork = kxnet::NamedInProc(networkName);
    group->Add(ctlsdk::NewController(env.Client, *impl, std::move(opts)));
    return {};
  };
  if (!config.service.NoLocalRunner) {
    env.Logger.Debug("loading local executor module");
    if (auto err = add(execctl::New(env, config), "local.runner.ctl")) return kx::Err(err);
  }
  const auto& batch = config.service.BatchRunner;
  // A batch section of another type adds no runner and is not an error.
  if (batch && batch->Type == cfg::kBatchSystemGoogleBatch) {
    env.Logger.Debug("loading Google Batch executor module");
    if (auto err = add(batchctl::New(env, {config.common, config.service}), "batch.runner.ctl")) return kx::Err(err);
  }
  return ctlsdk::FamilyOf(group);
}

}  // namespace orvane::runner::pkg
