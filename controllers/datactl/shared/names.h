// Item names of the data controllers: a fresh name for a new item in a
// storage, spread over three directory levels, and the error value of an
// item that is not there.
//
// Thread safety: stateless; the random source and the existence check are
// the caller's.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "util/kxerr/kxerr.h"
#include "util/kxrand/kxrand.h"

namespace orvane::datactl::shared {

// Wrapped by the storage and transfer drivers for an item they must read and
// that does not exist; callers test it with kxerr::Is through every wrap.
inline const kxerr::Error ErrItemNotFound = kxerr::New("item not found");

using ExistsCheck = std::function<kx::Result<bool>(const std::string& path)>;

// A 64-character random name and the extension, under the directories made
// of its characters 1-3, 4-6 and 7-9 ("abc/def/ghi/abcdefghi...ext"). The
// check is asked about root joined with that path; the path is returned
// without the root. Two attempts at most: "failed to find unique name in
// storage %q after 2 attempts"; a failing check gives "failed to check if %q
// exists in storage %q: ...".
kx::Result<std::string> FindFreeName(std::string_view storage_id, std::string_view root,
                                     std::string_view ext, kxrand::RandomIntn& random,
                                     const ExistsCheck& exists);

}  // namespace orvane::datactl::shared
