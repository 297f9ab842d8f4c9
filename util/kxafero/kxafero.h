// Operations over the abstract file system (fs.h): listing and measuring
// files, copying trees between base-path views, links confined to a view,
// removal and hashing a tree's content. The functions keep no state; a
// context passed in may be cancelled from another thread while they run.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/kxafero/fs.h"
#include "util/kxbackoff/kxbackoff.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"

namespace orvane::kxafero {

struct CopyOptions {
  std::vector<std::string> Paths;  // relative paths to copy
};

// ListFiles: every entry below root that is not a directory, relative to root
// without a leading "/", in walk order; a walk error is returned beside the
// paths found so far.
std::pair<std::vector<std::string>, kxerr::Error> ListFiles(const Fs& f, std::string_view root);

kx::Result<int64_t> FileSize(const Fs& f, std::string_view name);

// Copy copies the listed paths (cleaned, in ascending order) from src to the
// same relative paths in dst: directories recursively, links as links, files
// with content; new directories are made 0755 and get the source's permission
// bits once filled. An ended context stops the copy with its cause.
[[nodiscard]] kxerr::Error Copy(const kxctx::Context& ctx, BasePathFs& src, BasePathFs& dst,
                                const CopyOptions& opts);

// Link hard-links old_name at new_name, both inside the view (ErrNotExist
// otherwise). Symlink makes new_name (inside the view) a link to the target
// text old_name.
[[nodiscard]] kxerr::Error Link(const Fs& fs, std::string_view old_name, std::string_view new_name);
[[nodiscard]] kxerr::Error Symlink(const Fs& fs, std::string_view old_name, std::string_view new_name);

// SafeRemoveAll removes location recursively; with max_attempts <= 0 nothing
// is removed and no error is returned, otherwise one attempt is made and its
// failure returned (the back-off is not used).
[[nodiscard]] kxerr::Error SafeRemoveAll(Fs& fs, std::string_view location, kxbackoff::BackoffStrategy& backoff,
                                         int max_attempts);

// HashWriter takes the bytes to hash; a failure ends the hashing.
using HashWriter = std::function<kxerr::Error(std::string_view data)>;
// HashDir feeds, for every entry below "." that is not a directory, in walk
// order, its path text and then its content to hasher. The first failure ends
// the walk there and is returned; the digest covers what was fed before it.
kxerr::Error HashDir(const kxctx::Context& ctx, Fs& root, const HashWriter& hasher);

}  // namespace orvane::kxafero
