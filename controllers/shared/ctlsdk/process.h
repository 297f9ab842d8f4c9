// The ready reactor of the controller framework: a controller's handler of a
// notification (or of a change it makes on its own) runs inside one write
// transaction that the framework opens, names, checks, acknowledges and
// commits. ProcessChange decides whether the resource still needs work, runs
// the handler, writes a permanent failure into the resource as its error and
// acknowledges the notification in the same commit; ProcessDeleted does the
// same for a deletion; UpdateResource is ProcessChange without a
// notification, retried.
//
// Misuse by a controller (a deletion handled as a change, a notification of
// another resource, an event the handler does not accept, a resource of the
// wrong type) is a programming error: it is logged at panic level, which
// raises a kxerr::Fault.
//
// Thread safety: every call runs on the caller's thread; the transaction it
// opens belongs to that call alone.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "qxapi/kinds/state_checks.h"
#include "qxapi/qxapi/client.h"
#include "qxapi/qxapi/errors.h"
#include "qxapi/qxapi/ids.h"
#include "qxapi/qxapi/notification.h"
#include "qxapi/qxapi/tx.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"

namespace orvane::ctlsdk {

// Which resources need no handling (CheckNeedsHanding).
struct CheckNeedsProcessingOpts {
  bool RequireReadyForCalculation = false;  // handle only a ready resource
  bool ProcessIfAssigned = false;  // go on while an output is only assigned
  bool DontCheckErrors = false;    // handle a resource that has errors
  bool DontCheckOutputs = false;   // handle a resource whose outputs are all filled
  kinds::StateCheckFunc SkipFn;    // true: the resource is skipped
};

// The resource that must carry the handled resource's usage lock before the
// handler runs.
using LockResourceFn =
    std::function<kx::Result<qxapi::ResourceID>(qxapi::Tx& tx, const qxapi::StructuralResource& resource)>;

struct ProcessChangeOptions : CheckNeedsProcessingOpts {
  qxapi::ResourceType DesiredType;  // empty: any type
  std::string TxName;               // empty: made from the type
  LockResourceFn LockResource;
  // All false: any event but ResourceDeleted.
  qxapi::ResourceEvents AllowEvents;
};

struct ProcessDeletedOptions {
  qxapi::ResourceType DesiredType;
  std::string TxName;
};

// What a handler returns beside its error.
struct ProcessChangeMod {
  // Replaces the framework's transaction for the error, the
  // acknowledgement and the commit.
  std::shared_ptr<qxapi::Tx> ChangeTx;
  // The handler finished the transaction itself: nothing is acknowledged or
  // committed by the framework.
  bool SkipAckAndCommit = false;
};

using ProcessChangeResult = std::pair<ProcessChangeMod, kxerr::Error>;

// n is null when the change comes from no notification.
using ProcessChangeFn =
    std::function<ProcessChangeResult(const kxctx::Context& ctx, const kxlog::Logger& logger, qxapi::Tx& tx,
                                      const qxapi::StructuralResource& resource, const qxapi::Notification* n)>;
using ProcessDeletedFn =
    std::function<ProcessChangeResult(const kxctx::Context& ctx, const kxlog::Logger& logger, qxapi::Tx& tx,
                                      const qxapi::ResourceInfo& resource, const qxapi::Notification& n)>;

struct NeedsHandling {
  bool needs_processing = false;
  std::optional<qxapi::StructuralResource> resource;  // as the checks loaded it
};

// Whether rID still needs handling: a missing or deleted resource does not;
// otherwise none of the skip checks opts enables may hold.
kx::Result<NeedsHandling> CheckNeedsHanding(qxapi::Tx& tx, qxapi::ResourceID rID, const CheckNeedsProcessingOpts& opts);

// Handles a change of resourceID in a write transaction of its own. nil: the
// notification (if any) is acknowledged and the work committed, or a
// permanent failure was written into the resource. Other failures are
// returned with nothing committed (but for a usage lock committed just
// before).
[[nodiscard]] kxerr::Error ProcessChange(const kxctx::Context& ctx, qxapi::Qx& client, const kxlog::Logger& logger,
                                         qxapi::ResourceID resourceID, const qxapi::Notification* n,
                                         const ProcessChangeOptions& opts, const ProcessChangeFn& processChange);

// Handles the deletion n reports. Errors of the handler are returned as they
// are: nothing is written into a deleted resource.
[[nodiscard]] kxerr::Error ProcessDeleted(const kxctx::Context& ctx, qxapi::Qx& client, const kxlog::Logger& logger,
                                          const qxapi::Notification& n, const ProcessDeletedOptions& opts,
                                          const ProcessDeletedFn& processDeleted);

// ProcessChange without a notification, retried by TryAction with retryOpts.
[[nodiscard]] kxerr::Error UpdateResource(const kxctx::Context& ctx, qxapi::Qx& client, const kxlog::Logger& logger,
                                          qxapi::ResourceID resourceID, const qxapi::RetryOpts& retryOpts,
                                          const ProcessChangeOptions& opts, const ProcessChangeFn& processChange);

// A LockResource function: the resource that the value of the input
// inputName refers to.
LockResourceFn InputValueLocker(std::string inputName);

}  // namespace orvane::ctlsdk
