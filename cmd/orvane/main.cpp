// The server program: reads its options and configuration, builds every
// long-running part into one service chain, runs it until SIGINT (or a
// failure) and stops it in reverse order.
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
#include "util/kxgrpc/poll.h"
#include "util/kxnet/kxnet.h"
#include "util/kxsignal/kxsignal.h"
#include "util/service/chain.h"

namespace {

using namespace orvane;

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

int run(int argc, char** argv) {
  // Chosen before the framework starts any thread (GRPC_POLL_STRATEGY in
  // the environment wins).
  if (kxerr::Error err = kxgrpc::UsePollStrategy()) {
    std::cerr << err.Text() << "\n";
    return 2;
  }
  // Before any other thread: every thread inherits the blocked mask, and
  // the signals reach only the waiting thread.
  kxsignal::Init({SIGINT, SIGUSR1});
  auto [procCtx, endProcess] = kxctx::WithCancel(kxctx::Context::Background());
  kxsignal::Subscribe({SIGINT}, [endProcess = endProcess](int) { endProcess(); });

  auto parsed = server::flags::ParseFlags(kxlog::Nop(), argc, argv);
  if (!parsed) {
    std::cerr << server::flags::InvalidOptionsMessage(parsed.error()) << "\n";
    return 1;
  }
  const server::flags::AppFlags& flags = *parsed;
  const kxlog::Logger cli = flags.Logging.Quiet ? kxlog::Nop() : server::newConsoleLogger(flags.Logging.ZapLevel());

  auto [info, config, genErr] = server::flags::GenerateConfig(flags, procCtx, cli);
  if (genErr) {
    std::cerr << server::flags::GenerateErrMessage(genErr) << "\n";
    return 2;
  }
  if (info.ShowVersion) {
    std::cout << server::GetVersion().Version << "\n" << std::flush;
    return 0;
  }
  if (info.ShowFullVersion) {
    std::cout << server::GetVersion().String() << std::flush;
    return 0;
  }
  cli.Debug("CLI flags were parsed", kxlog::String("flags", info.MainRoot));
  if (server::runServiceAction(cli, info, config)) return 0;
  server::ensureOpenFileLimit(cli);

  if (kxerr::Error err = config.AfterLoad()) cli.Fatal("Failed to process configuration after load", kxlog::Err(err));
  cli.Debug("Configuration validation done");
  cli.Debug("Active configuration with defaults loaded", kxlog::RawJSON("config", server::cfg::ShownJSON(config)));
  cli.Debug("Configuring services logging engine");
  const kxlog::Logger logger =
      server::configureLogging(cli, config.logging.Level(), *config.logging.destinations, info.QuietLogging);
  cli.Debug("Services logging engine was configured");
  serviceLogger = logger;

  auto chain = std::make_shared<service::Chain>("");
  // The controllers' tracers are closed last, once everything that traces
  // has stopped.
  auto tracers = std::make_shared<std::vector<std::shared_ptr<tracing::Tracer>>>();
  chain->Add(service::WrapCancel("closeTracers", [tracers] {
    for (const auto& t : *tracers) tracing::Close(t);
  }));
  std::vector<std::string> labels;
  if (auto monitoring = server::initMonitoring(logger, config)) {
    chain->Add(service::ServicePtr(monitoring));
    labels.push_back("Monitoring");
  }

  server::CoreParts core;
  std::shared_ptr<kxnet::Dialer> dialer;
  kxgrpc::ProxyPtr router;
  service::ServicePtr controllersGRPC;
  if (config.HasCore()) {
    core = server::addCore(procCtx, cli, logger, *chain, config);
    dialer = core.dialer;
    router = core.router;
    labels.push_back("Core");
    cli.Debug("'core' service was configured");
  } else if (config.HasControllers()) {
    const auto& grpc = config.controllers->common.grpc;
    dialer = kxnet::TCP("", grpc.client.OrvaneAddr)->Dialer();
    auto own = server::createControllersGRPC(logger, grpc.server);
    controllersGRPC = own.server;
    router = own.router;
    cli.Debug("'grpc' service was configured for controllers");
  }
  server::ControllerParts controllerParts;
  if (config.HasControllers()) {
    cli.Debug("Configuring controllers...");
    auto controllers = std::make_shared<service::Group>("Controllers");
    chain->Add(service::ServicePtr(controllers));
    if (controllersGRPC) chain->Add(controllersGRPC);
    controllerParts = server::addControllers(cli, logger, *controllers, dialer, router, *config.controllers, labels);
    *tracers = controllerParts.tracers;
  }
  cli.Debug("Controllers configured.");

  auto dumper = server::initMetricsDumper(logger, config);
  if (!dumper) logger.Fatal("Failed to init metrics dumper", kxlog::Err(dumper.error()));
  if (*dumper) {
    chain->Add(service::ServicePtr(*dumper));
    labels.push_back("MetricsDumper");
  }

  server::DriverSource driverSource;
  if (core.core) {
    driverSource = [c = core.core] { return c->CoreObject().ModelDB(); };
  }
  if (auto debug = server::initDebugging(procCtx, logger, config, driverSource, controllerParts.debugHandlers)) {
    chain->Add(service::ServicePtr(debug));
    labels.push_back("DebugServer");
  }

  if (config.HasCore()) {
    if (auto proxy = server::createControllerHTTPProxy(cli, logger, config, controllerParts.httpEndpoints)) {
      chain->Add(proxy);
    }
  }
  if (auto reg = server::createFeatureRegistration(cli, logger, config, controllerParts, dialer)) {
    chain->Add(reg);
    labels.push_back("feature-registrator");
  }

  // The end of the process closes the chain on the chain's own thread, which
  // the chain joins when main lets it go. A binding thread would hold the
  // chain past main and destroy it while the process exits, beside the
  // static objects that its members still reach.
  const kxctx::StopRegistration closeOnEnd = procCtx.OnDone([c = chain.get()] { c->Stop(kxerr::Error{}); });
  cli.Info("Starting services...");
  cli.Debug("Services list", kxlog::Strings("Services", labels));

  if (kxerr::Error err = chain->Run(procCtx)) {
    static const auto closeCtx = kxctx::WithTimeout(kxctx::Context::Background(), kCloseTimeout);
    (void)chain->Close(closeCtx.first, err);
    logger.Fatal("Orvane services failed to start", kxlog::Strings("services", labels), kxlog::Err(err));
  }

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
  std::cout << server::startupReportString(info.ConnectionAddress, info.MainRoot, externalAddress,
                                           info.IsAddressLocalhost, token, config, server::isUnicodeSupported())
            << "\n"
            << std::flush;

  auto [waitCtx, releaseWait] = kxctx::WithDelay(procCtx, kCloseTimeout);
  kxerr::Error actionErr;
  if (!config.serviceAction.empty()) {
    server::CancelAction cancel;
    if (core.core) cancel = server::CancelRunningBlocksOf(*core.core);
    actionErr = server::runServiceActionAfterStart(procCtx, cli, config.serviceAction, cancel);
    endProcess();
  }
  kxerr::Error err = chain->Wait(waitCtx);
  if (err && !kxerr::Is(err, kxctx::Canceled) && !kxerr::Is(err, kxctx::DeadlineExceeded)) {
    logger.Fatal("Orvane services stopped with error", kxlog::Strings("services", labels), kxlog::Err(err));
  }
  logger.Info("Orvane services stopped", kxlog::LogToCLI);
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

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    logPanic(e.what());
  } catch (...) {
    logPanic("unknown exception");
  }
}
