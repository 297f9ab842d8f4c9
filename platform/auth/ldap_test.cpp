/*
 * Runs the LDAP source against a real slapd, a refused port and servers that never answer, and
 * tells accepted, denied and failed logins apart, error texts included. The tests that need a
 * directory take their configurations from a server the fixture has started, and a shared runner
 * builds a fresh source for each table row and authenticates once through it. The time-limit tests
 * measure how long an attempt takes and how many may wait at once. Escaping and construction are
 * checked with no server at all.
 */
#include "platform/auth/ldap.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/auth/slapd_fixture.h"
#include "util/kxgrpc/status.h"
#include "util/kxlog/capture.h"
#include "util/kxnet/fault_proxy_testing.h"
#include "util/kxtesting/wait.h"

namespace orvane::auth {
namespace {

using testing::Slapd;

// A std::string copy of the fixture's string_view, so that the DNs and patterns below can be
// joined with +.
const std::string kPeople(Slapd::kPeople);
// The uid goes in unescaped, so this suits plain names only: "t1" gives
// "uid=t1,ou=people,dc=orvane,dc=test".
std::string Person(const std::string& uid) { return "uid=" + uid + "," + kPeople; }

// gtest makes a new fixture object for each TEST_F, so each of these tests has its own slapd,
// stopped when the member is destroyed. Search and Direct read the server's port and are of use
// only after SetUp.
class LDAPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err = slapd_.Start();
    // A fatal failure in SetUp keeps gtest from running the test body, so no row is tried against
    // a server that did not start.
    ASSERT_EQ(err, "");
  }

  // Leaves defaultDN alone, so that the rules alone find the user. With no search user the search
  // runs without a bind before it, as the "search unbound" row does.
  pkg::cfg::AuthLDAPConfig Search(std::vector<pkg::cfg::AuthLDAPSearchRule> rules,
                                  std::string user = "", std::string password = "") const {
    pkg::cfg::AuthLDAPConfig c;
    c.serverUrl = slapd_.LDAPURL();
    c.searchRules = std::move(rules);
    c.searchUser = std::move(user);
    c.searchPassword = std::move(password);
    return c;
  }
  // No search rules here: the DN comes from the pattern. With nullopt there is no pattern either,
  // and the user name itself has to be a full DN, as in the last row of the first test.
  pkg::cfg::AuthLDAPConfig Direct(std::optional<std::string> pattern) const {
    pkg::cfg::AuthLDAPConfig c;
    c.serverUrl = slapd_.LDAPURL();
    c.defaultDN = std::move(pattern);
    return c;
  }

  // Denied and error are separate outcomes: 0 needs a result that holds false, -1 a result that
  // failed, so a broken connection cannot pass for a wrong password.
  struct Case {
    std::string name;
    pkg::cfg::AuthLDAPConfig config;
    std::string user, password;
    int want;         // 1 accepted, 0 denied, -1 error
    std::string err;  // for errors: the text, or its beginning when it ends in "..."
  };
  // The ASSERT macros return from Run, so a source that cannot be built or an outcome of the wrong
  // kind skips the remaining rows; a wrong text or a wrong bool is noted and the loop goes on.
  void Run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto src = NewLDAP("ldap", kxlog::Nop(), c.config);
      ASSERT_TRUE(src) << src.error().Text();
      auto r = (*src)->Authenticate(kxctx::Context::Background(), c.user, c.password);
      if (c.want < 0) {
        ASSERT_FALSE(r) << *r;
        std::string text(r.error().Text());
        // The three dots are cut off and the rest must be a prefix: "LDAP result code -..."
        // accepts any text that starts with "LDAP result code -", whatever number and message
        // follow.
        if (c.err.ends_with("...")) {
          EXPECT_TRUE(text.starts_with(c.err.substr(0, c.err.size() - 3))) << text;
        } else {
          EXPECT_EQ(text, c.err);
        }
      } else {
        ASSERT_TRUE(r) << r.error().Text();
        EXPECT_EQ(*r, c.want == 1);
      }
    }
  }

  Slapd slapd_;
};

TEST_F(LDAPTest, SearchThenBindAndDirectBind) {
  // A rule is a base DN and a filter; the login name replaces %u after filter escaping.
  const auto by_uid = std::vector<pkg::cfg::AuthLDAPSearchRule>{{kPeople, "(uid=%u)"}};
  const auto reader = Search(by_uid, "cn=reader,dc=orvane,dc=test", "reader-pw");
  // Several entries share one description, which lets a single login name match two people
  // ("twins") or four ("quads").
  const auto by_description = Search({{kPeople, "(description=%u)"}});
  // The rows append the filter with the name filled in and the DNs found. At most two DNs are
  // listed: four matches show q1 and q2, then "... 2 more".
  const std::string more = "found more than 1 user by search criteria, password check is unsafe.\nBaseDN: " +
                           kPeople + ", search: ";
  // In the wildcard row "*" is sent as (uid=\2a), which finds nobody and so is a denial; unescaped
  // it would match several people and end in the error of the "two matches" row. In the direct
  // bind "a,b" becomes uid=a\,b, so the comma does not start a new part of the DN.
  Run({
      {"search as reader", reader, "alice", "alice-pw", 1, ""},
      {"search, wrong password", reader, "alice", "wrong", 0, ""},
      {"search, unknown user", reader, "mallory", "x", 0, ""},
      {"search unbound", Search(by_uid), "alice", "alice-pw", 1, ""},
      {"second rule finds the user", Search({{kPeople, "(cn=nobody-%u)"}, {kPeople, "(uid=%u)"}}), "alice",
       "alice-pw", 1, ""},
      {"wildcard cannot widen the search", reader, "*", "alice-pw", 0, ""},
      {"parentheses cannot add a clause", reader, "alice)(uid=*", "alice-pw", 0, ""},
      {"backslash stays a character", reader, "\\", "alice-pw", 0, ""},
      {"empty password never binds", reader, "alice", "", -1, "LDAP bind with an empty password is not allowed"},
      {"wrong search password", Search(by_uid, "cn=reader,dc=orvane,dc=test", "nope"), "alice", "alice-pw", -1,
       "failed to auth in LDAP for user search: LDAP result code 49 \"Invalid credentials\""},
      {"two matches", by_description, "twins", "t1-pw", -1,
       more + "(description=twins), DNs found: [" + Person("t1") + "; " + Person("t2") + "]"},
      {"four matches", by_description, "quads", "q1-pw", -1,
       more + "(description=quads), DNs found: [" + Person("q1") + "; " + Person("q2") + "; ... 2 more]"},
      {"direct bind by pattern", Direct("uid=%u," + kPeople), "alice", "alice-pw", 1, ""},
      {"direct bind, wrong password", Direct("uid=%u," + kPeople), "alice", "bad", 0, ""},
      {"comma stays inside one DN value", Direct("uid=%u," + kPeople), "a,b", "comma-pw", 1, ""},
      {"direct bind, empty password", Direct("uid=%u," + kPeople), "alice", "", -1,
       "LDAP bind with an empty password is not allowed"},
      {"direct bind as the user name itself", Direct(std::nullopt), Person("alice"), "alice-pw", 1, ""},
  });
}

TEST_F(LDAPTest, StartTLSAndLDAPSWithTheClientCertificateSlapdDemands) {
  // Each flag changes one setting, so two rows that differ in one flag show its effect. Without
  // with_ca the system's roots decide, and they do not hold the fixture's test CA.
  auto tls = [&](std::string url, bool start_tls, bool with_ca, bool with_cert, bool insecure) {
    pkg::cfg::AuthLDAPConfig c = Direct("uid=%u," + kPeople);
    c.serverUrl = std::move(url);
    c.useStartTLS = start_tls;
    if (with_ca) c.tls.trustedCAs = {slapd_.File("ca.pem")};
    if (with_cert)
      c.tls.certificates = {{"x509", slapd_.File("client.pem"), slapd_.File("client.key")}};
    c.tls.insecure = insecure;
    return c;
  };
  // A failed handshake must be an error and not a denial, even though the password is right;
  // libldap's own client-side codes are negative, hence the minus sign in the prefix. The insecure
  // row and the last row both lack the CA and differ only in insecure: the first logs in, the
  // other fails.
  Run({
      {"StartTLS", tls(slapd_.LDAPURL(), true, true, true, false), "alice", "alice-pw", 1, ""},
      {"StartTLS implied by a client certificate", tls(slapd_.LDAPURL(), false, true, true, false), "alice",
       "alice-pw", 1, ""},
      {"StartTLS without the client certificate", tls(slapd_.LDAPURL(), true, true, false, false), "alice",
       "alice-pw", -1, "LDAP result code -..."},
      {"ldaps", tls(slapd_.LDAPSURL(), false, true, true, false), "alice", "alice-pw", 1, ""},
      {"ldaps, wrong password", tls(slapd_.LDAPSURL(), false, true, true, false), "alice", "x", 0, ""},
      {"ldaps insecure keeps the client certificate", tls(slapd_.LDAPSURL(), false, false, true, true), "alice",
       "alice-pw", 1, ""},
      {"ldaps without the client certificate", tls(slapd_.LDAPSURL(), false, true, false, false), "alice",
       "alice-pw", -1, "LDAP result code -..."},
      {"ldaps, server not trusted by the system roots", tls(slapd_.LDAPSURL(), false, false, true, false), "alice",
       "alice-pw", -1, "LDAP result code -..."},
  });
}

TEST(LDAPFailureTest, UnreachableServerAndEndedContextAreErrors) {
  pkg::cfg::AuthLDAPConfig c;
  c.serverUrl = "ldap://127.0.0.1:" + std::to_string(Slapd::FreePort());
  c.defaultDN = "uid=%u,dc=x";
  auto src = NewLDAP("ldap", kxlog::Nop(), c);
  // Building the source succeeds although nothing listens on the port: the connection is made by
  // the attempt.
  ASSERT_TRUE(src) << src.error().Text();
  auto r = (*src)->Authenticate(kxctx::Context::Background(), "alice", "pw");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().ends_with("connect: connection refused")) << r.error().Text();

  // A server that takes the connection and never answers: the attempt ends
  // with the call's context.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nothing ever calls accept, but the kernel completes the connection from the backlog, so the
  // client connects and then waits for an answer that does not come.
  ASSERT_EQ(::listen(lfd, 4), 0);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  // The bind above left the port zero, so the system chose one; getsockname has put it into a, in
  // network byte order.
  c.serverUrl = "ldap://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto silent = NewLDAP("ldap", kxlog::Nop(), c);
  ASSERT_TRUE(silent) << silent.error().Text();
  auto [ctx, cancel] = kxctx::WithTimeout(kxctx::Context::Background(), std::chrono::milliseconds(200));
  auto started = std::chrono::steady_clock::now();
  auto ended = (*silent)->Authenticate(ctx, "alice", "pw");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Text(), "LDAP attempt ended: context deadline exceeded");
  // The cause must stay in the error chain, so that callers can recognise a deadline without
  // comparing text.
  EXPECT_TRUE(kxerr::Is(ended.error(), kxctx::DeadlineExceeded));
  // Far above the 200 ms deadline to allow for a slow machine, yet low enough to catch an attempt
  // that ignores its context.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ::close(lfd);
}

// A login has the source's limits: a server that never answers ends it at
// the time limit, and while the allowed number of logins wait on it one more
// is refused at once. Both are Unavailable and name the source.
TEST(LDAPFailureTest, ALoginEndsAtItsTimeLimitAndFewWaitAtOnce) {
  kxnet::testing::FaultProxy silent(1, kxnet::testing::FaultProxy::Protocol::kTCP);
  ASSERT_GT(silent.Port(), 0);
  silent.Set(kxnet::testing::FaultProxy::Fault::kSilent);
  pkg::cfg::AuthLDAPConfig c;
  c.serverUrl = "ldap://127.0.0.1:" + std::to_string(silent.Port());
  c.defaultDN = "uid=%u,dc=x";
  c.timeout = std::chrono::milliseconds(500);
  c.maxConcurrentLogins = 2;
  auto src = NewLDAP("corp", kxlog::Nop(), c);
  ASSERT_TRUE(src) << src.error().Text();
  // The status's message when r is Unavailable.
  auto unavailable = [](const kx::Result<bool>& r) {
    // A success, or an error with another status, gives "not so", which equals none of the
    // expected messages and fails the comparison.
    const kxgrpc::StatusError* st = r ? nullptr : kxgrpc::StatusOf(r.error());
    return st && st->Code() == grpc::StatusCode::UNAVAILABLE ? std::string(st->Message()) : std::string("not so");
  };
  // Each thread writes only its own element, so no lock is needed.
  std::vector<kx::Result<bool>> waited(2, false);
  std::vector<std::chrono::steady_clock::duration> took(2);
  {
    // Declared inside the block so that the threads are joined at its end, before waited and took
    // are read, and also when an ASSERT leaves early.
    std::vector<std::jthread> logins;
    for (size_t i = 0; i < 2; ++i) {
      logins.emplace_back([&, i] {
        const auto t0 = std::chrono::steady_clock::now();
        waited[i] = (*src)->Login(kxctx::Context::Background(), "alice", "pw");
        took[i] = std::chrono::steady_clock::now() - t0;
      });
    }
    // The third login meets a full source only once both others are in, and it must start before
    // their 500 ms run out.
    ASSERT_TRUE(kxtesting::WaitUntil(
        "both logins to reach the silent server", [&] { return silent.Connections() >= 2; },
        std::chrono::seconds(5)));
    ASSERT_EQ(silent.Connections(), 2);
    auto third = (*src)->Login(kxctx::Context::Background(), "bob", "pw");
    EXPECT_EQ(unavailable(third), "authentication source \"corp\" is busy: 2 logins are waiting for its server");
    EXPECT_EQ(silent.Connections(), 2) << "the refused login went nowhere";
  }
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(unavailable(waited[i]), "authentication source \"corp\" did not answer within 500ms");
    EXPECT_LT(took[i], std::chrono::seconds(2));
  }
  // The slots are free again.
  auto again = (*src)->Login(kxctx::Context::Background(), "alice", "pw");
  // A slot not given back would produce the "is busy" text; the time-limit text shows that this
  // login was let in.
  EXPECT_EQ(unavailable(again), "authentication source \"corp\" did not answer within 500ms");
}

TEST(LDAPEscapingTest, FilterAndDNValues) {
  struct Case {
    std::string in, filter, dn;
  };
  // The NUL row passes its length, 5, because a string built from the bare literal would stop at
  // the NUL. In a DN, position matters: a space is escaped only at either end, and "#" only as the
  // first character, so " #lead" keeps its "#" bare while "#x" becomes "\#x".
  for (const auto& c : std::vector<Case>{
           {"alice", "alice", "alice"},
           {"*", "\\2a", "*"},
           {"a)(uid=*", "a\\29\\28uid=\\2a", "a)(uid\\=*"},
           {"back\\slash", "back\\5cslash", "back\\\\slash"},
           {std::string("nul\0x", 5), "nul\\00x", "nul\\00x"},
           {"a,b+c;d<e>f\"g", "a,b+c;d<e>f\"g", "a\\,b\\+c\\;d\\<e\\>f\\\"g"},
           {" #lead trail ", " #lead trail ", "\\ #lead trail\\ "},
           {"#x", "#x", "\\#x"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeFilter(c.in), c.filter);
    EXPECT_EQ(EscapeDN(c.in), c.dn);
  }
  EXPECT_EQ(renderLDAPTemplate("(&(uid=%u)(mail=%u@x))", "a*"), "(&(uid=a\\2a)(mail=a\\2a@x))");
}

TEST(LDAPConstructionTest, TLSMaterialIsLoadedUpFront) {
  testing::TempDir dir;
  pkg::cfg::AuthLDAPConfig c;
  c.serverUrl = "ldap://127.0.0.1:389";
  c.tls.certificates = {{"x509", dir.File("missing.pem"), dir.File("missing.key")}};
  auto bad_cert = NewLDAP("ldap", kxlog::Nop(), c);
  ASSERT_FALSE(bad_cert);
  EXPECT_EQ(bad_cert.error().Text(),
            "failed to load certificates: open " + dir.File("missing.pem") + ": no such file or directory");

  // Certificates are loaded before the client CAs, so the missing certificate has to go or its
  // error would come first.
  c.tls.certificates.clear();
  c.tls.clientCAs = {dir.File("missing-ca.pem")};
  auto bad_client_ca = NewLDAP("ldap", kxlog::Nop(), c);
  ASSERT_FALSE(bad_client_ca);
  EXPECT_TRUE(bad_client_ca.error().Text().starts_with("failed to load client CAs")) << bad_client_ca.error().Text();

  // The missing client CA is still configured: getting the URL error shows that validation comes
  // before any file is loaded.
  c.serverUrl = "http://127.0.0.1";
  EXPECT_EQ(NewLDAP("ldap", kxlog::Nop(), c).error().Text(),
            "serverUrl: URL schema 'http://' is not supported. Valid schemas are: ldaps, ldap");
}

}  // namespace
}  // namespace orvane::auth

// libldap 2.5 keeps the certificate and key of every client TLS context it
// builds (one per source here); the leak checker is told so.
extern "C" const char* __lsan_default_suppressions() {
  // The leak checker finds this function by its unmangled name. Each line names a function, and a
  // leak is dropped when that function is in its allocation stack; other leaks are still reported.
  return "leak:gnutls_x509_crt_init\nleak:gnutls_x509_privkey_init\n";
}
