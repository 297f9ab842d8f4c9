// One command run as a Google Batch job, the batch runner's process: Start
// submits a new job, Watch attaches to one that exists; either way a
// watcher polls the job until the service reports it done and hands the
// result to the finish callback. Cancel deletes the job, Stop only stops
// watching.
//
// Thread safety: every method may be called from any thread; the service
// state orders the start and the stops. The job's threads run in the
// driver's task group.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "controllers/runner/cfg/config.h"
#include "controllers/runner/drivers/google_batch/driver.h"
#include "controllers/runner/drivers/google_batch/job_config.h"
#include "controllers/runner/jobs/process.h"
#include "util/kxlog/kxlog.h"
#include "util/service/state.h"

namespace orvane::runner::drivers::google_batch {

// The end state of a job. A job that ended without an exit code (cancelled,
// or failed without one: preempted, timed out) did not exit: it is no
// success, whatever the run command allows.
class jobState final : public jobs::ProcessState {
 public:
  jobState(bool failed, bool exited, int exitCode) : is_failed_(failed), exited_(exited), exit_code_(exitCode) {}
  int ExitCode() const override { return exit_code_; }
  bool Exited() const override { return exited_; }
  bool Success() const override { return !is_failed_ && exit_code_ == 0; }
  bool IsFailed() const { return is_failed_; }

 private:
  bool is_failed_;
  bool exited_;
  int exit_code_;
};

struct JobParams {
  kxlog::Logger logger;
  std::shared_ptr<GCloud> gcloud;
  std::chrono::nanoseconds pollInterval{};
  uint64_t runCmdID = 0;
  std::string fullJobName;
  gcloud::Volume volume;
  std::shared_ptr<JobUserInfo> user;  // null: none
  cfg::BatchConfigGoogle opts;
  std::string cmd;
  std::vector<std::string> args;
  jobs::Threads* threads = nullptr;  // the driver's
};

class batchJob final : public jobs::Process, public std::enable_shared_from_this<batchJob> {
 public:
  explicit batchJob(JobParams p);

  std::vector<std::string> Args() const override { return p_.args; }
  void Cancel(kxerr::Error cause) override;
  std::string Cmd() const override { return p_.cmd; }
  std::string Start(jobs::RunOptions opts) override;
  void Stop(kxerr::Error cause) override;
  [[nodiscard]] kxerr::Error Wait(const kxctx::Context& ctx) override;
  void Watch(jobs::RunOptions opts) override;

  // The result of the options with a start error, a cancel cause and the
  // job's information when there is one.
  jobs::ExecutionResult executionResult(const jobs::RunOptions& opts, const kxerr::Error& startErr,
                                        const kxerr::Error& cancelCause, const gcloud::JobInfo* info) const;

 private:
  struct Waited {
    std::optional<gcloud::JobInfo> info;
    bool not_found = false;
    kxerr::Error err;
  };
  void finishWithStartError(const jobs::RunOptions& opts, const kxerr::Error& err);
  void startWatcher(jobs::RunOptions opts, std::string name);
  void watchJob(const jobs::RunOptions& opts, const std::string& name);
  Waited waitJobDone(const std::string& name);
  kx::Result<gcloud::JobInfo> getJobInfo(const std::string& name);
  std::vector<std::string> collectLastLogLines(const jobs::RunOptions& opts,
                                               std::vector<std::string> statusLines) const;
  void dumpJobConfig(const gcloud::JobDefinition& def) const;

  JobParams p_;
  service::State state_;
  std::string fullJobName() const;

  mutable std::mutex mu_;
  std::string full_job_name_;  // guarded by mu_; the service's name once submitted
};

// The run options as a log field: environment names only, never values.
kxlog::Field RunOptionsField(const jobs::RunOptions& opts);

}  // namespace orvane::runner::drivers::google_batch
