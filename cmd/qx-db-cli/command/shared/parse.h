// The parsers of the tool's positional arguments: numbers and resource
// identifiers. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/model/ids.h"
#include "util/kxerr/kxerr.h"

namespace orvane::qxdbcli::command::shared {

inline const kxerr::Error ErrSyntax = kxerr::New("invalid syntax");
inline const kxerr::Error ErrRange = kxerr::New("value out of range");

// ParseUInt reads an unsigned 64-bit number: hexadecimal after a lower-case
// "0x", otherwise decimal. Errors: "parsing %q: invalid syntax" (matching
// ErrSyntax) or "parsing %q: value out of range" (matching ErrRange), %q
// being the digits read.
kx::Result<uint64_t> ParseUInt(std::string_view text);

// ParseRID reads the text form of a resource identifier.
// Errors: "failed to parse resource ID: %w" with the model's error.
kx::Result<model::ResourceID> ParseRID(std::string_view text);

}  // namespace orvane::qxdbcli::command::shared
