// Password checks of the htpasswd forms, internal to platform/auth.
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace orvane::auth::detail {

// The "$apr1$<salt>$<digest>" form of password under salt (at most 8
// characters are used).
std::string APR1(std::string_view password, std::string_view salt);
// A SHA-1 digest, held in place: a check per request allocates nothing for it.
using SHA1Digest = std::array<unsigned char, 20>;
// The SHA-1 of data.
SHA1Digest SHA1(std::string_view data);
// Equal digests of one fixed size, compared in constant time.
bool DigestEqual(const SHA1Digest& a, std::string_view b);
// The HMAC-SHA256 of data under key.
std::array<unsigned char, 32> HmacSha256(std::span<const unsigned char> key, std::string_view data);
// Standard Base64 with padding; false for text that is not.
bool DecodeBase64(std::string_view text, std::string* out);
// crypt_r of password with the setting of hash (bcrypt, SHA crypt); false
// when the library refuses the setting or the result differs.
bool CryptMatches(std::string_view password, const std::string& hash);

}  // namespace orvane::auth::detail
