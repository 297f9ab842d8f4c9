// The check of a blob's item against the blob: every read of an item (a
// download, a stream, a fill, a copy) goes through it first.
//
// Thread safety: stateless; the logger is the caller's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qxapi/qxapi/ids.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"

namespace orvane::datactl::shared {

// An item cut short (a crash), grown or gone is the blob's data lost, never
// a short body with success. have: the item's size, or why it could not be
// had. Nil where have is want; else DATA_LOSS "blob %q of storage %q: its
// item %q should have N bytes, has M bytes" (or "has <why>"), with an error
// record in logger.
kxerr::Error CheckBlobItem(const kxlog::Logger& logger, std::string_view storage, qxapi::ResourceID blob,
                           const std::string& item, uint64_t want, const kx::Result<uint64_t>& have);

}  // namespace orvane::datactl::shared
