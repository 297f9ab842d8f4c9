// One local process that carries out one run-command resource: it is started
// through the system's env program with exactly the environment and working
// directory it is given, its output goes to its files and a ring of the last
// lines, a stop sends a signal and kills it a delay later, and how it ended
// is handed to a finish callback before its files are released.
//
// Its processes share a process group of their own. What outlives what: the
// leader gets SIGKILL when the server dies, however it dies; its children
// live on until the restore of the next start ends the recorded group,
// before the command runs again (a server that never starts again leaves
// them to end by themselves). A stop signals the whole group and ends what
// is left of it once the leader has ended; a command that ends by itself
// leaves its background children as they are. A process that left the
// group (a session or group of its own) is out of reach in every case.
//
// Thread safety: Run once from any thread; Wait and Stop from any thread. The
// finish callback runs on the watcher thread (or on Run's thread when the
// start failed).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qxapi/qxapi/ids.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"
#include "util/kxproc/kxproc.h"

namespace orvane::kxio {
class LineBuffer;
}
namespace orvane::kxbackoff {
class BackoffStrategy;
}

namespace orvane::runner::execctl::executor {

struct PathOptions {
  bool Create = false;  // create the file when missing
  bool Remove = false;  // delete it when the command's clean-up runs
  uint32_t Perms = 0;   // permission bits of a created file
};

struct ExecutionResult {
  kxerr::Error CancelCause;  // why the command's context ended; none for a run that was not stopped
  std::string Cmd;           // the command name, not the launcher
  std::vector<std::string> Args;
  kxerr::Error StartErr;
  std::optional<kxproc::ExitState> State;  // absent when it never ran
  std::string WorkDir, StdOut, StdErr, StdLog;
  std::vector<std::string> LastLogLines;  // oldest first

  bool Success() const { return State && State->Success(); }
  bool Exited() const { return State && State->exited; }
  // -1 when killed by a signal or never run.
  int ExitCode() const { return State ? State->exit_code : -1; }
};

using FinishCallback =
    std::function<void(const kxctx::Context& cmdCtx, const ExecutionResult& result)>;

struct RunOptions {
  int LineBufferSize = 0;        // last lines kept for the result; 0: none reported
  std::vector<std::string> Env;  // the complete environment, "NAME=value" each
  std::string WorkingDir;        // empty: the server's own
  std::string StdOut;
  PathOptions StdOutOptions;
  std::string StdErr;  // equal to StdOut: one shared file
  PathOptions StdErrOptions;
  std::string StdLog;  // combined log of both streams
  PathOptions StdLogOptions;
  // Where the command's process group is recorded while it may have
  // processes left; empty: nowhere. See EndRecordedGroup.
  std::string group_record;
  FinishCallback OnFinish;
};

// Ends what is left of the process group recorded at path by a run of an
// earlier server (which died with the run's leader, leaving its children),
// waiting at most limit, and removes the record. A missing record is no
// error.
[[nodiscard]] kxerr::Error EndRecordedGroup(const std::string& path,
                                            std::chrono::nanoseconds limit);

// The clean-up back-off of removed output files.
std::unique_ptr<kxbackoff::BackoffStrategy> fileRemoveBackoff();

// Whether env reported that the command it was asked to start does not exist.
bool isCommandNotFound(int exitCode, std::string_view logLine);

class Command : public std::enable_shared_from_this<Command> {
 public:
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Starts the command; legal once (a second call is a usage error raised
  // at panic level). Returns once the process runs, or after the finish
  // callback and the clean-up when it could not start.
  void Run(RunOptions options);
  // Returns when the command is done (its CancelCause, else its StartErr) or
  // ctx ends first (ctx's cause). REQUIRES: Run was called (usage error).
  [[nodiscard]] kxerr::Error Wait(const kxctx::Context& ctx);
  // Ends the command's context with cause; the process gets the stop signal
  // and is killed waitDelay later.
  void Stop(kxerr::Error cause);

  // Whether Run was called.
  bool Started() const;
  // The result; meaningful once Wait returned without a context error.
  ExecutionResult Result() const;
  qxapi::ResourceID ResourceID() const { return resource_id_; }
  const std::string& Name() const { return name_; }
  const std::vector<std::string>& Args() const { return args_; }
  // The path of the launcher program (env).
  const std::string& LauncherPath() const { return launcher_; }
  // Adds a clean-up step; steps run last added first when the command ends.
  // Must be called before Run.
  void AddCleanup(std::string name, kxerr::Closer::CloseFunc fn);

 private:
  friend std::shared_ptr<Command> newCommand(const kxctx::Context&, const kxlog::Logger*,
                                             qxapi::ResourceID, std::string,
                                             std::vector<std::string>, int,
                                             std::chrono::nanoseconds, std::chrono::nanoseconds);
  Command() = default;

  struct Outputs;
  struct Start;
  kxerr::Error prepareEnv(Outputs& out);
  kxerr::Error redirectOutputs(Outputs& out);
  // Waits in Run's thread until the process runs or could not start, and
  // records its group meanwhile.
  kxerr::Error awaitStart(Start& start);
  void recordGroup(Start& start);
  // The watcher thread: starts the process, reports the start through
  // start, copies its outputs and waits for it. Starting here ties the process's
  // death signal to a thread that outlives it.
  void watch(kxproc::Spec spec, std::shared_ptr<Outputs> out, Start& start);
  void waitFinish(std::shared_ptr<kxproc::Process> proc, std::shared_ptr<Outputs> out,
                  Start& start);
  ExecutionResult executionResult(kxerr::Error startErr, kxerr::Error cancelCause,
                                  std::optional<kxproc::ExitState> state);
  void onFinish(ExecutionResult result);

  kxlog::Logger logger_;
  qxapi::ResourceID resource_id_;
  std::string name_;
  std::vector<std::string> args_;
  std::string launcher_;
  kxerr::Error launcher_err_;  // env was not found in the search path
  kxctx::Context cmd_ctx_;
  kxctx::CancelCauseFunc stop_;
  int stop_signal_ = 0;
  std::chrono::nanoseconds wait_delay_{0};

  mutable std::mutex mu_;  // guards started_, options_ and logger_'s fields set by Run
  bool started_ = false;
  RunOptions options_;

  // Done signal and result: result_ is written once before done_ is raised.
  mutable std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  ExecutionResult result_;

  kxerr::Closer cleanups_;  // touched only by the thread that runs the command
  std::shared_ptr<kxio::LineBuffer> std_log_lines_;
  std::mutex lines_mu_;  // one writer at a time into std_log_lines_
  bool std_log_lines_disabled_ = false;
};

// A new command over the executor's context: its own context ends at once on
// Stop, or graceStopDelay after ctx ends (with ctx's cause). An absent logger
// discards everything.
std::shared_ptr<Command> newCommand(const kxctx::Context& ctx, const kxlog::Logger* logger,
                                    qxapi::ResourceID resourceID, std::string name,
                                    std::vector<std::string> args, int stopSignal,
                                    std::chrono::nanoseconds graceStopDelay,
                                    std::chrono::nanoseconds waitDelay);

}  // namespace orvane::runner::execctl::executor
