// Predicates, counters, transitions and the invariant check of a resource
// state.
#include <fmt/format.h>

#include <limits>

#include "platform/model/resource_info.h"
#include "platform/model/resource_state.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxlog/kxlog.h"

namespace orvane::model {
namespace {

// Raises a kxerr fault and never returns, so callers use it as a guard: code after a call to Stop
// runs only when the guard did not fire.
[[noreturn]] void Stop(std::string message) { kxerr::Raise(kxerr::New(std::move(message))); }

// Builds the text shared by both CheckedIncrement overloads and the CID modification count; the
// tests compare it as a whole, with the member name in single quotes.
std::string DeletedCounterMessage(std::string_view counter) {
  return fmt::format("attempt to increment '{}' counter of deleted resource", counter);
}

}  // namespace

ResourceID ResourceState::ParentResourceID() const { return body_.parentFieldID.ResourceID(); }
const FieldID& ResourceState::ParentFieldID() const { return body_.parentFieldID; }
bool ResourceState::HasCanonicalID() const { return body_.canonicalID.IsSet(); }
bool ResourceState::HasTopologicalID() const { return body_.topologicalID.IsSet(); }

// The lock matters as much as the counts: while inputs are unlocked more fields may still be
// added, so equal counts prove nothing. A fresh structural state has 0 == 0 but is unlocked and
// answers false; a root state, locked with 0 fields, answers true.
bool ResourceState::AllInputsAssigned() const {
  return present_ && body_.lockedInputs &&
         body_.numberOfInputFields == body_.numberOfInputFieldsAssigned;
}

// Like AllInputsAssigned and AllInputsHaveCID, asks nothing about the IO feature, so a root state
// without fields answers true here.
bool ResourceState::AllInputsHaveTID() const {
  return present_ && body_.lockedInputs &&
         body_.numberOfInputFields == body_.numberOfInputFieldsWithTID;
}

bool ResourceState::AllInputsHaveCID() const {
  return present_ && body_.lockedInputs &&
         body_.numberOfInputFields == body_.numberOfInputFieldsWithCID;
}

// Unlike the three predicates above, also needs the IO feature. A root state has locked inputs and
// 0 == 0, yet answers false here and in AllInputsResolved and AllInputsFinal.
bool ResourceState::AllInputsSet() const {
  return present_ && body_.features.IO() && body_.lockedInputs &&
         body_.numberOfInputFields == body_.numberOfInputFieldsSet;
}

bool ResourceState::AllInputsResolved() const {
  return present_ && body_.features.IO() && body_.lockedInputs &&
         body_.numberOfInputFields == body_.numberOfInputFieldsResolved;
}

// Says nothing about deletion: a deleted state whose inputs were final still answers true, which
// is why IsReadyForCalculation tests IsDeleted itself.
bool ResourceState::AllInputsFinal() const {
  return present_ && body_.features.IO() && body_.lockedInputs &&
         body_.numberOfInputFields == body_.numberOfInputFieldsFinal;
}

// A broken service field counts as an input error too, so one of them is enough to keep a resource
// from calculation.
bool ResourceState::HasInputErrors() const {
  return body_.numberOfInputFieldsBroken != 0 || body_.numberOfServiceFieldsBroken != 0;
}

bool ResourceState::AllOutputsSet() const {
  return present_ && body_.lockedOutputs &&
         body_.numberOfOutputFields == body_.numberOfOutputFieldsSet;
}

// Service fields matter here only when broken, through HasInputErrors. With 2 of 2 inputs final,
// status Original and 1 unresolved service field the answer is true; mark that service field
// broken and it becomes false.
bool ResourceState::IsReadyForCalculation() const {
  return present_ && !IsDeleted() && body_.features.IO() && IsOriginal(body_.resourceStatus) &&
         AllInputsFinal() && !HasInputErrors();
}

// Holds before the status is final, whereas IsReadyForCalculation needs Original, so the two are
// never true together. With 2 of 2 inputs final, a CID set and 0 of 1 service fields resolved the
// answer is false; resolving that field gives 1 == 1 and true.
bool ResourceState::IsReadyForDeduplication() const {
  if (!present_ || IsDeleted()) return false;
  const resourceStateBody& b = body_;
  ResourceStatus s = b.resourceStatus;
  return b.features.Deduplication() && !IsOriginal(s) && !IsDuplicate(s) && !IsError(s) &&
         b.features.IO() && b.lockedInputs && b.numberOfInputFields == b.numberOfInputFieldsFinal &&
         b.numberOfInputFieldsBroken == 0 && b.numberOfServiceFieldsBroken == 0 &&
         b.numberOfServiceFields == b.numberOfServiceFieldsResolved && b.canonicalID.IsSet();
}

// Any final status will do, Duplicate and Error included, but the outputs must be locked and all
// set. Deletion is not looked at, so a deleted state can still be done.
bool ResourceState::IsDone() const {
  return present_ && IsFinal(body_.resourceStatus) && body_.lockedOutputs &&
         body_.numberOfOutputFields == body_.numberOfOutputFieldsSet;
}

// IsDeleted is also true for an absent state, so this single test covers both refusals with the
// same message.
void ResourceState::RequireLive(std::string_view message) const {
  if (IsDeleted()) Stop(std::string(message));
}

void ResourceState::LockInputs() {
  RequireLive("attempt to lock inputs of deleted resource");
  body_.lockedInputs = true;
}

void ResourceState::LockOutputs() {
  RequireLive("attempt to lock outputs of deleted resource");
  body_.lockedOutputs = true;
}

// The counted-field counters check their maximum: a wrapped count would make a
// resource look complete (count = set) when it is not.
kxerr::Error ResourceState::CheckedIncrement(uint32_t& counter, std::string_view name) {
  // Comes before the maximum check, so a deleted state faults even when its counter is full,
  // instead of returning an overflow error.
  if (IsDeleted()) Stop(DeletedCounterMessage(name));
  // Tested before the addition, so a refused call leaves the counter at its maximum. The result
  // wraps ErrCounterOverflow, which lets callers match it with kxerr::Is whatever the counter.
  if (counter == std::numeric_limits<uint32_t>::max()) {
    return kxerr::Wrapf(ErrCounterOverflow, "can't increment '{}' counter beyond {}", name,
                        counter);
  }
  ++counter;
  return {};
}

// The 16-bit overload, with its limit at 65535: from 65534 the call succeeds and stores 65535, and
// the next one is refused.
kxerr::Error ResourceState::CheckedIncrement(uint16_t& counter, std::string_view name) {
  if (IsDeleted()) Stop(DeletedCounterMessage(name));
  if (counter == std::numeric_limits<uint16_t>::max()) {
    return kxerr::Wrapf(ErrCounterOverflow, "can't increment '{}' counter beyond {}", name,
                        counter);
  }
  ++counter;
  return {};
}

// Defines one public increment per counted field. The member's type picks the 32-bit or 16-bit
// overload, and #member turns its name into the message text, so renaming a member also changes
// the fault and error texts.
#define ORVANE_COUNTER(Method, member) \
  kxerr::Error ResourceState::Method() { return CheckedIncrement(body_.member, #member); }

// These increments compare no counters with each other and do not look at the locks; relations
// such as assigned <= all are left to AssertState.
ORVANE_COUNTER(IncrementNumberOfInputFields, numberOfInputFields)
ORVANE_COUNTER(IncrementNumberOfInputFieldsAssigned, numberOfInputFieldsAssigned)
ORVANE_COUNTER(IncrementNumberOfInputFieldsSet, numberOfInputFieldsSet)
ORVANE_COUNTER(IncrementNumberOfInputFieldsBroken, numberOfInputFieldsBroken)
ORVANE_COUNTER(IncrementNumberOfInputFieldsResolved, numberOfInputFieldsResolved)
ORVANE_COUNTER(IncrementNumberOfInputFieldsFinal, numberOfInputFieldsFinal)
ORVANE_COUNTER(IncrementNumberOfInputsWithTId, numberOfInputFieldsWithTID)
ORVANE_COUNTER(IncrementNumberOfInputsWithCId, numberOfInputFieldsWithCID)
ORVANE_COUNTER(IncrementNumberOfOutputFields, numberOfOutputFields)
ORVANE_COUNTER(IncrementNumberOfOutputFieldsSet, numberOfOutputFieldsSet)
ORVANE_COUNTER(IncrementNumberOfOutputFieldsBroken, numberOfOutputFieldsBroken)
ORVANE_COUNTER(IncrementNumberOfOutputFieldsResolved, numberOfOutputFieldsResolved)
ORVANE_COUNTER(IncrementNumberOfServiceFields, numberOfServiceFields)
ORVANE_COUNTER(IncrementNumberOfServiceFieldsSet, numberOfServiceFieldsSet)
ORVANE_COUNTER(IncrementNumberOfServiceFieldsBroken, numberOfServiceFieldsBroken)
ORVANE_COUNTER(IncrementNumberOfServiceFieldsResolved, numberOfServiceFieldsResolved)
#undef ORVANE_COUNTER

void ResourceState::IncrementInputFieldsCIdModCount() {
  // Nothing is returned because there is no overflow to report: after 65535 the unsigned count
  // goes on at 0.
  if (IsDeleted()) Stop(DeletedCounterMessage("inputFieldsCIDModCount"));
  ++body_.inputFieldsCIDModCount;
}

void ResourceState::IncrementInputFieldsTIdModCount(const kxlog::Logger& logger,
                                                    class ResourceID id) {
  if (IsDeleted()) {
    // Panic raises the fault, and that alone keeps the increment below away from a deleted state.
    // The record carries the quoted id and the dump of the whole state.
    logger.Panic(fmt::format(
        "attempt to increment 'inputFieldsTIDModCount' counter of deleted resource {}:{}",
        kxfmt::Quote(id.String()), kxfmt::Quote(String())));
  }
  ++body_.inputFieldsTIDModCount;
}

void ResourceState::SetCanonicalId(const class CanonicalID& id) {
  RequireLive("attempt change Canonical ID of deleted resource");
  if (!body_.features.Deduplication()) {
    Stop("attempt to change Canonical ID of resource that does not support deduplication");
  }
  // The topological ID and the inputs are not checked here. AssertState later demands a TID,
  // locked inputs and a CID on every input, so the caller must have all of these in place before
  // that check runs.
  body_.canonicalID = id;
}

void ResourceState::SetTopologicalID(const class TopologicalID& id) {
  RequireLive("attempt change Topological ID of deleted resource");
  if (!body_.features.Deduplication()) {
    Stop("attempt to set Topological ID for resource that does not support deduplication");
  }
  // A TID may be set while the inputs are still unlocked: AssertState ties it to the deduplication
  // feature, not to the locks.
  body_.topologicalID = id;
}

// Overwrites any status, even Error, which the two transitions below refuse to leave. The
// original's ID is not touched, so moving a state that has one to New makes AssertState fail.
void ResourceState::SetDeduplicationStatus(ResourceStatus status) { body_.resourceStatus = status; }

void ResourceState::SetStatusOriginal() {
  // Error is the one status that cannot be left this way. The original's ID stays as it is, and
  // AssertState accepts Original only without one.
  if (IsError(body_.resourceStatus))
    Stop("attempt to transition resource status from error to original");
  body_.resourceStatus = resourceStatusOriginal;
}

void ResourceState::SetStatusDuplicate(class ResourceID original) {
  // Checked before both writes, so a refused transition changes neither the status nor the
  // original. Deduplication support and a CID, which a duplicate needs, are checked in
  // AssertState.
  if (IsError(body_.resourceStatus))
    Stop("attempt to transition resource status from error to duplicate");
  body_.resourceStatus = resourceStatusDuplicate;
  body_.originalResourceID = original;
}

// Keeps the original's ID, so a duplicate that fails still shows what it duplicated; AssertState
// allows this for Error. The separate error member, which ToResourceInfo reports, is not changed.
void ResourceState::SetStatusError() { body_.resourceStatus = resourceStatusError; }
void ResourceState::SetHasOriginalListeners() { body_.hasOriginalListeners = true; }
// An empty FieldID is what IsChild reads as having no parent.
void ResourceState::StopBeingChild() { body_.parentFieldID = FieldID(); }

// Rules run in a fixed order and the first broken one faults, so a state breaking several reports
// the earliest: a CID without a TID on unlocked inputs gives the TID text.
void ResourceState::AssertState(class ResourceID id) const {
  if (!present_) return;
  const resourceStateBody& b = body_;
  // The state is dumped only when a rule fails, so a passing check does not pay for String(). Each
  // text given to fail needs two placeholders, filled with the id and then the state; fmt::runtime
  // is needed because the text is not a constant at the call.
  auto fail = [&](std::string_view format) {
    Stop(fmt::format(fmt::runtime(format), kxfmt::Quote(id.String()), kxfmt::Quote(String())));
  };
  if (b.numberOfInputFields < b.numberOfInputFieldsAssigned) {
    fail("number of assigned inputs must be <= than the number of all inputs, id {}, state {}");
  }
  // Compared with the assigned inputs, not with all: 2 fields, 0 assigned and 1 resolved is
  // refused although 1 <= 2.
  if (b.numberOfInputFieldsResolved > b.numberOfInputFieldsAssigned) {
    fail(
        "number of resolved inputs must be <= than the number of assigned inputs, id {}, state {}");
  }
  if (b.numberOfInputFieldsWithCID > b.numberOfInputFieldsAssigned) {
    fail(
        "number of inputs with CID must be <= than the number of assigned inputs, id {}, state {}");
  }
  if (b.numberOfInputFieldsWithCID > b.numberOfInputFieldsWithTID) {
    fail(
        "number of inputs with CID must be <= than the number of inputs with TID, id {}, state {}");
  }
  if (b.numberOfOutputFieldsResolved > b.numberOfOutputFields) {
    fail("number of resolved outputs should be <= than the number of all outputs, id {}, state {}");
  }
  const bool hasCID = b.canonicalID.IsSet();
  const bool hasTID = b.topologicalID.IsSet();
  if (hasCID && !hasTID) fail("TID must be set before CID is set, id {}, state {}");
  // With no inputs the counts agree as 0 == 0, so locked inputs are then enough for a CID.
  if (hasCID && !(b.lockedInputs && b.numberOfInputFieldsWithCID == b.numberOfInputFields)) {
    fail("resource can have CID only when all inputs have: rID {}, rState {}");
  }
  const bool dedup = b.features.Deduplication();
  // These two texts have no placeholders, so they go to Stop directly. With both identities set,
  // the CID text wins.
  if (!dedup && hasCID) Stop("resource with disabled deduplication can't have CID");
  if (!dedup && hasTID) Stop("resource with disabled deduplication can't have TID");
  if (IsDuplicate(b.resourceStatus) && !dedup) {
    fail("deduplication is disabled for duplicate resource, id {}, state {}");
  }
  // Deduplication is known to be enabled for a duplicate by now, since the rule above has faulted
  // otherwise.
  if (IsDuplicate(b.resourceStatus) && !hasCID)
    fail("duplicate resource must have CID, id {}, state {}");
  // Error is let through because SetStatusError keeps the original of a former duplicate.
  if (b.originalResourceID.IsSet() && !IsDuplicate(b.resourceStatus) &&
      !IsError(b.resourceStatus)) {
    fail("original resource id can be set only for duplicates, id {}, state {}");
  }
  if (b.createdTime.IsUnset()) fail("created time should be not empty, id {}, state {}");
}

ResourceInfo ResourceState::ToResourceInfo(class ResourceID id) const {
  const resourceStateBody& b = body_;
  // A resource without the IO feature is reported as ready, although IsReadyForCalculation answers
  // false for it; a root state depends on this to count as ready.
  ResourceInfoFlags flags{
      .ReadyForCalculation = b.features.IO() ? IsReadyForCalculation() : true,
      .Final = IsFinal(b.resourceStatus),
      .Done = IsDone(),
      .InputsLocked = b.lockedInputs,
      .OutputsLocked = b.lockedOutputs,
      .Error = b.error,
  };
  return NewResourceInfo(id, b.canonicalID, Kind(), b.rType, b.features, b.originalResourceID,
                         b.parentFieldID.ResourceID(), data_, b.createdTime, b.deletedTime, flags);
}

// Copies the values in as given and checks none of them, so the flags must already agree with the
// state they were computed from.
ResourceInfo NewResourceInfo(ResourceID id, const CanonicalID& canonicalID, ResourceKind kind,
                             const ResourceType& rType, ResourceCoreFeatures feats,
                             ResourceID originalResourceID, ResourceID parentResourceID,
                             std::optional<db::Bytes> data, const db::Time& created,
                             const db::Time& deleted, ResourceInfoFlags flags) {
  ResourceInfo info;
  info.resource_id_ = id;
  info.canonical_id_ = canonicalID;
  info.kind_ = kind;
  info.r_type_ = rType;
  info.features_ = feats;
  info.original_resource_id_ = originalResourceID;
  info.parent_resource_id_ = parentResourceID;
  // The parameter is already this call's own copy, so moving it spares a second copy of the bytes;
  // an absent slot stays absent.
  info.data_ = std::move(data);
  info.created_time_ = created;
  info.deleted_time_ = deleted;
  info.ready_for_calculation_ = flags.ReadyForCalculation;
  info.is_final_ = flags.Final;
  info.is_done_ = flags.Done;
  info.inputs_locked_ = flags.InputsLocked;
  info.outputs_locked_ = flags.OutputsLocked;
  info.error_ = flags.Error;
  return info;
}

}  // namespace orvane::model
