#include "controllers/runner/pkg/group.h"

#include "controllers/runner/execctl/controller.h"
#include "util/kxnet/kxnet.h"

namespace orvane::runner {

kx::Result<std::shared_ptr<ctlsdk::ControllerGroup>> NewController(kxlog::Logger logger,
                                                                   std::shared_ptr<tracing::TraceTracer> tracer,
                                                                   std::shared_ptr<qxapi::Qx> client,
                                                                   cfg::Config config) {
  auto group = ctlsdk::NewControllerGroup("Runner");
  if (!config.service.NoLocalRunner) {
    logger.Debug("loading local executor module");
    auto exec = execctl::Controller::New(logger, tracer, client, execctl::Config{config.common, config.service});
    if (!exec) return kx::Err(exec.error());
    ctlsdk::ControllerOptions opts;
    opts.GRPCNetwork = kxnet::NamedInProc("local.runner.ctl");
    group->Add(ctlsdk::NewController(client, *exec, std::move(opts)));
  }
  // The batch runner joins here, on "batch.runner.ctl", once it is built.
  return group;
}

}  // namespace orvane::runner
