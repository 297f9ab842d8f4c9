#include "cmd/orvane/controllers.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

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

struct Built {
  kxlog::Logger logger;
  std::shared_ptr<tracing::Tracer> tracer;
  std::shared_ptr<qxapi::Qx> client;
};

Built prepare(const kxlog::Logger& serviceLogger, const std::string& name, std::chrono::nanoseconds stopTimeout,
              const std::shared_ptr<kxnet::Dialer>& dialer) {
  Built b{serviceLogger.Named(name), nullptr, nullptr};
  b.tracer = createTracing(b.logger, name, stopTimeout);
  b.client = createQxClient(b.logger, b.tracer, name, dialer);
  return b;
}

void collect(ControllerParts& parts, const ctlsdk::ControllerGroup& group, const kxgrpc::ProxyPtr& router) {
  if (router) group.RegisterRoutes(*router, {kxgrpc::Insecure()});
  for (auto& f : group.Features()) parts.features.push_back(std::move(f));
  for (const auto& [path, h] : group.DebugHTTPHandlers()) parts.debugHandlers[path] = h;
  for (const auto& e : group.HTTPEndpoint()) parts.httpEndpoints.push_back(e);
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

namespace {

// The workflow controller's own record of its section, from what the
// server's configuration kept of it.
kx::Result<workflow::cfg::Config> workflowSettings(const cfg::WorkflowCfg& section) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "useGA" << YAML::Value << section.settings.useGA;
  out << YAML::Key << "registries" << YAML::Value << YAML::BeginSeq;
  for (const auto& r : section.settings.registries) out << YAML::Load(r);
  out << YAML::EndSeq;
  out << YAML::Key << "runners" << YAML::Value << section.settings.runners;
  if (section.settings.compiledTemplatesCacheSize != 0) {
    out << YAML::Key << "compiledTemplatesCacheSize" << YAML::Value << section.settings.compiledTemplatesCacheSize;
  }
  out << YAML::EndMap;
  auto parsed = workflow::cfg::ParseConfig(out.c_str());
  if (!parsed) return parsed;
  parsed->common = section.common;
  return parsed;
}

}  // namespace

std::pair<std::shared_ptr<ctlsdk::Controller>, std::shared_ptr<tracing::Tracer>> createWorkflowController(
    const kxlog::Logger& serviceLogger, service::Group& group, std::shared_ptr<kxnet::Dialer> dialer,
    const cfg::WorkflowCfg& section) {
  Built b = prepare(serviceLogger, "workflow", stopTimeoutOf(section.common.Timeouts), dialer);
  auto settings = workflowSettings(section);
  if (!settings) b.logger.Fatal("failed to create template controller instance", kxlog::Err(settings.error()));
  // The workflow controller traces nothing of its own: it is given no tracer.
  auto [ctl, err] = workflow::pkg::NewController(b.logger, b.client, *std::move(settings));
  if (err) b.logger.Fatal("failed to create template controller instance", kxlog::Err(err));
  group.Add(service::ServicePtr(ctl));
  return {ctl, b.tracer};
}

ControllerParts addControllers(const kxlog::Logger& cliLogger, const kxlog::Logger& logger, service::Group& group,
                               std::shared_ptr<kxnet::Dialer> dialer, kxgrpc::ProxyPtr router,
                               const cfg::Controllers& c, std::vector<std::string>& labels) {
  ControllerParts parts;
  // Data and runner are controller groups of their own, routed alike.
  auto addGroup = [&](const std::string& name, const std::string& label, std::chrono::nanoseconds stopTimeout,
                      const auto& make) {
    cliLogger.Debug(fmt::format("Configuring '{}' controller...", name));
    Built b = prepare(logger, name, stopTimeout, dialer);
    auto ctl = make(b);
    if (!ctl) b.logger.Fatal(fmt::format("failed to create {} controller instance", name), kxlog::Err(ctl.error()));
    group.Add(service::ServicePtr(*ctl));
    collect(parts, **ctl, router);
    parts.tracers.push_back(b.tracer);
    labels.push_back(label);
  };
  if (c.data) {
    addGroup("data", "Data", stopTimeoutOf(c.data->common.Timeouts),
             [&](const Built& b) { return datactl::NewController(b.logger, b.tracer, b.client, dialer, *c.data); });
  }
  if (c.runner) {
    const auto& section = c.runner->settings.section;
    addGroup("runner", "Runner", stopTimeoutOf(section.common.Shared.Timeouts),
             [&](const Built& b) { return runner::NewController(b.logger, b.tracer, b.client, section); });
  }
  if (c.packageLoader) {
    cliLogger.Debug("Configuring 'packageLoader' controller...");
    const auto& section = c.packageLoader->settings.section;
    Built b = prepare(logger, "packageLoader", stopTimeoutOf(section.common.Shared.Timeouts), dialer);
    packagectl::cfg::Config pc;
    pc.Common = section.common;
    pc.Loader = section.settings;
    auto [ctl, err] = packagectl::NewController(b.logger, b.tracer, b.client, pc);
    if (err) b.logger.Fatal("failed to create packageLoader controller instance", kxlog::Err(err));
    group.Add(service::ServicePtr(ctl));
    if (ctl->HasHTTP()) parts.httpEndpoints.push_back(ctl->HTTPEndpoint());
    parts.tracers.push_back(b.tracer);
    labels.push_back("Packages");
  }
  if (c.workflows) {
    cliLogger.Debug("Configuring 'workflows' controller...");
    auto [ctl, tracer] = createWorkflowController(logger, group, dialer, *c.workflows);
    for (const auto& [path, h] : ctl->DebugHTTPHandlers()) parts.debugHandlers[path] = h;
    parts.tracers.push_back(tracer);
    labels.push_back("Workflows");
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
  if (!parts.httpEndpoints.empty()) {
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
