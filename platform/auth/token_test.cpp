/*
 * Checks how the token source creates, reuses and refuses its token file, with a temporary
 * directory per test. One test follows a first and a second start over the same path; the other
 * writes files by hand, malformed or padded with spaces and line ends, and then tries paths that
 * cannot be written or read. Error texts are compared whole, because they must name the path and
 * yet mask what may be a token.
 */
#include "platform/auth/token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/auth/test_support.h"

namespace orvane::auth {
namespace {

using testing::ReadFile;
using testing::TempDir;

TEST(TokenTest, MissingFileIsCreatedPrivateAndReusedAtTheNextStart) {
  TempDir dir;
  std::string path = dir.File("token.htpasswd");
  // The mask belongs to the whole process, so it is put back before the first ASSERT can leave the
  // test.
  mode_t old_mask = ::umask(0);  // the mode must not depend on the umask
  auto first = NewToken("token", pkg::cfg::AuthTokenConfig{false, path}, kxlog::Nop());
  ::umask(old_mask);
  ASSERT_TRUE(first) << first.error().Text();
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string token = (*first)->TokenText();
  ASSERT_EQ(token.size(), 16u);
  EXPECT_EQ(token.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  // The whole content is compared, which also shows that no line end is written.
  EXPECT_EQ(ReadFile(path), "default:" + token);
  EXPECT_TRUE((*first)->Match("default", token));
  EXPECT_FALSE((*first)->Match("default", token + "x"));
  EXPECT_EQ((*first)->Type(), "token_for_default_user");
  EXPECT_EQ((*first)->Name(), "token");

  // The first setting is now true instead of false, and the token must come out the same.
  auto second = NewToken("token", pkg::cfg::AuthTokenConfig{true, path}, kxlog::Nop());
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ((*second)->TokenText(), token);
  EXPECT_NE(token,
            (*NewToken("t", pkg::cfg::AuthTokenConfig{false, dir.File("other")}, kxlog::Nop()))
                ->TokenText());
}

TEST(TokenTest, FileErrors) {
  TempDir dir;
  struct Case {
    std::string name, content, err;
  };
  // Text after the first colon is shown as "***", and so is a line with no colon, which may be a
  // bare token; "default:" has nothing to hide and appears as it is. The last three rows have the
  // right shape but a hash form no login could match.
  const Case cases[] = {
      {"no token", "default:", "expected format <user>:<token>, got \"default:\""},
      {"two colons", "default:abc:def", "expected format <user>:<token>, got \"default:***\""},
      {"no colon", "abcdef", "expected format <user>:<token>, got \"***\""},
      {"a second line", "default:tok\nother:x\n", "expected format <user>:<token>, got \"default:***\""},
      {"a hash cut short", "default:$apr1$x",
       "the token of user \"default\" is in no usable hash form, and no login can match it"},
      {"a bare bcrypt setting", "default:$2y$10$",
       "the token of user \"default\" is in no usable hash form, and no login can match it"},
      {"an unknown form", "default:{MD5}abc",
       "the token of user \"default\" is in no usable hash form, and no login can match it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Write(c.name, c.content);
    auto t = NewToken("token", pkg::cfg::AuthTokenConfig{false, path}, kxlog::Nop());
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Text(), "failed to create new token: invalid token file \"" + path + "\": " + c.err);
  }
  // The token is read as the check reads it, its line end no part of it:
  // the token shown is the one that logs in.
  for (const std::string content : {"default:tok\n", "default:tok\r\n", "  default:tok \n\n"}) {
    SCOPED_TRACE(content);
    // Write truncates the file, so each round reads only its own content.
    auto spaced =
        NewToken("token", pkg::cfg::AuthTokenConfig{false, dir.Write("spaced", content)}, kxlog::Nop());
    ASSERT_TRUE(spaced) << spaced.error().Text();
    EXPECT_EQ((*spaced)->TokenText(), "tok");
    EXPECT_TRUE((*spaced)->Match("default", (*spaced)->TokenText()));
  }

  // The parent directory is missing too, so reading reports "not found", which counts as a first
  // start; the error therefore comes from writing the new file.
  std::string nodir = dir.File("no/such/dir");
  auto unwritable = NewToken("token", pkg::cfg::AuthTokenConfig{false, nodir}, kxlog::Nop());
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().Text(), "failed to create new token: failed to write file \"" + nodir + "\": open " +
                                           nodir + ": no such file or directory");
  // A directory fails to read with an error other than "not found", so no new token is attempted.
  auto unreadable = NewToken("token", pkg::cfg::AuthTokenConfig{false, dir.path()}, kxlog::Nop());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Text(), "failed to create new token: failed to read file \"" + dir.path() +
                                           "\": read " + dir.path() + ": is a directory");
}

}  // namespace
}  // namespace orvane::auth
