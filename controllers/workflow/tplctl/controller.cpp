/*
 * Builds the template controller, starts and stops it, brings its work back after a restart and
 * shows its state for debugging. The constructor wires settings, interpreter, execution queue and
 * operations together; BeforeRegister then fills the registries, the restore steps rebuild
 * listeners and compiled templates, and OnStart gives the queue its workers. Compiling and
 * listening are handed to the operations object, which gets the controller back as an argument and
 * reaches shared state through it. On the way down the order matters: listener loops and getters
 * end first, their saved errors are collected, and the queue is waited for last. Settings reach
 * the log and the debug page through one JSON builder that masks endpoint URLs.
 */
#include "controllers/workflow/tplctl/controller_impl.h"

#include "util/kxhttp/message.h"

#include <nlohmann/json.hpp>

#include "controllers/workflow/tplctl/operations.h"
#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/state_checks.h"
#include "qxapi/qxapi/errors.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxnet/kxurl/kxurl.h"
#include "virla/stdlib/json/json.h"

namespace orvane::workflow::tplctl {

using Json = nlohmann::ordered_json;

// Splits the size into base-1024 digits, smallest first, then prints them from the largest down
// and leaves out zero digits. For 3670016 the digits are 0, 512 and 3, which gives "3MiB512KiB";
// 3145728 gives just "3MiB".
std::string sizeInBinaryUnits(int64_t bytes) {
  static constexpr std::string_view kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes <= 0) return "0B";
  std::vector<int64_t> parts;
  // The largest int64_t value yields seven digits, exactly as many as there are units, so the
  // index into kUnits stays in range.
  for (int64_t rest = bytes; rest > 0; rest /= 1024) parts.push_back(rest % 1024);
  std::string out;
  for (size_t i = parts.size(); i-- > 0;) {
    if (parts[i] != 0) out += fmt::format("{}{}", parts[i], kUnits[i]);
  }
  return out;
}

const kxerr::Error ErrTemplateIsTooLarge = qxapi::NewPermanentError(kxerr::New(
    "workflow pack is too large.\n"
    "  Workflows are tiny scripts executed in server context to help Orvane Blocks work faster.\n"
    "  They shape arguments of commands to run, command ordering, execution pipelines, and other "
    "common things.\n"
    "  It is not possible to load large portions of .virla code into Orvane by design.\n"
    "  Current size limit for single workflow pack is " +
    sizeInBinaryUnits(kMaxTemplatePackSize)));

// Covers the gap between the two limits: a pack of 3400000 bytes passes the download limit of
// 3670016 but exceeds the 3145728 the core keeps. The exact byte count is printed, so that a pack
// just over the limit does not read as equal to it.
kxerr::Error ErrTemplateIsTooLargeForCore(int64_t size) {
  return qxapi::NewPermanentError(kxerr::Newf(
      "workflow pack is too large for the Orvane core.\n"
      "  The pack has {} bytes, but the core keeps at most {} of data in one resource, and the "
      "pack is kept as one resource.\n"
      "  Loading it again will not help: the workflow pack must be made smaller.",
      size, sizeInBinaryUnits(kMaxCoreResourceDataSize)));
}

kxerr::Error ErrTemplateLoadFailed(const kxerr::Error& cause) {
  return qxapi::NewPermanentError(kxerr::Newf(
      "failed to load workflow pack: {}\n Try again later.\n If this does not help, ask your IT "
      "support team "
      "about the error or search in internet about common ways to resolve this problem.",
      cause));
}

kxerr::Error ErrTemplateConvertFailed(const kxerr::Error& cause) {
  return qxapi::NewPermanentError(
      kxerr::Newf("failed to read and parse workflow pack: {}\n The workflow pack has unknown "
                  "format or is corrupted.\n "
                  "This problem will most probably not get resolved automatically, as the problem "
                  "is in the data itself. If "
                  "new attempts to load the workflow do not help, ask your IT support team about "
                  "the error or reach the "
                  "developer of the blck.",
                  cause));
}

kxerr::Error ErrTemplateMaterializeFailed(const kxerr::Error& cause) {
  return qxapi::NewPermanentError(
      kxerr::Newf("failed to prepare workflow in Orvane for usage: {}\n The workflow pack has "
                  "valid format, but Orvane failed "
                  "to initialize it for Block.\n Try again later.\n If this does not help, ask "
                  "your IT support team about the "
                  "error or search in internet about common ways to resolve this problem.",
                  cause));
}

// Takes negative steps too, as Done does. The lock is released before the notification, so a woken
// waiter does not run straight into a held mutex.
void WaitCounter::Add(int n) {
  {
    std::lock_guard lk(mu_);
    count_ += n;
  }
  cv_.notify_all();
}

// Returns at once if nothing was ever added. The condition is tested under the lock, so neither a
// spurious wakeup nor a notification sent just before the wait can mislead it.
void WaitCounter::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return count_ <= 0; });
}

namespace {

// Durations appear in the JSON as plain nanosecond counts: 2 seconds becomes 2000000000.
int64_t ns(std::chrono::nanoseconds d) { return d.count(); }

// An unset option shows as null, which keeps "not configured" apart from an explicit false or 0.
template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// A text that is no URL shows nothing of itself: it may be all secret.
std::string redactedURL(const std::string& raw) {
  if (raw.empty()) return raw;
  auto u = kxnet::kxurl::Parse(raw);
  if (!u) return "***";
  // Works on a copy and replaces whole parts: the user name becomes "***" and the password is
  // dropped, while host and path stay readable.
  kxnet::kxurl::URL shown = *u;
  if (shown.user) shown.user = kxnet::kxurl::UserInfo{"***", "", false};
  // A URL that ends in a bare question mark is masked like one with a real query, so the output
  // does not tell the two apart.
  if (!shown.raw_query.empty() || shown.force_query) {
    shown.raw_query = "***";
    shown.force_query = false;
  }
  return shown.String();
}

// Builds the one JSON form of the settings, used by both the log and the debug page; a new setting
// that may hold a secret has to be masked here. The ordered JSON type keeps keys in the order they
// are assigned. A braced list of pairs that each start with a string becomes an object, not an
// array.
Json configValue(const cfg::Config& c) {
  Json common;
  common["OrvaneAddr"] = c.common.OrvaneAddr;
  if (c.common.Timeouts) {
    const auto& t = *c.common.Timeouts;
    common["Timeouts"] =
        Json{{"Init", ns(t.Init)}, {"Stop", ns(t.Stop)}, {"Request", ns(t.Request)}};
  } else {
    common["Timeouts"] = nullptr;
  }
  if (c.common.Retry) {
    const auto& r = *c.common.Retry;
    common["Retry"] = Json{{"Limit", r.Limit}, {"Delay", ns(r.Delay)}, {"Jitter", r.Jitter}};
  } else {
    common["Retry"] = nullptr;
  }
  const auto& s = c.service;
  Json registries = Json::array();
  // The array is created explicitly, so a configuration without registries shows [] and not null.
  for (const auto& r : s.TemplateRegistries) {
    Json endpoints = Json::array();
    for (const auto& e : r.Endpoints) {
      endpoints.push_back(
          Json{{"LocalPath", e.LocalPath}, {"URL", redactedURL(e.URL)}, {"Type", e.Type}});
    }
    registries.push_back(Json{{"Name", r.Name}, {"Endpoints", endpoints}});
  }
  const auto& f = s.Features;
  Json j;
  j["Common"] = common;
  j["UseGA"] = s.UseGA;
  j["TemplateRegistries"] = registries;
  j["Runners"] = s.Runners;
  j["WorkflowPackCacheTime"] =
      s.WorkflowPackCacheTime ? Json(ns(*s.WorkflowPackCacheTime)) : Json(nullptr);
  j["CompiledTemplatesCacheSize"] = opt(s.CompiledTemplatesCacheSize);
  j["ScriptContextMetadataKey"] = s.ScriptContextMetadataKey;
  j["MaxConcurrency"] = s.MaxConcurrency;
  j["Features"] = Json{{"PureFutureFields", opt(f.PureFutureFields)},
                       {"CommandExpressions", opt(f.CommandExpressions)},
                       {"WorkdirLimits", opt(f.WorkdirLimits)},
                       {"FullFeaturedAPI", opt(f.FullFeaturedAPI)},
                       {"ServiceFields", opt(f.ServiceFields)}};
  j["LogConflictStatistics"] = opt(s.LogConflictStatistics);
  j["EnableExpensiveAssertions"] = opt(s.EnableExpensiveAssertions);
  return j;
}

// Copies what the interpreter needs out of the settings. An unset choice for expensive assertions
// counts as off.
lang::Settings interpreterSettings(const kxlog::Logger& logger, const cfg::Config& c) {
  lang::Settings s;
  s.Logger = logger;
  const auto& flags = c.service.Features.ToMap();
  s.FeatureFlags = std::unordered_map<std::string, bool>(flags.begin(), flags.end());
  s.Runners = c.service.Runners;
  s.ScriptContextMetadataKey = c.service.ScriptContextMetadataKey;
  s.EnableExpensiveAssertions = c.service.EnableExpensiveAssertions.value_or(false);
  return s;
}

// The worker count is left at 0 here and set by OnStart, so the queue can exist, and be stopped,
// before the controller starts. Tasks are taken in the order they were queued, and the stop mode
// discards those still waiting.
std::unique_ptr<queue::Queue> newExecutionQueue(const kxlog::Logger& logger) {
  queue::Settings qs;
  qs.Logger = logger;
  qs.Name = std::string(kExecutionQueueName);
  qs.Concurrency = 0;
  qs.StopMode = queue::DiscardTasksOnStop;
  qs.ProcessingMode = queue::ProcessFIFO;
  return queue::New(std::move(qs));
}

}  // namespace

std::string configJSON(const cfg::Config& c) { return configValue(c).dump(); }

// Returns a reference, so the passed settings must outlive its use. The fallback is static for the
// same reason: a temporary would be gone by the time the caller reads it.
const ctlconfig::RetrySettings& retryOf(const cfg::Config& c) {
  static const ctlconfig::RetrySettings kNone{};
  return c.common.Retry ? *c.common.Retry : kNone;
}

const ctlconfig::TimeoutSettings& timeoutsOf(const cfg::Config& c) {
  static const ctlconfig::TimeoutSettings kNone{};
  return c.common.Timeouts ? *c.common.Timeouts : kNone;
}


// The base is built before any member, so its options are made from copies of the settings, and
// only then are the originals moved into cfg_. Members follow in the order of their declaration:
// the interpreter and the default operations read cfg_, which by then holds the settings, never
// the emptied config. The stop callback keeps a bare pointer to the queue, so its registration
// must be released before the queue is destroyed.
TemplateController::TemplateController(const ctlsdk::ControllerEnv& env, Config config)
    : ctlsdk::BaseController([&] {
        // Absent common records stand for zero values here, not for the
        // shared defaults.
        const cfg::Config c{config.common, config.service};
        ctlsdk::BaseOptions o = ctlsdk::OptionsOf(env, std::string(kControllerType), env.Logger, timeoutsOf(c),
                                                  retryOf(c));
        // One more than the number of renders allowed in flight: with 63 unacknowledged renders at
        // the head of a read, the 64th place can still hold another notification.
        o.loop_batch_size = kMainLoopBatchSize;
        return o;
      }()),
      cfg_{std::move(config.common), std::move(config.service)},
      qx_(env.Client),
      logger_(BaseController::Logger()),
      notify_loops_errors_(ring::New(std::vector<kxerr::Error>(kNotifyLoopsErrorsSlots), 0)),
      executor_(lang::NewInterpreter(interpreterSettings(logger_, cfg_))),
      execution_queue_(newExecutionQueue(logger_)),
      ops_(config.ops ? std::move(config.ops) : newTemplateOperations(cfg_)),
      queue_stop_(Ctx().OnDone([q = execution_queue_.get()] { q->Stop(); })) {
  addRoutes();
}

TemplateController::~TemplateController() {
  // A controller dropped without a stop must not leave the stop waiting.
  Shutdown();
  execution_queue_->Stop();
  // Members go in reverse order, the operations before the queue. Without this wait a worker could
  // still be running a task that uses operations already destroyed.
  execution_queue_->WaitWorkers();
}

kx::Result<std::shared_ptr<ctlsdk::IBasicController>> New(const ctlsdk::ControllerEnv& env, Config config) {
  // The logger is renamed on a copy, so the caller's environment stays as it was.
  ctlsdk::ControllerEnv named = env;
  named.Logger = env.Logger.Named("ctrl");
  // The operations may be null here; the constructor then makes the default ones.
  return std::shared_ptr<ctlsdk::IBasicController>(
      NewController(named, {std::move(config.common), std::move(config.service)}, std::move(config.ops)));
}

std::shared_ptr<TemplateController> NewController(const ctlsdk::ControllerEnv& env, cfg::Config settings,
                                                  std::shared_ptr<TemplateOperations> ops) {
  return std::make_shared<TemplateController>(
      env, Config{std::move(settings.common), std::move(settings.service), std::move(ops)});
}

// Gives null for an unknown name, so callers must test the result. It takes no lock, which holds
// only as long as the map is not changed after start-up.
std::shared_ptr<tplloader::Registry> TemplateController::Registry(const std::string& name) const {
  auto it = registries_.find(name);
  return it == registries_.end() ? nullptr : it->second;
}

// Builds all registries in a local map and moves it into place only when each one succeeded. If
// the third of three fails, the first two are dropped with the local map. Of two entries with the
// same name, the later one wins.
kxerr::Error TemplateController::BeforeRegister(const kxctx::Context&) {
  std::map<std::string, std::shared_ptr<tplloader::Registry>> built;
  for (const auto& r : cfg_.service.TemplateRegistries) {
    auto reg = tplloader::NewRegistry(r, logger_);
    if (!reg)
      return kxerr::Wrapf(reg.error(), "failed to init template registry {}", kxfmt::Q{r.Name});
    built[r.Name] = std::move(*reg);
  }
  registries_ = std::move(built);
  return {};
}

kxerr::Error TemplateController::StartRefused(const kxerr::Error& err) {
  logger_.Error("failed to start Workflow", kxlog::Err(err));
  return kxerr::Wrap(kxerr::Wrap(err, "Workflow"), "cannot start Workflow controller");
}

// The settings are logged first, so they are on record even if setting the workers fails.
kxerr::Error TemplateController::OnStart() {
  logger_.Debug("controller configuration", kxlog::RawJSON("config", configJSON(cfg_)));
  // A configured concurrency of 0 means one worker; with none, queued evaluations would never run.
  const uint64_t workers = cfg_.service.MaxConcurrency == 0 ? 1 : cfg_.service.MaxConcurrency;
  if (auto err = execution_queue_->SetWorkers(static_cast<int64_t>(workers))) {
    return kxerr::Wrap(kxerr::Wrap(err, "failed to set workflow concurrency"), "cannot start Workflow controller");
  }
  startupReport();
  return {};
}

void TemplateController::startupReport() {
  const auto& flags = cfg_.service.Features.ToMap();
  logger_.Debug("Workflow Controller info",
                kxlog::ObjectFunc("Workflow features",
                                  [&](kxlog::ObjectEncoder& enc) {
                                    for (const auto& [name, on] : flags) enc.AddBool(name, on);
                                    return kxerr::Error();
                                  }),
                kxlog::Strings("Runners available", cfg_.service.Runners), kxlog::LogToCLI);
}

// Waits in a fixed order and does not stop the queue itself: the callback registered in the
// constructor does that once the controller's context ends.
kxerr::Error TemplateController::OnStop(const kxerr::Error& cause) {
  if (cause) {
    logger_.Info("stopping template controller", kxlog::NamedErr("cause", cause));
  } else {
    logger_.Info("stopping template controller");
  }
  logger_.Info("waiting for active listeners to stop");
  active_template_listeners_wg_.Wait();
  logger_.Info("waiting for active template getters to stop");
  active_getters_wg_.Wait();
  std::vector<kxerr::Error> held;
  // Read only after both waits, so errors that loops saved while ending are included. Unused slots
  // of the ring hold empty errors and are skipped.
  for (auto& e : notify_loops_errors_.ReadAll()) {
    if (e) held.push_back(e);
  }
  // The joined errors are logged here because a failed wait for the queue returns its own error in
  // their place.
  kxerr::Error joined = kxerr::JoinList(held);
  if (joined)
    logger_.Error("some of render template notification loops stopped with errors",
                  kxlog::Err(joined));
  // The background context is used on purpose: the controller's own has ended by the time it stops
  // and would cut the wait short.
  if (auto err = execution_queue_->Wait(kxctx::Context::Background())) {
    return kxerr::Wrap(err, "cannot wait for execution queue termination");
  }
  return joined;
}

// Prefers the reason the context ended over the general error of the wait, which is used only when
// no cause was recorded.
kxerr::Error TemplateController::WaitGivenUp(const kxctx::Context& ctx, const kxerr::Error& err) {
  return kxerr::Wrap(ctx.Cause() ? ctx.Cause() : err, "cannot wait for execution queue termination");
}

// Loops that end without an error are not stored; otherwise ten of them would push every real
// failure out of the ring.
void TemplateController::saveError(const kxerr::Error& err) {
  if (err) notify_loops_errors_.SetNext(err);
}

ctlsdk::RestoreControllerStateConfig TemplateController::RestoreConfig(ctlsdk::BootstrapID) {
  ctlsdk::RestoreControllerStateConfig rc = RetriedRestore();
  // Turns a member function into the callback form the restore pass expects. The callback holds
  // this, so the controller must outlive the returned configuration.
  auto step = [this](auto method) {
    return
        [this, method](const kxctx::Context& ctx, qxapi::Qx& client, ctlsdk::BootstrapID bootID,
                       qxapi::Tx& tx, qxapi::ResourceID id, const qxapi::ResourceInfo& resource) {
          return (this->*method)(ctx, client, bootID, tx, id, resource);
        };
  };
  rc.Restore.push_back(ctlsdk::RestoreResourcesConfig{
      .Type = kinds::EphRenderTemplateV1Type,
      .Process = step(&TemplateController::restoreTemplateListener)});
  rc.Restore.push_back(
      ctlsdk::RestoreResourcesConfig{.Type = kinds::VirlaTemplateV1Type,
                                     .Process = step(&TemplateController::restoreVirlaTemplate)});
  return rc;
}

// Starts listening again for an ephemeral template whose subscription was already set before the
// restart. A failed state check is returned as an error, while a resource that does not meet the
// check is skipped as normal.
kxerr::Error TemplateController::restoreTemplateListener(const kxctx::Context&, qxapi::Qx&,
                                                         ctlsdk::BootstrapID, qxapi::Tx& tx,
                                                         qxapi::ResourceID id,
                                                         const qxapi::ResourceInfo&) {
  auto check = kinds::CheckResourceState(tx, id, false, {kinds::FieldHasValue("subscription")});
  if (check.err) {
    logger_.Error("failed to check ephemeral template resource state",
                  kxlog::Stringer("resource_id", id), kxlog::Err(check.err));
    return kxerr::Wrap(check.err, "failed to restore template listeners");
  }
  if (!check.result || !check.resource) {
    logger_.Debug("ephemeral template resource was skipped in init",
                  kxlog::Stringer("resource_id", id));
    return {};
  }
  auto field = check.resource->GetField("subscription");
  if (!field || !(*field)->HasValue()) {
    // Set, but to an error: there is no subscription to listen on.
    logger_.Debug("ephemeral template resource was skipped in init",
                  kxlog::Stringer("resource_id", id));
    return {};
  }
  ops_->startListenTemplate(*this, (*field)->Value, id);
  logger_.Debug("ephemeral template listener was restored", kxlog::Stringer("resource_id", id));
  return {};
}

// Compiles a stored template again. Resources that are not ready or have errors are passed over,
// and a failed compilation is only logged, so one broken template does not fail the restore.
kxerr::Error TemplateController::restoreVirlaTemplate(const kxctx::Context&, qxapi::Qx&,
                                                      ctlsdk::BootstrapID, qxapi::Tx& tx,
                                                      qxapi::ResourceID id,
                                                      const qxapi::ResourceInfo& resource) {
  if (!resource.ResourceReady) {
    logger_.Warn("virla template resource bootstap skipped (not ready)",
                 kxlog::Stringer("resource_id", id));
    return {};
  }
  if (resource.HasErrors) {
    logger_.Warn("virla template resource bootstap skipped (has errors)",
                 kxlog::Stringer("resource_id", id));
    return {};
  }
  lang::RuntimeContext rctx;
  // The transaction belongs to the caller; the pointer is good only for this call and must not be
  // kept by the compilation.
  rctx.Tx = &tx;
  if (auto err = ops_->compileTemplate(*this, id, &resource, rctx)) {
    logger_.Error("virla template resource bootstap failed", kxlog::Stringer("resource_id", id),
                  kxlog::Err(err));
  } else {
    logger_.Debug("virla template resource bootstap done", kxlog::Stringer("resource_id", id));
  }
  return {};
}

// Each part is read on its own, with no lock over all of them, so counts may be from slightly
// different moments. The settings are copied unmasked: anything that shows them must go through
// configValue.
DebugInfo TemplateController::GetDebugInfo() {
  DebugInfo d;
  d.active_listeners = active_template_listeners_.Len();
  d.active_getters = active_getters_.Len();
  d.Config = cfg_;
  d.execution_queue = execution_queue_->DebugInfo();
  d.virla_cache = ops_->cacheInfo(*this);
  d.Info = Info();
  for (auto& e : notify_loops_errors_.ReadAll()) {
    if (e) d.notify_loops_errors.emplace_back(e.Text());
  }
  return d;
}

// The handler holds this and must not be called once the controller is gone.
std::map<std::string, kxhttp::Handler> TemplateController::DebugHTTPHandlers() {
  return {{"debug", [this](const kxhttp::Request& req, kxhttp::Response& resp) {
             DebugInfoHandler(req, resp);
           }}};
}

// Builds the whole body before touching the response, so a failure gives a plain 500 and never
// half a document.
void TemplateController::DebugInfoHandler(const kxhttp::Request&, kxhttp::Response& resp) {
  auto d = GetDebugInfo();
  std::string body;
  try {
    const auto& q = d.execution_queue;
    Json j;
    j["ActiveListeners"] = d.active_listeners;
    j["ActiveGetters"] = d.active_getters;
    j["Config"] = configValue(d.Config);
    j["ExecutionQueue"] = Json{{"Name", q.Name},
                               {"TasksCount", q.TasksCount},
                               {"TaskNames", q.TaskNames},
                               {"StopMode", q.StopMode},
                               {"WorkerCount", q.WorkerCount}};
    j["VirlaCache"] = Json{{"Items", d.virla_cache.items}, {"Size", d.virla_cache.Size}};
    j["Info"] =
        Json{{"Type", d.Info.Type}, {"ID", d.Info.ID}, {"SubscriptionID", d.Info.SubscriptionID}};
    j["NotifyLoopsErrors"] = d.notify_loops_errors;
    // Dumping throws when a string, such as an error text, is not valid UTF-8; the catch below
    // turns that into the 500 answer.
    body = virla::stdlib::json::HTMLEscape(j.dump()) + "\n";
  } catch (const nlohmann::json::exception& e) {
    resp.status = 500;
    resp.set_content(e.what(), "text/plain; charset=utf-8");
    return;
  }
  resp.status = 200;
  resp.set_header("Content-Type", "application/json");
  resp.set_content(body, "application/json");
}

}  // namespace orvane::workflow::tplctl
