/*
 * Exercises the file-system driver against real files: the fixture makes a temporary directory
 * with a storage root and one file beside it, builds a driver over that root, and each test then
 * compares what the driver reports with what the disk shows. The disk is read and prepared
 * directly, past the driver, so a wrong report cannot hide behind the driver's own view. Tests
 * that need a particular file system mount one for themselves and skip themselves when it cannot
 * be mounted. Names leading out of the root come back in several tests, since each operation has
 * to treat them as missing items.
 */
#include "controllers/datactl/storagectl/fs_driver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

#include "controllers/datactl/shared/names.h"
#include "controllers/datactl/storagectl/hashing.h"
#include "qxapi/qxapi/errors.h"
#include "util/kxfs/kxfs.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxio/kxio.h"

namespace orvane::datactl::storagectl {
namespace {

using kxfs::testing::ReadFile;
using kxfs::testing::TempDir;
using kxfs::testing::WriteFile;

// The digest expected for the five bytes "hello". Some cases also hand it in as a given hash,
// where the driver reports it back without computing it.
constexpr const char* kHelloSHA256 = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

// A failed stat gives 0, which matches none of the modes expected below, so a missing file fails
// the check. The mask leaves out the file type, so a directory compares as plainly as a file.
uint32_t permissionBits(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}
// Two paths with the same inode number on one file system are hard links of one file. Two failed
// stats would also compare equal (0 and 0), so check that the files exist before relying on
// equality.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// A storage "main" rooted at <tmp>/root, beside which <tmp>/outside.txt lies
// where no item name may reach it.
class FSDriverTest : public ::testing::Test {
 protected:
  // An error object tests true when it holds a failure, so ASSERT_FALSE around such a call means
  // that it must succeed. The outside file really exists, so that a test reaching for it proves
  // containment and not mere absence.
  void SetUp() override {
    ASSERT_FALSE(kxfs::MkdirAll(root(), 0755));
    WriteFile(tmp_ / "outside.txt", "outside");
  }
  std::string root() const { return tmp_ / "root"; }
  // Plain concatenation without cleaning: this is the test's direct way to the disk and does not
  // go through the driver's view.
  std::string at(std::string_view rel) const { return root() + "/" + std::string(rel); }
  // An item with its parent directories.
  void Put(std::string_view rel, std::string_view content) const {
    ASSERT_FALSE(kxfs::MkdirAll(kxfs::Dir(at(rel)), 0755));
    WriteFile(at(rel), content);
  }

  // Every call makes a new driver with its own signing secret and upload store, while the files
  // below the root stay as they are. tune runs after the defaults, so it can replace any of them,
  // the root included.
  std::shared_ptr<drvFS> Driver(std::function<void(FsDriverOptions&)> tune = {}) {
    FsDriverOptions o;
    o.storage_id = "main";
    o.fs.RootPath = root();
    // With "auto" an archived item may become a hard link of its source; tests that need a real
    // copy set "never".
    o.fs.UseHardlinks.value = "auto";
    o.fs.PresignedURLExpireIn = std::chrono::hours(1);
    o.fs.InternalHTTPPort = "8080";
    if (tune) tune(o);
    auto d = newFSDriver(std::move(o));
    EXPECT_TRUE(d) << d.error().String();
    (*d)->initURLSigner();
    return *d;
  }

  // An empty hash makes Index compute one from the content; a filled one is taken over unread.
  static kinds::BlobIndexV1 Request(std::string path, kinds::Hash hash = {}) {
    kinds::BlobIndexV1 r;
    r.path = std::move(path);
    r.hash = std::move(hash);
    return r;
  }

  // Where the working directory's output lies and where it is archived.
  static constexpr const char* kOutput = "workdirs/wd/out.bin";
  // None of the parent directories exists beforehand, so Index has to create all three on the way
  // to the blob.
  static constexpr const char* kBlob = "archive/a/b/blob.bin";
  // A working directory's output saved into the archive of a storage rooted
  // at dir: the blob is a file of its own (a clone where shared says the
  // file system shares extents, a copy else) with the output's bytes, size
  // and hash, and a later command's writes to the output never reach it.
  void CheckSavedOutput(const std::string& dir, bool shared);

  // GoogleTest builds a new fixture object for each test, so no files carry over from one test to
  // the next.
  TempDir tmp_;
  kxctx::Context ctx_;
};

// An empty destination means indexing in place: the item keeps its path and nothing is archived.
TEST_F(FSDriverTest, IndexWithoutDestination) {
  Put("hello.txt", "hello");
  auto drv = Driver();
  struct Case {
    const char* name;
    kinds::Hash hash;
    std::string origin, value;
  };
  // The second hash is far too short for an MD5 digest (4 hex digits instead of 32), so it can
  // only come back if Index neither checks nor recomputes it.
  const Case cases[] = {
      {"no hash: the content is hashed", {}, "Content/SHA256", kHelloSHA256},
      {"a given hash is trusted as it is", kinds::Hash(kinds::HashAlgorithm("md5"), "00ff"),
       "SourceHash", "00ff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The writer starts with a total of 0, so the totals checked below must have been set by Index
    // itself.
    auto progress = kxio::NewProgressWriter(0, 0);
    indexResult res = drv->Index(ctx_, progress, Request("hello.txt", c.hash), "");
    ASSERT_FALSE(res.Err) << res.Err.String();
    EXPECT_EQ(res.Data.hash_origin, c.origin);
    EXPECT_EQ(res.Data.hash_value.String(), c.value);
    EXPECT_EQ(res.Meta.path, "hello.txt");
    EXPECT_EQ(res.Meta.size_bytes.Value(), 5u);
    EXPECT_EQ(res.Meta.extension, ".txt");
    // Checked for both cases: progress has to end at 5 of 5 even where the given hash makes
    // hashing unnecessary.
    EXPECT_EQ(progress->Progress().TotalSize, 5);
    EXPECT_EQ(progress->Progress().BytesWritten, 5);
  }
}

TEST_F(FSDriverTest, IndexOfAMissingOrOutsideFileIsItemNotFound) {
  auto drv = Driver();
  // The first name does not exist at all; the other two climb to a file that does, once relatively
  // and once from a leading slash. All three must look the same to the caller.
  for (const char* path : {"nope.txt", "../outside.txt", "/../../outside.txt"}) {
    SCOPED_TRACE(path);
    auto progress = kxio::NewProgressWriter(0, 0);
    indexResult res = drv->Index(ctx_, progress, Request(path), "");
    // One error has to answer to both sentinels: the item-level one for callers and the
    // file-system cause beneath it. Wrapping that drops either breaks a caller's kxerr::Is.
    EXPECT_TRUE(kxerr::Is(res.Err, shared::ErrItemNotFound)) << res.Err.String();
    EXPECT_TRUE(kxerr::Is(res.Err, kxfs::ErrNotExist)) << res.Err.String();
    // The failure must come before any size is announced, or a progress display would wait for
    // bytes that never arrive.
    EXPECT_EQ(progress->Progress().TotalSize, 0);
  }
  auto progress = kxio::NewProgressWriter(0, 0);
  Put("in.txt", "data");
  // Here the source is good and only the destination climbs out, so the refusal must come from the
  // writing side.
  indexResult res = drv->Index(ctx_, progress, Request("in.txt"), "../stolen.txt");
  EXPECT_TRUE(kxerr::Is(res.Err, kxfs::ErrNotExist)) << res.Err.String();
  // If the existence check itself fails, value_or(true) turns that into a test failure instead of
  // a silent pass.
  EXPECT_FALSE(kxfs::Exists(tmp_ / "stolen.txt").value_or(true)) << "nothing is written outside";
}

TEST_F(FSDriverTest, IndexArchivesByLinkOrCopyByHardlinkMode) {
  struct Case {
    const char* name;
    const char* mode;
    kinds::Hash hash;
    bool linked;
  };
  // The mode and the presence of a hash vary independently: the hash decides whether content must
  // be read for hashing, the mode alone decides between link and copy.
  const Case cases[] = {
      {"auto links on one file system", "auto", {}, true},
      {"force links too", "force", {}, true},
      {"auto links a trusted hash without reading", "auto",
       kinds::Hash(kinds::HashAlgorithm("sha256"), kHelloSHA256), true},
      {"never copies", "never", {}, false},
      {"never copies a trusted hash too", "never",
       kinds::Hash(kinds::HashAlgorithm("sha256"), kHelloSHA256), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put("src/hello.tar.gz", "hello");
    auto drv = Driver([&](FsDriverOptions& o) { o.fs.UseHardlinks.value = c.mode; });
    auto progress = kxio::NewProgressWriter(0, 0);
    indexResult res =
        drv->Index(ctx_, progress, Request("src/hello.tar.gz", c.hash), "archive/a/b/blob.tar.gz");
    ASSERT_FALSE(res.Err) << res.Err.String();
    EXPECT_EQ(res.Data.hash_value.String(), kHelloSHA256);
    EXPECT_EQ(res.Meta.path, "archive/a/b/blob.tar.gz");
    EXPECT_EQ(res.Meta.extension, ".tar.gz");
    EXPECT_EQ(progress->Progress().BytesWritten, 5);
    std::string dst = at("archive/a/b/blob.tar.gz");
    EXPECT_EQ(ReadFile(dst), "hello");
    // Comparing the two truth values checks both directions: a link where one is expected, and a
    // separate inode where a copy is.
    EXPECT_EQ(inodeOf(dst) == inodeOf(at("src/hello.tar.gz")), c.linked);
    EXPECT_EQ(permissionBits(at("archive/a")), 0750u);
    // A hard link shares its inode with the source and so keeps the source's mode; only a copy has
    // a mode of its own to check.
    if (!c.linked) {
      EXPECT_EQ(permissionBits(dst), 0600u);
    }
    // The archive is cleared so that each case starts without a destination; replacing an existing
    // one has its own test.
    ASSERT_FALSE(kxfs::RemoveAll(at("archive")));
  }
}

// A sparse file of 256 MiB with a few blocks of data (what `truncate` and
// a seek make) is copied into the archive with its holes, through our
// buffer where it is hashed and in the kernel where its hash is trusted:
// the copy takes about the source's blocks on the disk, not its length,
// and reads the same.
TEST_F(FSDriverTest, IndexCopyOfASparseFileKeepsItsHoles) {
  constexpr off_t kLength = off_t{256} << 20;
  const std::string src = at("sparse.bin");
  // Two small pieces of data, at offset 0 and at 134217728 (half of 256 MiB), with holes between
  // and after them. The trailing hole matters too: a copy that stops after the last data would
  // come out too short.
  kxfs::testing::WriteSparse(src, kLength, {{0, "head"}, {kLength / 2, "middle"}});
  struct Case {
    const char* name;
    kinds::Hash hash;
  };
  const Case cases[] = {
      {"hashed", {}},
      // The hash is the request's word: any will do.
      {"a trusted hash", kinds::Hash(kinds::HashAlgorithm("sha256"), kHelloSHA256)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A hard link would share the source's blocks and pass the disk-usage check without any
    // copying, so links are turned off.
    auto drv = Driver([&](FsDriverOptions& o) { o.fs.UseHardlinks.value = "never"; });
    auto progress = kxio::NewProgressWriter(0, 0);
    indexResult res = drv->Index(ctx_, progress, Request("sparse.bin", c.hash), "archive/sparse");
    ASSERT_FALSE(res.Err) << res.Err.String();
    // Progress counts the logical length, holes included, so it reaches 268435456 bytes although
    // only a few blocks hold data.
    EXPECT_EQ(progress->Progress().BytesWritten, kLength);
    const std::string dst = at("archive/sparse");
    struct stat st {};
    ASSERT_EQ(::stat(dst.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kLength);
    // The 64 KiB of slack allows for differences in how the file system allocates blocks, and is
    // tiny beside the 256 MiB a filled-out copy would take.
    EXPECT_LE(kxfs::testing::DiskBytes(dst), kxfs::testing::DiskBytes(src) + (64 << 10))
        << "the copy wrote the holes out";
    char buf[6] = {};
    int fd = ::open(dst.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pread(fd, buf, 4, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "head");
    EXPECT_EQ(::pread(fd, buf, 6, kLength / 2), 6);
    EXPECT_EQ(std::string(buf, 6), "middle");
    ::close(fd);
    ASSERT_FALSE(kxfs::RemoveAll(at("archive")));
  }
}

TEST_F(FSDriverTest, IndexReplacesAnExistingDestinationWholly) {
  Put("src.txt", "hello");
  Put("other.txt", "another item, longer than the source");
  // The destination is a hard link of another item: a copy must not write
  // into it, and its longer tail must not survive.
  ASSERT_FALSE(kxfs::MkdirAll(at("archive"), 0750));
  ASSERT_FALSE(kxfs::Link(at("other.txt"), at("archive/blob")));
  // The order matters. "never" meets a blob that is still a link of other.txt; "auto" then meets
  // the separate copy left by the first round and must put a link in its place, although link(2)
  // refuses an existing target.
  for (const char* mode : {"never", "auto"}) {
    SCOPED_TRACE(mode);
    auto drv = Driver([&](FsDriverOptions& o) { o.fs.UseHardlinks.value = mode; });
    indexResult res = drv->Index(ctx_, kxio::NewProgressWriter(0, 0), Request("src.txt"), "archive/blob");
    ASSERT_FALSE(res.Err) << res.Err.String();
    EXPECT_EQ(ReadFile(at("archive/blob")), "hello");
    // Unchanged content here shows that the destination's name was given a new file instead of the
    // old inode being opened and overwritten.
    EXPECT_EQ(ReadFile(at("other.txt")), "another item, longer than the source");
  }
  auto entries = kxfs::ReadDir(at("archive"));
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u) << "no temporary file is left behind";
}

// A link in the storage to a directory elsewhere (here on another file
// system) leads out of the storage: an index neither reads nor writes
// through it.
TEST_F(FSDriverTest, IndexGoesThroughNoLinkOutOfTheStorage) {
  TempDir other;
  ASSERT_FALSE(kxfs::Symlink(other.Path(), at("elsewhere")));
  WriteFile(other / "outside.txt", "outside");
  Put("src.txt", "hello");
  for (const char* mode : {"force", "never"}) {
    SCOPED_TRACE(mode);
    auto drv = Driver([&](FsDriverOptions& o) { o.fs.UseHardlinks.value = mode; });
    // The destination lies below the symbolic link and its parent x does not exist, so following
    // the link would leave a new directory in the other tree, which is looked for after the loop.
    indexResult res = drv->Index(ctx_, kxio::NewProgressWriter(0, 0), Request("src.txt"), "elsewhere/x/blob");
    EXPECT_TRUE(kxerr::Is(res.Err, kxfs::ErrNotExist)) << res.Err.String();
    // The same link on the reading side: the target file exists, yet for the storage it must be a
    // missing item.
    res = drv->Index(ctx_, kxio::NewProgressWriter(0, 0), Request("elsewhere/outside.txt"), "archive/outside");
    EXPECT_TRUE(kxerr::Is(res.Err, shared::ErrItemNotFound)) << res.Err.String();
  }
  EXPECT_FALSE(*kxfs::Exists(other / "x"));
  EXPECT_FALSE(*kxfs::Exists(at("archive/outside")));
}

// A file system of the test's own, mounted at dir/mnt and unmounted at the
// end whatever happened: "xfs" (with extents that files may share,
// reflink=1) or "ext4" on a loop device, or "tmpfs".
class ScratchMount {
 public:
  // The constructor reports failure through Mounted() and Why() so that a test can skip where
  // mounting is impossible. The directory must outlive this object, since it holds the image, the
  // log and the mount point.
  ScratchMount(const std::string& kind, const std::string& dir) : at_(dir + "/mnt") {
    if (::geteuid() != 0) {
      why_ = "mounting needs root";
      return;
    }
    const std::string log = dir + "/mount.log";
    std::string make = "mount -t tmpfs -o size=64m tmpfs " + at_;
    if (kind != "tmpfs") {
      const std::string image = dir + "/fs.img";
      // truncate makes the image sparse, so its nominal size takes up hardly any disk space until
      // the file system inside is written to.
      make = kind == "xfs" ? "truncate -s 512M " + image + " && mkfs.xfs -q -f -m reflink=1 "
                           : "truncate -s 64M " + image + " && mkfs.ext4 -q -F ";
      make += image + " && mount -o loop " + image + " " + at_;
    }
    // The mount point must exist before the command runs, and a failure to create it skips the
    // command. The parentheses make the redirection cover the whole chain, so the log holds the
    // output of whichever step failed.
    if (kxfs::MkdirAll(at_, 0755) ||
        std::system(("(" + make + ") >" + log + " 2>&1").c_str()) != 0) {
      why_ = "cannot mount " + kind + " (mkfs.xfs, loop devices): " + ReadFile(log);
      return;
    }
    mounted_ = true;
  }
  ~ScratchMount() {
    // A plain unmount fails while something still uses the mount. The lazy detach then takes it
    // out of the directory tree at once, so that the later clean-up of the temporary directory
    // does not descend into it.
    if (mounted_ && ::umount2(at_.c_str(), 0) != 0) (void)::umount2(at_.c_str(), MNT_DETACH);
  }
  // A copy would unmount the same path a second time from its destructor.
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }
  const std::string& Path() const { return at_; }

 private:
  std::string at_, why_;
  bool mounted_ = false;
};

// The file's data extents, and how many of them it shares with another file.
struct Extents {
  int all = 0, shared = 0;
};
// Asks the kernel for the file's extent map. When the file cannot be opened or the file system
// does not support the request, both counts stay 0, so a caller expecting shared extents must also
// check that there are any.
Extents extentsOf(const std::string& path) {
  Extents out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  constexpr int kMax = 256;
  // The ioctl expects the header and the extent array in one block of memory. The vector zeroes
  // it, which sets the start offset to 0 and clears the reserved fields. At most 256 extents are
  // reported; any beyond that go uncounted.
  std::vector<char> buf(sizeof(struct fiemap) + kMax * sizeof(struct fiemap_extent));
  auto* map = reinterpret_cast<struct fiemap*>(buf.data());
  map->fm_length = FIEMAP_MAX_OFFSET;
  // Flushes the file first, since data still waiting in the page cache may not have its final
  // extents yet.
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = kMax;
  if (::ioctl(fd, FS_IOC_FIEMAP, map) == 0) {
    for (uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
      ++out.all;
      if (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) ++out.shared;
    }
  }
  ::close(fd);
  return out;
}

// Runs the whole life of a saved output twice, hashed and with a given hash: write the output,
// index it into the archive, compare the two files, then change the output in place and check that
// the blob stayed as it was.
void FSDriverTest::CheckSavedOutput(const std::string& dir, bool shared) {
  std::string data(size_t{1} << 20, '\0');
  // The fixed seed gives the same bytes on every run. Random content leaves no long runs of zeros
  // that a copy could turn into holes.
  std::mt19937_64 gen(7);
  for (char& c : data) c = static_cast<char>(gen());
  // Adds 17 bytes, for 1048593 in all, which is no multiple of a block size; a clone or copy
  // handling only whole blocks would get the end wrong.
  data += "an unaligned tail";
  auto sha = initHashFunction("sha256");
  ASSERT_TRUE(sha);
  (void)(*sha)->Write(data);  // a hash in memory takes every write
  const std::string sum = (*sha)->HexDigest();
  struct Case {
    const char* name;
    kinds::Hash hash;
  };
  const Case cases[] = {
      {"hashed", {}},
      {"a trusted hash, nothing read", kinds::Hash(kinds::HashAlgorithm("sha256"), sum)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir + "/" + kOutput, blob = dir + "/" + kBlob;
    ASSERT_FALSE(kxfs::MkdirAll(kxfs::Dir(out), 0755));
    // The output is 0644 while the blob is expected to be 0600, so a mode carried over from the
    // source would show.
    WriteFile(out, data, 0644);
    // Hard links allowed: a working directory's file is never linked.
    auto drv = Driver([&](FsDriverOptions& o) { o.fs.RootPath = dir; });
    auto progress = kxio::NewProgressWriter(0, 0);
    indexResult res = drv->Index(ctx_, progress, Request(kOutput, c.hash), kBlob);
    ASSERT_FALSE(res.Err) << res.Err.String();
    EXPECT_EQ(res.Data.hash_value.String(), sum);
    EXPECT_EQ(res.Meta.path, kBlob);
    EXPECT_EQ(res.Meta.size_bytes.Value(), data.size());
    EXPECT_EQ(progress->Progress().TotalSize, static_cast<int64_t>(data.size()));
    EXPECT_EQ(progress->Progress().BytesWritten, static_cast<int64_t>(data.size()));
    EXPECT_EQ(ReadFile(blob), data);
    EXPECT_EQ(permissionBits(blob), 0600u);
    EXPECT_NE(inodeOf(blob), inodeOf(out)) << "never a link of the working directory's file";
    const Extents e = extentsOf(blob);  // none where the file system cannot tell (tmpfs)
    if (shared) {
      // Without this check the next one would pass as 0 == 0 when no extents could be read.
      EXPECT_GT(e.all, 0);
      EXPECT_EQ(e.shared, e.all) << "a clone shares every extent of the output";
    } else {
      EXPECT_EQ(e.shared, 0);
    }
    auto entries = kxfs::ReadDir(kxfs::Dir(blob));
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 1u) << "no temporary file is left behind";

    // The next command in the same directory rewrites the output in place,
    // makes it longer and changes its mode.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The three writes hit different places: the start, offset 12293 inside the fourth 4 KiB
    // block, and the very end, which lengthens the file. On a clone each must go to blocks of the
    // output's own and leave the shared ones to the blob.
    EXPECT_EQ(::pwrite(fd, "rewritten", 9, 0), 9);
    EXPECT_EQ(::pwrite(fd, "rewritten", 9, 4096 * 3 + 5), 9);
    EXPECT_EQ(::pwrite(fd, "longer", 6, static_cast<off_t>(data.size())), 6);
    ::close(fd);
    ASSERT_EQ(::chmod(out.c_str(), 0777), 0);
    EXPECT_EQ(ReadFile(blob), data) << "the blob changed with the working directory's file";
    EXPECT_EQ(permissionBits(blob), 0600u);
    ASSERT_FALSE(kxfs::RemoveAll(dir + "/archive"));
  }
}

TEST_F(FSDriverTest, IndexOfAWorkdirFileClonesWhereTheFileSystemSharesExtents) {
  ScratchMount xfs("xfs", tmp_.Path());
  if (!xfs.Mounted()) GTEST_SKIP() << xfs.Why();
  CheckSavedOutput(xfs.Path(), true);
}

TEST_F(FSDriverTest, IndexOfAWorkdirFileCopiesWhereTheFileSystemSharesNone) {
  for (const char* kind : {"ext4", "tmpfs"}) {
    SCOPED_TRACE(kind);
    // Each kind gets a directory of its own for image, log and mount point. It is declared before
    // the mount because locals are destroyed in reverse order: unmount first, then delete.
    TempDir dir(tmp_.Path());
    ScratchMount fs(kind, dir.Path());
    // GTEST_SKIP returns from the test, so a kind that cannot be mounted also ends the loop for
    // those after it.
    if (!fs.Mounted()) GTEST_SKIP() << fs.Why();
    CheckSavedOutput(fs.Path(), false);
  }
}

TEST_F(FSDriverTest, IndexStopsWhenItsContextEnds) {
  Put("big", std::string(1 << 20, 'x'));
  auto drv = Driver();
  auto [ctx, cancel] = kxctx::WithCancel(ctx_);
  // The context has ended before Index starts, so the test does not depend on timing. The error
  // must match the context's own, which lets callers tell a cancellation from a failed read.
  cancel();
  indexResult res = drv->Index(ctx, kxio::NewProgressWriter(0, 0), Request("big"), "archive/big");
  EXPECT_TRUE(kxerr::Is(res.Err, ctx.Err())) << res.Err.String();
}

// At most the last two dotted parts count, so "x.y.z.w" gives ".z.w". Dots in earlier path
// elements do not, so "dir.x/file" has no extension, while a leading dot does, so ".bashrc" is all
// extension.
TEST(ItemExtensionTest, LastOneOrTwoDotsOfTheLastElement) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/b.tar.gz", ".tar.gz"}, {"x.y.z.w", ".z.w"}, {"x.txt", ".txt"},
      {".bashrc", ".bashrc"},    {"name", ""},        {"dir.x/file", ""},
  };
  for (const auto& [path, ext] : cases) EXPECT_EQ(itemExtension(path), ext) << path;
}

TEST_F(FSDriverTest, ListDirectoriesFilesAndMissingLocations) {
  Put("b.txt", "bb");
  Put("a.txt", "a");
  ASSERT_FALSE(kxfs::MkdirAll(at("d/e"), 0755));
  auto drv = Driver();

  auto root_items = drv->List(ctx_, "");
  ASSERT_TRUE(root_items) << root_items.error().String();
  ASSERT_EQ(root_items->size(), 3u);
  // Indexing by position relies on List returning entries sorted by name; the files were created
  // in the opposite order.
  EXPECT_EQ((*root_items)[0].Name, "a.txt");
  EXPECT_EQ((*root_items)[0].FullName, "/a.txt");
  EXPECT_EQ((*root_items)[0].Directory, "/");
  EXPECT_EQ((*root_items)[1].Name, "b.txt");
  EXPECT_EQ((*root_items)[1].Size, 2u);
  EXPECT_EQ((*root_items)[2].Name, "d");
  EXPECT_TRUE((*root_items)[2].IsDir);

  auto sub = drv->List(ctx_, "d");
  ASSERT_TRUE(sub) << sub.error().String();
  ASSERT_EQ(sub->size(), 1u);
  EXPECT_EQ((*sub)[0].FullName, "d/e");
  EXPECT_EQ((*sub)[0].Directory, "d/");

  // A location naming a file lists just that file. Its directory reads "./" but its full name has
  // no such prefix, so a full name is not always directory plus name.
  auto file = drv->List(ctx_, "a.txt");
  ASSERT_TRUE(file) << file.error().String();
  ASSERT_EQ(file->size(), 1u);
  EXPECT_EQ((*file)[0].Directory, "./");
  EXPECT_EQ((*file)[0].FullName, "a.txt");

  // The second name belongs to a file that exists outside the root; the message must not differ
  // from that for a name that does not exist.
  for (const char* missing : {"nope", "../outside.txt"}) {
    auto gone = drv->List(ctx_, missing);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().Text(), fmt::format("fs.List(): \"{}\" not found", missing));
    EXPECT_TRUE(kxerr::Is(gone.error(), kxfs::ErrNotExist));
  }
}

TEST_F(FSDriverTest, ListVersionFollowsSizeAndModificationTime) {
  Put("f", "one");
  auto drv = Driver();
  auto version = [&] {
    auto items = drv->List(ctx_, "f");
    return items && items->size() == 1 ? (*items)[0].Version : "<none>";
  };
  std::string first = version();
  struct stat st {};
  ASSERT_EQ(::stat(at("f").c_str(), &st), 0);
  // The version is the size, a dash and the modification time in nanoseconds, here "3-" and the
  // time for the content "one".
  EXPECT_EQ(first, fmt::format("3-{}", int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec));
  Put("f", "two");
  // The time is set explicitly, because a quick rewrite could land on the same timestamp. The
  // first entry leaves the access time alone, the second moves the modification time 7 seconds on.
  timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec + 7, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("f").c_str(), times, 0), 0);
  EXPECT_NE(version(), first) << "same size, another time";
  Put("f", "three");
  // Uses the same time as the step before, so only the size, now 5 for "three", distinguishes the
  // two versions.
  ASSERT_EQ(::utimensat(AT_FDCWD, at("f").c_str(), times, 0), 0);
  EXPECT_TRUE(version().starts_with("5-")) << version();
}

TEST_F(FSDriverTest, OpenStreamPositionsAndReportsMissingTargets) {
  Put("d/f.txt", "0123456789");
  auto drv = Driver();
  auto s = drv->OpenStream(ctx_, "d/f.txt", 4);
  ASSERT_TRUE(s) << s.error().String();
  EXPECT_EQ((*s)->Name(), "d/f.txt");
  // The size is that of the whole file, 10, and not the 6 bytes left after the offset.
  EXPECT_EQ((*s)->Size().value_or(0), 10u);
  char buf[16];
  auto r = kxio::ReadFull(**s, std::span<char>(buf, 3));
  EXPECT_EQ(std::string(buf, static_cast<size_t>(r.n)), "456");

  // An offset beyond the end is no error on opening; the first read simply reports the end of the
  // file.
  auto past = drv->OpenStream(ctx_, "d/f.txt", 100);
  ASSERT_TRUE(past) << past.error().String();
  r = (*past)->Read(buf);
  EXPECT_EQ(r.n, 0);
  EXPECT_TRUE(kxerr::Is(r.err, kxio::ErrEOF)) << r.err.String();

  for (const char* missing : {"nope", "../outside.txt"}) {
    auto gone = drv->OpenStream(ctx_, missing, 0);
    ASSERT_FALSE(gone);
    // The same error answers to three sentinels, so streaming code, API code and file-system code
    // can each test for their own.
    EXPECT_TRUE(kxerr::Is(gone.error(), ErrStreamTargetNotExists)) << gone.error().String();
    EXPECT_TRUE(kxerr::Is(gone.error(), qxapi::ErrNotExist));
    EXPECT_TRUE(kxerr::Is(gone.error(), kxfs::ErrNotExist));
    EXPECT_NE(gone.error().Text().find(missing), std::string_view::npos) << gone.error().String();
  }

  // The stream's file is closed once its context ends.
  auto [ctx, cancel] = kxctx::WithCancel(ctx_);
  auto tied = drv->OpenStream(ctx, "d/f.txt", 0);
  ASSERT_TRUE(tied);
  cancel();
  // After the cancellation the read must return the context's error, so the reader can tell an
  // ended stream from the end of the file.
  r = (*tied)->Read(buf);
  EXPECT_TRUE(kxerr::Is(r.err, ctx.Err())) << r.err.String();
}

TEST_F(FSDriverTest, FileReaderRanges) {
  Put("f.txt", "0123456789abcdefghij");
  auto drv = Driver();
  struct Case {
    const char* name;
    int64_t from, to;
    std::string want, err;
  };
  // Bounds are a start and an exclusive end: 2 to 5 over "0123456789..." gives "234". An end of 0,
  // or one equal to the start, means no limit, so 15 to 15 still reads "fghij". The error text
  // puts the end first, hence "5-10" for a start of 10.
  const Case cases[] = {
      {"no end reads to the end", 10, 0, "abcdefghij", ""},
      {"the end is exclusive", 10, 20, "abcdefghij", ""},
      {"a range within", 2, 5, "234", ""},
      {"equal bounds read the rest", 15, 15, "fghij", ""},
      {"an end before the start", 10, 5, "", "to-from is negative: 5-10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = drv->FileReader(ctx_, "/api/storage/main/download/f.txt", c.from, c.to);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().String();
    kxio::Buffer out;
    auto copied = kxio::Copy(out, **r);
    ASSERT_FALSE(copied.err) << copied.err.String();
    EXPECT_EQ(out.String(), c.want);
  }
  auto missing = drv->FileReader(ctx_, "/api/storage/main/download/nope", 0, 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(kxerr::Is(missing.error(), kxfs::ErrNotExist));
}

// The result keeps its leading slash. A path of another storage comes back whole, so a caller
// cannot take a changed result for granted.
TEST_F(FSDriverTest, ItemNameFromURLTakesThisStoragesPrefixOnly) {
  auto drv = Driver();
  EXPECT_EQ(drv->itemNameFromURL("/api/storage/main/download/d/f.txt", "download"), "/d/f.txt");
  EXPECT_EQ(drv->itemNameFromURL("/api/storage/main/upload/d/f.txt", "upload"), "/d/f.txt");
  EXPECT_EQ(drv->itemNameFromURL("/api/storage/other/download/d/f.txt", "download"),
            "/api/storage/other/download/d/f.txt");
}

TEST_F(FSDriverTest, DownloadURLByRemoteAccess) {
  auto local = Driver();
  auto u = local->DownloadURL(ctx_, "d/f x.txt", {});
  ASSERT_TRUE(u) << u.error().String();
  EXPECT_EQ(u->URL, "storage://main/d%2Ff%20x.txt");
  EXPECT_TRUE(u->Headers.empty());

  auto remote = Driver([](FsDriverOptions& o) { o.fs.AllowRemoteAccess = true; });
  // With remote access the address must point at some host, and without an external one given the
  // driver has none to sign for.
  auto none = remote->DownloadURL(ctx_, "d/f.txt", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "endpoint host is not specified");

  auto outside = remote->DownloadURL(ctx_, "d/f x.txt", {false, "https://files.example:8443/base/"});
  ASSERT_TRUE(outside) << outside.error().String();
  EXPECT_TRUE(outside->URL.starts_with(
      "https://files.example:8443/base/api/storage/main/download/d/f%20x.txt?X-Amz-Algorithm="))
      << outside->URL;
  EXPECT_NE(outside->URL.find("&X-Amz-Signature="), std::string::npos);
  EXPECT_TRUE(outside->Headers.empty());

  // The first option selects the internal address: the external one given beside it is ignored,
  // and the host and configured port are used.
  auto inside = remote->DownloadURL(ctx_, "f", {true, "https://ignored.example"});
  ASSERT_TRUE(inside) << inside.error().String();
  EXPECT_TRUE(inside->URL.starts_with("http://localhost:8080/api/storage/main/download/f?"))
      << inside->URL;
}

TEST_F(FSDriverTest, RemoveTreesButNothingOutsideTheRoot) {
  WriteFile(tmp_ / "keep.txt", "keep");
  ASSERT_FALSE(kxfs::MkdirAll(at("d/e"), 0755));
  Put("d/e/f", "f");
  auto drv = Driver();
  EXPECT_FALSE(drv->Remove(ctx_, "d"));
  EXPECT_FALSE(kxfs::Exists(at("d")).value_or(true));
  EXPECT_FALSE(drv->Remove(ctx_, "nope")) << "a missing item is no error";
  // Removing a name outside the root reports success, because for the view the item does not exist
  // and removing a missing item is no error. The proof is the file still being there afterwards.
  EXPECT_FALSE(drv->Remove(ctx_, "../keep.txt"));
  EXPECT_FALSE(drv->Remove(ctx_, "/../../keep.txt"));
  EXPECT_EQ(ReadFile(tmp_ / "keep.txt"), "keep");
  // Empty parts are dropped and the rest is cleaned: a/../b/c/ becomes b/c.
  EXPECT_EQ(drv->Join({"a", "", "../b", "c/"}), "b/c");
}

TEST_F(FSDriverTest, PassiveStorageRefusesWrites) {
  Put("f", "f");
  auto drv = Driver([](FsDriverOptions& o) { o.read_only = true; });
  EXPECT_TRUE(kxerr::Is(drv->Remove(ctx_, "f"), kxfs::ErrPermission));
  EXPECT_TRUE(kxfs::Exists(at("f")).value_or(false));
  // Indexing in place only reads, so it has to keep working on a storage that refuses every write.
  indexResult res = drv->Index(ctx_, kxio::NewProgressWriter(0, 0), Request("f"), "");
  EXPECT_FALSE(res.Err) << res.Err.String();
}

}  // namespace
}  // namespace orvane::datactl::storagectl
