#include "controllers/datactl/shared/hardlink.h"

#include <string>

#include "util/kxfs/kxfs.h"
#include "util/kxos/kxos.h"

namespace orvane::datactl::shared {
namespace {

// A refused link is the commonest surprise here: the kernel's hard-link
// protection asks for write access to the source, which a reader of a storage
// often lacks. The note says so; the error still matches the link's own.
kxerr::Error link(std::string_view src, std::string_view dst) {
  kxerr::Error err = kxfs::ForceLink(src, dst);
  if (!err || !kxerr::Is(err, kxos::ErrPermission)) return err;
  return kxerr::WithMessage(
      err, std::string(err.Text()) +
               ". Note, that to use hardlinks instead of real data copy, OS requires caller to "
               "have WRITE access to SRC file");
}

}  // namespace

HardlinkResult TryHardlink(const cfg::HardlinkMode& mode, std::string_view src,
                           std::string_view dst) {
  if (mode.IsNever()) return {};
  if (mode.IsAuto()) return AutoHardlink(src, dst);
  if (mode.IsForced()) return ForceHardlink(src, dst);
  return {.err = kxerr::New("unsupported hardlink mode")};
}

HardlinkResult AutoHardlink(std::string_view src, std::string_view dst) {
  auto same = kxfs::IsSameFS(src, dst, true);
  if (!same) return {.err = same.error()};
  if (!*same) return {};
  kxerr::Error err = link(src, dst);
  return {.linked = !err, .warning = true, .err = err};
}

HardlinkResult ForceHardlink(std::string_view src, std::string_view dst) {
  auto same = kxfs::IsSameFS(src, dst, true);
  if (!same) return {.err = same.error()};
  if (!*same) {
    return {.err =
                kxerr::New("'forced' hardlink mode is enabled, but files are not on the same FS")};
  }
  kxerr::Error err = link(src, dst);
  return {.linked = !err, .err = err};
}

}  // namespace orvane::datactl::shared
