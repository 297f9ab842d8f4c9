/*
 * Assembles the core service from its configuration and takes it down again. New opens the
 * database, migrates it and builds the core object on top; RegisterServices then puts API and
 * health servers in front of that object. Start arms a stop thread that waits for Stop and closes
 * core, database and tracer in that order. The destructor does the same closing if the thread has
 * not, so a service that was never started, or only partly built, is released too.
 */
#include "platform/core/coresvc/core.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "platform/core/apiserver/health.h"
#include "platform/core/apiserver/server.h"
#include "platform/core/apiserver/staging.h"
#include "platform/core/coresvc/controllers.h"
#include "platform/core/qx/qx.h"
#include "platform/core/transaction/settings.h"
#include "platform/db/rocksdrv/rocksdrv.h"
#include "platform/migrations/migrator.h"
#include "qxapi/qxapiproto/platform.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/kxfs.h"
#include "util/kxgrpc/proxy.h"
#include "util/kxos/kxos.h"
#include "util/tracing/tracing.h"

namespace orvane::core::coresvc {
namespace {

// The metadata key whose value (a resource type: name, colon, version)
// picks the route of a forwarded controller call.
constexpr std::string_view kRouteKey = "resourceType";

kxlog::Logger Raised(const kxlog::Logger& logger, const std::optional<kxlog::Level>& level) {
  return level ? logger.IncreaseLevel(*level) : logger;
}

// The database directory: the configured one (made owner-only when
// missing), or a new temporary one.
kx::Result<std::string> ensureDBDir(const std::string& configured) {
  if (!configured.empty()) {
    if (kxerr::Error err = kxfs::MkdirAll(configured, 0700)) {
      return kx::Err(kxerr::Wrapf(err, "failed to ensure platform DB dir exists at {}", kxfmt::Quote(configured)));
    }
    return configured;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "rocksXXXXXX").string();
  // mkdtemp replaces the six X characters in place, so the template must be a writable string, and
  // afterwards it holds the path to return.
  if (mkdtemp(tmpl.data()) == nullptr) {
    return kx::Err(kxerr::Wrap(kxos::LastError(), "cannot create temp dir for rocksdrv"));
  }
  return tmpl;
}

}  // namespace

kx::Result<std::unique_ptr<Core>> Core::New(kxlog::Logger logger, const pkg::cfg::Service& config) {
  // Owned from the start, so that each early return below runs the destructor, which closes
  // whatever has been stored in the members by then.
  std::unique_ptr<Core> c(new Core());
  c->config_ = config;

  auto dir = ensureDBDir(config.db.path);
  if (!dir) return kx::Err(dir.error());
  c->db_path_ = *dir;
  // The database logger starts from the logger as given, before the
  // service's own default level applies.
  const kxlog::Logger dbLogger = Raised(logger, config.logging.db_level);
  // The cast drops fractions of a millisecond: 1500 microseconds become 1 ms, and anything shorter
  // than 1 ms becomes 0.
  const auto syncInterval = std::chrono::duration_cast<std::chrono::milliseconds>(
      config.log_sync_interval.value_or(pkg::cfg::kDefaultLogSyncInterval));
  auto database = db::rocksdrv::New(dbLogger.Named("drv"), c->db_path_, {db::rocksdrv::LogSyncInterval(syncInterval)});
  if (!database) return kx::Err(kxerr::Wrap(database.error(), "cannot init rocksDB driver"));
  c->db_ = std::move(*database);
  if (config.db.logkeys) c->db_->SetLogKeys(true);

  c->logger_ = logger.IncreaseLevel(config.logging.default_level);

  // Runs before NewQx, so the core object only ever opens data that has been through the
  // migrations.
  migrations::NewMigrator(c->logger_, *c->db_)->ApplyMigrations();

  auto tracer = tracing::Tracer::New(c->logger_, "core", config.stop_timeout);
  if (!tracer) return kx::Err(kxerr::Wrap(tracer.error(), "failed to init tracer for Orvane Core"));
  c->tracer_ = *tracer;

  c->proxy_ = kxgrpc::NewProxy(std::string(kRouteKey));
  // An absent limit (a section without defaults) limits nothing, as 0 does.
  auto limit = [](const std::optional<kxjson::SizeUnit>& l) {
    // Negative limits are raised to 0 before the cast; otherwise -1 would turn into
    // 18446744073709551615.
    return l ? static_cast<uint64_t>(std::max<int64_t>(l->Int64(), 0)) : uint64_t{0};
  };
  c->staged_bytes_ = std::make_shared<apiserver::StagedBytes>(
      apiserver::StagingLimits{limit(config.tx_staged_limit), limit(config.open_tx_staged_limit)});

  auto q = qx::NewQx(kxctx::Context::Background(), *c->db_,
                     {
                         .logger = c->logger_,
                         .tracer = c->tracer_,
                         .clock = transaction::RealClock(),
                         .grpc_proxy = c->proxy_,
                         .transaction_statistics = config.transaction_statistics,
                         .expensive_assertions = config.expensive_assertions,
                         .extended_info_logs = config.logging.extended_info.value_or(false),
                         .resource_data_dumps = config.logging.dump_resource_data.value_or(false),
                         .cache_cleanup = qx::Options::CacheCleanup{
                             .logger = c->logger_,
                             .interval = config.cache_cleanup_interval.value_or(std::chrono::nanoseconds(0))},
                         .embedded_controllers = EmbeddedControllers(),
                     });
  if (!q) return kx::Err(kxerr::Wrap(q.error(), "cannot init platform core"));
  c->core_ = std::move(*q);
  return c;
}

Core::~Core() {
  // The program ends here: what the stop thread did not close is closed
  // now, in its order.
  Stop(kxerr::Error());
  // Once the stop thread has been joined, closed_ can be read without a lock and nothing else is
  // closing the members.
  stopper_.Join();
  // The servers hold plain pointers to the core object, so they go before it does.
  api_servers_.clear();
  health_servers_.clear();
  if (!closed_) {
    // A failed New leaves only part of this built.
    if (core_) core_->Close();
    if (db_) db_->Close();
    tracing::Close(tracer_);
  }
}

void Core::RegisterServices(kxgrpc::Registry& registry, apiserver::Options apiOpts) {
  if (apiOpts.tx_msg_buffer_size == 0) apiOpts.tx_msg_buffer_size = 5;
  if (!apiOpts.staged_bytes) apiOpts.staged_bytes = staged_bytes_;
  const kxlog::Logger apiLogger = Raised(logger_, config_.logging.api_level);
  // Each call adds another pair of servers, and those without a staging counter of their own share
  // the one made in New. The registry receives plain pointers; the vectors hold unique_ptrs, so
  // growing them does not move the servers.
  api_servers_.push_back(
      std::make_unique<apiserver::Server>(apiLogger.Named("apiSrv"), core_.get(), std::move(apiOpts)));
  qxapiproto::RegisterPlatformServer(registry, api_servers_.back().get());
  health_servers_.push_back(std::make_unique<apiserver::HealthServer>(logger_.Named("healthSrv"), core_.get()));
  apiserver::RegisterHealthServer(registry, health_servers_.back().get());
}

qx::Qx& Core::CoreObject() { return *core_; }

kxerr::Error Core::Start() {
  if (kxerr::Error err = state_.Start()) {
    logger_.Error("failed to start Core", kxlog::Err(err));
    return kxerr::Wrap(err, "Core");
  }
  // Armed only after the state has started, so a failed Start leaves the closing to the
  // destructor.
  stopper_.Arm(state_.Ctx(), "core-stop", [this] { stopThread(); });
  return {};
}

void Core::stopThread() {
  // Blocks until Stop is called. An empty cause is an ordinary stop and is left out of the log.
  const kxerr::Error cause = state_.WaitStopSignal();
  kxlog::Logger cli = logger_.Named("cli");
  if (cause) cli = cli.With(kxlog::NamedErr("cause", cause));
  cli.Info("stopping Orvane Core...");
  // The core works on the database and reports to the tracer, so it is closed before both.
  core_->Close();
  cli.Info("stopping Orvane Core DB...");
  db_->Close();
  cli.Info("stopping Orvane Core Tracer...");
  tracing::Close(tracer_);
  // The objects stay until the service is destroyed: API servers that are
  // still registered hold the core object.
  closed_ = true;
  // Reported last, so whoever is released from Wait or WhenStopped finds everything closed.
  state_.Stopped(kxerr::Error());
}

// Only gives the signal; the closing happens on the stop thread, and callers that need it finished
// use Wait.
void Core::Stop(kxerr::Error cause) { state_.Stop(std::move(cause)); }

kxerr::Error Core::Wait(const kxctx::Context& ctx) { return state_.Wait(ctx); }
bool Core::WhenStopped(std::function<void(kxerr::Error)> done) { return state_.WhenStopped(std::move(done)); }

}  // namespace orvane::core::coresvc
