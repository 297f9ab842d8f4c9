/*
 * Builds the monitoring and debug servers, and the service that dumps metrics, from the
 * configuration. Each builder checks its section first and yields a null pointer when there is
 * nothing to build, so callers test the pointer before use. The debug routes are gathered in one
 * Router, which initDebugging then moves into the server's settings; the order of adding them
 * matters where patterns overlap. Both servers get their stop timeout from httpStopTimeout.
 */
#include "cmd/orvane/debug.h"

#include "util/kxhttp/message.h"

#include "cmd/orvane/metrics/metrics.h"
#include "platform/pkg/cfg/core.h"
#include "util/kxmonitoring/kxmonitoring.h"
#include "util/kxnet/kxnet.h"

namespace orvane::server {

namespace {

// The path as a pattern that matches only itself: the router reads patterns
// as regular expressions.
std::string LiteralPattern(std::string_view path) {
  // A path "/a.b" becomes "/a\.b", so the dot no longer matches any character.
  std::string out;
  for (char c : path) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::chrono::nanoseconds httpStopTimeout(const cfg::Config& config) {
  if (config.core) return config.core->stop_timeout;
  return ::orvane::pkg::cfg::kDefaultCoreStopTimeout;
}

void AddAnyMethod(Router& router, const std::string& pattern, const kxhttp::Handler& handler) {
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    router.push_back({method, pattern, handler});
  }
}

std::shared_ptr<kxhttp::Server> initMonitoring(const kxlog::Logger& logger,
                                               const cfg::Config& config) {
  if (!cfg::GetEnabled(config.monitoring)) return nullptr;
  kxhttp::HTTPServer server;
  server.Addr = config.monitoring->listen;
  server.routes.push_back({"GET", "/metrics", kxmonitoring::NewHTTPHandler()});
  return kxhttp::NewServer("monitoring", logger, std::move(server), httpStopTimeout(config));
}

kx::Result<std::shared_ptr<metrics::Service>> initMetricsDumper(const kxlog::Logger& logger,
                                                                const cfg::Config& config) {
  // The exporter is tested apart from monitoring.enabled. The null pointer returned here sits in a
  // successful Result, so a caller checks for an error and for null separately.
  if (!config.monitoring || !cfg::IsEnabled(&config.monitoring->exporter)) {
    return std::shared_ptr<metrics::Service>();
  }
  const cfg::Monitoring& m = *config.monitoring;
  metrics::Config dumper;
  dumper.Logger = logger.Named("metrics-dumper");
  // The dumper reads over TCP from the monitoring server's own address, so the path below has to
  // equal the route initMonitoring registers.
  dumper.Dialer = kxnet::TCPDialer(m.listen);
  dumper.HandlerPath = "/metrics";
  dumper.StoragePath = m.exporter.dumpTo;
  dumper.RetentionPeriod = m.exporter.dumpRetention;
  dumper.ScrapeInterval = m.exporter.dumpInterval;
  return metrics::NewService(std::move(dumper));
}

void initControllerHandlers(Router& router, const DebugHandlers& handlers) {
  std::vector<std::string> paths;
  for (const auto& [path, handler] : handlers) {
    AddAnyMethod(router, LiteralPattern("/controllers" + path), handler);
    paths.push_back(path);
  }
  std::string listing;
  for (const auto& p : paths) {
    if (!listing.empty()) listing.push_back('\n');
    listing += p;
  }
  // The text is captured by value because the handler runs after this function has returned.
  auto list = [listing](const kxhttp::Request&, kxhttp::Response& res) {
    res.status = 200;
    res.set_content(listing, "text/plain; charset=utf-8");
  };
  AddAnyMethod(router, "/controllers", list);
  // This pattern also matches the controllers' own paths, so it goes in after their routes.
  AddAnyMethod(router, "/controllers/.*", list);
}

std::shared_ptr<kxhttp::Server> initDebugging(const kxctx::Context& ctx,
                                              const kxlog::Logger& logger,
                                              const cfg::Config& config, DriverSource core,
                                              const DebugHandlers& controllerHandlers) {
  if (!cfg::GetEnabled(config.debug)) return nullptr;
  logger.Debug("Configuring debug server", kxlog::String("listen", config.debug->listen));
  Router router;
  initPProfHandlers(router);
  // An empty source adds no database routes; the profiler and controller routes stay.
  if (core) initDBDumpHandlers(router, ctx, std::move(core));
  initControllerHandlers(router, controllerHandlers);
  kxhttp::HTTPServer server;
  server.Addr = config.debug->listen;
  server.routes = std::move(router);
  return kxhttp::NewServer("debug", logger, std::move(server), httpStopTimeout(config));
}

}  // namespace orvane::server
