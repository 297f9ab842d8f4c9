/*
 * Presents engine transactions under the narrower interfaces of the modules that use them. Three
 * factories own the core's factory, open a transaction through openAs and return an adapter that
 * owns it and forwards calls. The storage factory and the registration callback instead hold plain
 * references, to the database and to the event processor, which must therefore outlive them.
 */
#include "platform/core/transaction/events/adapters.h"

#include <utility>

namespace orvane::core::transaction::events {

namespace {

// Sole owner of the engine transaction: destroying the adapter destroys the transaction with it.
class CacheCleanupTx final : public modules::cachecleanup::Tx {
 public:
  explicit CacheCleanupTx(std::unique_ptr<transaction::Tx> tx) : tx_(std::move(tx)) {}
  kx::Result<Deleted> DeleteExpiredCacheRecords(int64_t maxBatchSize) override {
    auto got = tx_->DeleteExpiredCacheRecords(maxBatchSize);
    if (!got) return kx::Err(got.error());
    // The module has its own result struct, so the count and the "more" flag are copied across; a
    // new field must be added here by hand.
    return Deleted{got->deleted, got->more};
  }
  [[nodiscard]] kxerr::Error Commit() override { return tx_->Commit(); }
  void Discard() override { tx_->Discard(); }

 private:
  std::unique_ptr<transaction::Tx> tx_;
};

// Forwards calls unchanged, so results and errors reach the module exactly as the engine returned
// them.
class NotifyBackgroundTx final : public modules::notify::background::Tx {
 public:
  explicit NotifyBackgroundTx(std::unique_ptr<transaction::Tx> tx) : tx_(std::move(tx)) {}
  kx::Result<bool> ResourceNameExists(const model::ResourceName& name) override {
    return tx_->ResourceNameExists(name);
  }
  kx::Result<model::ResourceID> ResourceNameGet(const model::ResourceName& name) override {
    return tx_->ResourceNameGet(name);
  }
  [[nodiscard]] kxerr::Error ResourceNameSet(model::ResourceID id, const model::ResourceName& name) override {
    return tx_->ResourceNameSet(id, name);
  }
  kx::Result<model::SubscriptionID> CreateSubscription(model::SubscriptionOptions options) override {
    return tx_->CreateSubscription(options);
  }
  kx::Result<model::NotificationFilterID> CreateNotificationFilter(
      const Velmorin::QX::RTypes::NotificationFilter& filter) override {
    return tx_->CreateNotificationFilter(filter);
  }
  [[nodiscard]] kxerr::Error AttachFilter(model::SubscriptionID sub, const model::NotificationFilterName& name,
                                          model::NotificationFilterID filter) override {
    return tx_->AttachFilter(sub, name, filter);
  }
  [[nodiscard]] kxerr::Error AckNotification(const model::NotificationID& id) override {
    return tx_->AckNotification(id);
  }
  [[nodiscard]] kxerr::Error DiscardNotification(const model::NotificationID& id) override {
    return tx_->DiscardNotification(id);
  }
  // The reference comes from the owned transaction, so it must not be used after this adapter is
  // gone.
  db::LLTx& LLTx() override { return tx_->LLTx(); }
  [[nodiscard]] kxerr::Error Commit() override { return tx_->Commit(); }
  void Discard() override { tx_->Discard(); }

 private:
  std::unique_ptr<transaction::Tx> tx_;
};

// Opens an engine transaction and hands it over under one module's view.
template <class View, class Adapter>
kx::Result<std::unique_ptr<View>> openAs(const NewTxFunc& newTx, const kxctx::Context& ctx, interfaces::itx::TxOptions options) {
  auto tx = newTx(ctx, options);
  // A failed open returns before an adapter exists, so the caller has nothing to discard.
  if (!tx) return kx::Err(tx.error());
  return std::unique_ptr<View>(std::make_unique<Adapter>(std::move(*tx)));
}

}  // namespace

modules::sysevent::NewTxFunc SyseventNewTx(NewTxFunc newTx) {
  // The factory is moved into the lambda, which can then be called long after this function has
  // returned, and repeatedly.
  return [newTx = std::move(newTx)](const kxctx::Context& ctx, std::string_view name, bool writable) {
    return openAs<modules::sysevent::Tx, SyseventTx>(newTx, ctx, {.name = name, .writable = writable});
  };
}

modules::sysevent::NewLLTxFunc SyseventNewLLTx(db::LLDb& database) {
  return [&database](const kxctx::Context& ctx, std::string_view name, bool writable) {
    return database.NewTransaction(ctx, name, writable);
  };
}

modules::cachecleanup::NewTxFunc CacheCleanupNewTx(NewTxFunc newTx) {
  // Passes the caller's options through whole, unlike the two factories that take just a name and
  // a writable flag and leave the rest at their defaults.
  return [newTx = std::move(newTx)](const kxctx::Context& ctx, const interfaces::itx::TxOptions& options) {
    return openAs<modules::cachecleanup::Tx, CacheCleanupTx>(newTx, ctx, options);
  };
}

modules::notify::background::NewTxFunc NotifyBackgroundNewTx(NewTxFunc newTx) {
  return [newTx = std::move(newTx)](const kxctx::Context& ctx, std::string_view name, bool writable) {
    return openAs<modules::notify::background::Tx, NotifyBackgroundTx>(newTx, ctx,
                                                                       {.name = name, .writable = writable});
  };
}

RegisterTxFunc RegistrationCallback(modules::sysevent::EventProcessor& processor) {
  return [&processor](uint64_t txID, model::TxInfo&& info, db::LLTx& tx) {
    // The record is moved on to the processor, so the caller must not rely on its contents
    // afterwards.
    processor.RegisterTransaction(txID, std::move(info), tx);
  };
}

}  // namespace orvane::core::transaction::events
