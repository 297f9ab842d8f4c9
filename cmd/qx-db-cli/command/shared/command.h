// The command-line frame every command of the database tool stands on: how a
// command is added to the tree (its help text, aliases, argument count and
// action), the persistent options every command accepts, the database
// directory they name, and the one way out of the process.
//
// Thread safety: the tool runs one thread of work; none of this is shared.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace CLI {
class App;
}  // namespace CLI

namespace orvane::qxdbcli::command::shared {

// A command's positional arguments, as given.
using Args = std::vector<std::string>;
// A command's action. It reports its own failures as messages and returns;
// it ends the process itself (Exit) only where a status other than 0 is due.
using Action = std::function<void(CLI::App& cmd, const Args& args)>;

// How many positional arguments a command accepts; a count outside the range
// is refused with status 1 before the action runs.
struct ArgsRule {
  enum Kind { kNone, kExact, kAtMost, kAtLeast, kRange, kAny };
  Kind kind = kNone;  // kNone refuses any argument as an unknown command
  int min = 0;
  int max = 0;
};
ArgsRule NoArgs();
ArgsRule ExactArgs(int n);
ArgsRule MaximumNArgs(int n);
ArgsRule MinimumNArgs(int n);
ArgsRule RangeArgs(int min, int max);
ArgsRule ArbitraryArgs();

// A refusal of the command line found after parsing (a wrong argument
// count): the program prints it with the command's usage and ends with
// status 1.
class UsageError : public std::runtime_error {
 public:
  UsageError(const CLI::App& cmd, const std::string& message) : std::runtime_error(message), cmd_(&cmd) {}
  const CLI::App& Command() const { return *cmd_; }

 private:
  const CLI::App* cmd_;
};

// NewGroup adds a command that only holds others: run alone, it prints its
// help. The persistent options are added to it too.
CLI::App* NewGroup(CLI::App& parent, const std::string& name, const std::string& help,
                   const std::vector<std::string>& aliases = {});
// NewCommand adds a command with an action. Help lists show commands in the
// order they were added, so a parent adds its children sorted by name.
CLI::App* NewCommand(CLI::App& parent, const std::string& name, const std::string& help,
                     const std::vector<std::string>& aliases, ArgsRule args, Action run);

// AddPersistentOptions gives cmd the options every command accepts
// ("--config" and "--db-dir"). NewGroup and NewCommand call it.
void AddPersistentOptions(CLI::App& cmd);

// The command names from the root down to cmd, separated by blanks.
std::string CommandPath(const CLI::App& cmd);

// Whether the option named by its long name (without dashes) was given on
// the command line to cmd or to any command above it.
bool OptionGiven(const CLI::App& cmd, const std::string& name);
// The value given on the command line for the long name, from the innermost
// command that had it; empty when none had it.
std::string OptionValue(const CLI::App& cmd, const std::string& name);

// DBDir returns the database directory of the running command: "--db-dir"
// when given (even empty), else QX_DB_DIR when set and not empty, else
// "./db". An empty path, a failed test or a path that is not a directory is
// reported on standard error and ends the process with status 1.
std::string DBDir(const CLI::App& cmd);

// Exit flushes standard output and standard error and ends the process with
// status. Every way out of the tool goes through it or returns from main.
[[noreturn]] void Exit(int status);

}  // namespace orvane::qxdbcli::command::shared
