// The three drivers against real files, the S3 service of the tests and,
// where a bucket must misbehave or the test counts requests, an in-memory
// stub bucket: what each copy leaves in the destination, how it resumes, and
// how its failures read.
#include "controllers/datactl/transfer/drivers.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "controllers/datactl/shared/names.h"
#include "controllers/datactl/shared/remove.h"
#include "controllers/datactl/shared/s3c/client.h"
#include "controllers/datactl/transfer/drivers_test_support.h"
#include "controllers/shared/ctltesting/stub_s3.h"
#include "util/kxcurl/kxcurl.h"
#include "util/kxfs/kxfs.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxgrpc/status.h"
#include "util/kxlog/capture.h"
#include "util/kxlog/kxlog.h"
#include "util/kxnet/fault_proxy_testing.h"
#include "util/kxs3/kxs3.h"
#include "util/kxtesting/wait.h"

namespace orvane::datactl::transfer {
namespace {

using ctltesting::StubS3;
using datactl::shared::s3c::testing::S3TestServer;
using kxfs::testing::ReadFile;
using kxfs::testing::TempDir;
using kxfs::testing::WriteFile;
using testing::Copy;
using testing::Env;
using testing::FSStorage;
using testing::S3Storage;
using testing::Recorded;

// Nearly every test logs to this no-op logger. The tests that check what gets logged build a
// capturing logger of their own.
const kxlog::Logger kLog = kxlog::Nop();
// Nothing cancels this context, so a copy run under it ends only by finishing, by failing or by
// its own stall limit. The tests that stop a copy derive a cancellable context from it.
const kxctx::Context kBg;

// Gives the same letters for the same index, so Pattern(n) is a prefix of every longer pattern.
// The step of 7 walks through all 26 letters, and i / 4096 shifts the sequence at each 4 KiB
// block, which makes pieces put in the wrong place show. Byte 0 is 'a', and the byte at 5 MiB, the
// start of a second upload part, is 'w' ((16 + 6) % 26 = 22).
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// Masks out the file type and keeps the permission bits alone. st starts zeroed, so the mode reads
// as 0 if stat fails and does not match any mode the tests expect.
uint32_t ModeOf(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Uses the steady clock, which a change of the system time does not move. An ASSERT inside f
// leaves only f, so the time is still returned and the caller's own checks still run.
double SecondsOf(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Two separate directories, so that a name below one never reaches a file of the other.
struct FSPair {
  TempDir src, dst;
};

// ---- File system to file system.

TEST(FStoFSTest, ByteCopyIsPrivateAndEndsEqualToTheSourceOverALongerLeftover) {
  FSPair d;
  const std::string data = Pattern(300000);
  WriteFile(d.src / "blob.bin", data);
  // The "never" setting of the destination rules out a hard link. Without it the item could be the
  // source file itself, and the checks of truncation and of file modes would prove nothing about a
  // byte copy.
  auto drv = newFStoFSDriver(Env(FSStorage("a", d.src.Path()), FSStorage("b", d.dst.Path(), "never")));
  auto bc = Copy("a", "blob.bin");
  auto item = drv->ItemName(kBg, kLog, bc);
  ASSERT_TRUE(item) << item.error().String();
  // What an earlier, longer attempt left under the same name.
  ASSERT_FALSE(kxfs::MkdirAll(d.dst / item->substr(0, item->rfind('/')), 0700));
  // The leftover is 100000 bytes longer than the source. A copy that overwrote from the start
  // without cutting the file to size would leave a tail of 'z' behind, and the comparison below
  // would fail.
  WriteFile(d.dst / *item, std::string(400000, 'z'));
  auto progress = kxio::NewProgressWriter(0, 0);
  // An Error is true when it holds a failure, so ASSERT_FALSE here means that the copy succeeded.
  // A Result is the other way round: true when it holds a value.
  ASSERT_FALSE(drv->Transfer(kBg, kLog, progress, bc, *item));
  EXPECT_EQ(ReadFile(d.dst / *item), data);
  EXPECT_EQ(progress->Progress().BytesWritten, 300000);
  // The writer was made with a total of 0, so this value can only have come from Transfer, which
  // reads the source's size.
  EXPECT_EQ(progress->Progress().TotalSize, 300000);

  // A fresh item: directories 0700, file 0600.
  auto fresh = drv->ItemName(kBg, kLog, bc);
  ASSERT_TRUE(fresh);
  // This needs a second name, because the directories and the file of the first were made by the
  // test, with the test's modes, and say nothing of the modes the driver sets.
  ASSERT_FALSE(drv->Transfer(kBg, kLog, kxio::NewProgressWriter(0, 0), bc, *fresh));
  EXPECT_EQ(ModeOf(d.dst / *fresh), 0600u);
  // The first three characters of an item name are a directory by themselves, so this looks at an
  // upper level and the next line at the directory that holds the file. Both must be closed to
  // other users.
  EXPECT_EQ(ModeOf(d.dst / fresh->substr(0, 3)), 0700u);
  EXPECT_EQ(ModeOf(d.dst / fresh->substr(0, fresh->rfind('/'))), 0700u);
}

// Both storages lie below one temporary directory because a hard link cannot cross file systems.
// The directories x/y/z do not exist beforehand, so the driver has to make them before it links.
TEST(FStoFSTest, AutoModeLinksOnOneFileSystem) {
  TempDir root;
  ASSERT_FALSE(kxfs::MkdirAll(root / "a", 0700));
  ASSERT_FALSE(kxfs::MkdirAll(root / "b", 0700));
  WriteFile(root / "a/blob.bin", "linked data");
  auto drv = newFStoFSDriver(Env(FSStorage("a", root / "a"), FSStorage("b", root / "b", "auto")));
  auto bc = Copy("a", "blob.bin");
  auto progress = kxio::NewProgressWriter(0, 0);
  ASSERT_FALSE(drv->Transfer(kBg, kLog, progress, bc, "x/y/z/item.bin"));
  struct stat a{}, b{};
  ::stat((root / "a/blob.bin").c_str(), &a);
  ::stat((root / "b/x/y/z/item.bin").c_str(), &b);
  // Equal contents would also result from a byte copy. Only the shared inode shows that the item
  // is a link.
  EXPECT_EQ(a.st_ino, b.st_ino);
  // A link moves no data, yet the progress must end at the full size, here the 11 bytes of "linked
  // data", or a finished copy would look incomplete.
  EXPECT_EQ(progress->Progress().BytesWritten, 11);
}

TEST(FStoFSTest, MissingSourceAndNamesOutsideTheRoot) {
  FSPair d;
  // The file lies beside the destination root, in the directory all temporary directories share.
  // The process id in its name keeps test runs that go on at the same time apart.
  WriteFile(d.dst.Path() + "/../outside-" + std::to_string(::getpid()), "keep");
  auto drv = newFStoFSDriver(Env(FSStorage("a", d.src.Path()), FSStorage("b", d.dst.Path())));
  auto bc = Copy("a", "missing.bin");
  kxerr::Error err = drv->Transfer(kBg, kLog, kxio::NewProgressWriter(0, 0), bc, "i/t/e/item");
  ASSERT_TRUE(err);
  // The kind of the error has to survive the wrapping, so that callers can tell a missing item
  // from another failure without reading the text.
  EXPECT_TRUE(kxerr::Is(err, shared::ErrItemNotFound)) << err.String();
  EXPECT_NE(err.String().find("failed to get \"missing.bin\" size: item not found\nfailed to get file size"),
            std::string::npos)
      << err.String();
  // A missing source is an answer, not a failure of the check: the Result holds a value, and that
  // value is false.
  auto valid = drv->SourceIsValid(kBg, kLog, bc);
  ASSERT_TRUE(valid);
  EXPECT_FALSE(*valid);

  // A name that climbs out of the root is no file of the storage.
  const std::string outside = "../outside-" + std::to_string(::getpid());
  // Remove reports success for a name outside the root, as it does below for a name that is not
  // there. In both cases the storage has no such item, so nothing is left to remove, and the file
  // outside must stay.
  EXPECT_FALSE(drv->Remove(kLog, outside));
  EXPECT_EQ(ReadFile(d.dst.Path() + "/" + outside), "keep");
  EXPECT_FALSE(drv->Remove(kLog, "n/o/t/there"));
  ::unlink((d.dst.Path() + "/" + outside).c_str());
}

TEST(FStoFSTest, TheLowerOfTheTwoRateLimitsGoverns) {
  FSPair d;
  WriteFile(d.src / "blob.bin", Pattern(300000));
  // The common limit is 200000 bytes a second and the request's is 100000, so 300000 bytes should
  // take 3 s. The lower bound of 2.7 s allows a tenth less. Under the common limit alone the copy
  // would take about 1.5 s and fail that bound.
  auto drv = newFStoFSDriver(Env(FSStorage("a", d.src.Path()), FSStorage("b", d.dst.Path()), 200000));
  auto bc = Copy("a", "blob.bin", 100000);
  double s = SecondsOf([&] { ASSERT_FALSE(drv->Transfer(kBg, kLog, kxio::NewProgressWriter(0, 0), bc, "a/b/c/x")); });
  EXPECT_GT(s, 2.7);
  // Both limits in turn would take 4.5 s: the bound leaves room for load.
  EXPECT_LT(s, 4.2);
}

// A copy with nothing to pace goes through the kernel, a paced one through
// our buffer: both give the same bytes, and neither writes the holes out.
TEST(FStoFSTest, APacedAndAnUnpacedCopyKeepTheSourcesBytesAndHoles) {
  FSPair d;
  const std::string head = Pattern(300000), tail = Pattern(70000);
  // Data lies at 0 to 300000 and in 70000 bytes from 16 MiB on. The rest of the 40 MiB is two
  // holes, one between the pieces and one from the second piece to the end. A copy that stops
  // after the last data would come out too short.
  constexpr off_t kHole = 16 << 20, kLength = 40 << 20;
  // And a hole at the end.
  kxfs::testing::WriteSparse(d.src / "sparse.bin", kLength, {{0, head}, {kHole, tail}});
  // Holes read back as zero bytes, so the expected contents start as all zeros and the two pieces
  // are laid over them.
  std::string want(kLength, '\0');
  want.replace(0, head.size(), head);
  want.replace(kHole, tail.size(), tail);
  // A limit of 0 means none and leaves the copy unpaced. The other, 2^40 bytes a second, is set
  // and so takes the paced path, but 40 MiB at that rate need only some 40 microseconds, so it
  // costs the test no time.
  for (const uint64_t limit : {uint64_t{0}, uint64_t{1} << 40}) {
    SCOPED_TRACE(limit == 0 ? "in the kernel" : "through the buffer");
    auto drv = newFStoFSDriver(Env(FSStorage("a", d.src.Path()), FSStorage("b", d.dst.Path(), "never"), limit));
    auto bc = Copy("a", "sparse.bin");
    auto item = drv->ItemName(kBg, kLog, bc);
    ASSERT_TRUE(item) << item.error().String();
    auto progress = kxio::NewProgressWriter(0, 0);
    ASSERT_FALSE(drv->Transfer(kBg, kLog, progress, bc, *item));
    // Compared inside EXPECT_TRUE, here and wherever the data is large, because EXPECT_EQ would
    // print both strings on a failure, 40 MiB each.
    EXPECT_TRUE(ReadFile(d.dst / *item) == want);
    // The progress counts the holes as well. If it counted only the 370000 bytes of data, it would
    // never reach the total of a sparse file.
    EXPECT_EQ(progress->Progress().BytesWritten, kLength);
    // The disk use may exceed the source's by 64 KiB, room for a different block layout. Holes
    // written out as zeros would take up the full 40 MiB and go far beyond that.
    EXPECT_LE(kxfs::testing::DiskBytes(d.dst / *item), kxfs::testing::DiskBytes(d.src / "sparse.bin") + (64 << 10))
        << "the copy wrote the holes out";
  }
}

// ---- File system to S3.

TEST(PartSizeTest, HalfTheLimitAtLeastFiveMiBAndAtMostTenThousandParts) {
  // Half of 100000000 is 50000000, which cuts 10^9 bytes into 20 parts. For 10^12 bytes that would
  // make 20000 parts, so the size is divided by 10000 and one is added: 100000001, which gives
  // exactly 10000 parts. Without the added one, a size that does not divide evenly would need one
  // part more than allowed. With no limit, or with one of 4 MiB, half the limit is too small and 5
  // MiB is taken.
  struct Case {
    int64_t limit, size, want;
  } cases[] = {
      {100'000'000, 1'000'000'000, 50'000'000},
      {100'000'000, 1'000'000'000'000, 100'000'001},
      {0, 1, 5 << 20},
      {4 << 20, 100, 5 << 20},
      {0, int64_t(9998) * (5 << 20), 5 << 20},
      {0, int64_t(9999) * (5 << 20), int64_t(9999) * (5 << 20) / 10000 + 1},
  };
  for (const auto& c : cases) EXPECT_EQ(partSize(c.limit, c.size), c.want) << c.limit << " " << c.size;
}

// Against the stub: these tests count what the driver asks for (puts,
// parts sent and completed, parts in flight, the checksum it sends) or make
// a part fail or stall, which no real store shows or does on demand. What
// the copies leave in a real bucket is tested against the S3 service below.
struct ToS3 {
  TempDir src;
  StubS3 s3;
  // putLimit decides between one put and a multipart upload and also sets the part size; with 0
  // the tests below get parts of 5 MiB. maxSpeed is the limit common to the driver's copies, while
  // the limit of a single request goes into Copy.
  DriverEnv EnvFor(int64_t putLimit, int64_t concurrency = 0, uint64_t maxSpeed = 0) {
    return Env(FSStorage("fs", src.Path()), S3Storage("s3", s3.Endpoint(), putLimit, concurrency), maxSpeed);
  }
  std::shared_ptr<transferDriver> Driver(const DriverEnv& env) {
    auto d = newFStoS3Driver(env, kLog);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in a
    // function that returns one. The error text is built only when the check fails.
    EXPECT_TRUE(d) << d.error().String();
    return *d;
  }
};

TEST(FStoS3Test, AtTheLimitOnePutAboveItThreeParts) {
  ToS3 t;
  const int64_t kLimit = 100'000'000;
  // One byte above the limit is the smallest file that must be split. Parts are half the limit, so
  // it becomes 50000000 + 50000000 + 1 bytes, three parts.
  const std::string data = Pattern(kLimit + 1);
  WriteFile(t.src / "exact.bin", std::string_view(data).substr(0, kLimit));
  WriteFile(t.src / "over.bin", data);
  auto drv = t.Driver(t.EnvFor(kLimit, 4));
  ASSERT_FALSE(drv->Transfer(kBg, kLog, kxio::NewProgressWriter(0, 0), Copy("fs", "exact.bin"), "k/exact"));
  EXPECT_EQ(t.s3.Puts(), 1);
  EXPECT_TRUE(t.s3.PartsSent().empty());
  EXPECT_EQ(t.s3.Object("k/exact")->size(), size_t(kLimit));
  auto progress = kxio::NewProgressWriter(0, 0);
  ASSERT_FALSE(drv->Transfer(kBg, kLog, progress, Copy("fs", "over.bin"), "k/over"));
  // The stub's counters run on over both copies. A count still at 1 means that the second copy
  // sent no put at all.
  EXPECT_EQ(t.s3.Puts(), 1);
  // Up to four parts travel at once and may arrive in any order, but the request that completes
  // the upload has to list them by ascending number.
  EXPECT_EQ(t.s3.Completed(), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(*t.s3.Object("k/over") == data);
  EXPECT_EQ(progress->Progress().BytesWritten, kLimit + 1);
}

TEST(FStoS3Test, ResumedUploadSendsOnlyTheMissingParts) {
  ToS3 t;
  const int64_t kPart = 5 << 20;
  const std::string data = Pattern(3 * kPart + 1000);
  WriteFile(t.src / "blob.bin", data);
  // The blob has three full parts and a last one of 1000 bytes. The bucket starts with an open
  // upload that holds parts 1 and 2, as an interrupted copy would leave it.
  t.s3.AddUpload("item", {{1, data.substr(0, kPart)}, {2, data.substr(kPart, kPart)}});
  auto progress = kxio::NewProgressWriter(0, 0);
  // When the first missing part arrives the progress holds the stored parts
  // and that part.
  int64_t atFirst = -1;
  // The hook runs while the bucket handles a part. With a concurrency of 0 the parts go one by
  // one, so the first call sees exactly one part under way: 2 stored + 1 sent = 3 parts. More
  // parts at once would make the figure depend on timing.
  t.s3.OnPart([&](int, int) {
    if (atFirst < 0) atFirst = progress->Progress().BytesWritten;
    return StubS3::PartAnswer{};
  });
  ASSERT_FALSE(t.Driver(t.EnvFor(0))->Transfer(kBg, kLog, progress, Copy("fs", "blob.bin"), "item"));
  // Parts put in by AddUpload do not count as sent, so this list shows just what the driver
  // uploaded.
  EXPECT_EQ(t.s3.PartsSent(), (std::vector<int>{3, 4}));
  EXPECT_EQ(t.s3.Completed(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(*t.s3.Object("item") == data);
  EXPECT_EQ(atFirst, 3 * kPart);
  EXPECT_EQ(progress->Progress().BytesWritten, static_cast<int64_t>(data.size()));
}

TEST(FStoS3Test, AnUploadStoppedHalfWayGoesOnFromItsStoredPartsUnderTheCommonLimit) {
  ToS3 t;
  const int64_t kPart = 5 << 20;
  const std::string data = Pattern(4 * kPart);
  WriteFile(t.src / "blob.bin", data);
  // The common limit alone, shared by four parts at once: 20 MiB at 4 MiB/s.
  auto env = t.EnvFor(0, 4, 4 << 20);
  auto [ctx, cancel] = kxctx::WithCancelCause(kBg);
  const auto started = std::chrono::steady_clock::now();
  std::jthread stopper([&, cancel = cancel] {
    // Not a wait: the copy is stopped half way, whatever it has done by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    cancel(kxerr::New("task stopped"));
  });
  // The true value means that the copy failed, as it must when its context is cancelled.
  EXPECT_TRUE(t.Driver(env)->Transfer(ctx, kLog, kxio::NewProgressWriter(0, 0), Copy("fs", "blob.bin"), "item"));
  const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  stopper.join();
  // A cancelled copy leaves its upload open. Aborting it would throw away the stored parts from
  // which the next attempt goes on.
  ASSERT_EQ(t.s3.Uploads().size(), 1u);
  // The bucket owes no part a fair share, so one part may take most of the
  // tokens and finish; but the stored parts together cannot hold more bytes
  // than the one common bucket gained while the upload ran. A bucket for
  // each part would have stored all four in 1.25 s.
  const size_t storedAtStop = t.s3.Uploads()[0].parts.size();
  // An example: after 2.5 s the common bucket has gained 10 MiB, so at most two parts of 5 MiB can
  // be stored.
  EXPECT_LE(static_cast<double>(storedAtStop * kPart), ran * (4 << 20))
      << storedAtStop << " parts stored in " << ran << " s at 4 MiB/s in all";

  // Two parts one after another, then the upload is stopped after the first.
  env = t.EnvFor(0, 0, 4 << 20);
  auto [ctx2, cancel2] = kxctx::WithCancelCause(kBg);
  // Called under the bucket's lock: counts for itself.
  std::atomic<int> seen{0};
  // The same key is used again, so this run goes on with the upload the first one left. The cancel
  // fires while the second part of this run is being handled, which makes the stop depend on
  // progress and not on time.
  t.s3.OnPart([&, cancel2 = cancel2](int, int) {
    if (++seen == 2) cancel2(kxerr::New("task stopped"));
    return StubS3::PartAnswer{};
  });
  EXPECT_TRUE(t.Driver(env)->Transfer(ctx2, kLog, kxio::NewProgressWriter(0, 0), Copy("fs", "blob.bin"), "item"));
  size_t stored = t.s3.Uploads()[0].parts.size();
  // ASSERT and not EXPECT: the last run is measured by its missing parts, so the upload must hold
  // at least one part to resume from and must lack at least one to send.
  ASSERT_GE(stored, 1u);
  ASSERT_LT(stored, 4u);
  // The hook is taken out before the last run, which has to go through to its end undisturbed.
  t.s3.OnPart({});
  t.s3.SetPartPause(std::chrono::milliseconds(0));
  // The list of sent parts has grown over the earlier runs, so only the difference tells what the
  // last run sent.
  size_t before = t.s3.PartsSent().size();
  double s = SecondsOf([&] {
    ASSERT_FALSE(t.Driver(env)->Transfer(kBg, kLog, kxio::NewProgressWriter(0, 0), Copy("fs", "blob.bin"), "item"));
  });
  EXPECT_EQ(t.s3.PartsSent().size() - before, 4 - stored);
  EXPECT_TRUE(*t.s3.Object("item") == data);
  // The missing parts no faster than 4 MiB/s. How close to the limit a copy
  // comes depends on the machine's load: bench_transfer measures that.
  double want = static_cast<double>((4 - stored) * kPart) / (4 << 20);
  // With two parts stored, for example, 10 MiB are missing. At 4 MiB/s they take 2.5 s, and the
  // check asks for at least 2.25 s.
  EXPECT_GT(s, want * 0.9);
}

TEST(FStoS3Test, StoredPartsOfAnotherPartitionStartANewUpload) {
  ToS3 t;
  const std::string data = Pattern((5 << 20) + 10);
  WriteFile(t.src / "blob.bin", data);
  // The blob of 5 MiB + 10 bytes has two parts, the second of 10 bytes. Stored parts are kept if
  // their numbers and sizes fit that division. A part 3 cannot belong to it, nor can a part 1 of 1
  // MiB, and mixing such parts in would give a wrong object, so the whole upload is aborted and
  // both parts are sent anew.
  struct Case {
    std::string name;
    std::map<int, std::string> stored;
    bool kept;
  } cases[] = {
      // The part size comes from the settings, so a short last part alone
      // shows the partition well enough.
      {"only the short last part", {{2, data.substr(5 << 20)}}, true},
      {"a part beyond the count", {{1, data.substr(0, 5 << 20)}, {3, "x"}}, false},
      {"parts of a smaller size", {{1, data.substr(0, 1 << 20)}}, false},
  };
  for (const auto& c : cases) {
    // The index of the case is the distance of c from the start of the array, which works only
    // because the loop takes c by reference. Each case needs its own key, or it would find the
    // object of the case before it.
    std::string key = "item-" + std::to_string(&c - cases);
    t.s3.AddUpload(key, c.stored);
    int aborts = t.s3.Aborts();
    size_t sent = t.s3.PartsSent().size();
    ASSERT_FALSE(t.Driver(t.EnvFor(0))->Transfer(kBg, kLog, kxio::NewProgressWriter(0, 0), Copy("fs", "blob.bin"), key))
        << c.name;
    EXPECT_EQ(t.s3.Aborts(), aborts + (c.kept ? 0 : 1)) << c.name;
    EXPECT_EQ(t.s3.Completed(), (std::vector<int>{1, 2})) << c.name;
    EXPECT_EQ(t.s3.PartsSent().size() - sent, c.kept ? 1u : 2u) << c.name;
    EXPECT_TRUE(*t.s3.Object(key) == data) << c.name;
  }
}

TEST(FStoS3Test, APartIsResentOnlyForAnIncompleteBody) {
  ToS3 t;
  WriteFile(t.src / "blob.bin", Pattern((5 << 20) * 2));
  t.s3.OnPart([](int part, int attempt) {
    // The first two attempts of part 1 are refused as an incomplete body, which sending again can
    // cure. A refusal for lack of access would come back the same, so part 2 must fail the copy at
    // once.
    if (part == 1 && attempt < 3) return StubS3::PartAnswer{400, "IncompleteBody"};
    if (part == 2) return StubS3::PartAnswer{403, "AccessDenied"};
    return StubS3::PartAnswer{};
  });
  kxerr::Error err =
      t.Driver(t.EnvFor(0))->Transfer(kBg, kLog, kxio::NewProgressWriter(0, 0), Copy("fs", "blob.bin"), "item");
  ASSERT_TRUE(err);
  EXPECT_NE(err.String().find("failed to transfer data using multipart upload: UploadPart 2: failed to upload part 2: "),
            std::string::npos)
      << err.String();
  // The HTTP status must still be readable through the layers of wrapping, which add the step and
  // the number of the part to the message.
  EXPECT_EQ(kxs3::StatusCode(err), 403);
  // Part 1 went a third time and was stored; part 2 only once.
  EXPECT_EQ(t.s3.PartsSent(), (std::vector<int>{1}));
  // The upload stays open after the failure too, so that a later attempt can use part 1.
  ASSERT_EQ(t.s3.Uploads().size(), 1u);
}

TEST(FStoS3Test, ConcurrencyZeroSendsOnePartAtATimeFourUpToFour) {
  // 0 means one part at a time, a positive number is the most parts at once, and a negative one
  // sets no bound, so all 8 parts may overlap. Each round has its own bucket, because the highest
  // number in flight is kept for the bucket's whole life.
  for (int64_t concurrency : {0, 4, -1}) {
    ToS3 t;
    WriteFile(t.src / "blob.bin", Pattern((5 << 20) * 8));
    ASSERT_FALSE(t.Driver(t.EnvFor(0, concurrency))
                     ->Transfer(kBg, kLog, kxio::NewProgressWriter(0, 0), Copy("fs", "blob.bin"), "item"));
    int want = concurrency == 0 ? 1 : concurrency < 0 ? 8 : 4;
    EXPECT_LE(t.s3.MaxInFlight(), want) << concurrency;
    // With several parts allowed, only two at once are demanded. How many really overlap depends
    // on the load of the machine, and the full number would fail now and then.
    EXPECT_GE(t.s3.MaxInFlight(), concurrency == 0 ? 1 : 2) << concurrency;
  }
}

TEST(FStoS3Test, APeerThatNeverAnswersAPartHoldsTheCopyOnlyUntilCancelOrTheStallLimit) {
  ToS3 t;
  WriteFile(t.src / "blob.bin", Pattern((5 << 20) + 1));
  // The last field makes the request hang: the bucket takes the part and never answers. Only
  // something on the driver's side can then end the copy.
  t.s3.OnPart([](int, int) { return StubS3::PartAnswer{0, "", true}; });
  auto drv = t.Driver(t.EnvFor(0));
  auto [ctx, cancel] = kxctx::WithCancelCause(kBg);
  // Waits until a request really hangs before it cancels. An earlier cancel would stop the copy
  // before it waits for an answer, and that wait is what is tested here.
  std::jthread canceller([&, cancel = cancel] {
    EXPECT_TRUE(
        kxtesting::WaitUntil("a part's request to hang", [&] { return t.s3.Hanging() > 0; }));
    cancel(kxerr::New("task stopped"));
  });
  kxerr::Error err;
  double s = SecondsOf([&] { err = drv->Transfer(ctx, kLog, kxio::NewProgressWriter(0, 0), Copy("fs", "blob.bin"), "a"); });
  ASSERT_TRUE(err);
  // The stall limit is still its default of five minutes, so an end within 10 s can only come from
  // the cancel.
  EXPECT_LT(s, 10);

  auto env = t.EnvFor(0);
  // Now nothing cancels the context and the shortened stall limit alone can end the copy. The new
  // key "b" keeps this run clear of the upload left open under "a".
  env.stall_limit = std::chrono::seconds(1);
  s = SecondsOf([&] { err = t.Driver(env)->Transfer(kBg, kLog, kxio::NewProgressWriter(0, 0), Copy("fs", "blob.bin"), "b"); });
  ASSERT_TRUE(err);
  EXPECT_NE(err.String().find("no bytes moved to or from S3 for 1 s"), std::string::npos) << err.String();
  EXPECT_LT(s, 10);
}

TEST(FStoS3Test, ASinglePutCarriesItsChecksumAndOnlyTheRequestLimit) {
  ToS3 t;
  const std::string data = Pattern(200000);
  WriteFile(t.src / "blob.bin", data);
  WriteFile(t.src / "empty.bin", "");
  // The common limit would take 20 s; the request's 2.
  auto drv = t.Driver(t.EnvFor(1 << 20, 0, 10000));
  double s = SecondsOf([&] {
    kxerr::Error err = drv->Transfer(kBg, kLog, kxio::NewProgressWriter(0, 0), Copy("fs", "blob.bin", 100000), "k/blob");
    ASSERT_FALSE(err) << err.String();
  });
  EXPECT_GT(s, 1.8);
  EXPECT_LT(s, 10) << "the common limit governed";
  EXPECT_TRUE(*t.s3.Object("k/blob") == data);
  EXPECT_FALSE(t.s3.LastPutChecksum().empty());
  // An empty file goes by a put as well, and its checksum is sent even though there is no data to
  // protect.
  ASSERT_FALSE(drv->Transfer(kBg, kLog, kxio::NewProgressWriter(0, 0), Copy("fs", "empty.bin"), "k/empty"));
  EXPECT_EQ(t.s3.LastPutChecksum(), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  EXPECT_EQ(t.s3.Object("k/empty"), "");
  EXPECT_TRUE(t.s3.PartsSent().empty());
}

// ---- File system to S3, against the S3 service: what the service stores.

// A bucket of the S3 service of its own, and a client of it.
struct ServiceBucket {
  S3TestServer s3;
  std::shared_ptr<datactl::shared::s3c::Client> client;
  // A method and not a constructor, because ASSERT needs a function that returns nothing. It has
  // to run before a driver is used, since it starts the service and creates the bucket the drivers
  // copy to or from.
  void Start() {
    // Start returns a text that describes the failure, empty on success.
    ASSERT_EQ(s3.Start(), "");
    auto c = datactl::shared::s3c::Client::New(
        "s3", {.S3 = S3Storage("s3", s3.Endpoint(), 0, 0,
                               std::string("static:") + S3TestServer::kAccessKey, s3.Bucket())
                         .S3,
               .DefaultTimeout = std::chrono::seconds(30)});
    ASSERT_TRUE(c);
    client = *c;
    ASSERT_FALSE(client->CreateBucket(kxctx::Context::Background(), s3.Bucket()));
  }
};

struct ToService : ServiceBucket {
  TempDir src;
  cfg::StorageConfig Storage(int64_t putLimit, int64_t concurrency = 0) const {
    return S3Storage("s3", s3.Endpoint(), putLimit, concurrency, std::string("static:") + S3TestServer::kAccessKey,
                     s3.Bucket());
  }
  std::shared_ptr<transferDriver> Driver(int64_t putLimit, int64_t concurrency = 0) {
    auto d = newFStoS3Driver(Env(FSStorage("fs", src.Path()), Storage(putLimit, concurrency)), kLog);
    EXPECT_TRUE(d) << d.error().String();
    return *d;
  }
  // A failed read gives a text that no test stores, so the caller's comparison fails as well and
  // nothing reads a missing body.
  std::string Object(const std::string& key) {
    auto got = client->GetObject(kxctx::Context::Background(), {.key = key});
    EXPECT_TRUE(got) << got.error().String();
    return got ? got->body : "<none>";
  }
  std::string ETag(const std::string& key) {
    auto head = client->HeadObject(kxctx::Context::Background(), key);
    EXPECT_TRUE(head) << head.error().String();
    return head ? head->etag : "";
  }
  // Listing by prefix also returns longer keys, as "item-2" for "item", so the exact key is
  // compared again. Otherwise the upload of another item could pass for one left open.
  std::vector<std::string> Uploads(const std::string& key) {
    auto listed = client->ListMultipartUploads(kxctx::Context::Background(), {.prefix = key});
    EXPECT_TRUE(listed) << listed.error().String();
    std::vector<std::string> ids;
    if (listed)
      for (const auto& u : listed->uploads)
        if (u.key == key) ids.push_back(u.upload_id);
    return ids;
  }
};

TEST(FStoS3ServiceTest, OnePutAtTheLimitThreePartsAboveIt) {
  ToService t;
  t.Start();
  const int64_t kLimit = 10 << 20;  // parts of 5 MiB
  const std::string data = Pattern(kLimit + 1);
  WriteFile(t.src / "exact.bin", std::string_view(data).substr(0, kLimit));
  WriteFile(t.src / "over.bin", data);
  auto drv = t.Driver(kLimit, 4);
  ASSERT_FALSE(drv->Transfer(kBg, kLog, kxio::NewProgressWriter(0, 0), Copy("fs", "exact.bin"), "k/exact"));
  EXPECT_TRUE(t.Object("k/exact") == data.substr(0, kLimit));
  // The tag of an object stored by one put has no dash, while that of a multipart upload ends in a
  // dash and the number of its parts. The tag thus shows from the stored object which way the
  // driver took.
  EXPECT_EQ(t.ETag("k/exact").find('-'), std::string::npos) << "one put: " << t.ETag("k/exact");
  auto progress = kxio::NewProgressWriter(0, 0);
  ASSERT_FALSE(drv->Transfer(kBg, kLog, progress, Copy("fs", "over.bin"), "k/over"));
  EXPECT_TRUE(t.Object("k/over") == data);
  // The ETag of a completed multipart upload counts its parts.
  EXPECT_TRUE(t.ETag("k/over").ends_with("-3\"")) << t.ETag("k/over");
  EXPECT_EQ(progress->Progress().BytesWritten, kLimit + 1);
  EXPECT_TRUE(t.Uploads("k/over").empty());
}

// The store killed while a multipart copy is under way: the copy fails on
// the connection, and its removal, retried under its back-off as a failed
// copy's removal is, aborts the upload once the store is back.
TEST(FStoS3ServiceTest, AStoreKilledMidCopyLeavesNoOpenUploadOnceItIsBack) {
  ToService t;
  t.Start();
  const int64_t kPart = 5 << 20;
  // Six parts of 5 MiB at 8 MiB/s take 3.75 s in all, so there is time to stop the store after two
  // parts and well before the last.
  WriteFile(t.src / "blob.bin", Pattern(6 * kPart));
  // One part at a time at 8 MiB/s: some two seconds before the kill.
  auto drv = newFStoS3Driver(Env(FSStorage("fs", t.src.Path()), t.Storage(0, 0), 8 << 20), kLog);
  ASSERT_TRUE(drv) << drv.error().String();
  kxerr::Error err;
  // err is written by this thread and must not be read before the join below.
  std::jthread copy([&] { err = (*drv)->Transfer(kBg, kLog, kxio::NewProgressWriter(0, 0), Copy("fs", "blob.bin"), "item"); });
  // Asks the store itself and not the progress, which also counts data that was sent but not yet
  // stored. Until the driver has opened its upload the answer is 0.
  auto stored = [&] {
    auto ups = t.Uploads("item");
    if (ups.empty()) return size_t{0};
    datactl::shared::s3c::ListPartsInput in{.key = "item", .upload_id = ups[0]};
    return t.client->ListAllParts(kBg, in).first.size();
  };
  // Waiting for stored parts makes sure that an upload is open when the store goes away. Without
  // one the removal would have nothing to abort and the last check would hold for any driver.
  ASSERT_TRUE(kxtesting::WaitUntil("two parts to be stored", [&] { return stored() >= 2; }));
  t.s3.KillGateway();
  copy.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(kxerr::Is(err, kxcurl::ErrConnection)) << err.String();

  // The removal as a failed copy's task makes it, its attempts counted; the
  // store stays away until a second one, longer than the client's own
  // retries of one call bridge.
  std::atomic<int> attempts{0};
  // Runs on a thread of its own because it blocks in its retries while the store is away, and this
  // thread must bring the store back.
  std::jthread removal([&] {
    shared::SafeRemoveItem(
        kBg, kLog,
        [&](const std::string& path) {
          ++attempts;
          return (*drv)->Remove(kLog, path);
        },
        "item");
  });
  EXPECT_TRUE(kxtesting::WaitUntil(
      "a second attempt of the removal while the store is away", [&] { return attempts >= 2; },
      std::chrono::seconds(60)));
  // Started only after a second attempt, so the removal has met the outage and has to succeed by
  // trying again.
  ASSERT_EQ(t.s3.StartGateway(), "");
  removal.join();
  EXPECT_TRUE(t.Uploads("item").empty()) << "the upload is still open";
}

TEST(FStoS3ServiceTest, AResumedUploadKeepsItsStoredParts) {
  ToService t;
  t.Start();
  const int64_t kPart = 5 << 20;
  const std::string data = Pattern(3 * kPart + 1000);
  WriteFile(t.src / "blob.bin", data);
  auto id = t.client->CreateMultipartUpload(kxctx::Context::Background(), "item");
  ASSERT_TRUE(id) << id.error().String();
  // Part 2 stored with other bytes of the right size: had it been sent
  // again, the object would hold the source's bytes there.
  const std::string other(kPart, 'Z');
  ASSERT_TRUE(t.client->UploadPart(kxctx::Context::Background(), "item", *id, 1, std::string_view(data).substr(0, kPart)));
  ASSERT_TRUE(t.client->UploadPart(kxctx::Context::Background(), "item", *id, 2, other));
  auto progress = kxio::NewProgressWriter(0, 0);
  ASSERT_FALSE(t.Driver(0)->Transfer(kBg, kLog, progress, Copy("fs", "blob.bin"), "item"));
  const std::string got = t.Object("item");
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got.substr(0, kPart) == data.substr(0, kPart));
  EXPECT_TRUE(got.substr(kPart, kPart) == other) << "the stored part was kept";
  EXPECT_TRUE(got.substr(2 * kPart) == data.substr(2 * kPart));
  // The progress ends at the full size although only parts 3 and 4 were sent, because the stored
  // parts count as written.
  EXPECT_EQ(progress->Progress().BytesWritten, static_cast<int64_t>(data.size()));
  EXPECT_TRUE(t.ETag("item").ends_with("-4\"")) << t.ETag("item");
}

TEST(FStoS3ServiceTest, StoredPartsOfAnotherPartitionStartANewUpload) {
  ToService t;
  t.Start();
  const std::string data = Pattern((5 << 20) + 10);
  WriteFile(t.src / "blob.bin", data);
  auto id = t.client->CreateMultipartUpload(kxctx::Context::Background(), "item");
  ASSERT_TRUE(id) << id.error().String();
  // Part 1 of this blob should have 5 MiB. A stored part of 1 MiB shows another division, so the
  // upload cannot be continued.
  ASSERT_TRUE(t.client->UploadPart(kxctx::Context::Background(), "item", *id, 1, std::string_view(data).substr(0, 1 << 20)));
  ASSERT_FALSE(t.Driver(0)->Transfer(kBg, kLog, kxio::NewProgressWriter(0, 0), Copy("fs", "blob.bin"), "item"));
  EXPECT_TRUE(t.Object("item") == data);
  EXPECT_TRUE(t.ETag("item").ends_with("-2\"")) << t.ETag("item");
  // Two layers: the Result tells whether the store could be asked, the optional inside it whether
  // the upload is still there. Only a successful question with an empty answer proves the abort.
  auto old = t.client->MultipartUploadExists(kxctx::Context::Background(), "item", *id);
  ASSERT_TRUE(old) << old.error().String();
  EXPECT_FALSE(old->has_value()) << "the mismatched upload was aborted";
  EXPECT_TRUE(t.Uploads("item").empty());
}

TEST(FStoS3ServiceTest, AnExistingObjectCountsAsCopiedAndRemoveDropsUploadOrObject) {
  ToService t;
  t.Start();
  WriteFile(t.src / "blob.bin", "data");
  ASSERT_TRUE(t.client->PutObject(kxctx::Context::Background(), {.key = "done", .body = "older"}));
  auto drv = t.Driver(0);
  auto progress = kxio::NewProgressWriter(0, 0);
  // The object under the item's name ends the copy before any data moves. Its contents are not
  // compared: the source has 4 bytes, the object 5, and the object stays as it is.
  ASSERT_FALSE(drv->Transfer(kBg, kLog, progress, Copy("fs", "blob.bin"), "done"));
  EXPECT_EQ(progress->Progress().BytesWritten, 0);
  EXPECT_EQ(t.Object("done"), "older");

  auto id = t.client->CreateMultipartUpload(kxctx::Context::Background(), "open");
  ASSERT_TRUE(id) << id.error().String();
  ASSERT_TRUE(t.client->UploadPart(kxctx::Context::Background(), "open", *id, 1, "x"));
  // A store can hold a finished object and an open upload under one key at the same time. Here
  // both exist, to show which of them Remove takes first.
  ASSERT_TRUE(t.client->PutObject(kxctx::Context::Background(), {.key = "open", .body = "older object"}));
  // One call drops the open upload and leaves the object. Only the next call, which finds no
  // upload, deletes the object, so removing both takes two calls.
  ASSERT_FALSE(drv->Remove(kLog, "open"));
  EXPECT_TRUE(t.Uploads("open").empty());
  // The fallback is the value that fails the check, false here and true below, so a failed request
  // to the store cannot pass for the expected answer.
  EXPECT_TRUE(t.client->ObjectExists(kxctx::Context::Background(), "open").value_or(false));
  ASSERT_FALSE(drv->Remove(kLog, "open"));
  EXPECT_FALSE(t.client->ObjectExists(kxctx::Context::Background(), "open").value_or(true));
  // Removing an item that does not exist is no error, which lets a removal be repeated.
  EXPECT_FALSE(drv->Remove(kLog, "never-there"));
}

TEST(FStoS3ServiceTest, AnEmptyFileAndASmallOneGoByOnePut) {
  ToService t;
  t.Start();
  const std::string data = Pattern(200000);
  WriteFile(t.src / "blob.bin", data);
  WriteFile(t.src / "empty.bin", "");
  auto drv = t.Driver(1 << 20);
  ASSERT_FALSE(drv->Transfer(kBg, kLog, kxio::NewProgressWriter(0, 0), Copy("fs", "blob.bin"), "k/blob"));
  EXPECT_TRUE(t.Object("k/blob") == data);
  ASSERT_FALSE(drv->Transfer(kBg, kLog, kxio::NewProgressWriter(0, 0), Copy("fs", "empty.bin"), "k/empty"));
  EXPECT_EQ(t.Object("k/empty"), "");
  // The item's name keeps the extension of the source's name.
  auto name = drv->ItemName(kBg, kLog, Copy("fs", "blob.bin"));
  ASSERT_TRUE(name) << name.error().String();
  EXPECT_TRUE(name->ends_with(".bin")) << *name;
}

// ---- Both file-system sources: the source item against its blob.

TEST(FSSourceTest, AnItemShorterOrLongerThanItsBlobIsLostDataNotACopy) {
  FSPair fs;
  ToService s3;
  s3.Start();
  const std::string data = Pattern(1000);
  WriteFile(fs.src / "blob.bin", data);
  WriteFile(s3.src / "blob.bin", data);
  struct Drv {
    std::string name;
    std::shared_ptr<transferDriver> drv;
    // Tells whether the refused copy left anything behind. Both versions answer true when the
    // question itself fails, so an error cannot pass for a clean destination.
    std::function<bool(const std::string&)> stored;
  } drivers[] = {
      {"to FS", newFStoFSDriver(Env(FSStorage("fs", fs.src.Path()), FSStorage("b", fs.dst.Path()))),
       [&](const std::string& item) { return kxfs::Exists(fs.dst / item).value_or(true); }},
      {"to S3", s3.Driver(0),
       [&](const std::string& item) {
         // For S3 an open upload counts as a trace too: it is not visible as an object, but its
         // parts would stay in the bucket.
         return s3.client->ObjectExists(kBg, item).value_or(true) || !s3.Uploads(item).empty();
       }},
  };
  struct Case {
    std::string name;
    // The size the blob's record gives, while the file has 1000 bytes. With 1003 recorded the item
    // is three bytes short, with 997 three too long, and both must be refused.
    uint64_t recorded;
  } cases[] = {{"item cut short", 1003}, {"item grown", 997}};
  for (const auto& d : drivers) {
    for (const auto& c : cases) {
      const std::string what = d.name + ", " + c.name;
      // A new capture for each case, so that the count of one log entry below belongs to this copy
      // alone.
      auto capture = std::make_shared<kxlog::Capture>();
      kxlog::Logger logger(kxlog::NewCaptureCore(capture));
      auto bc = Copy("fs", "blob.bin");
      // Builds the value through the field's own type, so the line does not depend on how that
      // type wraps the number.
      bc.Source.size_bytes = decltype(bc.Source.size_bytes)(c.recorded);
      const std::string item = "i/t/e/" + std::to_string(c.recorded);
      kxerr::Error err = d.drv->Transfer(kBg, logger, kxio::NewProgressWriter(0, 0), bc, item);
      // The code tells the caller that the blob itself is damaged. Another attempt would read the
      // same item and could not help.
      EXPECT_EQ(kxgrpc::Code(err), grpc::StatusCode::DATA_LOSS) << what << ": " << err.String();
      EXPECT_NE(err.String().find(fmt::format("blob \"{}\" of storage \"fs\": its item \"blob.bin\" should have {} "
                                              "bytes, has 1000 bytes",
                                              bc.Source.ID().String(), c.recorded)),
                std::string::npos)
          << what << ": " << err.String();
      EXPECT_EQ(capture->WithMessage("blob data lost").size(), 1u) << what;
      EXPECT_FALSE(d.stored(item)) << what;
    }
  }
}

// ---- S3 to file system.

struct FromS3 : ServiceBucket {
  TempDir dst;
  // An empty key stands for the credentials the service accepts. Tests of refused access pass
  // others.
  cfg::StorageConfig Storage(const std::string& key = "") const {
    return S3Storage("s3", s3.Endpoint(), 0, 0,
                     key.empty() ? std::string("static:") + S3TestServer::kAccessKey : key, s3.Bucket());
  }
  std::shared_ptr<transferDriver> Driver(uint64_t maxSpeed = 0, const std::string& key = "") {
    auto src = Storage(key);
    auto d = newS3toFSDriver(Env(src, FSStorage("fs", dst.Path()), maxSpeed), kLog);
    EXPECT_TRUE(d) << d.error().String();
    return *d;
  }
};

TEST(S3toFSTest, ADownloadAppendsTheMissingTailOfAnEarlierAttempt) {
  FromS3 t;
  t.Start();
  const std::string data = Pattern(1 << 20);
  ASSERT_TRUE(t.client->PutObject(kxctx::Context::Background(), {.key = "obj", .body = Recorded("obj", data)}));
  auto drv = t.Driver();
  struct Case {
    std::string name, before;
  } cases[] = {{"empty", ""}, {"half", data.substr(0, data.size() / 2)}, {"whole", data}};
  for (const auto& c : cases) {
    std::string item = "i/t/e/" + c.name;
    ASSERT_FALSE(kxfs::MkdirAll(t.dst / "i/t/e", 0700));
    // The "empty" case writes no file at all, so the driver has to create it. The other two find a
    // file the test made, whose mode differs from the driver's.
    if (!c.before.empty()) WriteFile(t.dst / item, c.before);
    auto progress = kxio::NewProgressWriter(0, 0);
    // Subscribed before the copy starts, so that the first reports are not missed.
    auto sub = progress->Subscribe();
    kxerr::Error err = drv->Transfer(kBg, kLog, progress, Copy("s3", "obj"), item);
    ASSERT_FALSE(err) << c.name << ": " << err.String();
    EXPECT_TRUE(ReadFile(t.dst / item) == data) << c.name;
    // The driver's own file is 0600. The test's file keeps its 0644, which shows that the download
    // went on in the existing file and did not put a new one in its place.
    EXPECT_EQ(ModeOf(t.dst / item), c.before.empty() ? 0600u : 0644u) << c.name;
    // Data written shows in a report; none is written for a whole file.
    int64_t lowest = -1;
    // Looks for the first report with data in it. For the half file it must be above 524288, the
    // bytes already there: a lower figure would mean that the download had started again from the
    // beginning. For the whole file no such report may come.
    while (auto r = sub.Reports()->TryReceive()) {
      if (r->BytesWritten > 0) {
        lowest = r->BytesWritten;
        break;
      }
    }
    if (c.before.size() == data.size()) EXPECT_EQ(lowest, -1) << c.name;
    else EXPECT_GT(lowest, static_cast<int64_t>(c.before.size())) << c.name;
    // The bytes found on disk count as written, so the progress ends at the full size in all three
    // cases, even where nothing was downloaded.
    EXPECT_EQ(progress->Progress().BytesWritten, static_cast<int64_t>(data.size())) << c.name;
  }
}

TEST(S3toFSTest, ADownloadStoppedHalfWayGoesOnFromWhereItStopped) {
  FromS3 t;
  t.Start();
  const std::string data = Pattern(400000);
  ASSERT_TRUE(t.client->PutObject(kxctx::Context::Background(), {.key = "obj", .body = Recorded("obj", data)}));
  auto [ctx, cancel] = kxctx::WithCancelCause(kBg);
  std::jthread stopper([&, cancel = cancel] {
    // Not a wait: the download is stopped half way.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    cancel(kxerr::New("task stopped"));
  });
  ASSERT_FALSE(kxfs::MkdirAll(t.dst / "i/t/e", 0700));
  EXPECT_TRUE(t.Driver(100000)->Transfer(ctx, kLog, kxio::NewProgressWriter(0, 0), Copy("s3", "obj"), "i/t/e/m"));
  stopper.join();
  const std::string part = ReadFile(t.dst / "i/t/e/m");
  ASSERT_GT(part.size(), 0u);
  ASSERT_LT(part.size(), data.size());
  // What is on disk must be an unbroken beginning of the object. The next attempt takes the file's
  // length as its starting point and does not look at the contents again.
  EXPECT_TRUE(part == data.substr(0, part.size()));
  auto progress = kxio::NewProgressWriter(0, 0);
  ASSERT_FALSE(t.Driver()->Transfer(kBg, kLog, progress, Copy("s3", "obj"), "i/t/e/m"));
  EXPECT_TRUE(ReadFile(t.dst / "i/t/e/m") == data);
}

TEST(S3toFSTest, ALongerFileAMissingObjectAndTheRateLimit) {
  FromS3 t;
  t.Start();
  const std::string data = Pattern(300000);
  ASSERT_TRUE(t.client->PutObject(kxctx::Context::Background(), {.key = "obj", .body = Recorded("obj", data)}));
  auto drv = t.Driver();
  // Four bytes more than the object has, so the position to go on from, 300004, lies behind its
  // end. That must fail: taking the file as complete would accept data that is not the object's.
  WriteFile(t.dst / "long", data + "more");
  kxerr::Error err = drv->Transfer(kBg, kLog, kxio::NewProgressWriter(0, 0), Copy("s3", "obj"), "long");
  ASSERT_TRUE(err);
  EXPECT_NE(err.String().find("failed to open source S3 object: failed to open S3 object \"obj\""), std::string::npos)
      << err.String();
  // 0x493E0 is 300000, the size of the object.
  EXPECT_NE(err.String().find("final position is outside object (> 0x493E0)"), std::string::npos) << err.String();

  err = drv->Transfer(kBg, kLog, kxio::NewProgressWriter(0, 0), Copy("s3", "gone"), "gone");
  ASSERT_TRUE(err);
  // The same error answers both to the S3 question and to the general one for a missing file, so
  // callers need not know which kind of storage the source is.
  EXPECT_TRUE(kxs3::IsNotFound(err));
  EXPECT_TRUE(kxerr::Is(err, kxfs::ErrNotExist));
  auto valid = drv->SourceIsValid(kBg, kLog, Copy("s3", "gone"));
  ASSERT_TRUE(valid);
  EXPECT_FALSE(*valid);

  // 300 kB under limits of 200 kB/s and 100 kB/s.
  auto slow = t.Driver(200000);
  // At the lower limit, 100000 bytes a second, the 300000 bytes take 3 s; at the common limit
  // alone they would take half of that.
  double s = SecondsOf([&] {
    ASSERT_FALSE(slow->Transfer(kBg, kLog, kxio::NewProgressWriter(0, 0), Copy("s3", "obj", 100000), "slow"));
  });
  EXPECT_GT(s, 2.7);
  // Both limits in turn would take 4.5 s: the bound leaves room for load.
  EXPECT_LT(s, 4.2);
}

// A refusal says nothing about the data: credentials that cannot load, a
// key the store does not know and a 403 of a store that holds the object
// fail the check, and never mark the source broken; only "not found" does.
TEST(S3toFSTest, ARefusedOrUnsignedCheckFailsOnlyNotFoundSaysInvalid) {
  FromS3 t;
  t.Start();
  ASSERT_TRUE(t.client->PutObject(kxctx::Context::Background(), {.key = "obj", .body = Recorded("obj", "data")}));
  ::unsetenv("ORVANE_TRANSFER_TEST_UNSET_KEY");
  // The variable was removed just above, so the key cannot be loaded and the check fails for want
  // of credentials, which says nothing about the object.
  auto drv = t.Driver(0, "env:ORVANE_TRANSFER_TEST_UNSET_KEY");
  auto valid = drv->SourceIsValid(kBg, kLog, Copy("s3", "obj"));
  ASSERT_FALSE(valid);
  EXPECT_TRUE(kxs3::IsCredentialsError(valid.error())) << valid.error().String();

  auto denied = t.Driver(0, "static:someone-else");
  valid = denied->SourceIsValid(kBg, kLog, Copy("s3", "obj"));
  ASSERT_FALSE(valid);
  EXPECT_TRUE(kxs3::IsPermissionError(valid.error())) << valid.error().String();

  // The proxy stands between the driver and the service and answers 403 in its place. The object
  // is there all the time, so an answer of "invalid" would be wrong.
  kxnet::testing::FaultProxy proxy(t.s3.Port());
  proxy.Set(kxnet::testing::FaultProxy::Fault::kForbidden);
  auto src = t.Storage();
  src.S3.Service.Endpoint = proxy.Endpoint();
  auto refused = newS3toFSDriver(Env(src, FSStorage("fs", t.dst.Path())), kLog);
  ASSERT_TRUE(refused);
  kxerr::Error err = (*refused)->Transfer(kBg, kLog, kxio::NewProgressWriter(0, 0), Copy("s3", "obj"), "item");
  ASSERT_TRUE(err);
  // A refusal must not read as a missing file, or a source that still has its data would be taken
  // for lost.
  EXPECT_FALSE(kxerr::Is(err, kxfs::ErrNotExist)) << err.String();
  valid = (*refused)->SourceIsValid(kBg, kLog, Copy("s3", "obj"));
  ASSERT_FALSE(valid);
  EXPECT_TRUE(kxs3::IsPermissionError(valid.error())) << valid.error().String();

  // With the fault switched off, the same driver gets a real "not found" and answers false. This
  // shows that the failures before came from the refusal and not from the way through the proxy.
  proxy.Set(kxnet::testing::FaultProxy::Fault::kNone);
  valid = (*refused)->SourceIsValid(kBg, kLog, Copy("s3", "gone"));
  ASSERT_TRUE(valid) << valid.error().String();
  EXPECT_FALSE(*valid);
}

TEST(S3toFSTest, AnObjectShorterOrLongerThanItsBlobIsLostDataNotACopy) {
  FromS3 t;
  t.Start();
  ASSERT_TRUE(t.client->PutObject(kBg, {.key = "obj", .body = Pattern(1000)}));
  auto drv = t.Driver();
  // The object has 1000 bytes, so the two recorded sizes make it three bytes short and three bytes
  // too long.
  for (uint64_t recorded : {1003u, 997u}) {
    auto capture = std::make_shared<kxlog::Capture>();
    kxlog::Logger logger(kxlog::NewCaptureCore(capture));
    auto bc = Copy("s3", "obj");
    bc.Source.size_bytes = decltype(bc.Source.size_bytes)(recorded);
    const std::string item = "i/t/e/" + std::to_string(recorded);
    kxerr::Error err = drv->Transfer(kBg, logger, kxio::NewProgressWriter(0, 0), bc, item);
    EXPECT_EQ(kxgrpc::Code(err), grpc::StatusCode::DATA_LOSS) << recorded << ": " << err.String();
    EXPECT_NE(err.String().find(fmt::format("blob \"{}\" of storage \"s3\": its item \"obj\" should have {} bytes, "
                                            "has 1000 bytes",
                                            bc.Source.ID().String(), recorded)),
              std::string::npos)
        << err.String();
    EXPECT_EQ(capture->WithMessage("blob data lost").size(), 1u) << recorded;
    // Not even an empty file may be left. A failed question counts as an existing file and fails
    // the check.
    EXPECT_FALSE(kxfs::Exists(t.dst / item).value_or(true)) << recorded;
  }
}

TEST(S3toFSTest, ABodyShorterThanTheHeadSaidIsRefused) {
  StubS3 s3;
  TempDir dst;
  s3.SetObject("obj", Recorded("obj", Pattern(100000)));
  // The object is replaced by a shorter one after the copy's own head
  // request, before the reader's.
  s3.OnHead([](int count, std::map<std::string, std::string>& objects) {
    // The first head request reports 100000 bytes, the second, the reader's, 60000. The shorter
    // body then arrives complete and without an error, so only comparing the bytes received with
    // the size first reported can show that the file is too short.
    if (count == 2) objects["obj"].resize(60000);
  });
  auto drv = newS3toFSDriver(Env(S3Storage("s3", s3.Endpoint()), FSStorage("fs", dst.Path())), kLog);
  ASSERT_TRUE(drv);
  kxerr::Error err = (*drv)->Transfer(kBg, kLog, kxio::NewProgressWriter(0, 0), Copy("s3", "obj"), "item");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.String(), "downloaded 60000 bytes of S3 object of 100000 bytes");
}

}  // namespace
}  // namespace orvane::datactl::transfer
