#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "util/kxos/kxos.h"

extern char** environ;

namespace {

struct ChildRun {
  std::string out;
  int status = -1;
};

// Runs the helper with KX_FAILPOINTS set to value (unset for nullptr) and
// waits for it.
ChildRun RunChild(const char* value, const std::vector<std::string>& names) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "KX_FAILPOINTS=", 14) != 0) env.emplace_back(*e);
  }
  if (value) env.push_back(std::string("KX_FAILPOINTS=") + value);
  std::vector<char*> envp, argv{const_cast<char*>(KXFAIL_ENV_CHILD)};
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = names;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, KXFAIL_ENV_CHILD, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  ChildRun run;
  if (rc != 0) {
    close(fds[0]);
    ADD_FAILURE() << "spawn: " << orvane::kxos::ErrnoText(rc);
    return run;
  }
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    run.out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

TEST(FailpointsEnvTest, EnablesEntriesInOrderAndStopsAtTheFirstBadOne) {
  const std::vector<std::string> names{"util/kxfail/a", "util/kxfail/b"};
  struct Case {
    const char* name;
    const char* value;
    std::string want_out;
    int want_status;
  } cases[] = {
      {"unset", nullptr, "util/kxfail/a: disabled\nutil/kxfail/b: disabled\n", 0},
      {"empty", "", "util/kxfail/a: disabled\nutil/kxfail/b: disabled\n", 0},
      {"one entry", "a=return(1)", "util/kxfail/a: return(1)\nutil/kxfail/b: disabled\n", 0},
      {"two entries", "a=off;b=25%sleep(5)", "util/kxfail/a: off\nutil/kxfail/b: 25%sleep(5)\n", 0},
      {"no equals sign", "a=off;b",
       "bad failpoint \"b\"\nutil/kxfail/a: off\nutil/kxfail/b: disabled\n", 1},
      {"two equals signs", "a=off;b=c=d;b=off",
       "bad failpoint \"b=c=d\"\nutil/kxfail/a: off\nutil/kxfail/b: disabled\n", 1},
      {"trailing semicolon", "a=off;",
       "bad failpoint \"\"\nutil/kxfail/a: off\nutil/kxfail/b: disabled\n", 1},
      {"quoted with escapes", "a\tb",
       "bad failpoint \"a\\tb\"\nutil/kxfail/a: disabled\nutil/kxfail/b: disabled\n", 1},
      {"rejected term", "a=off;b=bogus",
       "bad failpoint invalid failpoint term \"bogus\": unknown action \"bogus\"\n"
       "util/kxfail/a: off\nutil/kxfail/b: disabled\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildRun r = RunChild(c.value, names);
    EXPECT_EQ(r.out, c.want_out);
    EXPECT_EQ(r.status, c.want_status);
  }
}

}  // namespace
