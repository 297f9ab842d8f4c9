/*
 * Carries one transaction's notifications from resource changes to the subscribers' queues.
 * generateForChange asks the registry which subscriptions match a change and appends the
 * notifications made to notifications_generated_, which the later steps all walk. Flush writes
 * that list through tx_, then OnCommit or OnDiscard settles its event numbers with the reader.
 * AckNotification does not use the list and works directly on stored records.
 */
#include "platform/modules/notify/notify_control.h"

namespace orvane::modules::notify {

kxerr::Error NotifyControl::generateForChange(const kxctx::Context& ctx, model::ResourceChangeSummary& summary,
                                              const std::function<model::ResourceChangeSummary::FieldChangesMap()>& fieldChanges) {
  auto [entries, trackFields] = registry_.GetSubscriptionsFor(summary);
  if (entries.empty()) return {};
  // Field changes are costly to gather; only a filter that asks for them
  // makes the control collect them.
  if (trackFields) summary.FieldChanges = fieldChanges();
  // Tested only after FieldChanges is filled, so that the check sees the complete summary.
  if (!summary.HasChanges()) return {};
  if (summary.HasOnlyFieldChanges() && !trackFields) return {};
  auto made = registry_.GenerateNotifications(ctx, summary, entries);
  if (!made) return made.error();
  // Appending may reallocate the vector, so references into NotificationsGenerated() do not
  // survive a later call.
  for (auto& n : *made) notifications_generated_.push_back(std::move(n));
  return {};
}

kx::Result<model::Notification> NotifyControl::AckNotification(db::LLTx& tx, const model::NotificationID& id) {
  model::Notification n;
  const model::NotificationKey key(id);
  if (auto err = tx.GetValue(key, [&](db::ByteView v) { return n.UnmarshalBinary(v); })) return kx::Err(err);
  // Reached only once the record was found and decoded; one that fails to decode stays in the
  // queue.
  if (auto err = tx.Delete(key)) return kx::Err(err);
  return n;
}

kxerr::Error NotifyControl::Flush() {
  for (const auto& n : notifications_generated_) {
    if (auto err = tx_.SetValue(n.ID().Key(), n)) return err;
  }
  return {};
}

void NotifyControl::OnCommit() {
  for (const auto& n : notifications_generated_) {
    // Settling must wait for the storage commit: until then the number holds Floor() down, so no
    // read moves a queue's start past a notification still to appear. With 7 in flight and next_
    // at 10, Floor() gives 7; once settled, 10.
    reader_.Starts().Settle(n.ID().EventID());
    reader_.ReportNewNotification(n.ID().SubscriptionID());
  }
}

void NotifyControl::OnDiscard() {
  // Discarded numbers must be settled too, or the lowest would hold Floor() down and keep later
  // reads from advancing the queue starts past it.
  for (const auto& n : notifications_generated_) reader_.Starts().Settle(n.ID().EventID());
}

void NotifyControl::UpdateCommitReport(model::logfield::Section& report) const {
  if (notifications_generated_.empty()) return;
  // The report keys of the events, in report order; GenericOTWSet has none.
  using E = model::ResourceEvents;
  static constexpr std::pair<const char*, bool E::*> kEvents[] = {
      {"resourceCreated", &E::ResourceCreated},   {"resourceDeleted", &E::ResourceDeleted},
      {"resourceReady", &E::ResourceReady},       {"resourceDuplicate", &E::ResourceDuplicate},
      {"resourceError", &E::ResourceError},       {"inputsLocked", &E::InputsLocked},
      {"outputsLocked", &E::OutputsLocked},       {"fieldCreated", &E::FieldCreated},
      {"fieldGotError", &E::FieldGotError},       {"inputResolved", &E::InputSet},
      {"allInputsResolved", &E::AllInputsSet},    {"outputResolved", &E::OutputSet},
      {"allOutputsResolved", &E::AllOutputsSet},  {"dynamicChanged", &E::DynamicChanged},
  };
  auto list = model::logfield::NewSection();
  for (const auto& n : notifications_generated_) {
    auto item = model::logfield::NewSection();
    item->AddString("subscriptionID", n.ID().SubscriptionID().String());
    item->AddString("resourceID", n.Summary()->ResourceID.String());
    item->AddString("filterID", n.FilterID().String());
    item->AddBool("isBlocking", n.IsBlocking());
    for (const auto& [key, event] : kEvents) {
      // Only events that are set get a key, so an absent key means false.
      if ((*n.Summary()).*event) item->AddBool(key, true);
    }
    list->AddArrayItem(item);
  }
  report.AddArray("NotificationsGenerated", list);
}

}  // namespace orvane::modules::notify
