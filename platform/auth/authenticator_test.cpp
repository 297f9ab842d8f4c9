// The request authenticator with the real sources on a real gRPC server over
// loopback TCP, the LDAP source against a throwaway slapd.
#include <gtest/gtest.h>

#include "platform/auth/auth.h"
#include "platform/auth/jwt.h"
#include "platform/auth/slapd_fixture.h"
#include "platform/auth/token.h"
#include "util/kxgrpc/testproto/test_support.h"
#include "util/kxnet/kxnet.h"

namespace orvane::auth {
namespace {

using kxgrpc::testproto::kUserKey;

std::string B64(std::string_view s) {
  static constexpr std::string_view kA =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < s.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(s[i]) << 16;
    if (i + 1 < s.size()) n |= static_cast<uint8_t>(s[i + 1]) << 8;
    if (i + 2 < s.size()) n |= static_cast<uint8_t>(s[i + 2]);
    out += kA[(n >> 18) & 63];
    out += kA[(n >> 12) & 63];
    out += i + 1 < s.size() ? kA[(n >> 6) & 63] : '=';
    out += i + 2 < s.size() ? kA[n & 63] : '=';
  }
  return out;
}

// Puts the authenticated identity where the echo service reports it: the
// login, marked when it came with token claims.
class IdentityStep : public kxgrpc::CallInterceptor {
 public:
  grpc::Status Begin(kxgrpc::ServerCall& call) override {
    std::string who = CtxGetUserInfo(call.ctx).Login;
    if (CtxGetJWTInfo(call.ctx)) who += " (jwt)";
    call.ctx = kxctx::WithValue(call.ctx, &kUserKey, who);
    return grpc::Status::OK;
  }
};

class AuthenticatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(slapd_.Start(), "");
    std::string hash = testing::Output("htpasswd -n -b -B -C 4 x alice-file-pw");
    hash = hash.substr(2, hash.find('\n') - 2);
    std::string users = dir_.Write("users", "alice:" + hash + "\n");
    pkg::cfg::AuthConfig jwt{"jwt", "jwt"}, htpasswd{"htpasswd", "htpasswd"}, ldap{"ldap", "ldap"},
        token{"token", "token"};
    jwt.jwt.key = "server-key";
    jwt.LoadDefaults();
    htpasswd.htpasswd.path = users;
    ldap.ldap.serverUrl = slapd_.LDAPURL();
    ldap.ldap.defaultDN = "uid=%u," + std::string(testing::Slapd::kPeople);
    token.token.tokenPath = dir_.File("token");
    configs_ = {jwt, htpasswd, ldap, token};
  }

  // A server whose authenticator has a source for each config, in order.
  struct Server {
    std::shared_ptr<kxgrpc::Server> srv;
    std::unique_ptr<orvane::test::Echo::Stub> stub;
    std::vector<std::shared_ptr<AuthMethod>> methods;
  };
  Server Start(const std::vector<pkg::cfg::AuthConfig>& configs) {
    Server s;
    auto auth = kxgrpc::NewAuthenticator(kxlog::Nop());
    for (const auto& c : configs) {
      auto m = NewAuthMethod(kxlog::Nop(), c);
      kxerr::Assert(m.has_value(), "source");
      auth->AddSource((*m)->Name(), (*m)->Driver());
      s.methods.push_back(*m);
    }
    s.srv = kxgrpc::NewServer(kxlog::Nop(), kxnet::TCP("127.0.0.1:0"),
                              {kxgrpc::Options{{auth->UnaryInterceptor(),
                                                kxgrpc::WithInterceptor(std::make_shared<IdentityStep>())}}});
    kxgrpc::testproto::RegisterEcho(s.srv->S());
    kxerr::Must(s.srv->Start(), "start");
    s.stub = kxgrpc::testproto::Client(s.srv->Dialer());
    return s;
  }

  testing::TempDir dir_;
  testing::Slapd slapd_;
  std::vector<pkg::cfg::AuthConfig> configs_;
};

TEST_F(AuthenticatorTest, CallsWithAndWithoutEachCredentialKind) {
  Server s = Start(configs_);
  auto* jwt = dynamic_cast<JWT*>(s.methods[0].get());
  auto* token = dynamic_cast<Token*>(s.methods[3].get());
  ASSERT_TRUE(jwt && token);
  JWTInfo claims;
  claims.User.Login = "alice";
  std::string issued = *jwt->GenerateToken(claims);
  claims.IssuedAt = 1000;
  claims.ExpiresAt = 2000;
  std::string expired = *jwt->GenerateToken(claims);

  const std::string all = "failed to authenticate request using any of available methods:\n";
  struct Case {
    std::string name, authorization;
    grpc::StatusCode code;
    std::string reply;  // the identity when accepted, else the message (a prefix for Internal)
  };
  const Case cases[] = {
      {"no credentials", "", grpc::StatusCode::UNAUTHENTICATED,
       all + "jwt: no \"authorization\" metadata in request\nhtpasswd: no \"authorization\" metadata in request\n"
             "ldap: no \"authorization\" metadata in request\ntoken: no \"authorization\" metadata in request"},
      {"htpasswd user", "Basic " + B64("alice:alice-file-pw"), grpc::StatusCode::OK, "alice"},
      {"directory user", "Basic " + B64("t1:t1-pw"), grpc::StatusCode::OK, "t1"},
      {"wrong password everywhere", "Basic " + B64("alice:nope"), grpc::StatusCode::UNAUTHENTICATED,
       all + "jwt: not \"token\" authentication\nhtpasswd: invalid user:password pair\nldap: not authenticated\n"
             "token: invalid user:password pair"},
      {"default user's token", "Basic " + B64("default:" + token->TokenText()), grpc::StatusCode::OK, "default"},
      {"issued token", "Bearer " + issued, grpc::StatusCode::OK, "alice (jwt)"},
      {"expired token", "Bearer " + expired, grpc::StatusCode::UNAUTHENTICATED,
       all + "jwt: token is expired\nhtpasswd: not \"user:password\" authentication\n"
             "ldap: not \"user:password\" authentication\ntoken: not \"user:password\" authentication"},
      {"empty password reaches the directory", "Basic " + B64("t1:"), grpc::StatusCode::INTERNAL,
       "internal error in authentication service. See server logs for more info (authID: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvane::test::EchoReply reply;
    std::vector<std::pair<std::string, std::string>> md;
    if (!c.authorization.empty()) md.emplace_back("authorization", c.authorization);
    grpc::Status st = kxgrpc::testproto::CallUnary(*s.stub, "hi", &reply, md);
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    if (c.code == grpc::StatusCode::OK) {
      EXPECT_EQ(reply.user(), c.reply);
    } else if (c.code == grpc::StatusCode::INTERNAL) {
      EXPECT_TRUE(st.error_message().starts_with(c.reply)) << st.error_message();
    } else {
      EXPECT_EQ(st.error_message(), c.reply);
    }
  }
  s.srv->Stop({});
}

// The sources in the process decide first: a password the file accepts is
// never sent to the directory, which comes first and is down. A password
// no local source accepts goes to the directory, whose failure ends the
// call in the sources' order, before the file's refusal after it counts.
TEST_F(AuthenticatorTest, UnreachableDirectoryFailsOnlyCallsNoLocalSourceAccepts) {
  pkg::cfg::AuthConfig down = configs_[2];
  down.ldap.serverUrl = "ldap://127.0.0.1:" + std::to_string(testing::Slapd::FreePort());
  Server s = Start({down, configs_[1]});
  orvane::test::EchoReply reply;
  grpc::Status st = kxgrpc::testproto::CallUnary(
      *s.stub, "hi", &reply, {{"authorization", "Basic " + B64("alice:alice-file-pw")}});
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(reply.user(), "alice");
  st = kxgrpc::testproto::CallUnary(*s.stub, "hi", &reply, {{"authorization", "Basic " + B64("alice:nope")}});
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL) << st.error_message();
  EXPECT_TRUE(st.error_message().starts_with("internal error in authentication service")) << st.error_message();

  // Rejected credentials there let the next source decide.
  Server up = Start({configs_[2], configs_[1]});
  st = kxgrpc::testproto::CallUnary(*up.stub, "hi", &reply,
                                    {{"authorization", "Basic " + B64("alice:alice-file-pw")}});
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(reply.user(), "alice");
  s.srv->Stop({});
  up.srv->Stop({});
}

}  // namespace
}  // namespace orvane::auth
