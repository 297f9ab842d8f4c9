// The recording of a run command's outcome, the same for a local process
// and a batch job: a new working directory on success, the error with its
// last output lines on failure, and the blame of a missing executable.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "controllers/runner/execctl/core.h"
#include "controllers/runner/execctl/workdir_location.h"
#include "qxapi/qxapi/logfield/logfield.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/typed.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/kxfs.h"
#include "util/kxos/kxos.h"

namespace orvane::runner::execctl {
namespace {

bool isCancellation(const kxerr::Error& err) { return kxerr::Is(err, kxctx::Canceled); }

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n\t";
    out += lines[i];
  }
  return out;
}

}  // namespace

kxerr::Error RunFailureMessage(const RunOutcome& r) {
  const std::string name = kxfmt::Quote(r.cmd);
  if (r.start_err) return kxerr::Wrapf(r.start_err, "{} failed to start", name);
  if (r.has_state && !r.last_lines.empty()) {
    return kxerr::New(
        fmt::format("{} exited with code {}.\nHere is the latest command output:\n\t{}\n", name,
                    r.exitCode, joinLines(r.last_lines)));
  }
  if (r.has_state)
    return kxerr::New(
        fmt::format("{} exited with code {}.\nNo output was saved to logs\n", name, r.exitCode));
  return kxerr::New(fmt::format(
      "{} failed to start for unknown reason (no execution status available).\nNo output was saved to logs\n", name));
}

bool RunSucceeded(const kinds::RunCommandOptionsV1& o, const RunOutcome& r) {
  if (r.start_err) return false;
  if (r.has_state && r.success) return true;
  if (o.skip_exit_code_check && r.has_state && r.exited) return true;
  if (!r.has_state) return false;
  return std::find(o.allow_exit_codes.begin(), o.allow_exit_codes.end(), int64_t(r.exitCode)) !=
         o.allow_exit_codes.end();
}

void RunnerCore::recordOutcome(const kxctx::Context& ctx, const kxlog::Logger& logger,
                               const kinds::RunCommandRunnerV1or2& rc, const kxerr::Error& cancelCause,
                               const RunOutcome& outcome) {
  // An interrupted run records nothing: its deletion, or the restore at the
  // next start, takes care of the resource.
  if (cancelCause) return;
  const bool ok = RunSucceeded(rc.options, outcome);
  kxerr::Error err = ok ? onCommandSuccess(ctx, logger, rc.ID(), rc)
                        : onCommandFailure(ctx, logger, rc.ID(), RunFailureMessage(outcome));
  if (err) {
    const char* outcomeText = outcome.start_err ? "startError" : ok ? "success" : "failure";
    logger.Error("failed to update resource state after command execution", kxlog::Err(err),
                 kxlog::String("commandOutcome", outcomeText));
  }
}

kxerr::Error RunnerCore::onCommandFailure(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                          qxapi::ResourceID id, const kxerr::Error& message) {
  const cfg::Duration cache = config_.service.WorkdirCacheOnFailure.value_or(cfg::Duration(0));
  ctlsdk::ProcessChangeOptions o;
  o.TxName = "onCommandFailure";
  kxerr::Error err = tryAction(ctx, [&](const kxctx::Context& actx, int attempt) -> kxerr::Error {
    const kxlog::Logger log = logger.With(qxapi::logfield::Attempt(attempt));
    return ctlsdk::ProcessChange(
        actx, *qx_, log, id, nullptr, o,
        [&](const kxctx::Context&, const kxlog::Logger& l, qxapi::Tx& tx, const qxapi::StructuralResource& r,
            const qxapi::Notification*) -> ctlsdk::ProcessChangeResult {
          auto read = kinds::GetRunCommandRunnerV1or2(tx, r.ID(), r);
          if (!read) return {{}, read.error()};
          const kinds::RunCommandRunnerV1or2& rc = read->record;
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

kxerr::Error RunnerCore::checkExecutables(qxapi::Tx& tx, const kxlog::Logger& logger, const kxerr::Error& runErr,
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
      return kxos::PathErrno("stat", path, errno);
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

kxerr::Error RunnerCore::onCommandSuccess(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                          qxapi::ResourceID id, const kinds::RunCommandRunnerV1or2& rc) {
  auto [files, listErr] = kxfs::ListFiles(WorkdirPath(storage_abs_path_, rc.workdir.Storage.Location));
  const cfg::Duration cache = config_.service.WorkdirCacheOnSuccess.value_or(cfg::Duration(0));
  ctlsdk::ProcessChangeOptions o;
  o.TxName = "onCommandSuccess";
  kxerr::Error err = tryAction(ctx, [&, &files = files, &listErr = listErr](const kxctx::Context& actx,
                                                                          int attempt) -> kxerr::Error {
    const kxlog::Logger log = logger.With(qxapi::logfield::Attempt(attempt));
    return ctlsdk::ProcessChange(
        actx, *qx_, log, id, nullptr, o,
        [&, &files = files, &listErr = listErr](const kxctx::Context&, const kxlog::Logger& l, qxapi::Tx& tx,
                                                const qxapi::StructuralResource&,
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

}  // namespace orvane::runner::execctl
