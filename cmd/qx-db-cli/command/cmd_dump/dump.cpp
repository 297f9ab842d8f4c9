#include "cmd/qx-db-cli/command/cmd_dump/dump.h"

#include "cmd/qx-db-cli/command/shared/command.h"

namespace orvane::qxdbcli::cmd_dump {

void AddDumpCmd(CLI::App& root) {
  CLI::App* group = shared::NewGroup(root, "dump", "DB dump operations");
  shared::NewCommand(*group, "backup", "Download 'raw' dump from Orvane endpoint and save it to an archive", {},
                     shared::NoArgs(), [](CLI::App&, const shared::Args&) {});
  shared::NewCommand(*group, "restore", "Extract 'raw' dump from Orvane to the local DB directory", {},
                     shared::NoArgs(), [](CLI::App&, const shared::Args&) {});
}

}  // namespace orvane::qxdbcli::cmd_dump
