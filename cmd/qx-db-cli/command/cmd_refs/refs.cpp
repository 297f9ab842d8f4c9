#include "cmd/qx-db-cli/command/cmd_refs/refs.h"

#include "cmd/qx-db-cli/command/shared/command.h"

namespace orvane::qxdbcli::cmd_refs {

// The tree's names, help texts and aliases; the actions come with the
// commands themselves.
void AddRefsCmd(CLI::App& root) {
  CLI::App* group = shared::NewGroup(root, "refs", "Operations with resource references");
  shared::NewCommand(*group, "list-by-resource-counters", "List resource reference counters split by holder resource (TableResourceRefCounterByResource)", {"lbrc"}, shared::ArbitraryArgs(),
                     [](CLI::App&, const shared::Args&) {});
  shared::NewCommand(*group, "list-total-counters", "List total resource references counters (TableResourceRefCounter)", {"ltc"}, shared::ArbitraryArgs(),
                     [](CLI::App&, const shared::Args&) {});
}

}  // namespace orvane::qxdbcli::cmd_refs
