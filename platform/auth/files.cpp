#include "platform/auth/files.h"

#include "util/kxfs/kxfs.h"

namespace orvane::auth::detail {

kx::Result<std::string> ReadWhole(const std::string& path) { return kxfs::ReadRegularFile(path); }

std::string_view TrimLine(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace orvane::auth::detail
