// The child of the restart tests: runs the migrations on a database
// directory and kills its own process with SIGKILL right after the n-th
// committed "MigrateFrom1" transaction.
//
//   migrate_kill_helper <db dir> <n>
#include <csignal>
#include <cstdlib>
#include <string>

#include "platform/db/rocksdrv/rocksdrv.h"
#include "platform/migrations/migrator.h"
#include "platform/migrations/test_support.h"

int main(int argc, char** argv) {
  using namespace orvane;
  if (argc != 3) return 2;
  const int killAfter = std::atoi(argv[2]);
  auto rdb = db::rocksdrv::New(kxlog::Logger(), argv[1]);
  if (!rdb) return 3;
  db::testing::CountingDB counted(**rdb, [&](const std::string& name, int n) {
    if (name == "MigrateFrom1" && n == killAfter) std::raise(SIGKILL);
  });
  migrations::NewMigrator(kxlog::Logger(), counted)->ApplyMigrations();
  (*rdb)->Close();
  return 0;
}
