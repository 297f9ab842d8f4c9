/*
 * Publishes controllers' API features to the core in one transaction and withdraws them in another
 * once a stop is signalled. Start turns the endpoints into protos and remembers their controller
 * types, then arms a thread that waits for the stop, runs clear over those types and marks the
 * state stopped, which lets Wait finish.
 */
#include "controllers/shared/ctlsdk/features.h"

#include <algorithm>

#include "qxapi/qxapi/logfield/logfield.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapiproto/platform.h"

namespace orvane::ctlsdk {

FeatureRegistartor::FeatureRegistartor(const kxlog::Logger& logger, std::shared_ptr<qxapi::Qx> client,
                                       std::chrono::nanoseconds requestTimeout, qxapi::RetryOpts retry,
                                       std::vector<GRPCEndpoint> features)
    : qx_(std::move(client)),
      logger_(logger.Named("featureReger")),
      request_timeout_(requestTimeout),
      retry_(retry),
      features_(std::move(features)) {}

FeatureRegistartor::~FeatureRegistartor() {
  // The armed thread uses this object's members, so it is told to stop and joined before any of
  // them is destroyed.
  state_.Stop(kxerr::New("feature registrator destroyed"));
  clearer_.Join();
}

kxerr::Error FeatureRegistartor::Start() {
  if (auto err = state_.Start()) {
    logger_.Error("failed to start APIFeaturesControl service", kxlog::Err(err));
    return kxerr::Wrap(err, "APIFeaturesControl service");
  }
  std::vector<::Velmorin::QX::API::ResourceAPIFeature> protos;
  for (const auto& e : features_) {
    auto addr = e.Endpoint ? e.Endpoint->Addr() : std::nullopt;
    // Addresses are read at start, not at construction: an endpoint that has none by now is
    // skipped without an error.
    if (!addr || kxnet::IsInProcess(*addr)) continue;
    for (const auto& f : e.Features) {
      protos.push_back(f.ToProto(addr->String()));
      // One entry per feature, so a type with several features appears several times; clear
      // removes the duplicates.
      controller_types_.push_back(f.ControllerType);
    }
  }
  // The body may run again on a retry; it only reads protos, so each attempt sends the same full
  // list.
  auto err = qxapi::TryTx(kxctx::Context::Background(), *qx_, {.Retry = retry_, .AttemptTimeout = request_timeout_},
                          "FeatureRegistartor.SetFeatures", [&](qxapi::Tx& tx, uint64_t, int) {
                            tx.ControllerFeatureSet(protos);
                            return kxerr::Error();
                          });
  if (err) {
    // No clearer is armed on this path, so the state is ended here.
    state_.Stopped(err);
    return err;
  }
  clearer_.Arm(state_.Ctx(), "ctl-features", [this] {
    clear(state_.WaitStopSignal());
    // Reached even when clearing failed, since clear only logs its error.
    state_.Stopped({});
  });
  return {};
}

void FeatureRegistartor::clear(const kxerr::Error& cause) {
  const kxlog::Logger log = logger_.With(qxapi::logfield::Cause(cause));
  std::vector<std::string> types = controller_types_;
  std::sort(types.begin(), types.end());
  // unique drops only adjacent duplicates, hence the sort: b, a, b becomes a, b, and two clears
  // are sent.
  types.erase(std::unique(types.begin(), types.end()), types.end());
  log.Info("deregistering API features");
  // Uses a background context because the state's own context has been stopped by now.
  auto err = qxapi::TryTx(kxctx::Context::Background(), *qx_, {.Retry = retry_, .AttemptTimeout = request_timeout_},
                          "FeatureRegistartor.Cleanup", [&](qxapi::Tx& tx, uint64_t, int) {
                            for (const auto& t : types) tx.ControllerFeatureClear(t);
                            return kxerr::Error();
                          });
  // The features stay in the core; nothing more can be done about them here.
  if (err) log.Error("failed to clear features, registered for the controllers", kxlog::Err(err));
}

std::shared_ptr<FeatureRegistartor> NewFeatureRegistrator(const kxlog::Logger& logger,
                                                          std::shared_ptr<qxapi::Qx> client,
                                                          std::chrono::nanoseconds requestTimeout,
                                                          qxapi::RetryOpts retryOpts,
                                                          std::vector<GRPCEndpoint> features) {
  return std::make_shared<FeatureRegistartor>(logger, std::move(client), requestTimeout, retryOpts,
                                              std::move(features));
}

}  // namespace orvane::ctlsdk
