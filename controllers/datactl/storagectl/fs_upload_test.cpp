/*
 * Runs the upload half of the file-system driver and its in-memory store against a temporary
 * directory. An upload starts with InitUpload, which makes the file at full size. writeUploadPart
 * then puts bytes at their offsets, and AddDoneChunk records each part separately. FinalizeUpload
 * drops the record and checks the size, after which GetUploadResult hashes the file from the
 * UploadInfo it is given. The driver tests call writeUploadPart directly, so the admission rules
 * of BeginPart and EndPart are tested on a bare uploadStore.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>

#include "controllers/datactl/storagectl/fs_driver.h"
#include "controllers/datactl/storagectl/urls.h"
#include "util/kxfs/kxfs.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxio/kxio.h"

namespace orvane::datactl::storagectl {
namespace {

using kxfs::testing::ReadFile;
using kxfs::testing::TempDir;
using kxfs::testing::WriteFile;

// A failed stat gives 0, which matches none of the expected modes, so a missing file fails the
// comparison. The mask drops the file type bits that st_mode also carries.
uint32_t uploadedPermissions(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class FSUploadTest : public ::testing::Test {
 protected:
  std::string at(std::string_view rel) const { return tmp_ / rel; }

  // The prefix matters only for names the driver makes up itself; a name given by the caller is
  // used as it stands. Without initURLSigner, ChunkUploadURL fails with "URL signer is not ready".
  std::shared_ptr<drvFS> Driver(bool remote = false, std::string prefix = "") {
    FsDriverOptions o;
    o.storage_id = "main";
    o.fs.RootPath = tmp_.Path();
    o.fs.UseHardlinks.value = "auto";
    o.fs.AllowRemoteAccess = remote;
    o.fs.UploadKeyPrefix = std::move(prefix);
    o.fs.PresignedURLExpireIn = std::chrono::hours(1);
    o.fs.InternalHTTPPort = "9090";
    auto d = newFSDriver(std::move(o));
    EXPECT_TRUE(d);
    (*d)->initURLSigner();
    return *d;
  }

  // GoogleTest builds a new fixture for each test, so no files carry over between them.
  TempDir tmp_;
  kxctx::Context ctx_;
};

TEST_F(FSUploadTest, NewUploadGetsAFreshNameAndAPreallocatedPrivateFile) {
  auto drv = Driver(false, "uploads");
  auto info = drv->InitUpload(ctx_, "", "", 1000);
  ASSERT_TRUE(info) << info.error().String();
  // The text form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(info->UploadID.size(), 36u);
  EXPECT_EQ(info->TotalSize, 1000u);
  EXPECT_TRUE(info->DoneChunks.empty());
  // uploads/abc/def/ghi/<64 characters>
  ASSERT_TRUE(info->ItemName.starts_with("uploads/")) << info->ItemName;
  std::string name = info->ItemName.substr(8);
  // Three directories of three characters and a slash each, then the 64-character name: 76 in all.
  ASSERT_EQ(name.size(), 3 * 4 + 64u) << name;
  // The directories repeat the first nine characters of the name: a name starting "abcdefghi" lies
  // in abc/def/ghi/. Offset 12 is where the name itself begins.
  EXPECT_EQ(name.substr(0, 12), name.substr(12, 3) + "/" + name.substr(15, 3) + "/" +
                                    name.substr(18, 3) + "/");
  std::string path = at(info->ItemName);
  // Only the byte at offset 999 was written; the gap before it reads back as zeros.
  EXPECT_EQ(ReadFile(path), std::string(1000, '\0'));
  EXPECT_EQ(uploadedPermissions(path), 0600u);
  EXPECT_EQ(uploadedPermissions(kxfs::Dir(path)), 0750u);
  EXPECT_EQ(uploadedPermissions(at("uploads")), 0750u);

  // Size 0 must skip the seek to size - 1, which would be offset -1; creating the file is enough.
  auto empty = drv->InitUpload(ctx_, "empty.bin", "", 0);
  ASSERT_TRUE(empty) << empty.error().String();
  EXPECT_EQ(empty->ItemName, "empty.bin");
  EXPECT_EQ(ReadFile(at("empty.bin")), "");
}

TEST_F(FSUploadTest, PartsResumeAndResult) {
  auto drv = Driver();
  auto info = drv->InitUpload(ctx_, "d/blob.bin", "", 12);
  ASSERT_TRUE(info) << info.error().String();

  // Parts in any order, the last one from a longer body.
  kxio::StringReader p2("EFGHxxxx");
  // The range 4-8 limits the copy to four bytes, so "xxxx" never reaches the space of part 3.
  auto n = drv->writeUploadPart(info->ItemName, p2, 4, 8);
  ASSERT_TRUE(n) << n.error().String();
  EXPECT_EQ(*n, 4);
  // An error converts to true, so ASSERT_FALSE means that the call succeeded.
  ASSERT_FALSE(drv->Uploads().AddDoneChunk(ctx_, info->UploadID, "2", 4));
  kxio::StringReader p1("ABCD");
  ASSERT_TRUE(drv->writeUploadPart(info->ItemName, p1, 0, 4));
  ASSERT_FALSE(drv->Uploads().AddDoneChunk(ctx_, info->UploadID, "1", 4));
  // A repeated ID returns before the size is looked at: 99 is dropped and DoneSize stays 4 + 4 =
  // 8.
  ASSERT_FALSE(drv->Uploads().AddDoneChunk(ctx_, info->UploadID, "1", 99)) << "counted once";

  // A known identifier returns its record before the file is created; opening it with O_TRUNC
  // again would wipe the parts already written.
  auto resumed = drv->InitUpload(ctx_, info->ItemName, info->UploadID, 12);
  ASSERT_TRUE(resumed) << resumed.error().String();
  // Parts stay in the order they were recorded, not in the order of their numbers.
  EXPECT_EQ(resumed->DoneChunks, (std::vector<DoneChunk>{{"2", 2, 4}, {"1", 1, 4}}));
  EXPECT_EQ(resumed->DoneSize(), 8u);
  EXPECT_EQ(ReadFile(at("d/blob.bin")), std::string("ABCDEFGH") + std::string(4, '\0'))
      << "a known upload's file is not touched";

  kxio::StringReader p3("IJKL");
  // An end of 0 means no limit: the body is copied from offset 8 until it runs out.
  ASSERT_TRUE(drv->writeUploadPart(info->ItemName, p3, 8, 0));
  ASSERT_FALSE(drv->Uploads().AddDoneChunk(ctx_, info->UploadID, "3", 4));
  auto progress = kxio::NewProgressWriter(0, 0);
  // resumed is a copy from before part 3 was recorded. That does no harm, as finalising compares
  // the file's size with TotalSize and does not look at DoneChunks.
  ASSERT_FALSE(drv->FinalizeUpload(ctx_, *resumed, progress));
  EXPECT_FALSE(drv->Uploads().LoadUploadInfo(ctx_, "", info->UploadID).second) << "forgotten";
  auto result = drv->GetUploadResult(ctx_, nullptr, *resumed, progress);
  ASSERT_TRUE(result) << result.error().String();
  EXPECT_EQ(result->Hash, "922429ccdb7045d11143e2e3982a11afc11b537bf259d88d2425fa8806e86e78");
  EXPECT_EQ(result->HashOrigin, "Content/SHA256");
  EXPECT_EQ(result->Size, 12);
  // FinalizeUpload leaves the progress writer alone, so these 12 bytes come from the hashing in
  // GetUploadResult.
  EXPECT_EQ(progress->Progress().BytesWritten, 12);
}

TEST_F(FSUploadTest, AnUploadTheStoreForgotStartsAgainEmpty) {
  auto drv = Driver();
  // Longer than the new size of 4, so the old text would show if the file were not truncated
  // first.
  WriteFile(at("blob.bin"), "old parts of an upload before a restart");
  auto info = drv->InitUpload(ctx_, "blob.bin", "id-from-before", 4);
  ASSERT_TRUE(info) << info.error().String();
  EXPECT_EQ(info->UploadID, "id-from-before");
  EXPECT_TRUE(info->DoneChunks.empty());
  EXPECT_EQ(ReadFile(at("blob.bin")), std::string(4, '\0'));
}

TEST_F(FSUploadTest, StoreRecordsPartsOnceAndRefusesUnknownUploads) {
  uploadStore store;
  EXPECT_EQ(store.AddDoneChunk(ctx_, "x", "1", 1).Text(), "upload with id=\"x\" not found");
  auto [fresh, known] = store.InitUpload(ctx_, "item", "u", 10);
  EXPECT_FALSE(known);
  // The second "1" is a duplicate, so four calls leave three parts.
  for (const char* id : {"3", "1", "2", "1"}) ASSERT_FALSE(store.AddDoneChunk(ctx_, "u", id, 5));
  EXPECT_TRUE(store.AddDoneChunk(ctx_, "u", "first", 5)) << "not a part number";
  // The lookup goes by identifier alone; the item name may be empty.
  auto [info, found] = store.LoadUploadInfo(ctx_, "", "u");
  ASSERT_TRUE(found);
  std::vector<uint64_t> numbers;
  for (const auto& c : info.DoneChunks) numbers.push_back(c.Number);
  EXPECT_EQ(numbers, (std::vector<uint64_t>{3, 1, 2}));
  EXPECT_EQ(UploadInfo{}.DoneSize(), 0u);
}

// A part's address does not sign its range: the store admits only the range
// handed out for the part, and nothing once the upload is finalised or
// while a part is still being written into it.
TEST_F(FSUploadTest, StoreAdmitsOnlyHandedOutRangesUntilFinalized) {
  uploadStore store;
  store.InitUpload(ctx_, "item", "u", 12);
  store.AddPartRange("u", 1, 0, 5);
  store.AddPartRange("u", 3, 10, 12);
  // A range for an upload the store does not know is dropped, not kept for later.
  store.AddPartRange("unknown", 1, 0, 5);
  struct Case {
    const char* chunk;
    int64_t from, to;
    std::string err;  // "" admitted
  };
  // Both ends must equal the handed-out range, so a shorter part is refused too. 0-0 matters most:
  // writeUploadPart would take its end of 0 as no limit.
  const Case cases[] = {
      {"1", 0, 5, ""},
      {"3", 10, 12, ""},
      {"1", 0, 0, "range bytes=0-0 is not part 1 of upload \"u\" (bytes=0-5 of 12 bytes)"},
      {"1", 0, 4, "range bytes=0-4 is not part 1 of upload \"u\" (bytes=0-5 of 12 bytes)"},
      {"3", 10, 13, "range bytes=10-13 is not part 3 of upload \"u\" (bytes=10-12 of 12 bytes)"},
      {"1", -5, 0, "range bytes=-5-0 is not part 1 of upload \"u\" (bytes=0-5 of 12 bytes)"},
      {"2", 5, 10, "no address was handed out for part 2 of upload \"u\""},
      {"0", 0, 5, "chunk id \"0\" is not a part number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.chunk) + " " + std::to_string(c.from) + "-" + std::to_string(c.to));
    kxerr::Error err = store.BeginPart("u", c.chunk, c.from, c.to);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Text();
      // Each admitted part raises the upload's count of writers and needs its own EndPart, or the
      // finalising below would be refused. A refused part raises nothing.
      store.EndPart("u");
      continue;
    }
    EXPECT_TRUE(kxerr::Is(err, ErrPartRange));
    EXPECT_EQ(err.Text(), c.err + ": range does not match the part");
  }
  EXPECT_TRUE(kxerr::Is(store.BeginPart("unknown", "1", 0, 5), ErrUploadNotFound));

  ASSERT_FALSE(store.BeginPart("u", "1", 0, 5));
  // The refusal erases nothing, so the same call succeeds once the part has ended.
  EXPECT_EQ(store.FinalizeUpload(ctx_, UploadInfo{"item", "u", 12, {}}).Text(),
            "parts of upload \"u\" are still being written");
  store.EndPart("u");
  ASSERT_FALSE(store.FinalizeUpload(ctx_, UploadInfo{"item", "u", 12, {}}));
  // The upload is looked up before the range, so a finalised upload reports not found instead of a
  // range mismatch.
  EXPECT_TRUE(kxerr::Is(store.BeginPart("u", "1", 0, 5), ErrUploadNotFound));
}

// The blob describes the declared bytes: a file of another size is not
// finalised.
TEST_F(FSUploadTest, FinalizeChecksTheDeclaredSize) {
  auto drv = Driver();
  auto info = drv->InitUpload(ctx_, "d/sized.bin", "", 4);
  ASSERT_TRUE(info) << info.error().String();
  WriteFile(at("d/sized.bin"), "longer");
  kxerr::Error err = drv->FinalizeUpload(ctx_, *info, kxio::NewProgressWriter(0, 0));
  EXPECT_EQ(err.Text(), "uploaded file \"d/sized.bin\" has 6 bytes, the upload declared 4");
  // GetUploadResult checks the size by itself, after hashing. The progress writer may be null.
  auto result = drv->GetUploadResult(ctx_, nullptr, *info, nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "uploaded file \"d/sized.bin\" has 6 bytes, the upload declared 4");
}

TEST_F(FSUploadTest, ChunkAddressesByRemoteAccess) {
  // This upload is in no store: the address is still built, but no range is recorded for it.
  UploadInfo up{"d/blob x.bin", "u-1", 12 << 20, {}};
  struct Case {
    const char* name;
    bool remote, internal;
    std::string endpoint, prefix, err;
  };
  const Case cases[] = {
      {"no remote access, outside use", false, false, "https://e.example", "",
       "remote access is not allowed"},
      {"no remote access, internal use", false, true, "", "http://localhost:9090/api/storage/main/upload/d/blob%20x.bin?", ""},
      {"remote access without an endpoint", true, false, "", "", "endpoint host is not specified"},
      {"remote access at the caller's endpoint", true, false, "https://e.example:8443",
       "https://e.example:8443/api/storage/main/upload/d/blob%20x.bin?", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto drv = Driver(c.remote);
    // The range is 5 MiB to 10 MiB, 5242880 to 10485760, and its end is exclusive.
    auto u = drv->ChunkUploadURL(ctx_, {c.internal, c.endpoint}, up, 2, 5 << 20, 10 << 20);
    if (!c.err.empty()) {
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(u) << u.error().String();
    EXPECT_EQ(u->Method, "PUT");
    EXPECT_TRUE(u->Headers.empty());
    ASSERT_TRUE(u->URL.starts_with(c.prefix)) << u->URL;
    auto q = parseQuery(u->URL.substr(c.prefix.size()));
    ASSERT_TRUE(q);
    std::map<std::string, std::string> got(q->begin(), q->end());
    EXPECT_EQ(got["range"], "bytes=5242880-10485760");
    EXPECT_EQ(got["chunk-id"], "2");
    EXPECT_EQ(got["upload-id"], "u-1");
    EXPECT_EQ(got["X-Amz-SignedHeaders"], "host");
    EXPECT_FALSE(got["X-Amz-Signature"].empty());
    // The order is read from the parsed pairs, since the map above sorts its keys anyway.
    std::vector<std::string> keys;
    for (const auto& kv : *q) keys.push_back(kv.first);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << u->URL;
  }
}

TEST_F(FSUploadTest, NamesOutsideTheRootAreNotUploadFiles) {
  TempDir other;
  WriteFile(other / "victim", "victim");
  auto drv = Driver();
  // Climbs out of the storage's root and down into the other temporary directory, which works when
  // both have the same parent.
  std::string rel = "../" + kxfs::Base(other.Path()) + "/victim";
  auto init = drv->InitUpload(ctx_, rel, "", 3);
  ASSERT_FALSE(init);
  EXPECT_TRUE(kxerr::Is(init.error(), kxfs::ErrNotExist)) << init.error().String();
  // The size of 6 is that of "victim", so a size mismatch cannot be what refuses it.
  auto result = drv->GetUploadResult(ctx_, nullptr, UploadInfo{rel, "u", 6, {}}, nullptr);
  ASSERT_FALSE(result);
  EXPECT_TRUE(kxerr::Is(result.error(), kxfs::ErrNotExist)) << result.error().String();
  kxio::StringReader body("XXX");
  EXPECT_FALSE(drv->writeUploadPart(rel, body, 0, 0));
  EXPECT_EQ(ReadFile(other / "victim"), "victim");

  // A plain name inside the root resolves to a path, so the failure comes from the stat instead.
  auto missing = drv->GetUploadResult(ctx_, nullptr, UploadInfo{"nope", "u", 6, {}}, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("failed to stat ")) << missing.error().String();
}

}  // namespace
}  // namespace orvane::datactl::storagectl
