#include "cmd/qx-db-cli/command/shared/command.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/kxfs.h"

namespace orvane::qxdbcli::command::shared {
namespace {

constexpr const char* kPositionalName = "args";

void CheckArgs(const CLI::App& cmd, const ArgsRule& rule, const Args& args) {
  const int n = static_cast<int>(args.size());
  switch (rule.kind) {
    case ArgsRule::kNone:
      if (n > 0) {
        throw UsageError(cmd, fmt::format("unknown command {} for {}", kxfmt::Quote(args[0]),
                                          kxfmt::Quote(CommandPath(cmd))));
      }
      return;
    case ArgsRule::kExact:
      if (n != rule.min) throw UsageError(cmd, fmt::format("accepts {} arg(s), received {}", rule.min, n));
      return;
    case ArgsRule::kAtMost:
      if (n > rule.max) throw UsageError(cmd, fmt::format("accepts at most {} arg(s), received {}", rule.max, n));
      return;
    case ArgsRule::kAtLeast:
      if (n < rule.min) {
        throw UsageError(cmd, fmt::format("requires at least {} arg(s), only received {}", rule.min, n));
      }
      return;
    case ArgsRule::kRange:
      if (n < rule.min || n > rule.max) {
        throw UsageError(cmd, fmt::format("accepts between {} and {} arg(s), received {}", rule.min, rule.max, n));
      }
      return;
    case ArgsRule::kAny:
      return;
  }
}

CLI::App* AddSub(CLI::App& parent, const std::string& name, const std::string& help,
                 const std::vector<std::string>& aliases) {
  CLI::App* cmd = parent.add_subcommand(name, help);
  for (const std::string& alias : aliases) cmd->alias(alias);
  AddPersistentOptions(*cmd);
  return cmd;
}

}  // namespace

std::string CommandPath(const CLI::App& cmd) {
  std::string path = cmd.get_name();
  for (const CLI::App* p = cmd.get_parent(); p != nullptr; p = p->get_parent()) path = p->get_name() + " " + path;
  return path;
}

ArgsRule NoArgs() { return {ArgsRule::kNone, 0, 0}; }
ArgsRule ExactArgs(int n) { return {ArgsRule::kExact, n, n}; }
ArgsRule MaximumNArgs(int n) { return {ArgsRule::kAtMost, 0, n}; }
ArgsRule MinimumNArgs(int n) { return {ArgsRule::kAtLeast, n, 0}; }
ArgsRule RangeArgs(int min, int max) { return {ArgsRule::kRange, min, max}; }
ArgsRule ArbitraryArgs() { return {ArgsRule::kAny, 0, 0}; }

CLI::App* NewGroup(CLI::App& parent, const std::string& name, const std::string& help,
                   const std::vector<std::string>& aliases) {
  CLI::App* cmd = AddSub(parent, name, help, aliases);
  cmd->callback([cmd] {
    if (cmd->get_subcommands().empty()) std::cout << cmd->help();
  });
  return cmd;
}

CLI::App* NewCommand(CLI::App& parent, const std::string& name, const std::string& help,
                     const std::vector<std::string>& aliases, ArgsRule args, Action run) {
  CLI::App* cmd = AddSub(parent, name, help, aliases);
  // Collected here rather than refused by the parser, so that the count is
  // checked after the configuration file was read, with the tool's texts.
  auto given = std::make_shared<Args>();
  cmd->add_option(kPositionalName, *given)->group("");
  cmd->callback([cmd, args, run = std::move(run), given] {
    CheckArgs(*cmd, args, *given);
    run(*cmd, *given);
  });
  return cmd;
}

void AddPersistentOptions(CLI::App& cmd) {
  cmd.add_option("--config", "config file (default is $HOME/.dump-db.yaml)");
  cmd.add_option("--db-dir", "Path to RocksDB of Platform");
}

bool OptionGiven(const CLI::App& cmd, const std::string& name) {
  for (const CLI::App* c = &cmd; c != nullptr; c = c->get_parent()) {
    const CLI::Option* opt = c->get_option_no_throw("--" + name);
    if (opt != nullptr && opt->count() > 0) return true;
  }
  return false;
}

std::string OptionValue(const CLI::App& cmd, const std::string& name) {
  for (const CLI::App* c = &cmd; c != nullptr; c = c->get_parent()) {
    const CLI::Option* opt = c->get_option_no_throw("--" + name);
    if (opt != nullptr && opt->count() > 0) {
      const auto& results = opt->results();
      return results.empty() ? std::string() : results.back();
    }
  }
  return {};
}

std::string DBDir(const CLI::App& cmd) {
  std::string path;
  if (OptionGiven(cmd, "db-dir")) {
    path = OptionValue(cmd, "db-dir");
  } else if (const char* env = std::getenv("QX_DB_DIR"); env != nullptr && *env != '\0') {
    path = env;
  } else {
    path = "./db";
  }
  if (path.empty()) {
    std::cerr << fmt::format("DB path (--{} option) cannot be empty\n", "db-dir");
    Exit(1);
  }
  auto isDir = kxfs::IsDir(path, {.SkipNotExist = true});
  if (!isDir) {
    std::cerr << "Failed to check if target DB exists " << isDir.error().Text();
    Exit(1);
  }
  if (!*isDir) {
    std::cerr << fmt::format("DB path {} does not exist\n", kxfmt::Quote(path));
    Exit(1);
  }
  return path;
}

void Exit(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::exit(status);
}

}  // namespace orvane::qxdbcli::command::shared
