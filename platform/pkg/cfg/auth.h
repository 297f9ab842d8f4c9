// The `auth` list of the core configuration section: one AuthConfig per
// authentication source (htpasswd file, LDAP directory, JWT key, token file),
// with the defaults and validation messages of each driver and the rules the
// core section applies to the list as a whole. The sources built from these
// records live in platform/auth; the YAML conversions in auth_codec.h.
//
// Thread safety: plain values; a record is changed by one thread at a time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "configuration/tls.h"
#include "util/kxerr/kxerr.h"
#include "util/kxnet/kxurl/kxurl.h"

namespace orvane::pkg::cfg {

// One of "jwt", "ldap", "token", "htpasswd".
using AuthDriver = std::string;
inline constexpr std::string_view kAuthDriverJWT = "jwt";
inline constexpr std::string_view kAuthDriverLDAP = "ldap";
inline constexpr std::string_view kAuthDriverToken = "token";
inline constexpr std::string_view kAuthDriverHTPasswd = "htpasswd";

inline constexpr std::chrono::nanoseconds kDefaultJWTExpiration = std::chrono::hours(24);
inline constexpr std::chrono::nanoseconds kDefaultJWTMaxExpiration = std::chrono::hours(168);

// YAML key "path".
struct AuthHTPasswdConfig {
  // YAML "path". No default: required. The htpasswd file whose users and
  // password hashes the source checks.
  std::string path;

  void LoadDefaults() {}
  // The path is given and the file opens for reading.
  kxerr::Error Validate() const;
};

// YAML keys "key", "defaultExpiration", "maxExpiration". The key is a secret:
// it prints as "***".
struct AuthJWTConfig {
  // YAML "key". No default: required. The HMAC key that signs and verifies
  // tokens, used as bytes.
  std::string key;
  // YAML "defaultExpiration". Default 24h. Lifetime of an issued token when
  // the caller asks for none.
  std::chrono::nanoseconds defaultExpiration{0};
  // YAML "maxExpiration". Default 168h. Longest lifetime of an issued token;
  // 0 or less means no limit.
  std::chrono::nanoseconds maxExpiration{0};

  // A record with nothing set stays untouched; otherwise zero durations get
  // 24 h and 168 h.
  void LoadDefaults();
  kxerr::Error Validate() const;
};

// YAML keys "tokenEnabled" (read, never used), "tokenPath".
struct AuthTokenConfig {
  // YAML "tokenEnabled". Default false. Accepted and never read.
  bool tokenEnabled = false;
  // YAML "tokenPath". No default. The token file ("<user>:<token>" lines)
  // whose tokens the source accepts.
  std::string tokenPath;

  void LoadDefaults() {}
  kxerr::Error Validate() const { return {}; }
};

// YAML keys "baseDN", "userFilter" ("%u" stands for the user name).
struct AuthLDAPSearchRule {
  // YAML "baseDN". No default. Where the search starts.
  std::string baseDN;
  // YAML "userFilter". No default. The LDAP filter that finds the user, "%u"
  // standing for the user name.
  std::string userFilter;

  kxerr::Error Validate() const;
};

// YAML keys "useStartTLS", "trustedCAs", "clientCAs", "certificates",
// "insecure".
struct AuthLDAPtlsSettings {
  // YAML "useStartTLS". Default false. The same effect as the entry's own
  // useStartTLS.
  bool useStartTLS = false;
  // YAML "trustedCAs". Default empty: the system's roots. PEM files whose
  // certificates verify the server.
  std::vector<std::string> trustedCAs;
  // YAML "clientCAs". Default empty. PEM files loaded into the connection's
  // client CA pool.
  std::vector<std::string> clientCAs;
  // YAML "certificates". Default empty. Client certificates with their keys
  // ("format", "certFile", "keyFile"); one implies StartTLS on an "ldap" URL.
  std::vector<configuration::TLSCertificate> certificates;
  // YAML "insecure". Default false. Skips the verification of the server's
  // certificate.
  bool insecure = false;

  bool IsEmpty() const;
  void LoadDefaults() {}
  // Every trusted CA file exists; client CAs and certificates are loaded
  // (and checked) by the source.
  kxerr::Error Validate() const;
};

// The limits of one login at an LDAP server when its entry sets none.
inline constexpr std::chrono::nanoseconds kDefaultLDAPTimeout = std::chrono::seconds(5);
inline constexpr int kDefaultLDAPMaxConcurrentLogins = 16;

// YAML keys "serverUrl", "tls", "useStartTLS", "defaultDN", "searchUser",
// "searchPassword", "searchRules", "timeout", "maxConcurrentLogins". The
// search password is a secret: it prints as "***".
struct AuthLDAPConfig {
  // YAML "serverUrl". No default: required. The server, scheme "ldap" or
  // "ldaps", a host and an optional port.
  std::string serverUrl;
  // YAML "tls". Default empty. The connection's TLS material.
  AuthLDAPtlsSettings tls;
  // YAML "useStartTLS". Default false. Upgrades an "ldap" connection with
  // StartTLS before the bind.
  bool useStartTLS = false;
  // YAML "defaultDN". Default absent. The pattern of the DN to bind as
  // directly, "%u" standing for the user name; absent and empty differ only
  // for validation.
  std::optional<std::string> defaultDN;
  // YAML "searchUser". Default empty: the searches run without a bind. The
  // DN to bind as before searching.
  std::string searchUser;
  // YAML "searchPassword". Default empty. The password of searchUser.
  std::string searchPassword;
  // YAML "searchRules". Default empty: the user's DN is bound directly. The
  // searches that find a user's DN, tried in order.
  std::vector<AuthLDAPSearchRule> searchRules;
  // YAML "timeout". Default 0: 5 s. The longest one login may take at the
  // server, its connect, TLS, binds and searches together; a login that
  // takes longer fails with Unavailable naming the source, and the call's
  // other sources are not asked. Not printed while 0.
  std::chrono::nanoseconds timeout{0};
  // YAML "maxConcurrentLogins". Default 0: 16. Logins this source runs at
  // the server at once; one more fails at once with Unavailable naming the
  // source, so that a server that does not answer holds at most this many
  // of the API's threads. Not printed while 0.
  int maxConcurrentLogins = 0;

  // timeout, and maxConcurrentLogins, with the defaults in place of 0.
  std::chrono::nanoseconds Timeout() const { return timeout.count() > 0 ? timeout : kDefaultLDAPTimeout; }
  int MaxConcurrentLogins() const {
    return maxConcurrentLogins > 0 ? maxConcurrentLogins : kDefaultLDAPMaxConcurrentLogins;
  }

  bool IsEmpty() const;
  bool IsDirectBind() const { return searchRules.empty(); }
  // The server URL's scheme is "ldaps" (TLS from the start).
  bool UsesLDAPS() const;
  // An "ldap" URL upgraded by StartTLS: asked for, or implied by a client
  // certificate.
  bool NeedsStartTLS() const;
  // "failed to parse server URL in LDAP auth config: <cause>" on failure.
  kx::Result<kxnet::kxurl::URL> ParsedURL() const;
  void LoadDefaults() {}
  // Every problem, one per line.
  kxerr::Error Validate() const;
};

// One entry of the `auth` list. The settings of every driver are inline in
// one mapping; only those of its own driver are used.
struct AuthConfig {
  // YAML "driver". No default: required. Which source this entry builds.
  AuthDriver driver;
  // YAML "name". Default the driver's text. The source's name: denials are
  // listed under it and the API publishes it among the methods.
  std::string name;
  // The settings of each driver, read from the same mapping.
  AuthHTPasswdConfig htpasswd;
  AuthJWTConfig jwt;
  AuthLDAPConfig ldap;
  AuthTokenConfig token;

  // An empty name becomes the driver's text; JWT settings get their defaults.
  void LoadDefaults();
  kxerr::Error Validate() const;
  bool IsEmpty() const { return ldap.IsEmpty(); }
  bool IsDirectBind() const { return ldap.IsDirectBind(); }
  bool NeedsStartTLS() const { return ldap.NeedsStartTLS(); }
  kx::Result<kxnet::kxurl::URL> ParsedURL() const { return ldap.ParsedURL(); }
};

// The generated JWT source: driver and name "jwt", a fresh random key of 256
// characters, 24 h and 168 h.
AuthConfig initJWTDriver();

// The list rules of the core section. With authEnabled absent it becomes
// whether the list has entries; when it is then true every entry gets its
// defaults and, when no entry has the driver "jwt", initJWTDriver() goes
// first.
void LoadAuthDefaults(std::optional<bool>& authEnabled, std::vector<AuthConfig>& auth);
// Only when authEnabled: the list's problems, one per line, each entry's
// under "'auth[<i>]' (<name>)".
kxerr::Error ValidateAuth(bool authEnabled, const std::vector<AuthConfig>& auth);

// length characters, each drawn uniformly from charset (byte by byte) with the
// operating system's secure random source.
// REQUIRES: charset is not empty and at most 256 bytes long.
std::string SecureRandomStr(std::string_view charset, size_t length);

}  // namespace orvane::pkg::cfg
