#include "cmd/qx-db-cli/command/cmd_cache/cache.h"

#include "cmd/qx-db-cli/command/shared/command.h"

namespace orvane::qxdbcli::cmd_cache {

// The tree's names, help texts and aliases; the actions come with the
// commands themselves.
void AddCacheCmd(CLI::App& root) {
  CLI::App* group = shared::NewGroup(root, "cache", "Operations with cache");
  shared::NewCommand(*group, "list-by-expiration", "List cache records by expiration time", {"list-by-exp", "lbe"}, shared::ArbitraryArgs(),
                     [](CLI::App&, const shared::Args&) {});
  shared::NewCommand(*group, "list-by-tid", "List cache records by TID from DB", {"lbt"}, shared::ArbitraryArgs(),
                     [](CLI::App&, const shared::Args&) {});
}

}  // namespace orvane::qxdbcli::cmd_cache
