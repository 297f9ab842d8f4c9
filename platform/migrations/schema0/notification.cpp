/*
 * Encodes, decodes and prints stored notifications, and answers what changed in them. The encoding
 * nests: a notification holds a summary, the summary a counted list of field IDs with their
 * changes, and a change up to two field infos. Optional parts are announced by a flag byte written
 * ahead of them, so reading has to follow the writing order exactly. Size must agree with
 * MarshalTo at each level, because a notification checks its buffer against Size before writing.
 * Errors gather in the field encoder and are wrapped with the type's name on return.
 */
#include "platform/migrations/schema0/notification.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "platform/db/batch.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::migrations::schema0 {
namespace {

// Ties one bit of the stored event word to the flag it stands for. Writing and reading both walk
// the same table, so the two directions can't disagree about a bit.
struct ChangeBit {
  uint32_t bit;
  bool ResourceEvents::*flag;
};
// The bits are the stored format and have gaps (0x8, 0x80 and 0x400 are not used here). The order
// of the rows has no effect, but an event left out would be neither written nor read.
constexpr ChangeBit kChangeBits[] = {
    {0x2, &ResourceEvents::ResourceCreated},    {0x4, &ResourceEvents::ResourceDeleted},
    {0x10, &ResourceEvents::ResourceReady},     {0x20, &ResourceEvents::ResourceDuplicate},
    {0x40, &ResourceEvents::ResourceError},     {0x100, &ResourceEvents::InputsLocked},
    {0x200, &ResourceEvents::OutputsLocked},    {0x800, &ResourceEvents::FieldCreated},
    {0x40000, &ResourceEvents::FieldGotError},  {0x1000, &ResourceEvents::InputSet},
    {0x2000, &ResourceEvents::AllInputsSet},    {0x4000, &ResourceEvents::OutputSet},
    {0x8000, &ResourceEvents::AllOutputsSet},   {0x10000, &ResourceEvents::GenericOTWSet},
    {0x20000, &ResourceEvents::DynamicChanged},
};


// The order and short names of the text forms.
struct ShortName {
  bool ResourceEvents::*flag;
  std::string_view name;
};
// Here the order of the rows does matter, as it is the order in the printed text. It isn't bit
// order: FldGotErr (0x40000) comes before InSet (0x1000).
constexpr ShortName kShortNames[] = {
    {&ResourceEvents::ResourceCreated, "ResCreated"}, {&ResourceEvents::ResourceDeleted, "ResDeleted"},
    {&ResourceEvents::ResourceReady, "ResReady"},     {&ResourceEvents::ResourceDuplicate, "ResDup"},
    {&ResourceEvents::ResourceError, "ResErr"},       {&ResourceEvents::InputsLocked, "InLocked"},
    {&ResourceEvents::OutputsLocked, "OutLocked"},    {&ResourceEvents::FieldCreated, "FldCreated"},
    {&ResourceEvents::FieldGotError, "FldGotErr"},    {&ResourceEvents::InputSet, "InSet"},
    {&ResourceEvents::AllInputsSet, "AllInsSet"},     {&ResourceEvents::OutputSet, "OutSet"},
    {&ResourceEvents::AllOutputsSet, "AllOutsSet"},   {&ResourceEvents::GenericOTWSet, "GenOTWSet"},
    {&ResourceEvents::DynamicChanged, "DynChanged"},
};

// An absent info and one with a deletion time count alike as deleted, so a deleted field that
// comes back to life is reported as created.
bool Deleted(const std::optional<FieldInfo>& i) { return !i || i->IsDeleted(); }
bool HasValueOrError(const std::optional<FieldInfo>& i) { return i && (i->HasValue() || i->HasError()); }
ResourceID ValueOf(const std::optional<FieldInfo>& i) { return i ? i->value : ResourceID(); }
ResourceID ErrorOf(const std::optional<FieldInfo>& i) { return i ? i->error : ResourceID(); }

}  // namespace

bool FieldChange::IsCreated() const { return Deleted(Old) && !Deleted(New); }
bool FieldChange::IsDeleted() const { return !Deleted(Old) && Deleted(New); }

// On creation and deletion only the live side counts. A deleted info with value 4 replaced by a
// live one with value 4 is a value change, though the two values are equal; creating a field
// without a value is not.
bool FieldChange::IsValueChanged() const {
  if (IsCreated()) return ValueOf(New).IsSet();
  if (IsDeleted()) return ValueOf(Old).IsSet();
  return ValueOf(Old) != ValueOf(New);
}

// Follows the same rule as the value. Going from a live info with error 9 to a deleted one with
// error 8 is a deletion, so the answer comes from the old error being set.
bool FieldChange::IsErrorChanged() const {
  if (IsCreated()) return ErrorOf(New).IsSet();
  if (IsDeleted()) return ErrorOf(Old).IsSet();
  return ErrorOf(Old) != ErrorOf(New);
}

// The field must survive: value 4 turning into no value and no error is a clear, but a deletion
// isn't, and neither is a value replaced by an error.
bool FieldChange::IsCleared() const { return !IsDeleted() && HasValueOrError(Old) && !HasValueOrError(New); }

std::string FieldChange::String() const {
  return fmt::format("FieldChange:old={},new={}", Old ? Old->String() : "<nil>", New ? New->String() : "<nil>");
}

bool ResourceChangeSummary::HasStateChanges() const {
  const ResourceEvents& e = Events;
  // AllInputsSet and AllOutputsSet count as changes of the resource's state, while the single
  // InputSet and OutputSet belong to the field changes.
  return e.ResourceCreated || e.ResourceDeleted || e.ResourceReady || e.ResourceDuplicate || e.ResourceError ||
         e.InputsLocked || e.OutputsLocked || e.AllInputsSet || e.AllOutputsSet;
}

bool ResourceChangeSummary::HasFieldChanges() const {
  const ResourceEvents& e = Events;
  return e.FieldCreated || e.FieldGotError || e.InputSet || e.OutputSet || e.GenericOTWSet || e.DynamicChanged ||
         !FieldChanges.empty();
}

void ResourceChangeSummary::writeFlags(std::string& b) const {
  bool first = true;
  for (const ShortName& k : kShortNames) {
    if (!(Events.*k.flag)) continue;
    if (!first) b += ",";
    b += k.name;
    first = false;
  }
}

std::string ResourceChangeSummary::FlagsString() const {
  std::string out;
  writeFlags(out);
  return out;
}

std::string ResourceChangeSummary::String() const {
  return "ResourceID(ID(" + ResourceID.String() + "),Type(" + ResourceType.String() + ")),Flags(" + FlagsString() +
         "),Fields(" + db::SprintMapKeys(FieldChanges, 10) + ")";
}

std::string ValueStatus::String() const {
  switch (v_) {
    case 1: return "Empty";
    case 2: return "Assigned";
    case 3: return "Resolved";
    // Zero, the value of a default-constructed status, has no name in this numbering and prints as
    // "ValueStatus(0)".
    default: return fmt::format("ValueStatus({})", v_);
  }
}


// Derives the flag byte from the fields on each call instead of storing it. Size and MarshalTo
// both use it, which keeps the computed length and the optional parts written in step.
uint8_t FieldInfo::computeFlags() const {
  uint8_t f = 0;
  if (error.IsSet()) f |= fieldInfoFlagHasError;
  if (valueIsChild) f |= fieldInfoFlagIsChild;
  if (!deletedTime.IsUnset()) f |= fieldInfoFlagIsDeleted;
  if (cachePeriod.count() != 0) f |= fieldInfoFlagIsCached;
  if (valueIsFinal) f |= fieldInfoFlagIsFinal;
  return f;
}

size_t FieldInfo::Size() const {
  uint8_t f = computeFlags();
  // Flags, field ID, field type, value, status and creation time are there in any record. A field
  // named "in" takes 32 bytes, or 40 once it is deleted.
  size_t n = 1 + fieldID.Size() + 1 + 8 + 2 + 8;
  if (f & fieldInfoFlagHasError) n += 8;
  if (f & fieldInfoFlagIsDeleted) n += 8;
  if (f & fieldInfoFlagIsCached) n += 8;
  return n;
}

db::MarshalResult FieldInfo::MarshalTo(db::MutableBytes buf) const {
  uint8_t f = computeFlags();
  db::FieldEncoder enc(buf);
  enc.MarshalField(db::UInt8(f));
  enc.MarshalField(fieldID);
  enc.MarshalField(db::UInt8(fieldType.Value()));
  enc.MarshalField(value);
  enc.MarshalField(db::UInt16(valueStatus.Value()));
  // The optional error sits between the status and the creation time, not at the end, and the
  // decoder expects it there.
  if (f & fieldInfoFlagHasError) enc.MarshalField(error);
  enc.MarshalField(createdTime);
  if (f & fieldInfoFlagIsDeleted) enc.MarshalField(deletedTime);
  if (f & fieldInfoFlagIsCached) {
    enc.MarshalField(db::DurationMs::NewDurationMs(cachePeriod));
  }
  // Wrap is called on success as well and relies on a missing error staying missing.
  return {enc.Size(), kxerr::Wrap(enc.Error(), "can't serialize 'FieldInfo' type")};
}

kxerr::Error FieldInfo::UnmarshalBinary(db::ByteView data) {
  db::FieldEncoder dec(data);
  db::UInt8 flags;
  db::UInt8 type;
  db::UInt16 status;
  dec.UnmarshalField(flags);
  // The flags decide which parts follow, so nothing more can be read without them. Later errors
  // are left to the final return.
  if (dec.Error()) return kxerr::Wrap(dec.Error(), "can't deserialize 'FieldInfo' type");
  dec.UnmarshalField(fieldID);
  dec.UnmarshalField(type);
  dec.UnmarshalField(value);
  dec.UnmarshalField(status);
  // Each optional part is reset before its flag is tested, so that decoding into a used object
  // doesn't keep an error, deletion time or cache period from the earlier record.
  error = ResourceID();
  if (flags.value & fieldInfoFlagHasError) dec.UnmarshalField(error);
  dec.UnmarshalField(createdTime);
  deletedTime = db::Time();
  if (flags.value & fieldInfoFlagIsDeleted) dec.UnmarshalField(deletedTime);
  cachePeriod = std::chrono::nanoseconds(0);
  if (flags.value & fieldInfoFlagIsCached) {
    db::DurationMs d;
    dec.UnmarshalField(d);
    cachePeriod = d.Duration();
  }
  fieldType = schema0::FieldType(type.value);
  // The features are not in the stored bytes, so they are cleared rather than left from an earlier
  // use.
  features = ResourceCoreFeatures();
  valueStatus = schema0::ValueStatus(status.value);
  valueIsChild = flags.value & fieldInfoFlagIsChild;
  valueIsFinal = flags.value & fieldInfoFlagIsFinal;
  return kxerr::Wrap(dec.Error(), "can't deserialize 'FieldInfo' type");
}

std::string FieldInfo::String() const {
  return fmt::format("FieldInfo:id={},type={},value={}(status={}),isChild={},isFinal={},error={}",
                     fieldID.String(), fieldType.String(), value.String(), kxfmt::Quote(valueStatus.String()),
                     valueIsChild, valueIsFinal, error.String());
}

size_t FieldChange::Size() const { return 1 + (Old ? Old->Size() : 0) + (New ? New->Size() : 0); }

db::MarshalResult FieldChange::MarshalTo(db::MutableBytes buf) const {
  db::FieldEncoder enc(buf);
  const uint8_t flags = (Old ? fieldChangeFlagHasOld : 0) | (New ? fieldChangeFlagHasNew : 0);
  enc.MarshalField(db::UInt8(flags));
  if (Old) enc.MarshalField(*Old);
  if (New) enc.MarshalField(*New);
  return {enc.Size(), kxerr::Wrap(enc.Error(), "can't serialize 'FieldChange' type")};
}

kxerr::Error FieldChange::UnmarshalBinary(db::ByteView data) {
  db::FieldEncoder dec(data);
  db::UInt8 flags;
  dec.UnmarshalField(flags);
  Old.reset();
  New.reset();
  // The info is created only when its flag is set and the flags were read without error, so a
  // failed flag byte leaves both sides absent. New starts where Old ended, hence the second error
  // test.
  if (!dec.Error() && (flags.value & fieldChangeFlagHasOld)) dec.UnmarshalField(Old.emplace());
  if (!dec.Error() && (flags.value & fieldChangeFlagHasNew)) dec.UnmarshalField(New.emplace());
  return kxerr::Wrap(dec.Error(), "can't deserialize 'FieldChange' type");
}

// Returns the change even when decoding failed; the caller has to look at the decoder's error
// before using it.
FieldChange UnmarshalFieldChange(db::FieldEncoder& dec) {
  FieldChange c;
  dec.UnmarshalField(c);
  return c;
}

size_t ResourceChangeSummary::Size() const {
  size_t n = 8 + ResourceType.Size() + 4 + 4;
  for (const auto& [id, change] : FieldChanges) n += id.Size() + change.Size();
  return n;
}

db::MarshalResult ResourceChangeSummary::MarshalTo(db::MutableBytes buf) const {
  uint32_t word = 0;
  // The word is the OR of the set events' bits: ResourceCreated and InputSet together give 0x2 |
  // 0x1000 = 0x1002.
  for (const ChangeBit& b : kChangeBits) {
    if (Events.*b.flag) word |= b.bit;
  }
  db::FieldEncoder enc(buf);
  enc.MarshalField(ResourceID);
  enc.MarshalField(ResourceType);
  enc.MarshalField(db::UInt32(word));
  enc.MarshalField(db::UInt32(static_cast<uint32_t>(FieldChanges.size())));
  for (const auto& [id, change] : FieldChanges) {
    enc.MarshalField(id);
    enc.MarshalField(change);
  }
  return {enc.Size(), kxerr::Wrap(enc.Error(), "can't serialize 'ResourceChangeSummary' type")};
}

kxerr::Error ResourceChangeSummary::UnmarshalBinary(db::ByteView data) {
  db::FieldEncoder dec(data);
  db::UInt32 word;
  db::UInt32 count;
  dec.UnmarshalField(ResourceID);
  dec.UnmarshalField(ResourceType);
  dec.UnmarshalField(word);
  // Each flag is assigned, not just switched on, so events from an earlier decode are cleared.
  // Bits without a row in the table are ignored.
  for (const ChangeBit& b : kChangeBits) Events.*b.flag = (word.value & b.bit) != 0;
  dec.UnmarshalField(count);
  FieldChanges.clear();
  // The stored count only bounds the loop and no memory is reserved from it, so a count larger
  // than the data ends at the first read error.
  for (uint64_t i = 0; i < count.value && !dec.Error(); ++i) {
    FieldID id = UnmarshalFieldID(dec);
    if (dec.Error()) break;
    FieldChange c = UnmarshalFieldChange(dec);
    // Tested again before appending, so that the list holds only pairs whose ID and change were
    // both read in full.
    if (dec.Error()) break;
    FieldChanges.emplace_back(std::move(id), std::move(c));
  }
  return kxerr::Wrap(dec.Error(), "can't deserialize 'ResourceChangeSummary' type");
}

db::MarshalResult Notification::MarshalTo(db::MutableBytes buf) const {
  // Refuses a short buffer before the first write and reports 0 bytes, so nothing is left
  // half-written in it.
  if (buf.size() < Size()) return {0, kxerr::Wrap(db::ErrSmallBuffer, "can't serialize 'Notification' type")};
  db::FieldEncoder enc(buf);
  enc.MarshalField(db::UInt8(flags));
  enc.MarshalField(ID);
  enc.MarshalField(change);
  enc.MarshalField(db::String8(matchedFilterName));
  enc.MarshalField(matchedFilterID);
  enc.MarshalField(systemEventID);
  return {enc.Size(), kxerr::Wrap(enc.Error(), "can't serialize 'Notification' type")};
}

kxerr::Error Notification::UnmarshalBinary(db::ByteView data) {
  db::FieldEncoder dec(data);
  db::UInt8 f;
  db::String8 name;
  dec.UnmarshalField(f);
  dec.UnmarshalField(ID);
  dec.UnmarshalField(change);
  dec.UnmarshalField(name);
  dec.UnmarshalField(matchedFilterID);
  dec.UnmarshalField(systemEventID);
  // Flags and name are read into wrapper types first and copied over at the end, whether or not a
  // read failed; the result is usable only when no error is returned.
  flags = f.value;
  matchedFilterName = std::move(name.value);
  return kxerr::Wrap(dec.Error(), "can't deserialize 'Notification' type");
}

}  // namespace orvane::migrations::schema0
