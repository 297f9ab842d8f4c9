#include "controllers/runner/execctl/controller.h"

#include <fmt/format.h>
#include <httplib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "controllers/runner/execctl/executor/executor.h"
#include "controllers/runner/execctl/workdir_location.h"
#include "controllers/shared/ctlconfig/loop.h"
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
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kHiddenSecrets = "SECRETS ARE HIDDEN FROM DEBUG INFO";

qxapi::NotificationFilter filterOf(const qxapi::ResourceType& type, bool ready, bool deleted) {
  qxapi::NotificationFilter f;
  static_cast<qxapi::ResourceFilter&>(f) = type.Filter();
  f.ResourceReady = ready;
  f.ResourceDeleted = deleted;
  return f;
}

int64_t ns(std::chrono::nanoseconds d) { return d.count(); }

Json optNs(const std::optional<cfg::Duration>& d) { return d ? Json(ns(*d)) : Json(nullptr); }

Json typeJSON(const qxapi::ResourceType& t) { return Json{{"name", t.Name}, {"version", t.Version}}; }

// Names only: a command environment may be the server's whole environment,
// credentials included.
Json envNamesJSON(const std::vector<std::string>& env) { return Json(EnvNames(env)); }

Json queueJSON(const ctlconfig::QueueConfig& q) {
  return Json{{"Name", q.Name},
              {"Unlimited", q.Unlimited},
              {"Cores", q.Cores},
              {"MaxConcurrency", q.MaxConcurrency},
              {"MaxConcurrencyNoPlanning", q.MaxConcurrencyNoPlanning},
              {"MemorySoftLimit", q.RAMSoftLimit.Int64()},
              {"MemoryHardLimit", q.RAMHardLimit.Int64()}};
}

Json queuesJSON(const std::vector<ctlconfig::QueueConfig>& qs) {
  Json a = Json::array();
  for (const auto& q : qs) a.push_back(queueJSON(q));
  return a;
}

Json commonJSON(const cfg::Common& c) {
  Json j;
  j["OrvaneAddr"] = c.Shared.OrvaneAddr;
  if (c.Shared.Timeouts) {
    const auto& t = *c.Shared.Timeouts;
    j["Timeouts"] = Json{{"Init", ns(t.Init)}, {"Stop", ns(t.Stop)}, {"Request", ns(t.Request)}};
  } else {
    j["Timeouts"] = nullptr;
  }
  if (c.Shared.Retry) {
    const auto& r = *c.Shared.Retry;
    j["Retry"] = Json{{"Limit", r.Limit}, {"Delay", ns(r.Delay)}, {"Jitter", r.Jitter}};
  } else {
    j["Retry"] = nullptr;
  }
  j["CleanupDelay"] = ns(c.CleanupDelay);
  return j;
}

Json localJSON(const cfg::LocalConfig& l) {
  const auto& env = l.Environments.Local;
  Json logging{{"NoWarnUnknownQueue", l.Logging.NoWarnUnknownQueue ? Json(*l.Logging.NoWarnUnknownQueue)
                                                                     : Json(nullptr)}};
  Json local{{"Enabled", env.Enabled ? Json(*env.Enabled) : Json(nullptr)},
             {"CommandEnv", env.CommandEnv ? envNamesJSON(*env.CommandEnv) : Json(nullptr)},
             {"KillDelay", optNs(env.KillDelay)}};
  return Json{{"Logging", logging},
              {"CommandEnv", envNamesJSON(l.CommandEnv)},
              {"LogDir", l.LogDir},
              {"LogFilePerm", static_cast<int64_t>(l.LogFilePerm)},
              {"Queues", queuesJSON(l.Queues)},
              {"DefaultQueueName", l.DefaultQueueName},
              {"Resources", Json{{"CPU", l.Resources.CPU}, {"Memory", l.Resources.RAM.Int64()}}},
              {"Environments", Json{{"Local", local}}}};
}

// The encoder of the debug record escapes the HTML characters, and the two
// line separators that end a script line, as a page that embeds it
// expects; they appear only inside strings.
std::string escapeHTML(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

kx::Result<std::string> absPath(const std::string& p) {
  std::error_code ec;
  auto a = std::filesystem::absolute(p, ec);
  if (ec) return kx::Err(kxerr::New(ec.message()));
  return a.lexically_normal().string();
}

}  // namespace

kinds::EnvList LastOccurrenceWins(const kinds::EnvList& env) {
  std::map<std::string, size_t> last;
  auto nameOf = [](const std::string& e) { return e.substr(0, e.find('=')); };
  for (size_t i = 0; i < env.size(); ++i) last[nameOf(env[i])] = i;
  kinds::EnvList out;
  out.reserve(last.size());
  for (size_t i = 0; i < env.size(); ++i) {
    if (last[nameOf(env[i])] == i) out.push_back(env[i]);
  }
  return out;
}

std::vector<std::string> EnvNames(const kinds::EnvList& env) {
  std::vector<std::string> names;
  names.reserve(env.size());
  for (const auto& e : env) names.push_back(e.substr(0, e.find('=')));
  return names;
}

kx::Result<std::shared_ptr<Controller>> Controller::New(kxlog::Logger logger,
                                                        std::shared_ptr<tracing::TraceTracer> tracer,
                                                        std::shared_ptr<qxapi::Qx> qx, Config config) {
  if (kxerr::Error err = config.R.Validate()) return kx::Err(err);
  // The handlers read both records at every turn: absent ones take their
  // defaults here, once.
  if (!config.Ctl.Shared.Timeouts) config.Ctl.Shared.Timeouts.emplace();
  if (!config.Ctl.Shared.Retry) config.Ctl.Shared.Retry.emplace();
  config.Ctl.LoadDefaults();
  std::shared_ptr<Controller> c(new Controller());
  c->config_ = std::move(config);
  const Config& cf = c->config_;
  c->logger_ = logger.Named("executor");
  c->tracer_ = std::move(tracer);
  c->qx_ = std::move(qx);

  if (c->logger_.Enabled(kxlog::Level::kDebug)) {
    c->logger_.Debug("controller configuration", kxlog::RawJSON("config", c->ConfigJSON()));
  } else {
    const auto& l = cf.R.LocalRunner;
    Json brief{{"TotalCPU", l.Resources.CPU},
               {"TotalRAM", l.Resources.RAM.ApproxString()},
               {"Queues", queuesJSON(l.Queues)},
               {"DefaultQueue", l.DefaultQueueName},
               {"WorkdirCacheOnSuccess", ns(cf.R.WorkdirCacheOnSuccess.value_or(cfg::Duration(0)))},
               {"WorkdirCacheOnFailure", ns(cf.R.WorkdirCacheOnFailure.value_or(cfg::Duration(0)))}};
    c->logger_.Info("controller configuration (to see full config dump, enable debug logging level)",
                    kxlog::RawJSON("config", brief.dump()));
  }

  c->secrets_ = std::make_unique<Secrets>(cf.R.Secrets);
  if (kxerr::Error err = c->secrets_->Reopen()) return kx::Err(kxerr::Wrap(err, "failed to load secrets"));
  const auto& local = cf.R.LocalRunner;
  c->limits_ = compute::NewManager(c->logger_.Named("limits"), local.Resources, local.DefaultQueueName, local.Queues);
  c->exec_ = executor::Executor::New(&c->logger_, cf.Ctl.Shared.Timeouts->Stop, local);
  c->active_tasks_ =
      ActiveTaskMap::Make({}, cf.Ctl.CleanupDelay);
  c->watchSecretUpdates();

  auto packages = absPath(cf.R.PackagesRoot);
  if (!packages) return kx::Err(kxerr::Wrap(packages.error(), "failed to resolve packages root to absolute path"));
  c->packages_abs_path_ = *packages;
  auto storage = absPath(cf.R.WDStorageRoot);
  if (!storage) return kx::Err(kxerr::Wrap(storage.error(), "failed to resolve storage root to absolute path"));
  c->storage_abs_path_ = *storage;
  return c;
}

Controller::~Controller() {
  state_.Stop({});
  watches_.clear();
  std::list<Background> bg;
  {
    std::lock_guard lock(bg_mu_);
    bg.swap(bg_);
  }
  bg.clear();
}

void Controller::goBackground(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::list<Background> finished;
  std::lock_guard lock(bg_mu_);
  // Threads that ended are joined here, so the list stays as long as the
  // work under way.
  for (auto it = bg_.begin(); it != bg_.end();) {
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), bg_, it);
    it = next;
  }
  bg_.push_back({std::jthread([fn = std::move(fn), done] {
                   fn();
                   done->store(true);
                 }),
                 done});
}

void Controller::watchSecretUpdates() {
  for (const std::string& file : secrets_->Files()) {
    auto w = kxio::WatchFileFn(state_.Ctx(), file, std::chrono::seconds(1),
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

void Controller::SetControllerInfo(const qxapi::ControllerInfo& info) {
  std::lock_guard lock(mu_);
  info_ = info;
}

qxapi::ControllerInfo Controller::Info() const {
  std::lock_guard lock(mu_);
  return info_;
}

ctlsdk::BootstrapID Controller::BootstrapID() const {
  std::lock_guard lock(mu_);
  return bootstrap_id_;
}

std::map<std::string, qxapi::NotificationFilter> Controller::Filters() {
  return {
      {"compute-request", filterOf(computeRequestType, true, true)},
      {"compute-allocation", filterOf(computeAllocationType, false, true)},
      {"run-command", filterOf(runCommandV1Type, true, true)},
      {"run-command-v2", filterOf(runCommandV2Type, true, true)},
      {"save-run-env", filterOf(saveRunEnvType, true, true)},
      {"remove-run-env", filterOf(runEnvType, false, true)},
      {"put-asset", filterOf(putAssetType, true, true)},
  };
}

std::vector<qxapi::ResourceSchema> Controller::Schemas() {
  return {kinds::ComputeRequestV1Schema(kRunnerType),   kinds::RunCommandRunnerV1Schema(kRunnerType),
          kinds::RunCommandRunnerV2Schema(kRunnerType), *kinds::PackagePutAssetsToWDV1Schema,
          kinds::SaveRunEnvV1Schema(kRunnerType),       kinds::RunEnvV1Schema(kRunnerType)};
}

qxapi::NotificationsLoopConfig Controller::Handlers() {
  return ctlconfig::NotificationsLoop(
      logger_, *config_.Ctl.Shared.Timeouts, *config_.Ctl.Shared.Retry, Info().SubscriptionID,
      [this](const kxctx::Context& ctx, const qxapi::Notification& n) {
        return processNotification(ctx, n);
      });
}

ctlsdk::RestoreControllerStateConfig Controller::Bootstrap(ctlsdk::BootstrapID bootID) {
  {
    std::lock_guard lock(mu_);
    bootstrap_id_ = bootID;
  }
  const auto& retry = *config_.Ctl.Shared.Retry;
  ctlsdk::RestoreControllerStateConfig c;
  c.ControllerType = Type();
  c.RetryDelay = retry.Delay;
  c.RetryJitter = retry.Jitter;
  c.MaxRetriesForResource = retry.Limit;
  return c;
}

kxerr::Error Controller::Start() {
  if (kxerr::Error err = state_.Start()) {
    logger_.Error("failed to start Runner/Executor module", kxlog::Err(err));
    return kxerr::Wrap(err, "Runner/Executor module");
  }
  exec_->Start();
  return {};
}

void Controller::Stop(kxerr::Error cause) {
  state_.Stop(cause);
  exec_->Stop(std::move(cause));
}

kxerr::Error Controller::Wait(const kxctx::Context& ctx) {
  kxerr::Error err = exec_->Wait(ctx);
  // The saves, removals and copies end within timeouts.stop of the stop:
  // their contexts are cut off then.
  for (;;) {
    std::list<Background> bg;
    {
      std::lock_guard lock(bg_mu_);
      if (bg_.empty()) break;
      bg.swap(bg_);
    }
    bg.clear();
  }
  return err;
}

kxerr::Error Controller::ackUnknown(const kxctx::Context& ctx, const qxapi::Notification& n) {
  auto [rctx, cancel] = requestCtx(ctx);
  auto tx = qx_->NewTx(rctx, "AckUnknownNotification", true);
  kxerr::Error err = tx ? qxapi::AckAndCommit(**tx, &n) : tx.error();
  cancel();
  return err;
}

std::shared_ptr<cancelableTask> Controller::newActiveTask(qxapi::ResourceID id) {
  std::lock_guard lock(*active_tasks_);
  if (active_tasks_->UGet(id).second) return nullptr;
  auto task = std::make_shared<cancelableTask>();
  task->id = id;
  std::tie(task->ctx, task->cancel) = kxctx::WithDelayCause(state_.Ctx(), config_.Ctl.Shared.Timeouts->Stop);
  active_tasks_->USet(id, task);
  return task;
}

void Controller::cancelActiveTask(qxapi::ResourceID id, const kxerr::Error& cause) {
  std::shared_ptr<cancelableTask> task;
  {
    std::lock_guard lock(*active_tasks_);
    auto [t, found] = active_tasks_->UGet(id);
    if (!found) return;
    active_tasks_->UDel(id);
    task = std::move(t);
  }
  // The table is free again before the wait: a task recording its result
  // must never hold up the other requests.
  std::lock_guard lock(task->mu);
  task->cancel(cause);
}

kxerr::Error Controller::processNotification(const kxctx::Context& ctx, const qxapi::Notification& n) {
  const kxlog::Logger logger = logger_.Named("Notification").With(
      qxapi::logfield::Hex("subscription_id", n.SubscriptionID), qxapi::logfield::Hex("event_id", n.EventID),
      kxlog::String("resource_type", n.ResourceType.String()), kxlog::String("resource_id", n.ResourceID.String()),
      tracing::SpanFromCtx(ctx).LogField());
  const qxapi::ResourceType& t = n.ResourceType;
  if (t == computeRequestType) return handleComputeRequestChange(ctx, logger, n.ResourceID, n);
  if (t == computeAllocationType) return handleComputeAllocationNotification(ctx, logger, n.ResourceID, n);
  if (t == runCommandV1Type || t == runCommandV2Type) return processRunCommandEvents(ctx, logger, t, n);
  if (t == saveRunEnvType) return handleSaveRunEnvEvents(ctx, logger, n);
  if (t == runEnvType) return processRunEnvEvents(ctx, logger, n);
  if (t == putAssetType) return processPackagePutAssetChange(ctx, logger, n);
  return ackUnknown(ctx, n);
}

std::string Controller::ConfigJSON() const {
  const cfg::Service& r = config_.R;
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
  return Json{{"Ctl", commonJSON(config_.Ctl)}, {"R", service}}.dump();
}

std::string Controller::DebugInfoJSON() const {
  const qxapi::ControllerInfo info = Info();
  Json keys = Json::array();
  const auto tasks = active_tasks_->Keys();
  for (const auto& k : tasks) keys.push_back(k.String());
  Json j;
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

std::map<std::string, kxhttp::Handler> Controller::DebugHTTPHandlers() {
  return {{"debug", [this](const httplib::Request&, httplib::Response& res) {
             std::string body;
             try {
               body = DebugInfoJSON();
             } catch (const std::exception& e) {
               res.status = 500;
               res.set_content(e.what(), "text/plain");
               return;
             }
             res.set_header("Content-Type", "application/json");
             res.set_content(body, "application/json");
           }}};
}

std::pair<kxctx::Context, kxctx::CancelFunc> Controller::requestCtx(const kxctx::Context& ctx) const {
  return kxctx::WithTimeout(ctx, config_.Ctl.Shared.Timeouts->Request);
}

kxerr::Error Controller::tryAction(const kxctx::Context& ctx,
                                   const std::function<kxerr::Error(const kxctx::Context&, int attempt)>& action) {
  const auto& retry = *config_.Ctl.Shared.Retry;
  qxapi::TryActionOpts o;
  o.Retry = retry.QxRetryOpts();
  return qxapi::TryAction(ctx, o, action);
}

kxerr::Error Controller::processResource(const kxctx::Context& ctx, const std::string& name,
                                         qxapi::ResourceID resourceID, const ResourceAction& action) {
  qxapi::TryTxOpts o;
  o.Retry = config_.Ctl.Shared.Retry->QxRetryOpts();
  o.AttemptTimeout = config_.Ctl.Shared.Timeouts->Request;
  return qxapi::TryTx(ctx, *qx_, o, name, [&](qxapi::Tx& tx, uint64_t txID, int attempt) -> kxerr::Error {
    auto st = kinds::CheckResourceState(tx, resourceID, true, {kinds::AllOutputsAssigned});
    kxerr::Error err = st.err;
    if (!err) {
      if (st.result || !st.resource) return {};
      err = action(tx, txID, attempt, *st.resource);
    }
    if (err) return qxapi::SetErrorToResource(tx, resourceID, err);
    return {};
  });
}

void Controller::reportError(const kxctx::Context& ctx, qxapi::ResourceID resourceID, const kxerr::Error& err) {
  kxerr::Error sendErr = tryAction(ctx, [&](const kxctx::Context& actx, int) -> kxerr::Error {
    auto [rctx, cancel] = requestCtx(actx);
    kxerr::Error e = ctlsdk::ProcessChange(
        rctx, *qx_, logger_, resourceID, nullptr, {},
        [&](const kxctx::Context&, const kxlog::Logger&, qxapi::Tx&, const qxapi::StructuralResource&,
            const qxapi::Notification*) -> ctlsdk::ProcessChangeResult {
          return {{}, qxapi::NewPermanentError(err)};
        });
    cancel();
    return e;
  });
  if (sendErr && !kxerr::Is(sendErr, kxctx::Canceled)) {
    logger_.Error("failed to send error to resource", kxlog::Err(err), kxlog::NamedErr("sendError", sendErr),
                  kxlog::String("resource_id", resourceID.String()));
  }
}

kxerr::Error Controller::createWDResource(qxapi::Tx& tx, const kinds::WorkdirV1& workdirIn,
                                          kinds::WorkdirV1& workdirOut) {
  if (kxerr::Error err = CheckWorkdirLocation(workdirIn.Storage.Location)) return err;
  auto [files, err] = kxfs::ListFiles(WorkdirPath(storage_abs_path_, workdirIn.Storage.Location));
  if (err) return err;
  kinds::WorkdirV1Data data;
  data.Files = std::move(files);
  data.Paths = workdirIn.Paths;
  auto made = kinds::CreateWorkdirV1(tx, data, workdirIn.Storage, workdirIn.hold_id, workdirIn.system_hold_id);
  if (!made) return made.error();
  workdirOut = std::move(*made);
  return {};
}

namespace {
std::shared_ptr<kxafero::BasePathFs> rootedFS(const std::string& root, const std::vector<std::string>& parts) {
  std::filesystem::path p(root);
  for (const auto& part : parts) p /= part;
  return kxafero::NewBasePathFs(kxafero::NewOsFs(), p.string());
}
}  // namespace

std::shared_ptr<kxafero::BasePathFs> Controller::storageFS(const std::vector<std::string>& parts) const {
  return rootedFS(config_.R.WDStorageRoot, parts);
}

std::shared_ptr<kxafero::BasePathFs> Controller::packagesFS(const std::vector<std::string>& parts) const {
  return rootedFS(config_.R.PackagesRoot, parts);
}

void Controller::safeRemoveItem(const kxlog::Logger& logger, kxafero::Fs& fs, std::string_view location) const {
  // The same back-off as the removal of a command's files.
  auto backoff = executor::fileRemoveBackoff();
  if (kxerr::Error err = kxafero::SafeRemoveAll(fs, location, *backoff, 10)) {
    logger.Error("failed to remove item from storage", kxlog::Err(err));
  }
}

kinds::ComputeLimitsInfo Controller::defaultLimits(const std::string& queue, const std::string& user) const {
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

kxerr::Error Controller::checkQueueUsable(const std::string& queue) const {
  if (!limits_->GetQueueConfig(queue).Name.empty()) return {};
  return qxapi::NewPermanentError(kxerr::Newf(
      "queue {:?} is not configured, and neither is the default queue {:?}", queue,
      config_.R.LocalRunner.DefaultQueueName));
}

}  // namespace orvane::runner::execctl
