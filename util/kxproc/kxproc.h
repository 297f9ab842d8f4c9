// Child processes for a server whose gRPC and storage threads are alive:
// every process is made with posix_spawn (never fork, which would copy a
// multi-threaded address space and could deadlock on locks held by other
// threads), with an explicit argument list, environment, working directory
// and standard streams, and with every other descriptor closed in the child.
//
// Thread safety: a Process may be signalled, killed and waited for from any
// thread; the descriptors it hands out belong to the caller.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"

namespace orvane::kxproc {

// A signal or a kill sent after the process was reaped: the process ID may
// already belong to another process, so nothing is sent.
inline const kxerr::Error ErrProcessDone = kxerr::New("process already finished");
// LookPath found no executable of that name in the search path.
inline const kxerr::Error ErrNotFound = kxerr::New("executable file not found in $PATH");

// An owned descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }

  int Get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int Release() noexcept;
  void Close() noexcept;

 private:
  int fd_ = -1;
};

// What one standard stream of the child is connected to.
struct Stdio {
  enum class Kind {
    kInherit,  // the server's own stream
    kNull,     // /dev/null
    kFd,       // fd, which stays the caller's
    kPipe,     // a new pipe; the parent's end is handed out by the Process
    kClosed,   // none: the child starts with the descriptor closed
  };
  Kind kind = Kind::kNull;
  int fd = -1;  // kFd only

  static Stdio Inherit() { return {Kind::kInherit, -1}; }
  static Stdio Null() { return {Kind::kNull, -1}; }
  static Stdio FromFd(int fd) { return {Kind::kFd, fd}; }
  static Stdio Pipe() { return {Kind::kPipe, -1}; }
  static Stdio Closed() { return {Kind::kClosed, -1}; }
};

// Lets a thread other than the starting one see a start end, without the
// starting thread's word: running drops to 0 (with a wake) once the child
// has executed its program or has ended, and once Start returns; pid is the
// child's from its clone on; failed is raised before running drops when the
// start failed. The kernel writes both words, so that the wake comes from
// the child's exec itself.
struct StartSignal {
  std::atomic<int> running{1};
  std::atomic<pid_t> pid{0};
  std::atomic<int> failed{0};

  // Blocks until running is 0.
  void Wait();
};

struct Spec {
  std::string path;               // program; a name without "/" is not searched here (see LookPath)
  std::vector<std::string> args;  // the whole argument vector, argv[0] included
  // The child's complete environment; absent: the server's own.
  std::optional<std::vector<std::string>> env;
  std::string dir;  // working directory; empty: the server's
  Stdio in = Stdio::Null();
  Stdio out = Stdio::Inherit();
  Stdio err = Stdio::Inherit();
  // Standard error goes wherever standard output goes (one stream, one pipe).
  bool err_to_out = false;
  // The child leads a process group of its own; the Process's signals then
  // go to the whole group while the child is not reaped.
  bool own_group = false;
  // Sent to the child when the thread that started it ends, and so when the
  // server dies, however it dies; 0: none. The kernel ties it to the
  // starting thread: start from a thread that outlives the child. The
  // child's own children do not get it.
  int parent_death_signal = 0;
  // Programs the child execs before path, in order, each with the arguments
  // from args[tries_args_from] on: a search the child does itself where a
  // program in args would do it (path being that program). A try that a
  // path search passes over (not there, not permitted, not a directory)
  // goes on to the next; path is executed after the last, or at once on any
  // other failure, so that it meets each failure as it would have.
  std::vector<std::string> tries;
  size_t tries_args_from = 0;
  // Raised as described at StartSignal; it must outlive Start. Null: none.
  StartSignal* start_signal = nullptr;
  // The operation a failed start names: "<start_op> <path>: <reason>", for
  // a caller whose users know the failure by another word.
  std::string start_op = "start";
  // The child runs on when the Process goes, and stays unreaped until the
  // server ends: for children that may outlive the handle that started
  // them.
  bool keep_running = false;
};

// How a reaped process ended.
struct ExitState {
  bool exited = false;  // ended by itself, not by a signal
  int exit_code = -1;   // -1 when killed by a signal
  int signal = 0;       // the terminating signal, 0 when exited
  int raw_status = 0;   // the wait status as the system reported it (core dumps included)
  int wait_errno = 0;  // why the reaping wait failed (another waiter took the child); 0: it did not

  bool Success() const noexcept { return exited && exit_code == 0; }
  // "exit status N" or "signal: <name>"; empty for success.
  std::string String() const;
};

// The lower-case name of a signal ("terminated", "killed", ...).
std::string SignalText(int sig);

// The absolute path of the first executable file named name in the
// directories of the server's PATH; a name holding "/" is only checked.
kx::Result<std::string> LookPath(std::string_view name);

class Process {
 public:
  // Starts the child. A program that cannot be executed, a working directory
  // that cannot be entered or a descriptor that cannot be set up is the
  // start error (the system's text, for example "no such file or directory").
  static kx::Result<std::shared_ptr<Process>> Start(const Spec& spec);

  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const noexcept { return pid_; }
  // Whether the child leads a process group of its own (Spec::own_group).
  bool OwnGroup() const noexcept { return own_group_; }

  // The parent's ends of the pipes asked for in the Spec (empty otherwise);
  // each can be taken once.
  Fd TakeStdin() { return std::move(stdin_); }
  Fd TakeStdout() { return std::move(stdout_); }
  Fd TakeStderr() { return std::move(stderr_); }

  // ErrProcessDone once the process has been reaped.
  [[nodiscard]] kxerr::Error Signal(int sig);
  [[nodiscard]] kxerr::Error Kill();

  // Blocks until the process has ended and reaps it; later calls return the
  // same state at once.
  ExitState Wait();
  // The state when the process has been reaped.
  std::optional<ExitState> State() const;

 private:
  Process() = default;
  // The child started with the standard streams src (see Start), by
  // posix_spawn, or by a clone that can ask for its group and parent-death
  // signal. The start error as Start reports it.
  static kx::Result<pid_t> spawnChild(const Spec& spec, const int src[3], char* const* argv, char* const* envp);
  static kx::Result<pid_t> cloneChild(const Spec& spec, const int src[3], char* const* argv, char* const* envp);

  pid_t pid_ = -1;
  bool own_group_ = false;
  bool keep_running_ = false;
  Fd stdin_, stdout_, stderr_;
  std::mutex wait_mu_;                // one thread at a time blocks in the wait
  mutable std::mutex mu_;             // guards reaped_ and state_
  bool reaped_ = false;               // the pid is no longer ours to signal
  ExitState state_;
};

// What names a process group after the server that made it is gone: the
// group's ID, the boot it belongs to and its leader's start time (clock
// ticks after boot), so that a group ID the system gave out again later is
// told apart.
struct GroupRecord {
  pid_t pgid = 0;
  std::string boot_id;
  uint64_t start_ticks = 0;

  // One line: "<pgid> <boot id> <start ticks>".
  std::string String() const;
  static std::optional<GroupRecord> Parse(std::string_view text);
};

// The record of the group that leader leads (it must still run or be
// unreaped).
kx::Result<GroupRecord> RecordGroup(pid_t leader);

// The processes of this user that are left of the recorded group: in the
// group, started no earlier than its leader, not yet ended. None after
// another boot.
std::vector<pid_t> GroupMembers(const GroupRecord& record);

// Kills what is left of the recorded group and waits, at most limit, until
// nothing of it is left; a failure says what was still left. Processes
// that left the group (a new session or group of their own) are not found.
[[nodiscard]] kxerr::Error EndGroup(const GroupRecord& record, std::chrono::nanoseconds limit);

// Stops the process when ctx ends while the stop is armed: cancel runs once
// (nothing given: the process is killed), and when wait_delay is above zero
// the process is killed wait_delay after that if it still runs; zero never
// kills. For a caller that waits for the process in a way of its own.
class ContextStop {
 public:
  ContextStop(const std::shared_ptr<Process>& proc, const kxctx::Context& ctx, std::function<void()> cancel,
              std::chrono::nanoseconds wait_delay);
  ~ContextStop() { (void)Disarm(); }  // whether it fired was asked for by then
  ContextStop(const ContextStop&) = delete;
  ContextStop& operator=(const ContextStop&) = delete;

  // Nothing is started any more, a pending kill is dropped; whether the
  // cancel ran. Call it once the process has been reaped.
  bool Disarm();

 private:
  struct Shared;
  std::shared_ptr<Shared> sh_;
  kxctx::StopRegistration reg_;
};

// Waits for the process under a ContextStop. Returns the state and whether
// the cancel ran.
struct WaitResult {
  ExitState state;
  bool canceled = false;
};
WaitResult WaitContext(const std::shared_ptr<Process>& proc, const kxctx::Context& ctx,
                       std::function<void()> cancel, std::chrono::nanoseconds wait_delay);

}  // namespace orvane::kxproc
