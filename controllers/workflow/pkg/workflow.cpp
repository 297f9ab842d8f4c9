/*
 * Builds the controller family in fixed steps and stops at the first that fails, before any later
 * one runs.
 */
#include "controllers/workflow/pkg/workflow.h"

#include "util/kxnet/kxnet.h"

namespace orvane::workflow::pkg {

kx::Result<ctlsdk::Family> NewController(const ctlsdk::FamilyEnv& env, cfg::Config settings,
                                         std::shared_ptr<tplctl::TemplateOperations> ops) {
  // Defaults go in first, so Validate judges the completed settings, not the raw section.
  settings.LoadDefaults();
  if (auto err = settings.Validate()) {
    return kx::Err(kxerr::Wrap(err, "failed to initialize Template controller because of configuration error"));
  }
  auto impl = tplctl::New(env, {std::move(settings.common), std::move(settings.service), std::move(ops)});
  // This error goes back unchanged; the configuration prefix marks settings errors.
  if (!impl) return kx::Err(impl.error());
  ctlsdk::ControllerOptions opts;
  opts.GRPCNetwork = kxnet::NamedInProc("main.workflow.ctl");
  return ctlsdk::FamilyOf(ctlsdk::NewController(env.Client, *impl, std::move(opts)));
}

}  // namespace orvane::workflow::pkg
