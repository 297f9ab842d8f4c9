// The API feature registrator ("APIFeaturesControl"): when the controllers
// run in a process of their own, it publishes their API features in the
// core (which gRPC service answers for which resource type, at which
// address) when it starts, and clears them per controller type after its
// stop signal. Features of endpoints on in-process networks are not
// published: the core cannot reach them.
//
// Thread safety: Stop and Wait from any thread; the clearing runs on a
// thread of the registrator's own, started by the stop.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "controllers/shared/ctlsdk/controller.h"
#include "qxapi/qxapi/client.h"
#include "qxapi/qxapi/errors.h"
#include "util/kxlog/kxlog.h"
#include "util/service/state.h"

namespace orvane::ctlsdk {

// The name keeps its historical spelling.
class FeatureRegistartor final : public service::Service {
 public:
  // REQUIRES: every endpoint has a dialer.
  FeatureRegistartor(const kxlog::Logger& logger, std::shared_ptr<qxapi::Qx> client,
                     std::chrono::nanoseconds requestTimeout, qxapi::RetryOpts retry, std::vector<GRPCEndpoint> features);
  ~FeatureRegistartor() override;
  FeatureRegistartor(const FeatureRegistartor&) = delete;
  FeatureRegistartor& operator=(const FeatureRegistartor&) = delete;

  std::string Name() const override { return "APIFeaturesControl"; }
  kxerr::Error Init(const kxctx::Context&) override { return {}; }
  // Publishes the features (retried); a failure ends the start.
  [[nodiscard]] kxerr::Error Start() override;
  void Stop(kxerr::Error cause) override { state_.Stop(std::move(cause)); }
  // Ends after the clearing has been attempted.
  [[nodiscard]] kxerr::Error Wait(const kxctx::Context& ctx) override { return state_.Wait(ctx); }

 private:
  void clear(const kxerr::Error& cause);

  std::shared_ptr<qxapi::Qx> qx_;
  kxlog::Logger logger_;
  std::chrono::nanoseconds request_timeout_;
  qxapi::RetryOpts retry_;
  service::State state_;
  std::vector<GRPCEndpoint> features_;
  std::vector<std::string> controller_types_;  // written by Start before the thread starts
  service::StopThread clearer_;
};

std::shared_ptr<FeatureRegistartor> NewFeatureRegistrator(const kxlog::Logger& logger,
                                                          std::shared_ptr<qxapi::Qx> client,
                                                          std::chrono::nanoseconds requestTimeout,
                                                          qxapi::RetryOpts retryOpts,
                                                          std::vector<GRPCEndpoint> features);

}  // namespace orvane::ctlsdk
