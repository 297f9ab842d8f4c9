// File reading of the sources, internal to platform/auth.
#pragma once

#include <string>

#include "util/kxerr/kxerr.h"

namespace orvane::auth::detail {

// The whole file; path errors ("open <path>: no such file or directory")
// that match kxos::ErrNotExist for a missing file.
kx::Result<std::string> ReadWhole(const std::string& path);

}  // namespace orvane::auth::detail
