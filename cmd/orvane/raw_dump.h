// The raw dump of the database: every stored record, in ascending key order
// over one snapshot, as lines of Base64 key, TAB, Base64 value. This is the
// copy that the database tool backs up and restores, so its format never
// changes. Kept free of the RPC and HTTP headers so that a benchmark or
// another program can write the same dump.
//
// Thread safety: any number of dumps may run at once, beside the writers.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/db/codec.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"

namespace orvane::modeldb {
class Driver;
}

namespace orvane::server {

// What a failed read leaves at the end of a dump, before the error's text;
// it has no line feed after it, so a reader tells it from a record.
inline constexpr std::string_view kRawDumpErrorTrailer =
    "\nError happened during the DB dump process: ";

// Standard Base64 with padding.
std::string EncodeBase64(const db::Bytes& data);

// Writes the dump line by line through write, one call per record. A failed
// read, or the end of ctx, writes the trailer and the error's text, and
// returns that error.
// Write failures are the writer's business: the dump goes on to its end.
kxerr::Error WriteRawDump(const kxctx::Context& ctx, const modeldb::Driver& driver,
                          const std::function<void(std::string_view)>& write);

}  // namespace orvane::server
