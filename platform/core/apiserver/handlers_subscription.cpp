// Subscriptions, filters and notification acknowledgement.
// Not served yet: each answers as a kind without a handler does.
#include "platform/core/apiserver/handlers.h"

namespace orvane::core::apiserver {

ORVANE_TX_HANDLER_STUB(subscription_create, SubscriptionCreate, handleSubscriptionCreate)
ORVANE_TX_HANDLER_STUB(subscription_attach_filter, SubscriptionAttachFilter, handleSubscriptionAttachFilter)
ORVANE_TX_HANDLER_STUB(subscription_detach_filter, SubscriptionDetachFilter, handleSubscriptionDetachFilter)
ORVANE_TX_HANDLER_STUB(subscription_create_filter, SubscriptionCreateFilter, handleSubscriptionCreateFilter)
ORVANE_TX_HANDLER_STUB(notification_ack, NotificationAck, handleNotificationAck)
ORVANE_TX_HANDLER_STUB(notification_discard, NotificationDiscard, handleNotificationDiscard)

}  // namespace orvane::core::apiserver
