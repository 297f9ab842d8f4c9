#include "cmd/qx-db-cli/command/cmd_tx/tx.h"

#include "cmd/qx-db-cli/command/shared/command.h"

namespace orvane::qxdbcli::cmd_tx {

// The tree's names, help texts and aliases; the actions come with the
// commands themselves.
void AddTxsCmd(CLI::App& root) {
  CLI::App* group = shared::NewGroup(root, "txs", "Operations with transactions");
  shared::NewCommand(*group, "get", "Get TxInfo record from DB", {}, shared::ArbitraryArgs(),
                     [](CLI::App&, const shared::Args&) {});
  shared::NewCommand(*group, "list", "List TxInfo records", {}, shared::ArbitraryArgs(),
                     [](CLI::App&, const shared::Args&) {});
}

}  // namespace orvane::qxdbcli::cmd_tx
