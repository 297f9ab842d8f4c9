// The "cache" group and its listings of the database tool.
#pragma once

namespace CLI {
class App;
}  // namespace CLI

namespace orvane::qxdbcli::command::cmd_cache {

// Adds the "cache" group and its listings to root.
void AddCacheCmd(CLI::App& root);

}  // namespace orvane::qxdbcli::command::cmd_cache
