// Resource state checks: predicates over a resource by which controllers
// decide, inside a transaction, whether a resource still needs their work,
// and the combinators that join them. A check that loads the resource's
// fields hands the loaded resource on, so that a combination reads the
// resource at most once.
//
// Thread safety: the checks run on the thread that owns the transaction and
// keep no state; ErrResourceStateAssertion is built once and only read.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "qxapi/qxapi/ids.h"
#include "qxapi/qxapi/resource_view.h"
#include "qxapi/qxapi/tx_read.h"
#include "qxapi/qxapi/tx_views.h"
#include "util/kxerr/kxerr.h"

namespace orvane::kinds {

// The transaction view the checks get: the client transaction's reads and
// its resource metadata (a controller's own checks read its keys).
using StateCheckTx = qxapi::IResourceOps;

// Mixed into the error of a failed type assertion.
inline const kxerr::Error ErrResourceStateAssertion = kxerr::New("resource state assertion error");

struct StateCheckResult {
  bool result = false;
  // The resource as the check has it now: the given one, or the one it read.
  std::optional<qxapi::StructuralResource> resource;
  kxerr::Error err;
};

// A check of the resource id, given the resource when it was already read.
using StateCheckFunc =
    std::function<StateCheckResult(StateCheckTx& tx, qxapi::ResourceID id,
                                   const std::optional<qxapi::StructuralResource>& resource)>;

// Reads the resource with its fields once, then runs And over checks. A
// resource that does not exist or is deleted gives onNotExists without
// running any check; another read failure gives false and the error.
StateCheckResult CheckResourceState(StateCheckTx& tx, qxapi::ResourceID id, bool onNotExists,
                                    const std::vector<StateCheckFunc>& checks);

// Run every check in order, each given the resource the previous one
// returned; the first error stops them and is returned with that check's own
// result and resource. And of nothing is true, Or of nothing false.
StateCheckFunc And(std::vector<StateCheckFunc> checks);
StateCheckFunc Or(std::vector<StateCheckFunc> checks);
// The negated result, even with an error; resource and error unchanged.
StateCheckFunc Not(StateCheckFunc check);
// result and the given resource, without a request.
StateCheckFunc FakeStateCheck(bool result);

// True when the resource has errors (its flag, or an input in error once its
// fields are loaded). With returnError, the resource's stored error comes
// with true, made permanent.
StateCheckFunc ResourceHasErrors(bool returnError);
// True when the resource has desiredType. A mismatch is the type error mixed
// with ErrResourceStateAssertion; with panicOnError it is raised as a fault
// instead: a resource of the wrong type there means broken bookkeeping.
StateCheckFunc AssertResourceType(qxapi::ResourceType desiredType, bool panicOnError);
// True when the field has a value or an error; a missing field is false.
StateCheckFunc FieldHasValue(std::string fieldName);

// Outputs locked and every output assigned, resolved or in error.
StateCheckResult AllOutputsAssigned(StateCheckTx& tx, qxapi::ResourceID id,
                                    const std::optional<qxapi::StructuralResource>& resource);
// Outputs locked and every output with a value or an error.
StateCheckResult AllOutputsSet(StateCheckTx& tx, qxapi::ResourceID id,
                               const std::optional<qxapi::StructuralResource>& resource);
// The resource has errors and AllOutputsSet holds.
StateCheckResult DoneWithErrors(StateCheckTx& tx, qxapi::ResourceID id,
                                const std::optional<qxapi::StructuralResource>& resource);
// The resource's ready flag.
StateCheckResult ResourceIsReady(StateCheckTx& tx, qxapi::ResourceID id,
                                 const std::optional<qxapi::StructuralResource>& resource);

// The done checks of the fill and save kinds of a working directory.
inline constexpr auto IsWorkdirFillStorageV1Done = &AllOutputsSet;
inline constexpr auto IsWorkdirSaveStorageV1Done = &AllOutputsSet;

}  // namespace orvane::kinds
