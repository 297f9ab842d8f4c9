#include "cmd/qx-db-cli/command/cmd_notification/notification.h"

#include "cmd/qx-db-cli/command/shared/command.h"

namespace orvane::qxdbcli::cmd_notification {

// The tree's names, help texts and aliases; the actions come with the
// commands themselves.
void AddNotificationsCmd(CLI::App& root) {
  CLI::App* group = shared::NewGroup(root, "notifications", "Operations with Orvane notifications");
  shared::NewCommand(*group, "list", "List available notifications", {}, shared::ArbitraryArgs(),
                     [](CLI::App&, const shared::Args&) {});
}

}  // namespace orvane::qxdbcli::cmd_notification
