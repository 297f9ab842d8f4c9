// The "migrate" command: the schema migrations of the server, run on a
// stopped server's database.
#pragma once

namespace CLI {
class App;
}  // namespace CLI

namespace orvane::qxdbcli::command::cmd_migrate {

// Adds the "migrate" command to root.
void AddMigrateCmd(CLI::App& root);

}  // namespace orvane::qxdbcli::command::cmd_migrate
