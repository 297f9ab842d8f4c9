/*
 * Puts together the server side of the program during start-up: the version record, the login
 * sources, and the core with the gRPC servers that carry its API. addCore drives the sequence: it
 * takes the public port, reads the TLS material, has configureAuthentication build the
 * authenticator, opens the core, then builds the public server and, when the configuration has
 * controllers, an in-process one. Both servers route through the core's one proxy. Failures end
 * the process through Fatal records or a direct exit instead of being returned, so the steps after
 * a check rely on Fatal not coming back.
 */
#include "cmd/orvane/server.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/impl/server_builder_option.h>
#include <grpcpp/server_builder.h>

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "cmd/orvane/flags/flags.h"
#include "cmd/orvane/logging.h"
#include "cmd/orvane/tls/tls.h"
#include "platform/auth/auth.h"
#include "platform/auth/htpasswd.h"
#include "platform/core/apiserver/server.h"
#include "platform/core/coresvc/core.h"
#include "platform/core/qx/qx.h"
#include "platform/db/storage.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxgrpc/auth.h"
#include "util/kxgrpc/proxy.h"
#include "util/kxgrpc/server.h"
#include "util/kxgrpc/tracing_step.h"
#include "util/kxio/reopen.h"
#include "util/kxmonitoring/grpc_metrics.h"
#include "util/kxnet/kxnet.h"

#ifndef ORVANE_BUILD_VERSION
// A build may define each of these stamps; the fallbacks let the file compile when it does not.
#define ORVANE_BUILD_VERSION ""
#endif
#ifndef ORVANE_BUILD_COMMIT
#define ORVANE_BUILD_COMMIT ""
#endif
#ifndef ORVANE_BUILD_TYPE
#define ORVANE_BUILD_TYPE ""
#endif
#ifndef ORVANE_BUILD_DATE
#define ORVANE_BUILD_DATE ""
#endif
#ifndef ORVANE_BUILD_ID
#define ORVANE_BUILD_ID ""
#endif
#ifndef ORVANE_BUILD_URL
#define ORVANE_BUILD_URL ""
#endif

namespace orvane::server {

kxcmd::VersionInfo GetVersion() {
  kxcmd::VersionInfo v;
  v.Version = ORVANE_BUILD_VERSION;
  v.Commit = ORVANE_BUILD_COMMIT;
  v.BuildType = ORVANE_BUILD_TYPE;
  const std::string_view date = ORVANE_BUILD_DATE;
  int64_t secs = 0;
  auto [end, ec] = std::from_chars(date.data(), date.data() + date.size(), secs);
  // The date counts only if the whole text is a number. For "12ab" from_chars succeeds with 12 but
  // stops at the "a", so end falls short and the date becomes 0; text without leading digits sets
  // ec and gives 0 too.
  v.BuildDate = (ec == std::errc() && end == date.data() + date.size()) ? secs : 0;
  v.BuildID = ORVANE_BUILD_ID;
  v.BuildURL = ORVANE_BUILD_URL;
  return v;
}

namespace {

// Reflection on one server only: the framework's own switch would put it on
// every server built afterwards, the in-process one too.
class ReflectionOption : public grpc::ServerBuilderOption {
 public:
  void UpdateArguments(grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    // The builder's list takes ownership, so each server built with this option gets a plugin of
    // its own.
    plugins->push_back(std::make_unique<grpc::reflection::ProtoServerReflectionPlugin>());
  }
};

// Keeps every htpasswd watch for the life of the process: each ends with
// the context it was started with.
std::vector<std::shared_ptr<kxio::FileWatch>>& htpasswdWatches() {
  // The vector is allocated once and never deleted, so no static destructor runs on the watches
  // while the process exits.
  static auto* watches = new std::vector<std::shared_ptr<kxio::FileWatch>>();
  return *watches;
}

// Reloads one auth source whenever its file changes, next to the SIGUSR1 reload that
// configureAuthentication sets up. If the watch cannot be started, that is logged and the server
// runs on without automatic reloads.
void watchHTPasswd(const kxctx::Context& ctx, const kxlog::Logger& logger, const std::string& name,
                   const std::string& path, std::shared_ptr<kxio::Reopener> reopener) {
  // The callback runs after this function has returned, so it captures everything by value; its
  // shared pointer keeps the reopener alive as long as the callback exists.
  auto watch = kxio::WatchFileFn(
      ctx, path, std::chrono::seconds(1),
      [logger, name, path, reopener](const std::optional<kxio::FileStatus>&, const kxerr::Error& err) {
        // An error of the watch skips just this reload; the process goes on.
        if (err) {
          logger.Error(fmt::format("{} reopen was skipped because of file {} watch error", name, kxfmt::Quote(path)),
                       kxlog::Err(err));
          return;
        }
        logger.Info(fmt::format("{} reopening because of {} file update", name, kxfmt::Quote(path)));
        // A changed file that cannot be reopened is treated more strictly than a watch error: the
        // text goes to standard error and the process ends at once with status 2, without
        // destructors or exit handlers.
        if (kxerr::Error rerr = reopener->Reopen()) {
          rerr = kxerr::Wrapf(rerr, "{} reopen failed (triggered by file {} update)", name, kxfmt::Quote(path));
          std::cerr << rerr.Text() << std::endl;
          std::_Exit(2);
        }
      });
  if (!watch) {
    logger.Error(fmt::format("{} reopen was skipped because of file {} watch error", name, kxfmt::Quote(path)),
                 kxlog::Err(watch.error()));
    return;
  }
  // The handle has to outlive this call, so it moves into the lasting list; left as a local it
  // would be destroyed on return.
  htpasswdWatches().push_back(std::make_shared<kxio::FileWatch>(std::move(*watch)));
}

// A service already serving when the chain gets it: the chain owns only its
// stop.
class AlreadyStarted final : public service::Service {
 public:
  explicit AlreadyStarted(service::ServicePtr s) : s_(std::move(s)) {}
  std::string Name() const override { return s_->Name(); }
  // Init and Start report success and do nothing, because addCore has already run both on the
  // wrapped service; passing them on would start it a second time.
  kxerr::Error Init(const kxctx::Context&) override { return {}; }
  kxerr::Error Start() override { return {}; }
  void Stop(kxerr::Error cause) override { s_->Stop(std::move(cause)); }
  // Waiting goes to the wrapped service, so the chain learns of its real end and of the error it
  // ended with.
  kxerr::Error Wait(const kxctx::Context& ctx) override { return s_->Wait(ctx); }
  bool WhenStopped(std::function<void(kxerr::Error)> done) override { return s_->WhenStopped(std::move(done)); }

 private:
  service::ServicePtr s_;
};

}  // namespace

std::pair<std::shared_ptr<kxgrpc::Authenticator>, AuthMethods> configureAuthentication(
    const kxctx::Context& ctx, const kxlog::Logger& logger, bool enabled,
    const std::vector<::orvane::pkg::cfg::AuthConfig>& configs) {
  auto authenticator = kxgrpc::NewAuthenticator(logger);
  AuthMethods methods;
  // With authentication off the configured sources are not even looked at: the authenticator comes
  // back without sources and the method list is empty. addCore installs its interceptors all the
  // same.
  if (!enabled) return {authenticator, methods};
  for (const auto& c : configs) {
    const kxlog::Field source = kxlog::String("authSource", c.name);
    // Checked before the method is built, so that a missing key gets a message saying how to
    // resolve it.
    if (c.driver == ::orvane::pkg::cfg::kAuthDriverJWT && c.jwt.key.empty()) {
      logger.Fatal("failed to init jwt auth source", source,
                   kxlog::Err(kxerr::New("'key' is empty. JWT token authorization will not work without key. "
                                         "Disable JWT support in config or provide a key")));
    }
    // The driver names accepted here have to keep step with what auth::NewAuthMethod can build: a
    // new driver missing from this list is refused as not implemented.
    const bool known = c.driver == ::orvane::pkg::cfg::kAuthDriverJWT ||
                       c.driver == ::orvane::pkg::cfg::kAuthDriverLDAP ||
                       c.driver == ::orvane::pkg::cfg::kAuthDriverToken ||
                       c.driver == ::orvane::pkg::cfg::kAuthDriverHTPasswd;
    if (!known) {
      logger.Fatal("failed to init auth source",
                   kxlog::Err(kxerr::Newf("auth source {}: driver {} is not implemented", kxfmt::Quote(c.name),
                                          kxfmt::Quote(c.driver))));
    }
    // Only a warning: an LDAP source with neither LDAPS nor StartTLS still works. It is given once
    // per such source at start-up, not per login.
    if (c.driver == ::orvane::pkg::cfg::kAuthDriverLDAP && !c.ldap.UsesLDAPS() &&
        !c.ldap.NeedsStartTLS()) {
      logger.Warn(fmt::format("LDAP server {} is reached in plain text: every login sends its password "
                              "unencrypted; use an ldaps:// URL or StartTLS",
                              kxfmt::Quote(c.ldap.serverUrl)),
                  source, kxlog::LogToCLI);
    }
    auto method = auth::NewAuthMethod(logger, c);
    // Fatal must not return here, as the result is dereferenced right below.
    if (!method) logger.Fatal(fmt::format("failed to init {} auth source", c.driver), source, kxlog::Err(method.error()));
    if (c.driver == ::orvane::pkg::cfg::kAuthDriverHTPasswd) {
      // The method is reloaded through its Reopener side. If the cast finds none, the source is
      // still added, only without reloads by signal or file change.
      auto reopener = std::dynamic_pointer_cast<kxio::Reopener>(*method);
      const std::string name = fmt::format("auth source {} db", kxfmt::Quote(c.name));
      if (reopener) {
        reopenOnSignal(logger, name, reopener, {SIGUSR1});
        watchHTPasswd(ctx, logger, name, c.htpasswd.path, reopener);
      }
    }
    // The authenticator learns the source by name and driver, while the method itself goes into
    // the list that addCore hands to the core's services. Both are filled in configuration order.
    authenticator->AddSource((*method)->Name(), (*method)->Driver());
    methods.push_back(*method);
  }
  // A client has to learn which login methods exist, and whether the server is alive, before it
  // has credentials. These exemptions are set only when authentication is on.
  authenticator->SkipForMethod("Velmorin.QX.API.Platform", "AuthMethods");
  authenticator->SkipForMethod("Velmorin.QX.API.Platform", "Ping");
  authenticator->SkipForService("grpc.health.v1.Health");
  return {authenticator, methods};
}

// Requires config.core to be set, since it is dereferenced unchecked. The order of the steps
// matters: cheap checks that can end the start come before the database is opened.
CoreParts addCore(const kxctx::Context& ctx, const kxlog::Logger& cliLogger, const kxlog::Logger& logger,
                  service::Chain& chain, const cfg::Config& config) {
  const ::orvane::pkg::cfg::Service& coreCfg = *config.core;
  const tls::ServerTLS tlsCfg{coreCfg.tls_config.tls_enabled, coreCfg.tls_config.tls};

  // The public port is taken before anything else, so that a busy one ends
  // the start before the database is opened.
  auto tcp = kxnet::TCP(coreCfg.grpc.listen);
  auto listener = tcp->Listener()->Listen();
  if (!listener) cliLogger.Fatal("listen public address failed", kxlog::Err(listener.error()));
  // Read once, before the database opens, so that a bad certificate ends the
  // start early; the gRPC server takes this material below.
  const tls::Material material = tls::ConfigureServerTLS(logger, tlsCfg);
  // The public server is built on the listener already held, so the port is not released and bound
  // again in between.
  auto network = kxnet::Wrap(*listener);

  const kxlog::Logger coreLogger = logger.Named("core");
  auto [authenticator, methods] = configureAuthentication(ctx, coreLogger, coreCfg.IsAuthEnabled(), coreCfg.auth);
  if (!coreCfg.IsAuthEnabled() && !kxnet::IsLocalhostAddr(coreCfg.grpc.listen) &&
      config.core_auth_enabled_written == std::optional<bool>(false)) {
    logger.Warn(fmt::format("the API is served on {} without authentication, as 'core.authEnabled: false' asks",
                            kxfmt::Quote(coreCfg.grpc.listen)),
                kxlog::String("listenAddr", coreCfg.grpc.listen));
  }

  auto built = core::coresvc::Core::New(coreLogger, coreCfg);
  if (!built) {
    // A lock held by another process gets its own text and status 1; other failures to build the
    // core become a Fatal record.
    if (kxerr::Is(built.error(), db::ErrDBLockFailed)) {
      std::string home;
      // A HOME that is set but empty counts as missing, and the current directory is used in the
      // text instead.
      if (const char* h = std::getenv("HOME"); h && *h) {
        home = h;
      } else {
        logger.Warn("failed to get user home directory, default to current directory",
                    kxlog::Err(kxerr::New("$HOME is not defined")));
        home = ".";
      }
      // The explicit flush is needed because _Exit below does not flush the stream's buffer.
      std::cout << flags::NewErrAnotherQxIsRunning(home, std::string(built.error().Text())).Text() << "\n"
                << std::flush;
      // The process ends at once; a log that cannot be flushed has nowhere else to go.
      (void)logger.Sync();
      std::_Exit(1);
    }
    logger.Fatal("Failed to init Orvane Backend core", kxlog::Err(built.error()));
  }
  std::shared_ptr<core::coresvc::Core> coreSvc = std::move(*built);

  logger.Info("setting up GRPC API service", kxlog::String("listenAddr", coreCfg.grpc.listen));
  auto metrics = kxmonitoring::NewGRPCServerMetrics("core");

  kxgrpc::Options opts;
  // The tracing step serves unary calls and streams alike: installed once,
  // or every call would open two spans and its records' span path would
  // name the method twice.
  opts.GRPC.push_back(authenticator->UnaryInterceptor());
  opts.GRPC.push_back(kxgrpc::WithInterceptor(kxgrpc::TracingInterceptor()));
  opts.GRPC.push_back(metrics.WithUnaryInterceptor());
  opts.GRPC.push_back(authenticator->StreamInterceptor());
  opts.GRPC.push_back(metrics.WithStreamInterceptor());
  // Without credentials from the TLS settings no option is added. The material is the one read
  // before the database was opened, so the files are not read again here.
  if (auto creds = tls::NewGrpcTLSConfig(tlsCfg, material)) opts.GRPC.push_back(*creds);
  if (coreCfg.grpc.enable_reflection) {
    opts.GRPC.push_back(kxgrpc::WithBuilder(
        [](grpc::ServerBuilder& b) { b.SetOption(std::make_unique<ReflectionOption>()); }));
  }
  opts.GRPC.push_back(kxgrpc::WithCompletionQueues(coreCfg.grpc.completion_queues));
  opts.GRPC.push_back(kxgrpc::WithMaxConnectionIdle(coreCfg.grpc.max_idle_time));
  opts.StopTimeout = coreCfg.stop_timeout;
  auto publicServer = kxgrpc::NewRoutedServer(logger, network, coreSvc->Proxy(), {opts});

  const kxcmd::VersionInfo version = GetVersion();
  // Needs the opened core, and must come before RegisterServices, which hands the ID to the public
  // API.
  auto instanceID = coreSvc->CoreObject().GetOrSetInstanceID(ctx);
  if (!instanceID) logger.Fatal("failed to get instance ID of the backend", kxlog::Err(instanceID.error()));

  coreSvc->RegisterServices(publicServer->S(), {
                                                   .core_version_number = version.Version,
                                                   .core_full_version = version.String(),
                                                   .server_info = std::string(kServerInfo),
                                                   .compression = coreCfg.grpc.compression,
                                                   .instance_id = *instanceID,
                                                   .auth_methods = methods,
                                               });
  chain.Add(service::ServicePtr(coreSvc), service::ServicePtr(publicServer));

  // The dialer stays null unless the branch below creates the in-process server, so callers must
  // check for controllers before using it.
  CoreParts parts{coreSvc, coreSvc->Proxy(), nullptr, methods};
  if (config.HasControllers()) {
    // No options are passed, so this server has no authenticator, TLS, metrics or reflection, and
    // the controllers call it without credentials. Sharing the core's proxy gives both servers the
    // same routes.
    auto inproc = kxgrpc::NewRoutedServer(logger, kxnet::NamedInProc("core.orvane"), coreSvc->Proxy());
    // The controllers' notification polls belong to the server: no client's
    // poll may evict them.
    coreSvc->RegisterServices(inproc->S(), {
                                               .core_version_number = version.Version,
                                               .core_full_version = version.String(),
                                               .server_info = std::string(kServerInfo),
                                               .server_owned_polls = true,
                                           });
    // The controllers' clients dial this server while they are built, and
    // an in-process dial waits for a serving server: it serves from here on,
    // as the core already runs.
    if (kxerr::Error err = inproc->Init(ctx); err || (err = inproc->Start())) {
      logger.Fatal("Failed to init Orvane Backend core", kxlog::Err(err));
    }
    // The wrapper keeps the chain from starting the server again while still letting it stop and
    // await it.
    chain.Add(service::ServicePtr(std::make_shared<AlreadyStarted>(inproc)));
    parts.dialer = inproc->Dialer();
  }
  return parts;
}

}  // namespace orvane::server
