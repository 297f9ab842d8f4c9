// The os module's objects. Each is an immutable map of members bound to one
// handle that the members share: a file descriptor closed when the last
// member goes, a process id, an outcome, or a command's state.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "util/kxos/kxos.h"
#include "util/kxproc/kxproc.h"
#include "virla/containers.h"
#include "virla/conversions.h"
#include "virla/errors.h"
#include "virla/stdlib/adapters.h"
#include "virla/stdlib/os_objects.h"
#include "virla/values.h"

namespace orvane::virla::stdlib {
namespace {

using Args = std::span<const Obj>;

// Shared by Read and ReadDirNames; a script meets it as an error value whose text is "EOF".
const kxerr::Error kErrEOF = kxerr::New("EOF");
const kxerr::Error kErrFinished = kxerr::New("os: process already finished");
const kxerr::Error kErrReleased = kxerr::New("os: process already released");
const kxerr::Error kErrNoProcess = kxerr::New("os: process not initialized");
const kxerr::Error kErrAlreadyStarted = kxerr::New("exec: already started");
const kxerr::Error kErrNotStarted = kxerr::New("exec: not started");
const kxerr::Error kErrWaited = kxerr::New("exec: Wait was already called");
const kxerr::Error kErrStdoutSet = kxerr::New("exec: Stdout already set");

// The function passed in usually captures a shared pointer to the handle, and that capture is what
// keeps the handle alive while a script holds just one member.
Obj HandleMember(const std::string& name, NativeFunction fn) { return NewMember(name, std::move(fn)); }

// An open file; closed when the last member holding it goes.
struct OSFile {
  // Takes over fd: from here on the object closes it.
  OSFile(int fd_in, std::string name_in) : fd(fd_in), name(std::move(name_in)) {}
  // dir runs on a duplicate descriptor of its own, so closing it doesn't close fd and both need
  // closing. After a script's close, dir is null and fd is -1, and nothing is closed twice.
  ~OSFile() {
    if (dir != nullptr) ::closedir(dir);
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor a second time, perhaps after the system had given its
  // number to another file.
  OSFile(const OSFile&) = delete;
  OSFile& operator=(const OSFile&) = delete;

  // Reads errno, so call it straight after the failed system call, before anything else can change
  // it.
  kxerr::Error Failure(const char* op) const { return kxos::PathErrno(op, name, errno); }
  kxerr::Error Closed(const char* op) const { return kxos::PathError(op, name, kxos::ErrClosed); }

  // -1 once closed; members that use the descriptor test for this first.
  int fd;
  // The name given at opening. It isn't updated when the file is renamed, and stat looks the file
  // up by it.
  std::string name;
  DIR* dir = nullptr;  // opened by the first readdirnames
};

kx::Result<Strings> ReadDirNames(OSFile& f, int64_t n) {
  if (f.fd < 0) return kx::Err(f.Closed("readdirent"));
  if (f.dir == nullptr) {
    // fdopendir takes over the descriptor it gets and closedir closes it, so it is given a
    // duplicate and f.fd stays usable. The close-on-exec flag keeps the duplicate out of programs
    // started later.
    const int dup = ::fcntl(f.fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return kx::Err(f.Failure("readdirent"));
    f.dir = ::fdopendir(dup);
    if (f.dir == nullptr) {
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(dup);
      return kx::Err(kxos::PathErrno("readdirent", f.name, err));
    }
  }
  Strings names;
  while (n <= 0 || static_cast<int64_t>(names.size()) < n) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It
    // leaves errno alone at the end, so an old value must be cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(f.dir);
    if (e == nullptr) {
      if (errno != 0) return kx::Err(f.Failure("readdirent"));
      break;
    }
    // Skipped before being added, so these two entries don't count towards n.
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  // An empty directory gives EOF only when a count was asked for; with n <= 0 it gives an empty
  // list.
  if (n > 0 && names.empty()) return kx::Err(kErrEOF);
  return names;
}

// On failure only the error is returned; the number of bytes written before it is not passed on.
kx::Result<int64_t> Write(OSFile& f, std::string_view data) {
  if (f.fd < 0) return kx::Err(f.Closed("write"));
  const kxos::WriteResult w = kxos::WriteAll(f.fd, data);
  if (w.err) return kx::Err(kxos::PathError("write", f.name, w.err));
  return static_cast<int64_t>(w.written);
}

// Fills the script's buffer in place and returns the count. The buffer keeps its size, so after a
// short read the bytes past the count are old ones.
kx::Result<int64_t> Read(OSFile& f, std::string& buf) {
  if (f.fd < 0) return kx::Err(f.Closed("read"));
  // A read of zero bytes returns 0, which would be taken for the end of the file below.
  if (buf.empty()) return int64_t{0};
  for (;;) {
    const ssize_t n = ::read(f.fd, buf.data(), buf.size());
    // A signal arrived before any data did, so nothing was lost and the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kx::Err(f.Failure("read"));
    if (n == 0) return kx::Err(kErrEOF);
    return static_cast<int64_t>(n);
  }
}

// The outcome of a finished process.
std::string OutcomeText(int status) {
  // Lowers the first letter of the system's text, so SIGKILL's "Killed" reads "signal: killed".
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  const auto signal_name = [](int sig) {
    std::string s = ::strsignal(sig);
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
  };
  std::string text;
  // status is the raw word from waitpid and has to be taken apart with these macros. An exit code
  // of 1 arrives on Linux as 256 and gives "exit status 1".
  if (WIFEXITED(status)) {
    text = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    text = "signal: " + signal_name(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
  } else if (WIFSTOPPED(status)) {
    text = "stop signal: " + signal_name(WSTOPSIG(status));
  } else if (WIFCONTINUED(status)) {
    text = "continued";
  }
  return text;
}

// The members capture plain numbers, not the process handle, so the result stays valid after the
// process object is gone. A process killed by a signal has both exited and success false.
Obj makeOSProcessState(int64_t pid, int status) {
  return Obj(MakeRef<ImmutableMap>(ObjectMap::Entries{
      {"exited", HandleMember("exited", FuncARB([status] { return WIFEXITED(status); }))},
      {"pid", HandleMember("pid", FuncARI([pid] { return pid; }))},
      {"string", HandleMember("string", FuncARS([status] { return OutcomeText(status); }))},
      {"success", HandleMember("success", FuncARB([status] { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }))},
  }));
}

kxerr::Error WaitFailure(int err) { return kxerr::New("wait: " + kxos::ErrnoText(err)); }

// Waits for the process; the status, or the system's error. A process the
// module started is waited for through its handle; one found by its ID is
// not the module's child, and only the system can say what became of it.
kx::Result<int> WaitFor(const std::shared_ptr<kxproc::Process>& proc, pid_t pid) {
  if (proc) {
    // Reaped through another of its objects: a second wait finds no child,
    // as the system's would.
    if (proc->State()) return kx::Err(WaitFailure(ECHILD));
    const kxproc::ExitState st = proc->Wait();
    if (st.wait_errno != 0) return kx::Err(WaitFailure(st.wait_errno));
    return st.raw_status;
  }
  int status = 0;
  // Without WNOHANG waitpid blocks until the process ends, so a result of 0 can't occur. An
  // interrupted wait is repeated; a process that isn't a child fails at once with ECHILD.
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) return status;
    if (errno != EINTR) return kx::Err(WaitFailure(errno));
  }
}

struct OSProcess {
  // Negative when there is no process, as for a command that hasn't been started.
  int64_t pid;
  std::shared_ptr<kxproc::Process> proc;  // null for a process found by its ID
  // Set by this object's own wait. Another object for the same process has its own flag, and its
  // wait finds out through proc->State() in WaitFor.
  bool done = false;
  bool released = false;

  // The order decides which error a script sees: a process both waited for and released reports
  // that it was released. An empty error means it can be used.
  kxerr::Error Usable() const {
    if (pid < 0) return kErrNoProcess;
    if (released) return kErrReleased;
    if (done) return kErrFinished;
    return {};
  }
  // Goes through the handle when there is one and otherwise straight to kill. Either way a process
  // that no longer exists gives the same "already finished" error, and other failures give just
  // the system's reason.
  kxerr::Error Signal(int64_t sig) const {
    if (auto err = Usable()) return err;
    if (proc) {
      kxerr::Error err = proc->Signal(static_cast<int>(sig));
      if (!err) return {};
      const int code = kxos::ErrnoOf(err);
      if (kxerr::Is(err, kxproc::ErrProcessDone) || code == ESRCH) return kErrFinished;
      return kxerr::New(kxos::ErrnoText(code));
    }
    if (::kill(static_cast<pid_t>(pid), static_cast<int>(sig)) != 0) {
      if (errno == ESRCH) return kErrFinished;
      return kxerr::New(kxos::ErrnoText(errno));
    }
    return {};
  }
};

// name is the argument's position as the error shows it, such as "first". Values that ToString can
// convert are accepted, not just strings.
kx::Result<std::string> NeedText(const Obj& o, const char* name) {
  auto text = ToString(o);
  if (!text) return kx::Err(ErrInvalidArgumentType::Make(name, "string(compatible)", o->TypeName()));
  return std::move(*text);
}

// The elements of an Array or ImmutableArray argument.
kx::Result<std::vector<std::string>> ArrayArg(const Obj& o, const char* name) {
  if (const auto* a = As<Array>(o)) return stringArray(a->Value(), name);
  if (const auto* a = As<ImmutableArray>(o)) return stringArray(a->Value(), name);
  return kx::Err(ErrInvalidArgumentType::Make(name, "array", o->TypeName()));
}

// What a start needs: the program, its argument list and its environment.
struct Launch {
  // The file to execute, kept apart from argv[0], which is just the name the program is told.
  // set_path changes this and leaves argv as it was.
  std::string path;
  std::vector<std::string> argv;
  // Empty when no working directory was asked for.
  std::string dir;
  std::vector<std::string> env;  // empty: the server's own
};

// Starts the launch with the standard streams that spec sets; the process
// or the system's error in the form "fork/exec <path>: <reason>". The
// program runs on when its objects go, as a script that never waits expects.
kx::Result<std::shared_ptr<kxproc::Process>> Spawn(const Launch& l, kxproc::Spec spec) {
  spec.path = l.path;
  // The system gives a program started without arguments one empty one.
  spec.args = l.argv.empty() ? std::vector<std::string>{""} : l.argv;
  spec.dir = l.dir;
  // Left unset for an empty list, so passing [] keeps the inherited environment.
  if (!l.env.empty()) spec.env = l.env;
  spec.start_op = "fork/exec";
  spec.keep_running = true;
  auto proc = kxproc::Process::Start(spec);
  if (proc) return proc;
  // A start that failed while a working directory was asked for names the
  // directory when that cannot be reached, whatever step the system failed.
  struct stat st {};
  // All three conditions must hold, otherwise the error from the start stands. stat comes last so
  // that the errno used below is the one it set.
  if (!l.dir.empty() && kxerr::As<kxos::PathErrorNode>(proc.error()) != nullptr &&
      ::stat(l.dir.c_str(), &st) != 0)
    return kx::Err(kxos::PathErrno("chdir", l.dir, errno));
  return proc;
}

// A command's state: set up, then started once, then waited for.
struct OSCommand {
  Launch launch;
  kxerr::Error look_err;  // a failed search in PATH, reported by the start
  // Set only once a start has succeeded, so a command whose start failed can be corrected and
  // started again.
  bool started = false;
  bool waited = false;
  // Set by the first Output that starts the program. A second one then reports "Stdout already
  // set", while output after run or start reports "already started".
  bool stdout_taken = false;
  // Null until started is true, so check started before using it.
  std::shared_ptr<kxproc::Process> proc;

  // collect: 0 nothing, 1 standard output, 2 both streams into one.
  kxerr::Error Start(int collect) {
    if (started) return kErrAlreadyStarted;
    if (look_err) return look_err;
    kxproc::Spec streams;
    streams.in = kxproc::Stdio::Null();
    // Only a caller that will read the output gets a pipe. Nobody would empty one for run or
    // start, and a program writing a lot would block once it was full.
    streams.out = collect > 0 ? kxproc::Stdio::Pipe() : kxproc::Stdio::Null();
    streams.err = kxproc::Stdio::Null();
    // Just combined_output passes 2; with output the error stream is discarded.
    streams.err_to_out = collect == 2;
    auto spawned = Spawn(launch, std::move(streams));
    if (!spawned) return spawned.error();
    proc = std::move(*spawned);
    started = true;
    return {};
  }

  // Only exit code 0 gives an empty error. Other outcomes come back as their text, for example
  // "exit status 1".
  kxerr::Error Wait() {
    if (!started) return kErrNotStarted;
    if (waited) return kErrWaited;
    // Set before waiting, so a wait that fails is not tried again. If the script already waited
    // through the command's process object, WaitFor finds the process reaped and returns an error.
    waited = true;
    auto status = WaitFor(proc, proc->Pid());
    if (!status) return status.error();
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
    return kxerr::New(OutcomeText(*status));
  }

  // Starts the program, reads its output to the end and only then waits. Waiting first could hang:
  // a program that has filled the pipe can't exit until someone reads. When the program fails, the
  // script gets the error and not the collected data.
  kx::Result<std::string> Output(int collect) {
    if (stdout_taken) return kx::Err(kErrStdoutSet);
    if (auto err = Start(collect)) return kx::Err(err);
    stdout_taken = true;
    std::string data;
    {
      kxproc::Fd out = proc->TakeStdout();
      char buf[65536];
      // The pipe ends when every process holding its write end has closed it, so a background
      // child that inherited the stream keeps this loop going after the program itself has exited.
      for (;;) {
        const ssize_t n = ::read(out.Get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
    }
    if (auto err = Wait()) return kx::Err(err);
    return data;
  }
};

// Setters' one text argument.
NativeFunction TextSetter(std::shared_ptr<OSCommand> cmd, std::string Launch::*field) {
  // field is a pointer to a member of Launch, so one function serves both set_path and set_dir.
  // Launch is read only when a start is made, so a change after a successful start has no effect.
  return [cmd, field](Args args) -> ObjResult {
    if (args.size() != 1) return kx::Err(ErrWrongNumArguments);
    auto text = NeedText(args[0], "first");
    if (!text) return kx::Err(text.error());
    cmd->launch.*field = std::move(*text);
    return UndefinedValue;
  };
}

// The members share one OSCommand, so what one of them sets or starts is seen by the others, even
// after the map itself is gone.
Obj makeOSExecCommand(std::shared_ptr<OSCommand> cmd) {
  return Obj(MakeRef<ImmutableMap>(ObjectMap::Entries{
      {"combined_output", HandleMember("combined_output", FuncARYE([cmd] { return cmd->Output(2); }))},
      {"output", HandleMember("output", FuncARYE([cmd] { return cmd->Output(1); }))},
      {"run", HandleMember("run", FuncARE([cmd]() -> kxerr::Error {
                  if (auto err = cmd->Start(0)) return err;
                  return cmd->Wait();
                }))},
      {"start", HandleMember("start", FuncARE([cmd] { return cmd->Start(0); }))},
      {"wait", HandleMember("wait", FuncARE([cmd] { return cmd->Wait(); }))},
      {"set_path", HandleMember("set_path", TextSetter(cmd, &Launch::path))},
      {"set_dir", HandleMember("set_dir", TextSetter(cmd, &Launch::dir))},
      {"set_env", HandleMember("set_env", [cmd](Args args) -> ObjResult {
         // Replaces the whole list. On a bad argument the earlier list stays, because the
         // assignment comes last.
         if (args.size() != 1) return kx::Err(ErrWrongNumArguments);
         auto env = ArrayArg(args[0], "first");
         if (!env) return kx::Err(env.error());
         cmd->launch.env = std::move(*env);
         return UndefinedValue;
       })},
      // Before a start there is no process: the object's members say so.
      {"process", HandleMember("process", [cmd](Args args) -> ObjResult {
         if (!args.empty()) return kx::Err(ErrWrongNumArguments);
         // Each call makes a new object with its own done and released flags, but they share one
         // process handle. Releasing one doesn't stop another from sending signals.
         return cmd->started ? makeOSProcess(cmd->proc->Pid(), cmd->proc) : makeOSProcess(-1);
       })},
  }));
}

}  // namespace

// Stops at the first element that isn't a string and names it by index: for ["a", 1] passed as
// "second" the error speaks of "second[1]".
kx::Result<std::vector<std::string>> stringArray(std::span<Obj> elements, const std::string& name) {
  std::vector<std::string> out;
  out.reserve(elements.size());
  for (size_t i = 0; i < elements.size(); ++i) {
    const auto* s = As<Str>(elements[i]);
    if (s == nullptr) {
      return kx::Err(ErrInvalidArgumentType::Make(name + "[" + std::to_string(i) + "]", "string",
                                                  elements[i]->TypeName()));
    }
    out.push_back(s->Value());
  }
  return out;
}

// Takes ownership of fd. The members share one OSFile, so a close through one of them is seen by
// the rest.
Obj makeOSFile(int fd, std::string name) {
  auto f = std::make_shared<OSFile>(fd, std::move(name));
  return Obj(MakeRef<ImmutableMap>(ObjectMap::Entries{
      {"chdir", HandleMember("chdir", FuncARE([f]() -> kxerr::Error {
                    if (f->fd < 0) return f->Closed("chdir");
                    return ::fchdir(f->fd) == 0 ? kxerr::Error() : f->Failure("chdir");
                  }))},
      {"chown", HandleMember("chown", FuncAIIRE([f](int64_t uid, int64_t gid) -> kxerr::Error {
                    if (f->fd < 0) return f->Closed("chown");
                    // An id of -1 becomes the largest unsigned value, which fchown takes as "leave
                    // this one unchanged".
                    return ::fchown(f->fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == 0 ? kxerr::Error()
                                                                                                : f->Failure("chown");
                  }))},
      {"close", HandleMember("close", FuncARE([f]() -> kxerr::Error {
                    if (f->fd < 0) return f->Closed("close");
                    // Closed before the descriptor, so that the errno reported below comes from
                    // ::close and not from closedir.
                    if (f->dir != nullptr) ::closedir(f->dir);
                    f->dir = nullptr;
                    const int rc = ::close(f->fd);
                    // Cleared even when close failed: Linux has released the number by then, and a
                    // second close could hit a file opened since.
                    f->fd = -1;
                    return rc == 0 ? kxerr::Error() : f->Failure("close");
                  }))},
      {"name", HandleMember("name", FuncARS([f] { return f->name; }))},
      {"readdirnames", HandleMember("readdirnames", FuncAIRSsE([f](int64_t n) { return ReadDirNames(*f, n); }))},
      {"sync", HandleMember("sync", FuncARE([f]() -> kxerr::Error {
                   if (f->fd < 0) return f->Closed("sync");
                   return ::fsync(f->fd) == 0 ? kxerr::Error() : f->Failure("sync");
                 }))},
      {"write", HandleMember("write", FuncAYRIE([f](std::string& b) { return Write(*f, b); }))},
      {"write_string", HandleMember("write_string", FuncASRIE([f](Text s) { return Write(*f, s); }))},
      {"read", HandleMember("read", FuncAYRIE([f](std::string& b) { return Read(*f, b); }))},
      {"chmod", HandleMember("chmod", [f](Args args) -> ObjResult {
         // Wrong arguments are returned with kx::Err and end the script with a runtime error.
         // Failures of the file go through wrapError and become a value the script can test;
         // success becomes true.
         if (args.size() != 1) return kx::Err(ErrWrongNumArguments);
         auto mode = ToInt64(args[0]);
         if (!mode) return kx::Err(ErrInvalidArgumentType::Make("first", "int(compatible)", args[0]->TypeName()));
         if (f->fd < 0) return wrapError(f->Closed("chmod"));
         // Scripts use the module's own mode bits: os.mode_setuid is 8388608 while the system's
         // S_ISUID is 2048. They are converted before the system call.
         const mode_t m = FromPortableMode(static_cast<uint32_t>(*mode));
         return wrapError(::fchmod(f->fd, m) == 0 ? kxerr::Error() : f->Failure("chmod"));
       })},
      {"seek", HandleMember("seek", [f](Args args) -> ObjResult {
         if (args.size() != 2) return kx::Err(ErrWrongNumArguments);
         auto offset = ToInt64(args[0]);
         if (!offset) return kx::Err(ErrInvalidArgumentType::Make("first", "int(compatible)", args[0]->TypeName()));
         auto whence = ToInt(args[1]);
         if (!whence) return kx::Err(ErrInvalidArgumentType::Make("second", "int(compatible)", args[1]->TypeName()));
         if (f->fd < 0) return wrapError(f->Closed("seek"));
         // The result is the new position from the start of the file, so seeking 0 from the end of
         // a 10-byte file gives 10.
         const off_t pos = ::lseek(f->fd, static_cast<off_t>(*offset), static_cast<int>(*whence));
         if (pos < 0) return wrapError(f->Failure("seek"));
         return NewInt(pos);
       })},
      {"stat", HandleMember("stat", [f](Args args) -> ObjResult {
         if (!args.empty()) return kx::Err(ErrWrongNumArguments);
         // Looks the file up by name, not by descriptor. It therefore fails once the file has been
         // renamed, and doesn't depend on the file still being open.
         return StatResult(f->name);
       })},
  }));
}

Obj makeOSProcess(int64_t pid, std::shared_ptr<kxproc::Process> proc) {
  // done and released take their default, false.
  auto p = std::make_shared<OSProcess>(OSProcess{pid, std::move(proc)});
  return Obj(MakeRef<ImmutableMap>(ObjectMap::Entries{
      {"kill", HandleMember("kill", FuncARE([p] { return p->Signal(SIGKILL); }))},
      {"release", HandleMember("release", FuncARE([p]() -> kxerr::Error {
                      // Only marks this object, with no system call. The process runs on, and
                      // signal, kill and wait through this object are refused from now on.
                      if (p->pid < 0) return kErrNoProcess;
                      p->released = true;
                      return {};
                    }))},
      {"signal", HandleMember("signal", [p](Args args) -> ObjResult {
         if (args.size() != 1) return kx::Err(ErrWrongNumArguments);
         auto sig = ToInt64(args[0]);
         if (!sig) return kx::Err(ErrInvalidArgumentType::Make("first", "int(compatible)", args[0]->TypeName()));
         return wrapError(p->Signal(*sig));
       })},
      {"wait", HandleMember("wait", [p](Args args) -> ObjResult {
         if (!args.empty()) return kx::Err(ErrWrongNumArguments);
         // Refuses a second wait with "already finished", since done was set by the first.
         if (auto err = p->Usable()) return wrapError(err);
         auto status = WaitFor(p->proc, static_cast<pid_t>(p->pid));
         if (!status) return wrapError(status.error());
         // Reached only when the wait succeeded; after a failed one the object can still be used.
         p->done = true;
         return makeOSProcessState(p->pid, *status);
       })},
  }));
}

// The first argument is the program and the rest are its arguments. For ("ls", "-l") argv becomes
// {"ls", "-l"}, while path becomes whatever LookPath finds for "ls".
ObjResult osExec(Args args) {
  if (args.empty()) return kx::Err(ErrWrongNumArguments);
  auto name = NeedText(args[0], "first");
  if (!name) return kx::Err(name.error());
  auto cmd = std::make_shared<OSCommand>();
  cmd->launch.argv.push_back(*name);
  for (size_t i = 1; i < args.size(); ++i) {
    auto arg = ToString(args[i]);
    if (!arg) {
      // Counted from the first argument after the program name, so a bad args[2] is reported as
      // "args[1]".
      return kx::Err(ErrInvalidArgumentType::Make("args[" + std::to_string(i - 1) + "]", "string(compatible)",
                                                  args[i]->TypeName()));
    }
    cmd->launch.argv.push_back(std::move(*arg));
  }
  cmd->launch.path = *name;
  // A name with a slash is already a path and is used as given.
  if (name->find('/') == std::string::npos) {
    // Searched now; a failure shows at the first start.
    auto found = LookPath(*name);
    if (found) {
      cmd->launch.path = std::move(*found);
    } else {
      cmd->look_err = found.error();
    }
  }
  return makeOSExecCommand(std::move(cmd));
}

// Succeeds for any number without asking the system, so a missing process shows only when the
// script signals it or waits for it.
ObjResult osFindProcess(Args args) {
  if (args.size() != 1) return kx::Err(ErrWrongNumArguments);
  auto pid = ToInt(args[0]);
  if (!pid) return kx::Err(ErrInvalidArgumentType::Make("first", "int(compatible)", args[0]->TypeName()));
  return makeOSProcess(*pid);
}

// Takes path, argument list, directory and environment. Unlike osExec it doesn't search PATH, and
// the list is passed on whole, so its first element is the name the program sees as its own.
ObjResult osStartProcess(Args args) {
  if (args.size() != 4) return kx::Err(ErrWrongNumArguments);
  Launch l;
  auto name = NeedText(args[0], "first");
  if (!name) return kx::Err(name.error());
  l.path = std::move(*name);
  auto argv = ArrayArg(args[1], "second");
  if (!argv) return kx::Err(argv.error());
  l.argv = std::move(*argv);
  auto dir = NeedText(args[2], "third");
  if (!dir) return kx::Err(dir.error());
  l.dir = std::move(*dir);
  auto env = ArrayArg(args[3], "fourth");
  if (!env) return kx::Err(env.error());
  l.env = std::move(*env);
  // The program gets no open files, not even the three standard ones.
  kxproc::Spec streams;
  streams.in = streams.out = streams.err = kxproc::Stdio::Closed();
  auto proc = Spawn(l, std::move(streams));
  // A failed start is handed to the script as an error value and doesn't end the run.
  if (!proc) return wrapError(proc.error());
  // Read before the move below: within a single call the order in which arguments are evaluated
  // isn't fixed, and the pointer might already be empty.
  const pid_t pid = (*proc)->Pid();
  return makeOSProcess(pid, std::move(*proc));
}

}  // namespace orvane::virla::stdlib
