// The database tool's entry: the command tree under "qx-db-cli", the
// configuration file read before every command, and the "version" command.
//
// Thread safety: runs once per process, on its main thread.
#pragma once

#include "util/kxcmd/kxcmd.h"

namespace orvane::qxdbcli::command {

// Execute stores version for the "version" command and runs the command
// line. Returns the process's exit status: 1 for a refusal of the command
// line, 0 otherwise (a command that ends the process on its own never
// returns here). Standard output is flushed before it returns.
int Execute(const kxcmd::VersionInfo& version, int argc, const char* const* argv);

}  // namespace orvane::qxdbcli::command
