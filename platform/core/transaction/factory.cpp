/*
 * Builds one engine transaction per call from a storage transaction, a logger and a private copy
 * of the shared settings. The number, when there is one, is drawn first, because both the logger's
 * fields and the storage transaction need it.
 */
#include "platform/core/transaction/factory.h"

#include <utility>

#include <fmt/format.h>

#include "util/kxstrings/kxstrings.h"
#include "util/tracing/tracing.h"

namespace orvane::core::transaction {

Factory::Factory(db::LLDb& database, Settings shared, kxlog::Logger logger,
                 std::shared_ptr<IDGenerator> txIDs)
    : db_(database),
      shared_(std::move(shared)),
      logger_(std::move(logger)),
      tx_ids_(std::move(txIDs)) {}

kx::Result<std::unique_ptr<Tx>> Factory::NewTx(const kxctx::Context& ctx, interfaces::itx::TxOptions options) {
  const std::string_view name = options.name;
  const bool writable = options.writable;
  uint64_t txID = 0;
  if (writable) {
    auto id = tx_ids_->Next(ctx);
    // Nothing has been opened yet, so a failure here leaves nothing to undo.
    if (!id) return kx::Err(id.error());
    txID = *id;
  }
  tracing::Span span = tracing::SpanFromCtx(ctx);
  // One child named "tx.<name>": the same name as a child "tx" and its
  // child, with one derivation less for every transaction.
  const kxlog::Logger named = name.empty() ? logger_.Named("tx") : logger_.Named(fmt::format("tx.{}", name));
  kxlog::Logger logger = named.With(
      kxlog::String("txID", kxstrings::Hex(txID)), kxlog::String("spanPath", span.Info.Path));
  logger.Debug("Transaction open", kxlog::Bool("writable", writable));
  // The setters below change only this copy: shared_ is const and is read by concurrent calls.
  Settings s = shared_;
  s.SetLogger(logger).SetSpan(span.Info.WithCarrier(ctx)).EnableFormattedErrors(options.formatted_errors);
  return New(ctx, txID, std::string(name), db_.NewTransactionWithID(ctx, name, writable, txID), std::move(s));
}

}  // namespace orvane::core::transaction
