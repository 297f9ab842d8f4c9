/*
 * Drives FindFreeName with a scripted existence check that records each path it is asked about,
 * then compares the number of questions, the error text and the shape of the returned path. A
 * second test follows the not-found error through two layers of wrapping.
 */
#include "controllers/datactl/shared/names.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvane::datactl::shared {
namespace {

TEST(FindFreeNameTest, AttemptsAndAnswers) {
  struct Case {
    const char* name;
    std::string root;
    std::vector<int> answers;  // per asked path: 0 free, 1 taken, 2 check fails
    std::string want_err;      // prefix; "" for success
    size_t asked;
    std::string want_err_end = "";
  };
  const Case cases[] = {
      {"free at once", "", {0}, "", 1},
      {"taken, then free", "uploads", {1, 0}, "", 2},
      {"taken twice",
       "",
       {1, 1},
       "failed to find unique name in storage \"st\" after 2 attempts",
       2},
      {"a failing check", "", {2}, "failed to check if \"", 1, "exists in storage \"st\": boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto random = kxrand::WithSeed(7);
    std::vector<std::string> asked;
    auto got = FindFreeName("st", c.root, ".txt", random,
                            [&](const std::string& path) -> kx::Result<bool> {
                              // The size before the push is the index of the current question, so
                              // the first call takes answers[0] and the second answers[1].
                              int answer = c.answers[asked.size()];
                              asked.push_back(path);
                              if (answer == 2) return tl::unexpected(kxerr::New("boom"));
                              return answer == 1;
                            });
    ASSERT_EQ(asked.size(), c.asked);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(got);
      std::string text(got.error().Text());
      // The message of a failing check contains a random name, so its start and its end are
      // compared separately; an empty want_err_end matches every text.
      EXPECT_EQ(text.substr(0, c.want_err.size()), c.want_err);
      EXPECT_TRUE(text.ends_with(c.want_err_end)) << text;
      continue;
    }
    ASSERT_TRUE(got) << got.error().String();
    // abc/def/ghi/ then the 68-character name ending in the extension.
    ASSERT_EQ(got->size(), 12u + 68u);
    EXPECT_TRUE(got->ends_with(".txt"));
    std::string name = got->substr(12);
    EXPECT_EQ(got->substr(0, 12),
              name.substr(0, 3) + "/" + name.substr(3, 3) + "/" + name.substr(6, 3) + "/");
    // The root is asked about but not returned.
    EXPECT_EQ(asked.back(), c.root.empty() ? *got : c.root + "/" + *got);
  }
}

// Checks that wrapping, with a formatted message or a plain one, keeps the identity of the error
// while the text grows at the front.
TEST(ErrItemNotFoundTest, MatchesThroughWraps) {
  kxerr::Error err =
      kxerr::Wrap(kxerr::Wrapf(ErrItemNotFound, "failed to get {} size", "\"x\""), "copy");
  EXPECT_TRUE(kxerr::Is(err, ErrItemNotFound));
  EXPECT_EQ(err.Text(), "copy: failed to get \"x\" size: item not found");
}

}  // namespace
}  // namespace orvane::datactl::shared
