/*
 * Checks the authenticator mostly from the client's side: small fake sources are added to it, it
 * is installed in an in-process echo server, and a real call is made with a chosen "authorization"
 * value. The status, its message and the user echoed in the reply then show which source decided
 * and whether its context reached the handler. Captured log records and call counters cover what
 * the client cannot see. Sources and whitelists are set up before the server starts, and each
 * server is stopped at the end of its round. The whitelist lookup is tested directly, without a
 * server.
 */
#include "util/kxgrpc/auth.h"

#include <gtest/gtest.h>

#include <optional>

#include "util/kxgrpc/status.h"
#include "util/kxgrpc/testproto/test_support.h"

namespace orvane::kxgrpc {
namespace {

using testproto::Logs;

// Standard base64 with padding, for building Basic credentials. Whole groups of three bytes come
// first, then a tail of one or two bytes. "alice" gives one group for "ali" and the two-byte tail
// "ce", so it ends in one "="; the 13 bytes of "alice:se:cret" leave a tail of one byte and end in
// two.
std::string B64(const std::string& s) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for strings shorter than two bytes.
  for (; i + 2 < s.size(); i += 3) {
    // The casts to uint8_t keep a byte above 127 from being sign-extended and spilling ones into
    // its neighbours' bits.
    uint32_t n = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
    // Shifts of 18, 12, 6 and 0 take the 24 bits out as four 6-bit indexes, highest first.
    for (int j = 18; j >= 0; j -= 6) out += a[(n >> j) & 63];
  }
  if (i + 1 == s.size()) {
    uint32_t n = uint8_t(s[i]) << 16;
    out += std::string{a[(n >> 18) & 63], a[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == s.size()) {
    uint32_t n = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
    out += std::string{a[(n >> 18) & 63], a[(n >> 12) & 63], a[(n >> 6) & 63], '='};
  }
  return out;
}

// The value is keyed by the address of testproto::kUserKey, so a reader has to use that same
// object. Tests compare the reply's user with it to see that the context a source returned is the
// one the handler ran with.
kxctx::Context WithUser(const kxctx::Context& ctx, std::string user) {
  return kxctx::WithValue(ctx, &testproto::kUserKey, std::move(user));
}

// alice's password holds a colon on purpose.
std::shared_ptr<AuthDriver> Htpasswd(std::atomic<int>* calls = nullptr) {
  // The counter is held as a raw pointer and must outlive the driver. The password matches only if
  // the credentials are split at the first colon: "alice:se:cret" has to arrive as "alice" and
  // "se:cret".
  return NewBasicAuthDriver([calls](const kxctx::Context& ctx, const std::string& user, const std::string& pw,
                                    const AuthRequest&) -> kx::Result<CheckResult> {
    if (calls) ++*calls;
    // A context is returned for a refusal too; the accepted flag alone carries the decision.
    return CheckResult{WithUser(ctx, user), user == "alice" && pw == "se:cret"};
  });
}

std::shared_ptr<AuthDriver> Tokens() {
  return NewTokenAuthDriver([](const kxctx::Context& ctx, const std::string& token) -> kx::Result<CheckResult> {
    return CheckResult{WithUser(ctx, "token-user"), token == "tok"};
  });
}

// A source whose backend is down.
std::shared_ptr<AuthDriver> Failing() {
  // A plain error, neither ErrNotAuthenticated nor a status, so it is no denial: it ends the
  // authentication as an internal error, and the client is not shown "ldap down".
  return NewTokenAuthDriver(
      [](const kxctx::Context&, const std::string&) -> kx::Result<CheckResult> { return kx::Err(kxerr::New("ldap down")); });
}

std::shared_ptr<AuthDriver> Forbidding() {
  return NewTokenAuthDriver([](const kxctx::Context&, const std::string&) -> kx::Result<CheckResult> {
    // A status other than Unauthenticated also ends the search, but unlike a plain error it
    // reaches the client with its own code and message.
    return kx::Err(Status(grpc::StatusCode::PERMISSION_DENIED, "account locked"));
  });
}

// Denies by status so that the next source is tried.
std::shared_ptr<AuthDriver> DenyingByStatus() {
  return NewTokenAuthDriver([](const kxctx::Context&, const std::string&) -> kx::Result<CheckResult> {
    return kx::Err(Status(grpc::StatusCode::UNAUTHENTICATED, "token expired"));
  });
}

// One "name: reason" line for each source follows this, in the order the sources were added, with
// no newline after the last.
constexpr std::string_view kAllFailed = "failed to authenticate request using any of available methods:\n";

TEST(AuthenticatorTest, OutcomesOfMetadataCases) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::shared_ptr<AuthDriver>>> sources;
    std::string authorization;  // empty: none sent
    bool bidi = false;
    bool whitelist_unary = false;
    grpc::StatusCode code;
    std::string message;  // prefix for Internal
    std::string user;
  };
  // Makes new drivers for each case that uses it. The order matters, since the expected messages
  // list htpasswd before tokens.
  auto basic_and_token = [] {
    return std::vector<std::pair<std::string, std::shared_ptr<AuthDriver>>>{{"htpasswd", Htpasswd()},
                                                                            {"tokens", Tokens()}};
  };
  // Where two sources are listed, the second often shows whether the search went on. Tokens would
  // accept "Bearer tok", so an expected INTERNAL or PERMISSION_DENIED means that the error before
  // it stopped the search, while OK after the expired token means that a denial did not. The
  // lower-case "basic" and "bearer" cases require the scheme to match in any case. An empty user
  // with OK means that no source ran.
  const std::vector<Case> cases = {
      {"no sources, no metadata", {}, "", false, false, grpc::StatusCode::OK, "", ""},
      {"missing", basic_and_token(), "", false, false, grpc::StatusCode::UNAUTHENTICATED,
       std::string(kAllFailed) + "htpasswd: no \"authorization\" metadata in request\n"
                                 "tokens: no \"authorization\" metadata in request",
       ""},
      {"no blank", basic_and_token(), "Basic", false, false, grpc::StatusCode::UNAUTHENTICATED,
       std::string(kAllFailed) + "htpasswd: bad authorization string in \"authorization\" metadata\n"
                                 "tokens: bad authorization string in \"authorization\" metadata",
       ""},
      {"basic not base64", basic_and_token(), "Basic !!!", false, false, grpc::StatusCode::UNAUTHENTICATED,
       std::string(kAllFailed) + "htpasswd: basic auth value is not base64-encoded\n"
                                 "tokens: not \"token\" authentication",
       ""},
      {"basic without colon", basic_and_token(), "Basic " + B64("alice"), false, false,
       grpc::StatusCode::UNAUTHENTICATED,
       std::string(kAllFailed) + "htpasswd: basic auth value should have format <user>:<password>\n"
                                 "tokens: not \"token\" authentication",
       ""},
      {"wrong password", basic_and_token(), "Basic " + B64("alice:secret"), false, false,
       grpc::StatusCode::UNAUTHENTICATED,
       std::string(kAllFailed) + "htpasswd: invalid user:password pair\ntokens: not \"token\" authentication", ""},
      {"basic accepted, colon kept in password", basic_and_token(), "basic " + B64("alice:se:cret"), false, false,
       grpc::StatusCode::OK, "", "alice"},
      {"bearer accepted on a stream", basic_and_token(), "bearer tok", true, false, grpc::StatusCode::OK, "",
       "token-user"},
      {"token to basic-only", {{"htpasswd", Htpasswd()}}, "Bearer tok", false, false,
       grpc::StatusCode::UNAUTHENTICATED, std::string(kAllFailed) + "htpasswd: not \"user:password\" authentication",
       ""},
      {"denial by status, next accepts", {{"jwt", DenyingByStatus()}, {"tokens", Tokens()}}, "Bearer tok", false,
       false, grpc::StatusCode::OK, "", "token-user"},
      {"denial by status", {{"jwt", DenyingByStatus()}}, "Bearer x", false, false,
       grpc::StatusCode::UNAUTHENTICATED, std::string(kAllFailed) + "jwt: token expired", ""},
      {"failing source", {{"ldap", Failing()}, {"tokens", Tokens()}}, "Bearer tok", false, false,
       grpc::StatusCode::INTERNAL,
       "internal error in authentication service. See server logs for more info (authID: \"", ""},
      {"source status passed through", {{"locks", Forbidding()}, {"tokens", Tokens()}}, "Bearer tok", false, false,
       grpc::StatusCode::PERMISSION_DENIED, "account locked", ""},
      {"whitelisted without credentials", basic_and_token(), "", false, true, grpc::StatusCode::OK, "", ""},
      {"whitelist is per method", basic_and_token(), "", true, true, grpc::StatusCode::UNAUTHENTICATED,
       std::string(kAllFailed) + "htpasswd: no \"authorization\" metadata in request\n"
                                 "tokens: no \"authorization\" metadata in request",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Logs logs;
    auto auth = NewAuthenticator(logs.logger);
    for (const auto& [name, driver] : c.sources) auth->AddSource(name, driver);
    // Only Unary is whitelisted, so the case that sets this flag and calls Bidi must still be
    // refused.
    if (c.whitelist_unary) auth->SkipForMethod("orvane.test.Echo", "Unary");
    auto srv = NewServer(logs.logger, kxnet::NamedInProc("auth"), {Options{{auth->UnaryInterceptor(), auth->StreamInterceptor()}}});
    testproto::RegisterEcho(srv->S());
    ASSERT_FALSE(srv->Start());
    auto stub = testproto::Client(srv->Dialer());

    grpc::ClientContext ctx;
    if (!c.authorization.empty()) ctx.AddMetadata("authorization", c.authorization);
    orvane::test::EchoRequest req;
    req.set_text("hi");
    orvane::test::EchoReply reply;
    grpc::Status st;
    if (c.bidi) {
      auto stream = stub->Bidi(&ctx);
      // The write can fail when the call was refused; the read is then skipped and the refusal
      // comes out of Finish.
      if (stream->Write(req)) stream->Read(&reply);
      stream->WritesDone();
      // Reads until the server has no more messages, as Finish expects. The reply keeps the last
      // message read, whose user is compared below.
      while (stream->Read(&reply)) {
      }
      st = stream->Finish();
    } else {
      st = stub->Unary(&ctx, req, &reply);
    }
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    if (c.code == grpc::StatusCode::INTERNAL) {
      // The message ends in an identifier made for the call, so the table holds only the part
      // before it. Once the log record is found, the full text is rebuilt from the record's authID
      // and compared exactly.
      ASSERT_EQ(st.error_message().rfind(c.message, 0), 0u) << st.error_message();
      auto logged = logs.capture->WithMessage("internal error in authentication service");
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(st.error_message(), c.message + *logged[0].Text("authID") + "\")");
    } else {
      EXPECT_EQ(st.error_message(), c.message);
    }
    if (st.ok()) {
      EXPECT_EQ(reply.user(), c.user);
    }
    srv->Stop({});
  }
}

// Above debug level no record is written for an accepted call, so the
// call's fields are made only for the records that are: they must still
// carry all of them, and an internal error's message the same identifier.
TEST(AuthenticatorTest, RecordsAboveDebugCarryTheCallsFields) {
  struct Case {
    std::string name;
    std::shared_ptr<AuthDriver> source;
    std::string message;
    // Set only when one source is to blame; a refusal by all of them names none, so the field must
    // be absent.
    std::optional<std::string> source_field;
  };
  const std::vector<Case> cases = {
      {"failing source", Failing(), "internal error in authentication service", "ldap"},
      {"every source refuses", DenyingByStatus(), "request authentication failed for all available sources",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = std::make_shared<kxlog::Capture>();
    // The capture core takes records from info level up, and the server below gets a logger that
    // drops everything, so the single record expected can only be the authenticator's.
    auto auth = NewAuthenticator(kxlog::Logger(kxlog::NewCaptureCore(capture, kxlog::Level::kInfo)));
    auth->AddSource("ldap", c.source);
    auto srv = NewServer(kxlog::Nop(), kxnet::NamedInProc("auth"), {Options{{auth->UnaryInterceptor()}}});
    testproto::RegisterEcho(srv->S());
    ASSERT_FALSE(srv->Start());
    orvane::test::EchoReply reply;
    const auto st = testproto::CallUnary(*testproto::Client(srv->Dialer()), "x", &reply,
                                         {{"authorization", "Bearer tok"}});
    EXPECT_FALSE(st.ok());
    const auto records = capture->Records();
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records[0];
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.Text("method"), "/orvane.test.Echo/Unary");
    EXPECT_EQ(r.Text("methodType"), "unary");
    EXPECT_EQ(r.Text("source"), c.source_field);
    ASSERT_TRUE(r.Text("authID").has_value());
    EXPECT_EQ(r.Text("authID")->size(), 16u);
    // Only the failing source gives INTERNAL. The identifier in its message must be the logged
    // one, so that a client's report can be matched to the record.
    if (st.error_code() == grpc::StatusCode::INTERNAL) {
      EXPECT_NE(st.error_message().find("(authID: \"" + *r.Text("authID") + "\")"), std::string::npos)
          << st.error_message();
    }
    srv->Stop({});
  }
}

TEST(AuthenticatorTest, FirstAcceptingSourceEndsTheSearch) {
  // Declared before the authenticator and server so that it outlives the driver that points to it,
  // and atomic because the check may run on a server thread.
  std::atomic<int> later_calls{0};
  auto auth = NewAuthenticator(kxlog::Nop());
  auth->AddSource("tokens", Tokens());
  auth->AddSource("htpasswd", Htpasswd(&later_calls));
  auto srv = NewServer(kxlog::Nop(), kxnet::NamedInProc("auth"), {Options{{auth->UnaryInterceptor(), auth->StreamInterceptor()}}});
  testproto::RegisterEcho(srv->S());
  ASSERT_FALSE(srv->Start());
  orvane::test::EchoReply reply;
  auto st = testproto::CallUnary(*testproto::Client(srv->Dialer()), "x", &reply,
                                 {{"authorization", "Bearer tok"}});
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(later_calls.load(), 0);
  srv->Stop({});
}

// The sources in the process decide before a remote one is asked: the
// remote source is asked only when no local one accepted, and which refusal
// or failure is reported keeps the order the sources were added in.
TEST(AuthenticatorTest, LocalSourcesDecideBeforeARemoteOneIsAsked) {
  // A directory: accepts bob, refuses others, or is down.
  auto remote = [](std::atomic<int>* calls, bool down) {
    return NewBasicAuthDriver(
        [calls, down](const kxctx::Context& ctx, const std::string& user, const std::string&,
                      const AuthRequest&) -> kx::Result<CheckResult> {
          // Counted before the outcome is chosen, so being asked while down counts as well.
          ++*calls;
          // Not a denial, so it ends the call when its place in the order is reached, even though
          // htpasswd has already refused.
          if (down) return kx::Err(Status(grpc::StatusCode::UNAVAILABLE, "directory did not answer"));
          return CheckResult{WithUser(ctx, user), user == "bob"};
        },
        /*remote=*/true);
  };
  struct Case {
    const char* name;
    bool remote_first, down;
    std::string user, password;
    grpc::StatusCode code;
    std::string reply;  // the user when accepted, else the message
    int remote_calls;
  };
  const std::string denied = std::string(kAllFailed);
  // In the fourth case htpasswd answers first, yet the "dir" line comes first because it was added
  // first. An expected count of 1 also means that the waiting step and Begin together ask the
  // remote source just once.
  const Case cases[] = {
      {"a local acceptance never asks the remote source before it", true, false, "alice", "se:cret",
       grpc::StatusCode::OK, "alice", 0},
      {"nor when it is down", true, true, "alice", "se:cret", grpc::StatusCode::OK, "alice", 0},
      {"no local acceptance asks it", false, false, "bob", "x", grpc::StatusCode::OK, "bob", 1},
      {"refusals in the sources' order", true, false, "carol", "x", grpc::StatusCode::UNAUTHENTICATED,
       denied + "dir: invalid user:password pair\nhtpasswd: invalid user:password pair", 1},
      {"a remote failure before a local refusal ends the call", true, true, "carol", "x",
       grpc::StatusCode::UNAVAILABLE, "directory did not answer", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    auto auth = NewAuthenticator(kxlog::Nop());
    // The same source goes before or after htpasswd; only the order of reporting may depend on it,
    // not who is asked first.
    if (c.remote_first) auth->AddSource("dir", remote(&calls, c.down));
    auth->AddSource("htpasswd", Htpasswd());
    if (!c.remote_first) auth->AddSource("dir", remote(&calls, c.down));
    auto srv = NewServer(kxlog::Nop(), kxnet::NamedInProc("auth-local-first"),
                         {Options{{auth->UnaryInterceptor(), auth->StreamInterceptor()}}});
    testproto::RegisterEcho(srv->S());
    ASSERT_FALSE(srv->Start());
    orvane::test::EchoReply reply;
    auto st = testproto::CallUnary(*testproto::Client(srv->Dialer()), "x", &reply,
                                   {{"authorization", "Basic " + B64(c.user + ":" + c.password)}});
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    EXPECT_EQ(st.ok() ? reply.user() : st.error_message(), c.reply);
    EXPECT_EQ(calls.load(), c.remote_calls);
    srv->Stop({});
  }
}

TEST(AuthenticatorTest, WhitelistsByServiceAndMethod) {
  auto auth = NewAuthenticator(kxlog::Nop());
  auth->SkipForMethod("orvane.api.Client", "Ping");
  auth->SkipForService("grpc.health.v1.Health");
  struct Case {
    std::string method;
    bool skip;
  };
  // Ping is skipped only under the service it was registered for. The health service is skipped
  // for any method, but its name without a method part is malformed and is not skipped.
  for (const auto& c : std::vector<Case>{{"/orvane.api.Client/Ping", true},
                                         {"/orvane.api.Client/Tx", false},
                                         {"/other.Service/Ping", false},
                                         {"/grpc.health.v1.Health/Check", true},
                                         {"/grpc.health.v1.Health", false},
                                         {"garbage", false}}) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(auth->ShouldSkip(c.method), c.skip);
  }
}

}  // namespace
}  // namespace orvane::kxgrpc
