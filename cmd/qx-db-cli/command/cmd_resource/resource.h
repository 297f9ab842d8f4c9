// The "resource" group: inspection, listing and graph walks of the database tool.
#pragma once

namespace CLI {
class App;
}  // namespace CLI

namespace orvane::qxdbcli::command::cmd_resource {

// Adds the "resource" group: inspection, listing and graph walks to root.
void AddResourceCmd(CLI::App& root);

}  // namespace orvane::qxdbcli::command::cmd_resource
