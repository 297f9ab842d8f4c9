/*
 * Builds the local executor's controller and holds the helpers its request handlers share. The
 * constructor only fills the routing table; Controller::New then takes over the settings, loads
 * the secrets, makes the planner, the executor and the active-task table, and resolves the roots,
 * so a failure at any of these steps gives the caller an error and no controller. Notifications
 * come in through the routes, and run commands also through the restore's callback. Saves and
 * asset copies are tracked by resource ID in a table with a lock of its own. Both the stop and the
 * destructor join the background threads.
 */
#include "controllers/runner/execctl/controller_impl.h"
#include "controllers/runner/execctl/debug_json.h"

#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "controllers/runner/execctl/executor/executor.h"
#include "controllers/runner/execctl/workdir_location.h"
#include "controllers/shared/ctlsdk/compute/planner.h"
#include "qxapi/qxapi/logfield/logfield.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/typed.h"
#include "util/kxafero/fs.h"
#include "util/kxafero/kxafero.h"
#include "util/kxctx/bind.h"
#include "util/kxfs/kxfs.h"
#include "util/tracing/tracing.h"

namespace orvane::runner::execctl {

// Works in two passes: the first leaves the highest index of each name in the map, the second
// keeps an entry only if it stands at that index. Survivors keep their relative order, so A=1,
// B=2, A=3 becomes B=2, A=3.
kinds::EnvList LastOccurrenceWins(const kinds::EnvList& env) {
  std::map<std::string, size_t> last;
  // Without an '=' find returns npos and substr takes the whole entry, so a bare name is its own
  // key. Only the first '=' splits, so B=4=5 has the name B.
  auto nameOf = [](const std::string& e) { return e.substr(0, e.find('=')); };
  for (size_t i = 0; i < env.size(); ++i) last[nameOf(env[i])] = i;
  kinds::EnvList out;
  out.reserve(last.size());
  for (size_t i = 0; i < env.size(); ++i) {
    if (last[nameOf(env[i])] == i) out.push_back(env[i]);
  }
  return out;
}

// Order and duplicates are kept: A=1, BARE, A=2 gives A, BARE, A.
std::vector<std::string> EnvNames(const kinds::EnvList& env) {
  std::vector<std::string> names;
  names.reserve(env.size());
  for (const auto& e : env) names.push_back(e.substr(0, e.find('=')));
  return names;
}

Controller::Controller(const ctlsdk::ControllerEnv& env, const Config& config)
    : RunnerCore(kRunnerType, cfg::ControllerType(cfg::RunResourceType::kExecutor), env, config) {
  addRoutes();
}

// The handlers capture this, so the object must stay at one address; the deleted copy operations
// see to that.
void Controller::addRoutes() {
  // The flags match the handlers registered below: a run environment has a deletion handler and no
  // ready handler, and its filter alone passes false first.
  Routes()
      .Filter("run-command", filterOf(runCommandV1Type, true, true))
      .Filter("run-command-v2", filterOf(runCommandV2Type, true, true))
      .Filter("save-run-env", filterOf(saveRunEnvType, true, true))
      .Filter("remove-run-env", filterOf(runEnvType, false, true))
      .Filter("put-asset", filterOf(putAssetType, true, true));
  using L = const kxlog::Logger&;
  using C = const kxctx::Context&;
  using N = const qxapi::Notification&;
  Routes()
      .OnTypeEvents(runCommandV1Type, {.deleted = runCommandDeleted(runCommandV1Type),
                                       .ready = runCommandReady(runCommandV1Type),
                                       .bounded = true})
      .OnTypeEvents(runCommandV2Type, {.deleted = runCommandDeleted(runCommandV2Type),
                                       .ready = runCommandReady(runCommandV2Type),
                                       .bounded = true})
      // A deleted request is no save to start, whatever else the
      // notification carries.
      .OnTypeEvents(saveRunEnvType,
                    {.deleted = [this](C ctx, L logger,
                                       N n) { return processSaveRunEnvCancel(ctx, logger.Named("Delete"), n); },
                     .ready = [this](C ctx, L logger,
                                     N n) { return processSaveRunEnvReady(ctx, logger.Named("Ready"), n); }})
      .OnTypeEvents(runEnvType, {.deleted = [this](C ctx, L logger, N n) {
                      return handleRunEnvDelete(ctx, logger.Named("Delete"), n.ResourceID, n);
                    }})
      // A deleted request is no copy to start, whatever else the
      // notification carries; the filter asks for nothing else, and a stray
      // event is reported, not fatal to the server.
      .OnTypeEvents(putAssetType,
                    {.deleted = [this](C ctx, L logger, N n) { return processPackagePutAssetDeleted(ctx, logger, n); },
                     .ready = [this](C ctx, L logger, N n) { return processPackagePutAssetReady(ctx, logger, n); },
                     .unexpected = "unexpected event type for PackageInstall resource",
                     .on_unexpected = ctlsdk::Dispatcher::Unexpected::kLogAndFail,
                     .bounded = true});
}

// Callers get the controller by its interface, while the static method it calls keeps the concrete
// type for code that needs the class itself. The error is passed on as it came.
kx::Result<std::shared_ptr<ctlsdk::IBasicController>> New(const ctlsdk::ControllerEnv& env, Config config) {
  auto c = Controller::New(env, std::move(config));
  if (!c) return kx::Err(c.error());
  return std::shared_ptr<ctlsdk::IBasicController>(std::move(*c));
}

kx::Result<std::shared_ptr<Controller>> Controller::New(const ctlsdk::ControllerEnv& env, Config config) {
  // The constructor is private, which puts it out of make_shared's reach; hence the plain new
  // inside a member function.
  std::shared_ptr<Controller> c(new Controller(env, config));
  // config is moved from by this call, so everything after it must read the settings from
  // c->config_.
  if (kxerr::Error err = c->init(std::move(config))) {
    return kx::Err(err);
  }
  const Config& cf = c->config_;
  // At debug level the whole configuration is logged through ConfigJSON, which masks the secrets;
  // at other levels a short record of capacity, queues and cache times has to do.
  if (c->logger_.Enabled(kxlog::Level::kDebug)) {
    c->logger_.Debug("controller configuration", kxlog::RawJSON("config", c->ConfigJSON()));
  } else {
    const auto& l = cf.service.LocalRunner;
    // An unset cache time shows as a zero duration here, whereas ConfigJSON hands the optional
    // itself to optNs.
    Json brief{{"TotalCPU", l.Resources.CPU},
               {"TotalRAM", l.Resources.RAM.ApproxString()},
               {"Queues", queuesJSON(l.Queues)},
               {"DefaultQueue", l.DefaultQueueName},
               {"WorkdirCacheOnSuccess", ns(cf.service.WorkdirCacheOnSuccess.value_or(cfg::Duration(0)))},
               {"WorkdirCacheOnFailure", ns(cf.service.WorkdirCacheOnFailure.value_or(cfg::Duration(0)))}};
    c->logger_.Info("controller configuration (to see full config dump, enable debug logging level)",
                    kxlog::RawJSON("config", brief.dump()));
  }

  // Returning early here releases c, so the destructor then runs while exec_ and active_tasks_ are
  // still null.
  if (kxerr::Error err = c->loadSecrets()) return kx::Err(err);
  const auto& local = cf.service.LocalRunner;
  c->default_queue_name_ = local.DefaultQueueName;
  c->limits_ = ctlsdk::compute::NewManager(c->logger_.Named("limits"), local.Resources,
                                           local.DefaultQueueName, local.Queues);
  // The executor is given the address of logger_, which belongs to a base class and is therefore
  // destroyed after exec_.
  c->exec_ = executor::Executor::New(&c->logger_, cf.common.shared.Timeouts->Stop, local);
  c->active_tasks_ =
      ActiveTaskMap::Make({}, cf.common.CleanupDelay);
  c->watchSecretUpdates();
  if (kxerr::Error err = c->resolveRoots()) return kx::Err(err);
  return c;
}

// The threads are joined in the body because members are destroyed only after it ends: background
// work that still runs may go on using them until then.
Controller::~Controller() {
  Shutdown();
  watches_.clear();
  joinBackground();
}




// Five of the schemas are made for this runner type; the put-assets schema is one shared object
// and is copied out of its pointer.
std::vector<qxapi::ResourceSchema> Controller::Schemas() {
  return {kinds::ComputeRequestV1Schema(kRunnerType),   kinds::RunCommandRunnerV1Schema(kRunnerType),
          kinds::RunCommandRunnerV2Schema(kRunnerType), *kinds::PackagePutAssetsToWDV1Schema,
          kinds::SaveRunEnvV1Schema(kRunnerType),       kinds::RunEnvV1Schema(kRunnerType)};
}

ctlsdk::RestoreControllerStateConfig Controller::RestoreConfig(ctlsdk::BootstrapID) {
  ctlsdk::RestoreControllerStateConfig c = RetriedRestore();
  const ctlsdk::CheckNeedsProcessingOpts ready{.RequireReadyForCalculation = true};
  // Makes one callback for each command version. The type is captured by value because the
  // callback outlives this call, and the null notification is what tells processRunCommandReady
  // that it serves a restore.
  auto runCommands = [this](const qxapi::ResourceType& type) -> ctlsdk::processResourceCallback {
    return [this, type](const kxctx::Context& ctx, qxapi::Qx&, ctlsdk::BootstrapID, qxapi::Tx&, qxapi::ResourceID id,
                        const qxapi::ResourceInfo&) {
      return processRunCommandReady(ctx, bootstrapLogger(id), type, id, nullptr);
    };
  };
  c.Restore.push_back({.Type = runCommandV1Type,
                       .Process = runCommands(runCommandV1Type),
                       .MarkBootstrapped = true,
                       .NeedsProcessing = ready});
  c.Restore.push_back({.Type = runCommandV2Type,
                       .Process = runCommands(runCommandV2Type),
                       .MarkBootstrapped = true,
                       .NeedsProcessing = ready});
  c.Restore.push_back(computeRequestRestore());
  c.Restore.push_back(computeAllocationRestore(false));
  return c;
}

kxerr::Error Controller::BeforeRegister(const kxctx::Context&) {
  const auto& local = config_.service.LocalRunner;
  // The check looks where the log files go: below the storage root.
  const std::string logsDir =
      local.LogDir.empty() ? "" : (std::filesystem::path(config_.service.WDStorageRoot) / local.LogDir).string();
  kxerr::Error err = checkStorage(logsDir);
  if (err) logger_.Error("Main root storage check failed", kxlog::Err(err), kxlog::LogToCLI);
  return err;
}

// The handlers get a function and not a finished text, so the record can show the state at the
// time it is asked for.
std::map<std::string, kxhttp::Handler> Controller::DebugHTTPHandlers() {
  return debugHandlers([this] { return DebugInfoJSON(); });
}

kxerr::Error Controller::OnStart() {
  exec_->Start();
  return {};
}

kxerr::Error Controller::OnStop(const kxerr::Error& cause) {
  exec_->Stop(cause);
  // The wait uses a background context so that a cancelled caller cannot cut it short, and its
  // error is kept until after the join: returning it at once would leave threads running.
  kxerr::Error err = exec_->Wait(kxctx::Context::Background());
  // The saves, removals and copies end within timeouts.stop of the stop:
  // their contexts are cut off then.
  joinBackground();
  return err;
}


// The lookup and the insertion share one lock, so two ready notifications for the same ID cannot
// both start a task; the second gets null.
std::shared_ptr<cancelableTask> Controller::newActiveTask(qxapi::ResourceID id) {
  std::lock_guard lock(*active_tasks_);
  if (active_tasks_->UGet(id).second) return nullptr;
  auto task = std::make_shared<cancelableTask>();
  task->id = id;
  // The context comes from the controller and not from the notification being handled, so the task
  // outlives the handler that started it. After the controller's context ends the task still has
  // the stop timeout to finish.
  std::tie(task->ctx, task->cancel) =
      kxctx::WithDelayCause(Ctx(), config_.common.shared.Timeouts->Stop);
  active_tasks_->USet(id, task);
  return task;
}

void Controller::cancelActiveTask(qxapi::ResourceID id, const kxerr::Error& cause) {
  std::shared_ptr<cancelableTask> task;
  {
    std::lock_guard lock(*active_tasks_);
    auto [t, found] = active_tasks_->UGet(id);
    if (!found) return;
    // The deleted entry stays visible to newActiveTask for the cleanup delay, so a late ready
    // notification does not start the cancelled request again.
    active_tasks_->UDel(id);
    task = std::move(t);
  }
  // The table is free again before the wait: a task recording its result
  // must never hold up the other requests.
  std::lock_guard lock(task->mu);
  task->cancel(cause);
}


// The record is put together by hand, so a new setting appears only once it is added here. The
// secrets array has one fixed entry however many sources are configured, and the two roots are
// written as empty strings.
std::string Controller::ConfigJSON() const {
  const cfg::Service& r = config_.service;
  Json secrets = Json::array();
  secrets.push_back(Json{{"Map", nullptr}, {"File", kHiddenSecrets}});
  Json service{{"Secrets", secrets},
               {"WDStorageRoot", ""},
               {"PackagesRoot", ""},
               {"WorkdirCache", ns(r.WorkdirCache)},
               {"WorkdirCacheOnSuccess", optNs(r.WorkdirCacheOnSuccess)},
               {"WorkdirCacheOnFailure", optNs(r.WorkdirCacheOnFailure)},
               {"NoLocalRunner", false},
               {"LocalRunner", localJSON(r.LocalRunner)},
               {"BatchRunner", nullptr}};
  return Json{{"Ctl", commonJSON(config_.common)}, {"R", service}}.dump();
}

std::string Controller::DebugInfoJSON() const {
  const qxapi::ControllerInfo info = Info();
  Json keys = Json::array();
  // The keys are taken once, so the count and the list agree even if a task starts or ends in
  // between.
  const auto tasks = active_tasks_->Keys();
  for (const auto& k : tasks) keys.push_back(k.String());
  Json j;
  // Parsed back so that the configuration nests as an object and not as one quoted string.
  j["Config"] = Json::parse(ConfigJSON());
  j["PackagesAbsPath"] = packages_abs_path_;
  j["StorageAbsPath"] = storage_abs_path_;
  j["ActiveTasksCount"] = tasks.size();
  j["ActiveTasksKey"] = keys;
  j["Info"] = Json{{"Type", info.Type}, {"ID", info.ID}, {"SubscriptionID", info.SubscriptionID}};
  j["ComputeRequestType"] = typeJSON(computeRequestType);
  j["ComputeAllocationType"] = typeJSON(computeAllocationType);
  j["RunCommandV1Type"] = typeJSON(runCommandV1Type);
  j["RunCommandV2Type"] = typeJSON(runCommandV2Type);
  j["SaveRunEnvType"] = typeJSON(saveRunEnvType);
  j["RunEnvType"] = typeJSON(runEnvType);
  j["PutAssetType"] = typeJSON(putAssetType);
  j["Exec"] = "debug info is not implemented";
  j["Limits"] = "debug info is not implemented";
  return escapeHTML(j.dump()) + "\n";
}



// Runs action in a retried transaction, so action may be called more than once and must not rely
// on effects outside tx. An error of the action is written to the resource in the same
// transaction; if that works the caller sees success, not the action's error.
kxerr::Error Controller::processResource(const kxctx::Context& ctx, const std::string& name,
                                         qxapi::ResourceID resourceID, const ResourceAction& action) {
  qxapi::TryTxOpts o;
  o.Retry = config_.common.shared.Retry->QxRetryOpts();
  o.AttemptTimeout = config_.common.shared.Timeouts->Request;
  return qxapi::TryTx(ctx, *qx_, o, name, [&](qxapi::Tx& tx, uint64_t txID, int attempt) -> kxerr::Error {
    auto st = kinds::CheckResourceState(tx, resourceID, true, {kinds::AllOutputsAssigned});
    kxerr::Error err = st.err;
    if (!err) {
      // Either there is no work left or no resource to work on: the action is skipped and this
      // counts as success.
      if (st.result || !st.resource) return {};
      err = action(tx, txID, attempt, *st.resource);
    }
    if (err) return qxapi::SetErrorToResource(tx, resourceID, err);
    return {};
  });
}

// Does no work on the resource: the callback merely returns err as a permanent error, and
// ProcessChange then records it.
void Controller::reportError(const kxctx::Context& ctx, qxapi::ResourceID resourceID, const kxerr::Error& err) {
  kxerr::Error sendErr = tryAction(ctx, [&](const kxctx::Context& actx, int) -> kxerr::Error {
    auto [rctx, cancel] = requestCtx(actx);
    kxerr::Error e = ctlsdk::ProcessChange(
        rctx, *qx_, logger_, resourceID, nullptr, {},
        [&](const kxctx::Context&, const kxlog::Logger&, qxapi::Tx&, const qxapi::StructuralResource&,
            const qxapi::Notification*) -> ctlsdk::ProcessChangeResult {
          return {{}, qxapi::NewPermanentError(err)};
        });
    // Releases this attempt's request context; each retry makes a new one.
    cancel();
    return e;
  });
  // The method returns nothing, so unless it is logged here the original error would be lost. A
  // cancelled send is left out.
  if (sendErr && !kxerr::Is(sendErr, kxctx::Canceled)) {
    logger_.Error("failed to send error to resource", kxlog::Err(err), kxlog::NamedErr("sendError", sendErr),
                  kxlog::String("resource_id", resourceID.String()));
  }
}

kxerr::Error Controller::createWDResource(qxapi::Tx& tx, const kinds::WorkdirV1& workdirIn,
                                          kinds::WorkdirV1& workdirOut) {
  // Must come before the listing: a location such as ../outside would otherwise have files beyond
  // the storage root read and recorded.
  if (kxerr::Error err = CheckWorkdirLocation(workdirIn.Storage.Location)) return err;
  auto [files, err] = kxfs::ListFiles(WorkdirPath(storage_abs_path_, workdirIn.Storage.Location));
  if (err) return err;
  kinds::WorkdirV1Data data;
  data.Files = std::move(files);
  data.Paths = workdirIn.Paths;
  auto made = kinds::CreateWorkdirV1(tx, data, workdirIn.Storage, workdirIn.hold_id, workdirIn.system_hold_id);
  if (!made) return made.error();
  // Assigned last, so a failed call leaves the caller's value as it was.
  workdirOut = std::move(*made);
  return {};
}

namespace {
// Parts are appended one by one: /srv with a and b gives /srv/a/b, and no parts give the root.
// Parts must be relative, since appending an absolute path replaces all that came before it.
std::shared_ptr<kxafero::BasePathFs> rootedFS(const std::string& root, const std::vector<std::string>& parts) {
  std::filesystem::path p(root);
  for (const auto& part : parts) p /= part;
  return kxafero::NewBasePathFs(kxafero::NewOsFs(), p.string());
}
}  // namespace

std::shared_ptr<kxafero::BasePathFs> Controller::storageFS(const std::vector<std::string>& parts) const {
  return rootedFS(config_.service.WDStorageRoot, parts);
}

std::shared_ptr<kxafero::BasePathFs> Controller::packagesFS(const std::vector<std::string>& parts) const {
  return rootedFS(config_.service.PackagesRoot, parts);
}

void Controller::safeRemoveItem(const kxlog::Logger& logger, kxafero::Fs& fs, std::string_view location) const {
  // The same back-off as the removal of a command's files.
  auto backoff = executor::fileRemoveBackoff();
  if (kxerr::Error err = kxafero::SafeRemoveAll(fs, location, *backoff, 10)) {
    logger.Error("failed to remove item from storage", kxlog::Err(err));
  }
}


}  // namespace orvane::runner::execctl
