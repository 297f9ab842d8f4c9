/*
 * Tests the S3 client's multipart uploads, listings, time parsing and object reader. Tests of what
 * a service really does run against the shared gateway through S3TestServer; those that need
 * impossible answers, or a record of the ranges requested, run against the StubS3 defined here.
 * Most clients work under the key prefix "t/", so the tests use short keys while the stub
 * registers the full ones. Each test makes its bucket or stub first, then a client from
 * SettingsFor pointing at it.
 */
#include <chrono>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "controllers/datactl/shared/s3c/client.h"
#include "controllers/datactl/shared/s3c/s3_test_server.h"
#include "controllers/shared/ctltesting/stub_s3.h"

namespace orvane::datactl::shared::s3c {
namespace {

using testing::S3TestServer;
using testing::Shell;

// The test server's account is used for the stub as well, so one function suits both. The defaults
// are loaded after the service fields and the prefix are set, and the timeout bounds a call that
// hangs.
Settings SettingsFor(const std::string& endpoint, const std::string& key_prefix = "",
                     const std::string& bucket = "bkt") {
  Settings s;
  s.S3.Service.Endpoint = endpoint;
  s.S3.Service.BucketName = bucket;
  s.S3.Service.Region = "us-east-1";
  s.S3.Service.Key = std::string("static:") + S3TestServer::kAccessKey;
  s.S3.Service.Secret = std::string("static:") + S3TestServer::kSecretKey;
  s.S3.KeyPrefix = key_prefix;
  s.S3.LoadDefaults();
  s.DefaultTimeout = std::chrono::seconds(10);
  return s;
}

// Part 1 goes through the client and part 2 through curl with nothing but the presigned URL, which
// shows that the URL carries all the authorization needed. The object is then completed from both
// ETags.
TEST(MultipartTest, UploadInPartsOneOfThemPresignedAndSentByCurl) {
  S3TestServer s3;
  ASSERT_EQ(s3.Start(), "");
  auto c = Client::New("s3", SettingsFor(s3.Endpoint(), "t/", s3.Bucket()));
  ASSERT_TRUE(c) << c.error().String();
  Client& client = **c;
  ASSERT_FALSE(client.CreateBucket(kxctx::Context::Background(), s3.Bucket()));

  auto id = client.CreateMultipartUpload(kxctx::Context::Background(), "big.bin");
  ASSERT_TRUE(id) << id.error().String();
  // S3 refuses to complete an upload in which a part other than the last is under 5 MiB, so the
  // first part has exactly that size and the second may be tiny.
  const std::string first(5 << 20, 'a');
  auto e1 = client.UploadPart(kxctx::Context::Background(), "big.bin", *id, 1, first);
  ASSERT_TRUE(e1) << e1.error().String();

  kxfs::testing::TempDir dir;
  kxfs::testing::WriteFile(dir / "part2", "tail");
  auto pre = client.PresignUploadPart("big.bin", *id, 2, true);
  ASSERT_TRUE(pre) << pre.error().String();
  EXPECT_EQ(pre->method, "PUT");
  // The headers go to standard output and the body is dropped, since the ETag is needed later. The
  // quotes keep the shell from acting on the "&" of the query, and -g keeps curl from expanding
  // brackets in the URL.
  std::string headers = Shell("curl -s -g -D - -o /dev/null -X PUT --data-binary @" +
                              (dir / "part2") + " '" + pre->url + "'");
  ASSERT_NE(headers.find(" 200"), std::string::npos) << headers;
  // Header names may come in either case. Both spellings are 6 characters long with the colon and
  // blank, so the value starts at etag_at + 6 and ends before the carriage return.
  auto etag_at = headers.find("ETag: ");
  if (etag_at == std::string::npos) etag_at = headers.find("etag: ");
  ASSERT_NE(etag_at, std::string::npos) << headers;
  std::string e2 = headers.substr(etag_at + 6, headers.find('\r', etag_at) - etag_at - 6);

  auto done = client.CompleteMultipartUpload(kxctx::Context::Background(), "big.bin", *id, {{1, *e1, ""}, {2, e2, ""}});
  ASSERT_TRUE(done) << done.error().String();
  // Part 1 fills the offsets 0 to 5242879, so a range from 5242878 takes its last two bytes and
  // all of part 2: "aa" and "tail". That proves the order and the joint of the parts.
  auto got = client.GetObject(kxctx::Context::Background(), {.key = "big.bin", .range = "bytes=5242878-"});
  ASSERT_TRUE(got) << got.error().String();
  EXPECT_EQ(got->body, "aatail");
  // The object lies under the key prefix.
  auto plain = Client::New("s3", SettingsFor(s3.Endpoint(), "", s3.Bucket()));
  ASSERT_TRUE(plain);
  auto exists = (*plain)->ObjectExists(kxctx::Context::Background(), "t/big.bin");
  ASSERT_TRUE(exists) << exists.error().String();
  EXPECT_TRUE(*exists);
  // An absent object is a successful answer of false, not an error.
  auto missing = (*plain)->ObjectExists(kxctx::Context::Background(), "big.bin");
  ASSERT_TRUE(missing) << missing.error().String();
  EXPECT_FALSE(*missing);
}

// Which ranges the reader asks for is what its tests check, and no real
// store shows that; nor does one give the answers of the faults below. The
// stand-in bucket serves them.
class StubS3 : public ctltesting::StubS3 {
 public:
  StubS3() {
    SetObject("t/obj", Object());
    // A service whose marker does not move on after the first page; it
    // ends the listing after 50 pages, so that a client that keeps asking
    // still stops.
    Answer("t/stuck", [this](const httplib::Request&, httplib::Response& res) {
      // The request count doubles as the part number, so the pages differ in their parts (1, 2,
      // ...) while the next marker stays at 7.
      const int n = ++list_parts_;
      const std::string page = std::to_string(n);
      res.set_content("<ListPartsResult><Key>t/stuck</Key><Part><PartNumber>" + page +
                          "</PartNumber><ETag>\"e</ETag><Size>5</Size></Part><IsTruncated>" +
                          (n < 50 ? "true" : "false") +
                          "</IsTruncated><NextPartNumberMarker>7</NextPartNumberMarker></ListPartsResult>",
                      "application/xml");
    });
    // Times past the years a time point holds, and long fractions.
    Answer("t/far", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Last-Modified", "Wed, 01 Jan 3000 00:00:00 GMT");
    });
    Answer("", [](const httplib::Request& req, httplib::Response& res) {
      // This query parameter marks a ListObjectsV2 request; other requests that reach this handler
      // get a 404.
      if (req.get_param_value("list-type") == "2") {
        std::string xml = "<ListBucketResult>";
        // The entries differ in their time alone, so the test matches them by position: a fraction
        // of 24 digits, one of a single digit, a year out of range, and no fraction.
        for (const char* at : {"2026-12-17T10:20:30.123456789012345678901234Z", "2026-12-17T10:20:30.5Z",
                               "3000-01-01T00:00:00.000Z", "2026-12-17T10:20:30Z"}) {
          xml += std::string("<Contents><Key>t/k</Key><Size>1</Size><LastModified>") + at +
                 "</LastModified></Contents>";
        }
        res.set_content(xml + "<IsTruncated>false</IsTruncated></ListBucketResult>", "application/xml");
        return;
      }
      res.status = 404;
    });
  }
  // The part listings asked for so far.
  int ListPartsRequests() const { return list_parts_; }
  static const std::string& Object() {
    static const std::string kData = [] {
      std::string d(1000, '\0');
      // The bytes repeat after 251 positions, not after a power of two, so data from a wrong
      // offset shows up as a mismatch: offset 100 holds 100, and offset 256 holds 5.
      for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>(i % 251);
      return d;
    }();
    return kData;
  }

 private:
  // Atomic because the server's threads count while the test's thread reads.
  std::atomic<int> list_parts_{0};
};

// A client under the key prefix "t/" of a fresh bucket of the service.
class MultipartServiceTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests may use client_ without
  // checking it. CreateBucket returns an error, hence false is success.
  void SetUp() override {
    ASSERT_EQ(s3_.Start(), "");
    auto c = Client::New("s3", SettingsFor(s3_.Endpoint(), "t/", s3_.Bucket()));
    ASSERT_TRUE(c) << c.error().String();
    client_ = *c;
    ASSERT_FALSE(client_->CreateBucket(kxctx::Context::Background(), s3_.Bucket()));
  }
  S3TestServer s3_;
  std::shared_ptr<Client> client_;
};

// Uploads 1001 parts, then reads one small page by hand and the whole list through ListAllParts,
// which has to ask for a second page. The upload is never completed, so parts of one byte are
// accepted.
TEST_F(MultipartServiceTest, PartListingsInPages) {
  auto id = client_->CreateMultipartUpload(kxctx::Context::Background(), "big");
  ASSERT_TRUE(id) << id.error().String();
  // One part more than a page of the complete listing holds.
  constexpr int kParts = 1001;
  // Hands each part number to one worker. A worker stops at the first number above 1001, so the
  // counter runs a little past the last part.
  std::atomic<int> next{1};
  std::mutex mu;
  std::string failed;
  {
    // The threads join at the end of this block, which is why failed can be read after it without
    // the lock.
    std::vector<std::jthread> group;
    for (int w = 0; w < 8; ++w) {
      group.emplace_back([&] {
        for (int n = next++; n <= kParts; n = next++) {
          auto e = client_->UploadPart(kxctx::Context::Background(), "big", *id, n, std::to_string(n % 10));
          if (!e) {
            std::lock_guard lock(mu);
            failed = e.error().String();
            return;
          }
        }
      });
    }
  }
  ASSERT_EQ(failed, "");

  // The marker is exclusive: after 5, a page of two holds the parts 6 and 7, and 7 becomes the
  // next marker.
  ListPartsInput page_in{.key = "big", .upload_id = *id, .max_parts = 2, .part_number_marker = 5};
  auto page = client_->ListParts(kxctx::Context::Background(), page_in);
  ASSERT_TRUE(page) << page.error().String();
  ASSERT_EQ(page->parts.size(), 2u);
  EXPECT_EQ(page->parts[0].part_number, 6);
  EXPECT_EQ(page->parts[1].part_number, 7);
  EXPECT_EQ(page->parts[0].size, 1);
  EXPECT_FALSE(page->parts[0].etag.empty());
  EXPECT_TRUE(page->is_truncated);
  EXPECT_EQ(page->next_part_number_marker, 7);
  EXPECT_EQ(page->key, "big") << "the key prefix is taken off";
  EXPECT_EQ(page_in.key, "big") << "a page works on a copy";

  ListPartsInput in{.key = "big", .upload_id = *id};
  auto [parts, err] = client_->ListAllParts(kxctx::Context::Background(), in);
  ASSERT_FALSE(err) << err.String();
  ASSERT_EQ(parts.size(), static_cast<size_t>(kParts));
  for (size_t i = 0; i < parts.size(); ++i) ASSERT_EQ(parts[i].part_number, static_cast<int>(i + 1));
  // ListAllParts pages through the caller's input: it sets the page size and leaves the marker of
  // the last request, here 1000, after which part 1001 was read.
  EXPECT_EQ(in.max_parts, 1000);
  EXPECT_EQ(in.part_number_marker, 1000);
  EXPECT_EQ(in.key, "big");
}

// The keys are chosen so that "a/b" begins both "a/b/x" and "a/bc" without being an upload itself.
// A lookup that took the first match of a prefix listing would wrongly find it.
TEST_F(MultipartServiceTest, UploadListingsAndAbort) {
  auto bc = client_->CreateMultipartUpload(kxctx::Context::Background(), "a/bc");
  ASSERT_TRUE(bc) << bc.error().String();
  ASSERT_TRUE(client_->CreateMultipartUpload(kxctx::Context::Background(), "a/b/x"));

  auto listed = client_->ListMultipartUploads(kxctx::Context::Background(), {.prefix = "a/"});
  ASSERT_TRUE(listed) << listed.error().String();
  std::vector<std::string> keys;
  for (const auto& u : listed->uploads) keys.push_back(u.key);
  // Sorted by key and not by creation: "/" comes before "c", so the upload made second is listed
  // first.
  EXPECT_EQ(keys, (std::vector<std::string>{"a/b/x", "a/bc"})) << "the key prefix is taken off";

  struct Case {
    const char* name;
    std::string key, id;
    bool exists;
  };
  // An empty id accepts an upload of the key whatever its id; a given id must match as well.
  const Case cases[] = {
      {"a longer key is no match", "a/b", "", false},
      {"exact key", "a/bc", "", true},
      {"exact key and id", "a/bc", *bc, true},
      {"another id", "a/bc", "other", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto got = client_->MultipartUploadExists(kxctx::Context::Background(), k.key, k.id);
    ASSERT_TRUE(got) << got.error().String();
    EXPECT_EQ(got->has_value(), k.exists);
    if (k.exists) {
      EXPECT_EQ((*got)->key, k.key) << "the key prefix is taken off";
      EXPECT_EQ((*got)->upload_id, *bc);
    }
  }

  EXPECT_FALSE(client_->AbortMultipartUpload(kxctx::Context::Background(), "a/bc", *bc));
  auto after = client_->MultipartUploadExists(kxctx::Context::Background(), "a/bc");
  ASSERT_TRUE(after) << after.error().String();
  EXPECT_FALSE(after->has_value());
  // An upload that is gone is not found, whatever code the service gives
  // for it (NoSuchUpload, or NoSuchKey for a listing of its parts).
  kxerr::Error gone = client_->AbortMultipartUpload(kxctx::Context::Background(), "a/bc", *bc);
  EXPECT_TRUE(kxs3::IsNotFound(gone)) << gone.String();
  // The common beginning of both codes, so the test holds whichever one the service sends.
  EXPECT_NE(gone.Text().find("api error NoSuch"), std::string_view::npos) << gone.String();
  ListPartsInput in{.key = "a/bc", .upload_id = *bc};
  auto [parts, err] = client_->ListAllParts(kxctx::Context::Background(), in);
  EXPECT_TRUE(kxs3::IsNotFound(err)) << err.String();
  EXPECT_TRUE(parts.empty());
}

// The first page moves the marker to 7; the second, asked for after 7, names 7 again, and the
// client gives up there. Hence two requests and the parts 1 and 2, returned together with the
// error. A client without the check would run on to the stub's page 50.
TEST(MultipartTest, AListingOfPartsWhoseMarkerDoesNotMoveOnStops) {
  StubS3 stub;
  auto c = Client::New("s3", SettingsFor(stub.Endpoint(), "t/"));
  ASSERT_TRUE(c) << c.error().String();
  ListPartsInput in{.key = "stuck", .upload_id = "u1"};
  auto [parts, err] = (*c)->ListAllParts(kxctx::Context::Background(), in);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("the page after part number marker 7 repeats: its next marker is 7"),
            std::string_view::npos)
      << err.String();
  EXPECT_EQ(stub.ListPartsRequests(), 2);
  ASSERT_EQ(parts.size(), 2u) << "the parts read so far";
  EXPECT_EQ(parts[1].part_number, 2);
}

// Covers both date forms: the HTTP date of a HEAD answer's header and the ISO form of a listing.
// The year 3000 cannot be held by a clock that counts nanoseconds in 64 bits, which ends in 2262.
TEST(MultipartTest, TimesOutsideTheClocksRangeAreTheEpochAndFractionsAreMilliseconds) {
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  StubS3 stub;
  auto c = Client::New("s3", SettingsFor(stub.Endpoint(), "t/"));
  ASSERT_TRUE(c) << c.error().String();
  auto head = (*c)->HeadObject(kxctx::Context::Background(), "far");
  ASSERT_TRUE(head) << head.error().String();
  EXPECT_EQ(head->last_modified, system_clock::time_point{});
  auto list = (*c)->ListObjectsV2(kxctx::Context::Background(), {});
  ASSERT_TRUE(list) << list.error().String();
  // 2026-12-17T10:20:30Z
  const auto at = system_clock::time_point(std::chrono::seconds(1797502830));
  const system_clock::time_point want[] = {at + milliseconds(123), at + milliseconds(500), {}, at};
  ASSERT_EQ(list->contents.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    // Compared as counts, so that a failure prints plain numbers.
    EXPECT_EQ(list->contents[i].last_modified.time_since_epoch().count(), want[i].time_since_epoch().count())
        << i;
  }
}

// The callable from S3ItemExists counts an unfinished upload as existing just like a stored
// object, and matches whole keys: "a/b" is not found although "a/bc" is there.
TEST_F(MultipartServiceTest, ItemExistsForUploadsAndObjects) {
  ASSERT_TRUE(client_->CreateMultipartUpload(kxctx::Context::Background(), "a/bc"));
  ASSERT_TRUE(client_->PutObject(kxctx::Context::Background(), {.key = "obj", .body = "x"}));
  auto exists = S3ItemExists(kxctx::Context::Background(), client_, kxlog::Nop());
  struct Case {
    const char* name;
    std::string key;
    bool want;
  };
  const Case cases[] = {{"an unfinished upload", "a/bc", true},
                        {"an object", "obj", true},
                        {"a key that only begins another", "a/b", false},
                        {"neither", "none", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto got = exists(k.key);
    ASSERT_TRUE(got) << got.error().String();
    EXPECT_EQ(*got, k.want);
  }
}

// Reads through the stub, whose record of Range headers shows when the reader opened a new
// response and where.
class ObjectReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Client::New("s3", SettingsFor(stub_.Endpoint(), "t/"));
    ASSERT_TRUE(c) << c.error().String();
    client_ = *c;
  }
  // n bytes read at the position.
  static std::string Read(ObjectReader& r, size_t n) {
    std::string buf(n, '\0');
    auto res = r.Read(buf);
    EXPECT_FALSE(res.err) << res.err.String();
    // Cut to the count that was read, so a short read fails the comparison instead of passing with
    // zero bytes at the end.
    buf.resize(static_cast<size_t>(res.n));
    return buf;
  }
  static std::string ReadAt(ObjectReader& r, size_t n, int64_t off) {
    std::string buf(n, '\0');
    auto res = r.ReadAt(buf, off);
    EXPECT_FALSE(res.err) << res.err.String();
    buf.resize(static_cast<size_t>(res.n));
    return buf;
  }
  static std::string Want(size_t off, size_t n) { return StubS3::Object().substr(off, n); }

  StubS3 stub_;
  std::shared_ptr<Client> client_;
  kxctx::Context ctx_;
};

// The range is open-ended, so the three reads take bytes 0 to 11 from one response body; a request
// per read would leave three entries.
TEST_F(ObjectReaderTest, SequentialReadsShareOneRangedResponse) {
  auto r = client_->OpenObject(ctx_, "obj");
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ((*r)->Size(), 1000u);
  EXPECT_TRUE(stub_.Ranges().empty()) << "opening asks for no data";
  EXPECT_EQ(Read(**r, 4), Want(0, 4));
  EXPECT_EQ(Read(**r, 4), Want(4, 4));
  EXPECT_EQ(Read(**r, 4), Want(8, 4));
  EXPECT_EQ(stub_.Ranges(), (std::vector<std::string>{"bytes=0-"}));
}

TEST_F(ObjectReaderTest, ForwardGapsAndBackwardReads) {
  struct Case {
    const char* name;
    int64_t min_forward_seek;
    std::vector<std::string> ranges;
  };
  // After 50 bytes the reader stands at 50, so reading at 100 leaves a gap of 50. With a limit of
  // 0 that opens a new range at 100; with 64 the gap is read and dropped. Going back from 108 to
  // 10 needs a new range in both cases.
  const Case cases[] = {
      {"no forward seek reopens", 0, {"bytes=0-", "bytes=100-", "bytes=10-"}},
      {"a gap within the forward seek is read through", 64, {"bytes=0-", "bytes=10-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A stub for each case, so that the ranges recorded start empty.
    StubS3 stub;
    auto client = Client::New("s3", SettingsFor(stub.Endpoint(), "t/"));
    ASSERT_TRUE(client);
    auto r = (*client)->OpenObject(ctx_, "obj");
    ASSERT_TRUE(r) << r.error().String();
    (*r)->MinForwardSeek(c.min_forward_seek);
    EXPECT_EQ(ReadAt(**r, 50, 0), Want(0, 50));
    EXPECT_EQ(ReadAt(**r, 8, 100), Want(100, 8));
    EXPECT_EQ(ReadAt(**r, 8, 10), Want(10, 8)) << "backward always reopens";
    EXPECT_EQ(stub.Ranges(), c.ranges);
  }
}

// The position may equal the size, 1000 (0x3E8), where a read gives the end of input; 1001 is
// already refused when opening.
TEST_F(ObjectReaderTest, PositionsAtAndBeyondTheSize) {
  auto at_end = client_->OpenObjectAt(ctx_, "obj", 1000);
  ASSERT_TRUE(at_end) << at_end.error().String();
  char buf[8];
  auto res = (*at_end)->Read(buf);
  EXPECT_EQ(res.n, 0);
  EXPECT_TRUE(kxerr::Is(res.err, kxio::ErrEOF)) << res.err.String();
  EXPECT_TRUE(stub_.Ranges().empty()) << "the end of input needs no request";

  auto beyond = client_->OpenObjectAt(ctx_, "obj", 1001);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().Text(),
            "failed to open S3 object \"obj\": final position is outside object (> 0x3E8)");

  auto r = client_->OpenObject(ctx_, "obj");
  ASSERT_TRUE(r);
  auto neg = (*r)->Seek(-1, kxio::Whence::kStart);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().Text(), "S3Object.Seek(): final position is outside object (< 0)");
  // The refused seek before does not stop this one. value_or turns an error into -1, which fails
  // the comparison.
  EXPECT_EQ((*r)->Seek(0, kxio::Whence::kEnd).value_or(-1), 1000);
  auto past = (*r)->Seek(3, kxio::Whence::kCurrent);
  ASSERT_FALSE(past);
  // The refused seek to 1003 still has an effect: the next read reports the position as outside
  // the object, where the end of input would have been the answer at 1000.
  res = (*r)->Read(buf);
  EXPECT_EQ(res.err.Text(), "S3Object.Read(): final position is outside object (> 0x3E8)");
}

}  // namespace
}  // namespace orvane::datactl::shared::s3c
