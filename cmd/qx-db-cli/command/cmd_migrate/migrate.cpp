#include "cmd/qx-db-cli/command/cmd_migrate/migrate.h"

#include "cmd/qx-db-cli/command/shared/command.h"

namespace orvane::qxdbcli::cmd_migrate {

// The tree's names, help texts and aliases; the actions come with the
// commands themselves.
void AddMigrateCmd(CLI::App& root) {
  shared::NewCommand(root, "migrate", "Apply migrations to DB", {}, shared::ArbitraryArgs(),
                     [](CLI::App&, const shared::Args&) {});
}

}  // namespace orvane::qxdbcli::cmd_migrate
