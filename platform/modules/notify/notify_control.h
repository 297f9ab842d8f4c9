// The notification control of one engine transaction: the engine's road into
// the notification queues. During the commit's post-processing the engine
// hands it the transaction's resource changes; the control turns them into
// notifications through the subscription registry, writes them into the
// subscribers' queues (table 0x7001) when the storage transaction flushes,
// and wakes the subscribers' long polls once the storage commit succeeded.
//
// Thread safety: belongs to one transaction and is used by its thread.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "platform/db/storage.h"
#include "platform/model/ids.h"
#include "platform/model/logfield/logfield.h"
#include "platform/model/notifications.h"
#include "platform/modules/notify/notifyread/reader.h"
#include "platform/modules/notify/notifyread/registry.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"

namespace orvane::modules::notify {

class NotifyControl final : public db::TxHook {
 public:
  // REQUIRES: tx, registry and reader outlive the control.
  NotifyControl(db::LLTx& tx, notifyread::Registry& registry, notifyread::Reader& reader)
      : tx_(tx), registry_(registry), reader_(reader) {}

  // Makes the notifications of every change, under the registry's shared
  // lock, and appends them to NotificationsGenerated(). Change must offer
  // CanProduceNotifications(), CreateChangeSummary() (without field changes)
  // and FieldChanges(); Changes maps resource identifiers to pointers to
  // them. On an error the notifications made so far stay in the list.
  template <class Changes>
  [[nodiscard]] kxerr::Error GenerateNotifications(const kxctx::Context& ctx, const Changes& changes) {
    std::shared_lock lk(registry_);
    for (const auto& [id, change] : changes) {
      if (!change->CanProduceNotifications()) continue;
      auto summary = change->CreateChangeSummary();
      if (auto err = generateForChange(ctx, summary, [&c = change] { return c->FieldChanges(); })) return err;
    }
    return {};
  }

  // Every notification made by this control, in the order made. The engine
  // binds blocking ones to their events here before Flush writes them.
  std::vector<model::Notification>& NotificationsGenerated() { return notifications_generated_; }

  // Reads and deletes the stored notification id in tx: a missing key fails
  // with the storage layer's not-found error. The notification comes back
  // without payload. A notification made in the same transaction is not
  // stored yet.
  static kx::Result<model::Notification> AckNotification(db::LLTx& tx, const model::NotificationID& id);

  // Writes every generated notification into its queue; the first error is
  // returned and fails the storage commit.
  [[nodiscard]] kxerr::Error Flush() override;
  // Wakes the long polls of the subscriptions notified; the numbers of the
  // notifications are no longer in flight.
  void OnCommit() override;
  void OnDiscard() override;

  // Adds the list "NotificationsGenerated" to report, one object per
  // notification in the order made; nothing when none was made.
  void UpdateCommitReport(model::logfield::Section& report) const;

 private:
  [[nodiscard]] kxerr::Error generateForChange(const kxctx::Context& ctx, model::ResourceChangeSummary& summary,
                                               const std::function<model::ResourceChangeSummary::FieldChangesMap()>& fieldChanges);

  db::LLTx& tx_;
  notifyread::Registry& registry_;
  notifyread::Reader& reader_;
  std::vector<model::Notification> notifications_generated_;
};

}  // namespace orvane::modules::notify
