// Schema migrations: brings a database written by an older build to the
// record layouts of this build before anything else opens a transaction on
// it, and refuses a database written by a newer build. The database records
// its schema version (steps applied) in the instance metadata under
// "DBSchemaVersion"; a step's version is written only after the step has
// committed all its work, and every transaction of a step re-checks it, so a
// run stopped at any point resumes where it stopped.
//
// Every failure stops the process: a record at panic level through the
// logger, which then raises a kxerr::Fault; nothing is returned.
//
// Thread safety: a Migrator runs on one thread and relies on being the only
// user of the database while it runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/db/storage.h"
#include "util/kxctx/kxctx.h"
#include "util/kxlog/kxlog.h"

namespace orvane::migrations {

inline constexpr std::string_view kSchemaVersionName = "DBSchemaVersion";
// Where the renumbering of notification records keeps the key of the last
// record it converted, between its batches. The name is longer than the
// version's, so its key sorts after the version entry.
inline constexpr std::string_view kNotificationCursorName = "DBSchemaMigrationNotificationCursor";
// Records per storage transaction of a step.
inline constexpr int kMigrationBatchSize = 1000;

class Migrator;

// One step: commits its own work in transactions of its own and stops the
// process on any failure.
using migrationFn = void (*)(Migrator& m, const kxlog::Logger& logger);

class Migrator {
 public:
  // Opens nothing. database must outlive the migrator.
  Migrator(kxlog::Logger logger, db::LLDb& database);
  ~Migrator();
  Migrator(const Migrator&) = delete;
  Migrator& operator=(const Migrator&) = delete;

  // Returns only when the stored version equals CurrentSchemaVersion().
  void ApplyMigrations();

  // The number of known steps.
  static uint32_t CurrentSchemaVersion();

  // For the steps.
  // The stored version; absent is 0.
  kx::Result<uint32_t> dbSchemaVersion(db::LLTx& tx);
  [[nodiscard]] kxerr::Error setDbSchemaVersion(db::LLTx& tx, uint32_t newVersion);
  // A writable transaction "MigrateFrom<v>" in which the stored version has
  // been checked to be desiredDBSchema. The caller ends it.
  std::unique_ptr<db::LLTx> safeOpenTx(const kxlog::Logger& logger, uint32_t desiredDBSchema);
  void assertDBSchemaVersion(const kxlog::Logger& logger, db::LLTx& tx, uint32_t v);
  void markMigrationApplied(const kxlog::Logger& l, uint32_t oldSchemaVersion, uint32_t newSchemaVersion);

  const kxlog::Logger& logger() const { return logger_; }
  db::LLDb& database() { return db_; }
  const kxctx::Context& context() const { return ctx_; }

 private:
  kxctx::Context ctx_;
  kxctx::CancelFunc cancel_;
  kxlog::Logger logger_;
  db::LLDb& db_;
};

inline std::unique_ptr<Migrator> NewMigrator(kxlog::Logger logger, db::LLDb& database) {
  return std::make_unique<Migrator>(std::move(logger), database);
}

// Step 0: checks that an unversioned database is at version 0.
void v000(Migrator& m, const kxlog::Logger& logger);
// Step 1: moves transaction records from table 0xE101 to 0xE102 in the
// 32-bit layout, then renumbers the value statuses of notification records.
void v001(Migrator& m, const kxlog::Logger& logger);

}  // namespace orvane::migrations
