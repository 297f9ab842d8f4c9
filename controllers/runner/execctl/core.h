// What the two runners, the local executor and the batch runner, do alike:
// their settings and roots, the secrets store and its watchers, the compute
// planner with the compute-request and allocation handling, the recording
// of a run command's outcome, the directory checks before registration and
// the accounting of existing allocations at a restore. Each runner is a
// RunnerCore of its own runner type.
//
// Thread safety: the framework sets the registration record and the restore
// mark before notifications flow (the base's). The compute planner is used
// only from the notification handling and the restore. Recordings run on
// the runs' own threads in transactions of their own.
#pragma once

#include <chrono>
#include <atomic>
#include <functional>
#include <list>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "controllers/runner/cfg/config.h"
#include "controllers/runner/execctl/secrets.h"
#include "controllers/runner/jobs/threads.h"
#include "controllers/shared/ctlsdk/base.h"
#include "controllers/shared/ctlsdk/process.h"
#include "controllers/shared/ctlsdk/restore.h"
#include "qxapi/kinds/compute.h"
#include "qxapi/kinds/runcmd.h"
#include "qxapi/qxapi/client.h"
#include "util/kxhttp/kxhttp.h"
#include "util/kxio/reopen.h"
#include "util/tracing/tracing.h"
#include "util/service/state.h"

namespace orvane::ctlsdk::compute {
class Manager;
class Quota;
}  // namespace orvane::ctlsdk::compute

namespace orvane::runner::execctl {

// The runner section as the server reads it.
using Config = cfg::Config;

// A run's outcome as the recording sees it, whatever ran it.
struct RunOutcome {
  std::string cmd;
  kxerr::Error start_err;
  bool has_state = false;  // the run has an end state
  bool exited = false;
  bool success = false;
  int exitCode = -1;
  std::vector<std::string> last_lines;  // oldest first
};

// Whether a run with options o succeeded.
bool RunSucceeded(const kinds::RunCommandOptionsV1& o, const RunOutcome& r);
// The error recorded for a run that failed.
kxerr::Error RunFailureMessage(const RunOutcome& r);

// Each name once, at its last occurrence: a later entry of a name replaces
// every earlier one (the C library's lookup would find the first).
kinds::EnvList LastOccurrenceWins(const kinds::EnvList& env);

// The names of an environment list, values left out.
std::vector<std::string> EnvNames(const kinds::EnvList& env);

class RunnerCore : public ctlsdk::BaseController {
 public:
  ~RunnerCore() override;
  RunnerCore(const RunnerCore&) = delete;
  RunnerCore& operator=(const RunnerCore&) = delete;

  const std::string& StorageAbsPath() const { return storage_abs_path_; }
  const std::string& PackagesAbsPath() const { return packages_abs_path_; }
  ctlsdk::compute::Manager& Limits() { return *limits_; }
  Secrets& SecretsStore() { return *secrets_; }

  // ---- Compute requests and allocations.
  // A notification of a compute type that no event route takes: logged
  // and acknowledged under the request time limit.
  [[nodiscard]] kxerr::Error ackUnhandledEvent(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                               const qxapi::Notification& n);
  [[nodiscard]] kxerr::Error processComputeRequestReady(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                        qxapi::ResourceID requestID, const qxapi::Notification* n);
  [[nodiscard]] kxerr::Error processComputeRequestDeleted(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                          qxapi::ResourceID requestID, const qxapi::Notification& n);
  [[nodiscard]] kxerr::Error processComputeAllocationDeleted(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                             qxapi::ResourceID allocationID,
                                                             const qxapi::Notification& n);

  // ---- Shared operations of the handlers.
  std::pair<kxctx::Context, kxctx::CancelFunc> requestCtx(const kxctx::Context& ctx) const;
  [[nodiscard]] kxerr::Error tryAction(const kxctx::Context& ctx,
                                       const std::function<kxerr::Error(const kxctx::Context&, int attempt)>& action);
  // The default limits of a command or request naming queue.
  kinds::ComputeLimitsInfo defaultLimits(const std::string& queue, const std::string& user) const;
  // A permanent error when neither queue nor the default queue is
  // configured: the planner has nowhere to put such a request.
  kxerr::Error checkQueueUsable(const std::string& queue) const;

  // ---- Recording a run command's outcome, in transactions of their own.
  kxerr::Error onCommandFailure(const kxctx::Context& ctx, const kxlog::Logger& logger, qxapi::ResourceID id,
                                const kxerr::Error& message);
  kxerr::Error onCommandSuccess(const kxctx::Context& ctx, const kxlog::Logger& logger, qxapi::ResourceID id,
                                const kinds::RunCommandRunnerV1or2& rc);
  // The finish decision: records the outcome unless the run was
  // interrupted (cancelCause set).
  void recordOutcome(const kxctx::Context& ctx, const kxlog::Logger& logger, const kinds::RunCommandRunnerV1or2& rc,
                     const kxerr::Error& cancelCause, const RunOutcome& outcome);
  kxerr::Error checkExecutables(qxapi::Tx& tx, const kxlog::Logger& logger, const kxerr::Error& runErr,
                                const kinds::RunCommandRunnerV1or2& rc);

  // ---- Registration and restore.
  // The directory checks, joined one per line; logsDir empty: none.
  kxerr::Error checkStorage(const std::string& logsDir) const;
  // The restore step of an existing allocation: booked with the planner.
  kxerr::Error accountExistingAllocation(const kxlog::Logger& logger, qxapi::Tx& bootTx, qxapi::ResourceID id);
  // The restore entries of compute requests and allocations; onlyReady: an
  // allocation that is not ready is skipped.
  ctlsdk::RestoreResourcesConfig computeRequestRestore();
  ctlsdk::RestoreResourcesConfig computeAllocationRestore(bool onlyReady);
  // The ready transaction of a run command: its input working directory
  // locked, ready for calculation, and not marked by the current restore.
  ctlsdk::ProcessChangeOptions runCommandReadyOptions(const qxapi::ResourceType& desired) const;
  // The deletion of a run command in "CancelRunCommand": stop ends its run
  // with the cause "resource %q was deleted".
  using StopRunFn = std::function<void(const kxlog::Logger& logger, qxapi::ResourceID id, kxerr::Error cause)>;
  [[nodiscard]] kxerr::Error cancelRunCommand(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                              const qxapi::ResourceType& desired, const qxapi::Notification& n,
                                              const StopRunFn& stop);

  // Runs fn on a thread of the controller's own, joined by OnStop.
  void goBackground(std::function<void()> fn);

  // The logger of a restore step.
  kxlog::Logger bootstrapLogger(qxapi::ResourceID id) const;

  const std::string runner_type;
  const qxapi::ResourceType computeRequestType;
  const qxapi::ResourceType computeAllocationType;

 protected:
  // The logger is named "executor"; the loop runs on config's shared
  // settings. Adds the routes both runners serve (compute requests and
  // allocations).
  RunnerCore(std::string_view runnerType, std::string controllerType, const ctlsdk::ControllerEnv& env,
             const Config& config);

  // Validates config (its failure returned unchanged), fills its absent
  // records and keeps it.
  [[nodiscard]] kxerr::Error init(Config config);
  // "failed to load secrets" wrapping the cause.
  [[nodiscard]] kxerr::Error loadSecrets();
  // Both roots made absolute; the failure names the root.
  [[nodiscard]] kxerr::Error resolveRoots();
  void watchSecretUpdates();
  std::function<void(const std::shared_ptr<ctlsdk::compute::Quota>&)> onQuotaAllocated(
      const kxlog::Logger& logger);
  // A debug handler serving body() as JSON, status 500 when it throws.
  static std::map<std::string, kxhttp::Handler> debugHandlers(std::function<std::string()> body);

  const std::string controller_type_;
  Config config_;
  std::string default_queue_name_;
  std::string packages_abs_path_, storage_abs_path_;
  kxlog::Logger logger_;  // the base's
  const std::shared_ptr<qxapi::Qx> qx_;
  std::unique_ptr<ctlsdk::compute::Manager> limits_;
  std::unique_ptr<Secrets> secrets_;
  std::vector<kxio::FileWatch> watches_;

  // Joins every background thread, also those started meanwhile. The
  // derived destructor calls it (after Shutdown) before any field the
  // threads use goes.
  void joinBackground();

 private:
  jobs::Threads bg_;
};

}  // namespace orvane::runner::execctl
