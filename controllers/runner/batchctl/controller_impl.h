// The batch runner's class, for the package's own files and tests; its users
// go through controller.h. It is the local executor's twin
// (execctl::RunnerCore holds what they share); in place of the executor it
// holds a batch driver and the batch process index. It has no run
// environments and no assets.
//
// Thread safety: as the local executor's. The driver and the index guard
// themselves; the jobs' watcher threads call the recording.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "controllers/runner/batchctl/controller.h"
#include "controllers/runner/execctl/core.h"
#include "controllers/runner/jobs/manager.h"
#include "util/kxfail/kxfail.h"

namespace orvane::runner::batchctl {

// Fails the ready transaction right after the process was registered, as a
// failed commit would.
inline constexpr std::string_view kFailAfterRegisterName = "runner/batchctl/afterRegisterProcess";
inline const kxfail::Point kFailAfterRegister{kFailAfterRegisterName};

class Controller final : public execctl::RunnerCore,
                         public ctlsdk::IDebugHandlersController,
                         public ctlsdk::IBeforeRegister {
 public:
  // The settings are validated again; their failure is returned unchanged.
  static kx::Result<std::shared_ptr<Controller>> New(const ctlsdk::ControllerEnv& env, Config config);
  ~Controller() override;

  std::vector<qxapi::ResourceSchema> Schemas() override;
  std::map<std::string, kxhttp::Handler> DebugHTTPHandlers() override;
  // The directory checks and, when asked for, the driver's self-check.
  [[nodiscard]] kxerr::Error BeforeRegister(const kxctx::Context& ctx) override;

  std::string DebugInfoJSON() const;
  // Secrets hidden, command environments by their names only.
  std::string ConfigJSON() const;
  jobs::Manager& Jobs() { return *jobs_; }

  // restore: the restore at start, which looks for the job first.
  [[nodiscard]] kxerr::Error processRunCommandReady(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                    const qxapi::ResourceType& desired, qxapi::ResourceID id,
                                                    const qxapi::Notification* n, bool restore);
  [[nodiscard]] kxerr::Error processRunCommandCancel(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                     const qxapi::ResourceType& desired, const qxapi::Notification& n);

  const qxapi::ResourceType runCommandV2Type = kinds::RunCommandRunnerV2Type(kRunnerType);

 private:
  Controller(const ctlsdk::ControllerEnv& env, const cfg::Config& config);
  // This runner's own routes by type; called once by the constructor.
  void addRoutes();
  ctlsdk::RestoreControllerStateConfig RestoreConfig(ctlsdk::BootstrapID bootID) override;
  // The jobs' start.
  [[nodiscard]] kxerr::Error OnStart() override;
  // Stops the jobs and waits for them, the background work and the driver.
  [[nodiscard]] kxerr::Error OnStop(const kxerr::Error& cause) override;
  struct Prepared {
    kinds::RunCommandRunnerV1or2 rc;
    std::string cmd;
    std::vector<std::string> args;
    jobs::RunOptions opts;
  };
  // Inside the ready transaction; a permanent error for what the client
  // got wrong.
  kxerr::Error prepareCommandRun(qxapi::Tx& tx, const kxlog::Logger& logger, const qxapi::StructuralResource& r,
                                 Prepared& out);
  void onCommandFinish(const kxctx::Context& ctx, const kxlog::Logger& logger, const kinds::RunCommandRunnerV1or2& rc,
                       const jobs::ExecutionResult& result);

  std::shared_ptr<Driver> driver_;
  std::unique_ptr<jobs::Manager> jobs_;
};

}  // namespace orvane::runner::batchctl
