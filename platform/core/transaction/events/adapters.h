// The engine as the modules that drive it after a commit see it: the event
// processor's transaction and its two factories, the cache cleanup's and the
// notification queue cleanup's transactions and factories, and the
// registration callback through which every writable commit hands its record
// to the processor. The core wires these
// once at start; tests wire them themselves.
//
// Thread safety: the factories may be called from any thread at once; each
// adapted transaction is used by one thread, as the engine transaction is.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/transaction/events/process.h"
#include "platform/core/transaction/settings.h"
#include "platform/core/transaction/tx.h"
#include "platform/db/storage.h"
#include "platform/modules/cachecleanup/cachecleanup.h"
#include "platform/modules/notify/background/controller.h"
#include "platform/modules/sysevent/processor.h"
#include "util/kxctx/kxctx.h"

namespace orvane::core::transaction::events {

// The core's transaction factory.
using NewTxFunc = std::function<kx::Result<std::unique_ptr<Tx>>(const kxctx::Context& ctx, interfaces::itx::TxOptions options)>;

// An engine transaction under the event processor's view; it owns the
// transaction.
class SyseventTx final : public modules::sysevent::Tx {
 public:
  explicit SyseventTx(std::unique_ptr<transaction::Tx> tx) : tx_(std::move(tx)) {}
  [[nodiscard]] kxerr::Error Commit() override { return tx_->Commit(); }
  void Discard() override { tx_->Discard(); }
  std::string Name() const override { return tx_->Name(); }
  [[nodiscard]] kxerr::Error ProcessSystemEvent(const model::TxEventId& eventID,
                                                const model::SystemEventInfo& eventInfo) override {
    return events::ProcessSystemEvent(*tx_, eventID, eventInfo);
  }

 private:
  std::unique_ptr<transaction::Tx> tx_;
};

// Event transactions are opened with formatted errors off.
modules::sysevent::NewTxFunc SyseventNewTx(NewTxFunc newTx);
// Storage transactions of the database. REQUIRES: the database outlives
// the processor.
modules::sysevent::NewLLTxFunc SyseventNewLLTx(db::LLDb& database);
// The cleanup opens its transactions with formatted errors on.
modules::cachecleanup::NewTxFunc CacheCleanupNewTx(NewTxFunc newTx);
// The notification queue cleanup opens its transactions with formatted
// errors off.
modules::notify::background::NewTxFunc NotifyBackgroundNewTx(NewTxFunc newTx);
// The processor's RegisterTransaction as the engine's registration callback.
// REQUIRES: the processor outlives every transaction opened with settings
// that carry the callback.
RegisterTxFunc RegistrationCallback(modules::sysevent::EventProcessor& processor);

}  // namespace orvane::core::transaction::events
