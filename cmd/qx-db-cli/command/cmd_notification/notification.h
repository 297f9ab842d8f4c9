// The "notifications" group: the stored notifications of the database tool.
#pragma once

namespace CLI {
class App;
}  // namespace CLI

namespace orvane::qxdbcli::command::cmd_notification {

// Adds the "notifications" group and its listing to root.
void AddNotificationsCmd(CLI::App& root);

}  // namespace orvane::qxdbcli::command::cmd_notification
