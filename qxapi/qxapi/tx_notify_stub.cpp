// Placeholder definitions of the subscription and notification operations of
// Tx until tx_notify.cpp defines them; this file goes when that one comes.
#include "qxapi/qxapi/notification.h"
#include "qxapi/qxapi/tx.h"

namespace orvane::qxapi {

namespace {
[[noreturn]] void notBuilt(std::string_view op) {
  kxerr::Raise(kxerr::New(std::string(op) + " is not built yet"));
}
}  // namespace

ResourceID Tx::CreateSubscription(bool, bool) { notBuilt("CreateSubscription"); }
ResourceID Tx::CreateNotificationFilter(const NotificationFilter&) { notBuilt("CreateNotificationFilter"); }
void Tx::AttachFilter(ResourceID, const std::string&, ResourceID) { notBuilt("AttachFilter"); }
void Tx::DetachFilter(ResourceID, const std::string&) { notBuilt("DetachFilter"); }
void Tx::AckNotification(uint64_t, uint64_t) { notBuilt("AckNotification"); }

}  // namespace orvane::qxapi
