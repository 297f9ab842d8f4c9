// The "dump" group of the database tool: "backup" stores the raw dump of a
// running server in a gzip file; "restore" writes such a dump (from a file,
// a server or standard input) into a local database directory.
#pragma once

namespace CLI {
class App;
}  // namespace CLI

namespace orvane::qxdbcli::command::cmd_dump {

// Adds the "dump" group with "backup" and "restore" to root.
void AddDumpCmd(CLI::App& root);

}  // namespace orvane::qxdbcli::command::cmd_dump
