// State restore at controller start: in one read-only transaction the
// framework lets a starting controller walk over every resource of the
// types it serves and pick up the work that was going on when the process
// stopped. Each start draws a bootstrap identifier; a resource the restore
// has handled can be stamped with it in its metadata, so that the
// notifications about it that queued up meanwhile are acknowledged without
// repeating the work (IsResourceBootstrapped as a SkipFn). Stamps are kept
// per controller type, so that two controllers restoring the same resources
// do not overwrite each other's, and are written in batches.
//
// Thread safety: a restore runs on the caller's thread, one resource at a
// time; the read-only transaction is used by one call at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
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

// The prefix of the stamp's metadata key: a controller type's stamp is kept
// under the prefix, "/" and the type, its value the identifier as a JSON
// number. A stamp under the bare prefix (written before stamps were kept per
// type) reads as the stamp of every type.
inline constexpr std::string_view kBootstrapDoneKey = "ctl/ctlsdk/bootstrapDone";
// The most stamps one write transaction of a restore pass carries.
inline constexpr size_t kBootstrapMarkBatch = 100;

// The metadata key of controllerType's stamp.
std::string BootstrapMarkKey(std::string_view controllerType);

// Restores the state of one resource; bootTx is the restore's read-only
// transaction, changes go into write transactions of the callback's own.
using processResourceCallback = std::function<kxerr::Error(
    const kxctx::Context& ctx, qxapi::Qx& client, BootstrapID bootID, qxapi::Tx& bootTx,
    qxapi::ResourceID id, const qxapi::ResourceInfo& resource)>;
using restoreFinishFn =
    std::function<kxerr::Error(const kxctx::Context& ctx, qxapi::Tx& bootTx, BootstrapID bootID)>;

struct RestoreResourcesConfig {
  qxapi::ResourceType Type;         // required
  processResourceCallback Process;  // required
  bool MarkBootstrapped = false;    // stamp each resource after its processing
  // When given, only resources that need handling are processed.
  std::optional<CheckNeedsProcessingOpts> NeedsProcessing;
  restoreFinishFn OnFinish;  // run after all resources of the type
};

struct RestoreControllerStateConfig {
  std::vector<RestoreResourcesConfig> Restore;  // run in order
  // Whose stamps the passes write; the controller service fills in its own
  // type when this is empty.
  std::string ControllerType;
  std::chrono::nanoseconds RetryDelay{0};  // pause before retrying after a retryable error
  double RetryJitter = 0;
  int MaxRetriesForResource = 0;  // retries per resource after its first attempt
};

// One restore step as the pass over a type takes it.
struct ProcessResourcesConfig {
  std::string ControllerType;  // whose stamps are written; required with MarkBootstrapped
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
[[nodiscard]] kxerr::Error RestoreControllerStateSimple(const kxctx::Context& ctx,
                                                        const kxlog::Logger& logger,
                                                        qxapi::Qx& client, BootstrapID bootID,
                                                        qxapi::Tx& bootTx,
                                                        const RestoreControllerStateConfig& cfg);

// Lists every resource of cfg.Type and restores them one at a time, each
// with at most MaxRetriesForResource + 1 attempts. With MarkBootstrapped the
// processed resources are stamped in write transactions of up to
// kBootstrapMarkBatch stamps, each retried as a whole (with the same attempt
// limit) without calling the callbacks again. A cancelled ctx ends the pass
// without error.
[[nodiscard]] kxerr::Error ProcessResourcesSimple(const kxctx::Context& ctx,
                                                  const kxlog::Logger& logger, qxapi::Qx& client,
                                                  BootstrapID bootID, qxapi::Tx& bootTx,
                                                  const ProcessResourcesConfig& cfg);

// Queues controllerType's stamp of rID in a write transaction; its outcome
// shows at commit.
[[nodiscard]] kxerr::Error SetBootstrapMark(qxapi::IResourceMetadata& tx, qxapi::ResourceID rID,
                                            std::string_view controllerType, BootstrapID bootID);

// True when the resource carries controllerType's stamp of bootID (or a
// stamp of the older form with bootID). Errors are prefixed "bootstrap flag
// check".
kinds::StateCheckFunc IsResourceBootstrapped(std::string controllerType, BootstrapID bootID);

}  // namespace orvane::ctlsdk
