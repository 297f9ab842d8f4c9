#include "util/kxfs/sparse.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "util/kxfs/kxfs.h"
#include "util/kxfs/kxfs_testing.h"

namespace orvane::kxfs {
namespace {

using testing::DiskBytes;
using testing::ReadFile;
using testing::TempDir;

// A source of 40 MiB: data at its start and in its middle, a hole at its
// end; copied in the kernel, whole or in part, with its holes.
TEST(CopyInKernelTest, CopiesTheDataRangesAndKeepsTheHoles) {
  constexpr int64_t kLength = int64_t{40} << 20, kMiddle = int64_t{16} << 20;
  const std::string head(300000, 'h'), middle(70000, 'm');
  struct Case {
    std::string name;
    int64_t length;  // what is asked for
    int64_t want;    // the copy's length
  };
  const Case cases[] = {
      {"whatever the source holds", kWholeFile, kLength},
      {"its length exactly", kLength, kLength},
      {"a part that ends within the data", kMiddle + 1000, kMiddle + 1000},
      {"a part that ends within a hole", kMiddle - 1000, kMiddle - 1000},
  };
  TempDir d;
  testing::WriteSparse(d / "src", kLength, {{0, head}, {kMiddle, middle}});
  std::string all(kLength, '\0');
  all.replace(0, head.size(), head);
  all.replace(kMiddle, middle.size(), middle);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = OpenFile(d / "src", O_RDONLY, 0);
    auto dst = OpenFile(d / "dst", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(src && dst);
    int64_t last = 0;
    KernelCopy k = CopyInKernel(**src, **dst, c.length, [&](int64_t at) {
      EXPECT_GT(at, last) << "the offset only moves on";
      last = at;
      return kxerr::Error();
    });
    ASSERT_FALSE(k.err) << k.err.String();
    ASSERT_FALSE(k.unsupported);
    EXPECT_EQ(k.n, c.want);
    EXPECT_LE(last, c.want);
    ASSERT_FALSE((*dst)->Close());
    EXPECT_TRUE(ReadFile(d / "dst") == all.substr(0, static_cast<size_t>(c.want))) << "the copy's bytes differ";
    EXPECT_LE(DiskBytes(d / "dst"), DiskBytes(d / "src") + (64 << 10)) << "the copy wrote the holes out";
  }
}

// A source of 1 MiB with data at its start, and an empty destination.
class SmallCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteSparse(d / "src", int64_t{1} << 20, {{0, "data"}});
    auto s = OpenFile(d / "src", O_RDONLY, 0);
    auto t = OpenFile(d / "dst", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(s && t);
    src = *s, dst = *t;
  }
  TempDir d;
  FilePtr src, dst;
};

TEST_F(SmallCopy, AnErrorOfAfterStopsTheCopy) {
  const kxerr::Error stop = kxerr::New("stop");
  KernelCopy k = CopyInKernel(*src, *dst, kWholeFile, [&](int64_t) { return stop; });
  EXPECT_TRUE(kxerr::Is(k.err, stop)) << k.err.String();
}

// Where the file system shares no blocks, a clone only is none: the
// destination stays empty for the caller's own copy.
TEST_F(SmallCopy, ACloneOnlyWhereNoneCanBeMadeLeavesTheDestinationEmpty) {
  KernelCopy k = CopyInKernel(
      *src, *dst, kWholeFile, [](int64_t) { return kxerr::Error(); }, KernelWays::kCloneOnly);
  ASSERT_FALSE(k.err) << k.err.String();
  if (k.cloned) GTEST_SKIP() << "the file system of " << d.Path() << " clones";
  EXPECT_TRUE(k.unsupported);
  EXPECT_EQ(ReadFile(d / "dst"), "");
  auto off = src->Seek(0, kxio::Whence::kCurrent);
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, 0) << "the source is read from its start";
}

}  // namespace
}  // namespace orvane::kxfs
