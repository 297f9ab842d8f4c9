// The notification module's views of an engine transaction: the driver
// through which the subscription bookkeeping and the restore read resources
// and fields, and the read transaction of the notification reader. The core
// hands the module a reader factory built on NewNotifyReadTx and bootstraps
// the module with a NotifyTxView of its bootstrap transaction.
//
// Thread safety: a view is used by the thread that owns its transaction.
#pragma once

#include <memory>

#include "platform/core/transaction/tx.h"
#include "platform/modules/notify/notifyread/reader.h"
#include "platform/modules/notify/subs_controller.h"

namespace orvane::core::transaction {

class NotifyTxView final : public modules::notify::Driver,
                           public modules::notify::notifyread::ReadTx {
 public:
  // REQUIRES: tx outlives the view.
  explicit NotifyTxView(Tx& tx) : tx_(tx) {}

  // Without resolving duplicates.
  kx::Result<model::ResourceInfo> GetResourceInfo(model::ResourceID id) override;
  kx::Result<model::FieldInfo> GetFieldInfo(const model::FieldID& id) override { return tx_.GetFieldInfo(id); }
  kx::Result<std::vector<model::FieldInfo>> GetFields(model::ResourceID id) override { return tx_.GetFields(id); }
  // A listing that cannot start hands its error to yield once.
  void ListResourcesByType(const model::ResourceType& type, const ResourceInfoYield& yield) override;
  db::LLTx& LLTx() override { return tx_.LLTx(); }
  void Discard() override { tx_.Discard(); }

 private:
  Tx& tx_;
};

// The reader's transaction over tx, which it owns.
std::unique_ptr<modules::notify::notifyread::ReadTx> NewNotifyReadTx(std::unique_ptr<Tx> tx);

}  // namespace orvane::core::transaction
