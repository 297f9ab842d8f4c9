/*
 * Exercises WriteFileAtomic against a fresh temporary directory in each test. Every test checks
 * both the outcome at the target and the names left in the directory, so a forgotten temporary
 * file fails it as surely as wrong content.
 */
#include "util/kxfs/atomic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "util/kxfs/kxfs_testing.h"
#include "util/kxos/kxos.h"

namespace orvane::kxfs {
namespace {

using kxfs::testing::ReadFile;

// Only the target is left in the directory: no temporary file beside it.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

TEST(WriteFileAtomicTest, ReplacesWholeWithExactModeAndLeavesNothingBeside) {
  testing::TempDir dir;
  const std::string p = (dir / "f");
  ::umask(077);
  ASSERT_FALSE(WriteFileAtomic(p, "old", {.mode = 0644}));
  ASSERT_FALSE(WriteFileAtomic(p, "new content", {.mode = 0640}));
  EXPECT_EQ(ReadFile(p), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // Under the umask of 077 a plain open would turn 0640 into 0600, so finding 0640 shows the umask
  // had no part. It also shows that the second call's mode replaced the first call's 0644.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"f"});
}

TEST(WriteFileAtomicTest, KeepExistingRefusesAndKeepsTheOldContent) {
  testing::TempDir dir;
  const std::string p = (dir / "token");
  ASSERT_FALSE(WriteFileAtomic(p, "first", {.keep_existing = true}));
  kxerr::Error err = WriteFileAtomic(p, "second", {.keep_existing = true});
  EXPECT_TRUE(kxerr::Is(err, kxos::ErrExist)) << err.Text();
  EXPECT_EQ(ReadFile(p), "first");
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"token"});
}

TEST(WriteFileAtomicTest, FailureLeavesTargetAsItWas) {
  testing::TempDir dir;
  kxerr::Error err = WriteFileAtomic((dir / "missing/f"), "x");
  EXPECT_TRUE(kxerr::Is(err, kxos::ErrNotExist)) << err.Text();
  // A target that is a directory cannot be replaced by a file.
  std::filesystem::create_directory((dir / "d"));
  err = WriteFileAtomic((dir / "d"), "x");
  EXPECT_TRUE(err);
  EXPECT_TRUE(std::filesystem::is_directory((dir / "d")));
  // Neither failed call may leave a trace: the parent named missing was not created, and no
  // temporary file stayed beside d.
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"d"});
}

}  // namespace
}  // namespace orvane::kxfs
