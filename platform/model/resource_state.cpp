#include "platform/model/resource_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>

#include "platform/db/batch.h"
#include "platform/db/table_key.h"
#include "platform/model/key_codec.h"

namespace orvane::model {
namespace {

constexpr std::string_view kStateSerializeCtx = "can't serialize 'ResourceState' type";
constexpr std::string_view kStateDeserializeCtx = "can't deserialize 'ResourceState' type";
// Flags, status, features, the two text lengths of the type, creation time,
// CID, TID and counters.
constexpr size_t kStateFixedSize = 108;
// Flags, status and features: where the type starts.
constexpr size_t kStateHeadSize = 4;
// The longest type name or version a String8 holds.
constexpr size_t kMaxTypeTextLen = 255;
// The text form shows only the head of large data: log records stay short.
constexpr size_t kMaxDataShown = 1024;

// Local date and time to milliseconds, "2006-01-02 15:04:05.000".
std::string LocalMillis(const db::Time& t) {
  int64_t ms = t.UnixMilli();
  int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  int millis = static_cast<int>(ms - secs * 1000);
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

// A String8 of v at p; returns the end. REQUIRES: v.size() <= 255 and the
// room for it at p.
uint8_t* PutText8(uint8_t* p, const std::string& v) noexcept {
  p[0] = static_cast<uint8_t>(v.size());
  db::detail::CopyBytes(p + 1, reinterpret_cast<const uint8_t*>(v.data()), v.size());
  return p + 1 + v.size();
}

void AppendHex(std::string& out, const db::Bytes& data, size_t max) {
  static constexpr char kDigits[] = "0123456789abcdef";
  size_t n = std::min(data.size(), max);
  out.reserve(out.size() + 2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
  }
}

// Calls f with every counter of b, in stored order: the input counters, the
// touch and modification counts, the output and the service counters. They
// go as one run of fixed-width fields (UInt32 and UInt16 codecs) behind the
// two identities.
template <class B, class F>
decltype(auto) WithCounters(B& b, F&& f) {
  return f(b.numberOfInputFields, b.numberOfInputFieldsAssigned, b.numberOfInputFieldsSet,
           b.numberOfInputFieldsBroken, b.numberOfInputFieldsResolved, b.numberOfInputFieldsFinal,
           b.numberOfInputFieldsWithTID, b.numberOfInputFieldsWithCID, b.numberOfTouches,
           b.inputFieldsTIDModCount, b.inputFieldsCIDModCount, b.numberOfOutputFields,
           b.numberOfOutputFieldsSet, b.numberOfOutputFieldsBroken, b.numberOfOutputFieldsResolved,
           b.numberOfServiceFields, b.numberOfServiceFieldsSet, b.numberOfServiceFieldsBroken,
           b.numberOfServiceFieldsResolved);
}

}  // namespace

db::MarshalResult ResourceStateKey::MarshalTo(db::MutableBytes buf) const {
  return detail::MarshalTableKey(buf, Size(), "can't serialize 'ResourceStateKey' type",
                                 TableResourceState, id_);
}

kxerr::Error ResourceStateKey::UnmarshalBinary(db::ByteView data) {
  class ResourceID id;
  if (kxerr::Error err = detail::UnmarshalTableKey(
          data, "can't deserialize 'ResourceStateKey' type", TableResourceState, id)) {
    return err;
  }
  id_ = id;
  return {};
}

ResourceState newResourceState(const ResourceType& type, std::optional<db::Bytes> data,
                               ResourceCoreFeatures features, const db::Time& now) {
  // The constructors pass fixed valid sets: a refusal is a broken build.
  if (kxerr::Error err = features.Validate()) kxerr::Raise(err);
  ResourceState s;
  s.present_ = true;
  s.body_.features = features;
  s.body_.rType = type;
  s.body_.createdTime = db::AdjustTimeMS(now);
  s.data_ = std::move(data);
  s.body_.resourceStatus = features.Deduplication() ? resourceStatusNew : resourceStatusOriginal;
  s.body_.lockedInputs = s.body_.lockedOutputs = !features.IO();
  return s;
}

ResourceState NewRootResourceState(const ResourceType& type, std::optional<db::Bytes> data,
                                   const db::Time& now) {
  return newResourceState(type, std::move(data), RootCoreFeatures, now);
}

ResourceState NewEphemeralResourceState(const ResourceType& type, std::optional<db::Bytes> data,
                                        const db::Time& now) {
  return newResourceState(type, std::move(data), EphemeralCoreFeatures, now);
}

ResourceState NewServiceResourceState(const ResourceType& type, std::optional<db::Bytes> data,
                                      const db::Time& now) {
  return newResourceState(type, std::move(data), ServiceCoreFeatures, now);
}

ResourceState NewStructuralResourceState(const ResourceType& type, std::optional<db::Bytes> data,
                                         const db::Time& now) {
  return newResourceState(type, std::move(data), StructuralCoreFeatures, now);
}

ResourceState NewChildResourceState(const ResourceType& type, const db::Time& now,
                                    const FieldID& parent) {
  ResourceState s = newResourceState(type, std::nullopt, StructuralCoreFeatures, now);
  s.LockOutputs();
  s.body_.parentFieldID = parent;
  return s;
}

namespace {
ResourceState WithIdentities(ResourceState s, const CanonicalID& cid) {
  TopologicalID::Array b = cid.Raw();
  b[0] = static_cast<uint8_t>((b[0] | resourceTopologicalID) & ~placeholderTopologicalID);
  s.SetCanonicalId(cid);
  s.SetTopologicalID(TopologicalID(b));
  // Their identity is known at creation: nothing is left to deduplicate.
  s.SetStatusOriginal();
  return s;
}
}  // namespace

ResourceState NewSingletonResourceState(const ResourceType& type, std::optional<db::Bytes> data,
                                        const CanonicalID& cid, const db::Time& now) {
  return WithIdentities(newResourceState(type, std::move(data), SingletonCoreFeatures, now), cid);
}

ResourceState NewValueResourceState(const ResourceType& type, std::optional<db::Bytes> data,
                                    const CanonicalID& cid, const db::Time& now) {
  return WithIdentities(newResourceState(type, std::move(data), ValueCoreFeatures, now), cid);
}

void ResourceState::SetDeleted(const db::Time& t) {
  if (!present_) return;
  body_.deletedTime = db::AdjustTimeMS(t);
}

void ResourceState::Touch() { ++body_.numberOfTouches; }

bool ResourceState::Equals(const ResourceState& other) const {
  if (this == &other) return true;
  if (present_ != other.present_) return false;
  if (!present_) return true;
  if (!(body_ == other.body_)) return false;
  static const db::Bytes kNone;
  const db::Bytes& a = data_ ? *data_ : kNone;
  const db::Bytes& b = other.data_ ? *other.data_ : kNone;
  return a == b;
}

size_t ResourceState::Size() const {
  size_t n = kStateFixedSize + body_.rType.Name().size() + body_.rType.Version().size();
  if (!body_.deletedTime.IsUnset()) n += 8;
  if (HasOriginal()) n += 8;
  if (IsChild()) n += body_.parentFieldID.Size();
  if (data_) n += 4 + data_->size();
  return n;
}

// The whole record's room is checked once, and then it is written and read
// through a plain pointer: through the field encoder its position and pending
// error stay in memory and are tested at every field. What those checks
// cannot vouch for (a text too long for its codec, a record cut short) goes
// through the field encoder, which gives the codec errors.
db::MarshalResult ResourceState::MarshalTo(db::MutableBytes buf) const {
  if (!present_) kxerr::Raise(kxerr::New("attempt to serialize absent resource state"));
  const size_t need = Size();
  if (buf.size() < need) return {0, kxerr::Wrap(db::ErrSmallBuffer, kStateSerializeCtx)};
  const resourceStateBody& b = body_;
  uint16_t flags = 0;
  if (!b.deletedTime.IsUnset()) flags |= resourceStateIsDeleted;
  if (b.lockedInputs) flags |= resourceStateInputsLocked;
  if (b.lockedOutputs) flags |= resourceStateOutputsLocked;
  if (b.hasOriginalListeners) flags |= resourceStateHasOriginalListeners;
  if (HasOriginal()) flags |= resourceStateHasOriginal;
  if (b.error) flags |= resourceStateHasError;
  if (data_) flags |= resourceStateHasData;
  if (IsChild()) flags |= resourceStateHasParent;
  const std::string& name = b.rType.Name();
  const std::string& version = b.rType.Version();
  if (name.size() > kMaxTypeTextLen || version.size() > kMaxTypeTextLen ||
      ((flags & resourceStateHasParent) && !b.parentFieldID.Storable()) ||
      (data_ && data_->size() > std::numeric_limits<uint32_t>::max())) [[unlikely]] {
    return MarshalChecked(buf, flags);
  }

  uint8_t* p = db::PutFixedFields(buf.data(), flags, b.resourceStatus, b.features);
  p = PutText8(p, name);
  p = PutText8(p, version);
  if (flags & resourceStateHasOriginal) p = db::PutFixedFields(p, b.originalResourceID);
  if (flags & resourceStateHasParent) p = b.parentFieldID.PutUnchecked(p);
  if (flags & resourceStateIsDeleted) {
    p = db::PutFixedFields(p, b.createdTime, b.deletedTime);
  } else {
    p = db::PutFixedFields(p, b.createdTime);
  }
  p = WithCounters(b, [&](const auto&... counters) {
    return db::PutFixedFields(p, b.canonicalID, b.topologicalID, counters...);
  });
  if (data_) {
    db::UInt32::StoreFixed(p, static_cast<uint32_t>(data_->size()));
    if (!data_->empty()) std::memcpy(p + 4, data_->data(), data_->size());
  }
  return {need, {}};
}

[[gnu::cold, gnu::noinline]] db::MarshalResult ResourceState::MarshalChecked(db::MutableBytes buf,
                                                                             uint16_t flags) const {
  const resourceStateBody& b = body_;
  db::FieldEncoder enc(buf);
  enc.MarshalFields(flags, b.resourceStatus, b.features);
  enc.MarshalField(b.rType);
  if (flags & resourceStateHasOriginal) enc.MarshalFields(b.originalResourceID);
  if (flags & resourceStateHasParent) enc.MarshalField(b.parentFieldID);
  if (flags & resourceStateIsDeleted) {
    enc.MarshalFields(b.createdTime, b.deletedTime);
  } else {
    enc.MarshalFields(b.createdTime);
  }
  WithCounters(b, [&](const auto&... counters) {
    enc.MarshalFields(b.canonicalID, b.topologicalID, counters...);
  });
  if (data_) enc.MarshalField(db::Borrowed<db::Raw32>(*data_));
  if (enc.Error()) [[unlikely]]
    return {enc.Size(), kxerr::Wrap(enc.Error(), kStateSerializeCtx)};
  return {enc.Size(), {}};
}

// Flattened: the type's codec is inline, but left to itself the compiler
// calls it out of line, with an error value to test and destroy.
[[gnu::flatten]] kxerr::Error ResourceState::UnmarshalBinary(db::ByteView data) {
  // The room the flags and the lengths call for is checked before anything
  // is read past them; each length is read only once the room checked so
  // far holds it. A record short of its room goes through the field encoder.
  const uint8_t* p = data.data();
  const size_t n = data.size();
  if (n < kStateFixedSize) [[unlikely]]
    return UnmarshalChecked(data);
  const uint16_t f = db::UInt16::LoadFixed(p);
  const bool hasOriginal = f & resourceStateHasOriginal, isChild = f & resourceStateHasParent,
             isDeleted = f & resourceStateIsDeleted, hasData = f & resourceStateHasData;
  const size_t nameLen = p[kStateHeadSize];
  size_t need = kStateFixedSize + nameLen;
  if (n < need) [[unlikely]]
    return UnmarshalChecked(data);
  const size_t versionLen = p[kStateHeadSize + 1 + nameLen];
  const size_t typeSize = 2 + nameLen + versionLen;
  need += versionLen + 8 * hasOriginal + 8 * isDeleted + 4 * hasData;
  if (isChild) {
    if (n < need + FieldID::kPrefixWidth) [[unlikely]]
      return UnmarshalChecked(data);
    need += FieldID::EncodedSizeAt(p + kStateHeadSize + typeSize + 8 * hasOriginal);
  }
  if (n < need) [[unlikely]]
    return UnmarshalChecked(data);
  // The data's length is the last field before its bytes.
  const size_t dataLen = hasData ? db::UInt32::LoadFixed(p + need - 4) : 0;
  if (n - need < dataLen) [[unlikely]]
    return UnmarshalChecked(data);

  present_ = true;
  resourceStateBody& b = body_;
  uint16_t flags;  // read above as f
  p = db::GetFixedFields(p, flags, b.resourceStatus, b.features);
  // Cannot fail: both texts lie within the room checked above.
  (void)b.rType.UnmarshalBinary(db::ByteView(p, typeSize));
  p += typeSize;
  b.originalResourceID = ResourceID();
  if (hasOriginal) p = db::GetFixedFields(p, b.originalResourceID);
  if (isChild) {
    p = b.parentFieldID.GetUnchecked(p);
  } else if (b.parentFieldID.IsSet()) {
    b.parentFieldID = FieldID();
  }
  if (isDeleted) {
    p = db::GetFixedFields(p, b.createdTime, b.deletedTime);
  } else {
    p = db::GetFixedFields(p, b.createdTime);
    b.deletedTime = db::Time();
  }
  b.error = f & resourceStateHasError;
  b.lockedInputs = f & resourceStateInputsLocked;
  b.lockedOutputs = f & resourceStateOutputsLocked;
  b.hasOriginalListeners = f & resourceStateHasOriginalListeners;
  p = WithCounters(b, [&](auto&... counters) {
    return db::GetFixedFields(p, b.canonicalID, b.topologicalID, counters...);
  });
  if (hasData) {
    // Decoding into the old data's storage spares an allocation when a state
    // object is reused for a walk over many records.
    if (!data_) data_.emplace();
    data_->assign(p + 4, p + 4 + dataLen);
  } else {
    data_.reset();
  }
  return {};
}

[[gnu::cold, gnu::noinline]] kxerr::Error ResourceState::UnmarshalChecked(db::ByteView data) {
  present_ = true;
  resourceStateBody& b = body_;
  db::FieldEncoder dec(data);
  uint16_t f = 0;
  dec.UnmarshalFields(f);
  if (dec.Error()) [[unlikely]]
    return kxerr::Wrap(dec.Error(), kStateDeserializeCtx);

  dec.UnmarshalFields(b.resourceStatus, b.features);
  dec.UnmarshalField(b.rType);
  b.originalResourceID = ResourceID();
  if (f & resourceStateHasOriginal) dec.UnmarshalFields(b.originalResourceID);
  b.parentFieldID = FieldID();
  if (f & resourceStateHasParent) dec.UnmarshalField(b.parentFieldID);
  if (f & resourceStateIsDeleted) {
    dec.UnmarshalFields(b.createdTime, b.deletedTime);
  } else {
    dec.UnmarshalFields(b.createdTime);
    b.deletedTime = db::Time();
  }
  b.error = f & resourceStateHasError;
  b.lockedInputs = f & resourceStateInputsLocked;
  b.lockedOutputs = f & resourceStateOutputsLocked;
  b.hasOriginalListeners = f & resourceStateHasOriginalListeners;
  WithCounters(b, [&](auto&... counters) {
    dec.UnmarshalFields(b.canonicalID, b.topologicalID, counters...);
  });
  if (f & resourceStateHasData) {
    if (!data_) data_.emplace();
    dec.UnmarshalField(db::Into<db::Raw32>(*data_));
    if (dec.Error()) data_.reset();
  } else {
    data_.reset();
  }
  if (dec.Error()) [[unlikely]]
    return kxerr::Wrap(dec.Error(), kStateDeserializeCtx);
  return {};
}

std::string ResourceState::String() const {
  if (!present_) return "nil";
  const resourceStateBody& b = body_;
  std::string out = fmt::format("kind={},features=[{}],rType={}", Kind().String(),
                                b.features.String(), b.rType.String());
  if (IsOriginal(b.resourceStatus)) {
    out += ",dedupStatus=Original";
  } else if (IsDuplicate(b.resourceStatus)) {
    out += ",dedupStatus=Duplicate,orig=" + b.originalResourceID.String();
  }
  if (IsChild())
    out += ",parent=" + b.parentFieldID.ResourceID().String() + "/" + b.parentFieldID.Name();
  out += fmt::format(",Inputs=({},count={}", b.lockedInputs ? "Locked" : "Unlocked",
                     b.numberOfInputFields);
  if (b.numberOfInputFields != 0) {
    out += fmt::format(",assigned={},broken={},resolved={},ready={},set={},CID={},TID={}",
                       b.numberOfInputFieldsAssigned, b.numberOfInputFieldsBroken,
                       b.numberOfInputFieldsResolved, b.numberOfInputFieldsFinal,
                       b.numberOfInputFieldsSet, b.numberOfInputFieldsWithCID,
                       b.numberOfInputFieldsWithTID);
  }
  out += fmt::format("),Outputs=({},count={}", b.lockedOutputs ? "Locked" : "Unlocked",
                     b.numberOfOutputFields);
  if (b.numberOfOutputFields != 0) {
    out += fmt::format(",broken={},resolved={},set={}", b.numberOfOutputFieldsBroken,
                       b.numberOfOutputFieldsResolved, b.numberOfOutputFieldsSet);
  }
  out += fmt::format("),Error={},cidModCount={},tidModCount={},nTouches={},TID={},CID={}",
                     IsError(b.resourceStatus) ? "t" : "f", b.inputFieldsCIDModCount,
                     b.inputFieldsTIDModCount, b.numberOfTouches, b.topologicalID.String(),
                     b.canonicalID.String());
  if (data_) {
    out += ",data=";
    AppendHex(out, *data_, kMaxDataShown);
  }
  out += ",created=" + LocalMillis(b.createdTime);
  if (!b.deletedTime.IsUnset()) out += ",deleted=" + LocalMillis(b.deletedTime);
  return out;
}

}  // namespace orvane::model
