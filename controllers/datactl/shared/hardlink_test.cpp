#include "controllers/datactl/shared/hardlink.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "util/kxfs/kxfs.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxos/kxos.h"

namespace orvane::datactl::shared {
namespace {

using kxfs::testing::ReadFile;
using kxfs::testing::TempDir;
using kxfs::testing::WriteFile;

bool SameFile(const std::string& a, const std::string& b) {
  auto sa = kxfs::Stat(a);
  auto sb = kxfs::Stat(b);
  return sa && sb && sa->ino == sb->ino && sa->dev == sb->dev;
}

TEST(HardlinkTest, ModesOnOneFileSystem) {
  struct Case {
    const char* name;
    std::string mode;
    bool dst_exists;
    bool src_exists;
    HardlinkResult want;
    std::string want_err;  // "" for none
  };
  const Case cases[] = {
      {"never leaves the copy to the caller", "never", false, true, {}, ""},
      {"auto links and still warns", "auto", false, true, {.linked = true, .warning = true}, ""},
      {"auto replaces an existing destination",
       "auto",
       true,
       true,
       {.linked = true, .warning = true},
       ""},
      {"auto with a missing source warns with the link's error",
       "auto",
       false,
       false,
       {.warning = true},
       "no such file or directory"},
      {"force links without a warning", "force", true, true, {.linked = true}, ""},
      {"force with a missing source is an error", "force", false, false, {}, "no such file"},
      {"unknown mode", "Auto", false, true, {}, "unsupported hardlink mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string src = d / "src";
    const std::string dst = d / "dst";
    if (c.src_exists) WriteFile(src, "data");
    if (c.dst_exists) WriteFile(dst, "old");
    auto got = TryHardlink({c.mode}, src, dst);
    EXPECT_EQ(got.linked, c.want.linked);
    EXPECT_EQ(got.warning, c.want.warning);
    if (c.want_err.empty()) {
      EXPECT_FALSE(got.err) << got.err.Text();
    } else {
      EXPECT_NE(std::string(got.err.Text()).find(c.want_err), std::string::npos) << got.err.Text();
    }
    if (got.linked) {
      EXPECT_TRUE(SameFile(src, dst));
      EXPECT_EQ(ReadFile(dst), "data");
    } else if (c.dst_exists) {
      EXPECT_EQ(ReadFile(dst), "old");
    }
  }
}

TEST(HardlinkTest, AcrossFileSystems) {
  if (!kxfs::DirExists("/dev/shm").value_or(false)) GTEST_SKIP() << "no /dev/shm here";
  TempDir disk;
  TempDir mem("/dev/shm");
  const std::string src = disk / "src";
  WriteFile(src, "data");
  auto same = kxfs::IsSameFS(disk.Path(), mem.Path(), false);
  ASSERT_TRUE(same.has_value()) << same.error().Text();
  if (*same) GTEST_SKIP() << "/dev/shm is on the same file system here";

  auto a = TryHardlink({"auto"}, src, mem / "dst");
  EXPECT_FALSE(a.linked);
  EXPECT_FALSE(a.warning);
  EXPECT_FALSE(a.err) << a.err.Text();

  auto f = TryHardlink({"force"}, src, mem / "dst");
  EXPECT_FALSE(f.linked);
  EXPECT_FALSE(f.warning);
  EXPECT_EQ(f.err.Text(), "'forced' hardlink mode is enabled, but files are not on the same FS");
  EXPECT_FALSE(*kxfs::Exists(mem / "dst"));
}

// Run in a death test's child, which ran the test's body again and so made
// a directory of its own that no destructor removes on its way out: the link
// is tried by a grandchild that may give up root (only then does the kernel
// refuse it), and the child, still the directory's owner, removes it.
[[noreturn]] void LinkWithoutPermission(const std::string& dir, const std::string& src, const std::string& dst) {
  // Forked, not spawned: the grandchild runs this binary's own code with the rights given up.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
    auto got = TryHardlink({"auto"}, src, dst);
    const std::string text(got.err.Text());
    const bool ok = !got.linked && got.warning && kxerr::Is(got.err, kxos::ErrPermission) &&
                    text.ends_with(
                        ". Note, that to use hardlinks instead of real data copy, OS requires "
                        "caller to have WRITE access to SRC file") &&
                    text.starts_with("link ");
    std::_Exit(ok ? 0 : 1);
  }
  int status = 0;
  const bool waited = pid > 0 && ::waitpid(pid, &status, 0) == pid;
  (void)kxfs::Chmod(dir, 0755);
  (void)kxfs::RemoveAll(dir);
  std::_Exit(waited && WIFEXITED(status) ? WEXITSTATUS(status) : 4);
}

TEST(HardlinkDeathTest, RefusedLinkCarriesTheNoteAndStillMatches) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir d;
  const std::string src = d / "src";
  WriteFile(src, "data", 0600);
  // Neither the directory nor the file is open to the child.
  ASSERT_FALSE(kxfs::Chmod(d.Path(), 0555));
  EXPECT_EXIT(LinkWithoutPermission(d.Path(), src, d / "dst"), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvane::datactl::shared
