// The commands of the resource group, each added to the group by its own
// function. Internal to the resource commands.
#pragma once

namespace CLI {
class App;
}  // namespace CLI

namespace orvane::qxdbcli::command::cmd_resource {

void addGetCmd(CLI::App& group);
void addKVCmd(CLI::App& group);
void addMetadataCmd(CLI::App& group);
void addNamesCmd(CLI::App& group);
void addListCmd(CLI::App& group);
void addTreeCmd(CLI::App& group);
void addBackTreeCmd(CLI::App& group);
void addPathsCmd(CLI::App& group);
void addRefsCmd(CLI::App& group);

}  // namespace orvane::qxdbcli::command::cmd_resource
