/*
 * Builds the batch runner on top of the shared runner core and carries its life from construction
 * to stop. A run command of version 2 reaches processRunCommandReady from a ready event or from
 * the restore at start, and a deletion goes to processRunCommandCancel. New assembles the
 * configuration, limits, job manager and driver but starts no jobs; OnStart does that. OnStop goes
 * from the jobs to the background threads to the driver, because the earlier ones use the later.
 * The rest renders settings and state as JSON for logs and debug pages, with names in place of
 * environment values and a placeholder for the secrets.
 */
#include "controllers/runner/batchctl/controller_impl.h"


#include <limits>

#include "controllers/runner/drivers/google_batch/driver.h"
#include "controllers/runner/execctl/debug_json.h"
#include "controllers/shared/ctlsdk/compute/planner.h"
#include "qxapi/qxapi/logfield/logfield.h"
#include "util/tracing/tracing.h"

namespace orvane::runner::batchctl {
namespace {

using execctl::Json;

// Used for the full configuration dump. Command environment entries are reduced to their names, so
// "MARKED=x" appears as "MARKED". An absent queue list becomes null, which keeps it distinct from
// an empty one.
Json batchJSON(const cfg::BatchConfig& b) {
  const cfg::BatchConfigGoogle& g = b.google;
  Json google{{"Storage", Json{{"Type", g.Storage.Type}, {"Addr", g.Storage.Addr}, {"Path", g.Storage.Path},
                               {"Mount", g.Storage.Mount}}},
              {"ProjectID", g.ProjectID},
              {"Region", g.Region},
              {"Provisioning", g.Provisioning},
              {"Network", g.Network},
              {"Subnetwork", g.Subnetwork},
              {"JobImage", g.JobImage},
              {"JobDebugScript", g.JobDebugScript},
              {"JobDumpConfigs", g.JobDumpConfigs},
              {"JobListPollInterval", execctl::ns(g.JobListPollInterval)},
              {"JobNamePrefix", g.JobNamePrefix},
              {"JobMaxDuration", execctl::ns(g.JobMaxDuration)}};
  return Json{{"Type", b.Type},
              {"PerformSelfCheck", b.PerformSelfCheck},
              {"MaxDuration", execctl::ns(b.MaxDuration)},
              {"JobsRefreshInterval", execctl::ns(b.JobsRefreshInterval)},
              {"CommandEnv", execctl::envNamesJSON(b.CommandEnv)},
              {"Queues", b.Queues ? execctl::queuesJSON(*b.Queues) : Json(nullptr)},
              {"DefaultQueueName", b.DefaultQueueName},
              {"Google", google}};
}

}  // namespace

Controller::Controller(const ctlsdk::ControllerEnv& env, const cfg::Config& config)
    : RunnerCore(kRunnerType, cfg::ControllerType(cfg::RunResourceType::kBatch), env, config) {
  // The handlers capture only this, so they can be registered before New has set driver_ and
  // jobs_. No event may be dispatched until New has finished.
  addRoutes();
}

void Controller::addRoutes() {
  Routes().Filter("run-command-v2", execctl::filterOf(runCommandV2Type, true, true));
  using L = const kxlog::Logger&;
  using C = const kxctx::Context&;
  using N = const qxapi::Notification&;
  // A deleted resource is no change to handle, whatever else came with it.
  Routes().OnTypeEvents(
      runCommandV2Type,
      {.deleted = [this](C ctx, L logger, N n) { return processRunCommandCancel(ctx, logger, runCommandV2Type, n); },
       .ready =
           [this](C ctx, L logger, N n) {
             logger.Info("new run command request with limits");
             // A live event passes its notification and restore = false. RestoreConfig calls the
             // same method with nullptr and true.
             return processRunCommandReady(ctx, logger.Named("Ready"), runCommandV2Type, n.ResourceID, &n, false);
           },
       .bounded = true});
}

// The body runs while driver_ and jobs_ still exist. Left to the base class destructor, the join
// would come after both were destroyed, and a background thread could still be using them.
Controller::~Controller() {
  Shutdown();
  watches_.clear();
  joinBackground();
}

kx::Result<std::shared_ptr<ctlsdk::IBasicController>> New(const ctlsdk::ControllerEnv& env, Config config) {
  auto c = Controller::New(env, std::move(config));
  if (!c) return kx::Err(c.error());
  return std::shared_ptr<ctlsdk::IBasicController>(std::move(*c));
}

kx::Result<std::shared_ptr<Controller>> Controller::New(const ctlsdk::ControllerEnv& env, Config config) {
  cfg::Config settings{std::move(config.common), std::move(config.service)};
  std::shared_ptr<Driver> driver = std::move(config.driver);
  // Without an injected driver the Google Batch one is built from the batch section, or from a
  // default section if there is none. This comes before init validates the settings, so a driver
  // failure is returned ahead of a settings failure.
  if (!driver) {
    const auto& batch = settings.service.BatchRunner;
    auto made = runner::drivers::google_batch::Driver::New(
        env.Logger, batch ? batch->google : cfg::BatchConfigGoogle{});
    if (!made) return kx::Err(made.error());
    driver = std::make_shared<DriverOf<runner::drivers::google_batch::Driver>>(std::move(*made));
  }
  // The constructor is private, so std::make_shared cannot reach it. It must read settings before
  // the next statement moves them into init.
  std::shared_ptr<Controller> c(new Controller(env, settings));
  if (kxerr::Error err = c->init(std::move(settings))) {
    return kx::Err(err);
  }
  // From here on config_ holds a batch section, even an empty one. The reference below and
  // BeforeRegister dereference it without a check.
  if (!c->config_.service.BatchRunner) c->config_.service.BatchRunner.emplace();
  const cfg::BatchConfig& b = *c->config_.service.BatchRunner;
  // The totals come from the batch configuration type, not from the settings; the CPU total is
  // 2147483647.
  const ctlconfig::ComputeResources resources = cfg::BatchConfig::Resources();
  const std::vector<ctlconfig::QueueConfig> queues = b.Queues.value_or(std::vector<ctlconfig::QueueConfig>{});
  // The full dump is built only when debug logging is on. The brief record shows an absent cache
  // duration as 0.
  if (c->logger_.Enabled(kxlog::Level::kDebug)) {
    c->logger_.Debug("controller configuration", kxlog::RawJSON("config", c->ConfigJSON()));
  } else {
    const cfg::Service& r = c->config_.service;
    Json brief{{"TotalCPU", resources.CPU},
               {"TotalRAM", resources.RAM.ApproxString()},
               {"Queues", execctl::queuesJSON(queues)},
               {"DefaultQueue", b.DefaultQueueName},
               {"WorkdirCacheOnSuccess", execctl::ns(r.WorkdirCacheOnSuccess.value_or(cfg::Duration(0)))},
               {"WorkdirCacheOnFailure", execctl::ns(r.WorkdirCacheOnFailure.value_or(cfg::Duration(0)))}};
    c->logger_.Info("controller configuration (to see full config dump, enable debug logging level)",
                    kxlog::RawJSON("config", brief.dump()));
  }
  if (kxerr::Error err = c->loadSecrets()) return kx::Err(err);
  c->default_queue_name_ = b.DefaultQueueName;
  c->limits_ = ctlsdk::compute::NewManager(c->logger_.Named("compute"), resources,
                                           b.DefaultQueueName, queues);
  c->jobs_ = std::make_unique<jobs::Manager>(c->logger_);
  c->driver_ = std::move(driver);
  c->watchSecretUpdates();
  if (kxerr::Error err = c->resolveRoots()) return kx::Err(err);
  return c;
}

std::vector<qxapi::ResourceSchema> Controller::Schemas() {
  return {kinds::ComputeRequestV1Schema(kRunnerType), kinds::RunCommandRunnerV1Schema(kRunnerType),
          kinds::RunCommandRunnerV2Schema(kRunnerType)};
}

ctlsdk::RestoreControllerStateConfig Controller::RestoreConfig(ctlsdk::BootstrapID) {
  ctlsdk::RestoreControllerStateConfig c = RetriedRestore();
  // No notification exists during a restore, hence nullptr. The final true makes the handler look
  // for a job that was submitted earlier before it starts one.
  c.Restore.push_back({.Type = runCommandV2Type,
                       .Process = [this](const kxctx::Context& ctx, qxapi::Qx&, ctlsdk::BootstrapID, qxapi::Tx&,
                                         qxapi::ResourceID id, const qxapi::ResourceInfo&) {
                         return processRunCommandReady(ctx, bootstrapLogger(id), runCommandV2Type, id, nullptr, true);
                       },
                       .MarkBootstrapped = true,
                       .NeedsProcessing = ctlsdk::CheckNeedsProcessingOpts{.RequireReadyForCalculation = true}});
  c.Restore.push_back(computeRequestRestore());
  c.Restore.push_back(computeAllocationRestore(true));
  return c;
}

kxerr::Error Controller::BeforeRegister(const kxctx::Context& ctx) {
  // Failures are collected instead of returned at once, so a broken storage root does not hide the
  // self-check's result. The joined error lists storage first and the self-check second.
  std::vector<kxerr::Error> errs;
  if (kxerr::Error err = checkStorage("")) {
    logger_.Error("Main root storage check failed", kxlog::Err(err), kxlog::LogToCLI);
    errs.push_back(err);
  }
  if (config_.service.BatchRunner->PerformSelfCheck) {
    logger_.Info(
        "Running batch driver self-check.\nDepending on how fast batch system spawns jobs, it can take up to 3 "
        "minutes, please wait...\n(you can skip this check with '--skip-extended-self-check' flag)",
        kxlog::LogToCLI);
    auto [fields, err] = driver_->VerifyConfig(ctx, storage_abs_path_, packages_abs_path_);
    if (err) {
      errs.push_back(err);
      // The driver may fail without giving any fields. The error then becomes one, so that the log
      // record still tells the reason.
      if (fields.empty()) fields.push_back(kxlog::Err(err));
      fields.push_back(kxlog::LogToCLI);
      logger_.Log(kxlog::Level::kError, "Batch driver self-check failed", fields);
    } else {
      fields.push_back(kxlog::LogToCLI);
      logger_.Log(kxlog::Level::kInfo, "Batch driver self-check passed", fields);
    }
  } else {
    logger_.Debug("Batch driver self-check is skipped.");
  }
  return kxerr::JoinList(errs);
}

kxerr::Error Controller::OnStart() { return jobs_->Start(); }

kxerr::Error Controller::OnStop(const kxerr::Error& cause) {
  // The wait uses a background context, so no caller's cancellation can cut it short. Its error is
  // kept and returned only after the remaining steps have run.
  jobs_->Stop(cause);
  kxerr::Error err = jobs_->Wait(kxctx::Context::Background());
  // The starts and watches handed to threads have returned once their jobs
  // were told to stop.
  joinBackground();
  // The driver's own threads may be joined only once its processes are stopped, so this stays
  // last.
  driver_->Stop();
  return err;
}


std::string Controller::ConfigJSON() const {
  const cfg::Service& r = config_.service;
  // One fixed entry stands for the whole list, whatever number of secrets is configured.
  Json secrets = Json::array();
  secrets.push_back(Json{{"Map", nullptr}, {"File", execctl::kHiddenSecrets}});
  // The two roots are written as empty strings here; DebugInfoJSON reports the absolute paths
  // beside this configuration.
  Json service{{"Secrets", secrets},
               {"WDStorageRoot", ""},
               {"PackagesRoot", ""},
               {"WorkdirCache", execctl::ns(r.WorkdirCache)},
               {"WorkdirCacheOnSuccess", execctl::optNs(r.WorkdirCacheOnSuccess)},
               {"WorkdirCacheOnFailure", execctl::optNs(r.WorkdirCacheOnFailure)},
               {"NoLocalRunner", false},
               {"LocalRunner", nullptr},
               {"BatchRunner", r.BatchRunner ? batchJSON(*r.BatchRunner) : Json(nullptr)}};
  return Json{{"Ctl", execctl::commonJSON(config_.common)}, {"R", service}}.dump();
}

std::string Controller::DebugInfoJSON() const {
  const qxapi::ControllerInfo info = Info();
  // Stands for the resource types this runner does not have. Their keys stay in the record with an
  // empty name.
  const qxapi::ResourceType none;
  Json j;
  // Parsed back from text so that the configuration nests as an object, not as a quoted string.
  j["Config"] = Json::parse(ConfigJSON());
  j["PackagesAbsPath"] = packages_abs_path_;
  j["StorageAbsPath"] = storage_abs_path_;
  j["ActiveTasksCount"] = 0;
  j["ActiveTasksKey"] = nullptr;
  j["Info"] = Json{{"Type", info.Type}, {"ID", info.ID}, {"SubscriptionID", info.SubscriptionID}};
  j["ComputeRequestType"] = execctl::typeJSON(computeRequestType);
  j["ComputeAllocationType"] = execctl::typeJSON(computeAllocationType);
  j["RunCommandV1Type"] = execctl::typeJSON(none);
  j["RunCommandV2Type"] = execctl::typeJSON(runCommandV2Type);
  j["SaveRunEnvType"] = execctl::typeJSON(none);
  j["RunEnvType"] = execctl::typeJSON(none);
  j["PutAssetType"] = execctl::typeJSON(none);
  j["Exec"] = "debug info is not implemented";
  j["Limits"] = "debug info is not implemented";
  return execctl::escapeHTML(j.dump()) + "\n";
}

std::map<std::string, kxhttp::Handler> Controller::DebugHTTPHandlers() {
  return debugHandlers([this] { return DebugInfoJSON(); });
}

}  // namespace orvane::runner::batchctl
