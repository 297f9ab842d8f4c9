#include "cmd/qx-db-cli/command/shared/driver.h"

#include <utility>

#include "util/kxctx/kxctx.h"
#include "util/kxlog/core.h"
#include "util/kxlog/encoder.h"
#include "util/kxlog/kxlog.h"
#include "util/kxlog/sink.h"

namespace orvane::qxdbcli::command::shared {

// The base takes the database by reference before the member takes the
// pointer over: the pointee does not move, so both see the same database.
Driver::Driver(std::unique_ptr<db::rocksdrv::RocksLLDB> database)
    : modeldb::Driver(*database), db_(std::move(database)) {}

kxerr::Error DeleteAllKeys(db::LLTx& tx) {
  std::unique_ptr<db::PrefixIterator> it = tx.PrefixIterator(db::Empty());
  kxerr::Error err;
  for (; it->Valid(); it->Next()) {
    // A copy: the cursor goes on from the key after the delete.
    const db::Bytes key = it->KeyCopy();
    err = tx.DeleteBytes(key);
    if (err) break;
  }
  if (!err) err = it->Err();
  it->Close();
  return err;
}

kxerr::Error Driver::RemoveAllData() const {
  std::unique_ptr<db::LLTx> tx = db_->NewTransaction(kxctx::Context::Background(), "DumpDB.RemoveAllData", true);
  kxerr::Error err = DeleteAllKeys(*tx);
  if (!err) err = tx->Commit();
  tx->Discard();
  return err;
}

kx::Result<Driver> NewDriver(const std::string& path, const std::vector<db::rocksdrv::Option>& settings) {
  db::rocksdrv::Options options;
  options.enable_statistics = false;
  options.bloom_filter_bits_per_key.reset();
  options.compact_range = false;
  options.create_if_missing = false;
  for (const db::rocksdrv::Option& set : settings) set(options);
  // The tool has no service log; what the storage layer reports at error
  // level (a log cut at a damaged record, recovered only up to it) goes to
  // standard error, since the open that recovers it leaves no other trace.
  const kxlog::Logger errors(kxlog::NewCore(kxlog::NewConsoleEncoder(kxlog::ConsoleConfig()), kxlog::Stderr(),
                                            kxlog::Level::kError));
  auto database = db::rocksdrv::New(errors, path, options);
  if (!database) return kx::Err(kxerr::Wrap(database.error(), "cannot open rocksdrv"));
  return Driver(std::move(*database));
}

}  // namespace orvane::qxdbcli::command::shared
