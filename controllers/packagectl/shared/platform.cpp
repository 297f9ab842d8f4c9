/*
 * Turns platform names into the spelling registries use. The preprocessor fixes the build's own
 * system and architecture, a small table translates them, and a name without an entry comes back
 * as it went in.
 */
#include "controllers/packagectl/shared/platform.h"

namespace orvane::packagectl::shared {
namespace {

// The platform's own lower-case names, as the build knows them.
constexpr std::string_view buildOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(_WIN32)
  return "windows";
#else
  // Any target not matched above takes this name too.
  return "linux";
#endif
}

constexpr std::string_view buildArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  // No table entry matches this, so ArchName returns it as it is.
  return "unknown";
#endif
}

// The transparent std::less<> lets find compare a string_view with the keys without building a
// temporary string.
std::string mapped(const std::map<std::string, std::string, std::less<>>& table,
                   std::string_view name) {
  if (auto it = table.find(name); it != table.end()) return it->second;
  return std::string(name);
}

}  // namespace

const std::map<std::string, std::string, std::less<>> osMapping = {{"darwin", "macosx"}};
const std::map<std::string, std::string, std::less<>> archMapping = {{"amd64", "x64"},
                                                                     {"arm64", "aarch64"}};

std::string MapOS(std::string_view name) { return mapped(osMapping, name); }
std::string MapArch(std::string_view name) { return mapped(archMapping, name); }
std::string OSName() { return MapOS(buildOS()); }
std::string ArchName() { return MapArch(buildArch()); }

}  // namespace orvane::packagectl::shared
