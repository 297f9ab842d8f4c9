/*
 * Runs Command against real processes, pipes and files, in a directory made afresh for the test at
 * hand. The CommandTest fixture builds commands over a capturing logger, and its RunToEnd helper
 * drives the usual path: Run, then Wait, then the result as the finish callback saw it. Tests that
 * act on a command while it runs call Run, Stop and Wait themselves, and learn from files the
 * script writes how far it has got. After a test the fixture compares the open descriptors with
 * the count taken before it and looks for leftover children, so a leak fails the test that caused
 * it.
 */
#include "controllers/runner/execctl/executor/command.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "util/kxfs/kxfs_testing.h"
#include "util/kxproc/proc_testing.h"

#include "util/kxlog/capture.h"
#include "util/kxtesting/wait.h"

namespace orvane::runner::execctl::executor {
namespace {

using namespace std::chrono_literals;
using kxproc::proctest::NoChildren;
using kxproc::proctest::OpenFdCount;
using kxproc::proctest::WaitForFdCount;
namespace fs = std::filesystem;

using kxfs::testing::ReadFile;

// Takes its argument by value, so the result under test keeps its own order.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The default environment of these tests; it holds little more than what env needs to find sh, seq
// and sleep.
const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin"};

// Gives a test its own directory, a capturing logger and command builders, and turns leaked
// descriptors or children into failures of that test.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep test processes that run side by side out of
    // each other's directories.
    dir_ = fs::temp_directory_path() /
           ("cmd-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a directory left by an earlier run that died could bear the same
    // name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Counted last, so that whatever the set-up itself opened is part of the baseline.
    fds_before_ = OpenFdCount();
  }
  void TearDown() override {
    // Waits for the count to come back to the baseline, then compares it, so a count that differs
    // for good shows both numbers.
    EXPECT_EQ(WaitForFdCount(fds_before_), fds_before_) << "a descriptor was left open";
    EXPECT_TRUE(NoChildren()) << "a child process was left behind";
    fs::remove_all(dir_);
  }

  std::shared_ptr<Command> New(std::string name, std::vector<std::string> args,
                               std::chrono::nanoseconds waitDelay = 5s) {
    // A grace delay of 0s makes the end of ctx_ stop the command at once; tests of the grace delay
    // call newCommand directly.
    return newCommand(ctx_, &logger_, qxapi::ResourceID(0x2A), std::move(name), std::move(args),
                      SIGTERM, 0s, waitDelay);
  }
  std::shared_ptr<Command> Sh(std::string script, std::chrono::nanoseconds waitDelay = 5s) {
    return New("sh", {"-c", std::move(script)}, waitDelay);
  }
  // Runs to the end; the result is the one the finish callback saw.
  ExecutionResult RunToEnd(const std::shared_ptr<Command>& c, RunOptions o,
                           kxerr::Error* waitErr = nullptr) {
    // The callback runs on another thread and writes these locals by reference. Reading them below
    // without a lock relies on Wait returning after the callback has finished.
    ExecutionResult seen;
    int calls = 0;
    // Replaces a callback the caller may have set, so tests with their own OnFinish call Run
    // directly.
    o.OnFinish = [&](const kxctx::Context&, const ExecutionResult& r) {
      seen = r;
      ++calls;
    };
    // An empty environment cannot be tested through this helper; a test that wants no PATH passes
    // some other variable, such as ONLY=this.
    if (o.Env.empty()) o.Env = kEnv;
    c->Run(std::move(o));
    kxerr::Error e = c->Wait(kxctx::Context::Background());
    if (waitErr) *waitErr = e;
    // Once per run, whether the command ran, failed to start or was killed.
    EXPECT_EQ(calls, 1);
    return seen;
  }

  fs::path dir_;
  int fds_before_ = 0;
  kxctx::Context ctx_;
  std::pair<kxlog::Logger, std::shared_ptr<kxlog::Capture>> cap_ = kxlog::NewCaptureLogger();
  // Refers into cap_, so cap_ must stay declared before it: members are initialised in the order
  // of their declaration.
  kxlog::Logger& logger_ = cap_.first;
};

// A non-zero exit or a death by signal is no error to Command itself: Wait returns none, and the
// callback reads the outcome from State.
TEST_F(CommandTest, ExitCodesAndSignalsAreTheCallbacksToJudge) {
  struct Case {
    std::string script;
    int code;
    bool exited;
  };
  // 127 is also the code env uses for a missing command, but here sh itself exits with it, so no
  // start error may result. The last script kills its own shell: no exit took place, and ExitCode
  // reports -1.
  for (const Case& c : {Case{"exit 0", 0, true}, Case{"exit 1", 1, true},
                        Case{"exit 127", 127, true}, Case{"kill -KILL $$", -1, false}}) {
    SCOPED_TRACE(c.script);
    kxerr::Error waitErr;
    auto r = RunToEnd(Sh(c.script), {}, &waitErr);
    EXPECT_FALSE(waitErr);
    EXPECT_FALSE(r.StartErr);
    EXPECT_FALSE(r.CancelCause);
    ASSERT_TRUE(r.State);
    EXPECT_EQ(r.ExitCode(), c.code);
    EXPECT_EQ(r.Exited(), c.exited);
    EXPECT_EQ(r.Cmd, "sh");
    EXPECT_EQ(r.Args, (std::vector<std::string>{"-c", c.script}));
  }
}

TEST_F(CommandTest, EnvironmentAndWorkingDirectoryAreExactlyTheGivenOnes) {
  RunOptions o;
  o.Env = {"PATH=/usr/bin:/bin", "ONLY=this"};
  o.WorkingDir = dir_.string();
  o.LineBufferSize = 100;
  auto r = RunToEnd(Sh("pwd; env"), o);
  ASSERT_FALSE(r.LastLogLines.empty());
  // The ring of 100 lines is larger than the output, so its oldest line is still the one pwd
  // printed.
  EXPECT_EQ(r.LastLogLines[0], dir_.string());
  for (const auto& line : r.LastLogLines) {
    // sh itself adds PWD, SHLVL and _; nothing of the server's may appear.
    const std::string name = line.substr(0, line.find('='));
    EXPECT_TRUE(line == dir_.string() || name == "PATH" || name == "ONLY" || name == "PWD" ||
                name == "SHLVL" || name == "_")
        << line;
  }
  // The loop above would also pass if ONLY were missing, so its presence is checked on its own.
  EXPECT_NE(std::find(r.LastLogLines.begin(), r.LastLogLines.end(), "ONLY=this"),
            r.LastLogLines.end());
  EXPECT_EQ(r.WorkDir, dir_.string());
}

TEST_F(CommandTest, MissingCommandIsAStartErrorWhateverTheRingSize) {
  // With 0 the result reports no line at all, yet the missing command must still be recognised, so
  // the detection cannot depend on the lines the caller asked for.
  for (int size : {0, 1, 5}) {
    SCOPED_TRACE(size);
    RunOptions o;
    o.LineBufferSize = size;
    kxerr::Error waitErr;
    auto r = RunToEnd(New("no-such-command-here", {"x"}), o, &waitErr);
    ASSERT_TRUE(r.StartErr);
    EXPECT_EQ(r.StartErr.Text(), "failed to start \"no-such-command-here\": command not found");
    EXPECT_EQ(waitErr, r.StartErr);
    // The launcher did run and ended with 127, so this start error comes with a State, unlike the
    // failures that happen before any process exists.
    EXPECT_EQ(r.ExitCode(), 127);
    EXPECT_EQ(r.LastLogLines.empty(), size == 0);
  }
  // A command that prints the same words itself is not mistaken for one.
  auto r = RunToEnd(Sh("echo 'env: x: No such file or directory'; exit 1"), {});
  EXPECT_FALSE(r.StartErr);
}

TEST_F(CommandTest, TheCommandIsTheOneEnvWouldFindInTheCommandsOwnPath) {
  // The temporary stream is closed at the end of its statement, so the text is written out before
  // the mode changes and the script runs.
  auto file = [&](const std::string& rel, const std::string& text, fs::perms perms) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel) << text;
    fs::permissions(dir_ / rel, perms);
  };
  constexpr auto kExec = fs::perms::owner_all;
  constexpr auto kRead = fs::perms::owner_read | fs::perms::owner_write;
  // Readable but not executable, so a search of PATH has to pass over it.
  file("noexec/tool", "#!/bin/sh\necho noexec\n", kRead);
  file("exec/tool", "#!/bin/sh\necho exec \"$0\" \"$@\"\n", kExec);
  file("plain/tool", "echo plain\n", kExec);  // no interpreter line: the shell runs it
  file("notadir", "", kRead);
  file("work/bin/tool", "#!/bin/sh\necho work/bin \"$0\"\n", kExec);
  file("work/tool", "#!/bin/sh\necho work \"$0\"\n", kExec);
  const std::string d = dir_.string();
  struct Case {
    std::string path;  // the command's PATH; empty: none
    std::string name;
    std::string want;  // the command's last line
    int code;
  };
  // In the first case the search skips noexec/tool for want of an execute bit and finds exec/tool,
  // which prints its $0 and its argument: "exec <dir>/exec/tool a". The trailing slash of the
  // second case survives as "exec//tool". A relative entry such as "bin", and the empty entry
  // before a leading colon, count from the command's working directory, "work". A name with a
  // slash, "./tool", skips PATH. Where the sole candidate is not executable, env exits with 126,
  // which is no start error.
  for (const Case& c : {
           Case{d + "/noexec:" + d + "/exec", "tool", "exec " + d + "/exec/tool a", 0},
           Case{d + "/notadir:" + d + "/exec/", "tool", "exec " + d + "/exec//tool a", 0},
           Case{d + "/plain:" + d + "/exec", "tool", "plain", 0},
           Case{"bin:" + d + "/exec", "tool", "work/bin bin/tool", 0},
           Case{":" + d + "/exec", "tool", "work tool", 0},
           Case{d + "/exec", "./tool", "work ./tool", 0},
           Case{d + "/noexec", "tool", "env: 'tool': Permission denied", 126},
           Case{"", "sh", "", 0},
       }) {
    SCOPED_TRACE(c.path + " " + c.name);
    RunOptions o;
    // Keeps the environment non-empty, so RunToEnd does not put kEnv, and with it a PATH, in its
    // place.
    o.Env = {"ONLY=this"};
    // An empty path leaves PATH out of the environment altogether instead of setting it to an
    // empty string; sh must be found even so.
    if (!c.path.empty()) o.Env.push_back("PATH=" + c.path);
    o.WorkingDir = (dir_ / "work").string();
    o.LineBufferSize = 10;
    auto r = RunToEnd(New(c.name, c.name == "sh" ? std::vector<std::string>{"-c", "exit 0"}
                                                 : std::vector<std::string>{"a"}),
                      o);
    EXPECT_FALSE(r.StartErr);
    EXPECT_EQ(r.ExitCode(), c.code);
    EXPECT_EQ(r.LastLogLines.empty() ? "" : r.LastLogLines.back(), c.want);
  }
}

TEST(IsCommandNotFoundTest, CodeAndLineBothDecide) {
  struct Case {
    int code;
    const char* line;
    bool want;
  };
  // The first two rows show that 125 counts as well as 127 and that letter case in the message
  // does not matter. The same message with 126 or 0 is refused. So is a line that does not begin
  // with exactly "env: ", be it for a missing blank after the colon or an extra one before the
  // word.
  const Case cases[] = {
      {127, "env: 'x': No such file or directory", true},
      {125, "env: x: NO SUCH FILE OR DIRECTORY", true},
      {126, "env: 'x': No such file or directory", false},
      {127, "env:'x': No such file or directory", false},
      {127, " env: 'x': No such file or directory", false},
      {127, "env: 'x': Permission denied", false},
      {0, "env: 'x': No such file or directory", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isCommandNotFound(c.code, c.line), c.want) << c.code << " " << c.line;
}

TEST_F(CommandTest, OutputRoutingToFilesAndTheRing) {
  struct Case {
    const char* name;
    bool out, err, same, log;
    std::string want_out, want_err, want_log;  // file contents; "-" for no file
  };
  // With both streams in files nothing is left for the combined log, which then holds this one
  // notice. Otherwise the log gets the streams that have no file: with just stdout routed to a
  // file, it holds "err\n".
  const std::string kDisabled = "logging is disabled for this command\n";
  const Case cases[] = {
      {"same file with log", true, true, true, true, "out\nerr\n", "-", kDisabled},
      {"two files with log", true, true, false, true, "out\n", "err\n", kDisabled},
      {"two files", true, true, false, false, "out\n", "err\n", "-"},
      {"stdout and log", true, false, false, true, "out\n", "-", "err\n"},
      {"stderr and log", false, true, false, true, "-", "err\n", "out\n"},
      {"log only", false, false, false, true, "-", "-", "out\nerr\n"},
      {"ring only", false, false, false, false, "-", "-", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path o = dir_ / "o", e = dir_ / "e", l = dir_ / "l";
    // Files of the case before would otherwise be taken for output of this one, and a file that
    // must not exist is checked by its absence.
    fs::remove_all(o), fs::remove_all(e), fs::remove_all(l);
    RunOptions opt;
    opt.LineBufferSize = 10;
    // Create is on and Remove is off, so the files are still there to be read once the command's
    // clean-up is over.
    PathOptions create{true, false, 0600};
    if (c.out) opt.StdOut = o, opt.StdOutOptions = create;
    // With one shared path the file "e" is never made, which is why that case wants "-" for it.
    if (c.err) opt.StdErr = c.same ? o.string() : e.string(), opt.StdErrOptions = create;
    if (c.log) opt.StdLog = l, opt.StdLogOptions = create;
    // The pause orders the two streams in the shared file.
    auto r = RunToEnd(Sh("echo out; sleep 0.05; echo err >&2"), opt);
    EXPECT_FALSE(r.StartErr);
    // Both streams reach the ring whatever their files are. Sorting leaves out of the check the
    // order in which the two arrived.
    EXPECT_EQ(Sorted(r.LastLogLines), (std::vector<std::string>{"err", "out"}));
    EXPECT_EQ(fs::exists(o) ? ReadFile(o) : "-", c.want_out);
    EXPECT_EQ(fs::exists(e) ? ReadFile(e) : "-", c.want_err);
    EXPECT_EQ(fs::exists(l) ? ReadFile(l) : "-", c.want_log);
  }
}

TEST_F(CommandTest, OutputBeyondAPipeBufferFromBothStreamsKeepsWholeLines) {
  RunOptions o;
  o.LineBufferSize = 3;
  o.StdOut = (dir_ / "o").string();
  o.StdOutOptions = {true, false, 0600};
  // Each stream alone overfills its pipe many times: the copiers must drain
  // both while the command writes, or it blocks for ever.
  auto r = RunToEnd(Sh("seq 1 100000 >&2; seq 1 100000; echo last"), o);
  EXPECT_FALSE(r.StartErr);
  // sh runs the two seq commands one after the other, so the stderr lines are all written before
  // the first stdout line, and the last three lines come from stdout.
  EXPECT_EQ(r.LastLogLines, (std::vector<std::string>{"99999", "100000", "last"}));
  // Digits: 9 + 2*90 + 3*900 + 4*9000 + 5*90000 + 6 = 488895; with 100000 line feeds that makes
  // 588895. The stderr copy has no file and must not add to it.
  EXPECT_EQ(fs::file_size(dir_ / "o"),
            588895u + 5);  // the digits of 1..100000 and their line feeds, then "last\n"
}

TEST_F(CommandTest, StartFailuresReachTheCallbackAndTheCleanup) {
  struct Case {
    const char* name;
    std::string dir, stdout_path, stdlog_path;
    std::string want;
    int lines = 0;
  };
  // These fail before a process exists: the working directory, an output file or the ring is
  // refused first. The size -1 is the one case that needs no path.
  const Case cases[] = {
      {"missing working directory", "/nonexistent/wd", "", "",
       "working directory \"/nonexistent/wd\" does not exist"},
      {"stdout in a missing directory", "", "/nonexistent/o", "",
       "failed to open stdout: open /nonexistent/o: no such file or directory"},
      {"stdlog in a missing directory", "", "", "/nonexistent/l",
       "failed to open stdlog: open /nonexistent/l: no such file or directory"},
      {"negative ring size", "", "", "", "negative size is not allowed for LineBuffer", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.LineBufferSize = c.lines;
    o.WorkingDir = c.dir;
    o.StdOut = c.stdout_path;
    o.StdLog = c.stdlog_path;
    // With Create on, a missing file alone would be no failure, so the error has to come from the
    // missing directory.
    o.StdOutOptions.Create = o.StdLogOptions.Create = true;
    auto cmd = Sh("exit 0");
    bool cleaned = false;
    // Registered before Run, as AddCleanup requires; it shows that the clean-up runs even when
    // nothing was started.
    cmd->AddCleanup("probe", [&] {
      cleaned = true;
      return kxerr::Error();
    });
    kxerr::Error waitErr;
    auto r = RunToEnd(cmd, o, &waitErr);
    ASSERT_TRUE(r.StartErr);
    EXPECT_EQ(r.StartErr.Text(), c.want);
    EXPECT_EQ(waitErr, r.StartErr);
    // Absent, not an exit code of some kind: this is how a callback tells a command that never ran
    // from one that failed.
    EXPECT_FALSE(r.State);
    EXPECT_TRUE(cleaned);
  }
}

TEST_F(CommandTest, CleanupRemovesFilesRunsLastAddedFirstAndLogsFailures) {
  std::vector<std::string> order;
  auto cmd = Sh("echo hi");
  cmd->AddCleanup("first", [&] {
    order.push_back("first");
    return kxerr::New("boom");
  });
  RunOptions o;
  o.StdOut = (dir_ / "o").string();
  o.StdOutOptions = {true, true, 0600};
  o.OnFinish = [&](const kxctx::Context&, const ExecutionResult&) {
    // The files are still there for the callback to read.
    order.push_back(ReadFile(dir_ / "o"));
  };
  o.Env = kEnv;
  // Called directly, since RunToEnd would replace the callback that records the order.
  cmd->Run(o);
  EXPECT_FALSE(cmd->Wait(kxctx::Context::Background()));
  // The callback could read "hi\n" before any clean-up step had run; the file is gone by the time
  // Wait returns.
  EXPECT_EQ(order, (std::vector<std::string>{"hi\n", "first"}));
  EXPECT_FALSE(fs::exists(dir_ / "o"));
  auto recs = cap_.second->WithMessage("failed to cleanup command environment");
  ASSERT_EQ(recs.size(), 1u);
  // The name given to AddCleanup is put before the step's own error, and a failed step is logged
  // without becoming the error of Wait.
  EXPECT_EQ(recs[0].Text("error"), "first failed: boom");
}

// The script records its pid and ignores SIGTERM once it says "ready".
constexpr const char* kStubborn = "trap '' TERM; echo $$ > pid; while :; do sleep 0.05; done";

// Returns the process id a script wrote to file, or -1 after 10 seconds, with a test failure
// recorded.
pid_t WaitForPid(const fs::path& file) {
  pid_t pid = -1;
  EXPECT_TRUE(kxtesting::WaitUntil(
      "the script's pid file",
      [&] {
        std::string s = fs::exists(file) ? ReadFile(file) : "";
        // The line feed marks a complete number. Without this check a file caught half written,
        // "12" of "1234\n", would yield the id of some other process.
        if (s.empty() || s.back() != '\n') return false;
        pid = std::stoi(s);
        return true;
      },
      10s));
  return pid;
}

TEST_F(CommandTest, StopSignalsThenKillsAfterTheWaitDelay) {
  auto cmd = Sh(kStubborn, 200ms);
  RunOptions o;
  o.WorkingDir = dir_.string();
  ExecutionResult seen;
  o.OnFinish = [&](const kxctx::Context&, const ExecutionResult& r) { seen = r; };
  o.Env = kEnv;
  cmd->Run(o);
  // The script sets its trap before it writes the file, so from here on SIGTERM is ignored. A stop
  // sent earlier could end the shell at once and never reach the kill.
  ASSERT_GT(WaitForPid(dir_ / "pid"), 0);
  const kxerr::Error cause = kxerr::New("resource deleted");
  // Taken before Stop, so the time measured covers the whole delay between the signal and the
  // kill.
  const auto t0 = std::chrono::steady_clock::now();
  cmd->Stop(cause);
  EXPECT_EQ(cmd->Wait(kxctx::Context::Background()), cause);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  EXPECT_EQ(seen.CancelCause, cause);
  EXPECT_EQ(seen.ExitCode(), -1);
  // SIGKILL and not SIGTERM: the first signal had no effect, and the delayed kill ended the
  // process.
  EXPECT_EQ(seen.State->signal, SIGKILL);
  // Waits for the record, so the test does not depend on it being logged before Wait returns.
  EXPECT_TRUE(cap_.second->WaitFor(
      [](const auto& r) { return r.message == "execution was cancelled"; }, 1s));
  EXPECT_FALSE(seen.StartErr);
}

// A leader dies with the thread that started it; Run's caller may be a
// thread that ends at once, as the executor's starters do, and the command
// runs on to its own end. Commands one after another start the same way.
TEST_F(CommandTest, ACommandOutlivesTheThreadThatRanIt) {
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    // The runs share one directory, so the names carry the run number; the "go" file of an earlier
    // run would let the next script end at once.
    const fs::path go = dir_ / ("go" + std::to_string(run));
    auto cmd = Sh("echo $$ > pid" + std::to_string(run) + "; while [ ! -e " + go.string() +
                  " ]; do sleep 0.01; done; exit 3");
    RunOptions o;
    o.WorkingDir = dir_.string();
    o.Env = kEnv;
    ExecutionResult seen;
    o.OnFinish = [&](const kxctx::Context&, const ExecutionResult& r) { seen = r; };
    // The thread that called Run is gone after the join, while the script still loops until its
    // "go" file appears.
    std::thread([&] { cmd->Run(o); }).join();
    ASSERT_GT(WaitForPid(dir_ / ("pid" + std::to_string(run))), 0);
    std::ofstream(go).put('\n');
    EXPECT_FALSE(cmd->Wait(kxctx::Context::Background()));
    ASSERT_TRUE(seen.State);
    // No signal and the script's own code 3: the end of the starting thread did not kill it.
    EXPECT_EQ(seen.State->signal, 0);
    EXPECT_EQ(seen.ExitCode(), 3);
  }
}

// A command's processes share a group of their own, recorded while it
// runs: a stop ends them all, a child that ignores the stop signal too, and
// the record goes; a record an earlier server left is ended the same way.
TEST_F(CommandTest, TheGroupIsRecordedBeforeRunReturnsAndGoesWithTheCommand) {
  RunOptions o;
  o.Env = kEnv;
  // The test does not create the "groups" directory, so recording the group has to.
  o.group_record = (dir_ / "groups" / "running").string();
  // exec puts sleep in the shell's place, so the leader is a plain sleep that the stop signal ends
  // without the kill.
  auto running = Sh("exec sleep 60");
  running->Run(o);
  auto record = kxproc::GroupRecord::Parse(ReadFile(o.group_record));
  EXPECT_TRUE(record) << "no record once Run returned";
  running->Stop(kxerr::New("resource deleted"));
  (void)running->Wait(kxctx::Context::Background());
  EXPECT_FALSE(fs::exists(o.group_record));

  // A command that ends at once may end before Run's thread has written the
  // record: the clean-up still comes after it.
  for (int i = 0; i < 20; ++i) {
    o.group_record = (dir_ / "groups" / std::to_string(i)).string();
    EXPECT_TRUE(RunToEnd(New("true", {}), o).Success());
    EXPECT_FALSE(fs::exists(o.group_record)) << "run " << i;
  }
}

TEST_F(CommandTest, AStopEndsTheWholeGroupAndItsRecordGoes) {
  auto alive = [](pid_t pid) {
    const std::string stat = ReadFile(fs::path("/proc") / std::to_string(pid) / "stat");
    // The state letter follows the command name, which stands in parentheses and may itself hold a
    // ")", hence the search from the end. In "1234 (sleep) S 1" the last ")" is at index 11 and
    // the state at 13. A zombie, Z, counts as ended, since it may still wait to be reaped; text
    // without a ")" counts as ended too.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
  };
  // The child ignores SIGTERM, and an ignored signal stays ignored across exec, while the leader
  // exits on it. So the leader ends by the stop signal and the child is left for the command to
  // end. The leader writes "pid" last, when its trap is set.
  auto cmd =
      Sh("(trap '' TERM; exec sleep 60) & echo $! > child; trap 'exit 0' TERM; echo $$ > pid; wait",
         200ms);
  RunOptions o;
  o.WorkingDir = dir_.string();
  o.Env = kEnv;
  o.group_record = (dir_ / "groups" / "0x2A").string();
  cmd->Run(o);
  const pid_t leader = WaitForPid(dir_ / "pid"), child = WaitForPid(dir_ / "child");
  ASSERT_GT(leader, 0);
  ASSERT_GT(child, 0);
  auto record = kxproc::GroupRecord::Parse(ReadFile(o.group_record));
  ASSERT_TRUE(record);
  // The group bears the leader's process id, and that is the script's own $$, because env starts
  // the command in its own place and not as a child.
  EXPECT_EQ(record->pgid, leader);
  cmd->Stop(kxerr::New("resource deleted"));
  (void)cmd->Wait(kxctx::Context::Background());
  EXPECT_FALSE(alive(child)) << "the child that ignored the stop is left";
  EXPECT_FALSE(fs::exists(o.group_record));

  // An earlier server's record: the leader gone, its child left.
  kxproc::Spec spec;
  spec.path = "/bin/sh";
  spec.args = {"sh", "-c", "sleep 60 & echo $! > " + (dir_ / "orphan").string() + "; wait"};
  // Keeps the shell and its sleep out of the test's own process group, so the test is not among
  // the processes ended below.
  spec.own_group = true;
  auto p = kxproc::Process::Start(spec);
  ASSERT_TRUE(p) << p.error().Text();
  const pid_t orphan = WaitForPid(dir_ / "orphan");
  // Recorded while the leader still lives, as it would have been during a run.
  auto left = kxproc::RecordGroup((*p)->Pid());
  ASSERT_TRUE(left);
  std::ofstream(dir_ / "left") << left->String() << "\n";
  // A positive id signals the leader alone; a negative one would reach the whole group and leave
  // no orphan to end.
  ASSERT_EQ(::kill((*p)->Pid(), SIGKILL), 0);
  (*p)->Wait();
  // Without this check the test would also pass if the orphan had ended by itself.
  ASSERT_TRUE(alive(orphan));
  EXPECT_FALSE(EndRecordedGroup((dir_ / "left").string(), 10s));
  EXPECT_FALSE(alive(orphan));
  EXPECT_FALSE(fs::exists(dir_ / "left"));
  EXPECT_FALSE(EndRecordedGroup((dir_ / "none").string(), 10s)) << "no record, nothing to end";
}

TEST_F(CommandTest, ZeroWaitDelayNeverKillsAndWaitEndsWithItsContext) {
  // A wait delay of zero means no kill at all, not an immediate one, so this script outlives its
  // stop.
  auto cmd = Sh(kStubborn, 0s);
  RunOptions o;
  o.WorkingDir = dir_.string();
  o.Env = kEnv;
  cmd->Run(o);
  pid_t pid = WaitForPid(dir_ / "pid");
  ASSERT_GT(pid, 0);
  cmd->Stop(kxerr::New("stop"));
  // Wait with a context that ends first returns that context's cause.
  auto [ctx, cancel] = kxctx::WithCancelCause(kxctx::Context::Background());
  const kxerr::Error mine = kxerr::New("gave up waiting");
  // Declared after mine, so it is destroyed, and thereby joined, before the error it uses.
  std::jthread canceller([&, cancel = cancel] {
    // Not a wait: the context ends while Wait is blocked.
    std::this_thread::sleep_for(500ms);
    cancel(mine);
  });
  EXPECT_EQ(cmd->Wait(ctx), mine);
  // A context that has ended already answers at once.
  EXPECT_EQ(cmd->Wait(ctx), mine);
  // Signal 0 delivers nothing and just tests whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the process must still run";
  // Nothing else would end this script, and the Wait below has no limit of its own.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The result carries the cause given to Stop, although the signal that ended the process came
  // from elsewhere. A Wait that gave up earlier does not spoil a later one.
  EXPECT_EQ(cmd->Wait(kxctx::Context::Background()).Text(), "stop");
}

TEST_F(CommandTest, EndOfTheExecutorContextStopsAfterTheGraceDelay) {
  auto [ctx, cancel] = kxctx::WithCancelCause(kxctx::Context::Background());
  // The absent logger is allowed and discards everything. sleep does not handle SIGTERM, so the 5s
  // before a kill are never used up.
  auto cmd = newCommand(ctx, nullptr, qxapi::ResourceID(1), "sleep", {"30"}, SIGTERM, 100ms, 5s);
  RunOptions o;
  o.Env = kEnv;
  cmd->Run(o);
  const kxerr::Error cause = kxerr::New("server stopping");
  const auto t0 = std::chrono::steady_clock::now();
  cancel(cause);
  EXPECT_EQ(cmd->Wait(kxctx::Context::Background()), cause);
  // The command's own context ends 100ms after the executor's, and the signal goes out no sooner
  // than that.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_EQ(cmd->Result().State->signal, SIGTERM);

  // A command whose context ended before its start is not started at all.
  auto late = newCommand(ctx, nullptr, qxapi::ResourceID(2), "true", {}, SIGTERM, 0s, 5s);
  late->Run(o);
  // Both errors are set here, and the cancel cause takes precedence over the start error.
  EXPECT_EQ(late->Wait(kxctx::Context::Background()), cause);
  EXPECT_FALSE(late->Result().State);
  EXPECT_TRUE(late->Result().StartErr);
}

TEST_F(CommandTest, ABackgroundChildHoldingTheOutputDoesNotHoldTheCommandPastTheWaitDelay) {
  // The shell ends at once, but its background sleep inherits the output pipes and would keep them
  // open for 3 seconds.
  auto cmd = Sh("sleep 3 & echo hi", 200ms);
  RunOptions o;
  o.LineBufferSize = 5;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = RunToEnd(cmd, o);
  // The limit lies between the wait delay of 200ms and the 3 seconds that waiting for the pipes to
  // close would take.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(r.Success());
  // Lines read before the copying is given up are kept.
  EXPECT_EQ(r.LastLogLines, std::vector<std::string>{"hi"});
}

TEST_F(CommandTest, UsageErrorsRaiseAtPanicLevel) {
  auto cmd = Sh("exit 0");
  // Without a Run there is nothing that could end the wait, so it raises instead of blocking.
  EXPECT_THROW((void)cmd->Wait(kxctx::Context::Background()), kxerr::Fault);
  RunOptions o;
  o.Env = kEnv;
  cmd->Run(o);
  EXPECT_THROW(cmd->Run(o), kxerr::Fault);
  // The refused second Run leaves the first one untouched, and it ends normally.
  EXPECT_FALSE(cmd->Wait(kxctx::Context::Background()));
  EXPECT_EQ(cap_.second->WithMessage("command usage error: command cannot be started twice").size(),
            1u);
}

}  // namespace
}  // namespace orvane::runner::execctl::executor
