// The controllers of the server process: each built with a logger, a tracer
// and an API client of its own, joined into the group "Controllers", its
// gRPC services routed; and the faces the controllers need besides the
// core's: their own gRPC server when they run without a core, the HTTP
// proxy of their pages when they run with one, and the announcement of
// their services to a core in another process.
//
// Thread safety: everything here runs on the main thread during start-up.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cmd/orvane/cfg/config.h"
#include "cmd/orvane/debug.h"
#include "controllers/shared/ctlsdk/group.h"
#include "util/kxgrpc/proxy.h"
#include "util/kxlog/kxlog.h"
#include "util/kxnet/kxnet.h"
#include "util/service/chain.h"
#include "util/tracing/tracing.h"

namespace orvane::server {

// What the built controllers hand back to the assembly of the process.
struct ControllerParts {
  std::vector<std::shared_ptr<tracing::Tracer>> tracers;  // in build order
  std::vector<ctlsdk::APIFeature> features;
  DebugHandlers debug_handlers;
  std::vector<ctlsdk::HTTPEndpoint> http_endpoints;
};

// A tracer named name; one that cannot be made is a fatal record on logger.
std::shared_ptr<tracing::Tracer> createTracing(const kxlog::Logger& logger, const std::string& name,
                                               std::chrono::nanoseconds stopTimeout);

// An API client named name whose every connection goes through dialer; one
// that cannot be made is a fatal record.
std::shared_ptr<qxapi::Qx> createQxClient(const kxlog::Logger& logger, std::shared_ptr<tracing::TraceTracer> tracer,
                                          const std::string& name, std::shared_ptr<kxnet::Dialer> dialer);

// Builds every configured controller, in the order data, runner,
// packageLoader, workflows, into group; the routes of data and runner go
// into router when there is one. labels gets the label of each.
ControllerParts addControllers(const kxlog::Logger& cliLogger, const kxlog::Logger& logger, service::Group& group,
                               std::shared_ptr<kxnet::Dialer> dialer, kxgrpc::ProxyPtr router,
                               const cfg::Controllers& controllers, std::vector<std::string>& labels);

struct ControllersGRPC {
  service::ServicePtr server;  // none: not configured
  kxgrpc::ProxyPtr router;
};
// The controllers' own gRPC server of a process without a core.
ControllersGRPC createControllersGRPC(const kxlog::Logger& logger, const ctlconfig::GRPCServer& settings);

// The HTTP proxy of the controllers' pages on core.http; none without a page.
service::ServicePtr createControllerHTTPProxy(const kxlog::Logger& cliLogger, const kxlog::Logger& logger,
                                              const cfg::Config& config,
                                              const std::vector<ctlsdk::HTTPEndpoint>& endpoints);

// The announcement of the controllers' services to the core of another
// process; none when there is nothing to announce or no address to give.
service::ServicePtr createFeatureRegistration(const kxlog::Logger& cliLogger, const kxlog::Logger& logger,
                                              const cfg::Config& config, const ControllerParts& parts,
                                              std::shared_ptr<kxnet::Dialer> coreDialer);

}  // namespace orvane::server
