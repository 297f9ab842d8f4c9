#include "controllers/workflow/pkg/workflow.h"

#include "util/kxnet/kxnet.h"

namespace orvane::workflow::pkg {

kx::Result<ctlsdk::Family> NewController(const ctlsdk::FamilyEnv& env, cfg::Config settings,
                                         std::shared_ptr<tplctl::TemplateOperations> ops) {
  settings.LoadDefaults();
  if (auto err = settings.Validate()) {
    return kx::Err(kxerr::Wrap(err, "failed to initialize Template controller because of configuration error"));
  }
  auto impl = tplctl::New(env.Logger.Named("ctrl"), env.Client, std::move(settings), std::move(ops));
  ctlsdk::ControllerOptions opts;
  opts.GRPCNetwork = kxnet::NamedInProc("main.workflow.ctl");
  return ctlsdk::FamilyOf(ctlsdk::NewController(env.Client, std::move(impl), std::move(opts)));
}

}  // namespace orvane::workflow::pkg
