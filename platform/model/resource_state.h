// The stored state of one resource (table 0x0101) and the only operations
// through which the transaction engine changes it: constructors per kind,
// counters, locks, identities and status transitions, the predicates with
// which the engine decides what a resource may do next, and AssertState, the
// invariant check run on every changed state before commit.
//
// Thread safety: a state is a plain value owned by one engine transaction or
// reader at a time; Clone gives an independent copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/db/codec.h"
#include "platform/model/identities.h"
#include "platform/model/ids.h"
#include "platform/model/kinds.h"
#include "platform/model/tables.h"
#include "util/kxerr/kxerr.h"

namespace orvane::kxlog {
class Logger;
}

namespace orvane::model {

class ResourceInfo;

// Every counter overflow reported by a checked increment matches this value.
inline const kxerr::Error ErrCounterOverflow = kxerr::New("resource state counter overflow");

// Status predicates. Unknown and New are not final.
inline bool IsNew(ResourceStatus s) { return s == resourceStatusNew; }
inline bool IsOriginal(ResourceStatus s) { return s == resourceStatusOriginal; }
inline bool IsDuplicate(ResourceStatus s) { return s == resourceStatusDuplicate; }
inline bool IsError(ResourceStatus s) { return s == resourceStatusError; }
inline bool IsFinal(ResourceStatus s) { return IsOriginal(s) || IsDuplicate(s) || IsError(s); }

// ResourceStateKey: table 0x0101 and the resource's 8 bytes.
class ResourceStateKey final : public db::Key, public db::DatabaseUnmarshaler {
 public:
  ResourceStateKey() = default;
  explicit ResourceStateKey(class ResourceID id) : id_(id) {}
  class ResourceID ResourceID() const {
    return id_;
  }

  size_t Size() const override { return 10; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  // Another table fails with the table decoder's wrong-table error.
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;
  std::string String() const override { return "ResourceStateKey|" + id_.String(); }

 private:
  class ResourceID id_;
};

// Bits of the stored flag word; computed when a state is encoded.
inline constexpr uint16_t resourceStateIsDeleted = 0x0001;
inline constexpr uint16_t resourceStateInputsLocked = 0x0002;
inline constexpr uint16_t resourceStateOutputsLocked = 0x0004;
inline constexpr uint16_t resourceStateHasOriginalListeners = 0x0008;
inline constexpr uint16_t resourceStateHasOriginal = 0x0010;
inline constexpr uint16_t resourceStateHasError = 0x0080;
inline constexpr uint16_t resourceStateHasData = 0x0100;
inline constexpr uint16_t resourceStateHasParent = 0x0200;

// Everything of a state except its data. The member names are the names under
// which the debug dump shows them.
struct resourceStateBody {
  db::Time createdTime;
  db::Time deletedTime;
  ResourceType rType;
  FieldID parentFieldID;
  uint32_t numberOfInputFields = 0;
  uint32_t numberOfInputFieldsAssigned = 0;
  uint32_t numberOfInputFieldsSet = 0;
  uint32_t numberOfInputFieldsBroken = 0;
  uint32_t numberOfInputFieldsResolved = 0;
  uint32_t numberOfInputFieldsFinal = 0;
  uint32_t numberOfInputFieldsWithTID = 0;
  uint32_t numberOfInputFieldsWithCID = 0;
  uint16_t numberOfTouches = 0;
  uint16_t inputFieldsTIDModCount = 0;
  uint16_t inputFieldsCIDModCount = 0;
  uint32_t numberOfOutputFields = 0;
  uint32_t numberOfOutputFieldsSet = 0;
  uint32_t numberOfOutputFieldsBroken = 0;
  uint32_t numberOfOutputFieldsResolved = 0;
  uint16_t numberOfServiceFields = 0;
  uint16_t numberOfServiceFieldsSet = 0;
  uint16_t numberOfServiceFieldsBroken = 0;
  uint16_t numberOfServiceFieldsResolved = 0;
  ResourceStatus resourceStatus;
  ResourceID originalResourceID;
  CanonicalID canonicalID;
  TopologicalID topologicalID;
  ResourceCoreFeatures features;
  bool lockedInputs = false;
  bool lockedOutputs = false;
  bool hasOriginalListeners = false;
  bool error = false;

  friend bool operator==(const resourceStateBody&, const resourceStateBody&) = default;
};

// ResourceState is the stored state of one resource, or the absent state
// (no record: a default-constructed value). Operations that the engine may
// call on an absent state say what they answer for it; the others require a
// present one.
class ResourceState final : public db::DatabaseMarshaler, public db::DatabaseUnmarshaler {
 public:
  // The absent state.
  ResourceState() = default;

  bool IsAbsent() const { return !present_; }

  // Reading. An absent state gives the zero value or false.
  const ResourceType& Type() const { return body_.rType; }
  // Null when the data slot is absent; a present slot may hold zero bytes.
  const db::Bytes* Data() const { return data_ ? &*data_ : nullptr; }
  bool HasData() const { return data_.has_value(); }
  ResourceCoreFeatures Features() const { return body_.features; }
  ResourceKind Kind() const { return body_.features.ToResourceKind(); }
  const db::Time& CreatedTime() const { return body_.createdTime; }
  const db::Time& DeletedTime() const { return body_.deletedTime; }
  // True for an absent state.
  bool IsDeleted() const { return !present_ || !body_.deletedTime.IsUnset(); }
  ResourceStatus Status() const { return body_.resourceStatus; }
  ResourceID OriginalResourceID() const { return body_.originalResourceID; }
  bool HasOriginal() const { return body_.originalResourceID.IsSet(); }
  bool IsChild() const { return body_.parentFieldID.IsSet(); }
  // REQUIRES: a present state (also for the two Has... below).
  ResourceID ParentResourceID() const;
  const FieldID& ParentFieldID() const;
  bool HasCanonicalID() const;
  bool HasTopologicalID() const;
  bool LockedInputs() const { return body_.lockedInputs; }
  bool LockedOutputs() const { return body_.lockedOutputs; }
  bool HasOriginalListeners() const { return body_.hasOriginalListeners; }
  bool HasErrorMark() const { return body_.error; }
  const class CanonicalID& CanonicalID() const { return body_.canonicalID; }
  const class TopologicalID& TopologicalID() const { return body_.topologicalID; }
  uint32_t NumberOfInputFields() const { return body_.numberOfInputFields; }
  uint32_t NumberOfOutputFields() const { return body_.numberOfOutputFields; }
  uint32_t NumberOfOutputFieldsSet() const { return body_.numberOfOutputFieldsSet; }
  uint32_t NumberOfOutputFieldsBroken() const { return body_.numberOfOutputFieldsBroken; }
  uint32_t NumberOfOutputFieldsResolved() const { return body_.numberOfOutputFieldsResolved; }
  uint16_t InputFieldsCIdModCount() const { return body_.inputFieldsCIDModCount; }
  uint16_t InputFieldsTIdModCount() const { return body_.inputFieldsTIDModCount; }
  const resourceStateBody& Body() const { return body_; }

  // Predicates; false for an absent state (HasInputErrors requires one).
  bool AllInputsAssigned() const;
  bool AllInputsHaveTID() const;
  bool AllInputsHaveCID() const;
  bool AllInputsSet() const;
  bool AllInputsResolved() const;
  bool AllInputsFinal() const;
  bool HasInputErrors() const;
  bool AllOutputsSet() const;
  // Service fields being resolved do not count here; they do for
  // deduplication.
  bool IsReadyForCalculation() const;
  bool IsReadyForDeduplication() const;
  bool IsDone() const;

  // Locks, counters and identities. Each faults on an absent or deleted state
  // ("attempt to ... of deleted resource") and then changes nothing.
  void LockInputs();
  void LockOutputs();
  // The counted-field increments add 1, or return an error matching
  // ErrCounterOverflow and change nothing when the counter is at its maximum.
  [[nodiscard]] kxerr::Error IncrementNumberOfInputFields();
  [[nodiscard]] kxerr::Error IncrementNumberOfInputFieldsAssigned();
  [[nodiscard]] kxerr::Error IncrementNumberOfInputFieldsSet();
  [[nodiscard]] kxerr::Error IncrementNumberOfInputFieldsBroken();
  [[nodiscard]] kxerr::Error IncrementNumberOfInputFieldsResolved();
  [[nodiscard]] kxerr::Error IncrementNumberOfInputFieldsFinal();
  [[nodiscard]] kxerr::Error IncrementNumberOfInputsWithTId();
  [[nodiscard]] kxerr::Error IncrementNumberOfInputsWithCId();
  [[nodiscard]] kxerr::Error IncrementNumberOfOutputFields();
  [[nodiscard]] kxerr::Error IncrementNumberOfOutputFieldsSet();
  [[nodiscard]] kxerr::Error IncrementNumberOfOutputFieldsBroken();
  [[nodiscard]] kxerr::Error IncrementNumberOfOutputFieldsResolved();
  [[nodiscard]] kxerr::Error IncrementNumberOfServiceFields();
  [[nodiscard]] kxerr::Error IncrementNumberOfServiceFieldsSet();
  [[nodiscard]] kxerr::Error IncrementNumberOfServiceFieldsBroken();
  [[nodiscard]] kxerr::Error IncrementNumberOfServiceFieldsResolved();
  // The modification counts wrap at 16 bits: only their change is looked at.
  void IncrementInputFieldsCIdModCount();
  // On an absent or deleted state writes a panic record through logger (which
  // raises the fault).
  void IncrementInputFieldsTIdModCount(const kxlog::Logger& logger, class ResourceID id);
  // Fault also when the features lack Dedup (the deletion check comes first).
  void SetCanonicalId(const class CanonicalID& id);
  void SetTopologicalID(const class TopologicalID& id);

  // Without the deletion check. REQUIRES: a present state.
  void SetDeduplicationStatus(ResourceStatus status);
  // Faults from Error.
  void SetStatusOriginal();
  // Faults from Error.
  void SetStatusDuplicate(class ResourceID original);
  void SetStatusError();
  void SetHasOriginalListeners();
  void StopBeingChild();

  // Sets the deletion time, cut to whole milliseconds; an absent state is
  // left alone.
  void SetDeleted(const db::Time& t);
  // Adds 1 to the touch count, wrapping from 65535 to 0. REQUIRES: present.
  void Touch();

  // Faults at the first broken invariant, naming id and the state; an absent
  // state passes.
  void AssertState(class ResourceID id) const;

  // The summary of this state for id. REQUIRES: a present state.
  ResourceInfo ToResourceInfo(class ResourceID id) const;

  // An independent copy; the data bytes are copied (absent stays absent,
  // empty stays empty).
  ResourceState Clone() const { return *this; }
  // Absent equals only absent; otherwise every body field and the data bytes
  // (an absent and an empty data slot compare equal).
  bool Equals(const ResourceState& other) const;

  size_t Size() const override;
  // REQUIRES: a present state.
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  // Makes the state present. On failure the fields read before it keep their
  // decoded values.
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;
  // "nil" for an absent state; data shown up to its first 1024 bytes.
  std::string String() const;

  // Visits the fields in record order under their dump names: v(name, value)
  // for each, with v.Begin("resourceStateBody") and v.End() around the body.
  template <class V>
  void VisitFields(V& v) const;

  // The step every constructor below goes through.
  friend ResourceState newResourceState(const ResourceType& type, std::optional<db::Bytes> data,
                                        ResourceCoreFeatures features, const db::Time& now);
  friend ResourceState NewChildResourceState(const ResourceType& type, const db::Time& now,
                                             const FieldID& parent);

 private:
  // Faults with message on an absent or deleted state.
  void RequireLive(std::string_view message) const;
  kxerr::Error CheckedIncrement(uint32_t& counter, std::string_view name);
  kxerr::Error CheckedIncrement(uint16_t& counter, std::string_view name);
  // The encoder of records whose texts or data are too long for their
  // codecs, with the codec errors. REQUIRES: buf holds Size() bytes.
  db::MarshalResult MarshalChecked(db::MutableBytes buf, uint16_t flags) const;
  // The decoder of records that the room checks of the fast path cannot vouch
  // for; it returns their codec error.
  kxerr::Error UnmarshalChecked(db::ByteView data);

  bool present_ = false;
  std::optional<db::Bytes> data_;
  resourceStateBody body_;
};

// Constructors per kind. Each cuts now to whole milliseconds and uses a fixed
// valid feature set; data may be absent.
ResourceState NewRootResourceState(const ResourceType& type, std::optional<db::Bytes> data,
                                   const db::Time& now);
ResourceState NewEphemeralResourceState(const ResourceType& type, std::optional<db::Bytes> data,
                                        const db::Time& now);
ResourceState NewServiceResourceState(const ResourceType& type, std::optional<db::Bytes> data,
                                      const db::Time& now);
ResourceState NewStructuralResourceState(const ResourceType& type, std::optional<db::Bytes> data,
                                         const db::Time& now);
// No data; outputs locked; the parent field owns the resource.
ResourceState NewChildResourceState(const ResourceType& type, const db::Time& now,
                                    const FieldID& parent);
// The TID is the CID's bytes tagged as a resource TID.
ResourceState NewSingletonResourceState(const ResourceType& type, std::optional<db::Bytes> data,
                                        const CanonicalID& cid, const db::Time& now);
ResourceState NewValueResourceState(const ResourceType& type, std::optional<db::Bytes> data,
                                    const CanonicalID& cid, const db::Time& now);

template <class V>
void ResourceState::VisitFields(V& v) const {
  const resourceStateBody& b = body_;
  v("data", data_);
  v.Begin("resourceStateBody");
  v("createdTime", b.createdTime);
  v("deletedTime", b.deletedTime);
  v("rType", b.rType);
  v("parentFieldID", b.parentFieldID);
  v("numberOfInputFields", b.numberOfInputFields);
  v("numberOfInputFieldsAssigned", b.numberOfInputFieldsAssigned);
  v("numberOfInputFieldsSet", b.numberOfInputFieldsSet);
  v("numberOfInputFieldsBroken", b.numberOfInputFieldsBroken);
  v("numberOfInputFieldsResolved", b.numberOfInputFieldsResolved);
  v("numberOfInputFieldsFinal", b.numberOfInputFieldsFinal);
  v("numberOfInputFieldsWithTID", b.numberOfInputFieldsWithTID);
  v("numberOfInputFieldsWithCID", b.numberOfInputFieldsWithCID);
  v("numberOfTouches", b.numberOfTouches);
  v("inputFieldsTIDModCount", b.inputFieldsTIDModCount);
  v("inputFieldsCIDModCount", b.inputFieldsCIDModCount);
  v("numberOfOutputFields", b.numberOfOutputFields);
  v("numberOfOutputFieldsSet", b.numberOfOutputFieldsSet);
  v("numberOfOutputFieldsBroken", b.numberOfOutputFieldsBroken);
  v("numberOfOutputFieldsResolved", b.numberOfOutputFieldsResolved);
  v("numberOfServiceFields", b.numberOfServiceFields);
  v("numberOfServiceFieldsSet", b.numberOfServiceFieldsSet);
  v("numberOfServiceFieldsBroken", b.numberOfServiceFieldsBroken);
  v("numberOfServiceFieldsResolved", b.numberOfServiceFieldsResolved);
  v("resourceStatus", b.resourceStatus);
  v("originalResourceID", b.originalResourceID);
  v("canonicalID", b.canonicalID);
  v("topologicalID", b.topologicalID);
  v("features", b.features);
  v("lockedInputs", b.lockedInputs);
  v("lockedOutputs", b.lockedOutputs);
  v("hasOriginalListeners", b.hasOriginalListeners);
  v("error", b.error);
  v.End();
}

}  // namespace orvane::model
