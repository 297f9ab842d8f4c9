#include "cmd/qx-db-cli/command/cmd_migrate/migrate.h"

#include <iostream>

#include <CLI/CLI.hpp>

#include "cmd/qx-db-cli/command/shared/command.h"
#include "cmd/qx-db-cli/command/shared/open_driver.h"
#include "platform/migrations/migrator.h"
#include "util/kxlog/core.h"
#include "util/kxlog/encoder.h"
#include "util/kxlog/kxlog.h"
#include "util/kxlog/sink.h"

namespace orvane::qxdbcli::command::cmd_migrate {
namespace {

// The migrator's records are the command's whole report: JSON lines on
// standard error from info level up.
void runMigrate(const CLI::App& cmd, const shared::Args&) {
  auto drv = shared::OpenDriver(cmd);
  if (!drv) return;
  kxlog::Logger logger(kxlog::NewCore(kxlog::NewJSONEncoder(kxlog::ServiceJSONConfig()), kxlog::Stderr(),
                                      kxlog::Level::kInfo));
  try {
    migrations::NewMigrator(logger, drv->DB())->ApplyMigrations();
  } catch (const kxerr::Fault&) {
    // The migrator has written its panic-level record; a stop at that
    // level ends the process as an unrecovered failure does.
    shared::Exit(2);
  }
}

}  // namespace

void AddMigrateCmd(CLI::App& root) {
  shared::NewCommand(root, "migrate", "Apply migrations to DB", {}, shared::ArbitraryArgs(), runMigrate);
}

}  // namespace orvane::qxdbcli::command::cmd_migrate
