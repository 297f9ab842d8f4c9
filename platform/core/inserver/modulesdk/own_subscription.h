// Which subscription an in-server controller made for one resource it
// serves (a watcher's watch subscription, a loop's own). The controller
// records it in that resource's metadata in the transaction that creates
// the subscription, under a key that clients cannot write; before it
// listens to the subscription that a field of the resource names (when it
// serves the resource and when it restores its listeners), it checks the
// record. A field that a client pointed at any other subscription (a
// controller's, another resource's, a client's own) so never gets a
// server listener, which would take that subscription's notifications and
// evict its reader.
//
// Thread safety: the functions work in the caller's transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/interfaces/itx/itx.h"
#include "platform/model/ids.h"
#include "util/kxerr/kxerr.h"

namespace orvane::core::inserver::modulesdk {

// Records sub as the subscription made for owner, under key.
// REQUIRES: key begins with "internal/", the prefix the API refuses to
// clients.
[[nodiscard]] kxerr::Error RecordOwnSubscription(interfaces::itx::Tx& tx,
                                                 std::string_view key, model::ResourceID owner,
                                                 model::SubscriptionID sub);

// The subscription recorded under key for owner; none when none is.
// Errors are the metadata read's.
kx::Result<std::optional<model::SubscriptionID>> RecordedOwnSubscription(
    interfaces::itx::Tx& tx, std::string_view key, model::ResourceID owner);

// Whether sub is the subscription recorded under key for owner; false when
// none is recorded. Errors are the metadata read's.
kx::Result<bool> IsOwnSubscription(interfaces::itx::Tx& tx, std::string_view key,
                                   model::ResourceID owner, model::SubscriptionID sub);

// The report on a resource whose field names a subscription that was not
// made for it: "subscription %q was not made for resource %q".
std::string NotOwnSubscriptionMessage(model::SubscriptionID sub, model::ResourceID owner);

}  // namespace orvane::core::inserver::modulesdk
