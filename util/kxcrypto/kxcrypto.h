// Keyed signatures of small payloads: the HMAC-SHA256 with which run
// environments are signed and checked.
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace orvane::kxcrypto {

using Signature = std::array<uint8_t, 32>;

// HMAC-SHA256 of data keyed with secret.
Signature SignSimple(std::span<const uint8_t> data, std::span<const uint8_t> secret);

// True when signature has the length of SignSimple(data, secret) and equal
// bytes. The comparison takes the same time whichever byte differs.
bool VerifySimple(std::span<const uint8_t> data, std::span<const uint8_t> secret,
                  std::span<const uint8_t> signature);

}  // namespace orvane::kxcrypto
