/*
 * Draws random names and puts each path to the caller's check until one is reported free. Nothing
 * is kept between calls: the random source and the knowledge of the storage both come from the
 * caller.
 */
#include "controllers/datactl/shared/names.h"

#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/path.h"

namespace orvane::datactl::shared {

kx::Result<std::string> FindFreeName(std::string_view storage_id, std::string_view root,
                                     std::string_view ext, kxrand::RandomIntn& random,
                                     const ExistsCheck& exists) {
  constexpr int kAttempts = 2;
  for (int i = 0; i < kAttempts; ++i) {
    std::string name = kxrand::RandomPathName(random, 64) + std::string(ext);
    std::string rel =
        name.substr(0, 3) + "/" + name.substr(3, 3) + "/" + name.substr(6, 3) + "/" + name;
    auto taken = exists(root.empty() ? rel : kxfs::Join(root, rel));
    // A failing check ends the search at once; it is not counted as a taken name, since it says
    // nothing about the path.
    if (!taken) {
      return tl::unexpected(kxerr::Wrapf(taken.error(),
                                         "failed to check if {} exists in storage {}",
                                         kxfmt::Quote(name), kxfmt::Quote(storage_id)));
    }
    // The path without the root is returned, though the check saw the joined one.
    if (!*taken) return rel;
  }
  return tl::unexpected(kxerr::Newf("failed to find unique name in storage {} after {} attempts",
                                    kxfmt::Quote(storage_id), kAttempts));
}

}  // namespace orvane::datactl::shared
