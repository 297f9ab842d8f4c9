#include "controllers/workflow/pkg/workflow.h"

#include "util/kxnet/kxnet.h"

namespace orvane::workflow::pkg {

std::pair<std::shared_ptr<ctlsdk::Controller>, kxerr::Error> NewController(
    const kxlog::Logger& logger, std::shared_ptr<qxapi::Qx> client, cfg::Config settings,
    std::shared_ptr<tplctl::TemplateOperations> ops) {
  settings.LoadDefaults();
  if (auto err = settings.Validate()) {
    return {nullptr,
            kxerr::Wrap(err,
                        "failed to initialize Template controller because of configuration error")};
  }
  auto impl =
      tplctl::NewController(logger.Named("ctrl"), client, std::move(settings), std::move(ops));
  ctlsdk::ControllerOptions opts;
  opts.GRPCNetwork = kxnet::NamedInProc("main.workflow.ctl");
  return {ctlsdk::NewController(std::move(client), std::move(impl), std::move(opts)), {}};
}

}  // namespace orvane::workflow::pkg
