/*
 * Builds the command group and connects command-line options to the code that acts on them.
 * Parsing writes the values into one option struct per subcommand; the subcommand's handler then
 * hands that struct to runBackup or runRestore, which do the work.
 */
#include "cmd/qx-db-cli/command/cmd_dump/dump.h"

#include <memory>

#include <CLI/CLI.hpp>

#include "cmd/qx-db-cli/command/cmd_dump/internal.h"
#include "cmd/qx-db-cli/command/shared/command.h"

namespace orvane::qxdbcli::command::cmd_dump {

void AddDumpCmd(CLI::App& root) {
  CLI::App* group = shared::NewGroup(root, "dump", "DB dump operations");

  // The parser holds references to the struct's fields and the handler runs after this function
  // has returned, so the pointer copied into the handler keeps the struct alive.
  auto backup = std::make_shared<BackupOptions>();
  CLI::App* b = shared::NewCommand(*group, "backup", "Download 'raw' dump from Orvane endpoint and save it to an archive",
                                   {}, shared::NoArgs(),
                                   [backup](CLI::App& cmd, const shared::Args&) { runBackup(cmd, *backup); });
  b->add_flag("--force", backup->force, "Replace the existing dump file (do not error when target file exists)");
  // Takes the field's present value as the default shown in the help, so a default must be set
  // before this call.
  b->add_option("--endpoint", backup->endpoint, "Download the dump from given endpoint")->capture_default_str();
  b->add_option("--file", backup->file,
                "Output file path. When empty, uses default format: qx-db-dump-YYYY-MM-DDTHH:mm:ssZ.gz");

  auto restore = std::make_shared<RestoreOptions>();
  CLI::App* r = shared::NewCommand(*group, "restore", "Extract 'raw' dump from Orvane to the local DB directory", {},
                                   shared::NoArgs(),
                                   [restore](CLI::App& cmd, const shared::Args&) { runRestore(cmd, *restore); });
  r->add_flag("--force", restore->force, "Replace the existing database (do not error when target DB exists)");
  CLI::Option* endpoint = r->add_option(
      "--endpoint", restore->endpoint, "Download the dump from given endpoint. When empty, stdin is used as data source.");
  CLI::Option* file =
      r->add_option("--file", restore->file, "Read the dump from given gzipped file. Mutually exclusive with --endpoint.");
  // CLI11 makes an exclusion mutual, so stating it on one option is enough.
  endpoint->excludes(file);
}

}  // namespace orvane::qxdbcli::command::cmd_dump
