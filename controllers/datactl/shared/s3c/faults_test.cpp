// The client against a store that throttles, resets, never answers or stalls:
// the S3 gateway of the tests behind a fault proxy of their own. Each call
// ends within its limits, a transient fault is retried as the SDKs retry it,
// and a call that cannot succeed ends with the store's own error.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "controllers/datactl/shared/s3c/client.h"
#include "controllers/datactl/shared/s3c/s3_test_server.h"
#include "util/kxcurl/kxcurl.h"
#include "util/kxnet/fault_proxy_testing.h"

namespace orvane::datactl::shared::s3c {
namespace {

using kxnet::testing::FaultProxy;
using testing::S3TestServer;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const kxctx::Context& bg() {
  static const kxctx::Context ctx = kxctx::Context::Background();
  return ctx;
}

class S3FaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(s3_.Start(), "");
    ASSERT_EQ(s3_.CreateBucket(), "");
    proxy_ = std::make_unique<FaultProxy>(s3_.Port());
    ASSERT_GT(proxy_->Port(), 0);
  }

  // A client of the bucket through the proxy, with the short limits of a
  // test and a back-off of milliseconds.
  std::shared_ptr<Client> client(int budget = 500) {
    Settings s;
    s.S3.Service.Endpoint = proxy_->Endpoint();
    s.S3.Service.BucketName = s3_.Bucket();
    s.S3.Service.Region = "us-east-1";
    s.S3.Service.Key = std::string("static:") + S3TestServer::kAccessKey;
    s.S3.Service.Secret = std::string("static:") + S3TestServer::kSecretKey;
    s.S3.LoadDefaults();
    s.DefaultTimeout = seconds(30);
    // The stall limit also runs while an answer is awaited: the longer one,
    // so that a silent store meets the first-byte limit.
    s.first_byte_limit = seconds(1);
    s.stall_limit = seconds(3);
    s.retry.base_delay = milliseconds(5);
    s.retry.max_delay = milliseconds(50);
    s.retry.budget = budget;
    auto c = Client::New("s3faults", std::move(s));
    EXPECT_TRUE(c) << c.error().String();
    return c ? *c : nullptr;
  }

  // Every kind of call, once each, on its own key: a put, a head, a get, a
  // ranged read through an object reader, a multipart upload, a listing and
  // a delete. The first failure, or none.
  static std::string everyCall(Client& c, const std::string& key) {
    const std::string body = "data of " + key;
    if (auto r = c.PutObject(bg(), {.key = key, .body = body}); !r) return "put: " + r.error().String();
    if (auto r = c.HeadObject(bg(), key); !r) return "head: " + r.error().String();
    auto got = c.GetObject(bg(), {.key = key});
    if (!got) return "get: " + got.error().String();
    if (got->body != body) return "get: wrong body " + got->body;
    auto reader = c.OpenObjectAt(bg(), key, 5);
    if (!reader) return "open: " + reader.error().String();
    char buf[64];
    auto n = (*reader)->Read(buf);
    if (n.err || std::string(buf, n.n) != body.substr(5)) return "read: " + n.err.String();
    auto id = c.CreateMultipartUpload(bg(), key + ".mp");
    if (!id) return "create upload: " + id.error().String();
    auto etag = c.UploadPart(bg(), key + ".mp", *id, 1, body);
    if (!etag) return "upload part: " + etag.error().String();
    if (auto r = c.CompleteMultipartUpload(bg(), key + ".mp", *id, {{1, *etag, ""}}); !r)
      return "complete: " + r.error().String();
    if (auto r = c.ListObjectsV2(bg(), {.prefix = key}); !r || r->contents.size() != 2)
      return "list: " + (r ? std::to_string(r->contents.size()) + " objects" : r.error().String());
    if (auto err = c.DeleteObject(bg(), key)) return "delete: " + err.String();
    return "";
  }

  S3TestServer s3_;
  std::unique_ptr<FaultProxy> proxy_;
};

// Throttling and resets at half the requests are mended by the retries: every
// call succeeds, and the faults were met on the way.
TEST_F(S3FaultsTest, TransientFaultsAtHalfTheRequestsAreRetriedAway) {
  auto c = client();
  ASSERT_TRUE(c);
  struct Case {
    const char* name;
    FaultProxy::Fault fault;
  };
  const Case cases[] = {{"503 SlowDown", FaultProxy::Fault::kSlowDown}, {"reset", FaultProxy::Fault::kReset}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    proxy_->Set(k.fault, 0.5);
    const int before = proxy_->Faulted();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(everyCall(*c, std::string("half-") + k.name[0] + std::to_string(i)), "");
    EXPECT_GT(proxy_->Faulted(), before + 10);
  }
}

// At every request throttled a call makes its three attempts and ends with
// the store's answer; once the budget is spent a call is tried once; when the
// store answers again, the same work succeeds.
TEST_F(S3FaultsTest, ThrottlingAtEveryRequestEndsEachCallWithTheStoresErrorWithinTheBudget) {
  // Two retries' worth of tokens.
  auto c = client(10);
  ASSERT_TRUE(c);
  proxy_->Set(FaultProxy::Fault::kSlowDown, 1.0);
  struct Case {
    const char* name;
    int want_requests;
  };
  const Case cases[] = {{"three attempts while the budget lasts", 3}, {"one attempt once it is spent", 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int before = proxy_->Requests();
    auto put = c->PutObject(bg(), {.key = "full", .body = "x"});
    ASSERT_FALSE(put);
    EXPECT_EQ(kxs3::StatusCode(put.error()), 503);
    EXPECT_EQ(put.error().String(),
              "operation error S3: PutObject, https response error StatusCode: 503, api error SlowDown: Please "
              "reduce your request rate.");
    EXPECT_EQ(proxy_->Requests() - before, k.want_requests);
  }
  proxy_->Set(FaultProxy::Fault::kNone);
  EXPECT_EQ(everyCall(*c, "after"), "");
}

// A refusal is final: a 403 is answered once, not retried.
TEST_F(S3FaultsTest, ARefusalIsNotRetried) {
  auto c = client();
  ASSERT_TRUE(c);
  proxy_->Set(FaultProxy::Fault::kForbidden, 1.0);
  auto head = c->HeadObject(bg(), "x");
  ASSERT_FALSE(head);
  EXPECT_TRUE(kxs3::IsPermissionError(head.error()));
  EXPECT_FALSE(kxs3::IsNotFound(head.error()));
  EXPECT_EQ(proxy_->Requests(), 1);
}

// A store that takes the request and never answers, or answers a head and
// then stalls, ends each call at its limit (a few seconds here), with no retry
// that would make the caller wait for each attempt again.
TEST_F(S3FaultsTest, AStoreThatNeverAnswersOrStallsEndsEveryCallAtItsLimit) {
  auto c = client();
  ASSERT_TRUE(c);
  proxy_->Set(FaultProxy::Fault::kNone);
  auto there = c->PutObject(bg(), {.key = "there", .body = std::string(1000, 'x')});
  ASSERT_TRUE(there) << there.error().String();
  // A reader opened while the store answers, then read once it has the
  // fault: the read's own range request meets it.
  auto readOpened = [&](FaultProxy::Fault fault) {
    proxy_->Set(FaultProxy::Fault::kNone);
    auto r = c->OpenObject(bg(), "there");
    if (!r) return r.error();
    proxy_->Set(fault);
    char buf[16];
    return (*r)->Read(buf).err;
  };
  using Call = std::function<kxerr::Error()>;
  struct Case {
    const char* name;
    FaultProxy::Fault fault;
    Call call;
    kxerr::Error want;
  };
  const Case cases[] = {
      {"head, silent", FaultProxy::Fault::kSilent, [&] { return c->HeadObject(bg(), "there").error(); },
       kxcurl::ErrNoResponse},
      {"put, silent", FaultProxy::Fault::kSilent,
       [&] { return c->PutObject(bg(), {.key = "p", .body = "x"}).error(); }, kxcurl::ErrNoResponse},
      {"create upload, silent", FaultProxy::Fault::kSilent,
       [&] { return c->CreateMultipartUpload(bg(), "m").error(); }, kxcurl::ErrNoResponse},
      {"ranged read, silent", FaultProxy::Fault::kSilent, [&] { return readOpened(FaultProxy::Fault::kSilent); },
       kxcurl::ErrNoResponse},
      {"get, body stalled", FaultProxy::Fault::kStallBody,
       [&] { return c->GetObject(bg(), {.key = "there"}).error(); }, kxcurl::ErrStalled},
      {"ranged read, body stalled", FaultProxy::Fault::kStallBody,
       [&] { return readOpened(FaultProxy::Fault::kStallBody); }, kxcurl::ErrStalled},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    proxy_->Set(k.fault);
    const int before = proxy_->Requests();
    const auto t0 = Clock::now();
    kxerr::Error err = k.call();
    const auto took = Clock::now() - t0;
    EXPECT_TRUE(kxerr::Is(err, k.want)) << err.String();
    EXPECT_LT(took, seconds(6)) << "limits of 1 and 3 s, checked about once a second";
    EXPECT_LE(proxy_->Requests() - before, 2) << "no retries of a call that met its limit";
  }
}

}  // namespace
}  // namespace orvane::datactl::shared::s3c
