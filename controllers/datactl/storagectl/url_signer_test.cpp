/*
 * Tests signing and checking of storage URLs at one fixed time, so that signatures can be
 * reproduced. The first test compares a signature with one computed by botocore, and the second
 * varies one input at a time. The last two sign a URL, turn it into a request as a server would
 * see it, and pass it to IsValid with chosen clocks, headers and altered parameters.
 */
#include "controllers/datactl/storagectl/url_signer.h"

#include <gtest/gtest.h>
#include "util/kxhttp/message.h"

#include <map>

#include "controllers/datactl/shared/s3c/s3_test_server.h"
#include "controllers/datactl/storagectl/urls.h"
#include "util/kxfs/kxfs_testing.h"

namespace orvane::datactl::storagectl {
namespace {

// Decodes everything after the '?' into a map; of duplicate keys the first is kept. A query that
// does not parse marks the test as failed and gives an empty map, so the caller carries on.
std::map<std::string, std::string> queryOf(const std::string& url) {
  auto q = parseQuery(url.substr(url.find('?') + 1));
  EXPECT_TRUE(q) << url;
  return q ? std::map<std::string, std::string>(q->begin(), q->end())
           : std::map<std::string, std::string>{};
}

// Strips trailing newlines, as print in the script ends its URL with one that would otherwise
// stick to the last parameter.
std::string shell(const std::string& cmd) {
  std::string out = datactl::shared::s3c::testing::Shell(cmd);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// 2026-12-17T10:20:30Z
const auto kSigned = std::chrono::system_clock::time_point(std::chrono::seconds(1797502830));

TEST(URLSignerTest, PresignsAGetWithTheServiceRegionAndExpiry) {
  staticCredsProvider creds{"0f8fad5b-d9cb-469f-a165-70867728950e"};
  EXPECT_EQ(creds.Retrieve()->access_key_id, "");
  EXPECT_FALSE(creds.IsExpired());
  // The lambda copies creds, which leaves creds.secret usable for the script below. The 90 minutes
  // appear in the query as 5400 seconds.
  auto signer = newURLSigner([creds] { return creds.Retrieve(); }, {std::chrono::minutes(90)});
  auto u = signer.Sign("http://127.0.0.1:8080/api/storage/main/download/d/f.txt", {}, kSigned);
  ASSERT_TRUE(u) << u.error().String();
  EXPECT_TRUE(u->URL.starts_with("http://127.0.0.1:8080/api/storage/main/download/d/f.txt?"));
  EXPECT_TRUE(u->Headers.empty());
  auto q = queryOf(u->URL);
  EXPECT_EQ(q["X-Amz-Algorithm"], "AWS4-HMAC-SHA256");
  // Starts with a slash because the access key identifier, which comes before the date, is empty.
  EXPECT_EQ(q["X-Amz-Credential"], "/20261217/qx/fs/aws4_request");
  EXPECT_EQ(q["X-Amz-Date"], "20261217T102030Z");
  EXPECT_EQ(q["X-Amz-Expires"], "5400");
  // No headers were passed, so only the host that sign adds is listed.
  EXPECT_EQ(q["X-Amz-SignedHeaders"], "host");

  // An independent signer of the same request, with the same secret, time
  // and expiry, computes the same signature.
  kxfs::testing::TempDir dir;
  std::string script = dir / "sign.py";
  // botocore stamps the request from its own clock, so the script replaces that clock with the
  // moment kSigned stands for. Secret and URL come as arguments; service, region and expiry are
  // written out and must match the signer above.
  kxfs::testing::WriteFile(script, R"(
import datetime, sys
from unittest import mock
from botocore.auth import SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
auth = SigV4QueryAuth(Credentials('', sys.argv[1]), 'fs', 'qx', expires=5400)
req = AWSRequest(method='GET', url=sys.argv[2])
with mock.patch('botocore.auth.datetime') as dt:
    dt.datetime.utcnow.return_value = datetime.datetime(2026, 12, 17, 10, 20, 30)
    auth.add_auth(req)
print(req.prepare().url)
)");
  // Needs python3 at this path with botocore installed. Otherwise no signature is found in the
  // output and the next assertion stops the test, printing what came back.
  std::string peer = shell("/usr/bin/python3 " + script + " " + creds.secret +
                           " http://127.0.0.1:8080/api/storage/main/download/d/f.txt");
  ASSERT_NE(peer.find("X-Amz-Signature="), std::string::npos) << peer;
  // Only the signatures are compared, so the order of the parameters in the two URLs does not
  // matter.
  EXPECT_EQ(q["X-Amz-Signature"], queryOf(peer)["X-Amz-Signature"]) << peer;
}

// Each comparison changes one input against base, so an unexpected match points at the input that
// was left out of the signature.
TEST(URLSignerTest, SignaturesDependOnSecretPathAndHost) {
  auto with = [](std::string secret) {
    // secret is captured by value because the provider outlives this call.
    return newURLSigner([secret] { return staticCredsProvider{secret}.Retrieve(); },
                        {std::chrono::hours(1)});
  };
  auto sig = [](const awsV4Signer& s, const std::string& url) {
    auto u = s.Sign(url, {}, kSigned);
    // An error comes back as text in angle brackets, so a failed signing shows its cause in the
    // comparison.
    return u ? queryOf(u->URL)["X-Amz-Signature"] : "<" + u.error().String() + ">";
  };
  auto a = with("secret-a"), b = with("secret-b");
  std::string base = sig(a, "http://h:1/api/storage/main/download/f");
  EXPECT_EQ(base, sig(a, "http://h:1/api/storage/main/download/f"));
  EXPECT_NE(base, sig(b, "http://h:1/api/storage/main/download/f")) << "a new start's secret";
  EXPECT_NE(base, sig(a, "http://h:1/api/storage/main/download/g"));
  // Only the port differs here: it belongs to the signed host.
  EXPECT_NE(base, sig(a, "http://h:2/api/storage/main/download/f"));

  // The bracket of the IPv6 address is never closed, so parsing fails. Only the prefix is
  // compared, which leaves the parser's own wording free to change.
  auto bad = a.Sign("http://[::1", {}, kSigned);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("failed to create request for presigning: "))
      << bad.error().String();
  // Building the signer succeeds even with a failing provider; its error appears on Sign, behind
  // the signer's prefix.
  auto no_creds = newURLSigner([] { return kx::Result<kxs3::Credentials>(kx::Err(kxerr::New("gone"))); },
                               {std::chrono::hours(1)})
                      .Sign("http://h/x", {}, kSigned);
  ASSERT_FALSE(no_creds);
  EXPECT_EQ(no_creds.error().Text(), "failed to presign URL: gone");
}

TEST(URLSignerTest, ChecksWithTheAddressesOwnDateAndExpiry) {
  auto signer = newURLSigner([] { return staticCredsProvider{"s"}.Retrieve(); }, {std::chrono::minutes(10)});
  // The escaped blank checks that a path which is parsed and escaped again on both sides still
  // gives one signature.
  auto u = signer.Sign("http://h:1/api/storage/main/download/a%20b/f", {}, kSigned);
  ASSERT_TRUE(u) << u.error().String();
  auto request = [&](const std::string& url) {
    kxhttp::Request r;
    r.method = "GET";
    // Cuts off scheme and host, leaving path and query as a request line carries them. path stays
    // unset, so IsValid has to work from target.
    r.target = url.substr(std::string("http://h:1").size());
    r.headers.emplace("Host", "h:1");
    return r;
  };
  const kxhttp::Request req = request(u->URL);
  struct Case {
    std::string name;
    std::chrono::system_clock::time_point now;
    std::optional<std::string> date_header;
    kx::Result<bool> want;
  };
  // Signed at 10:20:30 for ten minutes, the address is valid up to and including 10:30:30. The
  // altered date header is one second later, so the request has not expired and the result is a
  // plain false, not an error.
  const Case cases[] = {
      {"at once", kSigned, std::nullopt, true},
      {"on the last second", kSigned + std::chrono::minutes(10), std::nullopt, true},
      {"after it", kSigned + std::chrono::minutes(10) + std::chrono::seconds(1), std::nullopt,
       kx::Err(kxerr::New("presign URL was expired"))},
      // The header's date comes before the query's: another one is another
      // signature.
      {"another date header", kSigned, "20261217T102031Z", false},
      {"the same date header", kSigned, "20261217T102030Z", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kxhttp::Request r = req;
    if (c.date_header) r.headers.emplace("X-Amz-Date", *c.date_header);
    auto got = signer.IsValid(r, c.now);
    // Comparing has_value first makes sure that the value or error read below exists on both
    // sides.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : got.error().Text());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().Text(), c.want.error().Text());
    }
  }
}

// Each case damages one parameter of a correctly signed URL and is checked at the signing time
// itself, so the outcome comes from that parameter alone.
TEST(URLSignerTest, DatesAndExpiriesPastTheClocksRangeAreRefusedOrNeverReached) {
  auto signer =
      newURLSigner([] { return staticCredsProvider{"s"}.Retrieve(); }, {std::chrono::minutes(10)});
  auto u = signer.Sign("http://h:1/api/storage/main/download/f", {}, kSigned);
  ASSERT_TRUE(u) << u.error().String();
  // The signed URL with one query parameter's value replaced.
  auto with = [&](const std::string& name, const std::string& value) {
    std::string target = u->URL.substr(std::string("http://h:1").size());
    // The value starts right after "name=" and runs to the next '&', or to the end of the target
    // if it is the last parameter.
    const size_t at = target.find(name + "=") + name.size() + 1;
    target.replace(
        at,
        target.find('&', at) == std::string::npos ? std::string::npos : target.find('&', at) - at,
        value);
    kxhttp::Request r;
    r.method = "GET";
    r.target = target;
    r.headers.emplace("Host", "h:1");
    return r;
  };
  struct Case {
    std::string param, value;
    kx::Result<bool> want;
  };
  // With a nanosecond clock the range is 9223372036 seconds either side of 1970, roughly the years
  // 1677 to 2262, so 1600 and 9999 both fall outside. Of the two oversized expiries the first fits
  // int64_t and is refused by the limit, while the second already overflows in from_chars. The
  // negative expiry adds up without overflow to a moment long before the signing, so it counts as
  // expired.
  const Case cases[] = {
      {"X-Amz-Date", "99991231T235959Z",
       kx::Err(kxerr::New("failed to parse X-Amz-Date header or query parameter: parsing time "
                          "\"99991231T235959Z\": out of range"))},
      {"X-Amz-Date", "16000101T000000Z",
       kx::Err(kxerr::New("failed to parse X-Amz-Date header or query parameter: parsing time "
                          "\"16000101T000000Z\": out of range"))},
      {"X-Amz-Expires", "9223372036854775807",
       kx::Err(kxerr::New("failed to parse X-Amz-Expires query parameter: parsing "
                          "\"9223372036854775807\": value out of range"))},
      {"X-Amz-Expires", "99999999999999999999",
       kx::Err(kxerr::New("failed to parse X-Amz-Expires query parameter: parsing "
                          "\"99999999999999999999\": value out of range"))},
      // Within range, but the sum with the date lies past the clock's end:
      // never expired, and a signature of its own.
      {"X-Amz-Expires", "9223372036", false},
      {"X-Amz-Expires", "-9223372036", kx::Err(kxerr::New("presign URL was expired"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.param + "=" + c.value);
    auto got = signer.IsValid(with(c.param, c.value), kSigned);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : got.error().Text());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().Text(), c.want.error().Text());
    }
  }
}

}  // namespace
}  // namespace orvane::datactl::storagectl
