// The opening step every reading command starts with.
#pragma once

#include <optional>

#include "cmd/qx-db-cli/command/shared/driver.h"

namespace CLI {
class App;
}  // namespace CLI

namespace orvane::qxdbcli::command::shared {

// OpenDriver opens the database of the running command without creating it.
// An unusable directory ends the process (DBDir); a database that cannot be
// opened is reported as "Failed to initialize DB driver: <cause>" and gives
// nothing, so that the command ends normally.
std::optional<Driver> OpenDriver(const CLI::App& cmd);

}  // namespace orvane::qxdbcli::command::shared
