// The life of one local run command: the ready transaction that locks its
// working directory and registers the command, the start after the commit,
// the finish decision and its recording, and the stop on deletion.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "controllers/runner/execctl/controller_impl.h"
#include "controllers/runner/execctl/executor/executor.h"
#include "controllers/runner/execctl/workdir_location.h"
#include "controllers/shared/ctlsdk/restore.h"
#include "qxapi/qxapi/logfield/logfield.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/typed.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/kxfs.h"

namespace orvane::runner::execctl {
namespace {

constexpr int kFileRemoveAttempts = 10;
// Below the storage root: one record per running command of the process
// group its processes are in, named after the run command.
constexpr std::string_view kProcessGroupsDir = "process-groups";
constexpr std::chrono::seconds kEndLeftoversLimit(10);

// The command opens its files itself and truncates them; making them here
// first gives a new file and one left from an earlier run alike the
// configured permission bits, whatever the server's umask. A failure is
// left for the command's own open to report.
void prepareOutputFile(const std::string& path, mode_t perm) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, perm);
  if (fd < 0) return;
  // Best effort: a file the command cannot reach fails the command with its own error.
  (void)::fchmod(fd, perm);
  ::close(fd);
}

}  // namespace

// A notification may carry both events; the deletion decides, since a
// deleted resource is no change to handle.
ctlsdk::Dispatcher::NotificationFn Controller::runCommandDeleted(const qxapi::ResourceType& desired) {
  return [this, desired](const kxctx::Context& ctx, const kxlog::Logger& logger, const qxapi::Notification& n) {
    return handleRunCommandCancel(ctx, logger, desired, n);
  };
}

ctlsdk::Dispatcher::NotificationFn Controller::runCommandReady(const qxapi::ResourceType& desired) {
  return [this, desired](const kxctx::Context& ctx, const kxlog::Logger& logger, const qxapi::Notification& n) {
    logger.Info(desired.Version == "1" ? "new run command request" : "new run command request with limits");
    return processRunCommandReady(ctx, logger.Named("Ready"), desired, n.ResourceID, &n);
  };
}

kinds::EnvList Controller::composeEnv(kinds::RunCommandRunnerV1or2& rc, const SecretsMap& secrets,
                                      const kinds::ComputeLimitsInfo* limits, kxerr::Error& err) const {
  const auto& configured = config_.service.LocalRunner.Environments.local.CommandEnv;
  const kinds::EnvList base = configured.value_or(kinds::EnvList{});
  auto rendered = rc.RenderedEnv(base, packages_abs_path_, &secrets, limits);
  if (!rendered) {
    err = qxapi::NewPermanentError(rendered.error());
    return {};
  }
  kinds::EnvList merged = kinds::MergeWithOSEnvs(*rendered);
  // A bare name the server's environment does not define names no value:
  // it is no variable of the process.
  std::erase_if(merged, [](const std::string& e) { return e.find('=') == std::string::npos; });
  return LastOccurrenceWins(merged);
}

kxerr::Error Controller::processRunCommandReady(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                const qxapi::ResourceType& desired, qxapi::ResourceID id,
                                                const qxapi::Notification* n) {
  std::shared_ptr<executor::Command> cmd;
  kinds::RunCommandRunnerV1or2 rc;
  kinds::EnvList env;

  kxerr::Error err = ctlsdk::ProcessChange(
      ctx, *qx_, logger, id, n, runCommandReadyOptions(desired),
      [&](const kxctx::Context&, const kxlog::Logger& log, qxapi::Tx& tx, const qxapi::StructuralResource& r,
          const qxapi::Notification*) -> ctlsdk::ProcessChangeResult {
        cmd.reset();
        auto read = kinds::GetRunCommandRunnerV1or2(tx, r.ID(), r);
        if (!read) {
          log.Error("failed to read run command settings", kxlog::Err(read.error()));
          return {{}, read.error()};
        }
        rc = std::move(read->record);
        // Nothing below may touch a file of a place outside the storage.
        if (kxerr::Error e = CheckWorkdirLocation(rc.workdir.Storage.Location)) return {{}, e};

        std::string queue = rc.options.queue_name.empty() ? config_.service.LocalRunner.DefaultQueueName
                                                          : rc.options.queue_name;
        std::string user;
        if (rc.allocation) {
          queue = rc.allocation->QueueName();
          user = rc.allocation->UserName();
        }
        const kinds::ComputeLimitsInfo defaults = defaultLimits(queue, user);
        const std::shared_ptr<const SecretsMap> secrets = secrets_->Map();
        const kinds::EnvList& commandEnv =
            config_.service.LocalRunner.Environments.local.CommandEnv.value_or(kinds::EnvList{});
        if (kxerr::Error e = rc.Validate(secrets.get(), commandEnv, &defaults)) {
          return {{}, qxapi::NewPermanentError(e)};
        }
        kxerr::Error envErr;
        env = composeEnv(rc, *secrets, &defaults, envErr);
        if (envErr) return {{}, envErr};
        auto name = rc.RenderedCmd(packages_abs_path_);
        if (!name) return {{}, qxapi::NewPermanentError(name.error())};
        auto args = rc.RenderedArgs(packages_abs_path_, &defaults);
        if (!args) return {{}, qxapi::NewPermanentError(args.error())};
        cmd = exec_->GetOrAdd(log, rc.ID(), std::move(*name), std::move(*args)).first;
        return {{}, {}};
      });
  if (err) return err;
  if (!cmd) return {};
  // A second ready notification of a command already under way finds it
  // started: it runs once.
  if (cmd->Started()) return {};
  logger.Info("run command request was handled");

  const std::string workdir = WorkdirPath(storage_abs_path_, rc.workdir.Storage.Location);
  const std::string groupRecord =
      (std::filesystem::path(storage_abs_path_) / kProcessGroupsDir / rc.ID().PathString()).string();
  if (n == nullptr) {
    // The run of the server before may have left processes that still
    // write into the working directory: they end before it is pruned and
    // the command runs again.
    if (kxerr::Error e = executor::EndRecordedGroup(groupRecord, kEndLeftoversLimit)) {
      logger.Error("processes of the command's earlier run are still left", kxlog::Err(e));
      return e;
    }
    pruneWorkdir(logger, workdir, rc.workdir);
  }

  const auto& local = config_.service.LocalRunner;
  const executor::PathOptions fileOpts{.Create = true, .Remove = false, .Perms = local.LogFilePerm};
  executor::RunOptions opts;
  opts.LineBufferSize = static_cast<int>(std::max<int64_t>(rc.options.error_lines, 0));
  opts.Env = std::move(env);
  opts.WorkingDir = workdir;
  if (!local.LogDir.empty()) {
    opts.StdLog = (std::filesystem::path(storage_abs_path_) / local.LogDir / (rc.ID().PathString() + ".log")).string();
    opts.StdLogOptions = fileOpts;
  }
  if (!rc.options.redirect_stdout.empty()) {
    opts.StdOut = (std::filesystem::path(workdir) / kxfs::CleanPathRooted(rc.options.redirect_stdout)).string();
    opts.StdOutOptions = fileOpts;
  }
  if (!rc.options.redirect_stderr.empty()) {
    opts.StdErr = (std::filesystem::path(workdir) / kxfs::CleanPathRooted(rc.options.redirect_stderr)).string();
    opts.StdErrOptions = fileOpts;
  }
  for (const std::string* f : {&opts.StdLog, &opts.StdOut, &opts.StdErr}) {
    if (!f->empty()) prepareOutputFile(*f, local.LogFilePerm);
  }
  opts.group_record = groupRecord;
  RunDone done{rc, logger};
  opts.OnFinish = [this, done = std::move(done)](const kxctx::Context& cmdCtx, const executor::ExecutionResult& r) {
    onCommandFinish(cmdCtx, done, r);
  };
  if (rc.v == "1") {
    exec_->RunCommandV1(rc.options.queue_name, cmd, std::move(opts));
  } else {
    exec_->RunCommandV2(cmd, std::move(opts));
  }
  return {};
}





void Controller::pruneWorkdir(const kxlog::Logger& logger, const std::string& dir, const kinds::WorkdirV1& wd) {
  logger.Info("starting workdir pruning...");
  auto [files, err] = kxfs::ListFiles(dir);
  if (err) {
    logger.Error("failed to list files in workdir", kxlog::Err(err));
    return;
  }
  const std::set<std::string> keep(wd.Files ? wd.Files->begin() : std::vector<std::string>::const_iterator{},
                                   wd.Files ? wd.Files->end() : std::vector<std::string>::const_iterator{});
  for (const auto& f : files) {
    if (keep.contains(f)) continue;
    logger.Info("deleting file", kxlog::String("file", f));
    auto backoff = executor::fileRemoveBackoff();
    const std::string path = (std::filesystem::path(dir) / f).string();
    if (kxerr::Error e = kxfs::SafeRemoveFn([](std::string_view p) { return kxfs::Remove(p); }, path, *backoff,
                                            kFileRemoveAttempts)) {
      logger.Error("failed to delete file", kxlog::Err(e));
    }
  }
  logger.Info("workdir pruning finished");
}

void Controller::onCommandFinish(const kxctx::Context& cmdCtx, const RunDone& done,
                                 const executor::ExecutionResult& result) {
  RunOutcome o;
  o.cmd = result.Cmd;
  o.start_err = result.StartErr;
  o.has_state = result.State.has_value();
  o.exited = result.Exited();
  o.success = result.Success();
  o.exitCode = result.ExitCode();
  o.last_lines = result.LastLogLines;
  recordOutcome(cmdCtx, done.logger, done.rc, result.CancelCause, o);
}

kxerr::Error Controller::handleRunCommandCancel(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                const qxapi::ResourceType& desired, const qxapi::Notification& n) {
  return cancelRunCommand(ctx, logger, desired, n, [this](const kxlog::Logger& log, qxapi::ResourceID id, kxerr::Error cause) {
    exec_->StopCommand(log, id, std::move(cause));
  });
}

}  // namespace orvane::runner::execctl
