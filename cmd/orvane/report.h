// What the server tells the person who started it, and the one-off actions
// a configuration can ask for: the start-up report on the standard output,
// the queue limits printed before anything starts, the actions run once
// every service has started, and the open-file limit raised at start.
//
// Thread safety: used by the main thread during start-up.
#pragma once

#include <sys/resource.h>

#include <functional>
#include <string>

#include "cmd/orvane/cfg/config.h"
#include "cmd/orvane/flags/flags.h"
#include "controllers/datactl/cfg/storage.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"

namespace orvane::core::coresvc {
class Core;
}

namespace orvane::server {

inline constexpr std::string_view kActionExitAfterStart = "exit-after-start";
inline constexpr std::string_view kActionCancelRunningBlocks = "cancel-running-blocks";
inline constexpr rlim_t kOpenFileLimit = 500000;

// Emoji only where the terminal can draw them: a Linux text console cannot.
bool isUnicodeSupported();

// The report's lines joined by line feeds (the caller adds a last one).
std::string startupReportString(const std::string& connectionAddress, const std::string& mainRoot,
                                const std::string& externalAddress, bool isLocal, const std::string& token,
                                const cfg::Config& config, bool unicode);
std::string startupReportStorageInfoString(const datactl::cfg::StorageConfig& storage);

// The CPU and RAM every compute queue gets, as compact JSON with sorted keys.
std::string QueueLimitsJSON(const kxlog::Logger& logger, const cfg::Config& config);

// Prints the queue limits when asked; true when the process must then end
// with status 0.
bool runServiceAction(const kxlog::Logger& logger, const flags::FlagsOnlyInfo& info, const cfg::Config& config);

// One cancellation attempt; the core's own in the server.
using CancelAction = std::function<kxerr::Error(const kxctx::Context&, const kxlog::Logger&)>;
CancelAction CancelRunningBlocksOf(core::coresvc::Core& core);

// Runs the configured action after the start; the error of an action that
// finally failed, which ends the process with status 1 after the orderly
// stop. The action text was checked when the configuration was made.
kxerr::Error runServiceActionAfterStart(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                        const std::string& action, const CancelAction& cancel);

// Raises the soft limit of open files to kOpenFileLimit when it is lower;
// a refusal is logged and the start goes on.
void ensureOpenFileLimit(const kxlog::Logger& logger);
// The same on given limit functions, for the tests.
void ensureOpenFileLimitWith(const kxlog::Logger& logger, const std::function<int(rlimit*)>& get,
                             const std::function<int(const rlimit*)>& set);

}  // namespace orvane::server
