// The batch runner's only way to the Google Batch service: the "gcloud"
// command-line tool, run as a child process for each question. Job
// definitions are written as JSON on its standard input and its answers
// read as JSON. A short-lived cache of the runner's active jobs lets many
// job watchers poll at once for the price of one listing per period.
//
// Thread safety: GCloudCLI may be used from any thread; the cache is under
// a reader-writer lock, and the defaults never change after construction.
// The records are plain values.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"

namespace orvane::runner::drivers::google_batch::gcloud {

inline const kxerr::Error ErrJobNotFound = kxerr::New("job not found");
inline const kxerr::Error ErrJobAlreadyExists = kxerr::New("already exists");

// The keys that the tool is asked to print of a job.
inline constexpr std::string_view kJobInfoFormat =
    "json(name,status.runDuration,status.state,status.statusEvents)";

// ---- The job definition, written.

struct VolumeNFS {
  std::string Server;
  std::string remote_path;
  std::string mount_options;
};
struct Volume {
  VolumeNFS nfs;
  std::string MountPath;
  std::string mount_options;
};
struct ComputeResource {
  int64_t cpu_milli = 0;
  int64_t memory_mib = 0;
};
struct Script {
  std::string text;
};
struct Environment {
  std::map<std::string, std::string> variables;
};
struct Runnable {
  gcloud::Script Script;
  gcloud::Environment Environment;
};
struct TaskSpec {
  std::vector<Runnable> runnables;
  gcloud::ComputeResource ComputeResource;
  std::vector<Volume> volumes;
  int max_retry_count = 0;
  std::string max_run_duration;
};
struct TaskGroup {
  gcloud::TaskSpec TaskSpec;
  int task_count = 0;
  int parallelism = 0;
  bool run_as_non_root = false;
};
struct NetworkInterface {
  std::string Network;
  std::string Subnetwork;
};
struct Network {
  std::vector<NetworkInterface> network_interfaces;
};
struct BootDisk {
  std::string image;
};
struct InstancePolicy {
  gcloud::BootDisk BootDisk;
  std::string machine_type;
  std::string provisioning_model;
};
struct Instance {
  InstancePolicy policy;
};
struct AllocationPolicy {
  gcloud::Network Network;
  std::vector<Instance> instances;
};
struct LogsPolicy {
  std::string destination;
};
struct JobDefinition {
  std::vector<TaskGroup> task_groups;
  gcloud::AllocationPolicy AllocationPolicy;
  std::map<std::string, std::string> labels;
  gcloud::LogsPolicy LogsPolicy;
};

// The definition as compact JSON, keys in their fixed order.
kx::Result<std::string> MarshalJobDefinition(const JobDefinition& def);

// ---- The tool's answers, read.

struct JobStatusEvent {
  std::string description;
  std::string event_time;
  std::string Type;
};
struct JobStatus {
  std::string run_duration;
  std::string State;
  std::vector<JobStatusEvent> status_events;
};
struct JobInfo {
  std::string Name;
  JobStatus Status;

  // SUCCEEDED, FAILED and CANCELLED end a job; any other state does not.
  bool IsDone() const;
};

kx::Result<JobInfo> ParseJobInfo(std::string_view json);
kx::Result<std::vector<JobInfo>> ParseJobInfoList(std::string_view json);

// ---- Names, each lowered as a whole but where said otherwise.

std::string FullJobName(std::string_view project, std::string_view region, std::string_view name);
// pattern goes in unescaped: it is a regular expression itself.
std::string JobNameFilter(std::string_view project, std::string_view region,
                          std::string_view pattern);
// The service's own short image names and full names stay as given.
std::string FullImageName(std::string_view project, std::string_view name);

struct GCloudOptions {
  // Between submission attempts whose description failed.
  std::chrono::nanoseconds submit_retry_delay = std::chrono::seconds(10);
};

class GCloudCLI {
 public:
  using Options = GCloudOptions;

  // An empty project or region is asked of the tool.
  static kx::Result<std::shared_ptr<GCloudCLI>> NewCLI(kxlog::Logger logger,
                                                       std::string_view projectID,
                                                       std::string_view region,
                                                       std::string_view jobNamePattern,
                                                       std::chrono::nanoseconds jobsListCacheTime,
                                                       Options options = Options{});
  GCloudCLI(const GCloudCLI&) = delete;
  GCloudCLI& operator=(const GCloudCLI&) = delete;

  const std::string& ProjectID() const { return default_project_id_; }
  const std::string& Region() const { return default_region_; }
  const std::string& NameFilter() const { return name_filter_; }
  std::string FullJobName(std::string_view name) const;
  std::string FullImageName(std::string_view name) const;

  // The full name the service reports for the job; a job of that name that
  // exists already counts as created.
  kx::Result<std::string> SubmitJob(const kxctx::Context& ctx, const std::string& fullJobName,
                                    const JobDefinition& config);
  // From the cache while it is fresh, else from the tool; a job the service
  // does not know gives an error matching ErrJobNotFound.
  kx::Result<JobInfo> GetJobInfo(const kxctx::Context& ctx, const std::string& fullJobName);
  [[nodiscard]] kxerr::Error DeleteJob(const kxctx::Context& ctx, const std::string& fullJobName);
  [[nodiscard]] kxerr::Error CancelJob(const kxctx::Context& ctx, const std::string& fullJobName);

 private:
  GCloudCLI() = default;
  // The tool's standard output, or its failure as the error values say.
  kx::Result<std::string> runGCloud(const kxctx::Context& ctx,
                                    const std::optional<std::string>& stdinText,
                                    const std::vector<std::string>& args) const;
  kx::Result<JobInfo> describe(const kxctx::Context& ctx, const std::string& fullJobName) const;
  kx::Result<std::vector<JobInfo>> list(const kxctx::Context& ctx,
                                        const std::vector<std::string>& skipStates) const;
  bool shouldUpdateCache() const;  // REQUIRES: mu_ held

  kxlog::Logger logger_;
  std::chrono::nanoseconds jobs_cache_time_{};
  Options options_;
  std::string default_project_id_, default_region_, name_filter_;

  mutable std::shared_mutex mu_;
  std::vector<JobInfo> active_jobs_;                   // guarded by mu_
  std::chrono::steady_clock::time_point last_update_;  // guarded by mu_; epoch: never listed
  bool listed_ = false;                                // guarded by mu_
};

}  // namespace orvane::runner::drivers::google_batch::gcloud
