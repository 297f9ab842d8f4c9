// Resource kinds and core-feature sets as schema 0 numbered them (the same
// bits and the same six valid sets as today), with the frozen package's own
// error value: a frozen validation failure never matches the current
// model's.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/db/codec.h"
#include "util/kxerr/kxerr.h"

namespace orvane::migrations::schema0 {

inline const kxerr::Error ErrWrongResourceFeatureFlags =
    kxerr::New("unsupported resource core feature flags combination");

class ResourceKind {
 public:
  constexpr ResourceKind() = default;
  constexpr explicit ResourceKind(uint8_t v) : v_(v) {}
  constexpr uint8_t Value() const { return v_; }
  std::string String() const;
  // One byte, not validated.
  size_t Size() const { return 1; }
  db::MarshalResult MarshalTo(db::MutableBytes buffer) const;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);
  friend constexpr bool operator==(ResourceKind, ResourceKind) = default;

 private:
  uint8_t v_ = 0;
};

inline constexpr ResourceKind ResourceKindUnknown{0};
inline constexpr ResourceKind ResourceKindStructural{1};
inline constexpr ResourceKind ResourceKindValue{2};
inline constexpr ResourceKind ResourceKindRoot{3};
inline constexpr ResourceKind ResourceKindEphemeral{4};
inline constexpr ResourceKind ResourceKindService{5};
inline constexpr ResourceKind ResourceKindSingleton{6};

// Bits: GC 0x01, Deduplication 0x02, Metadata 0x04, IO 0x08, Fields 0x10.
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
  // ResourceKind 0 (Unknown) outside the six valid sets.
  ResourceKind ToResourceKind() const;
  // Fails, matching this package's ErrWrongResourceFeatureFlags, outside the
  // six valid sets.
  [[nodiscard]] kxerr::Error Validate() const;
  // "Metadata,GC,!Fields,..." in that order, "!" marking a missing feature.
  std::string String() const;
  std::string MarshalCLI() const { return String(); }
  // One byte; decoding does not validate.
  size_t Size() const { return 1; }
  db::MarshalResult MarshalTo(db::MutableBytes buffer) const;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);
  friend constexpr bool operator==(ResourceCoreFeatures, ResourceCoreFeatures) = default;

 private:
  uint8_t bits_ = 0;
};

// The description each valid set is compiled from, so that the sets read as
// features rather than bits.
struct resourceCoreFeatures {
  bool Metadata = false;
  bool GC = false;
  bool Fields = false;
  bool IO = false;
  bool Deduplication = false;

  constexpr ResourceCoreFeatures compile() const {
    uint8_t bits = 0;
    if (Metadata) bits |= 0x04;
    if (GC) bits |= 0x01;
    if (Fields) bits |= 0x10;
    if (IO) bits |= 0x08;
    if (Deduplication) bits |= 0x02;
    return ResourceCoreFeatures(bits);
  }
};

inline constexpr ResourceCoreFeatures StructuralCoreFeatures =
    resourceCoreFeatures{.Metadata = true, .GC = true, .Fields = true, .IO = true, .Deduplication = true}.compile();
inline constexpr ResourceCoreFeatures ValueCoreFeatures =
    resourceCoreFeatures{.Metadata = true, .GC = true, .Deduplication = true}.compile();
inline constexpr ResourceCoreFeatures RootCoreFeatures = resourceCoreFeatures{.Metadata = true, .Fields = true}.compile();
inline constexpr ResourceCoreFeatures EphemeralCoreFeatures =
    resourceCoreFeatures{.Metadata = true, .GC = true, .Fields = true, .IO = true}.compile();
inline constexpr ResourceCoreFeatures ServiceCoreFeatures =
    resourceCoreFeatures{.Metadata = true, .GC = true, .Fields = true}.compile();
inline constexpr ResourceCoreFeatures SingletonCoreFeatures =
    resourceCoreFeatures{.Metadata = true, .GC = true, .Fields = true, .Deduplication = true}.compile();

// FieldType: one byte, numbered as today.
class FieldType {
 public:
  constexpr FieldType() = default;
  constexpr explicit FieldType(uint8_t v) : v_(v) {}
  constexpr uint8_t Value() const { return v_; }

  constexpr bool IsInput() const { return v_ == 1; }
  constexpr bool IsOutput() const { return v_ == 2; }
  constexpr bool IsIO() const { return v_ == 1 || v_ == 2; }
  constexpr bool IsGenericOTW() const { return v_ == 3; }
  constexpr bool IsDynamic() const { return v_ == 4; }
  constexpr bool IsService() const { return v_ == 6; }
  constexpr bool IsOTW() const { return v_ == 1 || v_ == 2 || v_ == 3 || v_ == 6; }
  constexpr bool IsMTW() const { return v_ == 4 || v_ == 5; }

  // Refuses only Unknown (0): numbers above the table pass.
  [[nodiscard]] kxerr::Error Validate() const;
  std::string String() const;
  // "I", "O", "OTW", "D", "MTW", "S"; "U" for anything else.
  std::string_view StringShort() const;

  size_t Size() const { return 1; }
  db::MarshalResult MarshalTo(db::MutableBytes buffer) const;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);
  // The name as a JSON string.
  std::string MarshalJSON() const;
  // Exactly one of the names, case-sensitive; a failure leaves the value.
  [[nodiscard]] kxerr::Error UnmarshalJSON(std::string_view data);

  friend constexpr bool operator==(FieldType, FieldType) = default;

 private:
  uint8_t v_ = 0;
};

inline constexpr FieldType FieldTypeUnknown{0};
inline constexpr FieldType FieldTypeInput{1};
inline constexpr FieldType FieldTypeOutput{2};
inline constexpr FieldType FieldTypeGenericOTW{3};
inline constexpr FieldType FieldTypeDynamic{4};
inline constexpr FieldType FieldTypeGenericMTW{5};
inline constexpr FieldType FieldTypeService{6};

// ResourceStatus: the deduplication status of a resource.
class ResourceStatus {
 public:
  constexpr ResourceStatus() = default;
  constexpr explicit ResourceStatus(uint8_t v) : v_(v) {}
  constexpr uint8_t Value() const { return v_; }
  std::string String() const;
  friend constexpr bool operator==(ResourceStatus, ResourceStatus) = default;

 private:
  uint8_t v_ = 0;
};

inline constexpr ResourceStatus resourceStatusUnknown{0};
inline constexpr ResourceStatus resourceStatusNew{1};
inline constexpr ResourceStatus resourceStatusOriginal{2};
inline constexpr ResourceStatus resourceStatusDuplicate{3};
inline constexpr ResourceStatus resourceStatusError{4};

class ResourceFilterMode {
 public:
  constexpr ResourceFilterMode() = default;
  constexpr explicit ResourceFilterMode(uint8_t v) : v_(v) {}
  constexpr uint8_t Value() const { return v_; }
  std::string String() const;
  friend constexpr bool operator==(ResourceFilterMode, ResourceFilterMode) = default;

 private:
  uint8_t v_ = 0;
};

inline constexpr ResourceFilterMode ResourceFilterModeWildcard{0};
inline constexpr ResourceFilterMode ResourceFilterModeByType{1};
inline constexpr ResourceFilterMode ResourceFilterModeByID{2};

}  // namespace orvane::migrations::schema0
