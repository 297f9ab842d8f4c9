// The "txs" group and its transaction record commands of the database tool.
#pragma once

namespace CLI {
class App;
}  // namespace CLI

namespace orvane::qxdbcli::cmd_tx {

// Adds the "txs" group and its transaction record commands to root.
void AddTxsCmd(CLI::App& root);

}  // namespace orvane::qxdbcli::cmd_tx
