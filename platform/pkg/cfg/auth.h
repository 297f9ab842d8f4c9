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
  std::string path;

  void LoadDefaults() {}
  // The path is given and the file opens for reading.
  kxerr::Error Validate() const;
};

// YAML keys "key", "defaultExpiration", "maxExpiration". The key is a secret:
// it prints as "***".
struct AuthJWTConfig {
  std::string key;
  // Lifetime of an issued token when the caller asks for none.
  std::chrono::nanoseconds defaultExpiration{0};
  // Longest lifetime of an issued token; 0 or less means no limit.
  std::chrono::nanoseconds maxExpiration{0};

  // A record with nothing set stays untouched; otherwise zero durations get
  // 24 h and 168 h.
  void LoadDefaults();
  kxerr::Error Validate() const;
};

// YAML keys "tokenEnabled" (read, never used), "tokenPath".
struct AuthTokenConfig {
  bool tokenEnabled = false;
  std::string tokenPath;

  void LoadDefaults() {}
  kxerr::Error Validate() const { return {}; }
};

// YAML keys "baseDN", "userFilter" ("%u" stands for the user name).
struct AuthLDAPSearchRule {
  std::string baseDN;
  std::string userFilter;

  kxerr::Error Validate() const;
};

// YAML keys "useStartTLS", "trustedCAs", "clientCAs", "certificates",
// "insecure".
struct AuthLDAPtlsSettings {
  bool useStartTLS = false;
  std::vector<std::string> trustedCAs;
  std::vector<std::string> clientCAs;
  std::vector<configuration::TLSCertificate> certificates;
  bool insecure = false;

  bool IsEmpty() const;
  void LoadDefaults() {}
  // Every trusted CA file exists; client CAs and certificates are loaded
  // (and checked) by the source.
  kxerr::Error Validate() const;
};

// YAML keys "serverUrl", "tls", "useStartTLS", "defaultDN", "searchUser",
// "searchPassword", "searchRules". The search password is a secret: it
// prints as "***".
struct AuthLDAPConfig {
  std::string serverUrl;
  AuthLDAPtlsSettings tls;
  bool useStartTLS = false;
  // Absent and empty differ only for validation.
  std::optional<std::string> defaultDN;
  std::string searchUser;
  std::string searchPassword;
  std::vector<AuthLDAPSearchRule> searchRules;

  bool IsEmpty() const;
  bool IsDirectBind() const { return searchRules.empty(); }
  // The server URL's scheme is "ldaps" (TLS from the start).
  bool UsesLDAPS() const;
  // An "ldap" URL upgraded by StartTLS: asked for, or implied by a client
  // certificate.
  bool NeedsStartTLS() const;
  // "failed to parse server URL in LDAP auth config: <cause>" on failure.
  kx::Result<kxurl::URL> ParsedURL() const;
  void LoadDefaults() {}
  // Every problem, one per line.
  kxerr::Error Validate() const;
};

// One entry of the `auth` list. The settings of every driver are inline in
// one mapping; only those of its own driver are used.
struct AuthConfig {
  AuthDriver driver;
  std::string name;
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
  kx::Result<kxurl::URL> ParsedURL() const { return ldap.ParsedURL(); }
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
