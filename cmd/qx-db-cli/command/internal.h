// The pieces of the root command that live in their own files.
#pragma once

#include "util/kxcmd/kxcmd.h"

namespace CLI {
class App;
}  // namespace CLI

namespace orvane::qxdbcli::command {

// Reads the configuration file once the options are parsed, before the
// command's action: "--config", else ".dump-db.yaml" in the home directory.
// No home directory (with no "--config") ends the process with status 1.
void initConfig(const CLI::App& root);

// Adds "completion" with the script of each shell it knows to root.
void AddCompletionCmd(CLI::App& root);

// Adds "version" to root; it prints the stored record.
void AddVersionCmd(CLI::App& root);
// The record Execute stored.
const kxcmd::VersionInfo& StoredVersion();

}  // namespace orvane::qxdbcli::command
