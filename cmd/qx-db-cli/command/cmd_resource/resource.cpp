#include "cmd/qx-db-cli/command/cmd_resource/resource.h"

#include "cmd/qx-db-cli/command/shared/command.h"

namespace orvane::qxdbcli::cmd_resource {

// The tree's names, help texts and aliases; the actions come with the
// commands themselves.
void AddResourceCmd(CLI::App& root) {
  CLI::App* group = shared::NewGroup(root, "resource", "Operations with resources");
  shared::NewCommand(*group, "back-tree", "Load full resources tree UP from the given resource (finding all refs to current resource)", {}, shared::ArbitraryArgs(),
                     [](CLI::App&, const shared::Args&) {});
  shared::NewCommand(*group, "get", "Get resource record from DB", {}, shared::ArbitraryArgs(),
                     [](CLI::App&, const shared::Args&) {});
  shared::NewCommand(*group, "kv", "Get resource's KV from DB", {}, shared::ArbitraryArgs(),
                     [](CLI::App&, const shared::Args&) {});
  shared::NewCommand(*group, "list", "List resources from DB", {}, shared::ArbitraryArgs(),
                     [](CLI::App&, const shared::Args&) {});
  shared::NewCommand(*group, "metadata", "Read resource's metadata", {}, shared::ArbitraryArgs(),
                     [](CLI::App&, const shared::Args&) {});
  shared::NewCommand(*group, "names", "List resource names from DB", {}, shared::ArbitraryArgs(),
                     [](CLI::App&, const shared::Args&) {});
  shared::NewCommand(*group, "paths", "Find all paths leading to this resource", {}, shared::ArbitraryArgs(),
                     [](CLI::App&, const shared::Args&) {});
  shared::NewCommand(*group, "refs", "Find all references to the resource", {}, shared::ArbitraryArgs(),
                     [](CLI::App&, const shared::Args&) {});
  shared::NewCommand(*group, "tree", "Load full resources tree starting from the given resource", {}, shared::ArbitraryArgs(),
                     [](CLI::App&, const shared::Args&) {});
}

}  // namespace orvane::qxdbcli::cmd_resource
