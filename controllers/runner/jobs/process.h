// What a batch process is to the batch runner: a job of a batch system that
// serves one run command, started anew or followed when it already exists,
// and the result it reports when it ends. A driver of a batch system
// implements Process; the runner only ever sees this interface.
//
// Thread safety: a Process is used from the runner's notification and
// restore threads and from its own threads; implementations guard their
// state. RunOptions and ExecutionResult are plain values.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controllers/shared/ctlsdk/compute/planner.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"

namespace orvane::runner::jobs {

// A driver asked to find a process that does not exist says so with an
// error that matches this one.
inline const kxerr::Error ErrProcessNotFound = kxerr::New("process not found");

class ProcessState {
 public:
  virtual ~ProcessState() = default;
  virtual int ExitCode() const = 0;
  virtual bool Exited() const = 0;
  virtual bool Success() const = 0;
};

struct ExecutionResult {
  kxerr::Error CancelCause;  // set: the process was cancelled or stopped, nothing is to be recorded
  std::string Cmd;
  std::vector<std::string> Args;
  kxerr::Error StartErr;                      // it failed to start, or its job vanished
  std::shared_ptr<const ProcessState> State;  // null without an end state
  std::string WorkDir, StdLog, StdOut, StdErr;
  std::vector<std::string> LastLogLines;  // at most LineBufferSize, oldest first
};

using FinishCallback =
    std::function<void(const kxctx::Context& ctx, const ExecutionResult& result)>;

struct RunOptions {
  int LineBufferSize = 0;
  std::string WorkDir;
  std::vector<std::string> Env;  // "NAME=value" each
  std::string StdLog, StdOut, StdErr;
  std::shared_ptr<const ctlsdk::compute::Request> Limits;  // null: no limits given
  FinishCallback OnFinish;                         // called once, when the process has ended
};

class Process {
 public:
  virtual ~Process() = default;
  virtual std::vector<std::string> Args() const = 0;
  // Abandons the process: for a batch job, the job is deleted.
  virtual void Cancel(kxerr::Error cause) = 0;
  virtual std::string Cmd() const = 0;
  // The batch system's identifier of the submitted job; empty when the
  // start failed.
  virtual std::string Start(RunOptions options) = 0;
  // Stops following the process; a batch job keeps running.
  virtual void Stop(kxerr::Error cause) = 0;
  // Blocks until the process has ended or ctx ends.
  [[nodiscard]] virtual kxerr::Error Wait(const kxctx::Context& ctx) = 0;
  // Follows a process that already exists in the batch system.
  virtual void Watch(RunOptions options) = 0;
};

}  // namespace orvane::runner::jobs
