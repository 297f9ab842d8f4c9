// The entry of the notification loop and the body of its give-up
// transaction, which uses the resource operations of Tx.
#include "qxapi/qxapi/client.h"
#include "qxapi/qxapi/notify_loop.h"
#include "qxapi/qxapi/tx.h"

namespace orvane::qxapi {

namespace detail {

kxerr::Error failResourceAction(Tx& tx, const Notification& n, const std::string& message) {
  auto exists = tx.ResourceExists(n.ResourceID);
  if (!exists) return exists.error();
  tx.AckNotification(n.SubscriptionID, n.EventID);
  // A resource that is gone has nothing to mark: only the acknowledgement
  // is committed.
  if (!*exists) return {};
  tx.LockInputs(n.ResourceID);
  tx.LockOutputs(n.ResourceID);
  auto errRID = tx.CreateError(message);
  if (!errRID) return errRID.error();
  tx.SetResourceError(n.ResourceID, *errRID);
  return {};
}

}  // namespace detail

std::function<kxerr::Error()> Qx::ListenForNotificationsSimple(const kxctx::Context& ctx,
                                                               NotificationsLoopConfig cfg) {
  return detail::listenForNotifications(*this, ctx, std::move(cfg), detail::failResourceAction);
}

}  // namespace orvane::qxapi
