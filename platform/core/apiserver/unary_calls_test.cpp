// The lease, resource type and authentication calls through real gRPC
// clients of the API server over a real core.
#include <grpcpp/grpcpp.h>

#include <set>

#include "platform/auth/auth.h"
#include "platform/auth/jwt.h"
#include "platform/core/apiserver/stream_fixture.h"
#include "util/kxgrpc/auth.h"
#include "util/kxgrpc/proxy.h"
#include "util/kxgrpc/server.h"
#include "util/kxnet/kxnet.h"

namespace orvane::core::apiserver {
namespace {

using namespace testing;  // NOLINT: the fixture's builders read as prose
using namespace std::chrono_literals;

// gRPC metadata keys have to be lower case, so the constant is written that way for both the
// client that sends it and the lookup on the server.
constexpr char kUserHeader[] = "x-test-user";

// Stands in for the authentication step: the user named by the call's
// metadata, as a source would put it into the call's context.
kxctx::Context TestCallContext(grpc::CallbackServerContext* ctx) {
  auto found = ctx->client_metadata().find(kUserHeader);
  // A call without the header gets a context with no user in it, which is how the anonymous call
  // of the token test comes to be refused.
  if (found == ctx->client_metadata().end()) return kxctx::Context::Background();
  // The metadata value is a view that need not end in a zero byte, so it is copied by pointer and
  // length.
  return auth::CtxSetUserInfo(kxctx::Context::Background(),
                              auth::UserInfo{std::string(found->second.data(), found->second.size())});
}

// The key is derived from the name, so sources with different names cannot read each other's
// tokens. The token test depends on this to tell which source has signed.
std::shared_ptr<auth::JWT> NewJWTSource(const std::string& name, std::chrono::nanoseconds def,
                                        std::chrono::nanoseconds max) {
  auto s = auth::NewJWT(name, pkg::cfg::AuthJWTConfig{"key of " + name, def, max});
  kxerr::Assert(s.has_value(), "jwt source");
  return *s;
}

class UnaryCallsTest : public StreamTest {
 protected:
  // Sends one GetJWTToken call on a context of its own, since a ClientContext serves a single
  // call. An empty user sends no header at all. The output token is overwritten even when the call
  // fails, so callers check the status first.
  grpc::Status Token(api::Platform::Stub& stub, std::optional<std::chrono::seconds> expiration,
                     const std::string& user, std::string* token) {
    grpc::ClientContext ctx;
    if (!user.empty()) ctx.AddMetadata(kUserHeader, user);
    api::AuthAPI::GetJWTToken::Request req;
    // Without an expiration the message field stays unset, which the server can tell apart from an
    // expiration of zero seconds.
    if (expiration) req.mutable_expiration()->set_seconds(expiration->count());
    api::AuthAPI::GetJWTToken::Response resp;
    grpc::Status st = stub.GetJWTToken(&ctx, req, &resp);
    *token = resp.token();
    return st;
  }
};

TEST_F(UnaryCallsTest, LeaseCallsPassToTheCoreAndCheckTheIdentifierFirst) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const uint64_t r = Graph({{}})[0].Uint64();
  grpc::ClientContext c1;
  api::LocksAPI::Lease::Create::Request lease;
  lease.set_resource_id(r);
  // A minute keeps the lease held while the conflicting calls below run; a short timeout could let
  // it expire between them.
  lease.mutable_timeout()->set_seconds(60);
  lease.set_name("py");
  api::LocksAPI::Lease::Create::Response got;
  ASSERT_TRUE(tcp_->LeaseResource(&c1, lease, &got).ok());
  EXPECT_EQ(got.lease_id().size(), 16u);

  grpc::ClientContext c2;
  api::LocksAPI::Lease::Create::Response again;
  // The very same request, name included, is refused while the lease is held. The message goes on
  // with a time that differs from run to run, so only its fixed beginning is compared.
  grpc::Status busy = tcp_->LeaseResource(&c2, lease, &again);
  EXPECT_EQ(busy.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_NE(busy.error_message().find("resource is already leased til "), std::string::npos) << busy.error_message();

  // One byte below and one above the required 16. The resource is leased at this point, so the
  // length message, rather than the one about another leaser, shows that the identifier is checked
  // before the lease itself.
  for (const size_t n : {15, 17}) {
    SCOPED_TRACE(n);
    grpc::ClientContext cu, cr;
    api::LocksAPI::Lease::Update::Request update;
    update.set_resource_id(r);
    update.set_lease_id(std::string(n, 'x'));
    api::LocksAPI::Lease::Update::Response ur;
    grpc::Status st = tcp_->UpdateLease(&cu, update, &ur);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), "lease ID must be 16 bytes long");
    api::LocksAPI::Lease::Release::Request release;
    release.set_resource_id(r);
    release.set_lease_id(std::string(n, 'x'));
    api::LocksAPI::Lease::Release::Response rr;
    EXPECT_EQ(tcp_->ReleaseLease(&cr, release, &rr).error_message(), "lease ID must be 16 bytes long");
  }

  grpc::ClientContext c3, c4;
  api::LocksAPI::Lease::Update::Request foreign;
  foreign.set_resource_id(r);
  // The right length but not the identifier that was handed out, so this passes the length check
  // and is refused by the comparison with the held lease.
  foreign.set_lease_id(std::string(16, 'x'));
  api::LocksAPI::Lease::Update::Response ur;
  EXPECT_NE(tcp_->UpdateLease(&c3, foreign, &ur).error_message().find("resource is leased by another leaser"),
            std::string::npos);
  api::LocksAPI::Lease::Release::Request release;
  release.set_resource_id(r);
  // The identifier from the first answer still releases the lease, so the refused calls in between
  // have not changed or ended it.
  release.set_lease_id(got.lease_id());
  api::LocksAPI::Lease::Release::Response rr;
  EXPECT_TRUE(tcp_->ReleaseLease(&c4, release, &rr).ok());
}

TEST_F(UnaryCallsTest, ResourceTypesAreTheSchemaRegistrysAndMethodsKeepTheirOrder) {
  auto jwt = NewJWTSource("jwt", 24h, 168h);
  auto other = NewJWTSource("second", 24h, 168h);
  ASSERT_NO_FATAL_FAILURE(StartServer({.auth_methods = {jwt, other}}));
  grpc::ClientContext c1, c2;
  api::MiscAPI::ListResourceTypes::Response types;
  ASSERT_TRUE(inproc_->ListResourceTypes(&c1, {}, &types).ok());
  auto want = core_->ListResourceTypes(kxctx::Context::Background());
  ASSERT_TRUE(want.has_value());
  // Sets make the comparison independent of the order in which either side lists the types.
  std::set<std::pair<std::string, std::string>> got, registered;
  for (const auto& t : types.types()) got.insert({t.name(), t.version()});
  for (const auto& t : *want) registered.insert({t.Name(), t.Version()});
  EXPECT_EQ(got, registered);
  // The sets merge duplicates, so a type answered twice would go unnoticed above; comparing the
  // counts catches it.
  EXPECT_EQ(types.types_size(), int(want->size()));
  EXPECT_FALSE(got.empty()) << "the bootstrap registers the system's own schemas";
  api::AuthAPI::ListMethods::Response methods;
  ASSERT_TRUE(tcp_->AuthMethods(&c2, {}, &methods).ok());
  // Asserted rather than expected, because the lines below index entries 0 and 1.
  ASSERT_EQ(methods.methods_size(), 2);
  EXPECT_EQ(methods.methods(0).name(), "jwt");
  EXPECT_EQ(methods.methods(1).name(), "second");
  EXPECT_EQ(methods.methods(0).type(), "token");
  EXPECT_TRUE(methods.methods(0).info().empty());
}

TEST_F(UnaryCallsTest, IssuedTokensAreTheLastJWTSourcesWithItsLifetimes) {
  auto first = NewJWTSource("first", 24h, 168h);
  auto jwt = NewJWTSource("jwt", 24h, 168h);
  // The order matters: jwt comes last and is therefore the source expected to sign.
  ASSERT_NO_FATAL_FAILURE(StartServer({.auth_methods = {first, jwt}, .call_context = TestCallContext}));
  struct Case {
    std::string name;
    std::optional<std::chrono::seconds> expiration;
    int64_t lifetime;
  };
  // Lifetimes are in seconds. No request gives the source's default of 24 h, 86400; 1 h is within
  // the limit and stays 3600; 30 days are 720 h, above the maximum of 168 h, and come out as
  // 604800.
  const std::vector<Case> cases = {
      {"the default", std::nullopt, 24 * 3600},
      {"asked for an hour", 1h, 3600},
      {"cut to the maximum", std::chrono::hours(30 * 24), 7 * 24 * 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string token;
    ASSERT_TRUE(Token(*tcp_, c.expiration, "alice", &token).ok());
    auto claims = jwt->ParseToken(token);
    ASSERT_TRUE(claims.has_value()) << claims.error().Text();
    // The login has travelled from the request header through TestCallContext into the claims.
    EXPECT_EQ(claims->User.Login, "alice");
    // The difference of two claims of the same token does not depend on when the test runs.
    EXPECT_EQ(claims->ExpiresAt - claims->IssuedAt, c.lifetime);
    EXPECT_FALSE(first->ParseToken(token).has_value()) << "signed by the last JWT source";
  }
  std::string token;
  // The call itself succeeds: -1 h is neither refused nor replaced by the default, and only
  // parsing the token fails.
  ASSERT_TRUE(Token(*tcp_, -1h, "alice", &token).ok());
  EXPECT_FALSE(jwt->ParseToken(token).has_value()) << "a negative expiration has expired already";

  grpc::Status anonymous = Token(*tcp_, std::nullopt, "", &token);
  EXPECT_EQ(anonymous.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(anonymous.error_message(),
            "Token generation requires authentication. Use AuthMethods to see available authentication methods.");
}

TEST_F(UnaryCallsTest, WithoutAJWTSourceNoTokenIsIssued) {
  // The call names a user, so the refusal comes from the absent source and not from absent
  // authentication.
  ASSERT_NO_FATAL_FAILURE(StartServer({.call_context = TestCallContext}));
  std::string token;
  grpc::Status st = Token(*inproc_, std::nullopt, "alice", &token);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(),
            "JWT auth source is not configured in Orvane Core. Token generation is not available.");
}

// The authenticator in front of the API with the whitelist the server
// program installs; the calls it lets through are forwarded to the API
// server.
TEST_F(UnaryCallsTest, TheWhitelistLetsAuthMethodsAndPingThroughWithoutCredentials) {
  auto jwt = NewJWTSource("jwt", 24h, 168h);
  ASSERT_NO_FATAL_FAILURE(StartServer({.compression = "gzip", .auth_methods = {jwt}}));
  auto authenticator = kxgrpc::NewAuthenticator(kxlog::Nop());
  authenticator->AddSource(jwt->Name(), jwt->Driver());
  authenticator->SkipForMethod("Velmorin.QX.API.Platform", "AuthMethods");
  authenticator->SkipForMethod("Velmorin.QX.API.Platform", "Ping");
  authenticator->SkipForService("grpc.health.v1.Health");
  auto proxy = kxgrpc::NewProxy("resourceType");
  proxy->Register("Velmorin.QX.API.Platform", "", kxgrpc::Endpoint{Address(), {kxgrpc::Insecure()}});
  // Port 0 lets the system pick a free port, so the address can be asked for only after Start.
  auto front = kxgrpc::NewRoutedServer(kxlog::Nop(), kxnet::TCP("127.0.0.1:0"), proxy,
                                       {kxgrpc::Options{{authenticator->UnaryInterceptor()}}});
  // Start and Wait return an error object that converts to true on failure, hence the expectation
  // of false.
  ASSERT_FALSE(front->Start());
  auto addr = front->Dialer()->Addr();
  ASSERT_TRUE(addr.has_value());
  auto stub = qxapiproto::NewPlatformClient(
      grpc::CreateChannel(addr->String(), grpc::InsecureChannelCredentials()));

  grpc::ClientContext c1, c2, c3, c4;
  api::AuthAPI::ListMethods::Response methods;
  grpc::Status st = stub->AuthMethods(&c1, {}, &methods);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(methods.methods_size(), 1);
  api::MaintenanceAPI::Ping::Response pong;
  st = stub->Ping(&c2, {}, &pong);
  EXPECT_TRUE(st.ok()) << st.error_message();
  api::MiscAPI::ListResourceTypes::Response types;
  // The counterpart to the two calls above: a method outside the whitelist is refused without
  // credentials, so the authenticator is really in the path.
  EXPECT_EQ(stub->ListResourceTypes(&c3, {}, &types).error_code(), grpc::StatusCode::UNAUTHENTICATED);

  auth::JWTInfo claims;
  claims.User.Login = "alice";
  auto token = jwt->GenerateToken(claims);
  ASSERT_TRUE(token.has_value());
  // The token is made directly by the source registered with the authenticator, and the method
  // refused a moment ago now passes.
  c4.AddMetadata("authorization", "Bearer " + *token);
  st = stub->ListResourceTypes(&c4, {}, &types);
  EXPECT_TRUE(st.ok()) << st.error_message();
  front->Stop({});
  EXPECT_FALSE(front->Wait(kxctx::Context::Background()));
}

}  // namespace
}  // namespace orvane::core::apiserver
