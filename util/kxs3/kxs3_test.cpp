/*
 * Feeds hand-built S3 errors, requests and option sets through the access layer and checks what
 * comes out, without a client or a network. Failures are nested the way callers meet them, then
 * classified and wrapped once more. A recording signer stands behind the header-hiding one to show
 * what the signature would cover, and a small list of step names shows which pipeline steps the
 * settings take out or put in.
 */
#include "util/kxs3/kxs3.h"

#include <gtest/gtest.h>

namespace orvane::kxs3 {
namespace {

TEST(TypedErrorTest, ClassifiesAndKeepsText) {
  struct Case {
    std::string name;
    kxerr::Error err;
    bool creds, not_found, permission;
  };
  // The three classes are not exclusive: a 403 with code SignatureDoesNotMatch counts as a
  // credentials error and as a permission error, while AccessDenied with the same status is a
  // permission error only. The "no credentials" case has no HTTP status at all.
  const std::vector<Case> cases = {
      {"404", NewResponseError(404, NewAPIError("NoSuchKey", "gone")), false, true, false},
      {"403 other code", NewResponseError(403, NewAPIError("AccessDenied", "no")), false, false, true},
      {"bad signature", NewResponseError(403, NewAPIError("SignatureDoesNotMatch", "sig")), true, false, true},
      {"no credentials",
       NewOperationError("S3", "GetObject", kxerr::New("get identity: get credentials: none found")), true, false,
       false},
      {"plain network error", kxerr::New("dial tcp: connection refused"), false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto typed = TypedError(c.err);
    EXPECT_EQ(typed.Text(), c.err.Text());
    // Callers add context before they test an error, so the match has to survive another layer of
    // wrapping.
    auto wrapped = kxerr::Wrap(typed, "listing");
    EXPECT_EQ(kxerr::Is(wrapped, ErrCredentials), c.creds);
    EXPECT_EQ(kxerr::Is(wrapped, ErrNotFound), c.not_found);
    EXPECT_EQ(kxerr::Is(wrapped, ErrPermission), c.permission);
    EXPECT_EQ(IsNotFound(wrapped), c.not_found);
  }
  EXPECT_FALSE(TypedError(kxerr::Error()));
  // The response error has a nil cause here, and its status is still found beneath the wrapping.
  EXPECT_EQ(StatusCode(kxerr::Wrap(NewResponseError(404, {}), "x")), 404);
  EXPECT_EQ(StatusCode(kxerr::New("x")), 0);
}

// Records what the wrapped signer saw.
class RecordingSigner : public Signer {
 public:
  kxerr::Error SignHTTP(const kxctx::Context&, const Credentials&, Request& req, std::string_view,
                        std::string_view, std::string_view, std::chrono::system_clock::time_point) override {
    seen_headers.clear();
    for (const auto& [k, v] : req.header) seen_headers.push_back(k);
    seen_length = req.content_length;
    // Nil until a test sets it, so signing succeeds by default.
    return fail;
  }
  std::vector<std::string> seen_headers;
  int64_t seen_length = -1;
  kxerr::Error fail;
};

TEST(DontSignHeadersTest, HidesHeadersDuringSigningOnly) {
  auto inner = std::make_shared<RecordingSigner>();
  // Lower-case names must still match the canonical keys in the request, and Accept-Encoding is
  // listed though the request does not carry it.
  auto signer = DontSignHeaders(inner, {"content-length", "x-amz-meta-skip", "Accept-Encoding"});
  Request req;
  req.header = {{"Content-Length", {"42"}}, {"X-Amz-Meta-Skip", {"a", "b"}}, {"Host", {"h"}}};
  req.content_length = 42;
  ASSERT_FALSE(signer->SignHTTP(kxctx::Context::Background(), {}, req, "hash", "s3", "r", {}));
  EXPECT_EQ(inner->seen_headers, std::vector<std::string>{"Host"});
  // The recorder starts at -1, so 0 shows both that the inner signer ran and that the length of 42
  // was hidden from it.
  EXPECT_EQ(inner->seen_length, 0);
  EXPECT_EQ(req.header["X-Amz-Meta-Skip"], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(req.header["Content-Length"], std::vector<std::string>{"42"});
  EXPECT_EQ(req.content_length, 42);

  inner->fail = kxerr::New("signing failed");
  EXPECT_EQ(signer->SignHTTP(kxctx::Context::Background(), {}, req, "", "", "", {}).Text(), "signing failed");
}

TEST(ClientOptionsTest, EditPipelineAndSigner) {
  ClientOptions o;
  WithUnsignedPayload()(o);
  WithPathStyle(true)(o);
  Stack s{{std::string(kStepChecksumSetup)},
          {"Serialize", std::string(kStepChecksumMetrics)},
          {std::string(kStepComputePayloadHash), std::string(kStepChecksumCompute), "Signing"}};
  // Options work in two stages: the calls above edit the client options, and the pipeline changes
  // they queued touch the stack only here.
  for (auto& apply : o.api_options) apply(s);
  EXPECT_TRUE(s.initialize.empty());
  // The MD5 step lands in front of Serialize. In finalize the unsigned-payload step takes the
  // place of the hash step, ahead of Signing.
  EXPECT_EQ(s.build, (std::vector<std::string>{std::string(kStepContentMD5), "Serialize"}));
  EXPECT_EQ(s.finalize, (std::vector<std::string>{std::string(kStepUnsignedPayload), "Signing"}));
  EXPECT_TRUE(o.use_path_style);

  ClientOptions no_signer;
  try {
    WithDontSignHeaders({"Content-Length"})(no_signer);
    ADD_FAILURE() << "expected a fault";
  } catch (const kxerr::Fault& f) {
    EXPECT_STREQ(f.what(), "kxs3.WithSkipSignHeaders: empty HTTPSignerV4");
  }
}

}  // namespace
}  // namespace orvane::kxs3
