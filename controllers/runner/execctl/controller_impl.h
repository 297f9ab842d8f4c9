// The local executor's class, for the package's own files and tests; its
// users go through controller.h. This header also carries the operations its
// handlers share (request time-outs, retries, error reporting,
// working-directory resources).
//
// Thread safety: the framework calls SetControllerInfo and Bootstrap before
// notifications flow; afterwards the fields are fixed but for the
// registration record (under mu_). Notification handlers run on the loop's
// thread; the compute planner is touched only there (and by the restore
// before the loop). Finish callbacks of commands run on their watcher
// threads and only open transactions of their own. Stop and Wait may come
// from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controllers/runner/execctl/controller.h"
#include "controllers/runner/execctl/core.h"
#include "controllers/runner/execctl/executor/command.h"
#include "controllers/runner/execctl/secrets.h"
#include "controllers/shared/ctlsdk/controller.h"
#include "controllers/shared/ctlsdk/process.h"
#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/compute.h"
#include "qxapi/kinds/packages.h"
#include "qxapi/kinds/runcmd.h"
#include "qxapi/kinds/runenv.h"
#include "qxapi/kinds/workdir.h"
#include "qxapi/qxapi/client.h"
#include "util/kxio/reopen.h"
#include "util/kxmaps/del_delay.h"
#include "util/service/state.h"

namespace orvane::kxafero {
class Fs;
class BasePathFs;
}  // namespace orvane::kxafero

namespace orvane::ctlsdk::compute {
class Manager;
class Quota;
}  // namespace orvane::ctlsdk::compute

namespace orvane::runner::execctl {

namespace executor {
class Executor;
}

// One background task of the run-environment saves and the asset copies.
struct cancelableTask {
  qxapi::ResourceID id;
  std::mutex mu;
  kxctx::Context ctx;
  kxctx::CancelCauseFunc cancel;
};

class Controller final : public RunnerCore,
                         public ctlsdk::IDebugHandlersController,
                         public ctlsdk::IBeforeRegister {
 public:
  // The settings are validated again; their failure is returned unchanged.
  static kx::Result<std::shared_ptr<Controller>> New(const ctlsdk::ControllerEnv& env, Config config);
  ~Controller() override;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  std::vector<qxapi::ResourceSchema> Schemas() override;
  std::map<std::string, kxhttp::Handler> DebugHTTPHandlers() override;
  // The directory checks; their failure stops the registration.
  [[nodiscard]] kxerr::Error BeforeRegister(const kxctx::Context& ctx) override;

  // The debug record as JSON (keys in their fixed order).
  std::string DebugInfoJSON() const;
  // The configuration as the debug record and the debug-level record show
  // it: secrets hidden, command environments by their names only.
  std::string ConfigJSON() const;

  using ActiveTaskMap = kxmaps::DelDelay<qxapi::ResourceID, std::shared_ptr<cancelableTask>>;
  // The background tasks of the run-environment saves and the asset copies;
  // a deleted entry stays found for cleanupDelay.
  const std::shared_ptr<ActiveTaskMap>& ActiveTasks() const { return active_tasks_; }

  // ---- Run commands.
  // The routes of a run command's deletion and readiness.
  ctlsdk::Dispatcher::NotificationFn runCommandDeleted(const qxapi::ResourceType& desired);
  ctlsdk::Dispatcher::NotificationFn runCommandReady(const qxapi::ResourceType& desired);
  // Also the restore's entry, without a notification: it then prunes the
  // working directory back to its recorded files before the command runs.
  [[nodiscard]] kxerr::Error processRunCommandReady(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                    const qxapi::ResourceType& desired, qxapi::ResourceID id,
                                                    const qxapi::Notification* n);
  [[nodiscard]] kxerr::Error handleRunCommandCancel(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                    const qxapi::ResourceType& desired, const qxapi::Notification& n);

  // ---- Run environments.
  [[nodiscard]] kxerr::Error processSaveRunEnvReady(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                    const qxapi::Notification& n);
  void saveRunEnvironment(const kxlog::Logger& logger, const std::shared_ptr<cancelableTask>& task,
                          const kinds::SaveRunEnvV1& request);
  [[nodiscard]] kxerr::Error processSaveRunEnvCancel(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                     const qxapi::Notification& n);
  [[nodiscard]] kxerr::Error handleRunEnvDelete(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                qxapi::ResourceID runEnvID, const qxapi::Notification& n);

  // ---- Assets put into working directories.
  // A put-assets request's deletion and readiness (routed in the
  // constructor; see the route's unexpected event).
  [[nodiscard]] kxerr::Error processPackagePutAssetDeleted(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                           const qxapi::Notification& n);
  [[nodiscard]] kxerr::Error processPackagePutAssetReady(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                         const qxapi::Notification& n);
  void copyAssets(const kxlog::Logger& logger, const std::shared_ptr<cancelableTask>& task,
                  const kinds::PackagePutAssetsToWDV1& request);

  // ---- Shared operations of the handlers.
  using ResourceAction =
      std::function<kxerr::Error(qxapi::Tx& tx, uint64_t txID, int attempt, const qxapi::StructuralResource& r)>;
  [[nodiscard]] kxerr::Error processResource(const kxctx::Context& ctx, const std::string& name,
                                             qxapi::ResourceID resourceID, const ResourceAction& action);
  void reportError(const kxctx::Context& ctx, qxapi::ResourceID resourceID, const kxerr::Error& err);
  // A new working directory holding every file below workdirIn's place, with
  // workdirIn's paths, holds and storage. The place is checked first.
  [[nodiscard]] kxerr::Error createWDResource(qxapi::Tx& tx, const kinds::WorkdirV1& workdirIn,
                                              kinds::WorkdirV1& workdirOut);

  // Read-write views of the operating system's files confined to the
  // configured root (not made absolute) joined with parts.
  std::shared_ptr<kxafero::BasePathFs> storageFS(const std::vector<std::string>& parts = {}) const;
  std::shared_ptr<kxafero::BasePathFs> packagesFS(const std::vector<std::string>& parts = {}) const;
  // Removes location recursively on fs; a failure is logged.
  void safeRemoveItem(const kxlog::Logger& logger, kxafero::Fs& fs, std::string_view location) const;

  // A task for id entered in the active-task table, or null when the table
  // holds one already (running, or ended less than cleanupDelay ago).
  std::shared_ptr<cancelableTask> newActiveTask(qxapi::ResourceID id);
  // Cancels id's task with cause, once any result it is recording has been
  // written; nothing when the table holds no task for id.
  void cancelActiveTask(qxapi::ResourceID id, const kxerr::Error& cause);

 private:
  Controller(const ctlsdk::ControllerEnv& env, const Config& config);
  // This runner's own routes by type; called once by the constructor.
  void addRoutes();
  ctlsdk::RestoreControllerStateConfig RestoreConfig(ctlsdk::BootstrapID bootID) override;
  // The executor's start.
  [[nodiscard]] kxerr::Error OnStart() override;
  // Stops the executor and waits for it and for the background work.
  [[nodiscard]] kxerr::Error OnStop(const kxerr::Error& cause) override;

  struct RunDone {
    kinds::RunCommandRunnerV1or2 rc;
    kxlog::Logger logger;
  };
  void onCommandFinish(const kxctx::Context& cmdCtx, const RunDone& done, const executor::ExecutionResult& result);
  void pruneWorkdir(const kxlog::Logger& logger, const std::string& dir, const kinds::WorkdirV1& wd);
  kinds::EnvList composeEnv(kinds::RunCommandRunnerV1or2& rc, const SecretsMap& secrets,
                            const kinds::ComputeLimitsInfo* limits, kxerr::Error& err) const;

  std::unique_ptr<executor::Executor> exec_;
  std::shared_ptr<ActiveTaskMap> active_tasks_;

 public:
  const qxapi::ResourceType runCommandV1Type = kinds::RunCommandRunnerV1Type(kRunnerType);
  const qxapi::ResourceType runCommandV2Type = kinds::RunCommandRunnerV2Type(kRunnerType);
  const qxapi::ResourceType saveRunEnvType = kinds::SaveRunEnvV1Type(kRunnerType);
  const qxapi::ResourceType runEnvType = kinds::RunEnvV1Type(kRunnerType);
  const qxapi::ResourceType putAssetType = kinds::PackagePutAssetsToWDV1Type;
};

}  // namespace orvane::runner::execctl
