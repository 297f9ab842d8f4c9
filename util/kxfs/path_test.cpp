/*
 * Checks the path functions on tables of inputs and expected texts, with no file system involved.
 * Besides Clean, Join, Dir and Base it covers the name helpers declared in kxfs.h.
 */
#include "util/kxfs/path.h"

#include <gtest/gtest.h>

#include "util/kxfs/kxfs.h"

namespace orvane::kxfs {
namespace {

TEST(PathTest, CleanJoinDirBase) {
  struct Case {
    std::string in, clean, dir, base;
  };
  const Case cases[] = {
      {"", ".", ".", "."},
      {"a//b/./c/", "a/b/c", "a/b/c", "c"},
      {"/../a/..", "/", "/a", ".."},
      {"../../x", "../../x", "../..", "x"},
      {"a/../../b", "../b", "a/../..", "b"},
      {"/", "/", "/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clean(c.in), c.clean);
    // The dir column holds the text before cleaning: "a/../.." stands for an expected "..".
    EXPECT_EQ(Dir(c.in), Clean(c.dir));
    if (!c.base.empty()) {
      EXPECT_EQ(Base(c.in), c.base);
    }
  }
  EXPECT_EQ(Join("a", "../b"), "b");
  EXPECT_EQ(Join("", ""), "");
  // An absolute second part does not replace the first; it is placed below it.
  EXPECT_EQ(Join("/base", "/etc/x"), "/base/etc/x");
}

TEST(PathTest, CleanPathRootedNeverClimbs) {
  struct Case {
    std::string in, want;
  };
  // Unlike Clean, leading ".." elements are dropped for relative paths too, so "../../etc/x"
  // becomes "etc/x".
  const Case cases[] = {
      {"../../etc/x", "etc/x"},
      {"/a/../../b", "/b"},
      {"", "."},
      {"..", "."},
      {"a/b/../../..", "."},
      {"./x//y/", "x/y"},
      // A NUL byte is text like any other here; the system calls refuse it.
      {std::string("a\0b/../../c", 11), "c"},
      {std::string("../x\0y", 6), std::string("x\0y", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPathRooted(c.in), c.want);
  }
}

TEST(PathTest, NameHelpers) {
  EXPECT_EQ(SanitizePath("a<b?c d|e*\"f>"), "a_b_c-d_e__f_");
  // The arguments are symbols per group, then groups, and the whole name always comes last. Two
  // groups of two use only "abcd" of "abcdef"; two groups of three need six symbols, so "abcde"
  // raises a fault.
  EXPECT_EQ(FractionName("abcdefghi", 3, 3), (std::vector<std::string>{"abc", "def", "ghi", "abcdefghi"}));
  EXPECT_EQ(FractionName("abcdef", 2, 2), (std::vector<std::string>{"ab", "cd", "abcdef"}));
  EXPECT_EQ(FractionName("abc", 0, 5), (std::vector<std::string>{"abc"}));
  try {
    (void)FractionName("abcde", 3, 2);
    FAIL() << "no fault";
  } catch (const kxerr::Fault& f) {
    EXPECT_STREQ(f.what(), "cannot fraction name \"abcde\" into 2 groups by 3 symbols: name is too short");
  }

  struct ExtCase {
    std::string path;
    int depth;
    std::string want;
  };
  // The depth is an upper limit on the extensions taken from the end, so "a.b" at depth 5 gives
  // ".b". Dots in directory names do not count.
  const ExtCase exts[] = {
      {"a/b.json", 1, ".json"}, {"x.tar.gz", 2, ".tar.gz"}, {"dir.old/file", 1, ""},
      {"a.b.c", 2, ".b.c"},     {".profile", 1, ".profile"}, {"a.b", 5, ".b"},
  };
  for (const auto& c : exts) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Ext(c.path, c.depth), c.want);
  }
  EXPECT_EQ(TrimPathSepR("/a/b///"), "/a/b");
}

}  // namespace
}  // namespace orvane::kxfs
