// The address forms of the storage's own HTTP endpoints: percent-escaping of
// a path segment and of form values, queries decoded into pairs and encoded
// back with sorted keys, and an endpoint with path elements appended.
// Stateless.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/kxerr/kxerr.h"
#include "util/kxnet/kxurl/kxurl.h"

namespace orvane::datactl::storagectl {

using queryPairs = std::vector<std::pair<std::string, std::string>>;

// One path segment: "/" becomes %2F, a blank %20.
std::string pathEscape(std::string_view s);
// A form value: a blank becomes "+".
std::string queryEscape(std::string_view s);
// "a=1&b=x+y" into its decoded pairs in order; a malformed escape fails.
kx::Result<queryPairs> parseQuery(std::string_view raw);
// Keys in sorted order (a key's values in their order), form-escaped.
std::string encodeQuery(queryPairs q);
// The endpoint with the elements appended to its path, joined by single
// slashes and cleaned; a trailing slash of the last element stays.
kxnet::kxurl::URL joinURLPath(kxnet::kxurl::URL endpoint, const std::vector<std::string>& elems);

}  // namespace orvane::datactl::storagectl
