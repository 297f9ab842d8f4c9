/*
 * Stores and compares the state of a field: FieldInfo and FieldChange are written behind a flag
 * byte that tells the decoder which optional parts follow. UnmarshalFrom() and
 * UnmarshalFieldChange() read from a caller's FieldEncoder, so an info can sit inside a change,
 * and errors stay pending there until the caller checks them. The change predicates build on
 * IsCreated() and IsDeleted(). Two free functions read a whole field state: one lists the
 * resources it refers to, the other derives its topological links.
 */
#include "platform/model/field_info.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/model/field_state.h"
#include "platform/model/resource_state.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::model {
namespace {

// Flag, resource ID, name length, type, value, value status, creation time.
constexpr size_t kInfoFixedSize = 30;

// The flag byte of an info or a change; empty data leaves the UInt8 codec's
// error pending.
uint8_t ReadFlag(db::FieldEncoder& dec) {
  db::UInt8 f;
  dec.UnmarshalField(f);
  return f.value;
}

bool HasValueOrError(const std::optional<FieldInfo>& i) {
  return i && (i->HasValue() || i->HasError());
}
ResourceID ValueOf(const std::optional<FieldInfo>& i) { return i ? i->Value() : ResourceID(); }
ResourceID ErrorOf(const std::optional<FieldInfo>& i) { return i ? i->Error() : ResourceID(); }

}  // namespace

FieldInfo NewFieldInfo(const FieldID& id, FieldType type, ResourceCoreFeatures features,
                       ResourceID value, ValueStatus status, bool isChild, bool isFinal,
                       const db::Time& created, const db::Time& deleted, ResourceID error,
                       std::chrono::nanoseconds cachePeriod) {
  FieldInfo i;
  i.field_id_ = id;
  i.field_type_ = type;
  // The features have no place in the stored form, so an info read back from bytes has the default
  // ones.
  i.features_ = features;
  i.value_ = value;
  i.value_status_ = status;
  i.value_is_child_ = isChild;
  i.value_is_final_ = isFinal;
  i.created_time_ = created;
  i.deleted_time_ = deleted;
  i.error_ = error;
  i.cache_period_ = cachePeriod;
  return i;
}

std::string FieldInfo::String() const {
  return fmt::format("FieldInfo:id={},type={},value={}(status={}),isChild={},isFinal={},error={}",
                     field_id_.String(), field_type_.String(), value_.String(),
                     kxfmt::Quote(value_status_.String()), value_is_child_, value_is_final_,
                     error_.String());
}

// Size() and MarshalTo() both take the optional parts from this byte, which keeps the reported
// size and the written bytes in step. The child and final bits are the whole stored form of their
// members and add no bytes.
uint8_t FieldInfo::computeFlags() const {
  uint8_t f = 0;
  if (error_.IsSet()) f |= fieldInfoFlagHasError;
  if (value_is_child_) f |= fieldInfoFlagIsChild;
  if (!deleted_time_.IsUnset()) f |= fieldInfoFlagIsDeleted;
  if (cache_period_.count() != 0) f |= fieldInfoFlagIsCached;
  if (value_is_final_) f |= fieldInfoFlagIsFinal;
  return f;
}

// A field named "abc" with an error and a cache period but no deletion time takes 30 + 3 + 8 + 8 =
// 49 bytes.
size_t FieldInfo::Size() const {
  uint8_t f = computeFlags();
  size_t n = kInfoFixedSize + field_id_.Name().size();
  if (f & fieldInfoFlagHasError) n += 8;
  if (f & fieldInfoFlagIsDeleted) n += 8;
  if (f & fieldInfoFlagIsCached) n += 8;
  return n;
}

db::MarshalResult FieldInfo::MarshalTo(db::MutableBytes buf) const {
  const uint8_t f = computeFlags();
  db::FieldEncoder enc(buf);
  enc.MarshalField(db::UInt8(f));
  enc.MarshalField(field_id_);
  enc.MarshalField(field_type_);
  enc.MarshalField(value_);
  enc.MarshalField(db::UInt16(value_status_.Value()));
  // The error sits between the value status and the creation time. Nothing but the flags and the
  // order identifies a part, so UnmarshalFrom() must read in this same order.
  if (f & fieldInfoFlagHasError) enc.MarshalField(error_);
  enc.MarshalField(created_time_);
  if (f & fieldInfoFlagIsDeleted) enc.MarshalField(deleted_time_);
  if (f & fieldInfoFlagIsCached) enc.MarshalField(db::NewDurationMs(cache_period_));
  return {enc.Size(), kxerr::Wrap(enc.Error(), "can't serialize 'FieldInfo' type")};
}

kxerr::Error FieldInfo::UnmarshalBinary(db::ByteView data) {
  db::FieldEncoder dec(data);
  UnmarshalFrom(dec);
  return kxerr::Wrap(dec.Error(), "can't deserialize 'FieldInfo' type");
}

// Starts from an empty info, so that parts whose flag is clear read as unset instead of keeping
// earlier values. On failure the info may be partly filled, and dec.Error() is the only sign of
// it.
void FieldInfo::UnmarshalFrom(db::FieldEncoder& dec) {
  *this = FieldInfo();
  const uint8_t f = ReadFlag(dec);
  value_is_child_ = f & fieldInfoFlagIsChild;
  value_is_final_ = f & fieldInfoFlagIsFinal;
  dec.UnmarshalField(field_id_);
  dec.UnmarshalField(field_type_);
  dec.UnmarshalField(value_);
  db::UInt16 status;
  dec.UnmarshalField(status);
  value_status_ = model::ValueStatus(status.value);
  if (f & fieldInfoFlagHasError) dec.UnmarshalField(error_);
  dec.UnmarshalField(created_time_);
  if (f & fieldInfoFlagIsDeleted) dec.UnmarshalField(deleted_time_);
  if (f & fieldInfoFlagIsCached) {
    db::DurationMs cache;
    dec.UnmarshalField(cache);
    cache_period_ = cache.Duration();
  }
}

// The model:: prefix selects the free function; the plain name would find the member IsDeleted(),
// which takes no argument.
bool FieldChange::IsCreated() const { return model::IsDeleted(Old) && !model::IsDeleted(New); }
bool FieldChange::IsDeleted() const { return !model::IsDeleted(Old) && model::IsDeleted(New); }

// On creation or deletion one side alone counts. If Old counts as deleted but still holds value 5
// and New also holds 5, the result is true, though a plain comparison would say unchanged.
bool FieldChange::IsValueChanged() const {
  if (IsCreated()) return ValueOf(New).IsSet();
  if (IsDeleted()) return ValueOf(Old).IsSet();
  return ValueOf(Old) != ValueOf(New);
}

bool FieldChange::IsErrorChanged() const {
  if (IsCreated()) return ErrorOf(New).IsSet();
  if (IsDeleted()) return ErrorOf(Old).IsSet();
  return ErrorOf(Old) != ErrorOf(New);
}

// Going from a value to an error is not a clearing, since New then has one of the two. A deletion
// is left to IsDeleted().
bool FieldChange::IsCleared() const {
  return !IsDeleted() && HasValueOrError(Old) && !HasValueOrError(New);
}

std::string FieldChange::String() const {
  return fmt::format("FieldChange:old={},new={}", Old ? Old->String() : "<nil>",
                     New ? New->String() : "<nil>");
}

size_t FieldChange::Size() const { return 1 + (Old ? Old->Size() : 0) + (New ? New->Size() : 0); }

db::MarshalResult FieldChange::MarshalTo(db::MutableBytes buf) const {
  uint8_t f = 0;
  if (Old) f |= fieldChangeFlagHasOld;
  if (New) f |= fieldChangeFlagHasNew;
  db::FieldEncoder enc(buf);
  enc.MarshalField(db::UInt8(f));
  if (Old) enc.MarshalField(*Old);
  if (New) enc.MarshalField(*New);
  return {enc.Size(), kxerr::Wrap(enc.Error(), "can't serialize 'FieldChange' type")};
}

kxerr::Error FieldChange::UnmarshalBinary(db::ByteView data) {
  db::FieldEncoder dec(data);
  *this = UnmarshalFieldChange(dec);
  return kxerr::Wrap(dec.Error(), "can't deserialize 'FieldChange' type");
}

FieldChange UnmarshalFieldChange(db::FieldEncoder& dec) {
  FieldChange c;
  const uint8_t f = ReadFlag(dec);
  // Without a flag byte nothing tells which infos follow, so both stay empty.
  if (dec.Error()) return c;
  if (f & fieldChangeFlagHasOld) c.Old.emplace().UnmarshalFrom(dec);
  if (f & fieldChangeFlagHasNew) c.New.emplace().UnmarshalFrom(dec);
  return c;
}

// Lists the assigned resource, the resolved value and the error in that order, each ID once; a
// deleted field holds nothing. Assigned resource 5 with resolved value 5 and no error gives {5}.
std::vector<ResourceID> HeldResources(const FieldState& state) {
  std::vector<ResourceID> out;
  if (state.IsDeleted()) return out;
  auto add = [&out](ResourceID id) {
    if (id.IsSet() && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  };
  if (state.IsAssignedResource()) {
    add(state.AssignedResourceRef());
  } else if (state.IsAssignedField()) {
    // An assignment to another field counts as holding the resource that the reference names.
    add(state.AssignedFieldRef().ResourceID());
  }
  add(state.ResolvedValue());
  add(state.Error());
  return out;
}

kx::Result<OutputFieldTopologicalInfo> CalculateOutputFieldTopologicalInfo(
    const FieldState& fieldState, const ResourceState& resourceState) {
  OutputFieldTopologicalInfo out;
  if (!fieldState.IsAbsent() && fieldState.FieldType() != FieldTypeOutput) {
    return kx::Err(kxerr::New("not an output field"));
  }
  const TopologicalID tid = fieldState.TopologicalID();
  if (tid.IsSet()) {
    // An absent resource gets an unset ID and so ends in the same error as one without a TID.
    const TopologicalID parent =
        resourceState.IsAbsent() ? TopologicalID() : resourceState.TopologicalID();
    if (!parent.IsSet()) return kx::Err(kxerr::New("field's parent resource has no TID"));
    out.parent.emplace(tid, parent);
    if (fieldState.TIDofAssigned().IsSet()) out.assigned.emplace(tid, fieldState.TIDofAssigned());
  }
  // The links form a chain: the alternative ID hangs on the TID and the canonical ID on the
  // alternative one. A canonical ID without an alternative ID is left out without an error.
  const AlternativeID aid = fieldState.AlternativeID();
  if (aid.IsSet()) {
    if (!tid.IsSet()) return kx::Err(kxerr::New("field has alternative ID but no TID"));
    out.aid = FieldTIDtoAID{tid, aid};
    const CanonicalID cid = fieldState.CanonicalID();
    if (cid.IsSet()) out.cid = FieldAIDtoCID{aid, cid};
  }
  return out;
}

}  // namespace orvane::model
