/*
 * Keeps the state of one field: its IDs, assigned reference, resolved value, error and cache
 * period, and the binary record it is stored as, which has no deletion time. Setters write the
 * members directly, while the ID and value getters answer with an unset value when Live() is
 * false. Encoding and decoding each check the room once and then work through a plain pointer,
 * falling back to the field encoder when a check fails; both ways must keep the same field order.
 * Misuse, such as an AID before a TID, raises, while unreadable bytes come back as an error.
 */
#include "platform/model/field_state.h"

#include <fmt/format.h>

#include "platform/db/batch.h"
#include "platform/model/field_info.h"
#include "platform/model/key_codec.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::model {
namespace {

constexpr std::string_view kSerializeCtx = "can't serialize 'FieldState' type";
constexpr std::string_view kDeserializeCtx = "can't deserialize 'FieldState' type";
// Type, flags, creation time, TID, AID, TID of assigned, CID, resolved value
// and cache period.
constexpr size_t kFixedSize = 90;
// Type, flags, creation time, TID and AID: where the assigned value starts.
constexpr size_t kHeadSize = 42;

// For states that break a rule the caller must keep. It does not return, so the code after a call
// can rely on the rule.
[[noreturn]] void StopBadFieldState(std::string message) {
  kxerr::Raise(kxerr::New(std::move(message)));
}

// The bit when set is true, else 0; flag words are computed without a branch
// per bit.
constexpr uint8_t Flag(bool set, uint8_t bit) { return static_cast<uint8_t>(set * bit); }

// The fraction digits of v below 10^prec without trailing zeros, after a
// point; empty when they are all zero.
std::string Fraction(uint64_t v, int prec) {
  std::string digits(prec, '0');
  // Filled from the right, so leading zeros survive: v = 5 with prec 3 gives "005" and the result
  // ".005", while v = 500000 with prec 6 gives ".5". With prec 0 there are no digits and the
  // result is empty.
  for (int i = prec - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  size_t end = digits.find_last_not_of('0');
  if (end == std::string::npos) return "";
  return "." + digits.substr(0, end + 1);
}

}  // namespace

// The duration text of log records and dumps: "0s", "1.5ms", "1m30s",
// "1h0m0s".
std::string DurationText(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating after the cast to unsigned keeps the smallest int64_t in range, which has no positive
  // counterpart.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out = neg ? "-" : "";
  // Below one second a single unit is used with its remainder as a fraction: 1500000 ns has scale
  // 1000000, so 1 and the remainder 500000 give "1.5ms".
  if (u < 1000000000ULL) {
    int prec;
    const char* unit;
    uint64_t scale;
    if (u < 1000) {
      prec = 0, unit = "ns", scale = 1;
    } else if (u < 1000000) {
      prec = 3, unit = "\u00b5s", scale = 1000;
    } else {
      prec = 6, unit = "ms", scale = 1000000;
    }
    return out + std::to_string(u / scale) + Fraction(u % scale, prec) + unit;
  }
  uint64_t secs = u / 1000000000ULL;
  std::string frac = Fraction(u % 1000000000ULL, 9);
  // 90 seconds split into h = 0, m = 1, s = 30 and print as "1m30s". Once hours are printed the
  // minutes are too, even when zero, so 3600 seconds give "1h0m0s".
  uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + std::to_string(s) + frac + "s";
}

db::MarshalResult FieldStateKey::MarshalTo(db::MutableBytes buf) const {
  return detail::MarshalTableKey(buf, Size(), "can't serialize 'FieldStateKey' type",
                                 TableFieldState, id_);
}

kxerr::Error FieldStateKey::UnmarshalBinary(db::ByteView data) {
  // Decoded into a local first, so a failure leaves the key's present ID untouched.
  FieldID id;
  if (kxerr::Error err = detail::UnmarshalTableKey(data, "can't deserialize 'FieldStateKey' type",
                                                   TableFieldState, id)) {
    return err;
  }
  id_ = std::move(id);
  return {};
}

db::MarshalResult FieldStateKeyPrefix::MarshalTo(db::MutableBytes buf) const {
  return detail::MarshalTableKey(buf, Size(), "can't serialize 'FieldStatKeyPrefix' type",
                                 TableFieldState, id_);
}

// Setting present_ is what tells a new, empty state from an absent one, which MarshalTo refuses.
// The creation time goes through the same adjustment as the time in SetDeleted.
FieldState NewEmptyFieldState(FieldType fieldType, const db::Time& created) {
  FieldState s;
  s.present_ = true;
  s.field_type_ = fieldType;
  s.created_time_ = db::AdjustTimeMS(created);
  return s;
}

TopologicalID FieldState::TopologicalID() const {
  // The method hides the type of the same name inside the class, hence the model:: in front of the
  // empty value. The member itself is kept when Live() is false; only the answer is unset.
  return Live() ? topological_id_ : model::TopologicalID();
}
AlternativeID FieldState::AlternativeID() const {
  return Live() ? alternative_id_ : model::AlternativeID();
}
CanonicalID FieldState::CanonicalID() const {
  return Live() ? canonical_id_ : model::CanonicalID();
}
ResourceID FieldState::ResolvedValue() const { return Live() ? resolved_value_ : ResourceID(); }
ResourceID FieldState::Error() const { return Live() ? error_ : ResourceID(); }
bool FieldState::IsFinal() const { return Live() && value_is_final_; }
bool FieldState::HasTopologicalID() const { return Live() && topological_id_.IsSet(); }
bool FieldState::HasAlternativeID() const { return Live() && alternative_id_.IsSet(); }
bool FieldState::HasCanonicalID() const { return Live() && canonical_id_.IsSet(); }
bool FieldState::HasTIDofAssigned() const { return Live() && topological_id_of_assigned_.IsSet(); }
bool FieldState::HasResolvedValue() const { return Live() && resolved_value_.IsSet(); }

// The word "class" in the parameter is needed because inside FieldState the plain name finds the
// getter.
FieldState& FieldState::SetTopologicalID(const class TopologicalID& tid) {
  topological_id_ = tid;
  return *this;
}

FieldState& FieldState::SetTIDofAssigned(const class TopologicalID& tid) {
  topological_id_of_assigned_ = tid;
  return *this;
}

FieldState& FieldState::SetResolvedValue(ResourceID rid) {
  resolved_value_ = rid;
  return *this;
}

FieldState& FieldState::SetIsFinal(bool final) {
  value_is_final_ = final;
  return *this;
}

FieldState& FieldState::SetCachePeriod(Duration period) {
  cache_period_ = period;
  return *this;
}

FieldState& FieldState::SetError(ResourceID rid) {
  error_ = rid;
  return *this;
}

FieldState& FieldState::SetAlternativeID(const class AlternativeID& aid) {
  // The AID may be set only on a live state whose TID is set and is not a placeholder, so
  // SetTopologicalID must come first. On failure the old AID stays.
  if (!Live() || !topological_id_.IsSet() || topological_id_.IsPlaceholder()) {
    StopBadFieldState("attempt to set AID before TID");
  }
  alternative_id_ = aid;
  return *this;
}

FieldState& FieldState::SetCanonicalID(bool isRecovered, const class CanonicalID& cid) {
  // The flag survives a replaced CID only if both the old and the new one were recovered: true
  // then false gives false, and a later true keeps it false. It must be computed before the
  // assignment below, since it asks whether a CID was already there.
  cid_is_recovered_ = canonical_id_.IsSet() ? isRecovered && cid_is_recovered_ : isRecovered;
  canonical_id_ = cid;
  return *this;
}

FieldState& FieldState::SetDeleted(const db::Time& t) {
  // The first deletion time wins; later calls, and calls on an absent state, change nothing.
  if (present_ && deleted_time_.IsUnset()) deleted_time_ = db::AdjustTimeMS(t);
  return *this;
}

// A state refers to a field or to a resource, not both, so each assignment clears the other kind.
void FieldState::AssignFieldRef(const FieldID& ref) {
  ref_field_ = ref;
  ref_resource_ = ResourceID();
}

void FieldState::AssignResourceRef(ResourceID rid) {
  ref_field_ = FieldID();
  ref_resource_ = rid;
}

void FieldState::AssignChildResourceRef(ResourceID rid) {
  AssignResourceRef(rid);
  // Neither of the other two assignments nor ResetAssignedValue touches this flag. AssertState
  // accepts it on outputs only.
  value_is_child_ = true;
}

void FieldState::ResetAssignedValue() {
  ref_field_ = FieldID();
  ref_resource_ = ResourceID();
}

bool FieldState::HasAssignedValue() const {
  return Live() && (ref_field_.IsSet() || ref_resource_.IsSet());
}

bool FieldState::IsSet() const {
  // An error counts for any present state, even when Live() is false; a resolved value needs
  // Live().
  return (Live() && resolved_value_.IsSet()) || (present_ && error_.IsSet());
}

// An assigned reference goes before the resolved value. The bool is false when there is nothing to
// refer to or when an error is set; with an error the reference is still returned, which
// ToFieldInfo uses.
std::pair<Reference, bool> FieldState::ReferenceActive() const {
  if (!Live()) return {model::Reference(), false};
  if (ref_field_.IsSet() || ref_resource_.IsSet()) {
    return {model::Reference(ref_field_, ref_resource_), !error_.IsSet()};
  }
  if (resolved_value_.IsSet()) return {NewResourceReference(resolved_value_), !error_.IsSet()};
  return {model::Reference(), false};
}

bool FieldState::Equals(const FieldState& other) const {
  if (this == &other) return true;
  if (present_ != other.present_) return false;
  // Two absent states are equal whatever their other members hold.
  if (!present_) return true;
  return created_time_ == other.created_time_ && deleted_time_ == other.deleted_time_ &&
         ref_field_ == other.ref_field_ && ref_resource_ == other.ref_resource_ &&
         resolved_value_ == other.resolved_value_ && error_ == other.error_ &&
         cache_period_ == other.cache_period_ && canonical_id_ == other.canonical_id_ &&
         topological_id_ == other.topological_id_ && alternative_id_ == other.alternative_id_ &&
         topological_id_of_assigned_ == other.topological_id_of_assigned_ &&
         value_is_child_ == other.value_is_child_ && cid_is_recovered_ == other.cid_is_recovered_ &&
         value_is_final_ == other.value_is_final_ && field_type_ == other.field_type_;
}

void FieldState::Reset() {
  // Saved before the whole state is overwritten: only presence and type survive, and even the
  // creation time is cleared.
  model::FieldType type = field_type_;
  bool present = present_;
  *this = FieldState();
  present_ = present;
  field_type_ = type;
}

std::optional<FieldInfo> FieldState::ToFieldInfo(const FieldID& fieldID,
                                                 ResourceCoreFeatures features) const {
  if (!present_) return std::nullopt;
  ResourceID value;
  ValueStatus status = ValueStatusEmpty;
  // Read from the member, so a resolved value still shows after deletion. The fallback below goes
  // through ReferenceActive and yields nothing once Live() is false.
  if (resolved_value_.IsSet()) {
    value = resolved_value_;
    status = ValueStatusResolved;
  } else {
    model::Reference ref = ReferenceActive().first;
    // A directly assigned resource counts as resolved: assigning resource 9 gives value 9 and
    // status Resolved. A field reference has no resource to show yet, so it gives status Assigned
    // and no value.
    if (ref.IsResourceRef()) {
      value = ref.ResourceID();
      status = ValueStatusResolved;
    } else if (ref.IsFieldRef()) {
      status = ValueStatusAssigned;
    }
  }
  return NewFieldInfo(fieldID, field_type_, features, value, status, value_is_child_,
                      value_is_final_, created_time_, deleted_time_, error_, cache_period_);
}

std::string FieldState::String() const {
  if (!present_) return "nil";
  std::string out = field_type_.String();
  out += "|TId=" + topological_id_.String();
  out += "|AId=" + alternative_id_.String();
  if (ref_resource_.IsSet()) out += "|AssResRef=" + ref_resource_.String();
  if (ref_field_.IsSet()) out += "|AssFieldRef=" + ref_field_.String();
  if (!ref_resource_.IsSet() && !ref_field_.IsSet()) out += "|ValueNotAssigned";
  out += "|TIdOfAssigned=" + topological_id_of_assigned_.String();
  out += "|CId=" + canonical_id_.String();
  // The other members print as they are, but the resolved value is left out once a deletion time
  // is set.
  if (deleted_time_.IsUnset() && resolved_value_.IsSet())
    out += "|Resolved=" + resolved_value_.String();
  if (error_.IsSet()) out += "|error=" + error_.String();
  out += "|cachePeriod=" + DurationText(cache_period_);
  return out;
}

// Must add up to the same total as need in MarshalTo, so a new part of the record has to be added
// in both.
size_t FieldState::Size() const {
  size_t n = kFixedSize;
  if (ref_resource_.IsSet()) n += 8;
  if (ref_field_.IsSet()) n += ref_field_.Size();
  if (error_.IsSet()) n += 8;
  return n;
}

// The whole record's room is checked once, and then it is written and read
// through a plain pointer: the field encoder's position and pending error
// would otherwise be kept in memory and tested at every field. What the
// checks cannot vouch for goes through the field encoder, which gives the
// codec errors.
db::MarshalResult FieldState::MarshalTo(db::MutableBytes buf) const {
  // Raised instead of returned, because the record has no way to express absence.
  if (!present_) StopBadFieldState("attempt to serialize absent field state");
  const bool isResRef = ref_resource_.IsSet(), isFieldRef = ref_field_.IsSet(),
             hasError = error_.IsSet();
  // The flags tell the reader which optional parts follow; Decode and UnmarshalBinary must test
  // the same bits.
  const uint8_t flags =
      Flag(isResRef, fieldStateValueIsResourceRef) | Flag(isFieldRef, fieldStateValueIsFieldRef) |
      Flag(hasError, fieldStateHasError) | Flag(value_is_child_, fieldStateValueIsChild) |
      Flag(cid_is_recovered_, fieldStateCIDIsRecovered) |
      Flag(value_is_final_, fieldStateValueIsReady);
  // With a resource reference and an error this is 90 + 8 + 8 = 106; a field reference adds its
  // prefix and its name.
  const size_t need = kFixedSize + 8 * isResRef + 8 * hasError +
                      (isFieldRef ? FieldID::kPrefixWidth + ref_field_.Name().size() : 0);
  if (buf.size() < need || !ref_field_.Storable()) [[unlikely]]
    return MarshalChecked(buf, flags);

  // The writes below check no bounds and rely on need. The assigned reference follows the head,
  // and the remaining fields come after it.
  uint8_t* p = db::PutFixedFields(buf.data(), field_type_, flags, created_time_, topological_id_,
                                  alternative_id_);
  if (isResRef) p = db::PutFixedFields(p, ref_resource_);
  if (isFieldRef) p = ref_field_.PutUnchecked(p);
  const db::DurationMs cache = db::NewDurationMs(cache_period_);
  // The error sits between the resolved value and the cache period, so the tail has two forms.
  if (hasError) {
    db::PutFixedFields(p, topological_id_of_assigned_, canonical_id_, resolved_value_, error_,
                       cache);
  } else {
    db::PutFixedFields(p, topological_id_of_assigned_, canonical_id_, resolved_value_, cache);
  }
  return {need, {}};
}

[[gnu::cold, gnu::noinline]] db::MarshalResult FieldState::MarshalChecked(db::MutableBytes buf,
                                                                           uint8_t flags) const {
  db::FieldEncoder enc(buf);
  // A failed write stays pending in the encoder, so one check at the end covers the whole run. The
  // flags are those computed by MarshalTo, which keeps the layout the same.
  enc.MarshalFields(field_type_, flags, created_time_, topological_id_, alternative_id_);
  if (flags & fieldStateValueIsResourceRef) enc.MarshalFields(ref_resource_);
  if (flags & fieldStateValueIsFieldRef) enc.MarshalField(ref_field_);
  // The tail as one run, with or without the error.
  const db::DurationMs cache = db::NewDurationMs(cache_period_);
  if (flags & fieldStateHasError) {
    enc.MarshalFields(topological_id_of_assigned_, canonical_id_, resolved_value_, error_, cache);
  } else {
    enc.MarshalFields(topological_id_of_assigned_, canonical_id_, resolved_value_, cache);
  }
  if (enc.Error()) [[unlikely]] return {enc.Size(), kxerr::Wrap(enc.Error(), kSerializeCtx)};
  return {enc.Size(), {}};
}

// Inline in UnmarshalChecked and in the cold DecodeAfresh.
[[gnu::always_inline]] inline bool FieldState::Decode(db::ByteView data, kxerr::Error& err) {
  // Set before anything is read, so even a failed decode leaves the state present. The deletion
  // time is not in the record and must be cleared, or that of the state being reused would remain.
  present_ = true;
  deleted_time_ = db::Time();
  db::FieldEncoder dec(data);
  uint8_t f = 0;
  dec.UnmarshalFields(field_type_, f);
  value_is_child_ = f & fieldStateValueIsChild;
  cid_is_recovered_ = f & fieldStateCIDIsRecovered;
  value_is_final_ = f & fieldStateValueIsReady;
  dec.UnmarshalFields(created_time_, topological_id_, alternative_id_);
  ref_resource_ = ResourceID();
  if (f & fieldStateValueIsResourceRef) dec.UnmarshalFields(ref_resource_);
  // A record without a field reference must clear the one left from earlier use; the test for a
  // set one saves a needless assignment.
  if (f & fieldStateValueIsFieldRef) {
    dec.UnmarshalField(ref_field_);
  } else if (ref_field_.IsSet()) {
    ref_field_ = FieldID();
  }
  db::DurationMs cache;
  if (f & fieldStateHasError) {
    dec.UnmarshalFields(topological_id_of_assigned_, canonical_id_, resolved_value_, error_, cache);
  } else {
    error_ = ResourceID();
    dec.UnmarshalFields(topological_id_of_assigned_, canonical_id_, resolved_value_, cache);
  }
  cache_period_ = cache.Duration();
  // The members may hold a mix of new and old values at this point, which is why UnmarshalChecked
  // decodes again after a failure.
  if (dec.Error()) [[unlikely]] {
    err = dec.Error();
    return false;
  }
  return true;
}

kxerr::Error FieldState::UnmarshalBinary(db::ByteView data) {
  // Every member is decoded or reset in place, which spares building and
  // assigning a whole new state per record. The room the flags call for is
  // checked before anything is read past the flags; a record short of it
  // goes through the field encoder.
  const uint8_t* p = data.data();
  const size_t n = data.size();
  // This also makes the read of the flag byte on the next line stay within the data.
  if (n < kFixedSize) [[unlikely]] return UnmarshalChecked(data);
  const uint8_t f = p[FieldType::kFixedWidth];
  const bool isResRef = f & fieldStateValueIsResourceRef, isFieldRef = f & fieldStateValueIsFieldRef,
             hasError = f & fieldStateHasError;
  size_t need = kFixedSize + 8 * isResRef + 8 * hasError;
  if (isFieldRef) {
    // The field reference starts at 42, or at 50 when a resource reference comes first. Its prefix
    // must be there before EncodedSizeAt can work out the full length from it.
    const size_t at = kHeadSize + 8 * isResRef;
    if (n < at + FieldID::kPrefixWidth) [[unlikely]] return UnmarshalChecked(data);
    need += FieldID::EncodedSizeAt(p + at);
  }
  // From here on the reads check no bounds. Bytes after the record are not looked at.
  if (n < need) [[unlikely]] return UnmarshalChecked(data);

  present_ = true;
  deleted_time_ = db::Time();
  uint8_t flags;  // read above as f
  p = db::GetFixedFields(p, field_type_, flags, created_time_, topological_id_, alternative_id_);
  value_is_child_ = f & fieldStateValueIsChild;
  cid_is_recovered_ = f & fieldStateCIDIsRecovered;
  value_is_final_ = f & fieldStateValueIsReady;
  ref_resource_ = ResourceID();
  if (isResRef) p = db::GetFixedFields(p, ref_resource_);
  if (isFieldRef) {
    p = ref_field_.GetUnchecked(p);
  } else if (ref_field_.IsSet()) {
    ref_field_ = FieldID();
  }
  db::DurationMs cache;
  if (hasError) {
    db::GetFixedFields(p, topological_id_of_assigned_, canonical_id_, resolved_value_, error_,
                       cache);
  } else {
    // Without the flag the error of the reused state has to be cleared by hand, since nothing in
    // the record overwrites it.
    error_ = ResourceID();
    db::GetFixedFields(p, topological_id_of_assigned_, canonical_id_, resolved_value_, cache);
  }
  cache_period_ = cache.Duration();
  return {};
}

// A failed decode is run again over a fresh state, so that what it leaves
// behind does not depend on the state that was reused.
[[gnu::cold, gnu::noinline]] kxerr::Error FieldState::UnmarshalChecked(db::ByteView data) {
  // This error is dropped; the second run over the same bytes produces the one that is returned,
  // with its context added.
  kxerr::Error err;
  if (Decode(data, err)) [[likely]] return {};
  return DecodeAfresh(data);
}

[[gnu::cold, gnu::noinline]] kxerr::Error FieldState::DecodeAfresh(db::ByteView data) {
  *this = FieldState();
  kxerr::Error err;
  // Decode reports its failure through err as well.
  (void)Decode(data, err);
  return kxerr::Wrap(err, kDeserializeCtx);
}

// Raises at the first broken rule and accepts an absent state. The checks that read members
// directly also apply to deleted states, while those through the Has methods need Live().
void FieldState::AssertState(const FieldID& fieldID, bool supportsDeduplication) const {
  if (!present_) return;
  auto fail = [&](std::string_view format) {
    // The format arrives as a parameter, so it cannot be checked at compile time; each one must
    // have exactly two places, for the ID and the state.
    StopBadFieldState(
        fmt::format(fmt::runtime(format), kxfmt::Quote(fieldID.String()), kxfmt::Quote(String())));
  };
  const bool output = field_type_ == FieldTypeOutput;
  if (value_is_child_ && !output)
    fail("only outputs can reference to child values, id {}, state {}");
  if (alternative_id_.IsSet() && !output) fail("AID must be set only for outputs, id {}, state {}");
  // A CID without an AID is an error only when the field's resource supports deduplication.
  if (output && supportsDeduplication && canonical_id_.IsSet() && !alternative_id_.IsSet()) {
    fail("for outputs AID must be set before CID become final, id {}, state {}");
  }
  if ((HasCanonicalID() || HasAlternativeID()) && !HasTopologicalID()) {
    fail("field with CID or AID must have TID, id {}, state {}");
  }
  if (HasTIDofAssigned() && !output)
    fail("TID of assigned must be set only for outputs, id {}, state {}");
  // TID of assigned is extra to the field's own TID, so one without the other is refused.
  if (HasTIDofAssigned() && !HasTopologicalID()) {
    fail("TID of assigned must be set only after regular field TID, id {}, state {}");
  }
  if (cid_is_recovered_ && !output)
    fail("CID recovering is only available for outputs, id {}, state {}");
}

}  // namespace orvane::model
