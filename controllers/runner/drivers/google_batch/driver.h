// The Google Batch system behind the batch runner: it names batch jobs after
// run commands, makes the processes of new jobs, finds the jobs that were
// submitted before a restart, and runs a self-check job when the runner
// registers. Its jobs (batchJob, job.h) reach the service only through the
// five tool operations of GCloud.
//
// Thread safety: Find and Process may be called from many threads at once;
// the fields are fixed after construction. The threads of the jobs (their
// watchers and deletions) belong to the driver and are joined by Stop and by
// the destructor; a driver must outlive the jobs it made.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controllers/runner/cfg/config.h"
#include "controllers/runner/drivers/google_batch/gcloud/gcloud.h"
#include "controllers/runner/drivers/google_batch/job_config.h"
#include "controllers/runner/jobs/process.h"
#include "controllers/runner/jobs/threads.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"

namespace orvane::runner::drivers::google_batch {

// What the driver and its jobs need of the tool; GCloudCLI is one, a test
// may bring another.
class GCloud {
 public:
  virtual ~GCloud() = default;
  virtual std::string FullJobName(std::string_view name) const = 0;
  virtual std::string FullImageName(std::string_view name) const = 0;
  // A job the service does not know gives an error matching
  // gcloud::ErrJobNotFound.
  virtual kx::Result<gcloud::JobInfo> JobInfo(const kxctx::Context& ctx, const std::string& fullJobName) = 0;
  virtual kx::Result<std::string> SubmitJob(const kxctx::Context& ctx, const std::string& fullJobName,
                                            const gcloud::JobDefinition& config) = 0;
  [[nodiscard]] virtual kxerr::Error DeleteJob(const kxctx::Context& ctx, const std::string& fullJobName) = 0;
};

// The tool itself behind GCloud.
std::shared_ptr<GCloud> NewCLIGCloud(std::shared_ptr<gcloud::GCloudCLI> cli);

// prefix, "-0x" and id in lower-case hexadecimal.
std::string cmdJobName(std::string_view prefix, uint64_t id);
// prefix and "-.*": every job of the prefix, the self-check's included.
std::string cmdJobNamePattern(std::string_view prefix);
// err as it is, but matching jobs::ErrProcessNotFound too when it matches
// gcloud::ErrJobNotFound.
kxerr::Error toJobsErr(const kxerr::Error& err);

class Driver {
 public:
  // The real tool. Fails when the tool cannot be initialised or the
  // storage type is not "nfs".
  static kx::Result<std::shared_ptr<Driver>> New(kxlog::Logger logger, cfg::BatchConfigGoogle opts);
  // testMode: no job user is made; commands run as the job's own user.
  static kx::Result<std::shared_ptr<Driver>> NewWithGCloud(kxlog::Logger logger, std::shared_ptr<GCloud> gcloud,
                                                           cfg::BatchConfigGoogle opts, bool testMode);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // The self-check: reports (fields named after the checks) and the first
  // error met. The six files it writes are gone afterwards in every case.
  std::pair<std::vector<kxlog::Field>, kxerr::Error> VerifyConfig(const kxctx::Context& ctx,
                                                                  const std::string& storageRoot,
                                                                  const std::string& packagesRoot);
  // The process of resourceID's existing job; a job the service does not
  // know gives an error matching jobs::ErrProcessNotFound.
  kx::Result<std::shared_ptr<jobs::Process>> Find(const kxctx::Context& ctx, uint64_t resourceID,
                                                  const std::string& cmd, const std::vector<std::string>& args);
  // The process of a new job; runs no tool and does not fail.
  kx::Result<std::shared_ptr<jobs::Process>> Process(const kxctx::Context& ctx, uint64_t resourceID,
                                                     const std::string& cmd, const std::vector<std::string>& args);

  // Joins the threads of the jobs; the jobs must have been stopped or
  // cancelled before (their watchers end then), deletions end by themselves.
  void Stop();

  const cfg::BatchConfigGoogle& Options() const { return opts_; }

 private:
  Driver() = default;
  std::shared_ptr<jobs::Process> newJob(uint64_t resourceID, const std::string& fullJobName, const std::string& cmd,
                                        const std::vector<std::string>& args);

  kxlog::Logger logger_;
  std::shared_ptr<GCloud> gcloud_;
  cfg::BatchConfigGoogle opts_;
  gcloud::Volume volume_;
  std::shared_ptr<JobUserInfo> user_;  // null in test mode
  std::unique_ptr<jobs::Threads> threads_;
};

}  // namespace orvane::runner::drivers::google_batch
