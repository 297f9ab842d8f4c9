#include "platform/auth/files.h"

#include "util/kxfs/kxfs.h"

namespace orvane::auth::detail {

kx::Result<std::string> ReadWhole(const std::string& path) { return kxfs::ReadRegularFile(path); }

}  // namespace orvane::auth::detail
