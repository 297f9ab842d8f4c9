/*
 * Registers the "version" subcommand, which prints the stored build version to standard error: the
 * bare version, or the full text with --full.
 */
#include <iostream>

#include <CLI/CLI.hpp>

#include "cmd/qx-db-cli/command/internal.h"
#include "cmd/qx-db-cli/command/shared/command.h"

namespace orvane::qxdbcli::command {

void AddVersionCmd(CLI::App& root) {
  // The callback's copy of this pointer keeps the flag alive after the function returns; the
  // parser holds only a reference to it.
  auto full = std::make_shared<bool>(false);
  CLI::App* cmd = shared::NewCommand(root, "version", "Get version info", {}, shared::MaximumNArgs(0),
                                     [full](CLI::App&, const shared::Args&) {
                                       // The framework's print operations go to standard error.
                                       if (*full) {
                                         std::cerr << StoredVersion().String() << "\n";
                                       } else {
                                         std::cerr << StoredVersion().Version << "\n";
                                       }
                                     });
  cmd->add_flag("--full", *full, "Print all version info available in current binary");
}

}  // namespace orvane::qxdbcli::command
