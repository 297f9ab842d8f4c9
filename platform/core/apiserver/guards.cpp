/*
 * Decides by plain comparisons whether a client's request touches something the server keeps for
 * itself, and whether an endpoint has the host:port form. Each check returns a nil error to let
 * the request pass, or a gRPC status error that quotes the offending value. The functions hold no
 * state and look nothing up, so the caller supplies the owned subscriptions, the resource's type
 * and whether the field has a value.
 */
#include "platform/core/apiserver/guards.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "util/kxfmt/kxfmt.h"
#include "util/kxgrpc/status.h"

namespace orvane::core::apiserver {

namespace {

// The slash is part of the prefix, so the bare key "internal" is not reserved.
constexpr std::string_view kInternalPrefix = "internal/";
constexpr std::string_view kFeatureKeysKey = "resourceAPIFeatures/keys";
constexpr std::string_view kWatchSubscriptionField = "watch/get-field/subscription";
constexpr std::string_view kLoopType = "ForLoop";
constexpr std::string_view kLoopSubscriptionField = "subscription";

// Accepts dot-separated labels of letters, digits and inner hyphens, up to 63 bytes each and 253
// in all. An IPv4 address passes as four labels of digits. Colons, slashes and underscores are
// refused, which keeps out scheme prefixes such as "unix:".
bool isHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = host.find('.', start);
    const std::string_view label =
        host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label) {
      // The cast is needed because isalnum is undefined for negative values, which a plain char
      // may hold.
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    // After a trailing dot, start equals the length, so the next label is empty and the name is
    // refused.
    start = dot + 1;
  }
}

// inet_pton needs a terminated string, hence the copy; it returns 1 only for a well-formed
// address, and the parsed bytes are dropped.
bool isIPv6(std::string_view addr) {
  unsigned char buf[16];
  return inet_pton(AF_INET6, std::string(addr).c_str(), buf) == 1;
}

bool isPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  // Checked before stoi, which would accept a sign or leading space, as in "+80".
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  // At most five digits remain, so the value is at most 99999 and stoi cannot throw.
  const int n = std::stoi(std::string(port));
  return n >= 1 && n <= 65535;
}

bool isHostPort(std::string_view endpoint) {
  // The last colon separates the port. For "::1:80" the host is then "::1", which fails as a host
  // name, so IPv6 needs its brackets.
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos || !isPort(endpoint.substr(colon + 1))) return false;
  const std::string_view host = endpoint.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    return isIPv6(host.substr(1, host.size() - 2));
  return isHostName(host);
}

}  // namespace

kxerr::Error checkNotServerSubscription(model::ResourceID sub,
                                        const std::vector<model::ResourceID>& owned) {
  // An unset identifier returns before the search, so it never matches an unset entry in the list.
  if (!sub.IsSet() || std::find(owned.begin(), owned.end(), sub) == owned.end()) return {};
  return kxgrpc::Statusf(grpc::StatusCode::PERMISSION_DENIED,
                         "subscription {} is owned by the server", kxfmt::Q{sub.String()});
}

// Has to accept every name that checkNotServerField can refuse; a name added there and not here
// would be missed by callers that ask this first.
bool mayBeServerField(std::string_view fieldName) {
  return fieldName == kWatchSubscriptionField || fieldName == kLoopSubscriptionField;
}

kxerr::Error checkNotServerField(std::string_view resourceTypeName, std::string_view fieldName,
                                 bool fieldHasValue, std::string_view fieldText) {
  // A loop's client may create the empty field for the controller to fill.
  const bool owned =
      fieldName == kWatchSubscriptionField ||
      (fieldName == kLoopSubscriptionField && resourceTypeName == kLoopType && fieldHasValue);
  if (!owned) return {};
  return kxgrpc::Statusf(grpc::StatusCode::PERMISSION_DENIED, "field {} is owned by the server",
                         kxfmt::Q{std::string(fieldText)});
}

bool isReservedKey(std::string_view key) {
  return key.starts_with(kInternalPrefix) || key == kFeatureKeysKey;
}

kxerr::Error checkNotReservedKey(std::string_view key) {
  if (!isReservedKey(key)) return {};
  return kxgrpc::Statusf(grpc::StatusCode::PERMISSION_DENIED, "key {} is reserved for the server",
                         kxfmt::Q{std::string(key)});
}

kxerr::Error checkNotServerController(std::string_view controllerType) {
  // Types are compared whole, so "get-fields" passes although "get-field" is reserved.
  if (std::find(kServerControllerTypes.begin(), kServerControllerTypes.end(), controllerType) ==
      kServerControllerTypes.end()) {
    return {};
  }
  return kxgrpc::Statusf(grpc::StatusCode::PERMISSION_DENIED,
                         "controller type {} is reserved for the server",
                         kxfmt::Q{std::string(controllerType)});
}

kxerr::Error checkEndpoint(std::string_view endpoint) {
  if (isHostPort(endpoint)) return {};
  return kxgrpc::Statusf(grpc::StatusCode::INVALID_ARGUMENT,
                         "endpoint {} is not a host:port address", kxfmt::Q{std::string(endpoint)});
}

}  // namespace orvane::core::apiserver
