// The 16-byte hash value that the resource graph uses as the body of its
// identifiers and that the storage layer writes as a key part, and the hash
// state it is computed with.
//
// Thread safety: a Hash128Value is a plain value. A QxHash belongs to one
// thread at a time.
#pragma once

#include <fmt/core.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "util/kxerr/kxerr.h"

namespace orvane::kxhash {

// Sixteen bytes held by value; all zero means "unset".
class Hash128Value {
 public:
  static constexpr size_t kSize = 16;

  constexpr Hash128Value() noexcept = default;
  explicit constexpr Hash128Value(const std::array<uint8_t, kSize>& bytes) noexcept : b_(bytes) {}

  // True when any byte is not zero.
  bool IsSet() const noexcept;
  // 32 lower-case hexadecimal digits, byte 0 first; "NotSet" when unset.
  std::string String() const;
  // The length of the serialised form: always 16.
  size_t Size() const noexcept { return kSize; }
  // Writes the 16 bytes at the start of buffer and returns 16.
  // REQUIRES: buffer.size() >= 16; a shorter one is a broken invariant that
  // faults with "can't serialize 'Hash128Value' type: small buffer".
  size_t MarshalTo(std::span<uint8_t> buffer) const;
  // Takes the first 16 bytes of data; never an error.
  // REQUIRES: data.size() >= 16; a shorter one faults with
  // "can't deserialize 'Hash128Value' type: small buffer".
  kxerr::Error UnmarshalBinary(std::span<const uint8_t> data);
  // A copy of the 16 bytes.
  std::vector<uint8_t> Bytes() const { return std::vector<uint8_t>(b_.begin(), b_.end()); }
  const std::array<uint8_t, kSize>& Array() const noexcept { return b_; }

  // Byte-wise, so that the order matches the order of the stored keys.
  friend auto operator<=>(const Hash128Value&, const Hash128Value&) = default;

 private:
  std::array<uint8_t, kSize> b_{};
};

// Held by value in keys and records: no indirection, no padding.
static_assert(sizeof(Hash128Value) == Hash128Value::kSize);
static_assert(std::is_trivially_copyable_v<Hash128Value>);

inline constexpr Hash128Value EmptyHash128{};

// Empty input gives EmptyHash128; 16 bytes are copied in order; any other
// length fails with "can't create new Hash128Value. Slice's len: N, expected
// len: 16".
kx::Result<Hash128Value> NewHash128ValueFromBytes(std::span<const uint8_t> in);

// A hash state.
class QxHash {
 public:
  virtual ~QxHash() = default;
  virtual int64_t BlockSize() const = 0;
  virtual void Reset() = 0;
  virtual int64_t Size() const = 0;
  // prefix with the digest of what was written so far appended; the state is
  // not changed.
  virtual std::vector<uint8_t> Sum(std::span<const uint8_t> prefix) const = 0;
  virtual kx::Result<size_t> Write(std::span<const uint8_t> data) = 0;
};

// A fresh SHA-256 state.
std::unique_ptr<QxHash> NewHash();

// The first 16 bytes of the state's digest.
Hash128Value CalculateHash(const QxHash& hash);

// Writes data into the state and returns the count. A write failure is
// printed on standard error, after the date and time, as "failed to calculate
// hash: <err>" and then raised as a fault with that text.
size_t MustWriteToHash(QxHash& hash, std::span<const uint8_t> data);

}  // namespace orvane::kxhash

template <>
struct std::hash<orvane::kxhash::Hash128Value> {
  size_t operator()(const orvane::kxhash::Hash128Value& h) const noexcept {
    // The bytes are already a digest: any eight of them are well spread.
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = (v << 8) | h.Array()[i];
    return static_cast<size_t>(v);
  }
};

template <>
struct fmt::formatter<orvane::kxhash::Hash128Value> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const orvane::kxhash::Hash128Value& h, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(h.String(), ctx);
  }
};
