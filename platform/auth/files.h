// File reading of the sources, internal to platform/auth.
#pragma once

#include <string>
#include <string_view>

#include "util/kxerr/kxerr.h"

namespace orvane::auth::detail {

// The whole file; path errors ("open <path>: no such file or directory")
// that match kxos::ErrNotExist for a missing file.
kx::Result<std::string> ReadWhole(const std::string& path);

// A line of a credentials file as its sources read it: without the spaces,
// tabs and line ends around it (the "\n" of echo or an editor, a "\r\n").
std::string_view TrimLine(std::string_view line);

}  // namespace orvane::auth::detail
