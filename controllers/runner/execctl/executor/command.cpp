#include "controllers/runner/execctl/executor/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "util/kxbackoff/kxbackoff.h"
#include "util/kxctx/bind.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/kxfs.h"
#include "util/kxio/lines.h"
#include "util/kxos/kxos.h"

namespace orvane::runner::execctl::executor {

namespace {

constexpr int kFileRemoveAttempts = 10;
// How long the end of a stopped command's group may take at least.
constexpr std::chrono::seconds kEndGroupLimit(5);

// Writes all of data to fd; the first failure is returned.
kxerr::Error WriteAll(int fd, std::string_view data) { return kxos::WriteAll(fd, data).err; }

// The group's record at path, the directory made when missing.
kxerr::Error writeGroupRecord(const std::string& path, const kxproc::GroupRecord& r) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec)
    return kxerr::Newf("create {}: {}", std::filesystem::path(path).parent_path().string(),
                       ec.message());
  kxproc::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return kxos::PathErrno("open", path, errno);
  return WriteAll(fd.Get(), r.String() + "\n");
}

// The programs env would execute for name, in its order, from the first
// PATH of the command's environment; an empty entry is the working
// directory. None without such a PATH: env's own default path decides.
std::vector<std::string> searchPath(const std::string& name, const std::vector<std::string>& env) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return {name};
  auto path = std::find_if(env.begin(), env.end(),
                           [](const std::string& e) { return e.starts_with("PATH="); });
  if (path == env.end()) return {};
  std::vector<std::string> out;
  std::string_view dirs = std::string_view(*path).substr(5);
  while (true) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    out.push_back(dir.empty() ? name : fmt::format("{}/{}", dir, name));
    if (colon == std::string_view::npos) return out;
    dirs.remove_prefix(colon + 1);
  }
}

// The watcher threads, which start commands and wait for their end. A few
// wait after a command for the next one: a thread's start (its stack mapped
// and, at its end, unmapped across the process's CPUs) cost the caller some
// 60 us of CPU a command on a loaded machine, and work handed to a waiting
// thread goes over in about 15 us. A leader dies with the thread that
// started it (its death signal), so a thread ends only between commands,
// once it has reaped its leader.
class Watchers {
 public:
  // At most this many threads wait for a command.
  static constexpr int kMaxIdle = 8;

  // The process's own, made at its first command and never destroyed:
  // commands may still end while the process exits, after statics are gone.
  // A child of fork has none of its parent's threads (and perhaps a lock one
  // of them held), so it makes watchers of its own.
  static Watchers& Shared() {
    static std::atomic<Watchers*> current{nullptr};
    const pid_t me = ::getpid();
    Watchers* w = current.load(std::memory_order_acquire);
    if (w != nullptr && w->pid_ == me) return *w;
    auto* fresh = new Watchers(me);
    if (current.compare_exchange_strong(w, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;  // another thread of this process made them first
    return *w;
  }

  // Runs job on a waiting thread, else on a new one.
  void Run(std::function<void()> job) {
    {
      std::unique_lock lock(mu_);
      if (idle_ > 0) {
        --idle_;  // claimed: each waiting thread takes one job
        jobs_.push_back(std::move(job));
        // Woken after the lock is released: a thread woken under it would
        // wait for it once more, a second hand-over on every command.
        lock.unlock();
        cv_.notify_one();
        return;
      }
    }
    std::thread([this, job = std::move(job)]() mutable { loop(std::move(job)); }).detach();
  }

 private:
  void loop(std::function<void()> job) {
    while (true) {
      job();
      job = nullptr;  // what it holds goes before the thread waits
      std::unique_lock lock(mu_);
      if (idle_ >= kMaxIdle) return;
      ++idle_;
      cv_.wait(lock, [this] { return !jobs_.empty(); });
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
  }

  explicit Watchers(pid_t pid) : pid_(pid) {}

  const pid_t pid_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  int idle_ = 0;                            // threads waiting and not yet claimed; guarded by mu_
};

}  // namespace

// The files and pipes of one run, shared by Run, the copying and the
// clean-up steps.
struct Command::Outputs {
  std::shared_ptr<kxproc::Fd> out, err, log;  // opened files; err may be out itself
  int out_target = -1, err_target = -1;       // where each stream goes besides the ring
  std::mutex copy_err_mu;
  kxerr::Error copy_err;  // the first failed write into a target file
};

// How Run learns that the process runs: the kernel wakes Run's thread at
// the child's exec itself, where the watcher thread, which the exec wakes
// too, would hand the start over. A failed start Run learns from the
// watcher through started.
struct Command::Start {
  kxproc::StartSignal signal;
  std::promise<kxerr::Error> started;
  std::future<kxerr::Error> started_result = started.get_future();
  // Raised once Run has recorded the group or will not: the clean-up, which
  // removes the record, must come after it.
  std::promise<void> recorded;
  std::future<void> recorded_result = recorded.get_future();
  // The group as the watcher read it, before started is raised.
  std::optional<kxproc::GroupRecord> group;
};

std::unique_ptr<kxbackoff::BackoffStrategy> fileRemoveBackoff() {
  return kxbackoff::Factor(std::chrono::seconds(1), std::chrono::seconds(300), 2, 0.3);
}

kxerr::Error EndRecordedGroup(const std::string& path, std::chrono::nanoseconds limit) {
  std::string text;
  {
    kxproc::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT) return {};
      return kxos::PathErrno("open", path, errno);
    }
    char buf[256];
    ssize_t n = 0;
    while ((n = ::read(fd.Get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  }
  if (auto r = kxproc::GroupRecord::Parse(text)) {
    if (kxerr::Error e = kxproc::EndGroup(*r, limit)) return e;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return kxos::PathErrno("remove", path, errno);
  return {};
}

bool isCommandNotFound(int exitCode, std::string_view logLine) {
  if (exitCode != 127 && exitCode != 125) return false;
  if (logLine.substr(0, 5) != "env: ") return false;
  std::string lower(logLine);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("no such file or directory") != std::string::npos;
}

std::shared_ptr<Command> newCommand(const kxctx::Context& ctx, const kxlog::Logger* logger,
                                    qxapi::ResourceID resourceID, std::string name,
                                    std::vector<std::string> args, int stopSignal,
                                    std::chrono::nanoseconds graceStopDelay,
                                    std::chrono::nanoseconds waitDelay) {
  std::shared_ptr<Command> c(new Command());
  c->logger_ = logger ? *logger : kxlog::Nop();
  c->resource_id_ = resourceID;
  c->name_ = std::move(name);
  c->args_ = std::move(args);
  auto [cmdCtx, stop] = kxctx::WithDelayCause(ctx, graceStopDelay);
  c->cmd_ctx_ = cmdCtx;
  c->stop_ = stop;
  c->stop_signal_ = stopSignal;
  c->wait_delay_ = waitDelay;
  // Looked up once in the server's own search path; the command name itself
  // is looked up by env in the command's environment.
  if (auto path = kxproc::LookPath("env")) {
    c->launcher_ = *path;
  } else {
    c->launcher_ = "env";
    c->launcher_err_ = path.error();
  }
  return c;
}

Command::~Command() = default;

bool Command::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

ExecutionResult Command::Result() const {
  std::lock_guard lock(done_mu_);
  return result_;
}

void Command::AddCleanup(std::string name, kxerr::Closer::CloseFunc fn) {
  cleanups_.Add(std::move(name), std::move(fn));
}

void Command::Stop(kxerr::Error cause) { stop_(std::move(cause)); }

kxerr::Error Command::Wait(const kxctx::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!started_) logger_.Panic("command usage error: attempt to call Wait() before Run()");
  }
  // Registered before the lock is taken: a context that has ended already
  // runs the callback at once, on this thread. The callback keeps the
  // command alive, since it may still run after this call has returned.
  auto reg = ctx.OnDone([self = shared_from_this()] {
    std::lock_guard l(self->done_mu_);
    self->done_cv_.notify_all();
  });
  std::unique_lock lock(done_mu_);
  done_cv_.wait(lock, [&] { return done_ || ctx.Done(); });
  if (!done_) return ctx.Cause();
  if (result_.CancelCause) return result_.CancelCause;
  return result_.StartErr;
}

kxerr::Error Command::prepareEnv(Outputs& out) {
  if (!options_.WorkingDir.empty()) {
    auto exists = kxfs::Exists(options_.WorkingDir);
    if (!exists) return exists.error();
    if (!*exists)
      return kxerr::Newf("working directory {} does not exist", kxfmt::Quote(options_.WorkingDir));
  }
  return redirectOutputs(out);
}

kxerr::Error Command::redirectOutputs(Outputs& out) {
  auto open = [](const std::string& path,
                 const PathOptions& o) -> kx::Result<std::shared_ptr<kxproc::Fd>> {
    int flags = O_WRONLY | O_TRUNC | O_CLOEXEC | (o.Create ? O_CREAT : 0);
    int fd = ::open(path.c_str(), flags, static_cast<mode_t>(o.Perms));
    if (fd < 0) return tl::unexpected(kxos::PathErrno("open", path, errno));
    return std::make_shared<kxproc::Fd>(fd);
  };
  auto closeStep = [this](std::string name, std::shared_ptr<kxproc::Fd> f) {
    cleanups_.Add(std::move(name), [f]() -> kxerr::Error {
      if (!*f) return {};
      int fd = f->Release();
      if (::close(fd) != 0) return kxos::LastError();
      return {};
    });
  };
  auto removeStep = [this](const std::string& path) {
    cleanups_.Add("remove " + path, [path]() -> kxerr::Error {
      auto backoff = fileRemoveBackoff();
      return kxfs::SafeRemoveFn([](std::string_view p) { return kxfs::Remove(p); }, path, *backoff,
                                kFileRemoveAttempts);
    });
  };
  const RunOptions& o = options_;
  if (!o.StdOut.empty()) {
    auto f = open(o.StdOut, o.StdOutOptions);
    if (!f) return kxerr::Wrapf(f.error(), "failed to open {}", "stdout");
    out.out = *f;
    closeStep("close stdout file", out.out);
    if (o.StdOutOptions.Remove) removeStep(o.StdOut);
  }
  if (!o.StdErr.empty()) {
    if (o.StdErr == o.StdOut) {
      out.err = out.out;
    } else {
      auto f = open(o.StdErr, o.StdErrOptions);
      if (!f) return kxerr::Wrapf(f.error(), "failed to open {}", "stderr");
      out.err = *f;
      closeStep("close stderr file", out.err);
      if (o.StdErrOptions.Remove) removeStep(o.StdErr);
    }
  }
  if (!o.StdLog.empty()) {
    auto f = open(o.StdLog, o.StdLogOptions);
    if (!f) return kxerr::Wrap(f.error(), "failed to open stdlog");
    out.log = *f;
    closeStep("close stdlog file", out.log);
    if (o.StdLogOptions.Remove) removeStep(o.StdLog);
    if (!o.StdOut.empty() && !o.StdErr.empty()) {
      // Both streams have files of their own: the log only says so.
      if (auto e = WriteAll(out.log->Get(), "logging is disabled for this command\n")) return e;
      out.log->Close();
      out.log.reset();
    }
  }
  int size = o.LineBufferSize;
  if (size == 0) {
    // One line is still kept: it tells whether env found the command.
    size = 1;
    std_log_lines_disabled_ = true;
  }
  if (size < 0) {
    // The size comes with the run request: a bad one fails this command,
    // not the thread that starts it.
    return kxerr::New("negative size is not allowed for LineBuffer");
  }
  std_log_lines_ = kxio::NewLineBuffer(size);
  auto fdOf = [](const std::shared_ptr<kxproc::Fd>& f) { return f && *f ? f->Get() : -1; };
  out.out_target = out.out ? fdOf(out.out) : fdOf(out.log);
  out.err_target = out.err ? fdOf(out.err) : fdOf(out.log);
  return {};
}

void Command::Run(RunOptions options) {
  {
    std::lock_guard lock(mu_);
    if (started_) {
      logger_.Panic("command usage error: command cannot be started twice",
                    kxlog::String("resource_id", resource_id_.String()));
    }
    started_ = true;
    options_ = std::move(options);
    std::vector<std::string> names;
    for (const auto& e : options_.Env) names.push_back(e.substr(0, e.find('=')));
    logger_ = logger_.With(kxlog::String("workding dir", options_.WorkingDir),
                           kxlog::Strings("envs", names));
  }
  auto out = std::make_shared<Outputs>();
  kxerr::Error err = prepareEnv(*out);
  kxproc::Spec spec;
  bool startable = false;
  kxerr::Error cancelCause;
  if (!err) {
    logger_.Info("command execution started");
    if (cmd_ctx_.Done()) {
      err = cmd_ctx_.Err();
      cancelCause = cmd_ctx_.Cause();
    } else if (launcher_err_) {
      err = launcher_err_;
    } else {
      spec.path = launcher_;
      spec.args = {"env", "--", name_};
      spec.args.insert(spec.args.end(), args_.begin(), args_.end());
      // The child searches as env would and executes the command itself,
      // which spares a second program start; env runs only when that search
      // fails, and then meets and reports the failure as ever.
      spec.tries = searchPath(name_, options_.Env);
      spec.tries_args_from = 2;
      spec.env = options_.Env;
      spec.dir = options_.WorkingDir;
      spec.in = kxproc::Stdio::Null();
      spec.out = kxproc::Stdio::Pipe();
      if (out->out_target == out->err_target) {
        spec.err_to_out = true;
      } else {
        spec.err = kxproc::Stdio::Pipe();
      }
      // Every process of the command is in its group; the leader dies with
      // the server, and what it leaves is ended by the next restore through
      // the group's record.
      spec.own_group = true;
      spec.parent_death_signal = SIGKILL;
      startable = true;
    }
  }
  if (startable) {
    if (!options_.group_record.empty()) {
      cleanups_.Add("remove process group record",
                    [path = options_.group_record]() -> kxerr::Error {
                      if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                        return kxos::PathErrno("remove", path, errno);
                      return {};
                    });
    }
    // Shared with the job, as a std::function needs a copyable one.
    auto start = std::make_shared<Start>();
    spec.start_signal = &start->signal;
    Watchers::Shared().Run([self = shared_from_this(), spec = std::move(spec), out,
                            start]() mutable { self->watch(spec, out, *start); });
    // A failed start leaves the watcher nothing more to do with the command.
    err = awaitStart(*start);
    if (err && cmd_ctx_.Done()) cancelCause = cmd_ctx_.Cause();
  }
  if (err) onFinish(executionResult(err, cancelCause, std::nullopt));
}

kxerr::Error Command::awaitStart(Start& start) {
  struct Raise {
    Start& s;
    ~Raise() { s.recorded.set_value(); }
  } raise{start};
  start.signal.Wait();
  if (start.signal.failed.load(std::memory_order_acquire)) return start.started_result.get();
  recordGroup(start);
  return {};
}

void Command::recordGroup(Start& start) {
  if (options_.group_record.empty()) return;
  std::optional<kxproc::GroupRecord> group;
  if (auto r = kxproc::RecordGroup(start.signal.pid.load(std::memory_order_acquire))) {
    group = *r;
  } else {
    // A leader that ended at once may be reaped already, its children
    // still running: the watcher read the group before it could reap.
    start.started_result.wait();
    group = start.group;
  }
  if (!group) return;
  if (kxerr::Error e = writeGroupRecord(options_.group_record, *group)) {
    logger_.Error("failed to record the command's process group", kxlog::Err(e));
  }
}

void Command::watch(kxproc::Spec spec, std::shared_ptr<Outputs> out, Start& start) {
  auto proc = kxproc::Process::Start(spec);
  if (!proc) {
    start.started.set_value(proc.error());
    return;
  }
  if (auto r = kxproc::RecordGroup((*proc)->Pid())) start.group = *r;
  start.started.set_value({});
  waitFinish(*proc, out, start);
}

void Command::waitFinish(std::shared_ptr<kxproc::Process> proc, std::shared_ptr<Outputs> out,
                         Start& start) {
  kxerr::Error waitErr;
  // Everything of the copying is gone before the finish step, which raises
  // done: a waiter may then count the descriptors.
  {
    // This thread copies both outputs and sees the process end through its
    // descriptor: a thread per output would put a thread start on the way of
    // every command. Without the descriptor the end is seen once the outputs
    // have ended.
    struct Source {
      kxproc::Fd fd;
      int target;
    };
    Source sources[2] = {{proc->TakeStdout(), out->out_target},
                         {proc->TakeStderr(), out->err_target}};
    kxproc::Fd ended(static_cast<int>(::syscall(SYS_pidfd_open, proc->Pid(), 0)));
    kxproc::ContextStop stop(
        proc, cmd_ctx_,
        [this, proc] {
          logger_.Debug("command was cancelled, stopping the process",
                        kxlog::String("stopSignal", kxproc::SignalText(stop_signal_)));
          (void)proc->Signal(stop_signal_);  // ErrProcessDone only: it ended meanwhile
        },
        wait_delay_);
    std::optional<kxproc::ExitState> state;
    // When a left-behind child of the command keeps its outputs open after
    // the command itself has ended, they are copied until then.
    std::optional<std::chrono::steady_clock::time_point> drainUntil;
    auto reap = [&] {
      state = proc->Wait();
      const bool canceled = stop.Disarm();
      if (!state->Success()) waitErr = kxerr::New(state->String());
      if (canceled && start.group) {
        // A stopped command leaves nothing behind, also not what ignored
        // the stop signal after its leader ended.
        const auto limit = std::max<std::chrono::nanoseconds>(wait_delay_, kEndGroupLimit);
        if (kxerr::Error e = kxproc::EndGroup(*start.group, limit)) {
          logger_.Error("failed to end the command's process group", kxlog::Err(e));
        }
      }
      if (wait_delay_ > std::chrono::nanoseconds::zero())
        drainUntil = std::chrono::steady_clock::now() + wait_delay_;
    };
    char buf[32 * 1024];
    while (true) {
      pollfd fds[3];
      Source* of[3] = {};
      nfds_t n = 0;
      for (Source& src : sources) {
        if (!src.fd) continue;
        of[n] = &src;
        fds[n++] = {src.fd.Get(), POLLIN, 0};
      }
      if (n == 0) break;
      if (!state && ended) fds[n++] = {ended.Get(), POLLIN, 0};
      int timeout = -1;
      if (drainUntil) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *drainUntil - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          if (!waitErr)
            waitErr =
                kxerr::New("output pipes were still open a wait delay after the command ended");
          break;
        }
        timeout = static_cast<int>(left.count());
      }
      if (::poll(fds, n, timeout) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (nfds_t k = 0; k < n; ++k) {
        if (!fds[k].revents) continue;
        if (!of[k]) {
          reap();
          continue;
        }
        ssize_t got = ::read(of[k]->fd.Get(), buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
          of[k]->fd.Close();
          continue;
        }
        std::string_view chunk(buf, static_cast<size_t>(got));
        {
          std::lock_guard lock(lines_mu_);
          (void)std_log_lines_->Write(chunk);  // a ring never fails
        }
        if (of[k]->target < 0) continue;
        if (auto e = WriteAll(of[k]->target, chunk)) {
          // Keep draining: a command must not stall on a full pipe because
          // its file could not take more.
          std::lock_guard lock(out->copy_err_mu);
          if (!out->copy_err) out->copy_err = e;
        }
      }
    }
    if (!state) reap();
  }
  if (!waitErr) {
    std::lock_guard lock(out->copy_err_mu);
    waitErr = out->copy_err;
  }
  kxerr::Error cause = cmd_ctx_.Done() ? cmd_ctx_.Cause() : kxerr::Error();
  if (cmd_ctx_.Done()) {
    logger_.Info("execution was cancelled", kxlog::String("reason", cause.String()),
                 kxlog::Err(waitErr));
  }
  auto state = proc->State();
  if (waitErr) {
    logger_.Info("process finished with error", kxlog::Err(waitErr));
  } else {
    logger_.Debug("process finished", kxlog::Bool("success", state && state->Success()));
  }
  // Run may still be writing the group's record, which the clean-up removes.
  start.recorded_result.wait();
  onFinish(executionResult({}, cause, state));
}

ExecutionResult Command::executionResult(kxerr::Error startErr, kxerr::Error cancelCause,
                                         std::optional<kxproc::ExitState> state) {
  ExecutionResult r;
  r.CancelCause = cancelCause;
  r.Cmd = name_;
  r.Args = args_;
  r.StartErr = startErr;
  r.State = state;
  r.WorkDir = options_.WorkingDir;
  r.StdOut = options_.StdOut;
  r.StdErr = options_.StdErr;
  r.StdLog = options_.StdLog;
  std::string lastLine;
  if (std_log_lines_) {
    std::lock_guard lock(lines_mu_);
    if (!std_log_lines_disabled_) r.LastLogLines = std_log_lines_->Lines();
    lastLine = std_log_lines_->LastLine();
  }
  if (!cancelCause && !startErr && isCommandNotFound(r.ExitCode(), lastLine)) {
    r.StartErr = kxerr::Newf("failed to start {}: command not found", kxfmt::Quote(name_));
  }
  return r;
}

void Command::onFinish(ExecutionResult result) {
  // done_ is raised on every way out, also when the callback faults.
  struct Raise {
    Command* c;
    ~Raise() {
      {
        std::lock_guard lock(c->done_mu_);
        c->done_ = true;
      }
      // Outside the lock, so that a woken waiter finds it free; the
      // command outlives this call (its runner holds it).
      c->done_cv_.notify_all();
    }
  };
  {
    std::lock_guard lock(done_mu_);
    result_ = result;
  }
  Raise raise{this};
  if (options_.OnFinish) options_.OnFinish(cmd_ctx_, result);
  logger_.Debug("cleaning command environment");
  if (kxerr::Error e = cleanups_.Close())
    logger_.Error("failed to cleanup command environment", kxlog::Err(e));
}

}  // namespace orvane::runner::execctl::executor
