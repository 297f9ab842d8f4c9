// The "refs" group: the reference-counter tables of the database tool.
#pragma once

namespace CLI {
class App;
}  // namespace CLI

namespace orvane::qxdbcli::command::cmd_refs {

// Adds the "refs" group and its listings to root.
void AddRefsCmd(CLI::App& root);

}  // namespace orvane::qxdbcli::command::cmd_refs
