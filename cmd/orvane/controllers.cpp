#include "cmd/orvane/controllers.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <functional>

#include "cmd/orvane/tls/tls.h"
#include "controllers/datactl/pkg/group.h"
#include "controllers/packagectl/packagectl.h"
#include "controllers/runner/pkg/group.h"
#include "controllers/shared/ctlsdk/features.h"
#include "controllers/workflow/cfg/config.h"
#include "controllers/workflow/pkg/workflow.h"
#include "qxapi/qxapi/client.h"
#include "util/kxgrpc/server.h"
#include "util/kxgrpc/tracing_step.h"
#include "util/kxhttp/kxhttp.h"

namespace orvane::server {

namespace {

// What a controller gets when its section leaves a value out.
constexpr auto kDefaultStopTimeout = std::chrono::seconds(30);

// The feature registration's settings where controllers.common leaves them
// out.
constexpr auto kRegInitTimeout = std::chrono::seconds(60);
constexpr auto kRegStopTimeout = std::chrono::seconds(30);
constexpr auto kRegRequestTimeout = std::chrono::seconds(5);
constexpr int kRegRetryLimit = 10;
constexpr auto kRegRetryDelay = std::chrono::milliseconds(100);
constexpr double kRegRetryJitter = 0.1;

std::chrono::nanoseconds stopTimeoutOf(const std::optional<ctlconfig::TimeoutSettings>& t) {
  return t && t->Stop.count() != 0 ? t->Stop : std::chrono::nanoseconds(kDefaultStopTimeout);
}

// The workflow family reads its section as its own record of it.
kx::Result<ctlsdk::Family> newWorkflows(const ctlsdk::FamilyEnv& env, const cfg::WorkflowCfg& section) {
  auto settings = cfg::WorkflowControllerConfig(section);
  if (!settings) return kx::Err(settings.error());
  return workflow::pkg::NewController(env, *std::move(settings));
}

}  // namespace

std::shared_ptr<tracing::Tracer> createTracing(const kxlog::Logger& logger, const std::string& name,
                                               std::chrono::nanoseconds stopTimeout) {
  auto tracer = tracing::Tracer::New(logger, name, stopTimeout);
  if (!tracer) logger.Fatal("cannot create tracer", kxlog::Err(tracer.error()));
  return *tracer;
}

std::shared_ptr<qxapi::Qx> createQxClient(const kxlog::Logger& logger, std::shared_ptr<tracing::TraceTracer> tracer,
                                          const std::string& name, std::shared_ptr<kxnet::Dialer> dialer) {
  const kxlog::Logger clientLogger = logger.Named(name);
  qxapi::Config c;
  c.Tracer = std::move(tracer);
  c.ClientName = name;
  if (auto addr = dialer->Addr()) c.Endpoint = addr->String();
  // The controllers' own transactions are routine: only trouble is worth a
  // record.
  c.TxLogLevel = kxlog::Level::kWarn;
  auto client = qxapi::ConnectDialer(clientLogger, c, std::move(dialer));
  if (!client) clientLogger.Fatal("failed to init Platform client for controller", kxlog::Err(client.error()));
  return std::shared_ptr<qxapi::Qx>(std::move(*client));
}

ControllerParts addControllers(const kxlog::Logger& cliLogger, const kxlog::Logger& logger, service::Group& group,
                               std::shared_ptr<kxnet::Dialer> dialer, kxgrpc::ProxyPtr router,
                               const cfg::Controllers& c, std::vector<std::string>& labels) {
  // One row a family, in build order; a family its section leaves out has
  // no make.
  struct Row {
    std::string section;   // as the configuration names it
    std::string name;      // of its logger, tracer and client
    std::string what;      // in the record of a failed build
    std::string label;
    std::chrono::nanoseconds stop_timeout;
    std::function<kx::Result<ctlsdk::Family>(const ctlsdk::FamilyEnv&)> make;
  };
  std::vector<Row> rows;
  if (c.data) {
    rows.push_back(
        {"data", "data", "data", "Data", stopTimeoutOf(c.data->common.Timeouts),
         [&](const ctlsdk::FamilyEnv& env) { return datactl::pkg::NewController(env, *c.data); }});
  }
  if (c.runner) {
    const auto& section = c.runner->settings.section;
    rows.push_back(
        {"runner", "runner", "runner", "Runner", stopTimeoutOf(section.common.shared.Timeouts),
         [&](const ctlsdk::FamilyEnv& env) { return runner::pkg::NewController(env, section); }});
  }
  if (c.packageLoader) {
    const auto& section = c.packageLoader->settings.section;
    rows.push_back({"packageLoader", "packageLoader", "packageLoader", "Packages",
                    stopTimeoutOf(section.common.shared.Timeouts), [&](const ctlsdk::FamilyEnv& env) { return packagectl::NewController(env, section); }});
  }
  if (c.workflows) {
    rows.push_back({"workflows", "workflow", "template", "Workflows", stopTimeoutOf(c.workflows->common.Timeouts),
                    [&](const ctlsdk::FamilyEnv& env) { return newWorkflows(env, *c.workflows); }});
  }

  ControllerParts parts;
  for (const Row& row : rows) {
    cliLogger.Debug(fmt::format("Configuring '{}' controller...", row.section));
    const kxlog::Logger named = logger.Named(row.name);
    auto tracer = createTracing(named, row.name, row.stop_timeout);
    const ctlsdk::FamilyEnv env{named, tracer, createQxClient(named, tracer, row.name, dialer), dialer};
    auto family = row.make(env);
    if (!family) {
      named.Fatal(fmt::format("failed to create {} controller instance", row.what), kxlog::Err(family.error()));
    }
    group.Add(family->Service);
    if (router) ctlsdk::RegisterRoutes(*router, family->Endpoints, {kxgrpc::Insecure()});
    for (const auto& e : family->Endpoints) {
      parts.features.insert(parts.features.end(), e.Features.begin(), e.Features.end());
    }
    for (const auto& [path, h] : family->DebugHTTPHandlers) parts.debug_handlers[path] = h;
    for (const auto& e : family->http_endpoints) parts.http_endpoints.push_back(e);
    parts.tracers.push_back(tracer);
    labels.push_back(row.label);
  }
  return parts;
}

ControllersGRPC createControllersGRPC(const kxlog::Logger& logger, const ctlconfig::GRPCServer& settings) {
  if (settings.IsEmpty() || settings.Listen.empty()) return {};
  const tls::ServerTLS tlsCfg{settings.TLSEnabled, settings.TLS};
  const tls::Material material = tls::ConfigureServerTLS(logger, tlsCfg);
  auto router = kxgrpc::NewProxy("resourceType");
  kxgrpc::Options opts;
  // One step serves both call kinds.
  opts.GRPC.push_back(kxgrpc::WithInterceptor(kxgrpc::TracingInterceptor()));
  if (auto creds = tls::NewGrpcTLSConfig(tlsCfg, material)) opts.GRPC.push_back(*creds);
  opts.StopTimeout = settings.StopTimeout;
  auto server = kxgrpc::NewRoutedServer(logger, kxnet::TCP(settings.Listen), router, {opts});
  return {service::ServicePtr(server), router};
}

service::ServicePtr createControllerHTTPProxy(const kxlog::Logger& cliLogger, const kxlog::Logger& logger,
                                              const cfg::Config& config,
                                              const std::vector<ctlsdk::HTTPEndpoint>& endpoints) {
  std::vector<kxhttp::Route> routes;
  ctlsdk::RegisterControllerHTTP(logger, routes, endpoints);
  if (endpoints.empty()) return nullptr;
  const auto& core = *config.core;
  if (kxerr::Error err = core.http.Validate()) {
    cliLogger.Fatal("Failed to validate 'core.http' configuration", kxlog::Err(err));
  }
  kxhttp::HTTPServer srv;
  srv.Addr = core.http.listen;
  srv.routes = std::move(routes);
  if (core.tls_config.tls_enabled.value_or(false) && core.tls_config.tls.certificates) {
    for (const auto& cert : *core.tls_config.tls.certificates) {
      srv.tls_certificates.push_back({cert.certFile, cert.keyFile});
    }
    srv.client_auth = core.tls_config.tls.clientAuthMode.AuthType();
    srv.client_ca_files = core.tls_config.tls.allowedCACerts.value_or(std::vector<std::string>{});
  }
  return kxhttp::NewServer("controller-http-proxy", logger, std::move(srv), core.stop_timeout);
}

service::ServicePtr createFeatureRegistration(const kxlog::Logger& cliLogger, const kxlog::Logger& logger,
                                              const cfg::Config& config, const ControllerParts& parts,
                                              std::shared_ptr<kxnet::Dialer> coreDialer) {
  if (config.HasCore() || parts.features.empty() || !config.controllers) return nullptr;
  const auto& common = config.controllers->common;
  const std::string& publicAddr = common.grpc.server.PublicAddr;
  if (publicAddr.empty()) {
    logger.Warn(
        "'controllers.common.grpc.server.publicAddr' is empty. Resource API features would NOT be registered in "
        "Orvane Core. The Core built-in routing of Resource APIs is disabled for services in this binary.");
    return nullptr;
  }
  logger.Debug("Configuring Resource API registration service...");
  if (!parts.http_endpoints.empty()) {
    cliLogger.Fatal(
        "One of controllers is not prepared for launch without core. Have to provide a way to expose http endpoint "
        "for core.");
  }
  ctlconfig::TimeoutSettings t = common.timeouts.value_or(ctlconfig::TimeoutSettings{});
  if (t.Init.count() <= 0) t.Init = kRegInitTimeout;
  if (t.Stop.count() <= 0) t.Stop = kRegStopTimeout;
  if (t.Request.count() <= 0) t.Request = kRegRequestTimeout;
  ctlconfig::RetrySettings r = common.retry.value_or(ctlconfig::RetrySettings{});
  if (r.Limit <= 0) r.Limit = kRegRetryLimit;
  if (r.Delay.count() <= 0) r.Delay = kRegRetryDelay;
  if (r.Jitter == 0) r.Jitter = kRegRetryJitter;

  ctlsdk::GRPCEndpoint endpoint{kxnet::TCP("", publicAddr)->Dialer(), parts.features};
  // This tracer lives with the registrator, not with the controllers'.
  auto tracer = createTracing(logger, "featureReger", t.Stop);
  auto client = createQxClient(logger, tracer, "featureReger", std::move(coreDialer));
  return ctlsdk::NewFeatureRegistrator(logger, client, t.Request, qxapi::RetryOpts{r.Limit, r.Delay, r.Jitter},
                                       {std::move(endpoint)});
}

}  // namespace orvane::server
