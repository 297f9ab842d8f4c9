// The engine transaction's subscription, filter and notification operations,
// written over the transaction interface so that the engine's own methods
// only check their preconditions (read-only, notifications enabled) and call
// these. Subscriptions and filters are resources like any other: created,
// changed and removed inside ordinary transactions; the bookkeeping keeps the
// registry in step when those commit.
//
// Thread safety: run on the thread that owns the transaction.
#pragma once

#include <functional>
#include <vector>

#include "platform/db/codec.h"
#include "platform/interfaces/itx/itx.h"
#include "platform/model/ids.h"
#include "platform/model/notifications.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"

namespace orvane::modules::notify {

// The engine's refusals of one operation (a read-only transaction, the
// module off), checked before anything is changed; a refusal is wrapped in
// the operation's context like any other failure.
using Precondition = std::function<kxerr::Error()>;

// A subscription resource (Service with gc, else Root) whose "settings"
// field references a settings value of its own: the settings carry a fresh
// random number, so that equal flags never share one value. On a failure to
// assign the field the identifier returned is unset. Context "cannot create
// subscription".
kx::Result<model::SubscriptionID> CreateSubscription(interfaces::itx::Tx& tx, const Precondition& check,
                                                     model::SubscriptionOptions options);

// The value resource of the encoded API filter message (equal messages are
// one resource). The message is not validated here. Context "cannot create
// notification filter".
kx::Result<model::NotificationFilterID> CreateNotificationFilter(interfaces::itx::Tx& tx,
                                                                 const Precondition& check,
                                                                 const db::Bytes& message);

// The Dynamic field "filter/"+name of sub referencing the filter; a
// by-identifier filter touches its resource (a filter of no resource
// touches nothing). Context "cannot attach filter
// %q (%s) to subscription %q".
[[nodiscard]] kxerr::Error AttachFilter(interfaces::itx::Tx& tx, const Precondition& check,
                                        model::SubscriptionID sub, const model::NotificationFilterName& name,
                                        model::NotificationFilterID filter);
// Deletes the field "filter/"+name. Context "cannot detach filter %q from
// subscription %q".
[[nodiscard]] kxerr::Error DetachFilter(interfaces::itx::Tx& tx, const Precondition& check,
                                        model::SubscriptionID sub, const model::NotificationFilterName& name);
// Detaches every "filter/" field of sub, in field order. Context "cannot
// clear subscription %q filters".
[[nodiscard]] kxerr::Error ClearFilters(interfaces::itx::Tx& tx, const Precondition& check,
                                        model::SubscriptionID sub);

// Deletes the stored notification id ("notification acknowledged" or, with
// discard, "notification discarded"). Returns the system event it is bound
// to (unset when none), which the engine records as handled so that the
// events waiting for it may run. A missing notification fails with the
// storage layer's not-found error. Context "cannot ack notification %q" or
// "cannot discard notification %q".
kx::Result<model::TxEventId> AckNotification(interfaces::itx::Tx& tx, const Precondition& check,
                                             const kxlog::Logger& logger, const model::NotificationID& id,
                                             bool discard);

// Fires a WaitForNotification event for a blocking notification and returns
// the fired event's identifier.
using FireWaitForNotification = std::function<model::TxEventId(const model::Notification&)>;

// Binds every blocking notification to a WaitForNotification event, in list
// order; non-blocking ones are left alone. A notification already bound
// stops the process ("can't bind notification to several system events").
void RegisterNotifications(std::vector<model::Notification>& notifications, const FireWaitForNotification& fire);

}  // namespace orvane::modules::notify
