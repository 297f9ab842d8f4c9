// Authentication sources of the core's public gRPC server: the AuthMethod
// interface that each source implements for the request authenticator
// (util/kxgrpc/auth.h), the user information an accepting source puts into
// the call's context, and the factory that builds a source from one entry of
// the `auth` configuration list. The sources are in htpasswd.h, ldap.h,
// jwt.h and token.h.
//
// Thread safety: sources are built once at start; afterwards every method
// may be called from many gRPC threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/pkg/cfg/auth.h"
#include "util/kxctx/kxctx.h"
#include "util/kxgrpc/auth.h"
#include "util/kxlog/kxlog.h"

namespace orvane::auth {

// The authenticated user. JSON key "login".
struct UserInfo {
  std::string Login;

  bool IsEmpty() const { return Login.empty(); }
  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

// A token as the JWT source parsed and verified it.
struct ParsedToken {
  std::string raw;   // the compact form as received
  std::string alg;   // the header's algorithm
};

// The claims of a token: the user (JSON key "user") and the registered
// claims, each left out of the JSON when zero or empty. Times are Unix
// seconds.
struct JWTInfo {
  UserInfo User;
  std::string Audience;   // "aud"
  int64_t ExpiresAt = 0;  // "exp"
  std::string Id;         // "jti"
  int64_t IssuedAt = 0;   // "iat"
  std::string Issuer;     // "iss"
  int64_t NotBefore = 0;  // "nbf"
  std::string Subject;    // "sub"

  // The parsed token the claims came from; null for claims made here.
  const ParsedToken* Token() const { return token_.get(); }
  void SetToken(std::shared_ptr<const ParsedToken> t) { token_ = std::move(t); }

 private:
  std::shared_ptr<const ParsedToken> token_;
};

// The context keys' own type, so that no other package's key can equal them.
struct contextAuthKey {
  std::string_view name;
};
inline const contextAuthKey kUserInfoKey{"qxUserInfo"};
inline const contextAuthKey kJWTInfoKey{"qxJwtInfo"};

kxctx::Context CtxSetUserInfo(const kxctx::Context& ctx, UserInfo user);
kxctx::Context CtxSetJWTInfo(const kxctx::Context& ctx, JWTInfo info);
// The user under "qxUserInfo"; empty when the context carries none.
UserInfo CtxGetUserInfo(const kxctx::Context& ctx);
// The claims under "qxJwtInfo"; null when the context carries none.
const JWTInfo* CtxGetJWTInfo(const kxctx::Context& ctx);

// One authentication source.
class AuthMethod {
 public:
  virtual ~AuthMethod() = default;
  // The driver that the authenticator calls for this source.
  virtual std::shared_ptr<kxgrpc::AuthDriver> Driver() = 0;
  // Extra facts for clients; none for the sources here.
  virtual std::map<std::string, std::string> MethodInfo() const { return {}; }
  virtual std::string Name() const = 0;
  // "basic", "token" or "token_for_default_user", as AuthMethods publishes it.
  virtual std::string Type() const = 0;
};

inline constexpr std::string_view kTypeBasic = "basic";
inline constexpr std::string_view kTypeToken = "token";
inline constexpr std::string_view kTypeTokenForDefaultUser = "token_for_default_user";

// The source of one configuration entry, by its driver: "jwt", "ldap",
// "token" or "htpasswd". The entry must have had its defaults loaded.
kx::Result<std::shared_ptr<AuthMethod>> NewAuthMethod(const kxlog::Logger& logger,
                                                      const pkg::cfg::AuthConfig& config);

// Equal texts, in a time that depends on neither text's content.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace orvane::auth
