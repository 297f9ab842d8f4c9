/*
 * Builds the package controller from the environment and the two halves of its configuration,
 * returns a construction error unchanged, and wraps the finished controller for the framework with
 * a named in-process network.
 */
#include "controllers/packagectl/packagectl.h"

#include "controllers/packagectl/softctl/controller.h"
#include "util/kxnet/kxnet.h"

namespace orvane::packagectl {

kx::Result<ctlsdk::Family> NewController(const ctlsdk::FamilyEnv& env, const cfg::PackageCfg& config) {
  env.Logger.Debug("initializing package loader");
  auto impl = softctl::New(env, {config.common, config.settings});
  if (!impl) return kx::Err(impl.error());
  ctlsdk::ControllerOptions opts;
  opts.GRPCNetwork = kxnet::NamedInProc("packageLoader.ctl");
  return ctlsdk::FamilyOf(ctlsdk::NewController(env.Client, *impl, std::move(opts)));
}

}  // namespace orvane::packagectl
