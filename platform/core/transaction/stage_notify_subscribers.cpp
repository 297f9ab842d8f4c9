// The last stage of the commit's post-processing, which turns the working
// set into notifications.
#include <memory>
#include <utility>
#include <vector>

#include "platform/core/transaction/tx.h"
#include "platform/modules/notify/module.h"
#include "platform/modules/notify/subscription_ops.h"

namespace orvane::core::transaction {

namespace notify = modules::notify;

namespace {

// What the notification control asks of one resource change.
class NotifyChange {
 public:
  explicit NotifyChange(ResourceStateChange& rc) : rc_(rc) {}
  bool CanProduceNotifications() const { return rc_.CanProduceNotifications(); }
  model::ResourceChangeSummary CreateChangeSummary() const { return rc_.CreateChangeSummary(); }
  model::ResourceChangeSummary::FieldChangesMap FieldChanges() const {
    return rc_.FieldChangeSummaries();
  }

 private:
  ResourceStateChange& rc_;
};

}  // namespace

kxerr::Error Tx::postNotifySubscribers() {
  // A server without notifications has nobody to tell.
  if (!notify_control_) return {};
  logger_.Debug("sending platform notifications");
  std::vector<NotifyChange> views;
  views.reserve(resource_state_changes_.size());
  std::vector<std::pair<model::ResourceID, const NotifyChange*>> changes;
  changes.reserve(resource_state_changes_.size());
  for (auto& [id, rc] : resource_state_changes_) {
    if (!rc->CanProduceNotifications()) continue;
    views.emplace_back(*rc);
    changes.emplace_back(id, &views.back());
  }
  // Only a notification reads the span's context: a transaction that
  // changed nothing (most event transactions) starts none.
  if (!changes.empty()) {
    ProducerSpan span = startProducerSpan("generateNotifications", "Notif");
    if (kxerr::Error err = notify_control_->GenerateNotifications(span.Context(), changes)) {
      return kxerr::Wrap(err, "cannot notify subscribers");
    }
  }
  notify::RegisterNotifications(
      notify_control_->NotificationsGenerated(), [this](const model::Notification& n) {
        const model::ResourceChangeSummary& summary = *n.Summary();
        return fireEvent(std::make_shared<model::SystemEventWaitForNotification>(
            static_cast<const model::ResourceEvents&>(summary), summary.ResourceID, n.ID()));
      });
  return {};
}

}  // namespace orvane::core::transaction
