/*
 * Runs one command as a Google Cloud Batch job and reports how it ended through OnFinish. Start
 * renders and submits a definition, while Watch takes up a job submitted earlier; both hand over
 * to a watcher thread that polls the service and turns the last answer into an ExecutionResult.
 * The watcher polls under the context of state_, so Stop and Cancel reach it through state_. The
 * job name can change after the submit and is read by several threads, so it is guarded by mu_.
 * Where OnFinish is called, it runs before state_ is marked stopped.
 */
#include "controllers/runner/drivers/google_batch/job.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "util/kxfmt/kxfmt.h"
#include "util/kxio/backscan.h"
#include "util/kxio/os_file.h"
#include "util/kxos/kxos.h"

namespace orvane::runner::drivers::google_batch {
namespace {

using Json = nlohmann::ordered_json;

// Built once, at first use. In "with exit code 3." it captures "3".
const RE2& exitCodeRegex() {
  static const RE2 kRe(R"(exit code (\d+))");
  return kRe;
}

constexpr std::string_view kNoEvents =
    "batch job failed with no status change events and no exit code report from google cloud";

std::string hexLower(uint64_t v) { return fmt::format("{:x}", v); }

}  // namespace

kxlog::Field RunOptionsField(const jobs::RunOptions& o) {
  Json env = Json::array();
  // Logs the names only, since values may be secrets: "TOKEN=abc" is logged as "TOKEN". An entry
  // without "=" is logged whole.
  for (const auto& e : o.Env) env.push_back(e.substr(0, e.find('=')));
  Json limits = nullptr;
  if (o.Limits) limits = Json{{"User", o.Limits->User}, {"CPU", o.Limits->CPU}, {"RAM", o.Limits->RAM}};
  Json j{{"LineBufferSize", o.LineBufferSize}, {"WorkDir", o.WorkDir}, {"Env", env},     {"StdLog", o.StdLog},
         {"StdOut", o.StdOut},                 {"StdErr", o.StdErr},   {"Limits", limits}};
  return kxlog::RawJSON("runOptions", j.dump());
}

batchJob::batchJob(JobParams p) : p_(std::move(p)), full_job_name_(p_.fullJobName) {}

// Returns a copy taken under the lock, because Start may replace the name while another thread
// asks for it.
std::string batchJob::fullJobName() const {
  std::lock_guard lock(mu_);
  return full_job_name_;
}

// Returns the name the service gave the job, or an empty string on failure. Failures after the
// state check also reach OnFinish as a start error; a refused state_.Start is only logged.
std::string batchJob::Start(jobs::RunOptions opts) {
  if (kxerr::Error err = state_.Start()) {
    p_.logger.Warn("failed to start batch job", kxlog::Err(err));
    return "";
  }
  p_.logger.Debug("starting batch job", kxlog::String("cmd", p_.cmd), kxlog::Strings("args", p_.args),
                  RunOptionsField(opts));
  // An empty callback stands in for a missing one, so later code calls OnFinish without testing
  // it.
  if (!opts.OnFinish) opts.OnFinish = [](const kxctx::Context&, const jobs::ExecutionResult&) {};
  if (!opts.Limits) {
    finishWithStartError(opts, kxerr::New("CPU/RAM limits are not set for command. Cannot start batch job"));
    return "";
  }
  JobConfigInput in;
  in.image = p_.gcloud->FullImageName(p_.opts.JobImage);
  in.storage = p_.volume;
  in.workdirPath = opts.WorkDir;
  in.cmd = p_.cmd;
  in.args = p_.args;
  in.envs = opts.Env;
  in.stdOutPath = opts.StdOut;
  in.stdErrPath = opts.StdErr;
  in.cpu = opts.Limits->CPU;
  in.ram = opts.Limits->RAM;
  in.maxDuration = p_.opts.JobMaxDuration;
  // Lower-case hex without a prefix, 255 becoming "ff": Google Cloud labels allow no capitals.
  in.labels = {{"qx-cmd-id", hexLower(p_.runCmdID)}};
  in.provisioning = p_.opts.Provisioning;
  in.network = p_.opts.Network;
  in.subnetwork = p_.opts.Subnetwork;
  in.user = p_.user.get();
  in.debugScript = p_.opts.JobDebugScript;
  const gcloud::JobDefinition def = renderJobConfig(in);
  // Written before the submit, so a definition the service refuses can still be inspected.
  if (!p_.opts.JobDumpConfigs.empty()) dumpJobConfig(def);

  const std::string name = fullJobName();
  auto submitted = p_.gcloud->SubmitJob(state_.Ctx(), name, def);
  if (!submitted) {
    p_.logger.Debug("failed to submit batch job", kxlog::Err(submitted.error()), kxlog::String("job", name));
    finishWithStartError(opts, submitted.error());
    return "";
  }
  {
    std::lock_guard lock(mu_);
    // From here on, Cancel and the log messages use the name the submit returned instead of the
    // one asked for.
    full_job_name_ = *submitted;
  }
  startWatcher(std::move(opts), *submitted);
  return *submitted;
}

// A debugging aid: its reported errors are logged and do not stop the job. With the prefix "run"
// and the id 255 the file is "run-0xFF.json".
void batchJob::dumpJobConfig(const gcloud::JobDefinition& def) const {
  const std::string file =
      (std::filesystem::path(p_.opts.JobDumpConfigs) / fmt::format("{}-0x{:X}.json", p_.opts.JobNamePrefix, p_.runCmdID))
          .string();
  auto fail = [&](const kxerr::Error& err) {
    p_.logger.Error("failed to dump job config", kxlog::String("file", file), kxlog::Err(err));
  };
  auto compact = gcloud::MarshalJobDefinition(def);
  if (!compact) return fail(compact.error());
  // Parsed again only to indent it; the ordered JSON type keeps the keys in their order.
  const std::string text = Json::parse(*compact).dump(2) + "\n";
  // The definition holds the command's rendered secrets: owner only, also
  // over a file an earlier run left with wider bits.
  auto f = kxio::OsFile::Open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (!f) return fail(f.error());
  kxerr::Error err;
  if (::fchmod((*f)->Fd(), 0600) != 0) err = kxos::PathErrno("chmod", file, errno);
  if (!err) err = (*f)->Write(text).err;
  // Closed even after a failed write, and both errors are kept, since a write error may show only
  // at the close.
  kxerr::Error closeErr = (*f)->Close();
  if (err || closeErr) fail(kxerr::Join(err, closeErr));
}

// With no job info the result's state reads as not failed with exit code 0, so OnFinish has to
// look at StartErr to see the failure.
void batchJob::finishWithStartError(const jobs::RunOptions& opts, const kxerr::Error& err) {
  const jobs::ExecutionResult r = executionResult(opts, err, {}, nullptr);
  opts.OnFinish(state_.Ctx(), r);
  state_.Stopped(err);
}

// Submits nothing and needs no limits: the name from the parameters identifies the running job.
void batchJob::Watch(jobs::RunOptions opts) {
  if (kxerr::Error err = state_.Start()) {
    p_.logger.Warn("failed to start batch job", kxlog::Err(err));
    return;
  }
  p_.logger.Debug("watching existing batch job", kxlog::String("cmd", p_.cmd), kxlog::Strings("args", p_.args),
                  RunOptionsField(opts));
  if (!opts.OnFinish) opts.OnFinish = [](const kxctx::Context&, const jobs::ExecutionResult&) {};
  startWatcher(std::move(opts), fullJobName());
}

void batchJob::startWatcher(jobs::RunOptions opts, std::string name) {
  // Keeps this object alive until the watcher ends. It requires that a shared_ptr owns the object;
  // otherwise shared_from_this throws.
  auto self = shared_from_this();
  p_.threads->Go([self, opts = std::move(opts), name = std::move(name)] { self->watchJob(opts, name); });
}

void batchJob::watchJob(const jobs::RunOptions& opts, const std::string& name) {
  Waited w = waitJobDone(name);
  // Only this cause skips OnFinish; any other stop is reported below as CancelCause.
  if (w.err && kxerr::Is(w.err, kxctx::Canceled)) {
    // The runner is shutting down: the job goes on in the batch system and
    // the next start finds it again by its name.
    state_.Stopped({});
    return;
  }
  if (w.err) p_.logger.Error("got error from job waiter", kxlog::Err(w.err), kxlog::String("job", name));
  const gcloud::JobInfo* info = w.info ? &*w.info : nullptr;
  // A job the service does not know counts as never started, so its error becomes StartErr. After
  // a normal end w.err is empty and neither error is set.
  const jobs::ExecutionResult r =
      w.not_found ? executionResult(opts, w.err, {}, info) : executionResult(opts, {}, w.err, info);
  opts.OnFinish(state_.Ctx(), r);
  state_.Stopped({});
}

kx::Result<gcloud::JobInfo> batchJob::getJobInfo(const std::string& name) {
  auto info = p_.gcloud->JobInfo(state_.Ctx(), name);
  // Translated so that waitJobDone can recognise ErrProcessNotFound.
  if (!info) return kx::Err(toJobsErr(info.error()));
  return info;
}

// Ends in one of three ways: the info of a finished job, not_found with its error, or the stop
// cause. A finished job is tested first, so its result is kept even if the context ended
// meanwhile.
batchJob::Waited batchJob::waitJobDone(const std::string& name) {
  auto info = getJobInfo(name);
  for (;;) {
    if (info && info->IsDone()) break;
    // Comes before the error tests, because a query may fail merely since its context has ended.
    if (state_.Ctx().Done()) return {std::nullopt, false, state_.StopCause()};
    if (!info && kxerr::Is(info.error(), jobs::ErrProcessNotFound)) {
      p_.logger.Warn("job not found in batch system", kxlog::Err(info.error()));
      return {std::nullopt, true, info.error()};
    }
    // Other errors are only logged and the query is repeated after the interval, so an outage of
    // the service does not end the watch.
    if (!info) p_.logger.Error("failed to get batch job status", kxlog::Err(info.error()));
    if (state_.Ctx().WaitFor(p_.pollInterval)) return {std::nullopt, false, state_.StopCause()};
    info = getJobInfo(name);
  }
  p_.logger.Debug("job done", kxlog::String("job", name));
  return {std::move(*info), false, {}};
}

// Starts from a success with code 0, which stands unless the info says FAILED or CANCELLED. A
// FAILED job with "exit code 3" in an event gives code 3 and exited; one with no code in its
// events gives -1 and not exited.
jobs::ExecutionResult batchJob::executionResult(const jobs::RunOptions& opts, const kxerr::Error& startErr,
                                                const kxerr::Error& cancelCause, const gcloud::JobInfo* info) const {
  bool failed = false, exited = true;
  int code = 0;
  std::vector<std::string> statusLines;
  const std::string state = info ? info->Status.State : "";
  if (state == "FAILED" || state == "CANCELLED") {
    // Only a reported exit code makes the job one that exited; without one
    // (cancelled from outside, preempted, timed out) it did not.
    failed = true;
    exited = false;
    code = -1;
    for (const auto& e : info->Status.status_events) {
      statusLines.push_back(e.event_time + ": " + e.description + "\n");
      std::string digits;
      // Goes on through all events, so the last readable code wins.
      if (RE2::PartialMatch(e.description, exitCodeRegex(), &digits)) {
        int v = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        // Digits that do not fit an int, such as 99999999999, are ignored and leave the earlier
        // values.
        if (ec == std::errc() && end == digits.data() + digits.size()) {
          code = v;
          exited = true;
        }
      }
    }
    if (info->Status.status_events.empty()) statusLines.emplace_back(kNoEvents);
    // A cancelled job stays no success even with a code in its events.
    if (state == "CANCELLED") {
      exited = false;
      code = -1;
    }
  }
  jobs::ExecutionResult r;
  r.CancelCause = cancelCause;
  r.Cmd = p_.cmd;
  r.Args = p_.args;
  r.StartErr = startErr;
  r.State = std::make_shared<jobState>(failed, exited, code);
  r.WorkDir = opts.WorkDir;
  r.StdLog = opts.StdLog;
  r.StdOut = opts.StdOut;
  r.StdErr = opts.StdErr;
  r.LastLogLines = collectLastLogLines(opts, std::move(statusLines));
  return r;
}

// Returns the tail of the stderr file. The status lines are returned only when no tail is wanted
// or the file cannot be opened or measured; once it has been read they are dropped, even if it was
// empty.
std::vector<std::string> batchJob::collectLastLogLines(const jobs::RunOptions& opts,
                                                       std::vector<std::string> statusLines) const {
  if (opts.LineBufferSize <= 0 || opts.StdErr.empty()) return statusLines;
  auto f = kxio::OsFile::Open(opts.StdErr, O_RDONLY | O_CLOEXEC, 0);
  if (!f) {
    p_.logger.Error("failed to open log file for reading last command log", kxlog::String("logFile", opts.StdErr),
                    kxlog::Err(f.error()));
    statusLines.push_back(fmt::format(
        "Failed to open log file file for reading latest command log.\nCheck cloud logs in Google Cloud Console for "
        "batch job {} for more details.",
        kxfmt::Quote(fullJobName())));
    return statusLines;
  }
  struct stat st {};
  if (::fstat((*f)->Fd(), &st) != 0) {
    p_.logger.Error("failed to get stderr file stats",
                    kxlog::Err(kxos::PathErrno("stat", opts.StdErr, errno)));
    (void)(*f)->Close();  // a file only read: its close reports nothing of use
    return statusLines;
  }
  // Reads backwards from the size just measured, so text added later is not seen. With a buffer of
  // 2 and the lines a, b, c it yields c, b, which the reverse below turns into b, c.
  kxio::BackScanner scanner(*f, st.st_size);
  std::vector<std::string> lines;
  while (static_cast<int>(lines.size()) < opts.LineBufferSize && scanner.Scan()) lines.push_back(scanner.Text());
  if (kxerr::Error err = scanner.Err()) p_.logger.Error("failed to read line from stderr file", kxlog::Err(err));
  std::reverse(lines.begin(), lines.end());
  (void)(*f)->Close();  // a file only read: its close reports nothing of use
  return lines;
}

void batchJob::Cancel(kxerr::Error cause) {
  // The thread gets copies and does not touch this object, which may be gone before the deletion
  // is done.
  auto gc = p_.gcloud;
  const std::string name = fullJobName();
  const kxlog::Logger logger = p_.logger;
  // The deletion must outlive the job's own context, which ends right below.
  p_.threads->Go([gc, name, logger] {
    if (kxerr::Error err = gc->DeleteJob(kxctx::Context::Background(), name)) {
      logger.Error("failed to delete batch job", kxlog::Err(err), kxlog::String("job", name));
    }
  });
  state_.Stop(std::move(cause));
}

// Ends the watching but, unlike Cancel, sends no deletion to the batch service.
void batchJob::Stop(kxerr::Error cause) { state_.Stop(std::move(cause)); }

kxerr::Error batchJob::Wait(const kxctx::Context& ctx) { return state_.Wait(ctx); }

}  // namespace orvane::runner::drivers::google_batch
