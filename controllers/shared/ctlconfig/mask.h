// How a written-out configuration shows its secrets: a set secret as "***",
// so that a printed or logged configuration tells that one is given without
// giving it away.
#pragma once

#include <string>
#include <string_view>

namespace orvane::ctlconfig {

inline constexpr std::string_view kSecretMask = "***";

// An empty secret stays empty (nothing is set), any other becomes "***".
inline std::string MaskedSecret(std::string_view secret) {
  return secret.empty() ? std::string() : std::string(kSecretMask);
}

// A URL with its user information and its query, where credentials and
// access tokens travel, as "***"; a URL without either is kept as written.
// A text that is no URL shows nothing of itself: it may be all secret.
std::string MaskedURL(std::string_view raw);

}  // namespace orvane::ctlconfig
