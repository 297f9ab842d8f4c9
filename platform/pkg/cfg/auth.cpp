/*
 * Fills in defaults for the authentication section of the configuration, validates it, and
 * generates a JWT key when no JWT source is configured. LoadAuthDefaults settles whether
 * authentication is on and completes the sources; ValidateAuth then expects that result,
 * dispatching each source to its driver's checks. Most validators gather their problems into one
 * joined error, so that a user sees them together.
 */
#include "platform/pkg/cfg/auth.h"

#include <fcntl.h>
#include <openssl/rand.h>

#include <algorithm>

#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/kxfs.h"

namespace orvane::pkg::cfg {
namespace {

const std::vector<std::string> kLDAPSchemas = {"ldaps", "ldap"};

constexpr std::string_view kNoUsersMessage = "'auth': authentication is enabled but no auth drivers provide users";
constexpr std::string_view kEmptyKeyMessage =
    "'key' is empty. JWT token authorization will not work without key. Disable JWT support in config or provide a "
    "key";

// The letters, the digits, the 32 ASCII punctuation characters, the blank
// and the tab.
constexpr std::string_view kJWTKeyCharset =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
    "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~ \t";
constexpr size_t kJWTKeyLength = 256;

// The last argument asks for the host name to be resolved too, so validation can fail on name
// resolution, unlike UsesLDAPS.
kx::Result<kxnet::kxurl::URL> parseServerURL(const std::string& serverUrl) {
  return kxnet::kxurl::ValidateNetworkURL(serverUrl, kLDAPSchemas, true);
}

// Opening the file tests existence and permissions at once, for the user this process runs as.
kxerr::Error checkFileReadable(std::string_view name, const std::string& path) {
  auto f = kxfs::OpenFile(path, O_RDONLY, 0);
  if (!f) return kxerr::Wrapf(f.error(), "failed to read {} file {}", name, kxfmt::Quote(path));
  // The file was only opened to prove it can be read.
  (void)(*f)->Close();
  return {};
}

}  // namespace

kxerr::Error AuthHTPasswdConfig::Validate() const {
  if (path.empty()) return kxerr::New("'path' to htpasswd file is required for 'htpasswd' source");
  return checkFileReadable("htpasswd", path);
}

// A section with nothing set stays empty. Once the key or either duration is set, each zero
// duration gets its default; a missing key is left for Validate to report.
void AuthJWTConfig::LoadDefaults() {
  if (key.empty() && defaultExpiration.count() == 0 && maxExpiration.count() == 0) return;
  if (defaultExpiration.count() == 0) defaultExpiration = kDefaultJWTExpiration;
  if (maxExpiration.count() == 0) maxExpiration = kDefaultJWTMaxExpiration;
}

kxerr::Error AuthJWTConfig::Validate() const {
  if (key.empty()) return kxerr::New(std::string(kEmptyKeyMessage));
  return {};
}

kxerr::Error AuthLDAPSearchRule::Validate() const {
  if (userFilter.empty()) return kxerr::New("'userFilter' is empty");
  return {};
}

// True only while every setting is at its unset value; a single flag or list entry makes the
// section count as configured.
bool AuthLDAPtlsSettings::IsEmpty() const {
  return !useStartTLS && trustedCAs.empty() && clientCAs.empty() && certificates.empty() && !insecure;
}

kxerr::Error AuthLDAPtlsSettings::Validate() const {
  std::vector<kxerr::Error> problems;
  for (size_t i = 0; i < trustedCAs.size(); ++i) {
    auto exists = kxfs::Exists(trustedCAs[i]);
    if (!exists) problems.push_back(kxerr::Wrapf(exists.error(), "trustedCAs[{}]", i));
    if (!exists || !*exists) {
      problems.push_back(kxerr::Newf("trustedCAs[{}]: certificate file {} does not exist", i, trustedCAs[i]));
    }
  }
  return kxerr::JoinList(problems);
}

// The timeout and maxConcurrentLogins are not looked at, so a section that sets only those still
// counts as empty.
bool AuthLDAPConfig::IsEmpty() const {
  return serverUrl.empty() && !useStartTLS && tls.IsEmpty() && !defaultDN && searchUser.empty() &&
         searchPassword.empty() && searchRules.empty();
}

bool AuthLDAPConfig::UsesLDAPS() const {
  // Read as the connection reads it, without resolving the name.
  auto u = kxnet::kxurl::ValidateNetworkURL(serverUrl, kLDAPSchemas, false);
  // A URL that does not parse gives false here; Validate and ParsedURL are the ones that report
  // it.
  return u && u->scheme == "ldaps";
}

// An ldaps connection is encrypted from the start, so it never needs the upgrade, whatever the
// flags say. For ldap, either flag asks for it, and so does a certificate file in the first
// certificates entry; later entries are not considered.
bool AuthLDAPConfig::NeedsStartTLS() const {
  if (UsesLDAPS()) return false;
  if (useStartTLS || tls.useStartTLS) return true;
  return !tls.certificates.empty() && !tls.certificates.front().certFile.empty();
}

kx::Result<kxnet::kxurl::URL> AuthLDAPConfig::ParsedURL() const {
  auto u = parseServerURL(serverUrl);
  if (!u) return kx::Err(kxerr::Wrap(u.error(), "failed to parse server URL in LDAP auth config"));
  return u;
}

kxerr::Error AuthLDAPConfig::Validate() const {
  std::vector<kxerr::Error> problems;
  if (auto u = parseServerURL(serverUrl); !u) problems.push_back(kxerr::Wrap(u.error(), "serverUrl"));
  // An absent defaultDN passes, but one set to an empty string counts as set and fails for want of
  // the placeholder.
  if (defaultDN && defaultDN->find("%u") == std::string::npos) {
    problems.push_back(kxerr::New("'defaultDN' pattern has no '%u' placeholder"));
  }
  if (defaultDN && !searchRules.empty()) {
    problems.push_back(
        kxerr::New("both 'defaultDN' and 'searchRules' are set. Direct binding would not work when search is "
                   "enabled. Omit either 'defaultDN', or 'searchRules'"));
  }
  if (auto err = tls.Validate()) problems.push_back(kxerr::Wrap(err, "tls"));
  for (size_t i = 0; i < searchRules.size(); ++i) {
    if (auto err = searchRules[i].Validate()) problems.push_back(kxerr::Wrapf(err, "search rule {}", i));
  }
  // Zero passes here, as it does for maxConcurrentLogins; only negative values are refused.
  if (timeout.count() < 0) problems.push_back(kxerr::New("'timeout' is negative"));
  if (maxConcurrentLogins < 0) problems.push_back(kxerr::New("'maxConcurrentLogins' is negative"));
  return kxerr::JoinList(problems);
}

void AuthConfig::LoadDefaults() {
  // ValidateAuth puts the name into its messages, so an unnamed source is reported by its driver.
  if (name.empty()) name = driver;
  if (driver == kAuthDriverJWT) jwt.LoadDefaults();
}

// The driver alone selects which section is checked; settings under the other sections are
// ignored. An empty or unknown driver is an error.
kxerr::Error AuthConfig::Validate() const {
  if (driver == kAuthDriverJWT) return jwt.Validate();
  if (driver == kAuthDriverLDAP) return ldap.Validate();
  if (driver == kAuthDriverToken) return token.Validate();
  if (driver == kAuthDriverHTPasswd) return htpasswd.Validate();
  return kxerr::Newf("auth source {} is not supported", kxfmt::Quote(driver));
}

// Every call draws a new key, so two calls never share one in practice.
AuthConfig initJWTDriver() {
  AuthConfig c;
  c.driver = std::string(kAuthDriverJWT);
  c.name = std::string(kAuthDriverJWT);
  c.jwt.key = SecureRandomStr(kJWTKeyCharset, kJWTKeyLength);
  // Has to follow the key: with the key and both durations unset, LoadDefaults returns early and
  // the expirations would stay zero.
  c.jwt.LoadDefaults();
  return c;
}

// When the switch is not set, a non-empty list turns authentication on. An explicit false leaves
// the sources untouched, without defaults or a generated JWT entry.
void LoadAuthDefaults(std::optional<bool>& authEnabled, std::vector<AuthConfig>& auth) {
  if (!authEnabled) authEnabled = !auth.empty();
  if (!*authEnabled) return;
  for (auto& a : auth) a.LoadDefaults();
  bool has_jwt = std::any_of(auth.begin(), auth.end(), [](const AuthConfig& a) { return a.driver == kAuthDriverJWT; });
  // Inserting at the front shifts the configured sources by one, so the user's first source
  // appears as auth[1] in ValidateAuth's messages.
  if (!has_jwt) auth.insert(auth.begin(), initJWTDriver());
}

kxerr::Error ValidateAuth(bool authEnabled, const std::vector<AuthConfig>& auth) {
  if (!authEnabled) return {};
  // A lone JWT source is what LoadAuthDefaults makes of an empty list with authentication switched
  // on. It issues no users of its own, so it is refused like an empty list.
  if (auth.empty() || (auth.size() == 1 && auth.front().driver == kAuthDriverJWT)) {
    return kxerr::New(std::string(kNoUsersMessage));
  }
  std::vector<kxerr::Error> problems;
  auto has = [&](std::string_view d) {
    return std::any_of(auth.begin(), auth.end(), [&](const AuthConfig& a) { return a.driver == d; });
  };
  // These two sources exclude each other, while either may stand beside LDAP and JWT.
  if (has(kAuthDriverToken) && has(kAuthDriverHTPasswd)) {
    problems.push_back(kxerr::New("'auth': authentication is enabled but both token and htpasswd drivers are provided"));
  }
  for (size_t i = 0; i < auth.size(); ++i) {
    if (auto err = auth[i].Validate()) problems.push_back(kxerr::Wrapf(err, "'auth[{}]' ({})", i, auth[i].name));
  }
  return kxerr::JoinList(problems);
}

// For the 96 characters of kJWTKeyCharset the limit is 256 - 64 = 192: bytes 0 to 191 give each
// character exactly twice, and 192 to 255 are dropped. A length of zero returns an empty string
// without drawing.
std::string SecureRandomStr(std::string_view charset, size_t length) {
  // An empty charset would divide by zero, and one above 256 bytes would make the limit zero, so
  // that no byte is accepted and the loop never ends.
  kxerr::Assert(!charset.empty() && charset.size() <= 256, "SecureRandomStr: charset must hold 1 to 256 bytes");
  // Bytes at or above the largest multiple of the charset's size are drawn
  // again, so that every character is equally likely.
  const unsigned limit = 256 - 256 % charset.size();
  std::string out;
  out.reserve(length);
  unsigned char buf[64];
  while (out.size() < length) {
    // RAND_bytes returns 1 only on success; after a failure the buffer must not be used, so no key
    // is made from it.
    kxerr::Assert(RAND_bytes(buf, sizeof buf) == 1, "secure random source failed");
    for (unsigned char b : buf) {
      if (b >= limit) continue;
      out.push_back(charset[b % charset.size()]);
      // Leaves the rest of the buffer unused; without it, up to 63 characters too many could be
      // appended.
      if (out.size() == length) break;
    }
  }
  return out;
}

}  // namespace orvane::pkg::cfg
