/*
 * Runs the S3 driver's public calls against a started S3 test server, with one stored-checksum
 * case against a stub. OptionsFor builds the settings the drivers here start from, and newS3Driver
 * turns them into a driver. S3DriverTest holds one driver that creates its bucket and computes
 * SHA-256 itself, while S3UploadTest creates the bucket first and builds a driver per checksum
 * mode or upload prefix. Objects and parts are mostly put in place through the driver's own
 * client, so a test can set up or inspect the bucket without the call it is checking.
 */
#include "controllers/datactl/storagectl/s3_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "controllers/datactl/shared/names.h"
#include "controllers/datactl/shared/s3c/s3_test_server.h"
#include "controllers/datactl/shared/s3c/sigv4.h"
#include "controllers/shared/ctltesting/stub_s3.h"
#include "qxapi/qxapi/errors.h"
#include "util/kxfs/kxfs.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxio/kxio.h"
#include "util/kxlog/capture.h"
#include "util/kxs3/kxs3.h"

namespace orvane::datactl::storagectl {
namespace {

using ctltesting::StubS3;
using datactl::shared::s3c::testing::S3TestServer;
using datactl::shared::s3c::testing::Shell;

// The checksum mode is set before LoadDefaults runs, so the defaults are filled in around the
// test's choices. The random source is left unset, which makes newS3Driver supply its own;
// InitUpload dereferences it when it has to pick a name.
S3DriverOptions OptionsFor(const std::string& endpoint,
                           cfg::S3ChecksumMode mode = cfg::S3ChecksumMode::ETag,
                           const std::string& bucket = "bkt") {
  S3DriverOptions o;
  o.storage_id = "s3";
  o.s3.Service.Endpoint = endpoint;
  o.s3.Service.BucketName = bucket;
  o.s3.Service.Region = "us-east-1";
  o.s3.Service.Key = std::string("static:") + S3TestServer::kAccessKey;
  o.s3.Service.Secret = std::string("static:") + S3TestServer::kSecretKey;
  o.s3.ChecksumMode = mode;
  o.s3.LoadDefaults();
  o.request_timeout = std::chrono::seconds(10);
  return o;
}

// Only the path is filled in, as the item to index; the other request fields keep their defaults.
kinds::BlobIndexV1 Request(std::string path) {
  kinds::BlobIndexV1 r;
  r.path = std::move(path);
  return r;
}

// Against the S3 service: listing, streams, downloads, removal,
// the computed checksum and the bucket's creation.
class S3DriverTest : public ::testing::Test {
 protected:
  // The capturing logger has to be in the options before newS3Driver runs, because the bucket is
  // created, and the message about it logged, during construction. A failed ASSERT in SetUp keeps
  // the test body from running, so tests may use drv_ without checking it.
  void SetUp() override {
    ASSERT_EQ(s3_.Start(), "");
    auto [log, capture] = kxlog::NewCaptureLogger();
    capture_ = capture;
    auto o = OptionsFor(s3_.Endpoint(), cfg::S3ChecksumMode::ComputeSHA256, s3_.Bucket());
    o.s3.CreateBucket = true;
    o.logger = log;
    auto d = newS3Driver(std::move(o));
    ASSERT_TRUE(d) << d.error().String();
    drv_ = *d;
  }
  // The ASSERT here ends only this helper, not the calling test; a failed put is still recorded as
  // a failure of that test.
  void Put(const std::string& key, std::string_view body) {
    auto put = drv_->Client()->PutObject(kxctx::Context::Background(), {.key = key, .body = body});
    ASSERT_TRUE(put) << put.error().String();
  }

  // Declared first and so destroyed last: the server outlives the driver whose client talks to it.
  S3TestServer s3_;
  std::shared_ptr<kxlog::Capture> capture_;
  std::shared_ptr<drvS3> drv_;
  kxctx::Context ctx_;
};

// SetUp has already built one driver, which found no bucket and logged its creation once. The
// second driver asks for creation of the same bucket with a capture of its own, so an empty
// capture shows that an existing bucket is accepted silently.
TEST_F(S3DriverTest, ConstructionCreatesAMissingBucketOnce) {
  const std::string created = "Storage bucket \"" + s3_.Bucket() + "\" was created";
  EXPECT_EQ(capture_->WithMessage(created).size(), 1u);
  auto [log, again] = kxlog::NewCaptureLogger();
  auto o = OptionsFor(s3_.Endpoint(), cfg::S3ChecksumMode::ETag, s3_.Bucket());
  o.s3.CreateBucket = true;
  o.logger = log;
  ASSERT_TRUE(newS3Driver(std::move(o)));
  EXPECT_TRUE(again->WithMessage(created).empty());
}

// The fixture's mode reads the content, so the hash is the SHA-256 of the five bytes of hello, and
// the progress ends at the same 5 bytes. The destination argument must leave no trace in the
// result: the path stays the requested one.
TEST_F(S3DriverTest, IndexComputesTheContentHash) {
  Put("d/hello", "hello");
  auto progress = kxio::NewProgressWriter(0, 0);
  indexResult res = drv_->Index(ctx_, progress, Request("d/hello"), "ignored/destination");
  ASSERT_FALSE(res.Err) << res.Err.String();
  EXPECT_EQ(res.Data.hash_origin, "Content/SHA256");
  EXPECT_EQ(res.Data.hash_value.String(), "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_EQ(res.Meta.path, "d/hello");
  EXPECT_EQ(res.Meta.size_bytes.Value(), 5u);
  EXPECT_EQ(res.Meta.extension, "");
  EXPECT_EQ(progress->Progress().BytesWritten, 5);

  // The wrapping must add its text without hiding the cause: IsNotFound still has to recognise the
  // S3 error underneath.
  res = drv_->Index(ctx_, kxio::NewProgressWriter(0, 0), Request("nope"), "");
  EXPECT_TRUE(kxs3::IsNotFound(res.Err)) << res.Err.String();
  EXPECT_TRUE(res.Err.Text().starts_with(
      "failed to calculate S3 object SHA256 checksum: cannot index non-existing S3 object"))
      << res.Err.String();
}

// Keys are flat, so directories exist only through the delimiter: the keys a/x and a/b.txt make
// one entry a at the root. Each case lists its entries in name order, which is why b.txt comes
// before x although it was put later.
TEST_F(S3DriverTest, ListFollowsTheDirectoryRules) {
  Put("a/x", "xx");
  Put("a/b.txt", "bbb");
  Put("b", "b");
  struct Case {
    const char* name;
    std::string location;
    std::vector<std::tuple<std::string, bool, std::string, std::string>> want;  // name, dir, full, directory
  };
  // The Directory field differs by kind at the root: the directory a has an empty one, the object
  // b has the delimiter. Below the root it is the parent with its trailing delimiter, such as a/
  // for a/b.txt. A location that names an object lists just that object.
  const Case cases[] = {
      {"the root", "", {{"a", true, "a", ""}, {"b", false, "b", "/"}}},
      {"a directory without its delimiter", "a", {{"b.txt", false, "a/b.txt", "a/"}, {"x", false, "a/x", "a/"}}},
      {"a directory with it", "a/", {{"b.txt", false, "a/b.txt", "a/"}, {"x", false, "a/x", "a/"}}},
      {"an object", "a/b.txt", {{"b.txt", false, "a/b.txt", "a/"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto items = drv_->List(ctx_, c.location);
    ASSERT_TRUE(items) << items.error().String();
    ASSERT_EQ(items->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      const auto& [name, dir, full, directory] = c.want[i];
      EXPECT_EQ((*items)[i].Name, name);
      EXPECT_EQ((*items)[i].IsDir, dir);
      EXPECT_EQ((*items)[i].FullName, full);
      EXPECT_EQ((*items)[i].Directory, directory);
      // Version and modification time are checked for objects only, since a directory entry stands
      // for a key prefix and has no object behind it.
      if (!dir) {
        EXPECT_FALSE((*items)[i].Version.empty());
        EXPECT_GT((*items)[i].LastModified.time_since_epoch().count(), 0);
      }
    }
  }
  auto single = drv_->List(ctx_, "a/b.txt");
  ASSERT_TRUE(single);
  EXPECT_EQ((*single)[0].Size, 3u);
  // An empty listing is an error and not an empty vector. It must also match ErrNotExist, so
  // callers can test for it without comparing text.
  auto gone = drv_->List(ctx_, "nothing/here");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "s3.List(): S3 location does not exist");
  EXPECT_TRUE(kxerr::Is(gone.error(), kxfs::ErrNotExist));
}

// A directory of more entries than a page holds: every entry comes once,
// whatever the service makes of a start key beside a continuation token.
TEST_F(S3DriverTest, AListingOfMoreThanOnePage) {
  // S3 returns at most 1000 entries a page, so 1001 objects need a second one. Two directories are
  // added to them, which makes 1003 entries.
  constexpr int kObjects = 1001;
  std::atomic<int> next{0};
  std::mutex mu;
  std::string failed;
  {
    // The jthreads join when the vector goes out of scope at the end of this block. Without the
    // block, the listing and the read of failed below could run while puts are still under way.
    std::vector<std::jthread> group;
    for (int w = 0; w < 8; ++w) {
      group.emplace_back([&] {
        // The atomic increment hands each number to one worker only. Numbers 0 to 1000 become the
        // objects o0000 to o1000, 1001 becomes the directory aa and 1002 the directory zz.
        for (int n = next++; n < kObjects + 2; n = next++) {
          char key[32];
          // The four-digit padding makes the byte order of the keys the same as their numeric
          // order. The directories aa and zz sort before and after all the objects, so they fall
          // at both ends of the listing.
          if (n < kObjects) std::snprintf(key, sizeof key, "p/o%04d", n);
          else std::snprintf(key, sizeof key, "p/%s/inner", n == kObjects ? "aa" : "zz");
          auto put = drv_->Client()->PutObject(kxctx::Context::Background(), {.key = key, .body = "x"});
          if (!put) {
            std::lock_guard lock(mu);
            // A worker stops at its first failure while the others go on; with several failures
            // the last one written is reported.
            failed = put.error().String();
            return;
          }
        }
      });
    }
  }
  ASSERT_EQ(failed, "");
  auto items = drv_->List(ctx_, "p");
  ASSERT_TRUE(items) << items.error().String();
  std::set<std::string> names;
  size_t dirs = 0;
  for (const auto& i : *items) {
    names.insert(i.Name);
    dirs += i.IsDir;
  }
  // The total alone could hide one entry lost and another doubled, so the number of distinct names
  // is compared with it as well.
  EXPECT_EQ(items->size(), static_cast<size_t>(kObjects + 2));
  EXPECT_EQ(names.size(), items->size()) << "an entry came twice";
  EXPECT_EQ(dirs, 2u);
  EXPECT_TRUE(names.count("aa") && names.count("zz") && names.count("o0000") && names.count("o1000"));
  // Directories and objects must be merged into one order by name across the pages, not returned
  // as two groups.
  EXPECT_TRUE(std::is_sorted(items->begin(), items->end(),
                             [](const ListItem& a, const ListItem& b) { return a.Name < b.Name; }));
}

// One ten-byte object is streamed, downloaded and removed in turn, so the order matters: the reads
// need it, and the last steps check its absence.
TEST_F(S3DriverTest, StreamsDownloadsAndRemoval) {
  Put("f.bin", "0123456789");
  auto s = drv_->OpenStream(ctx_, "f.bin", 4);
  ASSERT_TRUE(s) << s.error().String();
  EXPECT_EQ((*s)->Name(), "f.bin");
  // Size is that of the whole object, 10, and not of the 6 bytes left after offset 4.
  EXPECT_EQ((*s)->Size().value_or(0), 10u);
  kxio::Buffer rest;
  ASSERT_FALSE(kxio::Copy(rest, **s).err);
  EXPECT_EQ(rest.String(), "456789");

  // One error has to match two sentinels: the streamer's own and the API's general one.
  auto missing = drv_->OpenStream(ctx_, "nope", 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(kxerr::Is(missing.error(), ErrStreamTargetNotExists)) << missing.error().String();
  EXPECT_TRUE(kxerr::Is(missing.error(), qxapi::ErrNotExist));
  EXPECT_TRUE(missing.error().Text().starts_with("failed to open stream to S3 object \"nope\": "));
  // Offset 11 lies past the end of 10 bytes; the message gives that limit in hexadecimal, 0xA.
  auto beyond = drv_->OpenStream(ctx_, "f.bin", 11);
  ASSERT_FALSE(beyond);
  EXPECT_NE(beyond.error().Text().find("final position is outside object (> 0xA)"), std::string_view::npos)
      << beyond.error().String();

  // curl sends no credentials, so a correct body shows that the URL alone grants the download. The
  // quotes keep the shell from splitting it at the ampersands of its query, and -g stops curl from
  // expanding brackets or braces in it.
  auto url = drv_->DownloadURL(ctx_, "f.bin", {true, "ignored"});
  ASSERT_TRUE(url) << url.error().String();
  EXPECT_EQ(Shell("curl -s -g '" + url->URL + "'"), "0123456789");

  EXPECT_FALSE(drv_->Remove(ctx_, "f.bin"));
  // value_or(true) turns a failed existence check into a test failure instead of letting it pass
  // for an absent object.
  EXPECT_FALSE(drv_->Client()->ObjectExists(kxctx::Context::Background(), "f.bin").value_or(true));
  EXPECT_FALSE(drv_->Remove(ctx_, "f.bin")) << "a missing object is no error";
  // Empty parts and the trailing delimiter vanish, and the two dots cancel the part before them:
  // a, ../b and c/ become b/c.
  EXPECT_EQ(drv_->Join({"a", "", "../b", "c/"}), "b/c");
  EXPECT_EQ(drv_->Delimiter(), "/");
}

// The part's length comes from its byte range: 15 MiB less 10 MiB is 5242880 bytes. It is part of
// what is signed, so the client has to send the returned Content-Length header with a body of that
// size.
TEST_F(S3DriverTest, APresignedPartCarriesItsSignedLength) {
  auto id = drv_->Client()->CreateMultipartUpload(kxctx::Context::Background(), "big");
  ASSERT_TRUE(id) << id.error().String();
  UploadInfo up{"big", *id, 12 << 20, {}};
  auto part = drv_->ChunkUploadURL(ctx_, {true, ""}, up, 3, 10 << 20, 15 << 20);
  ASSERT_TRUE(part) << part.error().String();
  EXPECT_EQ(part->Method, "PUT");
  ASSERT_EQ(part->Headers.count("Content-Length"), 1u);
  EXPECT_EQ(part->Headers.at("Content-Length"), std::vector<std::string>{"5242880"});
  kxfs::testing::TempDir dir;
  // The file holds exactly 5 MiB, so the Content-Length that curl derives from it equals the
  // signed one.
  kxfs::testing::WriteFile(dir / "part", std::string(5 << 20, 'p'));
  std::string status = Shell("curl -s -g -o /dev/null -w '%{http_code}' -X PUT --data-binary @" +
                             (dir / "part") + " '" + part->URL + "'");
  EXPECT_EQ(status, "200");
}

// Uploads and the stored checksums against the service: each test in a
// bucket of its own.
class S3UploadTest : public ::testing::Test {
 protected:
  // The bucket is created here because Driver does not ask for it in its options.
  void SetUp() override {
    ASSERT_EQ(s3_.Start(), "");
    ASSERT_EQ(s3_.CreateBucket(), "");
  }
  // Each call builds another driver on the same server and bucket, so a test can look at one
  // object through several checksum modes.
  std::shared_ptr<drvS3> Driver(cfg::S3ChecksumMode mode = cfg::S3ChecksumMode::ETag,
                                std::string upload_prefix = "") {
    auto o = OptionsFor(s3_.Endpoint(), mode, s3_.Bucket());
    o.s3.UploadKeyPrefix = std::move(upload_prefix);
    auto d = newS3Driver(std::move(o));
    EXPECT_TRUE(d) << d.error().String();
    return *d;
  }
  // Sends a part through the client instead of a presigned URL and returns its ETag, or an empty
  // text if the upload failed. Sending the same number again replaces the earlier part.
  std::string SendPart(drvS3& drv, const UploadInfo& up, int n, std::string_view body) {
    auto etag = drv.Client()->UploadPart(kxctx::Context::Background(), up.ItemName, up.UploadID, n, body);
    EXPECT_TRUE(etag) << etag.error().String();
    return etag.value_or("");
  }
  // Returns an empty text when the head request fails, after recording the failure.
  std::string ETagOf(drvS3& drv, const std::string& key) {
    auto head = drv.Client()->HeadObject(kxctx::Context::Background(), key);
    EXPECT_TRUE(head) << head.error().String();
    return head ? head->etag : "";
  }

  S3TestServer s3_;
  kxctx::Context ctx_;
};

// Indexes one stored object under all three checksum modes. The ETag mode reports its value under
// the origin SourceHash, since an ETag is not a SHA-256 of the content; only the computed mode
// reports Content/SHA256 here.
TEST_F(S3UploadTest, IndexByTheServiceChecksums) {
  auto drv = Driver();
  // The put sends the content's SHA-256; a service that keeps none gives
  // none back, and the storage's checksum mode must not make one up.
  ASSERT_TRUE(drv->Client()->PutObject(kxctx::Context::Background(), {.key = "k", .body = "hello"}));
  const std::string etag = ETagOf(*drv, "k");
  ASSERT_FALSE(etag.empty());
  struct Case {
    const char* name;
    cfg::S3ChecksumMode mode;
    std::string origin, value, err;
  };
  const Case cases[] = {
      {"etag: the bytes of the text as given", cfg::S3ChecksumMode::ETag, "SourceHash",
       datactl::shared::s3c::HexOf(etag), ""},
      {"no stored sha256", cfg::S3ChecksumMode::StorageSHA256, "", "",
       "failed to use object SHA256 checksum from S3: object has no SHA256 sum"},
      {"computed sha256", cfg::S3ChecksumMode::ComputeSHA256, "Content/SHA256",
       "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh writer starting at 0 of 0, so the 5 of 5 checked below was reported
    // by this Index call alone.
    auto progress = kxio::NewProgressWriter(0, 0);
    indexResult res = Driver(c.mode)->Index(ctx_, progress, Request("k"), "");
    if (!c.err.empty()) {
      EXPECT_EQ(res.Err.Text(), c.err);
      continue;
    }
    ASSERT_FALSE(res.Err) << res.Err.String();
    EXPECT_EQ(res.Data.hash_origin, c.origin);
    EXPECT_EQ(res.Data.hash_value.String(), c.value);
    EXPECT_EQ(res.Meta.size_bytes.Value(), 5u);
    EXPECT_EQ(progress->Progress().TotalSize, 5);
    EXPECT_EQ(progress->Progress().BytesWritten, 5);
  }
  // Both modes that rely on the object's metadata must report a missing object as ErrItemNotFound
  // and keep the S3 cause recognisable beneath it.
  for (auto mode : {cfg::S3ChecksumMode::ETag, cfg::S3ChecksumMode::StorageSHA256}) {
    indexResult res = Driver(mode)->Index(ctx_, kxio::NewProgressWriter(0, 0), Request("nope"), "");
    EXPECT_TRUE(kxerr::Is(res.Err, shared::ErrItemNotFound)) << res.Err.String();
    EXPECT_TRUE(kxs3::IsNotFound(res.Err)) << res.Err.String();
  }
}

// A service that keeps the SHA-256 of a put gives it back on a head
// request; the gateway of the tests keeps none, so this one case is the
// stub's.
TEST(S3StoredChecksumTest, AStoredSHA256IsDecoded) {
  StubS3 stub;
  stub.SetObject("k", "hello",
                 {.etag = "\"abc\"",
                  .sha256 = "LPJNul+wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ=",
                  .last_modified = "Thu, 17 Dec 2026 10:20:30 GMT"});
  auto d = newS3Driver(OptionsFor(stub.Endpoint(), cfg::S3ChecksumMode::StorageSHA256));
  ASSERT_TRUE(d) << d.error().String();
  auto progress = kxio::NewProgressWriter(0, 0);
  indexResult res = (*d)->Index(kxctx::Context(), progress, Request("k"), "");
  ASSERT_FALSE(res.Err) << res.Err.String();
  EXPECT_EQ(res.Data.hash_origin, "Content/SHA256");
  EXPECT_EQ(res.Data.hash_value.String(), "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_EQ(progress->Progress().BytesWritten, 5) << "the whole size at once";
}

// Follows one upload from its start through a resume, a refused completion, a corrected part and a
// repeated completion. Each step relies on the bucket state left by the one before.
TEST_F(S3UploadTest, NewResumedAndFinalisedUploads) {
  auto drv = Driver(cfg::S3ChecksumMode::ETag, "incoming");
  // Every part but the last holds at least 5 MiB, or the service refuses
  // the completion.
  const std::string first(5 << 20, 'a');
  const uint64_t total = first.size() + 5;
  // Without a name the driver picks a free key below the upload prefix, and a new upload has no
  // finished chunks.
  auto fresh = drv->InitUpload(ctx_, "", "", total);
  ASSERT_TRUE(fresh) << fresh.error().String();
  EXPECT_TRUE(fresh->DoneChunks.empty());
  ASSERT_TRUE(fresh->ItemName.starts_with("incoming/")) << fresh->ItemName;
  // The prefix with its slash takes 9 characters, the three directory levels 12 and the name 64,
  // which makes 85.
  EXPECT_EQ(fresh->ItemName.size(), 9 + 12 + 64u) << "three directory levels and the name";

  // Part 2 goes first on purpose: the resumed upload must list the chunks by number, not by
  // arrival.
  const std::string e2 = SendPart(*drv, *fresh, 2, "5678");
  const std::string e1 = SendPart(*drv, *fresh, 1, first);
  auto resumed = drv->InitUpload(ctx_, fresh->ItemName, fresh->UploadID, total);
  ASSERT_TRUE(resumed) << resumed.error().String();
  EXPECT_EQ(resumed->UploadID, fresh->UploadID);
  EXPECT_EQ(resumed->DoneChunks, (std::vector<DoneChunk>{{e1, 1, first.size()}, {e2, 2, 4}}));

  // An id the bucket does not know is no error; the lookup by key then finds the unfinished upload
  // and returns its real id.
  auto other_id = drv->InitUpload(ctx_, fresh->ItemName, "unknown-id", total);
  ASSERT_TRUE(other_id) << other_id.error().String();
  EXPECT_EQ(other_id->UploadID, fresh->UploadID) << "the item's unfinished upload is resumed";

  // One byte is missing: the upload stays unfinished.
  auto progress = kxio::NewProgressWriter(0, 0);
  // The parts hold 5242880 and 4 bytes, 5242884 together, against a declared size of 5242885.
  kxerr::Error broken = drv->FinalizeUpload(ctx_, *resumed, progress);
  EXPECT_EQ(broken.Text(), "failed to finalize upload: broken upload: size sum for all chunks (" +
                               std::to_string(total - 1) + ") differs from the total object size (" +
                               std::to_string(total) + ")");
  EXPECT_EQ(progress->Progress().BytesWritten, static_cast<int64_t>(total - 1));
  EXPECT_FALSE(drv->Client()->ObjectExists(kxctx::Context::Background(), fresh->ItemName).value_or(true));
  auto still = drv->Client()->MultipartUploadExists(kxctx::Context::Background(), fresh->ItemName, fresh->UploadID);
  ASSERT_TRUE(still) << still.error().String();
  EXPECT_TRUE(still->has_value()) << "the parts stay in the bucket";

  // Part 2 is sent again with all five bytes and takes the place of the four-byte one, so the sum
  // now matches the size.
  SendPart(*drv, *fresh, 2, "56789");
  // The caller's chunks do not count: the bucket's do.
  UploadInfo stale = *resumed;
  stale.DoneChunks.clear();
  ASSERT_FALSE(drv->FinalizeUpload(ctx_, stale, progress));
  // The range starts two bytes before the end of the first part, so the answer shows both sides of
  // the seam: the last two letters a, then 56789.
  auto got = drv->Client()->GetObject(kxctx::Context::Background(), {.key = fresh->ItemName, .range = "bytes=5242878-"});
  ASSERT_TRUE(got) << got.error().String();
  EXPECT_EQ(got->body, "aa56789");
  // The state may be null because the S3 driver does not use it; the result is read from the
  // finished object.
  auto result = drv->GetUploadResult(ctx_, nullptr, *resumed, progress);
  ASSERT_TRUE(result) << result.error().String();
  EXPECT_EQ(result->Hash, datactl::shared::s3c::HexOf(ETagOf(*drv, fresh->ItemName)));
  EXPECT_EQ(result->Size, static_cast<int64_t>(total));

  // After completion the upload id is gone from the bucket, so this call succeeds only through the
  // check for the final object.
  EXPECT_FALSE(drv->FinalizeUpload(ctx_, *resumed, progress)) << "done before: the object exists";
  // Here neither the upload nor an object under its key exists, which is the one not-found case
  // that must fail.
  UploadInfo lost{"never/uploaded", "up-999", 3, {}};
  EXPECT_EQ(drv->FinalizeUpload(ctx_, lost, progress).Text(),
            "failed to finalize upload: multipart upload not found in S3, nor do the final object. "
            "The upload is broken");
}

// A service that keeps no SHA-256 cannot vouch for an upload's content:
// in that mode the upload fails rather than taking a checksum it never got.
TEST_F(S3UploadTest, AnUploadWithoutAStoredChecksumIsNotVouchedFor) {
  auto drv = Driver(cfg::S3ChecksumMode::StorageSHA256);
  auto up = drv->InitUpload(ctx_, "x", "", 3);
  ASSERT_TRUE(up) << up.error().String();
  SendPart(*drv, *up, 1, "abc");
  auto progress = kxio::NewProgressWriter(0, 0);
  ASSERT_FALSE(drv->FinalizeUpload(ctx_, *up, progress));
  auto result = drv->GetUploadResult(ctx_, nullptr, *up, progress);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "failed to use object SHA256 checksum from S3: object has no SHA256 sum");
}

// The search for a free key runs only when no name is given. A given name goes straight to the
// lookup of uploads, so an object already stored under it does not stop a new upload from
// starting.
TEST_F(S3UploadTest, AGivenNameIsKeptEvenOverAnObject) {
  auto drv = Driver();
  ASSERT_TRUE(drv->Client()->PutObject(kxctx::Context::Background(), {.key = "mine", .body = "old"}));
  auto up = drv->InitUpload(ctx_, "mine", "", 3);
  ASSERT_TRUE(up) << up.error().String();
  EXPECT_EQ(up->ItemName, "mine");
  EXPECT_FALSE(up->UploadID.empty());
}

}  // namespace
}  // namespace orvane::datactl::storagectl
