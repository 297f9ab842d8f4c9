// Raw stored values, for the link and glossary records that the commit
// compares byte for byte with what it is about to write: a record already
// holding the same bytes was counted when it was written.
//
// Thread safety: as the storage transaction passed in (its thread only).
#pragma once

#include <optional>
#include <string>

#include "platform/db/storage.h"

namespace orvane::core::transaction {

// The bytes stored under key, or nullopt when nothing is. Storage errors
// come back as they are.
kx::Result<std::optional<db::Bytes>> readRawValue(db::LLTx& t, const db::Key& key);

// Lower-case hexadecimal digits of the bytes, two per byte.
std::string LowerHex(const db::Bytes& b);

}  // namespace orvane::core::transaction
