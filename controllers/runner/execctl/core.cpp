#include "controllers/runner/execctl/core.h"

#include "util/kxhttp/message.h"
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "controllers/runner/execctl/debug_json.h"
#include "controllers/shared/ctlsdk/compute/planner.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/typed.h"
#include "qxapi/qxapi/logfield/logfield.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/kxfs.h"
#include "util/kxos/kxos.h"
#include "util/tracing/tracing.h"

namespace orvane::runner::execctl {

namespace {

// The shared settings as init leaves them: absent records made, zero values
// defaulted.
ctlconfig::Common sharedOf(const Config& config) {
  cfg::Common c = config.common;
  if (!c.shared.Timeouts) c.shared.Timeouts.emplace();
  if (!c.shared.Retry) c.shared.Retry.emplace();
  c.LoadDefaults();
  return c.shared;
}

ctlsdk::BaseOptions optionsOf(const ctlsdk::ControllerEnv& env, std::string controllerType, const Config& config) {
  const ctlconfig::Common shared = sharedOf(config);
  return ctlsdk::OptionsOf(env, std::move(controllerType), env.Logger.Named("executor"), shared.Timeouts,
                           shared.Retry, "Runner/Executor");
}

}  // namespace

RunnerCore::RunnerCore(std::string_view type, std::string controllerType, const ctlsdk::ControllerEnv& env,
                       const Config& config)
    : ctlsdk::BaseController(optionsOf(env, controllerType, config)),
      runner_type(type),
      computeRequestType(kinds::ComputeRequestV1Type(type)),
      computeAllocationType(kinds::ComputeAllocationV1Type(type)),
      controller_type_(std::move(controllerType)),
      logger_(BaseController::Logger()),
      qx_(env.Client) {
  Routes()
      .Filter("compute-request", filterOf(computeRequestType, true, true))
      .Filter("compute-allocation", filterOf(computeAllocationType, false, true));
  using L = const kxlog::Logger&;
  using C = const kxctx::Context&;
  using N = const qxapi::Notification&;
  // A deletion decides over a readiness carried by the same notification.
  Routes()
      .OnTypeEvents(computeRequestType,
                    {.deleted = [this](C ctx, L logger,
                                       N n) { return processComputeRequestDeleted(ctx, logger, n.ResourceID, n); },
                     .ready =
                         [this](C ctx, L logger, N n) {
                           logger.Info("new compute resources request");
                           return processComputeRequestReady(ctx, logger, n.ResourceID, &n);
                         },
                     .otherwise = [this](C ctx, L logger, N n) { return ackUnhandledEvent(ctx, logger, n); }})
      .OnTypeEvents(computeAllocationType,
                    {.deleted =
                         [this](C ctx, L logger, N n) {
                           logger.Info("compute allocation freed");
                           return processComputeAllocationDeleted(ctx, logger, n.ResourceID, n);
                         },
                     .otherwise =
                         [this](C ctx, L logger, N n) {
                           logger.Info("compute allocation freed");
                           return ackUnhandledEvent(ctx, logger, n);
                         }});
}

RunnerCore::~RunnerCore() {
  Shutdown();
  watches_.clear();
}

kxerr::Error RunnerCore::init(Config config) {
  if (kxerr::Error err = config.service.Validate()) return err;
  // The handlers read both records at every turn: absent ones take their
  // defaults here, once.
  if (!config.common.shared.Timeouts) config.common.shared.Timeouts.emplace();
  if (!config.common.shared.Retry) config.common.shared.Retry.emplace();
  config.common.LoadDefaults();
  config_ = std::move(config);
  return {};
}

kxerr::Error RunnerCore::loadSecrets() {
  secrets_ = std::make_unique<Secrets>(config_.service.Secrets);
  if (kxerr::Error err = secrets_->Reopen()) return kxerr::Wrap(err, "failed to load secrets");
  return {};
}

kxerr::Error RunnerCore::resolveRoots() {
  auto packages = absPath(config_.service.PackagesRoot);
  if (!packages) return kxerr::Wrap(packages.error(), "failed to resolve packages root to absolute path");
  packages_abs_path_ = *packages;
  auto storage = absPath(config_.service.WDStorageRoot);
  if (!storage) return kxerr::Wrap(storage.error(), "failed to resolve storage root to absolute path");
  storage_abs_path_ = *storage;
  return {};
}

std::map<std::string, kxhttp::Handler> RunnerCore::debugHandlers(std::function<std::string()> bodyFn) {
  return {{"debug", [bodyFn = std::move(bodyFn)](const kxhttp::Request&, kxhttp::Response& res) {
             std::string body;
             try {
               body = bodyFn();
             } catch (const std::exception& e) {
               res.status = 500;
               res.set_content(e.what(), "text/plain");
               return;
             }
             res.set_header("Content-Type", "application/json");
             res.set_content(body, "application/json");
           }}};
}

namespace {

// A missing directory is made (0750) and told on the console; anything
// that exists is taken as it is.
kxerr::Error ensureDir(const kxlog::Logger& logger, std::string_view name, const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return kxerr::Wrapf(kxos::PathErrno("stat", dir, errno), "{}", name);
  if (kxerr::Error err = kxfs::MkdirAll(dir, 0750)) return kxerr::Wrapf(err, "{}", name);
  logger.Info(fmt::format("Directory {:?} was created for {}", dir, name), kxlog::LogToCLI);
  return {};
}

kxerr::Error writableDir(std::string_view name, const std::string& dir) {
  auto ok = kxfs::DirWritable(dir);
  if (!ok) return kxerr::Wrapf(ok.error(), "{}", name);
  if (!*ok) return kxerr::Newf("{}: directory {:?} is not writable", name, dir);
  return {};
}

}  // namespace

kxerr::Error RunnerCore::checkStorage(const std::string& logsDir) const {
  std::vector<kxerr::Error> errs;
  auto add = [&](kxerr::Error e) {
    if (e) errs.push_back(std::move(e));
  };
  add(ensureDir(logger_, "packages", config_.service.PackagesRoot));
  add(ensureDir(logger_, "working directories", config_.service.WDStorageRoot));
  add(writableDir("working directories", config_.service.WDStorageRoot));
  if (!logsDir.empty()) {
    add(ensureDir(logger_, "logs dir", logsDir));
    add(writableDir("logs dir", logsDir));
  }
  return kxerr::JoinList(errs);
}

kxerr::Error RunnerCore::accountExistingAllocation(const kxlog::Logger& logger, qxapi::Tx& bootTx,
                                                   qxapi::ResourceID id) {
  auto r = bootTx.GetStruct(id, true);
  if (!r) return r.error();
  // What a client wrote into the allocation reaches the planner only after
  // the checks a new request passes: a refused one frees nothing later.
  auto got = kinds::GetComputeAllocationV1(bootTx, runner_type, id, *r);
  kxerr::Error err = got ? checkQueueUsable(got->record.QueueName()) : got.error();
  const kinds::ComputeAllocationV1 alloc = got ? got->record : kinds::ComputeAllocationV1{};
  ctlsdk::compute::Request request{
      .User = alloc.UserName(), .CPU = alloc.CPU(), .RAM = alloc.Memory()};
  if (!err) err = limits_->Validate(alloc.QueueName(), alloc.UserName(), request);
  if (err) {
    logger.Error("compute allocation cannot be accounted, skipping it", kxlog::Err(err));
    return {};
  }
  limits_->AccountExisting(alloc.QueueName(), id, request, {});
  return {};
}

void RunnerCore::watchSecretUpdates() {
  for (const std::string& file : secrets_->Files()) {
    auto w = kxio::WatchFileFn(Ctx(), file, std::chrono::seconds(1),
                               [this, file](const std::optional<kxio::FileStatus>&, const kxerr::Error& err) {
                                 const kxlog::Field watched = kxlog::String("watchedFile", file);
                                 if (err) {
                                   logger_.Error("secrets file watch error", watched, kxlog::Err(err));
                                   return;
                                 }
                                 logger_.Info("reloading secrets", watched);
                                 if (kxerr::Error e = secrets_->Reopen()) {
                                   logger_.Error("failed to reload secrets", watched, kxlog::Err(e));
                                 }
                                 logger_.Debug("secrets were reloaded", watched);
                               });
    if (!w) {
      logger_.Error("secrets file watch error", kxlog::String("watchedFile", file), kxlog::Err(w.error()));
      continue;
    }
    watches_.push_back(std::move(*w));
  }
}

std::pair<kxctx::Context, kxctx::CancelFunc> RunnerCore::requestCtx(const kxctx::Context& ctx) const {
  return kxctx::WithTimeout(ctx, config_.common.shared.Timeouts->Request);
}

kxerr::Error RunnerCore::tryAction(const kxctx::Context& ctx,
                                   const std::function<kxerr::Error(const kxctx::Context&, int attempt)>& action) {
  const auto& retry = *config_.common.shared.Retry;
  qxapi::TryActionOpts o;
  o.Retry = retry.QxRetryOpts();
  return qxapi::TryAction(ctx, o, action);
}

kinds::ComputeLimitsInfo RunnerCore::defaultLimits(const std::string& queue, const std::string& user) const {
  const ctlconfig::QueueConfig q = limits_->GetQueueConfig(queue);
  const int64_t soft = q.RAMSoftLimit.Int64();
  int64_t cpu = 1;
  int64_t ram = std::min<int64_t>(soft, int64_t(1) << 30);
  if (queue == ctlconfig::kQueueHeavy) {
    cpu = std::min<int64_t>(q.Cores, 16);
    ram = std::min<int64_t>(soft, int64_t(32) << 30);
  } else if (queue == ctlconfig::kQueueMedium) {
    cpu = std::min<int64_t>(q.Cores, 2);
  } else if (queue == ctlconfig::kQueueLight) {
    cpu = std::min<int64_t>(q.Cores, 1);
    ram = std::min<int64_t>(soft, int64_t(512) << 20);
  } else if (queue == ctlconfig::kQueueUITasks) {
    cpu = std::min<int64_t>(q.Cores, 1);
    ram = std::min<int64_t>(soft, int64_t(100) << 20);
  }
  kinds::ComputeLimitsInfo l;
  l.Queue = queue;
  l.User = user;
  l.CPU = cpu;
  l.RAM = kxjson::SizeUnit(ram);
  return l;
}

kxerr::Error RunnerCore::checkQueueUsable(const std::string& queue) const {
  if (!limits_->GetQueueConfig(queue).Name.empty()) return {};
  return qxapi::NewPermanentError(kxerr::Newf(
      "queue {:?} is not configured, and neither is the default queue {:?}", queue,
      default_queue_name_));
}
kxlog::Logger RunnerCore::bootstrapLogger(qxapi::ResourceID id) const {
  return logger_.Named("bootstrap").With(kxlog::String("resource_id", id.String()));
}

ctlsdk::RestoreResourcesConfig RunnerCore::computeRequestRestore() {
  return {.Type = computeRequestType,
          .Process = [this](const kxctx::Context& ctx, qxapi::Qx&, ctlsdk::BootstrapID, qxapi::Tx&, qxapi::ResourceID id,
                            const qxapi::ResourceInfo&) {
            return processComputeRequestReady(ctx, bootstrapLogger(id), id, nullptr);
          },
          .MarkBootstrapped = true,
          .NeedsProcessing = ctlsdk::CheckNeedsProcessingOpts{.RequireReadyForCalculation = true}};
}

ctlsdk::RestoreResourcesConfig RunnerCore::computeAllocationRestore(bool onlyReady) {
  return {.Type = computeAllocationType,
          .Process = [this, onlyReady](const kxctx::Context&, qxapi::Qx&, ctlsdk::BootstrapID, qxapi::Tx& bootTx,
                                       qxapi::ResourceID id, const qxapi::ResourceInfo& info) {
            const kxlog::Logger logger = bootstrapLogger(id);
            if (onlyReady && !info.ResourceReady) {
              logger.Debug("resource is not ready, skipping bootstrap");
              return kxerr::Error();
            }
            return accountExistingAllocation(logger, bootTx, id);
          },
          .MarkBootstrapped = false,
          .NeedsProcessing = std::nullopt};
}

void RunnerCore::goBackground(std::function<void()> fn) { bg_.Go(std::move(fn)); }

void RunnerCore::joinBackground() { bg_.Join(); }


kxerr::Error RunnerCore::cancelRunCommand(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                          const qxapi::ResourceType& desired, const qxapi::Notification& n,
                                          const StopRunFn& stop) {
  return ctlsdk::ProcessDeleted(
      ctx, *qx_, logger, n, {.DesiredType = desired, .TxName = "CancelRunCommand"},
      [&](const kxctx::Context&, const kxlog::Logger& log, qxapi::Tx&, const qxapi::ResourceInfo&,
          const qxapi::Notification& dn) -> ctlsdk::ProcessChangeResult {
        log.Info("command interruption");
        stop(log, dn.ResourceID, kxerr::Newf("resource {} was deleted", kxfmt::Quote(dn.ResourceID.String())));
        return {{}, {}};
      });
}


ctlsdk::ProcessChangeOptions RunnerCore::runCommandReadyOptions(const qxapi::ResourceType& desired) const {
  ctlsdk::ProcessChangeOptions o;
  o.DesiredType = desired;
  o.LockResource = ctlsdk::InputValueLocker("workdirIn");
  o.RequireReadyForCalculation = true;
  o.SkipFn = ctlsdk::IsResourceBootstrapped(controller_type_, BootID());
  o.AllowEvents.ResourceReady = true;
  return o;
}

}  // namespace orvane::runner::execctl
