// The os module's members that run programs or end the process: each case
// runs small system programs, and exit runs in a child process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "virla/stdlib/testing.h"

namespace orvane::virla::stdlib {
namespace {

TEST(OsProcessTest, Commands) {
  struct Case {
    std::string src;
    std::string want;  // the global "out", or the first line of the run's error
  };
  const Case cases[] = {
      {"c := os.exec(\"sh\", \"-c\", \"exit 3\"); out := [c.run().value, c.run().value]",
       R"(["exit status 3", "exec: already started"])"},
      {"c := os.exec(\"true\"); out := [c.wait().value, c.run(), c.wait().value]",
       R"(["exec: not started", true, "exec: Wait was already called"])"},
      {"c := os.exec(\"echo\", \"a\", 1); out := [string(c.output()), c.output().value]",
       R"(["a 1\n", "exec: Stdout already set"])"},
      {"c := os.exec(\"sh\", \"-c\", \"echo out; echo err >&2\"); out := string(c.combined_output())",
       R"("out\nerr\n")"},
      {"c := os.exec(\"sh\", \"-c\", \"echo out; echo err >&2\"); out := string(c.output())", R"("out\n")"},
      {"c := os.exec(\"sh\", \"-c\", \"echo x; exit 1\"); out := c.output().value", R"("exit status 1")"},
      {"c := os.exec(\"pwd\"); c.set_dir(\"/usr\"); out := string(c.output())", R"("/usr\n")"},
      {"c := os.exec(\"sh\", \"-c\", \"echo $OS_T\"); c.set_env([\"OS_T=v\"]); out := string(c.output())",
       R"("v\n")"},
      {"c := os.exec(\"true\"); c.set_path(\"/bin/false\"); out := c.run().value", R"("exit status 1")"},
      {"c := os.exec(\"no-such-program-x\"); r := c.run().value; out := [r, c.start().value]",
       R"(["exec: \"no-such-program-x\": executable file not found in $PATH", )"
       R"("exec: \"no-such-program-x\": executable file not found in $PATH"])"},
      {"out := os.exec(\"/no/such\").run().value", R"("fork/exec /no/such: no such file or directory")"},
      // A working directory that cannot be reached is named, whichever step of the start failed.
      {"c := os.exec(\"true\"); c.set_dir(\"/no/such\"); out := c.run().value",
       R"("chdir /no/such: no such file or directory")"},
      {"c := os.exec(\"true\"); c.set_dir(\"/etc/passwd/x\"); out := c.run().value",
       R"("chdir /etc/passwd/x: not a directory")"},
      // Reaped through the process object: the command's own wait finds no child.
      {"c := os.exec(\"true\"); c.start(); s := c.process().wait(); out := [s.success(), c.wait().value]",
       R"([true, "wait: no child processes"])"},
      {"c := os.exec(\"sleep\", \"5\"); c.start(); p := c.process(); out := [p.kill(), c.wait().value]",
       R"([true, "signal: killed"])"},
      // No process before the start: the members give Error values.
      {"p := os.exec(\"true\").process(); out := [p.kill().value, p.wait().value, p.signal(1).value]",
       R"(["os: process not initialized", "os: process not initialized", "os: process not initialized"])"},
      {"out := os.exec(\"echo\", \"a\", undefined)",
       "Runtime Error: invalid type for argument 'args[1]' in call to 'user-function:exec': expected "
       "string(compatible), found undefined"},
      {"out := os.exec()", "Runtime Error: wrong number of arguments in call to 'user-function:exec'"},
      {"out := os.exec_look_path(\"sh\") != \"\"", "true"},
      {"p := os.start_process(\"/bin/sh\", [\"sh\", \"-c\", \"exit 4\"], \"\", []); s := p.wait()\n"
       "out := [s.exited(), s.success(), s.string(), s.pid() > 0, p.wait().value, p.kill().value]",
       R"([true, false, "exit status 4", true, "os: process already finished", "os: process already finished"])"},
      {"p := os.start_process(\"/bin/sleep\", [\"sleep\", \"5\"], \"/\", []); p.signal(15); s := p.wait()\n"
       "out := [s.exited(), s.string()]",
       R"([false, "signal: terminated"])"},
      {"p := os.start_process(\"/bin/true\", [\"true\"], \"\", []); p.release(); out := p.wait().value",
       R"("os: process already released")"},
      // Not even the standard descriptors are open: the exit code counts those the program found.
      {"p := os.start_process(\"/bin/sh\", [\"sh\", \"-c\", \"c=0; for f in 0 1 2; do [ -e /proc/$$/fd/$f ] && "
       "c=$((c+1)); done; exit $c\"], \"\", []); out := p.wait().string()",
       R"("exit status 0")"},
      {"out := os.start_process(\"/bin/true\", [\"true\", 1], \"\", [])",
       "Runtime Error: invalid type for argument 'second[1]' in call to 'user-function:start_process': expected "
       "string, found int"},
      {"out := os.start_process(\"/bin/true\", [], \"\", {})",
       "Runtime Error: invalid type for argument 'fourth' in call to 'user-function:start_process': expected "
       "array, found map"},
      {"out := is_error(os.start_process(\"/no/such\", [], \"\", []))", "true"},
      {"out := is_error(os.find_process(1).wait())", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(RunWithModules({"os"}, c.src), c.want);
  }
}

TEST(OsProcessTest, ExitEndsTheProcessWithItsCode) {
  // Forked, not spawned: the script runs in this binary and its exit must end a process of its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    RunWithModules({"os"}, "os.exit(7)");
    ::_exit(99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

// chdir and clearenv change the whole process: they run in a child, which
// reports through its exit code.
TEST(OsProcessTest, ChdirAndClearenvInAChild) {
  // Forked, not spawned: the script runs in this binary, in a process whose state it may change.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string out = RunWithModules(
        {"os"}, "a := os.chdir(\"/usr\"); b := os.getwd(); c := os.chdir(\"/no/such\").value\n"
                "f := os.open(\"/\"); d := f.chdir(); os.clearenv()\n"
                "out := [a, b, c, d, os.getwd(), len(os.environ())]");
    ::_exit(out == R"([true, "/usr", "chdir /no/such: no such file or directory", true, "/", 0])" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace orvane::virla::stdlib
