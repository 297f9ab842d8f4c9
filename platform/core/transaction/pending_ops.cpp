// The operations of the interface whose engine parts are not built yet. Each
// answers with ErrOperationNotBuilt; before that they refuse what they will
// refuse once built, in the same order: reserved names and types first, then
// a read-only transaction for those that change state.
#include "platform/core/transaction/errors.h"
#include "platform/core/transaction/tx.h"

namespace orvane::core::transaction {

kx::Result<model::SubscriptionID> Tx::CreateSubscription(bool, bool) {
  if (kxerr::Error err = checkWritable("CreateSubscription")) return kx::Err(err);
  return kx::Err(notBuilt("CreateSubscription"));
}

kxerr::Error Tx::AckNotification(const model::NotificationID&) {
  if (kxerr::Error err = checkWritable("AckNotification")) return err;
  return notBuilt("AckNotification");
}

kxerr::Error Tx::AttachFilter(model::SubscriptionID, const model::NotificationFilterName&, model::NotificationFilterID) {
  if (kxerr::Error err = checkWritable("AttachFilter")) return err;
  return notBuilt("AttachFilter");
}

kxerr::Error Tx::ClearFilters(model::SubscriptionID) {
  if (kxerr::Error err = checkWritable("ClearFilters")) return err;
  return notBuilt("ClearFilters");
}

kxerr::Error Tx::DetachFilter(model::SubscriptionID, const model::NotificationFilterName&) {
  if (kxerr::Error err = checkWritable("DetachFilter")) return err;
  return notBuilt("DetachFilter");
}

kxerr::Error Tx::DiscardNotification(const model::NotificationID&) {
  if (kxerr::Error err = checkWritable("DiscardNotification")) return err;
  return notBuilt("DiscardNotification");
}

kx::Result<model::Notification> Tx::GetNotification(const model::NotificationID&) {
  return kx::Err(notBuilt("GetNotification"));
}

kx::Result<model::NotificationFilterID> Tx::CreateNotificationFilter(const Velmorin::QX::RTypes::NotificationFilter&) {
  if (kxerr::Error err = checkWritable("CreateNotificationFilter")) return kx::Err(err);
  return kx::Err(notBuilt("CreateNotificationFilter"));
}

}  // namespace orvane::core::transaction
