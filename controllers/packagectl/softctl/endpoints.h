// The two kinds of endpoint a registry asks: an HTTP(S) base URL below which
// archives are fetched by name, and a local directory that holds them.
//
// Thread safety: an endpoint is read-only once built; its HTTP client is
// shared by every request and safe for concurrent use.
#pragma once

#include <memory>

#include "controllers/packagectl/cfg/config.h"
#include "controllers/packagectl/softctl/registry.h"
#include "util/kxafero/fs.h"
#include "util/kxarchive/kxarchive.h"
#include "util/kxnet/kxurl/kxurl.h"

namespace orvane::packagectl::softctl {

// Every unpacking gives the owner full access to each directory of the
// archive, so that what it unpacked can always be removed again.
inline const kxarchive::ExtractTarOptions patchDirPerms{0, 0700};

inline constexpr std::string_view kUnsupportedBinaryFormat =
    "package format is not supported by packageLoader controller";

// Checks the URL's form only: a host that does not resolve shows at the
// first request, so a site without name resolution still starts.
kx::Result<std::shared_ptr<packagesSource>> newURLEndpoint(
    std::shared_ptr<kxafero::BasePathFs> storage, const cfg::SoftwareEndpointURL& settings);
// The directory must exist.
kx::Result<std::shared_ptr<packagesSource>> newLocalEndpoint(
    std::shared_ptr<kxafero::BasePathFs> storage, const cfg::SoftwareEndpointFS& settings);

// The request URL of name below base: the base's path and the name joined
// and cleaned, the base's query kept; absent when the name would leave the
// base's path.
std::optional<kxnet::kxurl::URL> joinPackageURL(const kxnet::kxurl::URL& base,
                                                std::string_view name);

}  // namespace orvane::packagectl::softctl
