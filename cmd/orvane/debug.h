// The two plain HTTP servers of the process: "monitoring" with "/metrics",
// and "debug" with the profiler pages, the database routes and the
// controllers' debug pages. Neither authenticates nor uses TLS, which is why
// the debug server listens on this host only unless told otherwise.
//
// Thread safety: the constructors run on the main thread at start-up; the
// handlers they register may run on many request threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/orvane/cfg/config.h"
#include "util/kxctx/kxctx.h"
#include "util/kxhttp/kxhttp.h"
#include "util/kxlog/kxlog.h"

namespace orvane::modeldb {
class Driver;
}
namespace orvane::server::metrics {
class Service;
}

namespace orvane::server {

// Hands out the core's model driver at request time; empty in a process
// that does not hold the core.
using DriverSource = std::function<modeldb::Driver()>;
// Controller path ("/group/type/route") to its handler.
using DebugHandlers = std::map<std::string, kxhttp::Handler>;
using Router = std::vector<kxhttp::Route>;

// The grace period of both servers: core.stopTimeout, or the core's default
// one when this process has no core.
std::chrono::nanoseconds httpStopTimeout(const cfg::Config& config);

// None when the section is absent or not enabled.
std::shared_ptr<kxhttp::Server> initMonitoring(const kxlog::Logger& logger,
                                               const cfg::Config& config);

// None when the monitoring section has no dumpTo; built whether or not the
// monitoring server is enabled. The error is the dumper's own.
kx::Result<std::shared_ptr<metrics::Service>> initMetricsDumper(const kxlog::Logger& logger,
                                                                const cfg::Config& config);

// None when the section is absent or not enabled. ctx bounds every database
// read of the handlers.
std::shared_ptr<kxhttp::Server> initDebugging(const kxctx::Context& ctx,
                                              const kxlog::Logger& logger,
                                              const cfg::Config& config, DriverSource core,
                                              const DebugHandlers& controllerHandlers);

// Routes answering every method the router knows, in registration order.
void AddAnyMethod(Router& router, const std::string& pattern, const kxhttp::Handler& handler);

void initPProfHandlers(Router& router);
// args joined by NUL bytes, as the kernel keeps a command line, with the
// values of the S3 key and secret options replaced by "***".
std::string maskedCommandLine(const std::vector<std::string>& args);
// "/db/stats", "/db/state", "/db/state_raw", "/db/resource/tree".
void initDBDumpHandlers(Router& router, const kxctx::Context& ctx, DriverSource core);
// Every handler under "/controllers" followed by its path, then the listing
// at "/controllers" and below "/controllers/".
void initControllerHandlers(Router& router, const DebugHandlers& handlers);

}  // namespace orvane::server
