// The "txs" group: the stored transaction records of the database tool.
#pragma once

namespace CLI {
class App;
}  // namespace CLI

namespace orvane::qxdbcli::command::cmd_tx {

// Adds the "txs" group and its commands to root.
void AddTxsCmd(CLI::App& root);

}  // namespace orvane::qxdbcli::command::cmd_tx
