/*
 * Turns the data configuration into one controller group, where each enabled section becomes a
 * member. NewController unpacks its environment and hands over the in-process network maker, and
 * newControllerGroup walks the sections, building each controller and passing the result to a
 * local helper that wraps it and adds it to the group. The first controller that cannot be built
 * ends the walk, and its error is returned in place of the partly filled group.
 */
#include "controllers/datactl/pkg/group.h"

#include "controllers/datactl/importer/controller.h"
#include "controllers/datactl/manager/controller.h"
#include "controllers/datactl/storagectl/controller.h"
#include "controllers/datactl/transfer/controller.h"
#include "util/kxgrpc/server.h"

namespace orvane::datactl::pkg {

namespace {
// The completion queues of a transfer's in-process server.
constexpr int kTransferQueues = 1;
}  // namespace

kx::Result<ctlsdk::Family> NewController(const ctlsdk::FamilyEnv& env, cfg::Service config) {
  auto group = newControllerGroup(env.Logger, env.Tracer, env.Client, env.Dialer, std::move(config),
                                  [](std::string_view name) { return kxnet::NamedInProc(name); });
  if (!group) return kx::Err(group.error());
  return ctlsdk::FamilyOf(*group);
}

kx::Result<std::shared_ptr<ctlsdk::ControllerGroup>> newControllerGroup(
    kxlog::Logger logger, std::shared_ptr<tracing::TraceTracer> tracer, std::shared_ptr<qxapi::Qx> client,
    std::shared_ptr<kxnet::Dialer> dialer, cfg::Service config, const networkFactory& network) {
  // The logger and client are copied because the code below still uses them; the tracer and dialer
  // have their last use here and are moved.
  const ctlsdk::ControllerEnv env{logger, std::move(tracer), client, std::move(dialer)};
  auto group = ctlsdk::NewControllerGroup("Data");
  auto add = [&](kx::Result<std::shared_ptr<ctlsdk::IBasicController>> impl,
                 std::string_view networkName, int queues = 0) -> kxerr::Error {
    // Checked before the network is made, so a controller that failed to build leaves no network
    // behind.
    if (!impl) return impl.error();
    ctlsdk::ControllerOptions opts;
    opts.GRPCNetwork = network(networkName);
    if (queues > 0) opts.grpc_options.push_back(kxgrpc::WithCompletionQueues(queues));
    group->Add(ctlsdk::NewController(client, *impl, std::move(opts)));
    return {};
  };

  if (config.Main) {
    logger.Debug("loading main module");
    if (auto err = add(manager::New(env, {config.common, *config.Main}), "main.data.ctl")) return kx::Err(err);
  } else {
    logger.Debug("main module is not enabled");
  }

  if (config.Importer) {
    logger.Debug("loading importer module");
    if (auto err = add(importer::New(env, {config.common, *config.Importer}), "importer.data.ctl")) return kx::Err(err);
  }

  for (const auto& storage : config.Storages) {
    logger.Debug("loading storage module", kxlog::String("storageID", storage.ID));
    // Storages share one base name, so telling their networks apart is up to the network function.
    if (auto err = add(storagectl::New(env, {config.common, storage}), "storage.data.ctl")) return kx::Err(err);
  }

  // An absent list and an empty one both add no member.
  if (config.Transfers) {
    for (const auto& pair : *config.Transfers) {
      logger.Debug("loading transfer module", kxlog::String("from", pair.Src.ID),
                   kxlog::String("to", pair.dst.ID));
      // A transfer's server answers only for its progress, a few calls a
      // second at most: one queue's thread serves them (the storages'
      // servers carry the downloads, and keep the in-process default).
      if (auto err = add(transfer::New(env, {config.common, pair}), "transfer.data.ctl", kTransferQueues))
        return kx::Err(err);
    }
  }

  return group;
}

}  // namespace orvane::datactl::pkg
