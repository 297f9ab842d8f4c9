#include "util/kxos/kxos.h"

#include <gtest/gtest.h>

#include <netdb.h>

#include <cerrno>

namespace orvane::kxos {
namespace {

TEST(ErrnoTest, TextsAndWellKnownMatches) {
  struct Case {
    int value;
    const char* text;
    kxerr::Error matches;
  };
  const Case cases[] = {
      {ENOENT, "no such file or directory", ErrNotExist},
      {EEXIST, "file exists", ErrExist},
      {ENOTEMPTY, "directory not empty", ErrExist},
      {EACCES, "permission denied", ErrPermission},
      {EPERM, "operation not permitted", ErrPermission},
      {ENOSYS, "function not implemented", ErrUnsupported},
      {EXDEV, "invalid cross-device link", {}},
  };
  const kxerr::Error all[] = {ErrNotExist, ErrExist, ErrPermission, ErrUnsupported, ErrInvalid};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto err = ErrnoError(c.value);
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(ErrnoOf(err), c.value);
    EXPECT_TRUE(kxerr::Is(err, ErrnoError(c.value)));
    for (const auto& target : all) EXPECT_EQ(kxerr::Is(err, target), target == c.matches);
  }
  EXPECT_FALSE(ErrnoError(0));
  // An errno outside the table still reads in lower case.
  EXPECT_EQ(ErrnoText(ENOTBLK), "block device required");
  // Resolver failures read in the same form.
  EXPECT_EQ(ResolverText(EAI_NONAME), "name or service not known");
}

TEST(ErrnoTest, PathAndLinkErrorsKeepTheirCause) {
  auto perr = PathErrno("open", "/x/y", ENOENT);
  EXPECT_EQ(perr.Text(), "open /x/y: no such file or directory");
  EXPECT_TRUE(kxerr::Is(perr, ErrNotExist));
  auto* pn = kxerr::As<PathErrorNode>(kxerr::Wrap(perr, "outer"));
  ASSERT_NE(pn, nullptr);
  EXPECT_EQ(pn->Op(), "open");
  EXPECT_EQ(pn->Path(), "/x/y");

  auto lerr = LinkError("link", "/a", "/b", ErrnoError(EEXIST));
  EXPECT_EQ(lerr.Text(), "link /a /b: file exists");
  EXPECT_TRUE(kxerr::Is(lerr, ErrExist));
  EXPECT_FALSE(PathError("open", "/x", {}));
}

}  // namespace
}  // namespace orvane::kxos
