#include "util/kxproc/kxproc.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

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

}  // namespace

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
  if (spec.args.empty()) return tl::unexpected(kxerr::New("kxproc: empty argument list"));
  SpawnSetup setup;
  std::shared_ptr<Process> proc(new Process());
  // The child's ends; closed in the parent once the child has its copies.
  Fd child_ends[3];

  auto wire = [&](const Stdio& io, int target, bool readable, Fd& parent_end) -> kxerr::Error {
    switch (io.kind) {
      case Stdio::Kind::kInherit:
        return {};
      case Stdio::Kind::kNull:
        posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", readable ? O_RDONLY : O_WRONLY, 0);
        return {};
      case Stdio::Kind::kFd:
        posix_spawn_file_actions_adddup2(&setup.actions, io.fd, target);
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
        posix_spawn_file_actions_adddup2(&setup.actions, child_ends[target].Get(), target);
        return {};
      }
    }
    return {};
  };
  if (auto e = wire(spec.in, 0, true, proc->stdin_)) return tl::unexpected(e);
  if (auto e = wire(spec.out, 1, false, proc->stdout_)) return tl::unexpected(e);
  if (spec.err_to_out) {
    posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
  } else if (auto e = wire(spec.err, 2, false, proc->stderr_)) {
    return tl::unexpected(e);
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

  std::vector<char*> argv;
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (spec.env) {
    for (const auto& e : *spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, spec.path.c_str(), &setup.actions, &setup.attr, argv.data(),
                         spec.env ? envp.data() : environ);
  if (rc != 0) {
    if (!spec.dir.empty() && rc == ENOENT && ::access(spec.dir.c_str(), F_OK) != 0) {
      return tl::unexpected(kxos::PathErrno("chdir", spec.dir, rc));
    }
    return tl::unexpected(kxos::PathErrno("start", spec.path, rc));
  }
  proc->pid_ = pid;
  return proc;
}

Process::~Process() {
  // Nobody can wait for it any more: kill and reap it rather than leave a
  // zombie behind.
  if (pid_ > 0 && !State()) {
    (void)Kill();
    Wait();
  }
}

kxerr::Error Process::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (reaped_) return ErrProcessDone;
  if (::kill(pid_, sig) != 0) return kxerr::Wrapf(kxos::LastError(), "signal {}", SignalText(sig));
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
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  state_ = FromStatus(status);
  reaped_ = true;
  return state_;
}

std::optional<ExitState> Process::State() const {
  std::lock_guard lock(mu_);
  if (!reaped_) return std::nullopt;
  return state_;
}

WaitResult WaitContext(const std::shared_ptr<Process>& proc, const kxctx::Context& ctx,
                       std::function<void()> cancel, std::chrono::nanoseconds wait_delay) {
  struct Shared {
    std::mutex mu;
    bool done = false;  // the wait returned: no kill may be scheduled
    bool canceled = false;
    kxtimer::Timer::Id kill_timer = 0;
  };
  auto sh = std::make_shared<Shared>();
  std::weak_ptr<Process> weak = proc;
  auto reg = ctx.OnDone([sh, weak, cancel = std::move(cancel), wait_delay] {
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
  WaitResult res;
  res.state = proc->Wait();
  reg.Reset();
  std::lock_guard lock(sh->mu);
  sh->done = true;
  res.canceled = sh->canceled;
  if (sh->kill_timer) kxtimer::Timer::Shared().Cancel(sh->kill_timer);
  return res;
}

}  // namespace orvane::kxproc
