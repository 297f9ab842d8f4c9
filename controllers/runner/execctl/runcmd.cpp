// The life of one local run command: the ready transaction that locks its
// working directory and registers the command, the start after the commit,
// the finish decision and its recording, and the stop on deletion.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "controllers/runner/execctl/controller.h"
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

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n\t";
    out += lines[i];
  }
  return out;
}

kxerr::Error failureMessage(const executor::ExecutionResult& r) {
  const std::string name = kxfmt::Quote(r.Cmd);
  if (r.StartErr) return kxerr::Wrapf(r.StartErr, "{} failed to start", name);
  if (r.State && !r.LastLogLines.empty()) {
    return kxerr::New(fmt::format("{} exited with code {}.\nHere is the latest command output:\n\t{}\n", name,
                                  r.ExitCode(), joinLines(r.LastLogLines)));
  }
  if (r.State) return kxerr::New(fmt::format("{} exited with code {}.\nNo output was saved to logs\n", name, r.ExitCode()));
  return kxerr::New(fmt::format(
      "{} failed to start for unknown reason (no execution status available).\nNo output was saved to logs\n", name));
}

bool succeeded(const kinds::RunCommandOptionsV1& o, const executor::ExecutionResult& r) {
  if (r.StartErr) return false;
  if (r.Success()) return true;
  if (o.skip_exit_code_check && r.Exited()) return true;
  if (!r.State) return false;
  return std::find(o.allow_exit_codes.begin(), o.allow_exit_codes.end(), int64_t(r.ExitCode())) !=
         o.allow_exit_codes.end();
}

// The command opens its files itself and truncates them; making them here
// first gives a new file and one left from an earlier run alike the
// configured permission bits, whatever the server's umask. A failure is
// left for the command's own open to report.
void prepareOutputFile(const std::string& path, mode_t perm) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, perm);
  if (fd < 0) return;
  (void)::fchmod(fd, perm);
  ::close(fd);
}

bool isCancellation(const kxerr::Error& err) { return kxerr::Is(err, kxctx::Canceled); }

}  // namespace

kxerr::Error Controller::processRunCommandEvents(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                 const qxapi::ResourceType& desired, const qxapi::Notification& n) {
  auto [hctx, cancel] = requestCtx(ctx);
  kxerr::Error err;
  // A notification may carry both events; the deletion decides, since a
  // deleted resource is no change to handle.
  if (n.ResourceDeleted) {
    err = handleRunCommandCancel(hctx, logger, desired, n);
  } else if (n.ResourceReady) {
    logger.Info(desired.Version == "1" ? "new run command request" : "new run command request with limits");
    err = processRunCommandReady(hctx, logger.Named("Ready"), desired, n.ResourceID, &n);
  } else {
    auto [actx, acancel] = requestCtx(ctx);
    auto tx = qx_->NewTx(actx, "AckUnknownNotification", true);
    if (!tx) {
      err = tx.error();
    } else {
      err = qxapi::AckAndCommit(**tx, &n);
    }
    acancel();
  }
  cancel();
  return err;
}

kinds::EnvList Controller::composeEnv(kinds::RunCommandRunnerV1or2& rc, const SecretsMap& secrets,
                                      const kinds::ComputeLimitsInfo* limits, kxerr::Error& err) const {
  const auto& configured = config_.R.LocalRunner.Environments.Local.CommandEnv;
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

  ctlsdk::ProcessChangeOptions o;
  o.DesiredType = desired;
  o.LockResource = ctlsdk::InputValueLocker("workdirIn");
  o.RequireReadyForCalculation = true;
  o.SkipFn = ctlsdk::IsResourceBootstrapped(Type(), BootstrapID());
  o.AllowEvents.ResourceReady = true;
  kxerr::Error err = ctlsdk::ProcessChange(
      ctx, *qx_, logger, id, n, o,
      [&](const kxctx::Context&, const kxlog::Logger& log, qxapi::Tx& tx, const qxapi::StructuralResource& r,
          const qxapi::Notification*) -> ctlsdk::ProcessChangeResult {
        cmd.reset();
        auto [info, read, readErr] = kinds::GetRunCommandRunnerV1or2(tx, r.ID(), r);
        if (readErr) {
          log.Error("failed to read run command settings", kxlog::Err(readErr));
          return {{}, readErr};
        }
        rc = std::move(read);
        // Nothing below may touch a file of a place outside the storage.
        if (kxerr::Error e = CheckWorkdirLocation(rc.workdir.Storage.Location)) return {{}, e};

        std::string queue = rc.options.queue_name.empty() ? config_.R.LocalRunner.DefaultQueueName
                                                          : rc.options.queue_name;
        std::string user;
        if (rc.allocation) {
          queue = rc.allocation->QueueName();
          user = rc.allocation->UserName();
        }
        const kinds::ComputeLimitsInfo defaults = defaultLimits(queue, user);
        const std::shared_ptr<const SecretsMap> secrets = secrets_->Map();
        const kinds::EnvList& commandEnv =
            config_.R.LocalRunner.Environments.Local.CommandEnv.value_or(kinds::EnvList{});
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
  if (n == nullptr) pruneWorkdir(logger, workdir, rc.workdir);

  const auto& local = config_.R.LocalRunner;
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

void Controller::onCommandFinish(const kxctx::Context& cmdCtx, const RunDone& done,
                                 const executor::ExecutionResult& result) {
  // An interrupted run records nothing: its deletion, or the restore at the
  // next start, takes care of the resource.
  if (result.CancelCause) return;
  const bool ok = succeeded(done.rc.options, result);
  kxerr::Error err = ok ? onCommandSuccess(cmdCtx, done.logger, done.rc.ID(), done.rc, result)
                        : onCommandFailure(cmdCtx, done.logger, done.rc.ID(), result);
  if (err) {
    const char* outcome = result.StartErr ? "startError" : ok ? "success" : "failure";
    done.logger.Error("failed to update resource state after command execution", kxlog::Err(err),
                      kxlog::String("commandOutcome", outcome));
  }
}

kxerr::Error Controller::onCommandFailure(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                          qxapi::ResourceID id, const executor::ExecutionResult& result) {
  const kxerr::Error message = failureMessage(result);
  const cfg::Duration cache = config_.R.WorkdirCacheOnFailure.value_or(cfg::Duration(0));
  ctlsdk::ProcessChangeOptions o;
  o.TxName = "onCommandFailure";
  kxerr::Error err = tryAction(ctx, [&](const kxctx::Context& actx, int attempt) -> kxerr::Error {
    const kxlog::Logger log = logger.With(qxapi::logfield::Attempt(attempt));
    return ctlsdk::ProcessChange(
        actx, *qx_, log, id, nullptr, o,
        [&](const kxctx::Context&, const kxlog::Logger& l, qxapi::Tx& tx, const qxapi::StructuralResource& r,
            const qxapi::Notification*) -> ctlsdk::ProcessChangeResult {
          auto [info, rc, readErr] = kinds::GetRunCommandRunnerV1or2(tx, r.ID(), r);
          if (readErr) return {{}, readErr};
          if (kxerr::Error e = checkExecutables(tx, l, message, rc)) return {{}, e};
          kxerr::Error recorded;
          if (cache > cfg::Duration(0)) {
            tx.CacheSetToField(rc.workdir.StorageFieldID(), cache);
            recorded = kxerr::Wrap(message, fmt::format("working directory: {}\nfailed to run command",
                                                        kxfmt::Quote(rc.workdir.Storage.Location)));
          } else {
            recorded = kxerr::Wrap(message, "failed to run command");
          }
          return {{}, qxapi::NewPermanentError(recorded)};
        });
  });
  if (err && isCancellation(err)) {
    logger.Warn("command was cancelled concurrently with 'onCommandFailure' hook", qxapi::logfield::Cause(err));
    return {};
  }
  if (err) {
    logger.Error("cannot update platform resource after execution failure", kxlog::Err(kxerr::Join(message, err)));
    return err;
  }
  logger.Warn("command failed. Resource fields were set to error", kxlog::Err(message));
  return {};
}

kxerr::Error Controller::checkExecutables(qxapi::Tx& tx, const kxlog::Logger& logger, const kxerr::Error& runErr,
                                          const kinds::RunCommandRunnerV1or2& rc) {
  auto render = [&](const kinds::RunCommandArgV1& a) {
    return a.Render(packages_abs_path_, rc.workdir.Paths, rc.refs, rc.options.substitutions, nullptr, nullptr,
                    nullptr);
  };
  auto blame = [&](const kinds::RunCommandArgV1& a, const kxerr::Error& problem) -> kxerr::Error {
    const kxerr::Error joined = kxerr::Join(runErr, problem);
    if (auto [pkg, found] = rc.refs.Package(a.value); found && !pkg.id.IsEmpty()) {
      if (kxerr::Error e = qxapi::SetErrorToResource(tx, pkg.id, joined)) return e;
    }
    if (auto [exe, found] = rc.refs.Executable(a.value); found && !exe.id.IsEmpty()) {
      if (kxerr::Error e = qxapi::SetErrorToResource(tx, exe.id, joined)) return e;
    }
    return {};
  };
  // The owner's execute bit when ownerExec, else existence; nil when sound.
  auto check = [](const std::string& path, bool ownerExec) -> kxerr::Error {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        return ownerExec ? kxerr::Newf("{}: binary is not executable", kxfmt::Quote(path))
                         : kxerr::Newf("{}: binary not exists", kxfmt::Quote(path));
      }
      return kxerr::Newf("stat {}: {}", path, std::strerror(errno));
    }
    if (ownerExec && (st.st_mode & S_IXUSR) == 0) return kxerr::Newf("{}: binary is not executable", kxfmt::Quote(path));
    return {};
  };
  auto one = [&](const kinds::RunCommandArgV1& a, bool ownerExec) -> kxerr::Error {
    if (a.type != kinds::kArgExecutableRef) return {};
    auto path = render(a);
    if (!path) {
      // The same rendering succeeded for the run; the run's own failure is
      // still recorded, only this check is left out.
      logger.Error("failed to render argument of command to check package after command execution",
                   kxlog::Err(path.error()));
      return {};
    }
    if (kxerr::Error problem = check(*path, ownerExec)) return blame(a, problem);
    return {};
  };
  if (kxerr::Error e = one(rc.cmd, true)) return e;
  for (const auto& a : rc.args) {
    if (kxerr::Error e = one(a, false)) return e;
  }
  return {};
}

kxerr::Error Controller::onCommandSuccess(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                          qxapi::ResourceID id, const kinds::RunCommandRunnerV1or2& rc,
                                          const executor::ExecutionResult&) {
  auto [files, listErr] = kxfs::ListFiles(WorkdirPath(storage_abs_path_, rc.workdir.Storage.Location));
  const cfg::Duration cache = config_.R.WorkdirCacheOnSuccess.value_or(cfg::Duration(0));
  ctlsdk::ProcessChangeOptions o;
  o.TxName = "onCommandSuccess";
  kxerr::Error err = tryAction(ctx, [&](const kxctx::Context& actx, int attempt) -> kxerr::Error {
    const kxlog::Logger log = logger.With(qxapi::logfield::Attempt(attempt));
    return ctlsdk::ProcessChange(
        actx, *qx_, log, id, nullptr, o,
        [&](const kxctx::Context&, const kxlog::Logger& l, qxapi::Tx& tx, const qxapi::StructuralResource&,
            const qxapi::Notification*) -> ctlsdk::ProcessChangeResult {
          if (listErr) return {{}, qxapi::NewPermanentError(listErr)};
          kinds::WorkdirV1Data data;
          data.Files = files;
          data.Paths = rc.workdir.Paths;
          auto made = kinds::CreateWorkdirV1(tx, data, rc.workdir.Storage, rc.workdir.hold_id,
                                             rc.workdir.system_hold_id);
          if (!made) {
            l.Error("failed to create workdir resource after command execution", kxlog::Err(made.error()));
            return {{}, made.error()};
          }
          tx.SetFieldToResource(id.FieldID("workdirOut"), made->id);
          if (cache > cfg::Duration(0)) tx.CacheSetToField(made->StorageFieldID(), cache);
          return {{}, {}};
        });
  });
  if (err && isCancellation(err)) {
    logger.Warn("command was cancelled concurrently with 'onCommandSuccess' hook", qxapi::logfield::Cause(err));
    return {};
  }
  if (err) {
    logger.Error("failed to update run-command resource after successful execution", kxlog::Err(err));
    return err;
  }
  logger.Info("run-command finished successfully");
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

kxerr::Error Controller::handleRunCommandCancel(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                const qxapi::ResourceType& desired, const qxapi::Notification& n) {
  return ctlsdk::ProcessDeleted(
      ctx, *qx_, logger, n, {.DesiredType = desired, .TxName = "CancelRunCommand"},
      [&](const kxctx::Context&, const kxlog::Logger& log, qxapi::Tx&, const qxapi::ResourceInfo&,
          const qxapi::Notification& dn) -> ctlsdk::ProcessChangeResult {
        log.Info("command interruption");
        exec_->StopCommand(log, dn.ResourceID,
                           kxerr::Newf("resource {} was deleted", kxfmt::Quote(dn.ResourceID.String())));
        return {{}, {}};
      });
}

}  // namespace orvane::runner::execctl
