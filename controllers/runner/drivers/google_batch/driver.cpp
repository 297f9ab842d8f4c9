/*
 * Runs commands as Google Batch jobs and checks with a test job that server and jobs see each
 * other's files. New builds the command line tool and hands it to NewWithGCloud, which checks the
 * storage type and fixes the settings the jobs share. Process and Find derive the same job name
 * from a command's id, so a submitted job can be found again without a stored mapping. Both end in
 * newJob, as does VerifyConfig, which then starts its job, waits for it and inspects the files
 * left behind. The jobs work on threads_, which Stop joins.
 */
#include "controllers/runner/drivers/google_batch/driver.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "controllers/runner/drivers/google_batch/job.h"
#include "util/kxfs/kxfs.h"
#include "util/kxos/kxos.h"

namespace orvane::runner::drivers::google_batch {
namespace {

// Passes each call straight to the shared CLI object and leaves its errors as they are, so
// toJobsErr can still recognise gcloud::ErrJobNotFound.
class CliGCloud final : public GCloud {
 public:
  explicit CliGCloud(std::shared_ptr<gcloud::GCloudCLI> cli) : cli_(std::move(cli)) {}
  std::string FullJobName(std::string_view name) const override { return cli_->FullJobName(name); }
  std::string FullImageName(std::string_view name) const override { return cli_->FullImageName(name); }
  kx::Result<gcloud::JobInfo> JobInfo(const kxctx::Context& ctx, const std::string& fullJobName) override {
    return cli_->GetJobInfo(ctx, fullJobName);
  }
  kx::Result<std::string> SubmitJob(const kxctx::Context& ctx, const std::string& fullJobName,
                                    const gcloud::JobDefinition& config) override {
    return cli_->SubmitJob(ctx, fullJobName, config);
  }
  kxerr::Error DeleteJob(const kxctx::Context& ctx, const std::string& fullJobName) override {
    return cli_->DeleteJob(ctx, fullJobName);
  }

 private:
  std::shared_ptr<gcloud::GCloudCLI> cli_;
};

constexpr std::string_view kScriptFile = "batch_verification-test_script.sh";
constexpr std::string_view kOutputFile = "batch_verification-output.log";
constexpr std::string_view kStorageJobSide = "batch_verification-storage-job_side.txt";
constexpr std::string_view kStorageServerSide = "batch_verification-storage-server_side.txt";
constexpr std::string_view kPackagesJobSide = "batch_verification-packages-job_side.txt";
constexpr std::string_view kPackagesServerSide = "batch_verification-packages-server_side.txt";

// Covers both directions: it writes the two job-side files, which checkJobSideFile reads later,
// then looks for the check string in the two server-side ones. With errexit a failed write ends
// the script with a non-zero code, and with nounset so does a variable missing from o.Env. grep
// reads the string as a basic regular expression, in which the parentheses of "(storage)" stand
// for themselves.
constexpr std::string_view kVerificationScript = R"SCRIPT(#!/bin/bash
set -o nounset
set -o errexit

echo "${QX_BATCH_CHECK_STRING} (storage)" > "${QX_BATCH_JOB_SIDE_STORAGE_FILE}"
echo "${QX_BATCH_CHECK_STRING} (packages)" > "${QX_BATCH_JOB_SIDE_PACKAGES_FILE}"

check_file() {
  local file="${1}"
  local expected_content="${2}"
  if [ ! -e "${file}" ]; then
    echo "File '${file}' created on server side is not available on job side" >&2
    exit 1
  fi
  if [ ! -r "${file}" ]; then
    echo "File '${file}' created on server side is not readable on job side" >&2
    exit 1
  fi
  if ! grep -q -- "${expected_content}" "${file}"; then
    echo "File '${file}' created on server side has wrong content on job side" >&2
    echo "Expected content: '${expected_content}'" >&2
    echo "Actual content: $(cat "${file}")" >&2
    exit 1
  fi
}

check_file "${QX_BATCH_SERVER_SIDE_STORAGE_FILE}" "${QX_BATCH_CHECK_STRING} (storage)"
check_file "${QX_BATCH_SERVER_SIDE_PACKAGES_FILE}" "${QX_BATCH_CHECK_STRING} (packages)"
)SCRIPT";

std::string join(std::string_view dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).string();
}

// Replaces the content of an existing file. perm counts only when the file is created, and the
// umask is taken off it; an existing file keeps its mode.
kxerr::Error writeFile(const std::string& path, std::string_view data, mode_t perm) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return kxos::PathErrno("open", path, errno);
  kxerr::Error err;
  err = kxos::PathError("write", path, kxos::WriteAll(fd, data).err);
  // The descriptor is closed whether or not the write worked. A close error is reported only when
  // there is no write error to hide, since some file systems, NFS among them, report a failed
  // write only at close.
  if (::close(fd) != 0 && !err) err = kxos::PathErrno("close", path, errno);
  return err;
}

std::string newUUID() {
  uuid_t u;
  uuid_generate_random(u);
  // 36 characters of text and the terminating zero.
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

// The job's file must hold the check string with word; it is removed then.
kxerr::Error checkJobSideFile(const std::string& path, const std::string& check, std::string_view word,
                              std::string_view message) {
  std::ifstream in(path);
  if (!in) return kxerr::Wrapf(kxos::PathErrno("open", path, errno), "{}", message);
  std::stringstream ss;
  ss << in.rdbuf();
  // An empty file leaves this string empty, which fails the comparison below like any other wrong
  // content.
  std::string content = ss.str();
  // The script writes with echo, which ends the line with a newline, so blanks at both ends are
  // dropped before the exact comparison.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!content.empty() && blank(content.back())) content.pop_back();
  size_t start = 0;
  while (start < content.size() && blank(content[start])) ++start;
  content.erase(0, start);
  if (content != fmt::format("{} ({})", check, word)) {
    return kxerr::Newf("{}: invalid content in file {}", message, std::filesystem::path(path).filename().string());
  }
  if (::unlink(path.c_str()) != 0) return kxerr::Wrapf(kxos::PathErrno("remove", path, errno), "{}", message);
  return {};
}

}  // namespace

std::shared_ptr<GCloud> NewCLIGCloud(std::shared_ptr<gcloud::GCloudCLI> cli) {
  return std::make_shared<CliGCloud>(std::move(cli));
}

// The number is not padded: prefix "qx-cmd" and id 31 give "qx-cmd-0x1f". Find rebuilds this name
// to reach jobs submitted earlier, so a changed format would cut it off from them.
std::string cmdJobName(std::string_view prefix, uint64_t id) { return fmt::format("{}-0x{:x}", prefix, id); }

// For "qx-cmd" this is "qx-cmd-.*", which covers "qx-cmd-0x1f" as well as "qx-cmd-verification-"
// and an id.
std::string cmdJobNamePattern(std::string_view prefix) { return fmt::format("{}-.*", prefix); }

// Lets callers of Find test for a missing process without knowing the gcloud errors; the original
// error stays matchable too.
kxerr::Error toJobsErr(const kxerr::Error& err) {
  if (!err) return {};
  if (kxerr::Is(err, gcloud::ErrJobNotFound)) return kxerr::Mixin(err, jobs::ErrProcessNotFound);
  return err;
}

kx::Result<std::shared_ptr<Driver>> Driver::New(kxlog::Logger logger, cfg::BatchConfigGoogle opts) {
  // Has to be settled before NewCLI, because the name pattern given to the tool is built from the
  // prefix. NewWithGCloud applies the same default for callers that go there directly.
  if (opts.JobNamePrefix.empty()) opts.JobNamePrefix = "qx-cmd";
  auto cli = gcloud::GCloudCLI::NewCLI(logger.Named("gcloud"), opts.ProjectID, opts.Region,
                                       cmdJobNamePattern(opts.JobNamePrefix), opts.JobListPollInterval);
  if (!cli) {
    return kx::Err(kxerr::Wrap(cli.error(), "failed to init gcloud CLI utility conenctor for batch driver"));
  }
  // The region the tool reports is checked, not opts.Region. One that is not in the list only
  // brings a warning, and the driver is still made.
  const std::string region = (*cli)->Region();
  if (std::find(cfg::GoogleBatchRegions.begin(), cfg::GoogleBatchRegions.end(), region) ==
      cfg::GoogleBatchRegions.end()) {
    logger.Warn(fmt::format("As far as we know, Google Cloud region '{0}' does not support Google Batch jobs.\n"
                            "Unfortunately, there is no way to check region's batch support automatically, that is "
                            "why we added this warning.\n"
                            "You still can run Orvane Backend service, but may experience PERMISSION_DENIED errors\n"
                            "in all Orvane Blocks even when all roles and permissions are configured correctly.\n"
                            "To re-check if Google Batch is supported in {0}, visit "
                            "https://cloud.google.com/batch/docs/locations",
                            region),
                kxlog::LogToCLI);
  }
  return NewWithGCloud(std::move(logger), NewCLIGCloud(std::move(*cli)), std::move(opts), false);
}

kx::Result<std::shared_ptr<Driver>> Driver::NewWithGCloud(kxlog::Logger logger, std::shared_ptr<GCloud> gc,
                                                          cfg::BatchConfigGoogle opts, bool testMode) {
  // Comes before anything is built, because volume_ is filled only with NFS settings and would
  // mean nothing for another type.
  if (opts.Storage.Type != "nfs") {
    return kx::Err(kxerr::New("no batch job settings could be generated for storage type: " + opts.Storage.Type));
  }
  if (opts.JobNamePrefix.empty()) opts.JobNamePrefix = "qx-cmd";
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<Driver> d(new Driver());
  d->logger_ = std::move(logger);
  d->gcloud_ = std::move(gc);
  d->volume_.nfs.Server = opts.Storage.Addr;
  d->volume_.nfs.remote_path = opts.Storage.Path;
  d->volume_.MountPath = opts.Storage.Mount;
  if (!testMode) {
    // The name is filled in here, so no job ever writes to the shared record.
    d->user_ = std::make_shared<JobUserInfo>(
        JobUserInfo{.User = std::string(kDefaultJobUser), .UID = ::getuid(), .GID = ::getgid()});
  }
  // Dumps are an extra: if their directory cannot be made, the error is logged and the driver
  // comes up all the same.
  if (!opts.JobDumpConfigs.empty()) {
    if (kxerr::Error err = kxfs::MkdirAll(opts.JobDumpConfigs, 0755)) {
      d->logger_.Error("failed to create directory for job config dumps", kxlog::String("dir", opts.JobDumpConfigs),
                       kxlog::Err(err));
    }
  }
  // opts is read up to this point, so the move has to stay below those uses.
  d->opts_ = std::move(opts);
  d->threads_ = std::make_unique<jobs::Threads>();
  return d;
}

Driver::~Driver() { Stop(); }

// Blocks until the job threads have ended. The destructor calls it as well, so destroying the
// driver can wait just as long.
void Driver::Stop() {
  if (threads_) threads_->Join();
}

// Only builds the process object and submits nothing. Process, Find and VerifyConfig share it, so
// each job gets the same volume, user and options.
std::shared_ptr<jobs::Process> Driver::newJob(uint64_t resourceID, const std::string& fullJobName,
                                              const std::string& cmd, const std::vector<std::string>& args) {
  JobParams p;
  p.logger = logger_.With(kxlog::String("resourceID", fmt::format("0x{:X}", resourceID)),
                          kxlog::String("job", fullJobName));
  p.gcloud = gcloud_;
  // Each job polls four times per list interval: 20 seconds there give 5 seconds here.
  p.pollInterval = opts_.JobListPollInterval / 4;
  p.runCmdID = resourceID;
  p.fullJobName = fullJobName;
  p.volume = volume_;
  p.user = user_;
  p.opts = opts_;
  p.cmd = cmd;
  p.args = args;
  // A plain pointer into the driver, which is why the driver must outlive its jobs.
  p.threads = threads_.get();
  return std::make_shared<batchJob>(std::move(p));
}

kx::Result<std::shared_ptr<jobs::Process>> Driver::Process(const kxctx::Context&, uint64_t resourceID,
                                                           const std::string& cmd,
                                                           const std::vector<std::string>& args) {
  return newJob(resourceID, gcloud_->FullJobName(cmdJobName(opts_.JobNamePrefix, resourceID)), cmd, args);
}

// Asks the service first, so a process is returned only for a job it knows. The new object takes
// the name the service reports, not the one built here.
kx::Result<std::shared_ptr<jobs::Process>> Driver::Find(const kxctx::Context& ctx, uint64_t resourceID,
                                                        const std::string& cmd,
                                                        const std::vector<std::string>& args) {
  const std::string name = gcloud_->FullJobName(cmdJobName(opts_.JobNamePrefix, resourceID));
  auto info = gcloud_->JobInfo(ctx, name);
  if (!info) return kx::Err(toJobsErr(info.error()));
  return newJob(resourceID, info->Name, cmd, args);
}

// Writes the script and the server-side files, runs the script as a job, then reads what the job
// wrote. The same paths are used on both sides, so the job must see storageRoot and packagesRoot
// at the places the server does.
std::pair<std::vector<kxlog::Field>, kxerr::Error> Driver::VerifyConfig(const kxctx::Context& ctx,
                                                                        const std::string& storageRoot,
                                                                        const std::string& packagesRoot) {
  // A fresh id for each run goes into the check string and the job name, so files left by an
  // earlier run cannot pass for new ones and the job names do not collide.
  const std::string id = newUUID();
  const std::string check = "check from controller " + id;
  // Set up before the first write, so each return below, early or not, removes whatever files
  // exist by then.
  struct Cleanup {
    std::vector<std::string> files;
    ~Cleanup() {
      for (const auto& f : files) (void)::unlink(f.c_str());  // what is gone already is fine
    }
  } cleanup{{join(packagesRoot, kScriptFile), join(storageRoot, kOutputFile), join(storageRoot, kStorageJobSide),
             join(storageRoot, kStorageServerSide), join(packagesRoot, kPackagesJobSide),
             join(packagesRoot, kPackagesServerSide)}};
  auto serverSide = [](const kxerr::Error& e) { return kxerr::Wrap(e, "FAILED on server side"); };

  if (kxerr::Error e = writeFile(join(packagesRoot, kScriptFile), kVerificationScript, 0755)) {
    return {{kxlog::NamedErr("Test script write", serverSide(e))}, e};
  }
  if (kxerr::Error e = writeFile(join(storageRoot, kStorageServerSide), check + " (storage)", 0644)) {
    return {{kxlog::NamedErr("Work storage check", serverSide(e))}, e};
  }
  if (kxerr::Error e = writeFile(join(packagesRoot, kPackagesServerSide), check + " (packages)", 0644)) {
    return {{kxlog::NamedErr("Packages storage check", serverSide(e))}, e};
  }
  std::vector<kxlog::Field> reports{kxlog::String("Test script write", "OK")};

  const std::string name = gcloud_->FullJobName(opts_.JobNamePrefix + "-verification-" + id);
  // No run command stands behind this job, so the id 0 is only a placeholder; the name is built
  // from the UUID instead.
  auto job = newJob(0, name, "bash", {join(packagesRoot, kScriptFile)});
  logger_.Info("... running test job", kxlog::String("name", name), kxlog::LogToCLI);
  jobs::RunOptions o;
  o.LineBufferSize = 10;
  o.WorkDir = storageRoot;
  // Both streams go to one file in the work storage, which Cleanup removes.
  o.StdOut = o.StdErr = join(storageRoot, kOutputFile);
  o.Env = {"QX_BATCH_CHECK_STRING=" + check,
           "QX_BATCH_JOB_SIDE_STORAGE_FILE=" + join(storageRoot, kStorageJobSide),
           "QX_BATCH_JOB_SIDE_PACKAGES_FILE=" + join(packagesRoot, kPackagesJobSide),
           "QX_BATCH_SERVER_SIDE_STORAGE_FILE=" + join(storageRoot, kStorageServerSide),
           "QX_BATCH_SERVER_SIDE_PACKAGES_FILE=" + join(packagesRoot, kPackagesServerSide)};
  // One CPU and 100 MiB (100 * 1024 * 1024 bytes), enough for a short shell script.
  o.Limits = std::make_shared<ctlsdk::compute::Request>(
      ctlsdk::compute::Request{.User = "", .CPU = 1, .RAM = 104857600});
  // Shared with the callback and not a captured reference, because the callback may still run
  // after this function has returned on a failed Wait.
  auto kept = std::make_shared<std::optional<jobs::ExecutionResult>>();
  o.OnFinish = [kept](const kxctx::Context&, const jobs::ExecutionResult& r) { *kept = r; };
  job->Start(std::move(o));
  if (kxerr::Error e = job->Wait(ctx)) {
    // The check is abandoned: its job must not run on unwatched.
    job->Stop(kxctx::Canceled);
    reports.push_back(kxlog::NamedErr("Batch job run", kxerr::Wrap(e, "FAILED")));
    return {reports, e};
  }
  const jobs::ExecutionResult r = kept->value_or(jobs::ExecutionResult{});
  // A result without a state counts as a failure, as does a non-zero exit code. The last log lines
  // go into the report, since the output file itself is removed on return.
  if (!r.State || r.State->ExitCode() != 0 || !r.State->Success()) {
    reports.push_back(kxlog::String("Batch job run", "FAILED:" + fmt::format("{}", fmt::join(r.LastLogLines, "\n"))));
    return {reports, kxerr::New("test job failed")};
  }
  reports.push_back(kxlog::String("Batch job run", "OK"));
  // The job-side files are read only after the job has succeeded, since until then they may be
  // missing or incomplete.
  if (kxerr::Error e = checkJobSideFile(join(storageRoot, kStorageJobSide), check, "storage",
                                        "failed to access file created by remote job in 'work' storage")) {
    return {{kxlog::NamedErr("Work storage check", e)}, e};
  }
  reports.push_back(kxlog::String("Work storage check", "OK"));
  if (kxerr::Error e = checkJobSideFile(join(packagesRoot, kPackagesJobSide), check, "packages",
                                        "failed to access file created by remote job in 'packages' storage")) {
    return {{kxlog::NamedErr("Packages storage check", e)}, e};
  }
  reports.push_back(kxlog::String("Packages storage check", "OK"));
  return {reports, {}};
}

}  // namespace orvane::runner::drivers::google_batch
