/*
 * Checks how KX_FAILPOINTS is read at startup by running a helper process for each value, since a
 * bad entry ends the process that reads it. RunChild builds the environment, collects the helper's
 * standard output and turns its end into a status number. The table compares both, including the
 * statuses of the points after a failed start.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "util/kxproc/child_testing.h"

extern char** environ;

namespace {

struct ChildRun {
  std::string out;
  // Stays -1 when the helper could not be started, which no exit code or signal result can equal.
  int status = -1;
};

// Runs the helper with KX_FAILPOINTS set to value (unset for nullptr) and
// waits for it.
ChildRun RunChild(const char* value, const std::vector<std::string>& names) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // 14 is the length of "KX_FAILPOINTS=" with its equals sign. Dropping an inherited setting
    // makes the unset case really unset and avoids a second definition.
    if (std::strncmp(*e, "KX_FAILPOINTS=", 14) != 0) env.emplace_back(*e);
  }
  if (value) env.push_back(std::string("KX_FAILPOINTS=") + value);
  std::vector<std::string> args{KXFAIL_ENV_CHILD};
  args.insert(args.end(), names.begin(), names.end());
  ChildRun run;
  auto child = orvane::kxproc::testing::Child::Start({.args = args, .env = env, .pipe_out = true, .err_to_test = true});
  if (!child) {
    // The function returns a value, so a fatal ASSERT cannot be used here.
    ADD_FAILURE() << "spawn: " << child.error().Text();
    return run;
  }
  // Output is read to its end before waiting; a helper blocked on a full pipe would otherwise
  // never exit.
  run.out = orvane::kxproc::testing::LineReader((*child)->TakeStdout()).Rest();
  const orvane::kxproc::ExitState st = (*child)->Wait();
  run.status = st.exited ? st.exit_code : 128 + st.signal;
  return run;
}

TEST(FailpointsEnvTest, EnablesEntriesInOrderAndStopsAtTheFirstBadOne) {
  // The environment entries use the short names; Init puts the package path in front.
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
