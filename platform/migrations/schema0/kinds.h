// Resource kinds and core-feature sets as schema 0 numbered them (the same
// bits and the same six valid sets as today), with the frozen package's own
// error value: a frozen validation failure never matches the current
// model's.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string>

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
  friend constexpr bool operator==(ResourceKind, ResourceKind) = default;

 private:
  uint8_t v_ = 0;
};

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
  friend constexpr bool operator==(ResourceCoreFeatures, ResourceCoreFeatures) = default;

 private:
  uint8_t bits_ = 0;
};

inline constexpr ResourceCoreFeatures StructuralCoreFeatures{0x1F};
inline constexpr ResourceCoreFeatures ValueCoreFeatures{0x07};
inline constexpr ResourceCoreFeatures RootCoreFeatures{0x14};
inline constexpr ResourceCoreFeatures EphemeralCoreFeatures{0x1D};
inline constexpr ResourceCoreFeatures ServiceCoreFeatures{0x15};
inline constexpr ResourceCoreFeatures SingletonCoreFeatures{0x17};

}  // namespace orvane::migrations::schema0
