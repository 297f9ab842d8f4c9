/*
 * Runs the built tool as a separate process and checks its exit status and its two output streams.
 * The cases cover help, version, refusals of bad input, the choice of configuration file and the
 * bash completion script. Most tests are tables of cases run in a loop, each under a trace that
 * names the failing case.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <string>
#include <vector>

#include "cmd/qx-db-cli/command/shared/test_support.h"

namespace orvane::qxdbcli::command {
namespace {

using testing::RunTool;
using testing::RunOptions;
using testing::TempDir;

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Output is matched by a part of the text, so wording around the quoted part may change freely.
// The cases with a nonzero status also require standard output to be empty, since refusals belong
// on standard error.
TEST(CommandLineTest, TreeVersionAndRefusals) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out_has;  // "" with out_empty: nothing at all
    bool out_empty;
    std::string err_has;
  } cases[] = {
      {"root alone prints its long help", {}, 0, "This tool allows you to get and parse records from Orvane database.",
       false, ""},
      {"help lists the commands", {"--help"}, 0, "Operations with transactions", false, ""},
      {"a group alone prints its help", {"dump"}, 0, "Extract 'raw' dump from Orvane to the local DB directory", false,
       ""},
      {"an alias names its command", {"cache", "lbe", "--help"}, 0, "List cache records by expiration time", false, ""},
      {"a long alias too", {"refs", "ltc", "--help"}, 0, "(TableResourceRefCounter)", false, ""},
      {"help of a command path", {"help", "resource", "back-tree"}, 0, "finding all refs to current resource", false,
       ""},
      {"help never runs the command it names", {"help", "dump", "restore"}, 0, "Mutually exclusive with --endpoint.",
       false, ""},
      {"version goes to standard error", {"version"}, 0, "", true, "\n"},
      {"version with an argument", {"version", "x"}, 1, "", true, "accepts at most 0 arg(s), received 1"},
      {"full version ends with an empty line", {"version", "--full"}, 0, "", true, "Type: manual build\n\n"},
      {"an unknown command", {"nope"}, 1, "", true, "nope"},
      {"an unknown option", {"version", "--nope"}, 1, "", true, "--nope"},
      {"backup takes no argument", {"dump", "backup", "x"}, 1, "", true,
       "unknown command \"x\" for \"qx-db-cli dump backup\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts its own process, so no parser state passes from one case to the next.
    auto r = RunTool(QX_DB_CLI, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.out_empty) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_TRUE(Contains(r.out, c.out_has)) << r.out;
    }
    EXPECT_TRUE(Contains(r.err, c.err_has)) << r.err;
  }
}

TEST(CommandLineTest, HelpListsCommandsByName) {
  auto r = RunTool(QX_DB_CLI, {"--help"});
  std::vector<size_t> at;
  // The trailing space ends each name, and the line break with two spaces before it ties the match
  // to the start of a listing line. A mention inside a description is therefore not counted.
  for (const char* name : {"cache ", "completion ", "dump ", "help ", "migrate ", "notifications ", "refs ", "resource ", "txs ",
                           "version "}) {
    at.push_back(r.out.find(std::string("\n  ") + name));
    // A missing name must stop the test here: npos is the largest size_t, so a missing last name
    // would still look sorted.
    ASSERT_NE(at.back(), std::string::npos) << name << "\n" << r.out;
  }
  // The names above are in alphabetical order, so rising positions mean that help lists them
  // alphabetically. This guards the order of the Add calls in Execute.
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << r.out;
}

// Only the file named .dump-db.yaml can be found through HOME; the other two are reached through
// --config. The broken one opens a list and never closes it, which is not valid YAML.
TEST(CommandLineTest, ConfigFileIsReportedWhenItReads) {
  TempDir dir;
  dir.Write(".dump-db.yaml", "a: 1\n");
  const std::string other = dir.Write("other.yaml", "b: 2\n");
  const std::string broken = dir.Write("broken.yaml", "a: [\n");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string err;
  } cases[] = {
      {"the home directory's file", {"version"}, {{"HOME", dir.Sub("")}}, 0,
       "Using config file: " + dir.Sub("") + "/.dump-db.yaml\n\n"},
      {"--config wins", {"version", "--config", other}, {{"HOME", dir.Sub("")}}, 0,
       "Using config file: " + other + "\n\n"},
      {"a file that is not YAML is passed over", {"version", "--config", broken}, {}, 0, "\n"},
      {"no file at home", {"version"}, {}, 0, "\n"},
      {"no home directory", {"version"}, {{"HOME", ""}}, 1, "Error: $HOME is not defined\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions opts;
    opts.env = c.env;
    auto r = RunTool(QX_DB_CLI, c.args, opts);
    EXPECT_EQ(r.status, c.status);
    // The whole text is compared, so any extra message on standard error fails the case.
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(CommandLineTest, BashCompletionFollowsTheTreeAndItsAliases) {
  TempDir dir;
  auto script = RunTool(QX_DB_CLI, {"completion", "bash"});
  ASSERT_EQ(script.status, 0) << script.err;
  // The script is saved to a file so that each bash process below can source it.
  const std::string file = dir.Write("completion.sh", script.out);
  // The cases cover a plain prefix, an option with a value before the command, a command given by
  // its alias, and a top-level command. The order of the words in want is part of the check.
  struct Case {
    std::string words;  // the command line so far, the last word being completed
    std::string want;
  } cases[] = {
      {"qx-db-cli cache l", "list-by-expiration list-by-tid"},
      {"qx-db-cli --db-dir x dump restore --f", "--force --file"},
      {"qx-db-cli refs lbrc --d", "--db-dir"},
      {"qx-db-cli v", "version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    // Bash fills these variables itself on a real completion; here they are set by hand and the
    // function is called directly. For "qx-db-cli v" there are two words, so COMP_CWORD is 1 and
    // "v" is the word being completed. echo -n adds no line break, which lets the result be
    // compared exactly.
    const std::string body = "source " + file + "; COMP_WORDS=(" + c.words +
                             "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _qx_db_cli; echo -n \"${COMPREPLY[*]}\"";
    auto r = RunTool("/bin/bash", {"-c", body});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
  }
}

}  // namespace
}  // namespace orvane::qxdbcli::command
