// Maintenance actions that the server program runs over the core after
// start, when its configuration asks for one.
//
// Thread safety: an action runs on the caller's thread in transactions of
// its own; the core may serve clients meanwhile.
#pragma once

#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"

namespace orvane::core::coresvc {
class Core;
}

namespace orvane::core::maintenance {

// Stops every block run that the client application left unfinished: in one
// writable transaction "PlatformBlocksCancellation" over every project
// ("UserProject" version "2") it deletes the previous-copy fields of every
// block and the four production fields of every block whose production
// field holds a value that is not final. Either all projects are cleaned or
// none: the first failure returns its error and nothing is committed. The
// transaction is the core object's of the Core service. A
// client committing to the same projects meanwhile makes the commit fail with
// the storage layer's conflict error; the caller may then run it again.
[[nodiscard]] kxerr::Error CancelRunningBlocks(const kxctx::Context& ctx,
                                               const kxlog::Logger& logger, core::coresvc::Core& service);

}  // namespace orvane::core::maintenance
