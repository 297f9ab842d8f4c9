/*
 * Checks the auth list's defaults, its validation texts, the masking of secrets and the LDAP
 * connection rules. The list tests take a YAML document through decoding, LoadAuthDefaults and
 * ValidateAuth in that order, then compare the resulting records and errors. A fixture supplies a
 * real htpasswd file, since validation opens the path it is given. The other checks build records
 * directly and need no configuration document.
 */
#include "platform/pkg/cfg/auth.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/pkg/cfg/auth_codec.h"

namespace orvane::pkg::cfg {
namespace {

// GoogleTest builds a new fixture object for each test, so each one works in its own temporary
// directory, removed again in TearDown.
class AuthListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/auth_cfg_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    htpasswd_ = dir_ + "/users.htpasswd";
    // The temporary stream closes at the end of this statement, so the content is on file before a
    // test reads the path.
    std::ofstream(htpasswd_) << "alice:secret\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Reads the document's "authEnabled" and "auth", then runs the section's
  // defaults and validation on them.
  struct Loaded {
    std::optional<bool> enabled;
    std::vector<AuthConfig> auth;
    kxerr::Error err;
  };
  // Malformed YAML or a value of the wrong type throws out of here; only validation problems come
  // back in err.
  Loaded Load(const std::string& doc) {
    YAML::Node n = YAML::Load(doc);
    Loaded out;
    // Stays absent when the key is missing, which is the state LoadAuthDefaults resolves from the
    // list.
    if (n["authEnabled"]) out.enabled = n["authEnabled"].as<bool>();
    if (n["auth"]) out.auth = n["auth"].as<std::vector<AuthConfig>>();
    LoadAuthDefaults(out.enabled, out.auth);
    // The dereference relies on LoadAuthDefaults having filled an absent switch, so the two calls
    // cannot change places.
    out.err = ValidateAuth(*out.enabled, out.auth);
    return out;
  }

  std::string dir_, htpasswd_;
};

TEST_F(AuthListTest, DefaultsAndValidationOfTheList) {
  const std::string ldap_url = "serverUrl: ldap://127.0.0.1:389";
  struct Case {
    std::string name;
    std::string doc;
    bool enabled;
    std::vector<std::string> names;  // the entries' names after defaults
    std::string err;                 // empty: valid
  };
  // Lies in the fixture's fresh directory and is never created, so opening it has to fail.
  const std::string missing = dir_ + "/missing";
  // Indexes in the messages count after defaults: a lone htpasswd entry is auth[0] in the document
  // but auth[1] in the error, because the generated jwt entry goes in front. An entry with driver
  // "jwt" suppresses that even without a key, so "jwt without key" reports auth[0]. In the "off"
  // case the name stays empty, which shows that no entry was given defaults.
  const Case cases[] = {
      {"enabled by one entry, generated jwt first",
       "auth: [{driver: htpasswd, path: " + htpasswd_ + "}]", true, {"jwt", "htpasswd"}, ""},
      {"absent and empty: off", "auth: []", false, {}, ""},
      {"off: nothing defaulted or checked", "authEnabled: false\nauth: [{driver: nosuch}]", false, {""}, ""},
      {"enabled and empty", "authEnabled: true", true, {"jwt"},
       "'auth': authentication is enabled but no auth drivers provide users"},
      {"only one jwt", "auth: [{driver: jwt, key: k}]", true, {"jwt"},
       "'auth': authentication is enabled but no auth drivers provide users"},
      {"two jwt pass", "auth: [{driver: jwt, key: k}, {driver: jwt, name: other, key: k2}]", true, {"jwt", "other"},
       ""},
      {"token and htpasswd",
       "auth: [{driver: token, tokenPath: /t}, {driver: htpasswd, name: users, path: " + htpasswd_ + "}]", true,
       {"jwt", "token", "users"}, "'auth': authentication is enabled but both token and htpasswd drivers are provided"},
      {"jwt without key", "auth: [{driver: jwt, name: mine}, {driver: token}]", true, {"mine", "token"},
       "'auth[0]' (mine): 'key' is empty. JWT token authorization will not work without key. Disable JWT support in "
       "config or provide a key"},
      {"htpasswd without path", "auth: [{driver: htpasswd}]", true, {"jwt", "htpasswd"},
       "'auth[1]' (htpasswd): 'path' to htpasswd file is required for 'htpasswd' source"},
      {"htpasswd file missing", "auth: [{driver: htpasswd, path: " + missing + "}]", true, {"jwt", "htpasswd"},
       "'auth[1]' (htpasswd): failed to read htpasswd file \"" + missing + "\": open " + missing +
           ": no such file or directory"},
      {"unknown driver", "auth: [{driver: kerberos}]", true, {"jwt", "kerberos"},
       "'auth[1]' (kerberos): auth source \"kerberos\" is not supported"},
      {"ldap defaultDN without placeholder", "auth: [{driver: ldap, " + ldap_url + ", defaultDN: 'cn=admin'}]", true,
       {"jwt", "ldap"}, "'auth[1]' (ldap): 'defaultDN' pattern has no '%u' placeholder"},
      {"ldap defaultDN and search rules",
       "auth: [{driver: ldap, " + ldap_url + ", defaultDN: 'uid=%u', searchRules: [{userFilter: '(uid=%u)'}]}]", true,
       {"jwt", "ldap"},
       "'auth[1]' (ldap): both 'defaultDN' and 'searchRules' are set. Direct binding would not work when search is "
       "enabled. Omit either 'defaultDN', or 'searchRules'"},
      {"ldap rule without filter", "auth: [{driver: ldap, " + ldap_url + ", searchRules: [{baseDN: 'dc=x'}]}]", true,
       {"jwt", "ldap"}, "'auth[1]' (ldap): search rule 0: 'userFilter' is empty"},
      {"ldap wrong scheme", "auth: [{driver: ldap, serverUrl: 'http://127.0.0.1'}]", true, {"jwt", "ldap"},
       "'auth[1]' (ldap): serverUrl: URL schema 'http://' is not supported. Valid schemas are: ldaps, ldap"},
      {"ldaps without port resolves", "auth: [{driver: ldap, serverUrl: 'ldaps://localhost'}]", true, {"jwt", "ldap"},
       ""},
      {"ldap problems in order, one per line",
       "auth: [{driver: ldap, serverUrl: 'ftp://h', defaultDN: 'cn=x', tls: {trustedCAs: [" + missing +
           "]}, searchRules: [{userFilter: f}, {}]}]",
       true, {"jwt", "ldap"},
       "'auth[1]' (ldap): serverUrl: URL schema 'ftp://' is not supported. Valid schemas are: ldaps, ldap\n"
       "'defaultDN' pattern has no '%u' placeholder\n"
       "both 'defaultDN' and 'searchRules' are set. Direct binding would not work when search is enabled. Omit "
       "either 'defaultDN', or 'searchRules'\n"
       "tls: trustedCAs[0]: certificate file " + missing + " does not exist\n"
       "search rule 1: 'userFilter' is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l = Load(c.doc);
    EXPECT_EQ(*l.enabled, c.enabled);
    std::vector<std::string> names;
    for (const auto& a : l.auth) names.push_back(a.name);
    EXPECT_EQ(names, c.names);
    // The whole text is compared, so wording, prefixes and the order of joined problems are all
    // pinned; changing a message means changing its case here.
    EXPECT_EQ(std::string(l.err.Text()), c.err);
  }
}

// Each zero duration is filled on its own: the second entry keeps its 1 h and gets 168 h, the
// third keeps its 90 min and gets 24 h. The third has no key, yet its one set duration is enough
// for the record to count as set.
TEST_F(AuthListTest, JWTLifetimesAndTheGeneratedKey) {
  Loaded l = Load("auth: [{driver: jwt, key: k}, {driver: jwt, name: b, key: k, defaultExpiration: 1h}, "
                  "{driver: jwt, name: c, maxExpiration: 90m}, {driver: token}]");
  // Four entries, not five: the jwt entries present keep a generated one from being added. This is
  // an ASSERT because the indexing below depends on the size.
  ASSERT_EQ(l.auth.size(), 4u);
  EXPECT_EQ(l.auth[0].jwt.defaultExpiration, std::chrono::hours(24));
  EXPECT_EQ(l.auth[0].jwt.maxExpiration, std::chrono::hours(168));
  EXPECT_EQ(l.auth[1].jwt.defaultExpiration, std::chrono::hours(1));
  EXPECT_EQ(l.auth[1].jwt.maxExpiration, std::chrono::hours(168));
  EXPECT_EQ(l.auth[2].jwt.defaultExpiration, std::chrono::hours(24));
  EXPECT_EQ(l.auth[2].jwt.maxExpiration, std::chrono::minutes(90));

  // With no key and no duration the record is left alone, so entries of other drivers do not
  // acquire JWT settings.
  AuthJWTConfig untouched;
  untouched.LoadDefaults();
  EXPECT_EQ(untouched.defaultExpiration.count(), 0);

  // Two calls, so that the keys can be compared and a constant one would be noticed.
  AuthConfig a = initJWTDriver(), b = initJWTDriver();
  EXPECT_EQ(a.driver, "jwt");
  EXPECT_EQ(a.name, "jwt");
  EXPECT_EQ(a.jwt.defaultExpiration, std::chrono::hours(24));
  EXPECT_EQ(a.jwt.maxExpiration, std::chrono::hours(168));
  ASSERT_EQ(a.jwt.key.size(), 256u);
  EXPECT_NE(a.jwt.key, b.jwt.key);
  // Printable ASCII or a tab. The failure message prints the character's code, since the character
  // itself may not be visible.
  for (char ch : a.jwt.key) EXPECT_TRUE((ch >= 0x20 && ch < 0x7f) || ch == '\t') << int(ch);
}

TEST_F(AuthListTest, SecretsPrintMasked) {
  // Sets secrets of two drivers in one record, because encoding writes the keys of all drivers
  // whatever driver says.
  AuthConfig a;
  a.driver = "ldap";
  a.jwt.key = "hmac-key";
  a.ldap.searchUser = "cn=reader";
  a.ldap.searchPassword = "reader-password";
  YAML::Emitter out;
  out << YAML::Node(a);
  std::string text = out.c_str();
  EXPECT_EQ(text.find("hmac-key"), std::string::npos) << text;
  EXPECT_EQ(text.find("reader-password"), std::string::npos) << text;
  // The searches above would also pass if the keys were dropped altogether; reading the text back
  // proves that they are present with the mask and that searchUser, which is no secret, is printed
  // as it is.
  YAML::Node back = YAML::Load(text);
  EXPECT_EQ(back["key"].as<std::string>(), "***");
  EXPECT_EQ(back["searchPassword"].as<std::string>(), "***");
  EXPECT_EQ(back["searchUser"].as<std::string>(), "cn=reader");
}

TEST(AuthLDAPConfigTest, StartTLSDirectBindAndURL) {
  struct Case {
    std::string url;
    bool start_tls, tls_start_tls;
    std::string cert_file;
    bool needs;
  };
  // Each of the three triggers is tried alone on an "ldap" URL and is enough by itself. The last
  // row sets all three on "ldaps" and still expects false, since that connection has TLS from the
  // start.
  for (const auto& c : std::vector<Case>{{"ldap://h", false, false, "", false},
                                         {"ldap://h", true, false, "", true},
                                         {"ldap://h", false, true, "", true},
                                         {"ldap://h", false, false, "/c.pem", true},
                                         {"ldaps://h", true, true, "/c.pem", false}}) {
    SCOPED_TRACE(c.url + " " + c.cert_file);
    AuthLDAPConfig l;
    l.serverUrl = c.url;
    l.useStartTLS = c.start_tls;
    l.tls.useStartTLS = c.tls_start_tls;
    // The certificate files are not created by the test: the decision rests on an entry being
    // listed, not on loading it.
    if (!c.cert_file.empty()) l.tls.certificates.push_back({"x509", c.cert_file, "/k.pem"});
    EXPECT_EQ(l.NeedsStartTLS(), c.needs);
  }
  AuthLDAPConfig l;
  EXPECT_TRUE(l.IsEmpty());
  EXPECT_TRUE(l.IsDirectBind());
  // A present but empty pattern already makes the record non-empty.
  l.defaultDN = "";
  EXPECT_FALSE(l.IsEmpty());
  // The ".invalid" top-level domain is reserved and does not resolve, so the failure comes from
  // looking up the host and not from the URL's form.
  l.serverUrl = "ldap://no-such-host.invalid:389";
  auto u = l.ParsedURL();
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().Text().starts_with("failed to parse server URL in LDAP auth config: ")) << u.error().Text();
  // An address literal needs no name lookup, and nothing has to listen on the port.
  l.serverUrl = "ldap://127.0.0.1:1389";
  ASSERT_TRUE(l.ParsedURL());
  EXPECT_EQ(l.ParsedURL()->Hostname(), "127.0.0.1");
}

}  // namespace
}  // namespace orvane::pkg::cfg
