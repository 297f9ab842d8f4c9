#include "cmd/qx-db-cli/command/cmd_notification/notification.h"

#include <iostream>

#include <CLI/CLI.hpp>

#include "cmd/qx-db-cli/command/shared/command.h"
#include "cmd/qx-db-cli/command/shared/open_driver.h"
#include "cmd/qx-db-cli/command/shared/output.h"
#include "platform/model/notifications.h"
#include "util/kxctx/kxctx.h"

namespace orvane::qxdbcli::command::cmd_notification {
namespace {

// The stored change summary is keyed by field identifiers, which have no
// JSON text form, so a notification is shown by its own text form.
void runList(const CLI::App& cmd, const shared::Args&) {
  auto drv = shared::OpenDriver(cmd);
  if (!drv) return;
  auto it = drv->ListNotifications(kxctx::Context::Background());
  for (; it->Valid(); it->Next()) {
    auto k = it->Key();
    if (!k) {
      std::cerr << "Failed to parse notification ID: " << k.error().Text();
      break;
    }
    auto v = it->Value();
    if (!v) {
      std::cerr << "Failed to parse notification: " << v.error().Text();
      break;
    }
    kxjson::Json j = kxjson::Json::object();
    j["ID"] = k->String();
    j["Notification"] = v->String();
    std::cerr << shared::Json(j) << "\n";
  }
  it->Close();
}

}  // namespace

void AddNotificationsCmd(CLI::App& root) {
  CLI::App* group = shared::NewGroup(root, "notifications", "Operations with Orvane notifications");
  shared::NewCommand(*group, "list", "List available notifications", {}, shared::ArbitraryArgs(), runList);
}

}  // namespace orvane::qxdbcli::command::cmd_notification
