/*
 * Masks a URL by parsing it and replacing the user information and the query in a copy, which is
 * then written out again.
 */
#include "controllers/shared/ctlconfig/mask.h"

#include "util/kxnet/kxurl/kxurl.h"

namespace orvane::ctlconfig {

std::string MaskedURL(std::string_view raw) {
  if (raw.empty()) return std::string();
  auto u = kxnet::kxurl::Parse(raw);
  if (!u) return std::string(kSecretMask);
  // An empty query marked by force_query is masked too.
  if (!u->user && u->raw_query.empty() && !u->force_query) return std::string(raw);
  kxnet::kxurl::URL shown = *u;
  if (shown.user) shown.user = kxnet::kxurl::UserInfo{std::string(kSecretMask), "", false};
  if (!shown.raw_query.empty() || shown.force_query) {
    shown.raw_query = std::string(kSecretMask);
    shown.force_query = false;
  }
  return shown.String();
}

}  // namespace orvane::ctlconfig
