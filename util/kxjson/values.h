// Value types whose text form in the system's JSON and YAML documents is
// fixed: byte sizes written as 20GB, hexadecimal texts, 64-bit numbers carried
// as decimal strings, and points in time carried as Unix seconds. Each has
// MarshalText/UnmarshalText; in JSON (through the serializers below) it is a
// string holding that text. All are plain values, safe to use from any thread
// as values are.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <concepts>
#include <type_traits>

#include "util/kxerr/kxerr.h"

namespace orvane::kxjson {

// ByteCount prints a count in the 1024-based parts form (1GiB512MiB).
struct ByteCount {
  int64_t count = 0;
  std::string String() const;
};

// SizeUnit is a count of bytes written in the 1000-based parts form.
class SizeUnit {
 public:
  constexpr SizeUnit() = default;
  constexpr explicit SizeUnit(int64_t n) : n_(n) {}

  int64_t Int64() const noexcept { return n_; }
  ByteCount Unit() const noexcept { return ByteCount{n_}; }
  // 1000-based parts: 1500 is 1KB500B, 0 is 0B. A negative count gives each
  // part its own sign (-1KB-500B), which does not read back.
  std::string MarshalText() const;
  // Reads 1kb and 1KB as 1000, 1kib and 1KiB as 1024, 2g as 2e9, 512 as 512,
  // 1KB500B as 1500; on failure the size becomes 0.
  [[nodiscard]] kxerr::Error UnmarshalText(std::string_view text);
  // For people: 1536 is 1.50KiB, 1025 is ~1.00KiB.
  std::string ApproxString() const;

  friend bool operator==(SizeUnit, SizeUnit) = default;

 private:
  int64_t n_ = 0;
};

// Hex holds text meant to be hexadecimal digits.
class Hex {
 public:
  Hex() = default;
  explicit Hex(std::string s) : s_(std::move(s)) {}
  const std::string& String() const noexcept { return s_; }
  std::string MarshalText() const { return s_; }
  // Accepts an even number of hexadecimal digits of either case, kept as
  // given; otherwise fails and the value is unchanged.
  [[nodiscard]] kxerr::Error UnmarshalText(std::string_view text);
  friend bool operator==(const Hex&, const Hex&) = default;

 private:
  std::string s_;
};

// NewHex: two lower-case hexadecimal digits per byte.
Hex NewHex(std::span<const uint8_t> bytes);
Hex NewHex(std::string_view bytes);

namespace detail {
kx::Result<int64_t> ParseInt64(std::string_view s);
kx::Result<uint64_t> ParseUint64(std::string_view s);
kxerr::Error BigFailure(const kxerr::Error& parse_err, bool is_signed);
}  // namespace detail

// BigInt / BigUInt carry an integer as its decimal text.
template <class T>
class BigInt {
  static_assert(std::is_integral_v<T> && std::is_signed_v<T>);

 public:
  constexpr BigInt() = default;
  constexpr explicit BigInt(T v) : v_(v) {}
  T Value() const noexcept { return v_; }
  std::string MarshalText() const { return std::to_string(v_); }
  // On failure the value is unchanged.
  [[nodiscard]] kxerr::Error UnmarshalText(std::string_view text) {
    auto v = detail::ParseInt64(text);
    if (!v) return detail::BigFailure(v.error(), true);
    v_ = static_cast<T>(*v);
    return {};
  }
  friend bool operator==(BigInt, BigInt) = default;

 private:
  T v_ = 0;
};

template <class T>
class BigUInt {
  static_assert(std::is_integral_v<T> && std::is_unsigned_v<T>);

 public:
  constexpr BigUInt() = default;
  constexpr explicit BigUInt(T v) : v_(v) {}
  T Value() const noexcept { return v_; }
  std::string MarshalText() const { return std::to_string(v_); }
  [[nodiscard]] kxerr::Error UnmarshalText(std::string_view text) {
    auto v = detail::ParseUint64(text);
    if (!v) return detail::BigFailure(v.error(), false);
    v_ = static_cast<T>(*v);
    return {};
  }
  friend bool operator==(BigUInt, BigUInt) = default;

 private:
  T v_ = 0;
};

// UnixTime carries a point in time as whole Unix seconds (rounded down), so
// the part below the second does not survive a round trip.
class UnixTime {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  UnixTime() = default;
  explicit UnixTime(TimePoint t) : t_(t) {}
  TimePoint Value() const noexcept { return t_; }
  std::string MarshalText() const;
  [[nodiscard]] kxerr::Error UnmarshalText(std::string_view text);
  friend bool operator==(const UnixTime&, const UnixTime&) = default;

 private:
  TimePoint t_{};
};

// TextError is what the JSON serializers throw when a text does not read;
// Decode (json.h) turns it back into its error.
class TextError : public std::exception {
 public:
  explicit TextError(kxerr::Error err) : err_(std::move(err)), text_(err_.Text()) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const kxerr::Error& error() const noexcept { return err_; }

 private:
  kxerr::Error err_;
  std::string text_;
};

// The types above that read and write a text form.
template <class T>
concept TextValue = requires(const T& c, T& m, std::string_view s) {
  { c.MarshalText() } -> std::convertible_to<std::string>;
  { m.UnmarshalText(s) } -> std::same_as<kxerr::Error>;
};

// JSON forms, found by the JSON library for either of its object kinds: a
// string holding MarshalText; reading anything else, or a text that does not
// read, throws TextError.
template <class J, TextValue T>
void to_json(J& j, const T& v) {
  j = v.MarshalText();
}
template <class J, TextValue T>
void from_json(const J& j, T& v) {
  if (!j.is_string()) throw TextError(kxerr::New(std::string("cannot unmarshal ") + j.type_name() + " into a text value"));
  if (auto err = v.UnmarshalText(j.template get_ref<const std::string&>())) throw TextError(err);
}

}  // namespace orvane::kxjson
