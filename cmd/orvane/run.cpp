#include "cmd/orvane/run.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/orvane/controllers.h"
#include "cmd/orvane/debug.h"
#include "cmd/orvane/flags/flags.h"
#include "cmd/orvane/logging.h"
#include "cmd/orvane/metrics/metrics.h"
#include "cmd/orvane/report.h"
#include "cmd/orvane/server.h"
#include "platform/auth/token.h"
#include "platform/core/coresvc/core.h"
#include "platform/core/qx/qx.h"
#include "platform/modeldb/driver.h"
#include "util/kxctx/bind.h"
#include "util/kxfd/kxfd.h"
#include "util/kxgrpc/poll.h"
#include "util/kxnet/kxnet.h"
#include "util/kxos/memory.h"
#include "util/kxsignal/kxsignal.h"
#include "util/service/chain.h"

namespace orvane::server {

namespace {

// Bounds the second close after a failed start, and the wait for the
// services once the process context has ended.
constexpr auto kCloseTimeout = std::chrono::seconds(20);

// The service logger once it exists: a failure that escapes the main
// thread from then on is recorded there before the process ends.
std::optional<kxlog::Logger> serviceLogger;

// Records what escaped the main thread at panic level, which raises again,
// so the process still ends abnormally.
[[noreturn]] void logPanic(const std::string& what) {
  if (serviceLogger) serviceLogger->Panic("one of controllers failed with panic", kxlog::String("panic", what));
  throw;
}

// What the steps after the build need of the assembled process.
struct Assembly {
  std::shared_ptr<service::Chain> chain;
  std::vector<std::string> labels;  // of the services, for the records
  CoreParts core;
};

// Chosen before the framework starts any thread: the allocator's settings,
// the poll strategy (GRPC_POLL_STRATEGY in the environment wins) and the
// blocked signals, which every thread inherits, so that they reach only the
// waiting thread.
// An exit status when the process cannot go on.
std::optional<int> prepareProcess() {
  kxos::SetUpAllocator();
  if (kxerr::Error err = kxgrpc::UsePollStrategy()) {
    std::cerr << err.Text() << "\n";
    return 2;
  }
  kxsignal::Init({SIGINT, SIGUSR1});
  return std::nullopt;
}

// Every long-running part in one chain, in start order; the controllers'
// tracers are closed last, once everything that traces has stopped.
Assembly assemble(const kxctx::Context& procCtx, const kxlog::Logger& cli, const kxlog::Logger& logger,
                  const cfg::Config& config) {
  Assembly a;
  // Before any listener: every one of them keeps the reserve.
  kxfd::Configure(config.descriptorReserve.value_or(0), logger);
  a.chain = std::make_shared<service::Chain>("");
  auto tracers = std::make_shared<std::vector<std::shared_ptr<tracing::Tracer>>>();
  a.chain->Add(service::WrapCancel("closeTracers", [tracers] {
    for (const auto& t : *tracers) tracing::Close(t);
  }));
  if (auto monitoring = initMonitoring(logger, config)) {
    a.chain->Add(service::ServicePtr(monitoring));
    a.labels.push_back("Monitoring");
  }

  std::shared_ptr<kxnet::Dialer> dialer;
  kxgrpc::ProxyPtr router;
  service::ServicePtr controllersGRPC;
  if (config.HasCore()) {
    a.core = addCore(procCtx, cli, logger, *a.chain, config);
    dialer = a.core.dialer;
    router = a.core.router;
    a.labels.push_back("Core");
    cli.Debug("'core' service was configured");
  } else if (config.HasControllers()) {
    const auto& grpc = config.controllers->common.grpc;
    dialer = kxnet::TCP("", grpc.client.OrvaneAddr)->Dialer();
    auto own = createControllersGRPC(logger, grpc.server);
    controllersGRPC = own.server;
    router = own.router;
    cli.Debug("'grpc' service was configured for controllers");
  }
  ControllerParts controllerParts;
  if (config.HasControllers()) {
    cli.Debug("Configuring controllers...");
    auto controllers = std::make_shared<service::Group>("Controllers");
    a.chain->Add(service::ServicePtr(controllers));
    if (controllersGRPC) a.chain->Add(controllersGRPC);
    controllerParts = addControllers(cli, logger, *controllers, dialer, router, *config.controllers, a.labels);
    *tracers = controllerParts.tracers;
  }
  cli.Debug("Controllers configured.");

  auto dumper = initMetricsDumper(logger, config);
  if (!dumper) logger.Fatal("Failed to init metrics dumper", kxlog::Err(dumper.error()));
  if (*dumper) {
    a.chain->Add(service::ServicePtr(*dumper));
    a.labels.push_back("MetricsDumper");
  }

  DriverSource driverSource;
  if (a.core.core) {
    driverSource = [c = a.core.core] { return c->CoreObject().ModelDB(); };
  }
  if (auto debug =
          initDebugging(procCtx, logger, config, driverSource, controllerParts.debug_handlers)) {
    a.chain->Add(service::ServicePtr(debug));
    a.labels.push_back("DebugServer");
  }

  if (config.HasCore()) {
    if (auto proxy =
            createControllerHTTPProxy(cli, logger, config, controllerParts.http_endpoints)) {
      a.chain->Add(proxy);
    }
  }
  if (auto reg = createFeatureRegistration(cli, logger, config, controllerParts, dialer)) {
    a.chain->Add(reg);
    a.labels.push_back("feature-registrator");
  }
  return a;
}

// The start-up report on the standard output: where the server listens,
// its default user's token when it has one.
void printStartupReport(const kxlog::Logger& logger, const flags::FlagsOnlyInfo& info, const cfg::Config& config,
                        const CoreParts& core) {
  std::string token;
  for (const auto& m : core.authMethods) {
    if (m->Type() != auth::kTypeTokenForDefaultUser) continue;
    if (const auto* t = dynamic_cast<const auth::Token*>(m.get())) token = t->TokenText();
    break;
  }
  std::string externalAddress;
  if (auto ips = kxnet::GetExternalIPs(); !ips) {
    logger.Error("failed to get external IP, will get default one in the message.", kxlog::Err(ips.error()));
  } else if (!ips->empty()) {
    externalAddress = ips->front();
  }
  std::cout << startupReportString(info.ConnectionAddress, info.MainRoot, externalAddress, info.IsAddressLocalhost,
                                   token, config, isUnicodeSupported())
            << "\n"
            << std::flush;
}

// Runs the assembled chain until the process context ends (or the service
// action is done), then waits for its stop; the exit status.
int runUntilEnd(const kxctx::Context& procCtx, const kxctx::CancelFunc& endProcess, const kxlog::Logger& cli,
                const kxlog::Logger& logger, const flags::FlagsOnlyInfo& info, const cfg::Config& config,
                Assembly& a) {
  // The end of the process closes the chain on the chain's own thread, which
  // the chain joins when main lets it go. A binding thread would hold the
  // chain past main and destroy it while the process exits, beside the
  // static objects that its members still reach.
  const kxctx::StopRegistration closeOnEnd = procCtx.OnDone([c = a.chain.get()] { c->Stop(kxerr::Error{}); });
  cli.Info("Starting services...");
  cli.Debug("Services list", kxlog::Strings("Services", a.labels));

  if (kxerr::Error err = a.chain->Run(procCtx)) {
    // Before the start-up report only SIGINT ends the process context, and
    // the calls it cut short tell of nothing but their cancellation.
    if (procCtx.Done()) err = kxerr::Join(kxerr::New("the start was interrupted by SIGINT"), err);
    static const auto kCloseCtx = kxctx::WithTimeout(kxctx::Context::Background(), kCloseTimeout);
    // The start's error is the one reported; closing what did start is best effort.
    (void)a.chain->Close(kCloseCtx.first, err);
    logger.Fatal("Orvane services failed to start", kxlog::Strings("services", a.labels), kxlog::Err(err));
  }
  printStartupReport(logger, info, config, a.core);

  auto [waitCtx, releaseWait] = kxctx::WithDelay(procCtx, kCloseTimeout);
  kxerr::Error actionErr;
  if (!config.serviceAction.empty()) {
    CancelAction cancel;
    if (a.core.core) cancel = CancelRunningBlocksOf(*a.core.core);
    actionErr = runServiceActionAfterStart(procCtx, cli, config.serviceAction, cancel);
    endProcess();
  }
  kxerr::Error err = a.chain->Wait(waitCtx);
  if (err && !kxerr::Is(err, kxctx::Canceled) && !kxerr::Is(err, kxctx::DeadlineExceeded)) {
    logger.Fatal("Orvane services stopped with error", kxlog::Strings("services", a.labels), kxlog::Err(err));
  }
  logger.Info("Orvane services stopped", kxlog::LogToCLI);
  // The process ends here; a log that cannot be flushed has nowhere else to go.
  (void)logger.Sync();
  (void)cli.Sync();
  if (waitCtx.Done()) {
    // Some member is still stopping: its threads must not be joined by any
    // destructor on the way out.
    std::fflush(nullptr);
    _exit(actionErr ? 1 : 0);
  }
  releaseWait();
  endProcess();
  // A failed action is not a successful run, though the services stopped
  // in order.
  return actionErr ? 1 : 0;
}

int run(int argc, char** argv) {
  if (auto status = prepareProcess()) return *status;
  auto [procCtx, endProcess] = kxctx::WithCancel(kxctx::Context::Background());
  kxsignal::Subscribe({SIGINT}, [endProcess = endProcess](int) { endProcess(); });

  auto parsed = flags::ParseFlags(kxlog::Nop(), argc, argv);
  if (!parsed) {
    std::cerr << flags::InvalidOptionsMessage(parsed.error()) << "\n";
    return 1;
  }
  const flags::AppFlags& appFlags = *parsed;
  const kxlog::Logger cli =
      appFlags.Logging.quiet ? kxlog::Nop() : newConsoleLogger(appFlags.Logging.ZapLevel());

  auto generated = flags::GenerateConfig(appFlags, procCtx, cli);
  if (!generated) {
    std::cerr << flags::GenerateErrMessage(generated.error()) << "\n";
    return 2;
  }
  const flags::FlagsOnlyInfo& info = generated->info;
  cfg::Config& config = generated->config;
  if (info.ShowVersion) {
    std::cout << GetVersion().Version << "\n" << std::flush;
    return 0;
  }
  if (info.ShowFullVersion) {
    std::cout << GetVersion().String() << std::flush;
    return 0;
  }
  cli.Debug("CLI flags were parsed", kxlog::String("flags", info.MainRoot));
  if (runServiceAction(cli, info, config)) return 0;
  ensureOpenFileLimit(cli);

  if (kxerr::Error err = config.AfterLoad()) cli.Fatal("Failed to process configuration after load", kxlog::Err(err));
  cli.Debug("Configuration validation done");
  cli.Debug("Active configuration with defaults loaded", kxlog::RawJSON("config", cfg::ShownJSON(config)));
  cli.Debug("Configuring services logging engine");
  const kxlog::Logger logger =
      configureLogging(cli, config.logging.Level(), *config.logging.destinations, info.QuietLogging);
  cli.Debug("Services logging engine was configured");
  serviceLogger = logger;

  Assembly a = assemble(procCtx, cli, logger, config);
  return runUntilEnd(procCtx, endProcess, cli, logger, info, config, a);
}

}  // namespace

int Main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    logPanic(e.what());
  } catch (...) {
    logPanic("unknown exception");
  }
}

}  // namespace orvane::server
