#include "util/kxproc/kxproc.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "util/kxproc/proc_testing.h"

#include "util/kxctx/kxctx.h"
#include "util/kxos/kxos.h"

namespace orvane::kxproc {
namespace {

using namespace std::chrono_literals;
using proctest::OpenFdCount;

std::string ReadAll(Fd& fd) {
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string Sh() { return LookPath("sh").value(); }

Spec ShSpec(std::string script) {
  Spec s;
  s.path = Sh();
  s.args = {"sh", "-c", std::move(script)};
  return s;
}

// Not reaped and not a zombie of ours any more: waitpid finds no such child.
bool Reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

TEST(ProcessTest, ExitStatesFromATableOfScripts) {
  struct Case {
    std::string script;
    bool success, exited;
    int code, sig;
    std::string text;
  };
  const Case cases[] = {
      {"exit 0", true, true, 0, 0, ""},
      {"exit 3", false, true, 3, 0, "exit status 3"},
      {"exit 255", false, true, 255, 0, "exit status 255"},
      {"kill -TERM $$", false, false, -1, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", false, false, -1, SIGKILL, "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto p = Process::Start(ShSpec(c.script));
    ASSERT_TRUE(p) << p.error().Text();
    ExitState st = (*p)->Wait();
    EXPECT_EQ(st.Success(), c.success);
    EXPECT_EQ(st.exited, c.exited);
    EXPECT_EQ(st.exit_code, c.code);
    EXPECT_EQ(st.signal, c.sig);
    EXPECT_EQ(st.String(), c.text);
    // The system's own status says the same.
    EXPECT_EQ(WIFEXITED(st.raw_status), c.exited);
    EXPECT_EQ(c.exited ? WEXITSTATUS(st.raw_status) : WTERMSIG(st.raw_status),
              c.exited ? c.code : c.sig);
    EXPECT_EQ(st.wait_errno, 0);
    EXPECT_TRUE(Reaped((*p)->Pid()));
    // A second wait answers from the record, without blocking.
    EXPECT_EQ((*p)->Wait().exit_code, c.code);
    EXPECT_TRUE(kxerr::Is((*p)->Signal(SIGTERM), ErrProcessDone));
  }
}

// The two ways a child is made: posix_spawn, and the clone that can give it
// a group of its own and a parent-death signal.
struct StartForm {
  const char* name;
  bool own_group;
  int death_signal;
};
const StartForm kForms[] = {{"spawned", false, 0}, {"own group", true, 0}, {"death signal", false, SIGKILL}};

Spec InForm(Spec s, const StartForm& f) {
  s.own_group = f.own_group;
  s.parent_death_signal = f.death_signal;
  return s;
}

TEST(ProcessTest, ExactEnvironmentWorkingDirectoryAndPipes) {
  auto dir = std::filesystem::temp_directory_path() / ("kxproc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const int before = OpenFdCount();
  for (const StartForm& form : kForms) {
    SCOPED_TRACE(form.name);
    Spec s = InForm(ShSpec("pwd; env | sort; echo oops >&2; read line; echo \"in=$line\""), form);
    s.env = std::vector<std::string>{"A=1", "B=two words"};
    s.dir = dir.string();
    s.in = Stdio::Pipe();
    s.out = Stdio::Pipe();
    s.err = Stdio::Pipe();
    auto p = Process::Start(s);
    ASSERT_TRUE(p) << p.error().Text();
    Fd in = (*p)->TakeStdin(), out = (*p)->TakeStdout(), err = (*p)->TakeStderr();
    ASSERT_EQ(::write(in.Get(), "hello\n", 6), 6);
    in.Close();
    std::string got = ReadAll(out);
    // sh adds PWD (and may add SHLVL and _) itself; nothing of the server's
    // environment may appear.
    EXPECT_EQ(got.rfind(dir.string() + "\n", 0), 0u) << got;
    EXPECT_NE(got.find("A=1\nB=two words\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("PATH="), std::string::npos) << got;
    EXPECT_NE(got.find("in=hello\n"), std::string::npos) << got;
    EXPECT_EQ(ReadAll(err), "oops\n");
    EXPECT_TRUE((*p)->Wait().Success());
  }
  EXPECT_EQ(OpenFdCount(), before);
  std::filesystem::remove_all(dir);
}

TEST(ProcessTest, StderrJoinsStdoutAndOutputLargerThanAPipe) {
  // 1 MiB is far beyond the 64 KiB a pipe holds: the child blocks unless the
  // reader drains while it writes.
  Spec s = ShSpec("head -c 1048576 /dev/zero; echo tail >&2");
  s.out = Stdio::Pipe();
  s.err_to_out = true;
  auto p = Process::Start(s);
  ASSERT_TRUE(p) << p.error().Text();
  Fd out = (*p)->TakeStdout();
  EXPECT_FALSE((*p)->TakeStderr());
  std::string got = ReadAll(out);
  EXPECT_EQ(got.size(), 1048576u + 5);
  EXPECT_EQ(got.substr(got.size() - 5), "tail\n");
  EXPECT_TRUE((*p)->Wait().Success());
}

TEST(ProcessTest, StartErrorsAreTheSystemsTexts) {
  for (const StartForm& form : kForms) {
    SCOPED_TRACE(form.name);
    Spec missing;
    missing.path = "/nonexistent/program";
    missing.args = {"program"};
    auto p = Process::Start(InForm(missing, form));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), "start /nonexistent/program: no such file or directory");
    EXPECT_TRUE(kxerr::Is(p.error(), kxos::ErrNotExist));
    missing.start_op = "fork/exec";
    p = Process::Start(InForm(missing, form));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), "fork/exec /nonexistent/program: no such file or directory");

    Spec bad_dir = ShSpec("true");
    bad_dir.dir = "/nonexistent/dir";
    p = Process::Start(InForm(bad_dir, form));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), "chdir /nonexistent/dir: no such file or directory");
    EXPECT_TRUE(proctest::NoChildren()) << "a failed start is reaped";
  }

  EXPECT_TRUE(kxerr::Is(LookPath("no-such-program-here").error(), ErrNotFound));
  EXPECT_EQ(LookPath("sh").value().front(), '/');
}

TEST(ProcessTest, DescriptorsOfTheServerDoNotLeakIntoTheChild) {
  // A descriptor opened without close-on-exec, as a careless library would.
  int plain = ::open("/dev/null", O_RDONLY);
  int leaky = ::fcntl(plain, F_DUPFD, 100);
  ::close(plain);
  ASSERT_GE(leaky, 100);
  for (const StartForm& form : kForms) {
    SCOPED_TRACE(form.name);
    Spec s = InForm(ShSpec("ls /proc/self/fd"), form);
    s.out = Stdio::Pipe();
    auto p = Process::Start(s);
    ASSERT_TRUE(p) << p.error().Text();
    Fd out = (*p)->TakeStdout();
    std::string got = ReadAll(out);
    (*p)->Wait();
    // ls sees 0, 1, 2 and the directory it reads, nothing else.
    EXPECT_EQ(got.find("\n" + std::to_string(leaky) + "\n"), std::string::npos) << got;
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 4) << got;
  }
  ::close(leaky);
}

// The script's exit code says which standard descriptors it found open:
// 1 for 0, 2 for 1, 4 for 2.
TEST(ProcessTest, ClosedStandardStreamsStayClosed) {
  const Spec probe = ShSpec(
      "c=0; [ -e /proc/$$/fd/0 ] && c=$((c+1)); [ -e /proc/$$/fd/1 ] && c=$((c+2)); "
      "[ -e /proc/$$/fd/2 ] && c=$((c+4)); exit $c");
  struct Case {
    Stdio in, out, err;
    int open;
  };
  const Case cases[] = {
      {Stdio::Closed(), Stdio::Closed(), Stdio::Closed(), 0},
      // The /dev/null of the others must not land on the closed number.
      {Stdio::Closed(), Stdio::Null(), Stdio::Null(), 6},
      {Stdio::Null(), Stdio::Closed(), Stdio::Null(), 5},
  };
  for (const StartForm& form : kForms) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(form.name) + ", expecting " + std::to_string(c.open));
      Spec s = InForm(probe, form);
      s.in = c.in;
      s.out = c.out;
      s.err = c.err;
      auto p = Process::Start(s);
      ASSERT_TRUE(p) << p.error().Text();
      EXPECT_EQ((*p)->Wait().exit_code, c.open);
    }
  }
}

// The first line of out: a child's process ID the script printed.
pid_t ReadPid(Fd& out) {
  std::string line;
  char c = 0;
  while (::read(out.Get(), &c, 1) == 1 && c != '\n') line += c;
  return line.empty() ? 0 : static_cast<pid_t>(std::stol(line));
}

// A child in a group of its own takes its children with it: the Process's
// signals reach them all; a leader that dies alone leaves them, and the
// group's record finds them and ends them.
TEST(ProcessTest, AGroupOfItsOwnIsSignalledWholeAndEndedByItsRecord) {
  for (bool leaderAlone : {false, true}) {
    SCOPED_TRACE(leaderAlone ? "the leader killed alone" : "the group signalled");
    Spec s = ShSpec("sleep 60 & echo $!; wait");
    s.own_group = true;
    s.out = Stdio::Pipe();
    auto p = Process::Start(s);
    ASSERT_TRUE(p) << p.error().Text();
    Fd out = (*p)->TakeStdout();
    const pid_t child = ReadPid(out);
    ASSERT_GT(child, 0);
    auto record = RecordGroup((*p)->Pid());
    ASSERT_TRUE(record) << record.error().Text();
    EXPECT_EQ(record->pgid, (*p)->Pid());
    auto parsed = GroupRecord::Parse(record->String());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->String(), record->String());
    auto members = GroupMembers(*record);
    std::sort(members.begin(), members.end());
    std::vector<pid_t> want = {(*p)->Pid(), child};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(members, want);

    if (leaderAlone) {
      ASSERT_EQ(::kill((*p)->Pid(), SIGKILL), 0);
      (*p)->Wait();
      EXPECT_EQ(GroupMembers(*record), std::vector<pid_t>{child}) << "the orphan is still in the group";
      EXPECT_FALSE(EndGroup(*record, 10s));
    } else {
      ASSERT_FALSE((*p)->Kill());
      (*p)->Wait();
      // Killed with its leader: nothing is left to end.
      EXPECT_FALSE(EndGroup(*record, 10s));
    }
    EXPECT_TRUE(GroupMembers(*record).empty());
    GroupRecord elsewhere = *record;
    elsewhere.boot_id = "another boot";
    EXPECT_TRUE(GroupMembers(elsewhere).empty());
  }
  EXPECT_FALSE(GroupRecord::Parse("garbage"));
}

// The death signal belongs to the thread that started the child: when that
// thread ends, as when the whole server dies, the child gets it.
TEST(ProcessTest, AStartSignalWakesAnotherThreadOnEveryEndOfTheStart) {
  Spec missing;
  missing.path = "/nonexistent/program";
  missing.args = {"program"};
  Spec bad_dir = ShSpec("true");
  bad_dir.dir = "/nonexistent/dir";
  Spec no_args;
  no_args.path = Sh();
  struct Case {
    const char* name;
    Spec spec;
    bool started;
  } cases[] = {{"started", ShSpec("exec cat"), true},
               {"missing program", missing, false},
               {"working directory", bad_dir, false},
               {"no arguments", no_args, false}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartSignal signal;
    c.spec.start_signal = &signal;
    c.spec.in = Stdio::Pipe();
    // Waits from its own thread, as the starting thread need not report;
    // what failed says is read at the wake.
    bool failed = false;
    std::thread waiter([&] {
      signal.Wait();
      failed = signal.failed.load() != 0;
    });
    auto p = Process::Start(c.spec);
    waiter.join();
    EXPECT_EQ(failed, !c.started);
    ASSERT_EQ(static_cast<bool>(p), c.started);
    if (!p) continue;
    EXPECT_EQ(signal.pid.load(), (*p)->Pid());
    (*p)->TakeStdin().Close();
    EXPECT_TRUE((*p)->Wait().Success());
  }
  EXPECT_TRUE(proctest::NoChildren());
}

TEST(ProcessTest, TheDeathSignalComesWhenTheStartingThreadEnds) {
  std::shared_ptr<Process> proc;
  std::thread([&] {
    Spec s = ShSpec("sleep 60");
    s.parent_death_signal = SIGKILL;
    auto p = Process::Start(s);
    ASSERT_TRUE(p) << p.error().Text();
    proc = *p;
  }).join();
  ASSERT_TRUE(proc);
  const ExitState st = proc->Wait();
  EXPECT_FALSE(st.exited);
  EXPECT_EQ(st.signal, SIGKILL);
}

struct StopCase {
  const char* name;
  bool ignore_term;
  std::chrono::milliseconds wait_delay;
  bool killed;  // ends by SIGKILL after the delay
};

class WaitContextTest : public testing::TestWithParam<StopCase> {};

TEST_P(WaitContextTest, CancelSignalsThenKillsAfterTheDelay) {
  const StopCase& c = GetParam();
  // The child tells us once its trap is set, so the signal cannot come first.
  Spec s = ShSpec(c.ignore_term ? "trap '' TERM; echo ready; while :; do sleep 0.05; done"
                                : "echo ready; exec sleep 30");
  s.out = Stdio::Pipe();
  auto p = Process::Start(s);
  ASSERT_TRUE(p) << p.error().Text();
  Fd out = (*p)->TakeStdout();
  char buf[6];
  ASSERT_EQ(::read(out.Get(), buf, 6), 6);

  auto [ctx, cancel] = kxctx::WithCancel(kxctx::Context::Background());
  std::shared_ptr<Process> proc = *p;
  std::jthread waiter([&] {
    WaitResult r = WaitContext(proc, ctx, [&] { (void)proc->Signal(SIGTERM); }, c.wait_delay);
    EXPECT_TRUE(r.canceled);
    // With a zero delay the test itself kills the process in the end.
    EXPECT_EQ(r.state.signal, c.killed || c.ignore_term ? SIGKILL : SIGTERM);
  });
  const auto t0 = std::chrono::steady_clock::now();
  cancel();
  if (c.ignore_term && c.wait_delay == 0ms) {
    // Zero never kills: after a generous time it still runs, until we do.
    // Not a wait: "never" has no event to wait for, only a time to give it.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(proc->State());
    ASSERT_FALSE(proc->Kill());
    waiter.join();
    return;
  }
  waiter.join();
  if (c.killed) {
    EXPECT_GE(std::chrono::steady_clock::now() - t0, c.wait_delay);
  }
  EXPECT_TRUE(Reaped(proc->Pid()));
}

INSTANTIATE_TEST_SUITE_P(Stops, WaitContextTest,
                         testing::Values(StopCase{"Obeys", false, 5000ms, false},
                                         StopCase{"IgnoresKilledAfterDelay", true, 200ms, true},
                                         StopCase{"IgnoresNeverKilledWithZero", true, 0ms, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessTest, WaitContextWithoutCancelKillsAndAFinishedProcessIsNotCanceled) {
  auto p = Process::Start(ShSpec("exit 7"));
  ASSERT_TRUE(p);
  auto [ctx, cancel] = kxctx::WithCancel(kxctx::Context::Background());
  WaitResult r = WaitContext(*p, ctx, nullptr, 0ms);
  EXPECT_FALSE(r.canceled);
  EXPECT_EQ(r.state.exit_code, 7);
  cancel();  // after the wait: nothing is signalled

  auto q = Process::Start(ShSpec("exec sleep 30"));
  ASSERT_TRUE(q);
  auto [ctx2, cancel2] = kxctx::WithCancel(kxctx::Context::Background());
  cancel2();
  r = WaitContext(*q, ctx2, nullptr, 0ms);
  EXPECT_TRUE(r.canceled);
  EXPECT_EQ(r.state.signal, SIGKILL);
}

TEST(ProcessTest, DroppingARunningProcessKillsAndReapsIt) {
  pid_t pid;
  {
    auto p = Process::Start(ShSpec("exec sleep 30"));
    ASSERT_TRUE(p);
    pid = (*p)->Pid();
  }
  EXPECT_TRUE(Reaped(pid));
}

TEST(ProcessTest, AChildStartedToOutliveItsHandleRunsOn) {
  pid_t pid;
  {
    Spec s = ShSpec("exec sleep 30");
    s.keep_running = true;
    auto p = Process::Start(s);
    ASSERT_TRUE(p);
    pid = (*p)->Pid();
  }
  // Still ours to end and reap: it dies of this signal, not of a kill.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(ProcessTest, AChildReapedElsewhereSaysWhyItsWaitFailed) {
  auto p = Process::Start(ShSpec("exit 3"));
  ASSERT_TRUE(p);
  int status = 0;
  ASSERT_EQ(::waitpid((*p)->Pid(), &status, 0), (*p)->Pid());
  EXPECT_EQ((*p)->Wait().wait_errno, ECHILD);
}

}  // namespace
}  // namespace orvane::kxproc
