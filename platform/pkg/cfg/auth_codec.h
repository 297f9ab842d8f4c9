// YAML reading and writing of the `auth` records. Every driver's keys sit
// inline in one entry's mapping. Written out, "key" and "searchPassword"
// read "***" when set, so that a printed configuration never shows them.
// Kept apart from auth.h so that the records do not pull in the YAML library.
#pragma once

#include <yaml-cpp/yaml.h>

#include "configuration/tls_codec.h"
#include "platform/pkg/cfg/auth.h"
#include "util/kxtime/duration.h"

namespace orvane::pkg::cfg::detail {

// A fixed text whatever the secret's length, so a 1-character and a 256-character key print alike.
// Decoding gives it no special meaning: an entry read back from printed output has "***" itself as
// its key.
inline constexpr std::string_view kSecretMask = "***";

// An unset secret stays empty, so the printed form still tells "not set" from "set".
inline std::string Masked(const std::string& secret) { return secret.empty() ? "" : std::string(kSecretMask); }

// A duration text, or a bare integer of nanoseconds. Throws the YAML
// library's exception, as every other conversion does.
inline std::chrono::nanoseconds DecodeDuration(const YAML::Node& node) {
  // A list or mapping throws here, before either reading is tried.
  const std::string text = node.as<std::string>();
  long long ns = 0;
  // The integer reading goes first and must use up the whole text: 5000000000 is taken as 5 s in
  // nanoseconds, while "24h" stops at the "h", fails, and goes on to the duration parser.
  if (YAML::convert<long long>::decode(node, ns)) return std::chrono::nanoseconds(ns);
  auto d = kxtime::ParseDuration(text);
  if (!d) throw YAML::RepresentationException(node.Mark(), d.error().String());
  return *d;
}

// Leaves out as it was when the key is absent or null, so a record keeps its initial value. The
// presence test has to come first, since asking a missing node for its type throws. A value of the
// wrong type throws from as<T>().
template <class T>
void DecodeIf(const YAML::Node& node, const char* key, T& out) {
  if (node[key] && !node[key].IsNull()) out = node[key].as<T>();
}

}  // namespace orvane::pkg::cfg::detail

// Missing keys are accepted and leave the fields empty, which is for Validate to judge. Returning
// false for anything but a mapping makes the library's as<T>() throw.
template <>
struct YAML::convert<orvane::pkg::cfg::AuthLDAPSearchRule> {
  static Node encode(const orvane::pkg::cfg::AuthLDAPSearchRule& r) {
    Node n(NodeType::Map);
    n["baseDN"] = r.baseDN;
    n["userFilter"] = r.userFilter;
    return n;
  }
  static bool decode(const Node& node, orvane::pkg::cfg::AuthLDAPSearchRule& r) {
    if (!node.IsMap()) return false;
    orvane::pkg::cfg::detail::DecodeIf(node, "baseDN", r.baseDN);
    orvane::pkg::cfg::detail::DecodeIf(node, "userFilter", r.userFilter);
    return true;
  }
};

template <>
struct YAML::convert<orvane::pkg::cfg::AuthLDAPtlsSettings> {
  static Node encode(const orvane::pkg::cfg::AuthLDAPtlsSettings& t) {
    Node n(NodeType::Map);
    n["useStartTLS"] = t.useStartTLS;
    n["trustedCAs"] = t.trustedCAs;
    n["clientCAs"] = t.clientCAs;
    n["certificates"] = t.certificates;
    n["insecure"] = t.insecure;
    return n;
  }
  static bool decode(const Node& node, orvane::pkg::cfg::AuthLDAPtlsSettings& t) {
    // DecodeIf already skips a bare "tls:" in an entry; this covers a null node converted
    // directly, which gives empty settings.
    if (node.IsNull()) return true;
    if (!node.IsMap()) return false;
    using orvane::pkg::cfg::detail::DecodeIf;
    DecodeIf(node, "useStartTLS", t.useStartTLS);
    DecodeIf(node, "trustedCAs", t.trustedCAs);
    DecodeIf(node, "clientCAs", t.clientCAs);
    DecodeIf(node, "certificates", t.certificates);
    DecodeIf(node, "insecure", t.insecure);
    return true;
  }
};

template <>
struct YAML::convert<orvane::pkg::cfg::AuthConfig> {
  // Writes the keys of every driver whichever one the entry names, so an LDAP entry also shows an
  // empty "path" and "key". Because the mapping is flat, a new driver setting needs a key no other
  // driver uses; the nested "tls" has its own "useStartTLS" for that reason.
  static Node encode(const orvane::pkg::cfg::AuthConfig& a) {
    using orvane::kxtime::FormatDuration;
    using orvane::pkg::cfg::detail::Masked;
    Node n(NodeType::Map);
    n["driver"] = a.driver;
    n["name"] = a.name;
    n["path"] = a.htpasswd.path;
    n["key"] = Masked(a.jwt.key);
    n["defaultExpiration"] = FormatDuration(a.jwt.defaultExpiration);
    n["maxExpiration"] = FormatDuration(a.jwt.maxExpiration);
    n["serverUrl"] = a.ldap.serverUrl;
    n["tls"] = a.ldap.tls;
    n["useStartTLS"] = a.ldap.useStartTLS;
    // Absent and empty differ for validation, so an absent pattern is left out and an empty one is
    // written as an empty text.
    if (a.ldap.defaultDN) n["defaultDN"] = *a.ldap.defaultDN;
    n["searchUser"] = a.ldap.searchUser;
    n["searchPassword"] = Masked(a.ldap.searchPassword);
    n["searchRules"] = a.ldap.searchRules;
    if (a.ldap.timeout.count() != 0) n["timeout"] = FormatDuration(a.ldap.timeout);
    if (a.ldap.maxConcurrentLogins != 0) n["maxConcurrentLogins"] = a.ldap.maxConcurrentLogins;
    n["tokenEnabled"] = a.token.tokenEnabled;
    n["tokenPath"] = a.token.tokenPath;
    return n;
  }
  // Reads whatever keys are there without looking at the driver; an unknown driver or a missing
  // required setting decodes and is reported later by ValidateAuth.
  static bool decode(const Node& node, orvane::pkg::cfg::AuthConfig& a) {
    if (!node.IsMap()) return false;
    using orvane::pkg::cfg::detail::DecodeDuration;
    using orvane::pkg::cfg::detail::DecodeIf;
    DecodeIf(node, "driver", a.driver);
    DecodeIf(node, "name", a.name);
    DecodeIf(node, "path", a.htpasswd.path);
    DecodeIf(node, "key", a.jwt.key);
    // The duration keys need DecodeDuration in place of DecodeIf, because they take both "1h" and
    // a bare count of nanoseconds.
    if (node["defaultExpiration"]) a.jwt.defaultExpiration = DecodeDuration(node["defaultExpiration"]);
    if (node["maxExpiration"]) a.jwt.maxExpiration = DecodeDuration(node["maxExpiration"]);
    DecodeIf(node, "serverUrl", a.ldap.serverUrl);
    DecodeIf(node, "tls", a.ldap.tls);
    DecodeIf(node, "useStartTLS", a.ldap.useStartTLS);
    // Read as a string and then assigned, so that an explicit '' gives a present but empty
    // pattern.
    if (node["defaultDN"] && !node["defaultDN"].IsNull()) a.ldap.defaultDN = node["defaultDN"].as<std::string>();
    DecodeIf(node, "searchUser", a.ldap.searchUser);
    DecodeIf(node, "searchPassword", a.ldap.searchPassword);
    DecodeIf(node, "searchRules", a.ldap.searchRules);
    if (node["timeout"]) a.ldap.timeout = DecodeDuration(node["timeout"]);
    DecodeIf(node, "maxConcurrentLogins", a.ldap.maxConcurrentLogins);
    DecodeIf(node, "tokenEnabled", a.token.tokenEnabled);
    DecodeIf(node, "tokenPath", a.token.tokenPath);
    return true;
  }
};
