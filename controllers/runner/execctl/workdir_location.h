// Where a working directory lies below the storage root. Its location is
// written by clients into the "WorkingDirectory/<storage>" value, and the
// runner lists, prunes and fills every file there, so a location that could
// name the root itself or anything outside it must be refused before a
// single file is touched.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "util/kxerr/kxerr.h"

namespace orvane::runner::execctl {

// nil for a relative location that stays strictly below the root; otherwise
// a permanent error naming the location. The location is never rewritten:
// what is recorded is what was checked.
[[nodiscard]] kxerr::Error CheckWorkdirLocation(std::string_view location);

// root joined with location. REQUIRES: CheckWorkdirLocation(location) passed.
std::string WorkdirPath(std::string_view root, std::string_view location);

}  // namespace orvane::runner::execctl
