/*
 * Adds the "txs" group, whose commands print stored transaction records as one JSON object a line
 * on standard output, with errors on standard error. Both commands open the driver from the parsed
 * options first and stop if that fails. "get" looks up one number, "list" walks an iterator, and
 * both print through the same function so their lines have one form.
 */
#include "cmd/qx-db-cli/command/cmd_tx/tx.h"

#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cmd/qx-db-cli/command/shared/command.h"
#include "cmd/qx-db-cli/command/shared/open_driver.h"
#include "cmd/qx-db-cli/command/shared/parse.h"
#include "platform/model/tx_info.h"
#include "util/kxctx/kxctx.h"

namespace orvane::qxdbcli::command::cmd_tx {
namespace {

// {"txID":"0x1F","info":{...}}: the number in upper-case hexadecimal, then
// the record in its JSON form.
void printTransaction(uint64_t txID, const model::TxInfo& info) {
  // Doubled braces are fmt's escape for literal ones. The record goes in without quotes because it
  // is JSON already.
  std::cout << fmt::format(R"({{"txID":"0x{:X}","info":{}}})", txID, info.MarshalJSON()) << "\n";
}

void runGet(const CLI::App& cmd, const shared::Args& args) {
  auto drv = shared::OpenDriver(cmd);
  if (!drv) return;
  // args.at(0) relies on the ExactArgs(1) rule set in AddTxsCmd.
  auto txID = shared::ParseUInt(args.at(0));
  if (!txID) {
    std::cerr << "Failed to parse txID argument" << txID.error().Text();
    return;
  }
  auto info = drv->GetTxInfo(kxctx::Context::Background(), *txID);
  if (!info) {
    std::cerr << "Failed to get transaction info" << info.error().Text();
    return;
  }
  printTransaction(*txID, *info);
}

void runList(const CLI::App& cmd, const shared::Args&) {
  auto drv = shared::OpenDriver(cmd);
  if (!drv) return;
  auto it = drv->ListTxInfos(kxctx::Context::Background());
  // A bad key or value ends the listing with a break, not a return, so that Close below still
  // runs.
  for (; it->Valid(); it->Next()) {
    auto k = it->Key();
    if (!k) {
      std::cerr << "Failed to parse transaction key" << k.error().Text();
      break;
    }
    auto v = it->Value();
    if (!v) {
      std::cerr << "Failed to parse transaction info" << v.error().Text();
      break;
    }
    printTransaction(*k, *v);
  }
  it->Close();
}

}  // namespace

void AddTxsCmd(CLI::App& root) {
  CLI::App* group = shared::NewGroup(root, "txs", "Operations with transactions");
  shared::NewCommand(*group, "get", "Get TxInfo record from DB", {}, shared::ExactArgs(1), runGet);
  shared::NewCommand(*group, "list", "List TxInfo records", {}, shared::NoArgs(), runList);
}

}  // namespace orvane::qxdbcli::command::cmd_tx
