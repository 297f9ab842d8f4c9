// The life of one batch run command: the ready transaction that locks its
// working directory and registers its job's process, the start (or, after
// a restart, the watch) after the commit, the recording when the job ends,
// and the job's deletion with its resource.
#include <filesystem>

#include "controllers/runner/batchctl/controller_impl.h"
#include "controllers/runner/execctl/workdir_location.h"
#include "controllers/shared/ctlsdk/compute/planner.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/typed.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/kxfs.h"

namespace orvane::runner::batchctl {

// Turns the stored settings into a command line and run options. Every failing return comes before
// the first write to out, so the caller gets either an untouched out or a complete one.
kxerr::Error Controller::prepareCommandRun(qxapi::Tx& tx, const kxlog::Logger& logger,
                                           const qxapi::StructuralResource& r, Prepared& out) {
  auto read = kinds::GetRunCommandRunnerV1or2(tx, r.ID(), r);
  if (!read) {
    logger.Error("failed to read run command settings", kxlog::Err(read.error()));
    return read.error();
  }
  kinds::RunCommandRunnerV1or2& rc = read->record;
  if (!rc.allocation) {
    logger.Error("attempt to run command without compute limits");
    return kxerr::New("attempt to run command without compute limits");
  }
  // Nothing below may name a file of a place outside the storage.
  if (kxerr::Error e = execctl::CheckWorkdirLocation(rc.workdir.Storage.Location)) return e;
  const std::shared_ptr<const execctl::SecretsMap> secrets = secrets_->Map();
  const kinds::EnvList& commandEnv = config_.service.BatchRunner->CommandEnv;
  // Errors from validation and rendering are wrapped as permanent, while the read, allocation and
  // location errors above go back as they are.
  if (kxerr::Error e = rc.Validate(secrets.get(), commandEnv, nullptr)) return qxapi::NewPermanentError(e);
  // Bare names go on as they are: the job definition takes them from the
  // job's own environment.
  auto env = rc.RenderedEnv(commandEnv, packages_abs_path_, secrets.get(), nullptr);
  if (!env) return qxapi::NewPermanentError(env.error());
  auto cmd = rc.RenderedCmd(packages_abs_path_);
  if (!cmd) return qxapi::NewPermanentError(cmd.error());
  auto args = rc.RenderedArgs(packages_abs_path_, nullptr);
  if (!args) return qxapi::NewPermanentError(args.error());

  const std::string workdir = execctl::WorkdirPath(storage_abs_path_, rc.workdir.Storage.Location);
  jobs::RunOptions& o = out.opts;
  // A negative error_lines becomes 0: -5 gives 0, 200 stays 200.
  o.LineBufferSize = static_cast<int>(std::max<int64_t>(rc.options.error_lines, 0));
  o.WorkDir = workdir;
  o.Env = execctl::LastOccurrenceWins(*env);
  o.StdLog = (std::filesystem::path(workdir) / "output.log").string();
  // An empty redirect sends the stream to output.log, so with neither redirect set both streams
  // and the log share one file.
  o.StdOut = rc.options.redirect_stdout.empty()
                 ? o.StdLog
                 : (std::filesystem::path(workdir) / kxfs::CleanPathRooted(rc.options.redirect_stdout)).string();
  o.StdErr = rc.options.redirect_stderr.empty()
                 ? o.StdLog
                 : (std::filesystem::path(workdir) / kxfs::CleanPathRooted(rc.options.redirect_stderr)).string();
  o.Limits = std::make_shared<ctlsdk::compute::Request>(
      ctlsdk::compute::Request{.User = rc.allocation->UserName(),
                               .CPU = rc.allocation->CPU(),
                               .RAM = rc.allocation->data.RAM.Int64()});
  out.cmd = std::move(*cmd);
  out.args = std::move(*args);
  out.rc = std::move(rc);
  return {};
}

// The transaction callback picks or creates the process and hands it over through the captured
// locals; the start or watch follows only when ProcessChange has returned without error. With
// restore set, an existing job for this resource is looked up before a new process is made.
kxerr::Error Controller::processRunCommandReady(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                const qxapi::ResourceType& desired, qxapi::ResourceID id,
                                                const qxapi::Notification* n, bool restore) {
  std::shared_ptr<jobs::Process> process;
  qxapi::ResourceID indexID = id;
  bool isNew = false;
  Prepared prepared;

  kxerr::Error err = ctlsdk::ProcessChange(
      ctx, *qx_, logger, id, n, runCommandReadyOptions(desired),
      [&](const kxctx::Context&, const kxlog::Logger& log, qxapi::Tx& tx, const qxapi::StructuralResource& r,
          const qxapi::Notification*) -> ctlsdk::ProcessChangeResult {
        // Should the callback run again, nothing of an earlier attempt may leak in: a stale
        // process would skip the creation below, and a stale isNew would start a job that only
        // needs watching.
        process.reset();
        isNew = false;
        prepared = Prepared{};
        const qxapi::ResourceID rid = r.ID();
        // The start mark after the transaction must use the same key as the registration, so it is
        // taken from the resource in hand.
        indexID = rid;
        auto [indexed, found] = jobs_->GetProcess(rid);
        // A process whose registration outlived a failed transaction was
        // never started: it is prepared again and started below.
        if (found && jobs_->Started(rid)) {
          process = indexed;
          return {{}, {}};
        }
        if (kxerr::Error e = prepareCommandRun(tx, log, r, prepared)) {
          log.Error("failed to read run command settings", kxlog::Err(e));
          return {{}, e};
        }
        // The callback owns a copy of rc, since prepared is local to this call and the job can end
        // long after it. It also captures this, so the controller must outlive the job's finish.
        prepared.opts.OnFinish = [this, log, rc = prepared.rc](const kxctx::Context& fctx,
                                                              const jobs::ExecutionResult& result) {
          onCommandFinish(fctx, log, rc, result);
        };
        if (found) {
          process = indexed;
          // SetFound stored the opposite of isNew at registration, so this restores it: a process
          // made new has Found false, which gives isNew true and a Start, while one found after a
          // restart gets Watch.
          isNew = !jobs_->Found(rid);
          return {{}, {}};
        }
        const uint64_t jobID = rid.ID();
        if (restore) {
          auto existing = driver_->Find(jobs_->ProcessCtx(), jobID, prepared.cmd, prepared.args);
          // Only "not found" leads on to a new process. Any other failure leaves it open whether a
          // job exists, and creating one then could run the command twice.
          if (!existing && !kxerr::Is(existing.error(), jobs::ErrProcessNotFound)) {
            log.Error("failed to search for existing process for run command", kxlog::Err(existing.error()));
            return {{}, existing.error()};
          }
          if (existing) process = *existing;
        }
        if (!process) {
          auto made = driver_->Process(jobs_->ProcessCtx(), jobID, prepared.cmd, prepared.args);
          if (!made) {
            log.Error("failed to prepare new process for run command", kxlog::Err(made.error()));
            return {{}, made.error()};
          }
          process = *made;
          isNew = true;
        }
        jobs_->RegisterProcess(rid, process);
        jobs_->SetFound(rid, !isNew);
        if (kFailAfterRegister.Eval()) return {{}, qxapi::ErrCommitConflict};
        return {{}, {}};
      });
  // Returning before TryMarkStarted leaves a registered process unmarked, so a later call can
  // prepare it afresh and start it.
  if (err) return err;
  if (!process) {
    logger.Debug("run command request was skipped (nothing to do)");
    return {};
  }
  // The mark decides who passes the options on: a caller that gets false has empty options and
  // goes to Watch, even when isNew is true.
  const bool first = jobs_->TryMarkStarted(indexID);
  jobs::RunOptions opts = first ? std::move(prepared.opts) : jobs::RunOptions{};
  goBackground([process, isNew, first, opts = std::move(opts)]() mutable {
    if (first && isNew) {
      process->Start(std::move(opts));
    } else {
      // An already started job refuses this with its warning.
      process->Watch(std::move(opts));
    }
  });
  logger.Info("run command request was handled");
  return {};
}

// Flattens the job's result into a RunOutcome for recordOutcome. With a null State, has_state is
// false and exited, success and exitCode keep their initial values.
void Controller::onCommandFinish(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                 const kinds::RunCommandRunnerV1or2& rc, const jobs::ExecutionResult& result) {
  execctl::RunOutcome o;
  o.cmd = result.Cmd;
  o.start_err = result.StartErr;
  o.has_state = result.State != nullptr;
  if (result.State) {
    o.exited = result.State->Exited();
    o.success = result.State->Success();
    o.exitCode = result.State->ExitCode();
  }
  o.last_lines = result.LastLogLines;
  recordOutcome(ctx, logger, rc, result.CancelCause, o);
}

kxerr::Error Controller::processRunCommandCancel(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                 const qxapi::ResourceType& desired, const qxapi::Notification& n) {
  // Cancelling the process deletes its job in the batch system.
  return cancelRunCommand(ctx, logger, desired, n, [this](const kxlog::Logger& log, qxapi::ResourceID id, kxerr::Error cause) {
    jobs_->CancelProcess(log, id, std::move(cause));
  });
}

}  // namespace orvane::runner::batchctl
