#include "cmd/qx-db-cli/command/cmd_resource/resource.h"

#include "cmd/qx-db-cli/command/cmd_resource/commands.h"
#include "cmd/qx-db-cli/command/shared/command.h"

namespace orvane::qxdbcli::command::cmd_resource {

void AddResourceCmd(CLI::App& root) {
  CLI::App* group = shared::NewGroup(root, "resource", "Operations with resources");
  // Help lists show the commands in the order they are added: by name.
  addBackTreeCmd(*group);
  addGetCmd(*group);
  addKVCmd(*group);
  addListCmd(*group);
  addMetadataCmd(*group);
  addNamesCmd(*group);
  addPathsCmd(*group);
  addRefsCmd(*group);
  addTreeCmd(*group);
}

}  // namespace orvane::qxdbcli::command::cmd_resource
