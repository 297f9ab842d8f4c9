// What the API leaves to the server alone: the subscriptions of the queue
// cleanup and of the in-server controllers, the fields that point the
// in-server controllers at the subscriptions they made, the keys under which the server keeps its
// own records in key-value stores, and the controller types of the in-server controllers; and the
// form of endpoint through which the routing proxy may reach a controller. A client that could
// change these could stop the server's own work, or drop or take over what belongs to other
// controllers.
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "platform/model/ids.h"
#include "util/kxerr/kxerr.h"

namespace orvane::core::apiserver {

// The controllers that the core itself runs and registers.
inline constexpr std::array<std::string_view, 3> kServerControllerTypes = {"get-field", "for-loop",
                                                                           "context-resolver"};

// PermissionDenied "subscription %q is owned by the server" when sub is one
// of the server's own (an unset entry protects nothing).
[[nodiscard]] kxerr::Error checkNotServerSubscription(model::ResourceID sub,
                                                      const std::vector<model::ResourceID>& owned);

// PermissionDenied "field %q is owned by the server" for a field through
// which an in-server controller finds the subscription it made for a
// resource: "watch/get-field/subscription" on any resource, and a
// "ForLoop" resource's "subscription" once it holds one. A client that
// pointed one elsewhere would have the server listen to a subscription
// that is not the resource's. fieldText names the field in the answer.
[[nodiscard]] kxerr::Error checkNotServerField(std::string_view resourceTypeName,
                                               std::string_view fieldName, bool fieldHasValue,
                                               std::string_view fieldText);
// Whether a field of that name may be owned by the server; only those need
// the resource's type and the field's value for checkNotServerField.
bool mayBeServerField(std::string_view fieldName);

// Keys under "internal/" (leases) and "resourceAPIFeatures/keys" (the list
// by which a controller's features are cleared).
bool isReservedKey(std::string_view key);
// PermissionDenied "key %q is reserved for the server" for a reserved key.
[[nodiscard]] kxerr::Error checkNotReservedKey(std::string_view key);

// PermissionDenied "controller type %q is reserved for the server" for the
// type of an in-server controller.
[[nodiscard]] kxerr::Error checkNotServerController(std::string_view controllerType);

// InvalidArgument "endpoint %q is not a host:port address" unless endpoint is
// a host name, an IPv4 address or a bracketed IPv6 address, a colon and a
// port from 1 to 65535. Nothing is resolved.
[[nodiscard]] kxerr::Error checkEndpoint(std::string_view endpoint);

}  // namespace orvane::core::apiserver
