/*
 * Runs Client against a test S3 server, and checks the request signer and the credential loader on
 * their own. Tests on S3ClientTest start with a running server, an empty bucket and a client
 * without key prefix; SettingsFor builds that client's settings and those of the variants with
 * another secret, prefix or logger. Objects go in through one client and are read back through the
 * same one, a second one with a key prefix, or curl, so that both ends of the key handling show.
 * The signer is compared with a Python S3 library at a frozen time, which needs python3 with
 * botocore, and the credential loader runs through a table of references.
 */
#include "controllers/datactl/shared/s3c/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "controllers/datactl/shared/s3c/s3_test_server.h"
#include "controllers/datactl/shared/s3c/sigv4.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxlog/capture.h"

namespace orvane::datactl::shared::s3c {
namespace {

using testing::S3TestServer;
using testing::Shell;

// The server must have been started, since its endpoint and bucket name are copied here. Both
// credentials get the "static:" form because a plain value is refused as an unsupported format.
// LoadDefaults comes after the fields under test are set. DefaultTimeout must not stay zero:
// UnderDefaultTimeout faults on that, and a connect is limited by it when it is below
// connect_limit.
Settings SettingsFor(const S3TestServer& s3, const std::string& secret = S3TestServer::kSecretKey,
                     const std::string& key_prefix = "") {
  Settings s;
  s.S3.Service.Endpoint = s3.Endpoint();
  s.S3.Service.BucketName = s3.Bucket();
  s.S3.Service.Region = "us-east-1";
  s.S3.Service.Key = std::string("static:") + S3TestServer::kAccessKey;
  s.S3.Service.Secret = "static:" + secret;
  s.S3.KeyPrefix = key_prefix;
  s.S3.LoadDefaults();
  s.DefaultTimeout = std::chrono::seconds(10);
  return s;
}

// googletest makes a new fixture object for each test, so objects stored by one test are not seen
// by another. Members are destroyed in reverse order: client_ lets go of its client before the
// server goes away, so keep s3_ declared first.
class S3ClientTest : public ::testing::Test {
 protected:
  // Start reports success as an empty text. A failed ASSERT here makes googletest skip the test
  // body, so the tests may use client_ without a null check. The bucket name is passed explicitly
  // because CreateBucket applies no default.
  void SetUp() override {
    ASSERT_EQ(s3_.Start(), "");
    auto c = Client::New("s3main", SettingsFor(s3_));
    ASSERT_TRUE(c) << c.error().String();
    client_ = *c;
    ASSERT_FALSE(client_->CreateBucket(kxctx::Context::Background(), s3_.Bucket()));
  }
  S3TestServer s3_;
  std::shared_ptr<Client> client_;
};

TEST_F(S3ClientTest, ObjectsRoundTrip) {
  auto exists = client_->BucketExists(kxctx::Context::Background(), s3_.Bucket());
  ASSERT_TRUE(exists) << exists.error().String();
  EXPECT_TRUE(*exists);
  // A missing bucket is an answer, not an error: the result itself must be good and the value in
  // it false.
  auto missing = client_->BucketExists(kxctx::Context::Background(), s3_.NewBucketName());
  ASSERT_TRUE(missing) << missing.error().String();
  EXPECT_FALSE(*missing);

  const std::string body = "0123456789abcdef";
  auto put = client_->PutObject(kxctx::Context::Background(), {.key = "dir/a.txt", .body = body});
  ASSERT_TRUE(put) << put.error().String();
  EXPECT_FALSE(put->etag.empty());

  auto head = client_->HeadObject(kxctx::Context::Background(), "dir/a.txt");
  ASSERT_TRUE(head) << head.error().String();
  EXPECT_EQ(head->content_length, 16);
  EXPECT_EQ(head->etag, put->etag);

  struct Case {
    const char* name;
    std::string range;
    std::string want;
  };
  // Ranges count from 0 and include both ends: "bytes=2-4" is the three bytes 2, 3 and 4, and
  // "bytes=10-" runs to the last of the 16, which gives six.
  const Case reads[] = {{"whole", "", body},
                        {"from an offset", "bytes=10-", "abcdef"},
                        {"closed", "bytes=2-4", "234"}};
  for (const auto& c : reads) {
    SCOPED_TRACE(c.name);
    auto got = client_->GetObject(kxctx::Context::Background(), {.key = "dir/a.txt", .range = c.range});
    ASSERT_TRUE(got) << got.error().String();
    EXPECT_EQ(got->body, c.want);
  }

  // An absent object must be recognisable in both ways callers use, the predicate and the error
  // value, and the text must still name the operation and the status.
  kxerr::Error gone = client_->HeadObject(kxctx::Context::Background(), "dir/none").error();
  EXPECT_TRUE(kxs3::IsNotFound(gone)) << gone.String();
  EXPECT_TRUE(kxerr::Is(gone, kxs3::ErrNotFound));
  EXPECT_NE(
      gone.Text().find("operation error S3: HeadObject, https response error StatusCode: 404"),
      std::string_view::npos)
      << gone.String();

  ASSERT_FALSE(client_->DeleteObject(kxctx::Context::Background(), "dir/a.txt"));
  EXPECT_TRUE(kxs3::IsNotFound(client_->GetObject(kxctx::Context::Background(), {.key = "dir/a.txt"}).error()));
}

TEST_F(S3ClientTest, ListingWithPrefixDelimiterAndPages) {
  // A second client of the same bucket under a key prefix given without a
  // delimiter: it is joined by plain concatenation.
  auto prefixed = Client::New("s3p", SettingsFor(s3_, S3TestServer::kSecretKey, "tenant1"));
  ASSERT_TRUE(prefixed) << prefixed.error().String();
  // Stored in the bucket as "tenant1a/1" up to "tenant1c".
  for (const char* k : {"a/1", "a/2", "a/3", "b/1", "c"}) {
    ASSERT_TRUE((*prefixed)->PutObject(kxctx::Context::Background(), {.key = k, .body = "x"}));
  }
  // Lies in the same bucket but outside the prefix, so it would turn up in the listing below if
  // the prefix were not applied.
  ASSERT_TRUE(client_->PutObject(kxctx::Context::Background(), {.key = "other", .body = "y"}));

  // An empty request uses the default bucket and the storage's own delimiter: the three keys below
  // a/ and the one below b/ fold into two common prefixes, and only "c" stays as an object.
  auto top = (*prefixed)->ListObjectsV2(kxctx::Context::Background(), {});
  ASSERT_TRUE(top) << top.error().String();
  ASSERT_EQ(top->contents.size(), 1u);
  EXPECT_EQ(top->contents[0].key, "c");
  EXPECT_EQ(top->common_prefixes, (std::vector<std::string>{"a/", "b/"}));

  // The service sees the prefix in front of the keys.
  auto raw = client_->ListObjectsV2(kxctx::Context::Background(), {.prefix = "tenant1a/"});
  ASSERT_TRUE(raw) << raw.error().String();
  EXPECT_EQ(raw->contents.size(), 3u);

  std::vector<std::string> paged;
  std::string token;
  // Three keys at two per page take two rounds. The first round sends an empty token, and the last
  // page clears it, which ends the loop.
  do {
    auto page = (*prefixed)->ListObjectsV2(
        kxctx::Context::Background(), {.prefix = "a/", .max_keys = 2, .continuation_token = token});
    ASSERT_TRUE(page) << page.error().String();
    for (const auto& e : page->contents) paged.push_back(e.key);
    token = page->is_truncated ? page->next_continuation_token : "";
  } while (!token.empty());
  EXPECT_EQ(paged, (std::vector<std::string>{"a/1", "a/2", "a/3"}));

  // The storage's delimiter applies when the request names none.
  auto after = (*prefixed)->ListObjectsV2(kxctx::Context::Background(), {.start_after = "a/3"});
  ASSERT_TRUE(after) << after.error().String();
  ASSERT_EQ(after->contents.size(), 1u);
  EXPECT_EQ(after->contents[0].key, "c");
  EXPECT_EQ(after->common_prefixes, (std::vector<std::string>{"b/"}));
}

TEST_F(S3ClientTest, AWrongSecretIsACredentialsError) {
  auto c = Client::New("s3bad", SettingsFor(s3_, "wrong"));
  // New does not try the credentials, so a wrong secret shows only in the first request.
  ASSERT_TRUE(c) << c.error().String();
  kxerr::Error err = (*c)->PutObject(kxctx::Context::Background(), {.key = "k", .body = "v"}).error();
  EXPECT_TRUE(kxs3::IsCredentialsError(err)) << err.String();
  EXPECT_TRUE(kxerr::Is(err, kxs3::ErrCredentials));
  EXPECT_NE(err.Text().find("SignatureDoesNotMatch"), std::string_view::npos) << err.String();
  // This search relies on the word "wrong" not occurring in the error text for any other reason;
  // choose another secret if the wording changes.
  EXPECT_EQ(err.Text().find("wrong"), std::string_view::npos)
      << "the secret leaked into " << err.String();

  // A credential that cannot be loaded fails the request as a credentials error.
  Settings s = SettingsFor(s3_);
  s.S3.Service.Secret = "env:ORVANE_TEST_UNSET_SECRET";
  ::unsetenv("ORVANE_TEST_UNSET_SECRET");
  auto unset = Client::New("s3unset", s);
  ASSERT_TRUE(unset);
  err = (*unset)->HeadBucket(kxctx::Context::Background());
  EXPECT_TRUE(kxs3::IsCredentialsError(err)) << err.String();
  EXPECT_NE(err.Text().find(
                "get identity: get credentials: S3 key secret load failed: environment variable "
                "\"ORVANE_TEST_UNSET_SECRET\" not found"),
            std::string_view::npos)
      << err.String();
}

TEST_F(S3ClientTest, ObjectReaderStreamsALargeObject) {
  // 3 MiB of a pattern that repeats every 253 bytes. As that is no power of two, a lost or doubled
  // block of a usual buffer size shifts the rest and fails the comparison.
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7) % 253);
  ASSERT_TRUE(client_->PutObject(kxctx::Context::Background(), {.key = "large", .body = data}));
  // Declared before the reader because the reader's requests run under it, so it has to be
  // destroyed later.
  kxctx::Context ctx;
  auto r = client_->OpenObject(ctx, "large");
  ASSERT_TRUE(r) << r.error().String();
  std::string got;
  char buf[7777];  // no multiple of what the transfer hands over
  while (true) {
    auto res = (*r)->Read(buf);
    // Appended before the error is looked at, so bytes that arrive together with end of input are
    // kept.
    got.append(buf, static_cast<size_t>(res.n));
    if (kxerr::Is(res.err, kxio::ErrEOF)) break;
    ASSERT_FALSE(res.err) << res.err.String();
  }
  // Compared as a bool so that a failure prints the size read and not megabytes of data.
  EXPECT_TRUE(got == data) << got.size();
}

TEST_F(S3ClientTest, PresignedURLIsFetchedByCurl) {
  // The space, the slash and the plus sign each need their own treatment in a URL path, and a
  // mismatch between signing and sending would be refused.
  ASSERT_TRUE(client_->PutObject(kxctx::Context::Background(), {.key = "sub dir/p+q.txt", .body = "presigned body"}));
  auto url = client_->PresignGetObject("sub dir/p+q.txt", true);
  ASSERT_TRUE(url) << url.error().String();
  // The single quotes keep the shell from splitting the URL at its ampersands, and -g stops curl
  // from expanding brackets and braces.
  EXPECT_EQ(Shell("curl -s -g '" + *url + "'"), "presigned body");
  // The signature covers the key: another key with the same query is refused.
  std::string other = *url;
  // Depends on the plus sign being escaped as %2B; if the text were not found, replace would throw
  // std::out_of_range.
  other.replace(other.find("p%2Bq"), 5, "p%2Bz");
  EXPECT_NE(Shell("curl -s -g '" + other + "'").find("SignatureDoesNotMatch"), std::string::npos);
}

TEST_F(S3ClientTest, WarningsOnAJoinedKeyPrefixAndAnEmptySecret) {
  struct Case {
    const char* name;
    std::string prefix;
    size_t warnings;
  };
  const Case cases[] = {{"no delimiter at the end", "tenant1", 1},
                        {"delimiter at the end", "tenant1/", 0},
                        {"no prefix", "", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so that the counts do not add up across cases.
    auto capture = std::make_shared<kxlog::Capture>();
    Settings s = SettingsFor(s3_, S3TestServer::kSecretKey, c.prefix);
    s.log = kxlog::Logger(kxlog::NewCaptureCore(capture));
    ASSERT_TRUE(Client::New("s3w", s));
    EXPECT_EQ(capture->Size(), c.warnings);
  }

  kxfs::testing::TempDir dir;
  // The line break after the secret is deliberate: with it the secret loads as empty, which is
  // what the warning is about.
  kxfs::testing::WriteFile(dir / "creds", std::string(S3TestServer::kAccessKey) + "\n" + S3TestServer::kSecretKey + "\n");
  auto capture = std::make_shared<kxlog::Capture>();
  Settings s = SettingsFor(s3_);
  s.S3.Service.Key = "file:" + (dir / "creds");
  s.S3.Service.Secret = s.S3.Service.Key;
  s.log = kxlog::Logger(kxlog::NewCaptureCore(capture));
  auto c = Client::New("s3e", s);
  ASSERT_TRUE(c);
  // A head answer has no body to name the signature failure: it is a 403.
  EXPECT_TRUE(kxs3::IsPermissionError((*c)->HeadObject(kxctx::Context::Background(), "x").error()));
  EXPECT_TRUE(
      kxs3::IsCredentialsError((*c)->PutObject(kxctx::Context::Background(), {.key = "x", .body = "y"}).error()));
  // One warning in all for New and two requests; the key prefix is empty here and adds none.
  EXPECT_EQ(capture->Size(), 1u) << "warned once";
}

TEST(SigV4Test, PresignMatchesAnIndependentSigner) {
  // The same inputs given to the independent client library at a fixed time.
  const char* script = R"PY(
import datetime, sys
import botocore.auth, botocore.session
from botocore.config import Config
fixed = datetime.datetime(2024, 5, 24, 12, 30, 45)
class Frozen(datetime.datetime):
    @classmethod
    def utcnow(cls):
        return fixed
    @classmethod
    def now(cls, tz=None):
        return fixed if tz is None else fixed.replace(tzinfo=tz)
botocore.auth.datetime.datetime = Frozen
s = botocore.session.get_session().create_client(
    's3', region_name='eu-west-3', endpoint_url='http://127.0.0.1:9000',
    aws_access_key_id='AKIDEXAMPLE', aws_secret_access_key='wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY',
    config=Config(signature_version='s3v4', s3={'addressing_style': 'path'}))
print(s.generate_presigned_url('get_object', Params={'Bucket': 'bkt', 'Key': 'dir/a b+c.txt'}, ExpiresIn=600))
)PY";
  kxfs::testing::TempDir dir;
  kxfs::testing::WriteFile(dir / "presign.py", script);
  // Error output is merged in, so a missing interpreter or module appears in the failure message
  // of the next check.
  std::string theirs = Shell("/usr/bin/python3 " + (dir / "presign.py") + " 2>&1");
  while (!theirs.empty() && theirs.back() == '\n') theirs.pop_back();
  // Shows that the script ran and that its clock was really frozen; without the same second on
  // both sides the signatures could not agree.
  ASSERT_NE(theirs.find("X-Amz-Date=20240524T123045Z"), std::string::npos) << theirs;

  kxs3::Request r;
  r.method = "GET";
  r.path = "/bkt/" + URIEscape("dir/a b+c.txt", true);
  // Set by hand because the host is part of what is signed; it must match the script's endpoint,
  // port included.
  r.header["Host"] = {"127.0.0.1:9000"};
  auto at = std::chrono::sys_days{std::chrono::year{2024} / 5 / 24} + std::chrono::hours(12) +
            std::chrono::minutes(30) + std::chrono::seconds(45);
  // Presign writes its parameters into r, so the URL can be put together only after it.
  Presign({"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""}, r, "s3", "eu-west-3",
          std::chrono::system_clock::time_point(at), std::chrono::seconds(600));
  std::string ours = "http://127.0.0.1:9000" + r.path + "?" + EncodeQuery(r);
  // Takes the rest of the URL from the signature on, so it needs the signature to be the last
  // parameter on both sides. The other parameters may then differ in order.
  auto signature = [](const std::string& u) { return u.substr(u.find("X-Amz-Signature=")); };
  EXPECT_EQ(signature(ours), signature(theirs)) << ours << "\n" << theirs;
}

TEST(CredentialsTest, References) {
  kxfs::testing::TempDir dir;
  kxfs::testing::WriteFile(dir / "two", "AKID\nSECRET");
  kxfs::testing::WriteFile(dir / "trailing", "AKID\nSECRET\n");
  kxfs::testing::WriteFile(dir / "empty", "");
  // One byte above the limit of 1 MiB (1048576 bytes); the "max" file sits exactly on it and must
  // still load.
  kxfs::testing::WriteFile(dir / "big", std::string(1048577, 'x'));
  kxfs::testing::WriteFile(dir / "max", std::string(1048576, 'x'));
  ::setenv("ORVANE_TEST_KEY", "fromenv", 1);
  ::setenv("ORVANE_TEST_EMPTY", "", 1);
  ::unsetenv("ORVANE_TEST_NONE");
  struct Case {
    const char* name;
    std::string key, secret;
    std::string want_id, want_secret, want_err;
  };
  const std::string two = "file:" + (dir / "two");
  // The error text tells which of the two references failed. A file without a line break is taken
  // whole as the key ID, as the largest accepted one shows.
  const Case cases[] = {
      {"static", "static:a", "static:b", "a", "b", ""},
      {"env", "env:ORVANE_TEST_KEY", "static:b", "fromenv", "b", ""},
      {"env unset", "env:ORVANE_TEST_NONE", "static:b", "", "",
       "S3 key ID load failed: environment variable "
       "\"ORVANE_TEST_NONE\" not found"},
      {"env empty", "static:a", "env:ORVANE_TEST_EMPTY", "", "",
       "S3 key secret load failed: environment variable \"ORVANE_TEST_EMPTY\" is empty"},
      {"one file for both", two, two, "AKID", "SECRET", ""},
      {"a final line break gives an empty secret", "file:" + (dir / "trailing"),
       "file:" + (dir / "trailing"), "AKID", "", ""},
      {"empty file", "file:" + (dir / "empty"), "static:b", "", "",
       "S3 key ID load failed: file \"" + (dir / "empty") + "\" is empty"},
      {"too large", "file:" + (dir / "big"), "static:b", "", "",
       "S3 key ID load failed: file \"" + (dir / "big") +
           "\" should contain only credentials (too large size)"},
      {"largest accepted", "file:" + (dir / "max"), "static:b", std::string(1048576, 'x'), "b", ""},
      {"no prefix", "plain", "static:b", "", "",
       "S3 key ID load failed: unsupported credentials option format. Use prefixes static:, env:, "
       "file:"},
      {"key without secret", "static:a", "", "", "",
       "S3 key secret load failed: unsupported credentials option format. Use prefixes static:, "
       "env:, file:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg::S3ServiceConfig s3;
    s3.Key = c.key;
    s3.Secret = c.secret;
    auto got = RetrieveConfigured(s3);
    // An empty want_err means that loading must succeed, so a row expecting an empty secret is
    // still checked by value. Error texts are compared in full, and a change of wording has to be
    // made here too.
    if (!c.want_err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want_err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().String();
    EXPECT_EQ(got->access_key_id, c.want_id);
    EXPECT_EQ(got->secret_access_key, c.want_secret);
  }
}

}  // namespace
}  // namespace orvane::datactl::shared::s3c
