// The small enumerations of the resource graph: resource kinds and the core
// feature sets that decide them, field types, value and resource statuses and
// resource filter modes. Their numbers are stored in the database or compared
// by the engine, so they never change; numbers outside a table are kept as they
// are and print in the "TypeName(n)" form.
//
// Thread safety: all types here are plain values; every function is pure.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/db/codec.h"
#include "util/kxerr/kxerr.h"

namespace orvane::model {

// Every invalid feature-set error matches this value.
inline const kxerr::Error ErrWrongResourceFeatureFlags =
    kxerr::New("unsupported resource core feature flags combination");

namespace detail {

// The number behind an enumeration. Derived is the enumeration itself, so that
// two enumerations never compare with each other.
template <class Derived, class Rep>
class EnumValue {
  static_assert(std::is_unsigned_v<Rep> && sizeof(Rep) <= 2);
  using Codec = std::conditional_t<sizeof(Rep) == 1, db::UInt8, db::UInt16>;

 public:
  constexpr EnumValue() = default;
  constexpr explicit EnumValue(Rep v) : v_(v) {}
  constexpr Rep Value() const { return v_; }
  friend constexpr bool operator==(const Derived& a, const Derived& b) { return a.Value() == b.Value(); }

  // The fixed-width form, as the integer codec of the width writes it, for
  // the enumerations that are stored (those with a MarshalTo) in runs of
  // record fields. REQUIRES: kFixedWidth bytes of room at p.
  static constexpr size_t kFixedWidth = sizeof(Rep);
  void PutFixed(uint8_t* p) const noexcept { Codec::StoreFixed(p, v_); }
  void GetFixed(const uint8_t* p) noexcept { v_ = Codec::LoadFixed(p); }

 protected:
  Rep v_ = 0;
};

// The one-byte codecs of the enumerations: the UInt8 codec's, its errors
// wrapped with the type's context unless that is empty. They are fields of
// the state records, so only a failure leaves the line.
[[gnu::cold]] kxerr::Error WrapByteError(const kxerr::Error& err, std::string_view context);
inline db::MarshalResult MarshalByte(uint8_t v, db::MutableBytes buffer, std::string_view context) {
  db::MarshalResult r = db::UInt8(v).MarshalTo(buffer);
  if (r.err) [[unlikely]] r.err = WrapByteError(r.err, context);
  return r;
}
inline kxerr::Error UnmarshalByte(uint8_t& v, db::ByteView data, std::string_view context) {
  db::UInt8 b;
  if (kxerr::Error err = b.UnmarshalBinary(data)) [[unlikely]] return WrapByteError(err, context);
  v = b.value;
  return {};
}

}  // namespace detail

class ResourceKind;

// ResourceCoreFeatures is the set of engine mechanisms a resource takes part
// in. Only the six sets below are valid; each names one resource kind.
class ResourceCoreFeatures {
 public:
  constexpr ResourceCoreFeatures() = default;
  constexpr explicit ResourceCoreFeatures(uint8_t bits) : bits_(bits) {}
  constexpr uint8_t Bits() const { return bits_; }

  constexpr bool GC() const { return bits_ & 0x01; }
  constexpr bool Deduplication() const { return bits_ & 0x02; }
  constexpr bool Metadata() const { return bits_ & 0x04; }
  constexpr bool IO() const { return bits_ & 0x08; }
  constexpr bool Fields() const { return bits_ & 0x10; }

  // The kind whose feature set equals this one exactly; Unknown otherwise.
  ResourceKind ToResourceKind() const;
  // No error for one of the six valid sets; otherwise an error naming the set
  // that matches ErrWrongResourceFeatureFlags.
  [[nodiscard]] kxerr::Error Validate() const;
  // "Metadata,GC,!Fields,!IO,Dedup": every flag, "!" before the cleared ones.
  std::string String() const;
  std::string MarshalCLI() const { return String(); }

  // One byte; decoding does not validate.
  size_t Size() const { return 1; }
  db::MarshalResult MarshalTo(db::MutableBytes buffer) const { return detail::MarshalByte(bits_, buffer, ""); }
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) { return detail::UnmarshalByte(bits_, data, ""); }
  static constexpr size_t kFixedWidth = 1;
  void PutFixed(uint8_t* p) const noexcept { db::UInt8::StoreFixed(p, bits_); }
  void GetFixed(const uint8_t* p) noexcept { bits_ = db::UInt8::LoadFixed(p); }

  friend constexpr bool operator==(ResourceCoreFeatures, ResourceCoreFeatures) = default;

 private:
  uint8_t bits_ = 0;
};

inline constexpr uint8_t coreFeatureGC = 0x01;
inline constexpr uint8_t coreFeatureDeduplication = 0x02;
inline constexpr uint8_t coreFeatureMetadata = 0x04;
inline constexpr uint8_t coreFeatureIO = 0x08;
inline constexpr uint8_t coreFeatureFields = 0x10;

// The description from which each valid feature set is compiled; keeping the
// sets as descriptions makes the table of kinds readable beside the bits.
struct resourceCoreFeatures {
  bool Metadata = false;
  bool GC = false;
  bool Fields = false;
  bool IO = false;
  bool Deduplication = false;

  constexpr ResourceCoreFeatures compile() const {
    uint8_t bits = 0;
    if (Metadata) bits |= coreFeatureMetadata;
    if (GC) bits |= coreFeatureGC;
    if (Fields) bits |= coreFeatureFields;
    if (IO) bits |= coreFeatureIO;
    if (Deduplication) bits |= coreFeatureDeduplication;
    return ResourceCoreFeatures(bits);
  }
};

inline constexpr ResourceCoreFeatures StructuralCoreFeatures =
    resourceCoreFeatures{.Metadata = true, .GC = true, .Fields = true, .IO = true, .Deduplication = true}
        .compile();
inline constexpr ResourceCoreFeatures ValueCoreFeatures =
    resourceCoreFeatures{.Metadata = true, .GC = true, .Deduplication = true}.compile();
inline constexpr ResourceCoreFeatures RootCoreFeatures =
    resourceCoreFeatures{.Metadata = true, .Fields = true}.compile();
inline constexpr ResourceCoreFeatures EphemeralCoreFeatures =
    resourceCoreFeatures{.Metadata = true, .GC = true, .Fields = true, .IO = true}.compile();
inline constexpr ResourceCoreFeatures ServiceCoreFeatures =
    resourceCoreFeatures{.Metadata = true, .GC = true, .Fields = true}.compile();
inline constexpr ResourceCoreFeatures SingletonCoreFeatures =
    resourceCoreFeatures{.Metadata = true, .GC = true, .Fields = true, .Deduplication = true}
        .compile();

// ResourceKind follows from the feature set; stored as one byte.
class ResourceKind : public detail::EnumValue<ResourceKind, uint8_t> {
 public:
  using EnumValue::EnumValue;

  std::string String() const;

  // One byte, not validated.
  size_t Size() const { return 1; }
  db::MarshalResult MarshalTo(db::MutableBytes buffer) const {
    return detail::MarshalByte(v_, buffer, "can't serialize 'ResourceKind' type");
  }
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) {
    return detail::UnmarshalByte(v_, data, "can't deserialize 'ResourceKind' type");
  }

};

inline constexpr ResourceKind ResourceKindUnknown{0};
inline constexpr ResourceKind ResourceKindStructural{1};
inline constexpr ResourceKind ResourceKindValue{2};
inline constexpr ResourceKind ResourceKindRoot{3};
inline constexpr ResourceKind ResourceKindEphemeral{4};
inline constexpr ResourceKind ResourceKindService{5};
inline constexpr ResourceKind ResourceKindSingleton{6};

// FieldType is the type of a field as the model numbers it (the client API
// numbers differ; the API conversion maps them). Stored as one byte.
class FieldType : public detail::EnumValue<FieldType, uint8_t> {
 public:
  using EnumValue::EnumValue;

  constexpr bool IsInput() const { return v_ == 1; }
  constexpr bool IsOutput() const { return v_ == 2; }
  constexpr bool IsIO() const { return v_ == 1 || v_ == 2; }
  constexpr bool IsGenericOTW() const { return v_ == 3; }
  constexpr bool IsDynamic() const { return v_ == 4; }
  constexpr bool IsService() const { return v_ == 6; }
  // One-time writable: input, output, generic one-time writable, service.
  constexpr bool IsOTW() const { return v_ == 1 || v_ == 2 || v_ == 3 || v_ == 6; }
  // Multiple-times writable: dynamic and generic multiple-times writable.
  constexpr bool IsMTW() const { return v_ == 4 || v_ == 5; }

  // Refuses only FieldTypeUnknown: numbers above the table pass, because
  // stored records written by newer builds must still load.
  [[nodiscard]] kxerr::Error Validate() const;
  std::string String() const;
  // "I", "O", "OTW", "D", "MTW", "S"; "U" for anything else.
  std::string_view StringShort() const;

  size_t Size() const { return 1; }
  db::MarshalResult MarshalTo(db::MutableBytes buffer) const {
    return detail::MarshalByte(v_, buffer, "can't serialize 'FieldType' type");
  }
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) {
    return detail::UnmarshalByte(v_, data, "can't deserialize 'FieldType' type");
  }

  // The text name as a JSON string.
  std::string MarshalJSON() const;
  // Accepts exactly one of the text names (case-sensitive); on failure the
  // value is left as it was.
  [[nodiscard]] kxerr::Error UnmarshalJSON(std::string_view data);

};

inline constexpr FieldType FieldTypeUnknown{0};
inline constexpr FieldType FieldTypeInput{1};
inline constexpr FieldType FieldTypeOutput{2};
inline constexpr FieldType FieldTypeGenericOTW{3};
inline constexpr FieldType FieldTypeDynamic{4};
inline constexpr FieldType FieldTypeGenericMTW{5};
inline constexpr FieldType FieldTypeService{6};

// ValueStatus is the state of a field's value as clients see it.
class ValueStatus : public detail::EnumValue<ValueStatus, uint16_t> {
 public:
  using EnumValue::EnumValue;
  std::string String() const;
};

inline constexpr ValueStatus ValueStatusEmpty{0};
inline constexpr ValueStatus ValueStatusAssigned{1};
inline constexpr ValueStatus ValueStatusResolved{2};

// ResourceStatus is the deduplication status of a resource.
class ResourceStatus : public detail::EnumValue<ResourceStatus, uint8_t> {
 public:
  using EnumValue::EnumValue;
  std::string String() const;

  // One byte through the UInt8 codec, its errors as they are; not validated.
  size_t Size() const { return 1; }
  db::MarshalResult MarshalTo(db::MutableBytes buffer) const { return detail::MarshalByte(v_, buffer, ""); }
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) { return detail::UnmarshalByte(v_, data, ""); }
};

inline constexpr ResourceStatus resourceStatusUnknown{0};
inline constexpr ResourceStatus resourceStatusNew{1};
inline constexpr ResourceStatus resourceStatusOriginal{2};
inline constexpr ResourceStatus resourceStatusDuplicate{3};
inline constexpr ResourceStatus resourceStatusError{4};

// ResourceFilterMode is how a resource filter selects resources.
class ResourceFilterMode : public detail::EnumValue<ResourceFilterMode, uint8_t> {
 public:
  using EnumValue::EnumValue;
  std::string String() const;
};

inline constexpr ResourceFilterMode ResourceFilterModeWildcard{0};
inline constexpr ResourceFilterMode ResourceFilterModeByType{1};
inline constexpr ResourceFilterMode ResourceFilterModeByID{2};

}  // namespace orvane::model
