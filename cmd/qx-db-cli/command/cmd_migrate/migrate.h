// The "migrate" command of the database tool.
#pragma once

namespace CLI {
class App;
}  // namespace CLI

namespace orvane::qxdbcli::cmd_migrate {

// Adds the "migrate" command to root.
void AddMigrateCmd(CLI::App& root);

}  // namespace orvane::qxdbcli::cmd_migrate
