// The cleanup tests' view of its transactions: the engine's own, as the core
// hands them to the cleanup, watched by the test.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/transaction/events/adapters.h"
#include "platform/modules/notify/background/controller.h"

namespace orvane::modules::notify::background::testing {

// A cleanup transaction passed through, with the number of notifications it
// discarded and a test's hook that runs first in Commit.
class CleanupTx final : public Tx {
 public:
  using CommitHook = std::function<void(const CleanupTx& tx)>;

  // Takes ownership of tx, which must not be null because the forwarding methods dereference it
  // unchecked. beforeCommit may be empty.
  CleanupTx(std::unique_ptr<Tx> tx, std::string name, CommitHook beforeCommit)
      : tx_(std::move(tx)), name_(std::move(name)), before_commit_(std::move(beforeCommit)) {}

  const std::string& Name() const { return name_; }
  // Counts successful calls, not stored changes: the number stands whether or not the transaction
  // commits later.
  int Discarded() const { return discarded_; }

  kx::Result<bool> ResourceNameExists(const model::ResourceName& name) override {
    return tx_->ResourceNameExists(name);
  }
  kx::Result<model::ResourceID> ResourceNameGet(const model::ResourceName& name) override {
    return tx_->ResourceNameGet(name);
  }
  kxerr::Error ResourceNameSet(model::ResourceID id, const model::ResourceName& name) override {
    return tx_->ResourceNameSet(id, name);
  }
  kx::Result<model::SubscriptionID> CreateSubscription(model::SubscriptionOptions options) override {
    return tx_->CreateSubscription(options);
  }
  kx::Result<model::NotificationFilterID> CreateNotificationFilter(
      const Velmorin::QX::RTypes::NotificationFilter& filter) override {
    return tx_->CreateNotificationFilter(filter);
  }
  kxerr::Error AttachFilter(model::SubscriptionID sub, const model::NotificationFilterName& name,
                            model::NotificationFilterID filter) override {
    return tx_->AttachFilter(sub, name, filter);
  }
  kxerr::Error AckNotification(const model::NotificationID& id) override {
    return tx_->AckNotification(id);
  }
  // A failed discard returns before the increment, so three calls of which the second fails leave
  // Discarded() at 2.
  kxerr::Error DiscardNotification(const model::NotificationID& id) override {
    if (auto err = tx_->DiscardNotification(id)) return err;
    ++discarded_;
    return {};
  }
  // Hands out the wrapped transaction's own storage transaction, so work done through it bypasses
  // the counter.
  db::LLTx& LLTx() override { return tx_->LLTx(); }
  kxerr::Error Commit() override {
    // The hook runs while the wrapped transaction is still uncommitted, so it sees the discards
    // counted so far and can act ahead of the commit's outcome. It runs on every Commit call, even
    // one that then fails. The test for an empty hook is needed because calling an empty
    // std::function throws.
    if (before_commit_) before_commit_(*this);
    return tx_->Commit();
  }
  // Ends the transaction without running the hook.
  void Discard() override { tx_->Discard(); }

 private:
  std::unique_ptr<Tx> tx_;
  std::string name_;
  CommitHook before_commit_;
  int discarded_ = 0;
};

// The core's cleanup factory over newTx, every transaction watched with
// beforeCommit.
inline NewTxFunc WatchedCleanupTx(core::transaction::events::NewTxFunc newTx, CleanupTx::CommitHook beforeCommit) {
  // newTx is adapted once, here; the returned factory then calls the adapter for each transaction.
  return [inner = core::transaction::events::NotifyBackgroundNewTx(std::move(newTx)),
          beforeCommit = std::move(beforeCommit)](const kxctx::Context& ctx, std::string_view name,
                                                  bool writable) -> kx::Result<std::unique_ptr<Tx>> {
    auto tx = inner(ctx, name, writable);
    // A failed open passes its error on unwrapped, so the hook never runs for it.
    if (!tx) return tx;
    // beforeCommit is copied, not moved, since later transactions need it too. The name is copied
    // because a string_view doesn't keep its characters alive.
    return std::make_unique<CleanupTx>(std::move(*tx), std::string(name), beforeCommit);
  };
}

}  // namespace orvane::modules::notify::background::testing
