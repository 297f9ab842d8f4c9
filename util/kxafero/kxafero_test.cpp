/*
 * Runs the file-system operations against real directories made by TempDir. Files are set up and
 * checked through kxfs on host paths, while the calls under test go through base-path views, so a
 * view is never the witness of its own result. The copy tests share a fixture with one view over
 * src and one over dst; the link and listing tests build a single view of their own. Failures are
 * checked both by identity with kxerr::Is and, in places, by their exact text.
 */
#include "util/kxafero/kxafero.h"

#include <gtest/gtest.h>

#include "util/kxfs/kxfs_testing.h"

namespace orvane::kxafero {
namespace {

using kxfs::testing::ReadFile;
using kxfs::testing::TempDir;
using kxfs::testing::WriteFile;

// The path must exist, as the Lstat result is dereferenced unchecked; a link reports its own bits,
// not its target's.
uint32_t PermOf(const std::string& p) { return kxfs::Lstat(p)->Perm(); }

// Gives each copy test two sibling views below one temporary directory. S and D turn a relative
// name into the host path on the source or destination side, whereas Run takes names relative to
// the views, as Copy does.
class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(kxfs::MkdirAll(d_ / "src", 0755));
    ASSERT_FALSE(kxfs::MkdirAll(d_ / "dst", 0755));
    src_ = NewBasePathFs(NewOsFs(), d_ / "src");
    dst_ = NewBasePathFs(NewOsFs(), d_ / "dst");
  }
  std::string S(std::string_view rel) { return d_ / ("src/" + std::string(rel)); }
  std::string D(std::string_view rel) { return d_ / ("dst/" + std::string(rel)); }
  kxerr::Error Run(std::vector<std::string> paths, const kxctx::Context& ctx = kxctx::Context::Background()) {
    return Copy(ctx, *src_, *dst_, CopyOptions{std::move(paths)});
  }

  // Declared before the views, so it is destroyed after them.
  TempDir d_;
  std::shared_ptr<BasePathFs> src_, dst_;
};

TEST_F(CopyTest, CopiesTreesWithModesLinksAndParents) {
  ASSERT_FALSE(kxfs::MkdirAll(S("ro/inner"), 0755));
  WriteFile(S("ro/inner/f"), "deep", 0640);
  WriteFile(S("ro/top"), "top", 0700);
  ASSERT_FALSE(kxfs::Symlink("inner", S("ro/to-inner")));
  // The modes are narrowed only once the content is there: 0500 and 0555 have no write bit, so an
  // ordinary user could add nothing afterwards. Copy faces the same order in dst and has to fill a
  // directory before giving it its final bits.
  ASSERT_FALSE(kxfs::Chmod(S("ro/inner"), 0500));
  ASSERT_FALSE(kxfs::Chmod(S("ro"), 0555));
  ASSERT_FALSE(kxfs::MkdirAll(S("x/y"), 0711));
  WriteFile(S("x/y/file"), "xy", 0604);

  // The second path is cleaned to "x/y/file", and neither of its parents exists in dst yet.
  ASSERT_FALSE(Run({"ro", "./x/y/file"}));
  EXPECT_EQ(ReadFile(D("ro/inner/f")), "deep");
  EXPECT_EQ(ReadFile(D("ro/top")), "top");
  EXPECT_EQ(*kxfs::Readlink(D("ro/to-inner")), "inner");
  EXPECT_EQ(PermOf(D("ro")), 0555u);
  EXPECT_EQ(PermOf(D("ro/inner")), 0500u);
  EXPECT_EQ(PermOf(D("ro/inner/f")), 0640u);
  EXPECT_EQ(PermOf(D("ro/top")), 0700u);
  // Parents made for a file get the source directories' modes.
  EXPECT_EQ(PermOf(D("x")), PermOf(S("x")));
  EXPECT_EQ(PermOf(D("x/y")), 0711u);
  EXPECT_EQ(PermOf(D("x/y/file")), 0604u);
}

TEST_F(CopyTest, MergesIntoAnExistingDirectoryAndKeepsItsMode) {
  ASSERT_FALSE(kxfs::MkdirAll(S("top"), 0700));
  WriteFile(S("top/new"), "n");
  WriteFile(S("twice"), "1");
  ASSERT_FALSE(kxfs::MkdirAll(D("top"), 0751));
  // MkdirAll's mode is cut by the umask (0751 under 027 becomes 0750), so Chmod sets the exact
  // bits that are compared below.
  ASSERT_FALSE(kxfs::Chmod(D("top"), 0751));
  WriteFile(D("top/old"), "o");
  // The repeated name makes the second copy of "twice" meet an existing file, which must not fail.
  ASSERT_FALSE(Run({"top", "twice", "twice"}));
  EXPECT_EQ(ReadFile(D("top/old")), "o");
  EXPECT_EQ(ReadFile(D("top/new")), "n");
  // The source directory is 0700; a directory that was already in dst keeps its own 0751.
  EXPECT_EQ(PermOf(D("top")), 0751u);
  EXPECT_EQ(ReadFile(D("twice")), "1");
}

TEST_F(CopyTest, StopsAtTheFirstFailureInSortedOrder) {
  WriteFile(S("b"), "b");
  // "a" does not exist and sorts before "b", so the copy fails before "b" is reached, although "b"
  // is listed first.
  auto err = Run({"b", "a"});
  EXPECT_EQ(err.Text(), "failed to copy data from \"" + d_ / "src" + "\" to \"" + d_ / "dst" + "\": lstat " + S("a") +
                            ": no such file or directory");
  EXPECT_TRUE(kxerr::Is(err, kxos::ErrNotExist));
  EXPECT_FALSE(*kxfs::Exists(D("b")));
  EXPECT_TRUE(kxerr::Is(Run({"../outside"}), kxos::ErrNotExist));
}

TEST_F(CopyTest, AnEndedContextStopsWithItsCause) {
  WriteFile(S("big"), std::string(1 << 20, 'x'));
  ASSERT_FALSE(kxfs::MkdirAll(S("dir"), 0755));
  WriteFile(S("dir/f"), "f");
  auto [ctx, cancel] = kxctx::WithCancelCause(kxctx::Context::Background());
  auto cause = kxerr::New("user went away");
  // Cancelled before Copy starts, so the outcome does not depend on timing.
  cancel(cause);

  auto err = Run({"big"}, ctx);
  EXPECT_EQ(err.Text(), "failed to copy data from \"" + d_ / "src" + "\" to \"" + d_ / "dst" +
                            "\": failed to copy file \"big\": user went away");
  // The one error matches both the cause given to cancel and the general Canceled.
  EXPECT_TRUE(kxerr::Is(err, cause));
  EXPECT_TRUE(kxerr::Is(err, kxctx::Canceled));
  EXPECT_EQ(ReadFile(D("big")), "");

  EXPECT_TRUE(kxerr::Is(Run({"dir"}, ctx), cause));
  EXPECT_FALSE(*kxfs::Exists(D("dir/f")));
}

TEST(LinkTest, LinksStayInsideTheView) {
  TempDir d;
  ASSERT_FALSE(kxfs::MkdirAll(d / "base/sub", 0755));
  WriteFile(d / "base/f", "f");
  WriteFile(d / "outside", "secret");
  auto view = NewBasePathFs(NewOsFs(), d / "base");

  ASSERT_FALSE(Link(*view, "f", "sub/g"));
  EXPECT_EQ(ReadFile(d / "base/sub/g"), "f");
  // From the view's base this climbs to a place above it; the expected text shows the refusal
  // coming from resolving the old name.
  auto err = Link(*view, "../../outside", "stolen");
  EXPECT_TRUE(kxerr::Is(err, kxos::ErrNotExist));
  EXPECT_EQ(err.Text(), "failed to create hardlink from \"stolen\" to \"../../outside\" in \"" + d / "base" +
                            "\": realpath ../../outside: file does not exist");
  EXPECT_TRUE(kxerr::Is(Link(*view, "f", "../escape"), kxos::ErrNotExist));
  EXPECT_FALSE(*kxfs::Exists(d / "base/stolen"));
  EXPECT_FALSE(*kxfs::Exists(d / "escape"));

  // Only the link's own place is confined. The target is stored as text, so "../lib" need not
  // exist, while a new name of "../l" is refused below.
  ASSERT_FALSE(Symlink(*view, "../lib", "sub/l"));
  EXPECT_EQ(*kxfs::Readlink(d / "base/sub/l"), "../lib");
  EXPECT_TRUE(kxerr::Is(Symlink(*view, "x", "../l"), kxos::ErrNotExist));
  EXPECT_EQ(Symlink(*view, "x", "sub/l").Text(), "failed to create symlink from \"sub/l\" to \"x\" in \"" + d / "base" +
                                                     "\": symlink x " + d / "base/sub/l" + ": file exists");
}

TEST(ListTest, ListFilesSizeHashAndRemove) {
  TempDir d;
  ASSERT_FALSE(kxfs::MkdirAll(d / "sub", 0755));
  WriteFile(d / "x", "12345");
  WriteFile(d / "sub/y", "yy");
  auto view = NewBasePathFs(NewOsFs(), d.Path());

  auto [files, err] = ListFiles(*view, ".");
  ASSERT_FALSE(err);
  EXPECT_EQ(files, (std::vector<std::string>{"sub/y", "x"}));
  auto [sub, err2] = ListFiles(*view, "sub");
  // Paths are relative to the root passed in, hence "y" and not "sub/y".
  EXPECT_EQ(sub, (std::vector<std::string>{"y"}));
  EXPECT_EQ(*FileSize(*view, "x"), 5);
  auto missing = FileSize(*view, "nope");
  EXPECT_TRUE(kxerr::Is(missing.error(), kxos::ErrNotExist));
  // The 27 characters end inside the name of the failed call, leaving the rest of the message
  // open.
  EXPECT_EQ(missing.error().Text().substr(0, 27), "failed to get file size: st");

  // The hasher sees each file's path text, then its content, in walk order.
  std::string fed;
  ASSERT_FALSE(HashDir(kxctx::Context::Background(), *view, [&](std::string_view data) {
    fed.append(data).push_back('|');
    return kxerr::Error();
  }));
  EXPECT_EQ(fed, "sub/y|yy|x|12345|");
  auto stop = kxerr::New("hash full");
  fed.clear();
  EXPECT_EQ(HashDir(kxctx::Context::Background(), *view, [&](std::string_view data) {
    fed.append(data).push_back('|');
    // After "sub/y|" the length is 6, which is not above 6, so hashing goes on; "yy|" makes it 9
    // and returns stop. "x" is then never fed, and the error comes back unwrapped.
    return fed.size() > 6 ? stop : kxerr::Error();
  }), stop);
  EXPECT_EQ(fed, "sub/y|yy|");

  auto backoff = kxbackoff::Factor(std::chrono::seconds(1), std::chrono::seconds(300), 2, 0.3);
  // Zero attempts report success yet leave the tree in place, as the next check shows.
  EXPECT_FALSE(SafeRemoveAll(*view, "sub", *backoff, 0));
  EXPECT_TRUE(*kxfs::Exists(d / "sub/y"));
  EXPECT_FALSE(SafeRemoveAll(*view, "sub", *backoff, 10));
  EXPECT_FALSE(*kxfs::Exists(d / "sub"));
}

}  // namespace
}  // namespace orvane::kxafero
