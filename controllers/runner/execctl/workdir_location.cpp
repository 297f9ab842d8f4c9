/*
 * Checks a location by its text alone, without touching the disk, and joins an accepted one to the
 * root.
 */
#include "controllers/runner/execctl/workdir_location.h"

#include <filesystem>

#include "qxapi/qxapi/errors.h"

namespace orvane::runner::execctl {

kxerr::Error CheckWorkdirLocation(std::string_view location) {
  auto refuse = [&](std::string_view why) {
    return qxapi::NewPermanentError(kxerr::Newf("working directory location {:?} {}", location, why));
  };
  const std::filesystem::path p(location);
  // Joining an absolute path would discard the root altogether.
  if (p.is_absolute() || location.starts_with('/')) return refuse("must be relative to the storage root");
  const std::filesystem::path clean = p.lexically_normal();
  const std::string text = clean.generic_string();
  // Caught after normalising, so "a/.." is refused as well: it reduces to ".".
  if (text.empty() || text == "." || text == "./") return refuse("names the storage root itself");
  // Any ".." that survives normalisation climbs above the root.
  for (const auto& part : clean) {
    // "a/../../b" reduces to "../b" and is refused; "a/../b" reduces to "b" and passes.
    if (part == "..") return refuse("climbs above the storage root");
  }
  return {};
}

std::string WorkdirPath(std::string_view root, std::string_view location) {
  return (std::filesystem::path(root) / std::filesystem::path(location)).lexically_normal().string();
}

}  // namespace orvane::runner::execctl
