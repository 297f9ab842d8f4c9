#include "util/kxproc/kxproc.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <fmt/format.h>

#include "util/kxos/kxos.h"
#include "util/kxtimer/kxtimer.h"

namespace orvane::kxproc {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.Release();
  }
  return *this;
}

int Fd::Release() noexcept { return std::exchange(fd_, -1); }

void Fd::Close() noexcept {
  if (fd_ >= 0) {
    // The descriptor is gone after close on Linux even when it reports EINTR,
    // so a failure leaves nothing to retry.
    ::close(fd_);
    fd_ = -1;
  }
}

std::string SignalText(int sig) {
  // sigdescr_np, unlike strsignal, is thread-safe.
  const char* d = sigdescr_np(sig);
  if (!d) return fmt::format("signal {}", sig);
  std::string s(d);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string ExitState::String() const {
  if (Success()) return {};
  if (exited) return fmt::format("exit status {}", exit_code);
  return "signal: " + SignalText(signal);
}

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

ExitState FromStatus(int status) {
  ExitState s;
  s.raw_status = status;
  if (WIFEXITED(status)) {
    s.exited = true;
    s.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

kx::Result<std::pair<Fd, Fd>> NewPipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return tl::unexpected(kxerr::Wrap(kxos::LastError(), "pipe"));
  return std::make_pair(Fd(p[0]), Fd(p[1]));
}

// RAII for the spawn attribute objects, so that every way out destroys them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// What the child of a group start does between the clone and the exec. It
// shares the parent's memory while the parent's thread waits (CLONE_VFORK),
// so it calls only system calls and reports a failure through err.
struct GroupChild {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // null: the server's
  int src[3] = {
      -1, -1,
      -1};  // the descriptor each standard stream takes; -1: stays; -2: /dev/null; -3: closed
  bool err_to_out = false;
  bool own_group = false;
  int death_signal = 0;
  const char* const* tries = nullptr;  // null-terminated; null: none
  char* const* try_argv = nullptr;
  pid_t parent = 0;
  StartSignal* signal = nullptr;  // Spec::start_signal
  int err = 0;          // errno of the failed step
  bool chdir_failed = false;
};

[[noreturn]] void childFail(GroupChild* c, int err) {
  c->err = err;
  // Before the exit drops running.
  if (c->signal) c->signal->failed.store(1, std::memory_order_release);
  ::_exit(127);
}

// running dropped with a wake of its waiters, unless the kernel dropped it
// at the child's exec already; not a private futex, as the kernel's own
// wake is none either.
void dropRunning(StartSignal& s) {
  if (s.running.exchange(0, std::memory_order_acq_rel) != 0)
    ::syscall(SYS_futex, &s.running, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

int groupChildMain(void* arg) {
  auto* c = static_cast<GroupChild*>(arg);
  // The parent's handlers must never run here: every signal was blocked
  // before the clone, and the dispositions go back to the defaults before
  // the mask opens.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    // In the child before exec: a signal that refuses the default keeps its disposition, and there is nobody
    // to tell.
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
  }
  if (c->own_group && ::setpgid(0, 0) != 0) childFail(c, errno);
  if (c->death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, c->death_signal) != 0) childFail(c, errno);
    // The parent may have died before the signal was asked for.
    if (::getppid() != c->parent) ::_exit(127);
  }
  for (int target = 0; target < 3; ++target) {
    if (target == 2 && c->err_to_out) {
      if (::dup2(1, 2) < 0) childFail(c, errno);
      continue;
    }
    int src = c->src[target];
    if (src == -1 || src == -3) continue;
    if (src == -2) {
      src = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (src < 0) childFail(c, errno);
    }
    if (src == target) {
      if (::fcntl(src, F_SETFD, 0) != 0) childFail(c, errno);
    } else if (::dup2(src, target) < 0) {
      childFail(c, errno);
    }
  }
  // Closed only now: a /dev/null opened above must not take a number meant to
  // stay free.
  for (int target = 0; target < 3; ++target) {
    if (c->src[target] == -3) ::close(target);
  }
  if (c->dir && ::chdir(c->dir) != 0) {
    c->chdir_failed = true;
    childFail(c, errno);
  }
  if (::close_range(3, ~0U, 0) != 0) childFail(c, errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (const char* const* t = c->tries; t && *t; ++t) {
    ::execve(*t, c->try_argv, c->envp);
    // The errors the C library's path search passes over.
    const int e = errno;
    if (e != ENOENT && e != EACCES && e != ENOTDIR && e != ESTALE && e != ENODEV && e != ETIMEDOUT) break;
  }
  ::execve(c->path, c->argv, c->envp);
  childFail(c, errno);
}

// The fields of /proc/<pid>/stat after the command name: state, the
// process group and the start time; false when the process is gone.
struct StatFields {
  char state = 0;
  pid_t pgrp = 0;
  uint64_t start_ticks = 0;
};

// The whole of a small /proc file, or nothing. Plain reads: a process that
// ends while its file is read fails the read with ESRCH, which a stream
// buffer would raise as an exception.
std::string readProcFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      text.clear();
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

bool readStat(pid_t pid, StatFields& out) {
  const std::string text = readProcFile(fmt::format("/proc/{}/stat", pid));
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  // Split by hand: a string stream's locale set-up cost more than the read
  // of the file, and every command start reads its leader's fields.
  std::string_view rest = std::string_view(text).substr(close + 1);
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  // After the name: state (3), ppid (4), pgrp (5), ..., starttime (22).
  for (int field = 3; field <= 22; ++field) {
    const size_t begin = rest.find_first_not_of(kSpace);
    if (begin == std::string_view::npos) return false;
    rest.remove_prefix(begin);
    const std::string_view f = rest.substr(0, rest.find_first_of(kSpace));
    rest.remove_prefix(f.size());
    if (field == 3) out.state = f[0];
    if (field == 5) {
      long pgrp = 0;
      std::from_chars(f.data(), f.data() + f.size(), pgrp);
      out.pgrp = static_cast<pid_t>(pgrp);
    }
    if (field == 22) {
      out.start_ticks = 0;
      std::from_chars(f.data(), f.data() + f.size(), out.start_ticks);
      return true;
    }
  }
  return false;
}

// Read once it was read: the boot does not change under a running server,
// and every command start records it.
std::string bootID() {
  static std::mutex mu;
  static std::string id;  // guarded by mu
  std::lock_guard lock(mu);
  if (id.empty()) {
    id = readProcFile("/proc/sys/kernel/random/boot_id");
    if (const size_t nl = id.find('\n'); nl != std::string::npos) id.resize(nl);
  }
  return id;
}

bool belongs(const GroupRecord& r, pid_t pid) {
  StatFields st;
  if (!readStat(pid, st)) return false;
  // A zombie writes nothing more; whoever adopted it reaps it.
  return st.state != 'Z' && st.pgrp == r.pgid && st.start_ticks >= r.start_ticks;
}

}  // namespace

std::string GroupRecord::String() const { return fmt::format("{} {} {}", pgid, boot_id, start_ticks); }

std::optional<GroupRecord> GroupRecord::Parse(std::string_view text) {
  std::istringstream in{std::string(text)};
  GroupRecord r;
  long long pgid = 0;
  if (!(in >> pgid >> r.boot_id >> r.start_ticks) || pgid <= 1) return std::nullopt;
  r.pgid = static_cast<pid_t>(pgid);
  return r;
}

kx::Result<GroupRecord> RecordGroup(pid_t leader) {
  StatFields st;
  if (!readStat(leader, st)) return kx::Err(kxerr::Newf("process {} is gone", leader));
  return GroupRecord{st.pgrp, bootID(), st.start_ticks};
}

std::vector<pid_t> GroupMembers(const GroupRecord& record) {
  std::vector<pid_t> out;
  if (record.pgid <= 1 || record.boot_id != bootID()) return out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  const uid_t me = ::geteuid();
  while (struct dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    struct stat st {};
    if (::stat(fmt::format("/proc/{}", pid).c_str(), &st) != 0 || st.st_uid != me) continue;
    if (belongs(record, static_cast<pid_t>(pid))) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

kxerr::Error EndGroup(const GroupRecord& record, std::chrono::nanoseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    const std::vector<pid_t> members = GroupMembers(record);
    if (members.empty()) return {};
    // Each member through a descriptor of its own: once it is open, its
    // number cannot name another process.
    std::vector<Fd> fds;
    for (pid_t pid : members) {
      // The C library's declarations of these lack C linkage for C++.
      Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
      if (!fd || !belongs(record, pid)) continue;
      if (::syscall(SYS_pidfd_send_signal, fd.Get(), SIGKILL, nullptr, 0) == 0) fds.push_back(std::move(fd));
    }
    for (Fd& fd : fds) {
      while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          return kxerr::Newf("process group {} still has {} processes", record.pgid, GroupMembers(record).size());
        }
        pollfd p{fd.Get(), POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
        if (n > 0 || (n < 0 && errno != EINTR)) break;
      }
    }
  }
}

kx::Result<std::string> LookPath(std::string_view name) {
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (IsExecutableFile(n)) return n;
    return tl::unexpected(kxerr::Wrapf(ErrNotFound, "exec: {:?}", n));
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + n;
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return tl::unexpected(kxerr::Wrapf(ErrNotFound, "exec: {:?}", n));
}

kx::Result<std::shared_ptr<Process>> Process::Start(const Spec& spec) {
  // running drops on every way out, after failed when the start failed.
  struct Drop {
    StartSignal* s;
    bool started = false;
    ~Drop() {
      if (!s) return;
      if (!started) s->failed.store(1, std::memory_order_release);
      dropRunning(*s);
    }
  } drop{spec.start_signal};
  if (spec.args.empty()) return tl::unexpected(kxerr::New("kxproc: empty argument list"));
  if (!spec.tries.empty() && spec.tries_args_from >= spec.args.size()) {
    return tl::unexpected(kxerr::New("kxproc: no arguments for the tries"));
  }
  std::shared_ptr<Process> proc(new Process());
  // The child's ends; closed in the parent once the child has its copies.
  Fd child_ends[3];
  // The descriptor each standard stream of the child takes: -1 the
  // server's own, -2 /dev/null, -3 none.
  int src[3] = {-1, -1, -1};

  auto wire = [&](const Stdio& io, int target, bool readable, Fd& parent_end) -> kxerr::Error {
    switch (io.kind) {
      case Stdio::Kind::kInherit:
        return {};
      case Stdio::Kind::kNull:
        src[target] = -2;
        return {};
      case Stdio::Kind::kClosed:
        src[target] = -3;
        return {};
      case Stdio::Kind::kFd:
        src[target] = io.fd;
        return {};
      case Stdio::Kind::kPipe: {
        auto p = NewPipe();
        if (!p) return p.error();
        if (readable) {
          child_ends[target] = std::move(p->first);
          parent_end = std::move(p->second);
        } else {
          child_ends[target] = std::move(p->second);
          parent_end = std::move(p->first);
        }
        src[target] = child_ends[target].Get();
        return {};
      }
    }
    return {};
  };
  if (auto e = wire(spec.in, 0, true, proc->stdin_)) return tl::unexpected(e);
  if (auto e = wire(spec.out, 1, false, proc->stdout_)) return tl::unexpected(e);
  if (!spec.err_to_out) {
    if (auto e = wire(spec.err, 2, false, proc->stderr_)) return tl::unexpected(e);
  }

  std::vector<char*> argv;
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (spec.env) {
    for (const auto& e : *spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char* const* env = spec.env ? envp.data() : environ;
  const bool cloned = spec.own_group || spec.parent_death_signal != 0 || !spec.tries.empty() ||
                      spec.start_signal != nullptr;
  auto started = cloned ? cloneChild(spec, src, argv.data(), env) : spawnChild(spec, src, argv.data(), env);
  if (!started) return tl::unexpected(started.error());
  drop.started = true;
  proc->pid_ = *started;
  proc->own_group_ = spec.own_group;
  proc->keep_running_ = spec.keep_running;
  return proc;
}

kx::Result<pid_t> Process::spawnChild(const Spec& spec, const int src[3], char* const* argv, char* const* envp) {
  SpawnSetup setup;
  for (int target = 0; target < 3; ++target) {
    if (target == 2 && spec.err_to_out) {
      posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
    } else if (src[target] == -2) {
      posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (src[target] >= 0) {
      posix_spawn_file_actions_adddup2(&setup.actions, src[target], target);
    }
  }
  for (int target = 0; target < 3; ++target) {
    if (src[target] == -3) posix_spawn_file_actions_addclose(&setup.actions, target);
  }
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, spec.dir.c_str());
  // Descriptors that some library opened without close-on-exec must not
  // leak into commands.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  // The server blocks or handles signals on its threads; a command starts
  // with the defaults.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, spec.path.c_str(), &setup.actions, &setup.attr, argv, envp);
  if (rc != 0) {
    if (!spec.dir.empty() && rc == ENOENT && ::access(spec.dir.c_str(), F_OK) != 0) {
      return tl::unexpected(kxos::PathErrno("chdir", spec.dir, rc));
    }
    return tl::unexpected(kxos::PathErrno(spec.start_op, spec.path, rc));
  }
  return pid;
}

kx::Result<pid_t> Process::cloneChild(const Spec& spec, const int src[3], char* const* argv, char* const* envp) {
  GroupChild c;
  c.path = spec.path.c_str();
  c.argv = argv;
  c.envp = envp;
  c.dir = spec.dir.empty() ? nullptr : spec.dir.c_str();
  std::copy(src, src + 3, c.src);
  c.err_to_out = spec.err_to_out;
  c.own_group = spec.own_group;
  c.death_signal = spec.parent_death_signal;
  c.parent = ::getpid();
  c.signal = spec.start_signal;
  std::vector<const char*> tries;
  if (!spec.tries.empty()) {
    for (const auto& t : spec.tries) tries.push_back(t.c_str());
    tries.push_back(nullptr);
    c.tries = tries.data();
    c.try_argv = argv + spec.tries_args_from;
  }
  // The child runs on a stack of its own in this memory until it execs;
  // this thread waits meanwhile (CLONE_VFORK).
  constexpr size_t kStack = 64 * 1024;
  auto stack = std::make_unique_for_overwrite<char[]>(kStack);
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  int flags = CLONE_VM | CLONE_VFORK | SIGCHLD;
  pid_t* ptid = nullptr;
  pid_t* ctid = nullptr;
  if (spec.start_signal) {
    // The kernel stores the pid before the child runs and clears running
    // when the child lets go of this memory: at its exec, or its end.
    flags |= CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
    ptid = reinterpret_cast<pid_t*>(&spec.start_signal->pid);
    ctid = reinterpret_cast<pid_t*>(&spec.start_signal->running);
  }
  const pid_t pid = ::clone(groupChildMain, stack.get() + kStack, flags, &c, ptid, nullptr, ctid);
  const int cloneErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return tl::unexpected(kxos::PathErrno(spec.start_op, spec.path, cloneErr));
  if (c.err == 0) return pid;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (c.chdir_failed) return tl::unexpected(kxos::PathErrno("chdir", spec.dir, c.err));
  return tl::unexpected(kxos::PathErrno(spec.start_op, spec.path, c.err));
}

void StartSignal::Wait() {
  while (true) {
    const int v = running.load(std::memory_order_acquire);
    if (v == 0) return;
    ::syscall(SYS_futex, &running, FUTEX_WAIT, v, nullptr, nullptr, 0);
  }
}

Process::~Process() {
  // Nobody can wait for it any more: kill and reap it rather than leave a
  // zombie behind, unless it was started to outlive its handle.
  if (pid_ > 0 && !keep_running_ && !State()) {
    // A process that ended meanwhile refuses the signal; the wait reaps it either way.
    (void)Kill();
    Wait();
  }
}

kxerr::Error Process::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (reaped_) return ErrProcessDone;
  // An unreaped leader keeps its group's ID from being given out again.
  if (::kill(own_group_ ? -pid_ : pid_, sig) != 0) return kxerr::Wrapf(kxos::LastError(), "signal {}", SignalText(sig));
  return {};
}

kxerr::Error Process::Kill() { return Signal(SIGKILL); }

ExitState Process::Wait() {
  std::lock_guard wait_lock(wait_mu_);
  {
    std::lock_guard lock(mu_);
    if (reaped_) return state_;
  }
  // Wait without reaping first: while the child is a zombie its pid cannot be
  // reused, so Signal (which holds mu_) never hits a stranger.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  int status = 0, failure = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      failure = errno;
      break;
    }
  }
  state_ = FromStatus(status);
  state_.wait_errno = failure;
  reaped_ = true;
  return state_;
}

std::optional<ExitState> Process::State() const {
  std::lock_guard lock(mu_);
  if (!reaped_) return std::nullopt;
  return state_;
}

struct ContextStop::Shared {
  std::mutex mu;
  bool done = false;  // disarmed: no kill may be scheduled
  bool canceled = false;
  kxtimer::Timer::Id kill_timer = 0;
};

ContextStop::ContextStop(const std::shared_ptr<Process>& proc, const kxctx::Context& ctx,
                         std::function<void()> cancel, std::chrono::nanoseconds wait_delay)
    : sh_(std::make_shared<Shared>()) {
  std::weak_ptr<Process> weak = proc;
  reg_ = ctx.OnDone([sh = sh_, weak, cancel = std::move(cancel), wait_delay] {
    {
      std::lock_guard lock(sh->mu);
      if (sh->done) return;
      sh->canceled = true;
    }
    if (cancel) {
      cancel();
    } else if (auto p = weak.lock()) {
      (void)p->Kill();  // ErrProcessDone only: it ended meanwhile
    }
    if (wait_delay <= std::chrono::nanoseconds::zero()) return;
    std::lock_guard lock(sh->mu);
    if (sh->done) return;
    sh->kill_timer = kxtimer::Timer::Shared().After(wait_delay, [weak] {
      if (auto p = weak.lock()) (void)p->Kill();  // ErrProcessDone only: it ended meanwhile
    });
  });
}

bool ContextStop::Disarm() {
  reg_.Reset();
  std::lock_guard lock(sh_->mu);
  sh_->done = true;
  if (sh_->kill_timer) kxtimer::Timer::Shared().Cancel(std::exchange(sh_->kill_timer, 0));
  return sh_->canceled;
}

WaitResult WaitContext(const std::shared_ptr<Process>& proc, const kxctx::Context& ctx,
                       std::function<void()> cancel, std::chrono::nanoseconds wait_delay) {
  ContextStop stop(proc, ctx, std::move(cancel), wait_delay);
  WaitResult res;
  res.state = proc->Wait();
  res.canceled = stop.Disarm();
  return res;
}

}  // namespace orvane::kxproc
