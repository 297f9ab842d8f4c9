// State restore at controller start: in one read-only transaction the
// framework lets a starting controller walk over every resource of the
// types it serves and pick up the work that was going on when the process
// stopped. Each start draws a bootstrap identifier; a resource the restore
// has handled can be stamped with it in its metadata, so that the
// notifications about it that queued up meanwhile are acknowledged without
// repeating the work (IsResourceBootstrapped as a SkipFn).
//
// Thread safety: a restore runs on the caller's thread, one resource at a
// time; the read-only transaction is used by one call at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "controllers/shared/ctlsdk/process.h"
#include "qxapi/kinds/state_checks.h"
#include "qxapi/qxapi/client.h"
#include "qxapi/qxapi/ids.h"
#include "qxapi/qxapi/tx.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"

namespace orvane::ctlsdk {

// Drawn anew at every start of a controller service.
using BootstrapID = uint64_t;

// The metadata key of the stamp; its value is the identifier as a JSON
// number.
inline constexpr std::string_view kBootstrapDoneKey = "ctl/ctlsdk/bootstrapDone";

// Restores the state of one resource; bootTx is the restore's read-only
// transaction, changes go into write transactions of the callback's own.
using processResourceCallback =
    std::function<kxerr::Error(const kxctx::Context& ctx, qxapi::Qx& client, BootstrapID bootID, qxapi::Tx& bootTx,
                               qxapi::ResourceID id, const qxapi::ResourceInfo& resource)>;
using restoreFinishFn = std::function<kxerr::Error(const kxctx::Context& ctx, qxapi::Tx& bootTx, BootstrapID bootID)>;

struct RestoreResourcesConfig {
  qxapi::ResourceType Type;  // required
  processResourceCallback Process;  // required
  bool MarkBootstrapped = false;    // stamp each resource after its processing
  // When given, only resources that need handling are processed.
  std::optional<CheckNeedsProcessingOpts> NeedsProcessing;
  restoreFinishFn OnFinish;  // run after all resources of the type
};

struct RestoreControllerStateConfig {
  std::vector<RestoreResourcesConfig> Restore;  // run in order
  std::chrono::nanoseconds RetryDelay{0};  // pause before retrying after a retryable error
  double RetryJitter = 0;
  int MaxRetriesForResource = 0;  // retries per resource after its first attempt
};

// One restore step as the pass over a type takes it.
struct ProcessResourcesConfig {
  qxapi::ResourceType Type;
  processResourceCallback Process;
  bool MarkBootstrapped = false;
  std::optional<CheckNeedsProcessingOpts> NeedsProcessing;
  std::chrono::nanoseconds RetryDelay{0};
  double RetryJitter = 0;
  int MaxRetriesForResource = 0;
};

// Every step of cfg in order, each followed by its OnFinish ("failed to
// finish %q resources processing"); the first error ends the restore.
[[nodiscard]] kxerr::Error RestoreControllerStateSimple(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                        qxapi::Qx& client, BootstrapID bootID, qxapi::Tx& bootTx,
                                                        const RestoreControllerStateConfig& cfg);

// Lists every resource of cfg.Type and restores them one at a time, each
// with at most MaxRetriesForResource + 1 attempts. A retry after a
// successful callback repeats only the stamp. A cancelled ctx ends the pass
// without error.
[[nodiscard]] kxerr::Error ProcessResourcesSimple(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                  qxapi::Qx& client, BootstrapID bootID, qxapi::Tx& bootTx,
                                                  const ProcessResourcesConfig& cfg);

// Queues the stamp of rID in a write transaction; its outcome shows at
// commit.
[[nodiscard]] kxerr::Error SetBootstrapMark(qxapi::IResourceMetadata& tx, qxapi::ResourceID rID, BootstrapID bootID);

// True when the resource carries the stamp of bootID. Errors are prefixed
// "bootstrap flag check".
kinds::StateCheckFunc IsResourceBootstrapped(BootstrapID bootID);

}  // namespace orvane::ctlsdk
