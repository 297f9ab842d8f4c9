// The two actions of the dump group and their options. Internal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/db/storage.h"
#include "util/kxio/kxio.h"

namespace CLI {
class App;
}  // namespace CLI

namespace orvane::qxdbcli::command::cmd_dump {

struct BackupOptions {
  bool force = false;
  std::string endpoint = "http://127.0.0.1:9091/";
  std::string file;
};

struct RestoreOptions {
  bool force = false;
  std::string endpoint;
  std::string file;
};

// What restoreRecords did: the records stored, and whether a record was
// refused (its message already printed) or the input failed (err).
struct RestoreResult {
  int64_t records = 0;
  bool refused = false;
  kxerr::Error err;
};
// Stores every line of in as one record of tx, stopping at the first record
// it refuses (printed on standard error) or at a read failure. Commits
// nothing.
RestoreResult restoreRecords(db::LLTx& tx, kxio::Reader& in);
// The one transaction of a restore. The tool holds the database alone, so
// its writes skip the guards against other writers.
std::unique_ptr<db::LLTx> newRestoreTx(db::LLDb& database);
// A restore fills one write batch with the whole dump. With the allocator's
// defaults each doubling of that batch is a fresh mapping and each free
// hands the pages back, so every page is faulted in again at the next
// growth (most of a restore's time): large blocks are kept on the heap and
// freed memory in the process. Process-wide; the tool calls it once.
void keepBulkMemory();

// What the tool writes to keep is synced before it is reported: syncPath
// syncs one file, syncDirFiles every regular file of dir and then dir itself
// (kxfs::SyncDir for a directory alone). Errors: path errors ("fsync <path>: ...").
[[nodiscard]] kxerr::Error syncPath(const std::string& path);
[[nodiscard]] kxerr::Error syncDirFiles(const std::string& dir);

void runBackup(const CLI::App& cmd, const BackupOptions& opts);
void runRestore(const CLI::App& cmd, const RestoreOptions& opts);

}  // namespace orvane::qxdbcli::command::cmd_dump
