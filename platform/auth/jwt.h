// The JWT source: tokens signed with HMAC under a shared key, presented as
// Bearer credentials, and the issuing of such tokens (HS256) for clients that
// logged in with another source.
//
// Thread safety: the source holds only its settings; every method may be
// called from any thread.
#pragma once

#include <memory>
#include <string>

#include "platform/auth/auth.h"

namespace orvane::auth {

class JWT : public AuthMethod, public std::enable_shared_from_this<JWT> {
 public:
  JWT(std::string name, pkg::cfg::AuthJWTConfig settings)
      : name_(std::move(name)), settings_(std::move(settings)) {}

  std::shared_ptr<kxgrpc::AuthDriver> Driver() override;
  std::string Name() const override { return name_; }
  std::string Type() const override { return std::string(kTypeToken); }

  // Signs info's claims with HS256. Issued-at is info's, or now when 0; the
  // lifetime is the requested one (info's ExpiresAt minus issued-at) when
  // one is asked for or no default is set, else the default, and never more
  // than a positive maximum. A login or claim holding a NUL, or a lifetime
  // the clock cannot hold, is refused before any token is made.
  kx::Result<std::string> GenerateToken(const JWTInfo& info) const;
  // Verifies the token's HMAC signature (HS256, HS384 or HS512) under the key
  // and its "exp", "iat" and "nbf" at the current second; any other
  // algorithm, an unsigned token and a malformed one fail.
  kx::Result<JWTInfo> ParseToken(const std::string& token) const;

 private:
  const std::string name_;
  const pkg::cfg::AuthJWTConfig settings_;
};

// The key check of the settings (its error unchanged).
kx::Result<std::shared_ptr<JWT>> NewJWT(std::string name, const pkg::cfg::AuthJWTConfig& settings);

// The claims at Unix second now: expired past "exp", used before "iat",
// not valid before "nbf"; absent claims are not checked.
kxerr::Error CheckClaims(const JWTInfo& info, int64_t now);

// The lifetime rule, in whole seconds: the ExpiresAt of a token issued at
// issuedAt for a requested ExpiresAt (0: none requested). A lifetime or an
// end that the nanosecond clock cannot hold is an error.
kx::Result<int64_t> ExpiresAt(const pkg::cfg::AuthJWTConfig& settings, int64_t issuedAt,
                              int64_t requestedExpiresAt);

}  // namespace orvane::auth
