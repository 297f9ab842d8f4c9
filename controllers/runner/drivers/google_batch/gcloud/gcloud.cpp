/*
 * Turns questions and orders about jobs into runs of the gcloud tool and its printed JSON back
 * into records. The free functions build names, the filter and the definition's JSON without
 * state; each GCloudCLI method that asks the service goes through runGCloud, which returns
 * standard output or an error sorted by the tool's error text. NewCLI settles project, region and
 * name filter once, before the object is handed out. SubmitJob and GetJobInfo share active_jobs_:
 * both append the records they describe, and a listing replaces the whole vector. Deleting and
 * cancelling leave that cache as it is.
 */
#include "controllers/runner/drivers/google_batch/gcloud/gcloud.h"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>

#include "util/kxos/kxos.h"
#include "util/kxproc/kxproc.h"
#include "util/kxsync/locks.h"

namespace orvane::runner::drivers::google_batch::gcloud {
namespace {

using Json = nlohmann::ordered_json;

// Counts tries, not waits: ten attempts have nine delays between them, so the default delay of 10
// s adds up to 90 s before SubmitJob gives up.
constexpr int kSubmitAttempts = 10;
// Covers both default queries together, since NewCLI makes one context for the two.
constexpr std::chrono::seconds kDefaultsQueryLimit(10);

std::string lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char may hold for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  const size_t b = s.find_first_not_of(ws);
  // Text of nothing but whitespace must leave here: substr throws when its start is npos.
  // Otherwise "test-project\n" has b = 0 and its last kept character at 11, so 11 - 0 + 1 = 12
  // characters remain.
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// An empty list is written as absent, which the service reads as none.
template <class T, class F>
Json listJSON(const std::vector<T>& items, F&& one) {
  if (items.empty()) return Json(nullptr);
  Json a = Json::array();
  for (const auto& i : items) a.push_back(one(i));
  return a;
}

Json mapJSON(const std::map<std::string, std::string>& m) {
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

// Leaves the key out for an empty value, so optional settings appear as absent rather than as
// empty strings.
void putIf(Json& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

// The two mountOptions are separate settings: one sits inside "nfs", the other beside "mountPath",
// and each is written only when its own field is set.
Json volumeJSON(const Volume& v) {
  Json nfs = Json::object();
  nfs["server"] = v.nfs.Server;
  nfs["remotePath"] = v.nfs.remote_path;
  putIf(nfs, "mountOptions", v.nfs.mount_options);
  Json o = Json::object();
  o["nfs"] = nfs;
  o["mountPath"] = v.MountPath;
  putIf(o, "mountOptions", v.mount_options);
  return o;
}

Json taskGroupJSON(const TaskGroup& g) {
  const TaskSpec& s = g.TaskSpec;
  Json spec = Json::object();
  spec["runnables"] = listJSON(s.runnables, [](const Runnable& r) {
    // Without variables the environment is still written, as an empty object, unlike the empty
    // lists that become null.
    Json env = Json::object();
    if (!r.Environment.variables.empty()) env["variables"] = mapJSON(r.Environment.variables);
    Json o = Json::object();
    o["script"] = Json{{"text", r.Script.text}};
    o["environment"] = env;
    return o;
  });
  spec["computeResource"] =
      Json{{"cpuMilli", s.ComputeResource.cpu_milli}, {"memoryMib", s.ComputeResource.memory_mib}};
  spec["volumes"] = listJSON(s.volumes, volumeJSON);
  spec["maxRetryCount"] = s.max_retry_count;
  spec["maxRunDuration"] = s.max_run_duration;
  Json o = Json::object();
  o["taskSpec"] = spec;
  o["taskCount"] = g.task_count;
  o["parallelism"] = g.parallelism;
  // False is written as no key at all.
  if (g.run_as_non_root) o["runAsNonRoot"] = true;
  return o;
}

Json allocationJSON(const AllocationPolicy& p) {
  Json network = Json::object();
  // The guard keeps "network" an empty object when there are no interfaces; calling listJSON
  // regardless would put a null "networkInterfaces" into it.
  if (!p.Network.network_interfaces.empty()) {
    network["networkInterfaces"] =
        listJSON(p.Network.network_interfaces, [](const NetworkInterface& n) {
          Json o = Json::object();
          putIf(o, "network", n.Network);
          putIf(o, "subnetwork", n.Subnetwork);
          return o;
        });
  }
  Json o = Json::object();
  o["network"] = network;
  if (!p.instances.empty()) {
    o["instances"] = listJSON(p.instances, [](const Instance& i) {
      Json disk = Json::object();
      putIf(disk, "image", i.policy.BootDisk.image);
      Json policy = Json::object();
      policy["bootDisk"] = disk;
      putIf(policy, "machineType", i.policy.machine_type);
      putIf(policy, "provisioningModel", i.policy.provisioning_model);
      // A braced pair whose first element is a string makes a JSON object, so this gives
      // {"policy": {...}} and not an array.
      return Json{{"policy", policy}};
    });
  }
  return o;
}

// A missing key and a value that is no string both read as "", so a job whose state is null or not
// yet printed has an empty State and is not done.
std::string text(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

JobInfo jobInfoOf(const Json& j) {
  JobInfo info;
  // Matters to ParseJobInfoList, where an element that is no object becomes an empty record and
  // the rest of the list is still read. ParseJobInfo has turned such input into an error before
  // coming here.
  if (!j.is_object()) return info;
  info.Name = text(j, "name");
  if (auto st = j.find("status"); st != j.end() && st->is_object()) {
    info.Status.run_duration = text(*st, "runDuration");
    info.Status.State = text(*st, "state");
    if (auto ev = st->find("statusEvents"); ev != st->end() && ev->is_array()) {
      for (const auto& e : *ev) {
        if (!e.is_object()) continue;
        info.Status.status_events.push_back(
            {text(e, "description"), text(e, "eventTime"), text(e, "type")});
      }
    }
  }
  return info;
}

// A descriptor for a child's stream held in memory, so that the input can
// be written and both outputs read without any chance of a pipe filling
// up.
kx::Result<kxproc::Fd> memFile(std::string_view content) {
  // MFD_CLOEXEC keeps this descriptor from staying open across an exec under its own number; the
  // child gets it as one of its standard streams, set up in runGCloud.
  kxproc::Fd fd(::memfd_create("gcloud", MFD_CLOEXEC));
  if (!fd) return kx::Err(kxerr::Wrap(kxos::LastError(), "memfd_create"));
  // Writing moves the file offset to the end of the content. The rewind that follows lets the
  // child read its input from the first byte.
  if (kxerr::Error err = kxos::WriteAll(fd.Get(), content).err) {
    return kx::Err(kxerr::Wrap(err, "write"));
  }
  ::lseek(fd.Get(), 0, SEEK_SET);
  return fd;
}

// Starts with a rewind because an inherited descriptor shares its offset with the parent's, so
// after the child has written, the offset stands at the end of its output.
std::string readAll(int fd) {
  ::lseek(fd, 0, SEEK_SET);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt the read before any byte arrives; that is no end of the data, so the
    // read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

kx::Result<std::string> MarshalJobDefinition(const JobDefinition& def) {
  // ordered_json prints members in the order they are first assigned, so moving these assignments
  // changes the text that is submitted.
  Json o = Json::object();
  o["taskGroups"] = listJSON(def.task_groups, taskGroupJSON);
  o["allocationPolicy"] = allocationJSON(def.AllocationPolicy);
  if (!def.labels.empty()) o["labels"] = mapJSON(def.labels);
  o["logsPolicy"] = Json{{"destination", def.LogsPolicy.destination}};
  try {
    // Bytes that are no UTF-8 become the replacement character rather than
    // failing the job.
    return o.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return kx::Err(kxerr::New(e.what()));
  }
}

bool JobInfo::IsDone() const {
  return Status.State == "SUCCEEDED" || Status.State == "FAILED" || Status.State == "CANCELLED";
}

kx::Result<JobInfo> ParseJobInfo(std::string_view json) {
  // With exceptions switched off, bad input, including empty output, gives a discarded value,
  // which has to be tested before any other use.
  Json j = Json::parse(json, nullptr, false);
  if (j.is_discarded()) return kx::Err(kxerr::New("invalid JSON of job info"));
  if (!j.is_object()) return kx::Err(kxerr::New("job info is not a JSON object"));
  return jobInfoOf(j);
}

kx::Result<std::vector<JobInfo>> ParseJobInfoList(std::string_view json) {
  Json j = Json::parse(json, nullptr, false);
  if (j.is_discarded()) return kx::Err(kxerr::New("invalid JSON of job list"));
  std::vector<JobInfo> out;
  // A bare null counts as a list without jobs, while empty text is invalid JSON and has already
  // failed above.
  if (j.is_null()) return out;
  if (!j.is_array()) return kx::Err(kxerr::New("job list is not a JSON list"));
  for (const auto& e : j) out.push_back(jobInfoOf(e));
  return out;
}

std::string FullJobName(std::string_view project, std::string_view region, std::string_view name) {
  return lower(fmt::format("projects/{}/locations/{}/jobs/{}", project, region, name));
}

std::string JobNameFilter(std::string_view project, std::string_view region,
                          std::string_view pattern) {
  // The anchors make the pattern match whole names. Lowering covers the pattern too, so
  // "QX-cmd-.*" becomes "qx-cmd-.*" and fits the lowered names that FullJobName builds.
  return lower(fmt::format("^projects/{}/locations/{}/jobs/{}$", project, region, pattern));
}

std::string FullImageName(std::string_view project, std::string_view name) {
  // The comparison is case-sensitive: "batch-cos" is returned as it is, but "Batch-Cos" is taken
  // for an image of the project and becomes "projects/p/global/images/batch-cos".
  if (name == "batch-debian" || name == "batch-cos" || name == "batch-hpc-rocky" ||
      name.starts_with("projects/")) {
    return std::string(name);
  }
  return lower(fmt::format("projects/{}/global/images/{}", project, name));
}

kx::Result<std::shared_ptr<GCloudCLI>> GCloudCLI::NewCLI(
    kxlog::Logger logger, std::string_view projectID, std::string_view region,
    std::string_view jobNamePattern, std::chrono::nanoseconds jobsListCacheTime, Options options) {
  // The constructor is private, so std::make_shared could not call it; a member function can use
  // new directly.
  std::shared_ptr<GCloudCLI> c(new GCloudCLI());
  // The logger has to be in place before the queries below, as runGCloud logs through it.
  c->logger_ = std::move(logger);
  c->jobs_cache_time_ = jobsListCacheTime;
  c->options_ = options;
  // Each way out from here on calls cancel, so that the timeout does not outlive the queries.
  auto [ctx, cancel] = kxctx::WithTimeout(kxctx::Context::Background(), kDefaultsQueryLimit);
  std::string project(projectID), reg(region);
  if (project.empty()) {
    auto out = c->runGCloud(ctx, std::nullopt, {"config", "get-value", "core/project"});
    if (!out) {
      cancel();
      return kx::Err(kxerr::Wrap(
          out.error(),
          "failed to get default project ID from gcloud CLI utility. Set it with (gcloud config "
          "set core/project "
          "<project-id>) or pass '--google-batch-project=<project-id>' CLI option. Google Cloud "
          "Project ID is "
          "usulally looks like project_name-NNNNN, where project_name is a symbolic name given by "
          "administrator, "
          "and NNNNN is internal number set by Google at the moment of project creation."));
    }
    // The tool ends its answer with a newline, which would otherwise end up inside each job name.
    // An answer with nothing in it is accepted and leaves an empty project.
    project = trimSpace(*out);
  }
  if (reg.empty()) {
    auto out = c->runGCloud(ctx, std::nullopt, {"config", "get-value", "compute/region"});
    if (!out) {
      cancel();
      return kx::Err(kxerr::Wrap(out.error(),
                                 "failed to get default region from gcloud CLI utility. Set it "
                                 "with (gcloud config set compute/region "
                                 "<region>) or pass '--google-batch-region=<region>' CLI option. "
                                 "Google Cloud Region is usually looks like "
                                 "'us-central1'"));
    }
    reg = trimSpace(*out);
  }
  cancel();
  c->default_project_id_ = project;
  c->default_region_ = reg;
  // Built once from the settled defaults, so listings cover this project and region and the names
  // that fit the runner's pattern.
  c->name_filter_ = JobNameFilter(project, reg, jobNamePattern);
  return c;
}

std::string GCloudCLI::FullJobName(std::string_view name) const {
  return gcloud::FullJobName(default_project_id_, default_region_, name);
}

std::string GCloudCLI::FullImageName(std::string_view name) const {
  return gcloud::FullImageName(default_project_id_, name);
}

kx::Result<std::string> GCloudCLI::runGCloud(const kxctx::Context& ctx,
                                             const std::optional<std::string>& stdinText,
                                             const std::vector<std::string>& args) const {
  // The arguments are logged but the standard input is not. SubmitJob relies on this, as it passes
  // the definition with its variables' values through stdinText.
  logger_.Debug("running gcloud command", kxlog::Strings("args", args));
  const auto started = std::chrono::steady_clock::now();
  auto finished = [&] {
    logger_.Debug("gcloud command finished",
                  kxlog::Duration("duration", std::chrono::steady_clock::now() - started),
                  kxlog::Strings("args", args));
  };
  kxerr::Error runErr;
  std::string out, errText;
  // Runs as a lambda so that an early return leaves only this step: the closing log line and the
  // sorting of the error below are reached on each path.
  [&] {
    auto in = memFile(stdinText.value_or(""));
    auto o = memFile("");
    auto e = memFile("");
    for (auto* r : {&in, &o, &e}) {
      if (!*r) {
        runErr = r->error();
        return;
      }
    }
    // Looked up anew for each command, so a change of PATH takes effect without a new GCloudCLI.
    auto path = kxproc::LookPath("gcloud");
    if (!path) {
      runErr = path.error();
      return;
    }
    kxproc::Spec spec;
    spec.path = *path;
    // The first element is the program's own name, argv[0]. With --quiet the tool asks no
    // questions, which nobody could answer here.
    spec.args = {"gcloud", "--quiet"};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.in = kxproc::Stdio::FromFd(in->Get());
    spec.out = kxproc::Stdio::FromFd(o->Get());
    spec.err = kxproc::Stdio::FromFd(e->Get());
    auto proc = kxproc::Process::Start(spec);
    if (!proc) {
      runErr = proc.error();
      return;
    }
    kxproc::WaitResult w = kxproc::WaitContext(*proc, ctx, nullptr, std::chrono::nanoseconds(0));
    // Both streams are read after the wait and whatever the outcome, since the error text decides
    // below which error value the caller sees.
    out = readAll(o->Get());
    errText = readAll(e->Get());
    // Tested before the exit state so that a command ended by its context reports the context's
    // error, which callers can match, and not how the child died.
    if (w.canceled) {
      runErr = ctx.Err();
    } else if (!w.state.Success()) {
      runErr = kxerr::New(w.state.String());
    }
  }();
  finished();
  if (!runErr) return out;
  // The tool's failures are told apart by their wording alone. "not found" is looked for first, so
  // a text with both phrases matches ErrJobNotFound. These two cases keep the run error's message,
  // while any other failure has the tool's text joined to it.
  const std::string l = lower(errText);
  if (l.find("not found") != std::string::npos)
    return kx::Err(kxerr::Mixin(runErr, ErrJobNotFound));
  if (l.find("already exists") != std::string::npos)
    return kx::Err(kxerr::Mixin(runErr, ErrJobAlreadyExists));
  return kx::Err(kxerr::Join(runErr, kxerr::New(errText)));
}

kx::Result<JobInfo> GCloudCLI::describe(const kxctx::Context& ctx,
                                        const std::string& fullJobName) const {
  auto out = runGCloud(
      ctx, std::nullopt,
      {"batch", "jobs", "describe", fullJobName, "--format", std::string(kJobInfoFormat)});
  if (!out) return kx::Err(out.error());
  return ParseJobInfo(*out);
}

kx::Result<std::vector<JobInfo>> GCloudCLI::list(const kxctx::Context& ctx,
                                                 const std::vector<std::string>& skipStates) const {
  // With one skipped state the expression reads "name ~ ^projects/p/locations/r/jobs/x$ AND
  // status.state != FAILED". It is passed as a single argument, without a shell, so its spaces and
  // signs need no quoting.
  std::string filter = "name ~ " + name_filter_;
  for (const auto& s : skipStates) filter += " AND status.state != " + s;
  auto out = runGCloud(
      ctx, std::nullopt,
      {"batch", "jobs", "list", "--filter", filter, "--format", std::string(kJobInfoFormat)});
  if (!out) return kx::Err(out.error());
  return ParseJobInfoList(*out);
}

kx::Result<std::string> GCloudCLI::SubmitJob(const kxctx::Context& ctx,
                                             const std::string& fullJobName,
                                             const JobDefinition& config) {
  kxerr::Error lastDescribeErr;
  // Only a failed describe leads to another round. By then the job may well exist, in which case
  // the next submission is answered with "already exists" and goes straight on to describe again.
  for (int attempt = 0; attempt < kSubmitAttempts; ++attempt) {
    // The first attempt starts without delay; a context that ends during a later wait ends the
    // submission at once.
    if (attempt > 0 && ctx.WaitFor(options_.submit_retry_delay)) return kx::Err(ctx.Err());
    if (ctx.Err()) return kx::Err(ctx.Err());
    kxerr::Error err;
    if (auto json = MarshalJobDefinition(config); !json) {
      err =
          kxerr::Wrap(json.error(),
                      "failed to marshal job definition info JSON for spawning it with gcloud CLI");
    } else {
      // The variables' values hold rendered secrets: only their names go to
      // the log.
      std::vector<std::string> names;
      for (const auto& g : config.task_groups) {
        for (const auto& r : g.TaskSpec.runnables) {
          for (const auto& [k, v] : r.Environment.variables) names.push_back(k);
        }
      }
      logger_.Debug("submitting job", kxlog::String("fullJobName", fullJobName),
                    kxlog::Strings("environment", names));
      auto out = runGCloud(ctx, *json,
                           {"batch", "jobs", "submit", fullJobName, "--config", "-", "--format",
                            std::string(kJobInfoFormat)});
      if (!out) {
        err = kxerr::Wrap(out.error(), "failed to submit job with gcloud CLI");
      } else if (auto parsed = ParseJobInfo(*out); !parsed) {
        // The record parsed here is only checked for being readable. The one that is kept comes
        // from describe below, which also serves the case where the job existed already and
        // nothing was parsed.
        logger_.Error("failed to parse job info after submission", kxlog::Err(parsed.error()),
                      kxlog::String("output", *out));
        err = parsed.error();
      }
    }
    // Marshalling, submission and parsing errors return from here without a retry.
    // ErrJobAlreadyExists alone passes, as it means that there is a job to describe.
    if (err && !kxerr::Is(err, ErrJobAlreadyExists)) {
      logger_.Error("failed to submit job", kxlog::Err(err),
                    kxlog::String("fullJobName", fullJobName));
      return kx::Err(err);
    }
    auto info = describe(ctx, fullJobName);
    if (info) {
      // Taken only after describe has returned, so no lookup waits for this child process.
      std::unique_lock lock(mu_);
      active_jobs_.push_back(*info);
      return info->Name;
    }
    lastDescribeErr = info.error();
    logger_.Warn("failed to get job info after submission", kxlog::Err(lastDescribeErr),
                 kxlog::String("fullJobName", fullJobName));
  }
  // Carries the last attempt's error; earlier ones are found only in the log.
  return kx::Err(
      kxerr::Wrapf(lastDescribeErr, "failed to create job after {} retries", kSubmitAttempts));
}

bool GCloudCLI::shouldUpdateCache() const {
  // The flag is needed because a default time_point does not prove staleness: if the steady clock
  // counts from boot, ten minutes of uptime would look fresh under a period of one hour. An age
  // equal to the period still counts as fresh.
  return !listed_ || std::chrono::steady_clock::now() - last_update_ > jobs_cache_time_;
}

// While the cache is fresh, a cached job is returned with the state it had when it was recorded,
// so a change may show only after the next listing. A job that ends drops out of that listing, is
// then described, and its final record is cached in turn.
kx::Result<JobInfo> GCloudCLI::GetJobInfo(const kxctx::Context& ctx,
                                          const std::string& fullJobName) {
  kxsync::Relockable lock(mu_);
  if (shouldUpdateCache()) {
    lock.RelockRW();
    // Another lookup may have listed while no lock was held.
    if (shouldUpdateCache()) {
      // Runs with the exclusive lock held, so lookups that arrive meanwhile wait and can use this
      // listing instead of starting their own. On failure the cache and its time stay unchanged,
      // and the next lookup tries again.
      auto jobs = list(ctx, {"SUCCEEDED", "FAILED", "CANCELLED"});
      if (!jobs) return kx::Err(jobs.error());
      active_jobs_ = std::move(*jobs);
      last_update_ = std::chrono::steady_clock::now();
      listed_ = true;
    }
    lock.RelockRO();
  }
  for (const auto& j : active_jobs_) {
    if (j.Name == fullJobName) return j;
  }
  // Reached for jobs the listing leaves out: ended ones, those outside the name filter and those
  // made since. A failure is returned and not remembered, so asking again for an unknown job runs
  // the tool again.
  auto info = describe(ctx, fullJobName);
  if (!info) return kx::Err(info.error());
  lock.RelockRW();
  active_jobs_.push_back(*info);
  return info;
}

// An empty error means success. The cached record is not removed, so this object may still answer
// for the job until the next listing.
kxerr::Error GCloudCLI::DeleteJob(const kxctx::Context& ctx, const std::string& fullJobName) {
  logger_.Debug("deleting job", kxlog::String("fullJobName", fullJobName));
  auto out = runGCloud(ctx, std::nullopt, {"batch", "jobs", "delete", fullJobName});
  return out ? kxerr::Error() : out.error();
}

// Returns once the tool accepts the request; the job's new state shows through GetJobInfo after
// the cache has been renewed.
kxerr::Error GCloudCLI::CancelJob(const kxctx::Context& ctx, const std::string& fullJobName) {
  logger_.Debug("cancelling job", kxlog::String("fullJobName", fullJobName));
  auto out = runGCloud(ctx, std::nullopt, {"batch", "jobs", "cancel", fullJobName});
  return out ? kxerr::Error() : out.error();
}

}  // namespace orvane::runner::drivers::google_batch::gcloud
