#include "cmd/qx-db-cli/command/root.h"

#include <iostream>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cmd/qx-db-cli/command/cmd_cache/cache.h"
#include "cmd/qx-db-cli/command/cmd_dump/dump.h"
#include "cmd/qx-db-cli/command/cmd_migrate/migrate.h"
#include "cmd/qx-db-cli/command/cmd_notification/notification.h"
#include "cmd/qx-db-cli/command/cmd_refs/refs.h"
#include "cmd/qx-db-cli/command/cmd_resource/resource.h"
#include "cmd/qx-db-cli/command/cmd_tx/tx.h"
#include "cmd/qx-db-cli/command/internal.h"
#include "cmd/qx-db-cli/command/shared/command.h"

namespace orvane::qxdbcli::command {
namespace {

kxcmd::VersionInfo storedVersion;

constexpr const char* kRootHelp =
    "This tool allows you to get and parse records from Orvane database.\n"
    "\n"
    "Apart from ldb standard tool, qx-db-cli knows the structure of records and\n"
    "can parse binary data to show it in human-readable form";

// The command a parse stopped in: the deepest one selected.
const CLI::App& Selected(const CLI::App& root) {
  const CLI::App* cmd = &root;
  for (auto subs = cmd->get_subcommands(); !subs.empty(); subs = cmd->get_subcommands()) cmd = subs.front();
  return *cmd;
}

// Listed in the tree for its help text; the words after it name a command
// path and are read before the parser sees them, since the parser would
// take a command name there for the command itself and run it.
void AddHelpCmd(CLI::App& root) {
  root.add_subcommand("help", "Help about any command");
}

// Prints the help of the command that words name, from root down.
void RunHelp(const CLI::App& root, const std::vector<std::string>& words) {
  const CLI::App* cmd = &root;
  std::string path = root.get_name();
  for (const std::string& name : words) {
    const CLI::App* sub = nullptr;
    for (const CLI::App* c : cmd->get_subcommands([](const CLI::App*) { return true; })) {
      if (c->check_name(name)) sub = c;
    }
    if (sub == nullptr) {
      std::cout << "Unknown help topic [" << CLI::detail::join(words, " ") << "]\n";
      return;
    }
    cmd = sub;
    path += " " + sub->get_name();
  }
  std::cout << cmd->get_formatter()->make_help(cmd, path, CLI::AppFormatMode::Normal);
}

// The words after "help" when it is the first word that is not an option.
std::optional<std::vector<std::string>> HelpWords(int argc, const char* const* argv) {
  int i = 1;
  while (i < argc && argv[i][0] == '-') ++i;
  if (i >= argc || std::string_view(argv[i]) != "help") return std::nullopt;
  std::vector<std::string> words;
  for (++i; i < argc; ++i) {
    if (argv[i][0] != '-') words.emplace_back(argv[i]);
  }
  return words;
}

// Refusals print the reason, then the command's usage, on standard error.
int Refuse(const CLI::App& cmd, const std::string& message) {
  std::cerr << "Error: " << message << "\n" << cmd.help();
  return 1;
}

}  // namespace

const kxcmd::VersionInfo& StoredVersion() { return storedVersion; }

int Execute(const kxcmd::VersionInfo& version, int argc, const char* const* argv) {
  storedVersion = version;

  CLI::App root(kRootHelp, "qx-db-cli");
  shared::AddPersistentOptions(root);
  root.parse_complete_callback([&root] { initConfig(root); });
  root.callback([&root] {
    if (root.get_subcommands().empty()) std::cout << root.help();
  });
  // Added in name order: help lists the commands in the order they came.
  cmd_cache::AddCacheCmd(root);
  AddCompletionCmd(root);
  cmd_dump::AddDumpCmd(root);
  AddHelpCmd(root);
  cmd_migrate::AddMigrateCmd(root);
  cmd_notification::AddNotificationsCmd(root);
  cmd_refs::AddRefsCmd(root);
  cmd_resource::AddResourceCmd(root);
  cmd_tx::AddTxsCmd(root);
  AddVersionCmd(root);

  if (auto words = HelpWords(argc, argv)) {
    RunHelp(root, *words);
    std::cout.flush();
    return 0;
  }
  int status = 0;
  try {
    root.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      root.exit(e);
    } else {
      status = Refuse(Selected(root), e.what());
    }
  } catch (const shared::UsageError& e) {
    status = Refuse(e.Command(), e.what());
  }
  std::cout.flush();
  return status;
}

}  // namespace orvane::qxdbcli::command
