#include "cmd/qx-db-cli/command/shared/open_driver.h"

#include <iostream>

#include "cmd/qx-db-cli/command/shared/command.h"

namespace orvane::qxdbcli::command::shared {

std::optional<Driver> OpenDriver(const CLI::App& cmd) {
  auto drv = NewDriver(DBDir(cmd));
  if (!drv) {
    std::cerr << "Failed to initialize DB driver: " << drv.error().Text() << "\n";
    return std::nullopt;
  }
  return std::move(*drv);
}

}  // namespace orvane::qxdbcli::command::shared
