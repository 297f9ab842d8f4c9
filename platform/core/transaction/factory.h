// Opens engine transactions the way the core does: a writable one takes the
// next transaction number and a writable storage transaction with that
// number, a read-only one gets number 0; the logger is named "tx" and then
// after the transaction, with its number and span path; the shared settings
// are copied with that logger, the caller's span and the formatted-errors
// flag. The core service wraps one of these; tests use it directly.
//
// Thread safety: NewTx may be called from any number of threads at once.
#pragma once

#include <memory>
#include <string_view>

#include "platform/core/transaction/settings.h"
#include "platform/core/transaction/tx.h"
#include "platform/db/storage.h"
#include "util/kxctx/kxctx.h"
#include "util/kxlog/kxlog.h"

namespace orvane::core::transaction {

class Factory {
 public:
  // txIDs hands out the transaction numbers (the "txID" sequence in the
  // core). The database must outlive the factory and its transactions.
  Factory(db::LLDb& database, Settings shared, kxlog::Logger logger,
          std::shared_ptr<IDGenerator> txIDs);

  // Fails only when no transaction number can be had.
  kx::Result<std::unique_ptr<Tx>> NewTx(const kxctx::Context& ctx, interfaces::itx::TxOptions options);

 private:
  db::LLDb& db_;
  const Settings shared_;
  const kxlog::Logger logger_;
  const std::shared_ptr<IDGenerator> tx_ids_;
};

}  // namespace orvane::core::transaction
