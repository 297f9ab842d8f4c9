#include "platform/auth/auth.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "platform/auth/htpasswd.h"
#include "platform/auth/jwt.h"
#include "platform/auth/ldap.h"
#include "platform/auth/token.h"

namespace orvane::auth {

kxctx::Context CtxSetUserInfo(const kxctx::Context& ctx, UserInfo user) {
  return kxctx::WithValue(ctx, &kUserInfoKey, std::move(user));
}

kxctx::Context CtxSetJWTInfo(const kxctx::Context& ctx, JWTInfo info) {
  return kxctx::WithValue(ctx, &kJWTInfoKey, std::move(info));
}

UserInfo CtxGetUserInfo(const kxctx::Context& ctx) {
  const UserInfo* u = ctx.ValueAs<UserInfo>(&kUserInfoKey);
  return u ? *u : UserInfo{};
}

const JWTInfo* CtxGetJWTInfo(const kxctx::Context& ctx) { return ctx.ValueAs<JWTInfo>(&kJWTInfoKey); }

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Digests first, so that not even the lengths show in the time taken.
  unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof da) == 0 && a.size() == b.size();
}

kx::Result<std::shared_ptr<AuthMethod>> NewAuthMethod(const kxlog::Logger& logger,
                                                      const pkg::cfg::AuthConfig& config) {
  auto up = [](auto r) -> kx::Result<std::shared_ptr<AuthMethod>> {
    if (!r) return kx::Err(r.error());
    return std::shared_ptr<AuthMethod>(std::move(*r));
  };
  kxlog::Logger log = logger.Named(config.name);
  if (config.driver == pkg::cfg::kAuthDriverJWT) return up(NewJWT(config.name, config.jwt));
  if (config.driver == pkg::cfg::kAuthDriverLDAP) return up(NewLDAP(config.name, log, config.ldap));
  if (config.driver == pkg::cfg::kAuthDriverToken)
    return up(NewToken(config.name, config.token, log));
  if (config.driver == pkg::cfg::kAuthDriverHTPasswd)
    return up(NewHTPasswd(config.name, config.htpasswd, log));
  // No source of that driver: the configuration's own message for it.
  return kx::Err(config.Validate());
}

}  // namespace orvane::auth
