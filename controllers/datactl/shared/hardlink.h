// Hard links in place of data copies between file-system storages: the mode
// of a storage decides whether a copy may, must or must not be a link. A
// warning outcome tells the caller to fall back to copying the data.
//
// Thread safety: stateless; the files are the caller's.
#pragma once

#include <string_view>

#include "controllers/datactl/cfg/storage.h"
#include "util/kxerr/kxerr.h"

namespace orvane::datactl::shared {

struct HardlinkResult {
  bool linked = false;
  // The failure is only a reason to copy instead; the copy may go on.
  bool warning = false;
  kxerr::Error err;
};

// "never": nothing done. "auto": AutoHardlink. "force": ForceHardlink. Any
// other mode: "unsupported hardlink mode".
HardlinkResult TryHardlink(const cfg::HardlinkMode& mode, std::string_view src,
                           std::string_view dst);

// Links dst to src (replacing dst) when both lie on one file system; paths on
// different file systems are not linked and give no warning. Once a link was
// tried the result is always a warning, carrying the link's error if any. A
// failure to compare the file systems is the error, without a warning.
HardlinkResult AutoHardlink(std::string_view src, std::string_view dst);

// As AutoHardlink, but different file systems are an error and a failed link
// is never a warning.
HardlinkResult ForceHardlink(std::string_view src, std::string_view dst);

}  // namespace orvane::datactl::shared
