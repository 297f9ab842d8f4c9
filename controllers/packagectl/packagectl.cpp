#include "controllers/packagectl/packagectl.h"

#include "controllers/packagectl/softctl/controller.h"
#include "util/kxnet/kxnet.h"

namespace orvane::packagectl {

std::pair<std::shared_ptr<ctlsdk::Controller>, kxerr::Error> NewController(
    kxlog::Logger logger, std::shared_ptr<tracing::TraceTracer> tracer,
    std::shared_ptr<qxapi::Qx> client, const cfg::Config& config) {
  logger.Debug("initializing package loader");
  auto impl = softctl::New(logger, std::move(tracer), client,
                           softctl::Config{config.Common, config.Loader});
  ctlsdk::ControllerOptions opts;
  opts.GRPCNetwork = kxnet::NamedInProc("packageLoader.ctl");
  return {ctlsdk::NewController(std::move(client), std::move(impl), std::move(opts)), {}};
}

}  // namespace orvane::packagectl
