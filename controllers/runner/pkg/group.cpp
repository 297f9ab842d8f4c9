#include "controllers/runner/pkg/group.h"

#include "controllers/runner/batchctl/controller.h"
#include "controllers/runner/drivers/google_batch/driver.h"
#include "controllers/runner/execctl/controller.h"
#include "util/kxnet/kxnet.h"

namespace orvane::runner {

kx::Result<ctlsdk::Family> NewController(const ctlsdk::FamilyEnv& env, cfg::Config config) {
  const kxlog::Logger& logger = env.Logger;
  const auto& tracer = env.Tracer;
  const auto& client = env.Client;
  auto group = ctlsdk::NewControllerGroup("Runner");
  if (!config.service.NoLocalRunner) {
    logger.Debug("loading local executor module");
    auto exec = execctl::New(logger, tracer, client, config);
    if (!exec) return kx::Err(exec.error());
    ctlsdk::ControllerOptions opts;
    opts.GRPCNetwork = kxnet::NamedInProc("local.runner.ctl");
    group->Add(ctlsdk::NewController(client, *exec, std::move(opts)));
  }
  const auto& batch = config.service.BatchRunner;
  if (batch && batch->Type == cfg::kBatchSystemGoogleBatch) {
    logger.Debug("loading Google Batch executor module");
    auto driver = google_batch::Driver::New(logger, batch->google);
    if (!driver) return kx::Err(driver.error());
    auto runner = batchctl::New(
        logger, tracer, client, std::make_shared<batchctl::DriverOf<google_batch::Driver>>(std::move(*driver)),
        config);
    if (!runner) return kx::Err(runner.error());
    ctlsdk::ControllerOptions opts;
    opts.GRPCNetwork = kxnet::NamedInProc("batch.runner.ctl");
    group->Add(ctlsdk::NewController(client, *runner, std::move(opts)));
  }
  return ctlsdk::FamilyOf(group);
}

}  // namespace orvane::runner
