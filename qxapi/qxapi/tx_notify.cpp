// The subscription, filter and acknowledgement operations of Tx, and the
// two calls of Qx that serve notification handlers: reading a batch of a
// subscription's notifications and acknowledging one in a transaction of its
// own.
#include <vector>

#include "qxapi/qxapi/client.h"
#include "qxapi/qxapi/conn.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/tx_ops.h"
#include "qxapi/qxapi/wire.h"
#include "util/kxgrpc/status.h"

namespace orvane::qxapi {

namespace api = qxapiproto::api;

ResourceID Tx::CreateSubscription(SubscriptionOptions options) {
  ClientMessage req;
  auto* c = req.mutable_subscription_create();
  c->set_blocking(options.blocking);
  c->set_gc(options.gc);
  return detail::queueCreate(
      *this, false, std::move(req), [](ClientMessage& r, uint64_t id) { r.mutable_subscription_create()->set_id(id); },
      [](const ServerMessage& m) { return m.subscription_create().subscription_id(); });
}

ResourceID Tx::CreateNotificationFilter(const NotificationFilter& filterSettings) {
  ClientMessage req;
  *req.mutable_subscription_create_filter()->mutable_filter() = notificationFilterToAPI(filterSettings);
  return detail::queueCreate(
      *this, false, std::move(req), [](ClientMessage& r, uint64_t id) { r.mutable_subscription_create_filter()->set_id(id); },
      [](const ServerMessage& m) { return m.subscription_create_filter().filter_id(); });
}

void Tx::AttachFilter(ResourceID subscriptionID, const std::string& filterName, ResourceID filterID) {
  ClientMessage req;
  auto* a = req.mutable_subscription_attach_filter();
  a->set_subscription_id(subscriptionID.Uint64());
  a->set_filter_name(filterName);
  a->set_filter_id(filterID.Uint64());
  sendWithSettable(std::move(req), nullptr);
}

void Tx::DetachFilter(ResourceID subscriptionID, const std::string& filterName) {
  ClientMessage req;
  auto* d = req.mutable_subscription_detach_filter();
  d->set_subscription_id(subscriptionID.Uint64());
  d->set_filter_name(filterName);
  sendWithSettable(std::move(req), nullptr);
}

void Tx::AckNotification(uint64_t subscriptionID, uint64_t eventID) {
  ClientMessage req;
  auto* a = req.mutable_notification_ack();
  a->set_subscription_id(subscriptionID);
  a->set_event_id(eventID);
  sendWithSettable(std::move(req), nullptr);
}

kx::Result<std::vector<Notification>> Qx::NotificationsGet(const kxctx::Context& ctx, uint64_t subscriptionID,
                                                           int maxCount) {
  api::NotificationAPI::Get::Request req;
  req.set_subscription(subscriptionID);
  req.set_max_notifications(static_cast<uint32_t>(maxCount));
  api::NotificationAPI::Get::Response resp;
  // A read, but an unreachable core is not retryable here: the notification
  // loop would count every failed read against the last notification it
  // handled, and a controller that lost its core is meant to end.
  kxerr::Error err = detail::waitingUnary(*conn_, ctx, &api::Platform::Stub::NotificationsGet,
                                          &api::Platform::Stub::AsyncNotificationsGet, req, &resp);
  if (err) {
    if (kxgrpc::Code(err) == grpc::StatusCode::NOT_FOUND) {
      err = ErrSubcriptionDoesNotExist;
    } else if (kxgrpc::IsCanceled(err) && ctx.Done()) {
      logger_.Debug("get notifications request was canceneled", kxlog::Err(err));
      err = ctx.Err();
    } else {
      err = kxerr::Wrapf(err, "cannot get notifications of subscription '0x{:X}'", subscriptionID);
      logger_.Error("get notifications", kxlog::Err(err));
    }
    mixinContextError(&err);
    return kx::Err(err);
  }
  return notificationsFromAPI(resp.notifications());
}

kxerr::Error Qx::AckNotification(const kxctx::Context& ctx, const Notification& n, const std::string& txName) {
  auto number = TxAction(ctx, 0, {.name = txName, .writable = true}, [&n](Tx& tx, int) {
    tx.AckNotification(n.SubscriptionID, n.EventID);
    return kxerr::Error();
  });
  // The caller asked for the acknowledgement only, not the number.
  return number ? kxerr::Error() : number.error();
}

}  // namespace orvane::qxapi
