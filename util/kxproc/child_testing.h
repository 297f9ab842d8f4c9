// A child process of a test (a proxy, a server, a tool under test), started
// over kxproc with its output in a file of the test's, and always stopped
// and reaped when the fixture goes, so that no test leaves a process behind
// and none calls fork or posix_spawn itself. Test binaries only.
//
// Thread safety: one test thread owns a Child; Running and Stop may also be
// called from another thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/kxerr/kxerr.h"
#include "util/kxos/kxos.h"
#include "util/kxproc/kxproc.h"

namespace orvane::kxproc::testing {

// The test's own environment for a child program, without the variables
// that drop takes (the program's own settings, say) and with HOME=home in
// place of the test's: a child never reads the user's home.
inline std::vector<std::string> ChildEnv(
    const std::string& home, const std::function<bool(std::string_view kv)>& drop = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view kv = *e;
    if (kv.starts_with("HOME=") || (drop && drop(kv))) continue;
    env.emplace_back(kv);
  }
  env.push_back("HOME=" + home);
  return env;
}

class Child {
 public:
  struct Options {
    // The whole argument vector; a program name without "/" is looked up
    // in PATH.
    std::vector<std::string> args;
    // Default absent: the test's own environment.
    std::optional<std::vector<std::string>> env;
    // Default empty: the test's working directory.
    std::string dir;
    // Default empty: /dev/null. The file standard input reads.
    std::string in;
    // Default false. Standard input reads a pipe whose end TakeStdin hands
    // out, in place of in.
    bool pipe_in = false;
    // Default empty: /dev/null. The file standard output goes to, made anew.
    std::string out;
    // Default false. Standard output goes to a pipe whose end TakeStdout
    // hands out, in place of out.
    bool pipe_out = false;
    // Default empty: where standard output goes. The file standard error
    // goes to, made anew.
    std::string err;
    // Default false. Standard error goes to the test's own, in place of err.
    bool err_to_test = false;
    // Default 5 s. How long a stop waits after its signal before it kills.
    std::chrono::milliseconds grace{5000};
  };

  // The started child, or why it could not start (the program not found,
  // a stream's file not opened, the start error of kxproc).
  static kx::Result<std::unique_ptr<Child>> Start(const Options& o) {
    if (o.args.empty()) return kx::Err(kxerr::New("no program to start"));
    Spec spec;
    spec.path = o.args[0];
    if (spec.path.find('/') == std::string::npos) {
      auto found = LookPath(spec.path);
      if (!found) return kx::Err(found.error());
      spec.path = *found;
    }
    spec.args = o.args;
    spec.env = o.env;
    spec.dir = o.dir;
    Fd in, out, err;
    if (o.pipe_in) {
      spec.in = Stdio::Pipe();
    } else if (auto e = open(o.in, O_RDONLY, in, spec.in)) {
      return kx::Err(e);
    }
    if (o.pipe_out) {
      spec.out = Stdio::Pipe();
    } else if (auto e = open(o.out, O_WRONLY | O_CREAT | O_TRUNC, out, spec.out)) {
      return kx::Err(e);
    }
    if (o.err_to_test) {
      spec.err = Stdio::Inherit();
    } else if (o.err.empty()) {
      spec.err_to_out = true;
    } else if (auto e = open(o.err, O_WRONLY | O_CREAT | O_TRUNC, err, spec.err)) {
      return kx::Err(e);
    }
    auto proc = Process::Start(spec);
    if (!proc) return kx::Err(proc.error());
    return std::unique_ptr<Child>(new Child(*proc, o.grace));
  }

  ~Child() { (void)Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const noexcept { return proc_->Pid(); }
  // The write end of the standard input pipe (Options::pipe_in); once.
  Fd TakeStdin() { return proc_->TakeStdin(); }
  // The read end of the standard output pipe (Options::pipe_out); once.
  Fd TakeStdout() { return proc_->TakeStdout(); }
  // Blocks until the child has ended by itself; how it ended.
  ExitState Wait() const { return ended_.get(); }
  // Whether the child has not ended yet.
  bool Running() const { return ended_.wait_for(std::chrono::seconds(0)) != std::future_status::ready; }
  // Sends sig and returns at once; ErrProcessDone once the child has ended.
  [[nodiscard]] kxerr::Error Signal(int sig) { return proc_->Signal(sig); }
  // Ends the child: sig, then SIGKILL once the grace has passed; how it
  // ended. Later calls return that state at once.
  ExitState Stop(int sig = SIGTERM) {
    if (Running()) {
      (void)proc_->Signal(sig);  // ErrProcessDone: it ended meanwhile
      if (ended_.wait_for(grace_) != std::future_status::ready) (void)proc_->Kill();
    }
    return ended_.get();
  }

 private:
  // The child's end of one stream: path opened with flags into fd, or
  // /dev/null for an empty path.
  static kxerr::Error open(const std::string& path, int flags, Fd& fd, Stdio& stdio) {
    if (path.empty()) {
      stdio = Stdio::Null();
      return {};
    }
    fd = Fd(::open(path.c_str(), flags | O_CLOEXEC, 0600));
    if (!fd) return kxos::PathErrno("open", path, errno);
    stdio = Stdio::FromFd(fd.Get());
    return {};
  }

  Child(std::shared_ptr<Process> proc, std::chrono::milliseconds grace)
      : proc_(std::move(proc)), grace_(grace) {
    std::packaged_task<ExitState()> wait([p = proc_] { return p->Wait(); });
    ended_ = wait.get_future().share();
    waiter_ = std::jthread(std::move(wait));
  }

  std::shared_ptr<Process> proc_;
  std::chrono::milliseconds grace_;
  std::shared_future<ExitState> ended_;
  std::jthread waiter_;  // reaps the child as soon as it ends
};

// Reads a child's output pipe line by line.
class LineReader {
 public:
  explicit LineReader(Fd fd) : fd_(std::move(fd)) {}

  // The next line without its line feed; absent at the end of the output
  // (a last line without a line feed is still handed out).
  std::optional<std::string> Next() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char chunk[4096];
      const ssize_t n = ::read(fd_.Get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (buf_.empty()) return std::nullopt;
        return std::exchange(buf_, {});
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // All the output left, up to its end.
  std::string Rest() {
    std::string out = std::exchange(buf_, {});
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd_.Get(), chunk, sizeof chunk)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      out.append(chunk, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  Fd fd_;
  std::string buf_;  // read past the last line handed out
};

}  // namespace orvane::kxproc::testing
