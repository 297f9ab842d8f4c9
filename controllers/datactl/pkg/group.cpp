#include "controllers/datactl/pkg/group.h"

#include "controllers/datactl/importer/controller.h"
#include "controllers/datactl/manager/controller.h"
#include "controllers/datactl/storagectl/controller.h"
#include "controllers/datactl/transfer/controller.h"

namespace orvane::datactl {

kx::Result<ctlsdk::Family> NewController(const ctlsdk::FamilyEnv& env, cfg::Service config) {
  auto group = newControllerGroup(env.Logger, env.Tracer, env.Client, env.Dialer, std::move(config),
                                  [](std::string_view name) { return kxnet::NamedInProc(name); });
  if (!group) return kx::Err(group.error());
  return ctlsdk::FamilyOf(*group);
}

kx::Result<std::shared_ptr<ctlsdk::ControllerGroup>> newControllerGroup(
    kxlog::Logger logger, std::shared_ptr<tracing::TraceTracer> tracer, std::shared_ptr<qxapi::Qx> client,
    std::shared_ptr<kxnet::Dialer> dialer, cfg::Service config, const networkFactory& network) {
  const ctlsdk::ControllerEnv env{logger, tracer, client, dialer};
  auto group = ctlsdk::NewControllerGroup("Data");
  auto add = [&](std::shared_ptr<ctlsdk::IBasicController> impl, std::string_view networkName) {
    ctlsdk::ControllerOptions opts;
    opts.GRPCNetwork = network(networkName);
    group->Add(ctlsdk::NewController(client, std::move(impl), std::move(opts)));
  };

  if (config.Main) {
    logger.Debug("loading main module");
    auto impl = manager::New(env, {config.common, *config.Main});
    if (!impl) return kx::Err(impl.error());
    add(*impl, "main.data.ctl");
  } else {
    logger.Debug("main module is not enabled");
  }

  if (config.Importer) {
    logger.Debug("loading importer module");
    auto impl = importer::New(env, {config.common, *config.Importer});
    if (!impl) return kx::Err(impl.error());
    add(*impl, "importer.data.ctl");
  }

  for (const auto& storage : config.Storages) {
    logger.Debug("loading storage module", kxlog::String("storageID", storage.ID));
    auto impl = storagectl::New(env, {config.common, storage});
    if (!impl) return kx::Err(impl.error());
    add(*impl, "storage.data.ctl");
  }

  if (config.Transfers) {
    for (const auto& pair : *config.Transfers) {
      logger.Debug("loading transfer module", kxlog::String("from", pair.Src.ID),
                   kxlog::String("to", pair.dst.ID));
      transfer::Config c{config.common, pair};
      add(transfer::New(logger, tracer, client, std::move(c)), "transfer.data.ctl");
    }
  }

  return group;
}

}  // namespace orvane::datactl
