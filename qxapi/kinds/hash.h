// Hash: the content hash that blobs, packages and run environments carry,
// an algorithm name and the hash bytes in hexadecimal. Its JSON form is
// {"alg":...,"value":...}, both keys always written.
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/kxerr/kxerr.h"

namespace orvane::kinds {

// HashAlgorithm is the algorithm's name as written ("sha256").
class HashAlgorithm {
 public:
  HashAlgorithm() = default;
  explicit HashAlgorithm(std::string name) : name_(std::move(name)) {}
  const std::string& String() const { return name_; }
  bool IsEmpty() const { return name_.empty(); }
  // "Content/" and the name in upper case: the origin under which a
  // resource publishes the hash.
  std::string ToOrigin() const;

  friend bool operator==(const HashAlgorithm&, const HashAlgorithm&) = default;

 private:
  std::string name_;
};

// Invariant: a Hash read from JSON holds valid hexadecimal, and an algorithm
// whenever the value is not empty. The zero Hash is the empty hash.
class Hash {
 public:
  Hash() = default;
  Hash(HashAlgorithm alg, std::string value) : alg_(std::move(alg)), value_(std::move(value)) {}

  const HashAlgorithm& Alg() const { return alg_; }
  const std::string& Value() const { return value_; }
  bool IsEmpty() const { return alg_.IsEmpty() && value_.empty(); }
  // The value decoded. REQUIRES: the value is hexadecimal (a fault "cannot
  // decode hash value %q from hex: ..." otherwise; only a Hash built in code
  // against the invariant can hold anything else).
  std::vector<uint8_t> ValueBytes() const;
  // ValueBytes in standard Base64 with padding.
  std::string ValueBase64() const;
  // "hash:%q|%q" with the algorithm and the value.
  std::string String() const;

  kx::Result<std::string> MarshalJSON() const;
  // A malformed object fails permanently; a value that is no hexadecimal
  // fails with "JSON value of Hash.Value is incorrect: ..."; a value without
  // an algorithm with "hash 'alg' cannot be empty when 'value' is set". On
  // failure the Hash is unchanged.
  [[nodiscard]] kxerr::Error UnmarshalJSON(std::string_view data);

  friend bool operator==(const Hash&, const Hash&) = default;

 private:
  HashAlgorithm alg_;
  std::string value_;
};

// The bytes in lower-case hexadecimal under alg.
Hash NewHash(HashAlgorithm alg, std::span<const uint8_t> bytes);

}  // namespace orvane::kinds
