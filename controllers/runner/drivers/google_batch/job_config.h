// The job definition of one command run as a batch job: a single task whose
// generated script recreates the server's user inside the job, prepares
// the command's output files and runs the command as that user in its
// working directory. The job sees the server's own paths, so the shared
// volume is mounted where the server sees the storage.
//
// Thread safety: renderJobConfig keeps no state; the user record it may
// complete must not be read meanwhile by another thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "controllers/runner/drivers/google_batch/gcloud/gcloud.h"

namespace orvane::runner::drivers::google_batch {

inline constexpr std::string_view kDefaultJobUser = "qx-job";

// Who runs the command inside the job.
struct JobUserInfo {
  std::string User;  // empty: kDefaultJobUser, written back here
  int64_t UID = 0;   // 0: the job's own user runs the command
  int64_t GID = 0;
};

struct JobConfigInput {
  std::string image;  // a full or short image name, as the service takes it
  gcloud::Volume storage;
  std::string workdirPath;
  std::string cmd;
  std::vector<std::string> args;
  std::vector<std::string> envs;       // "NAME=value" each
  std::string stdOutPath, stdErrPath;  // either may be empty
  int64_t cpu = 0;                     // cores
  int64_t ram = 0;                     // bytes
  std::chrono::nanoseconds maxDuration{};
  std::map<std::string, std::string> labels;
  std::string provisioning, network, subnetwork;
  JobUserInfo* user = nullptr;  // null: no user
  bool debugScript = false;
};

// Rendering cannot fail.
gcloud::JobDefinition renderJobConfig(const JobConfigInput& in);

}  // namespace orvane::runner::drivers::google_batch
