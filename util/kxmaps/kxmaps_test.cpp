/*
 * Checks the stateless map helpers on small maps with known content. Lists are compared without
 * regard to order, because a hash map's iteration order is unspecified, and the searches are
 * chosen so that their answer does not depend on it either.
 */
#include "util/kxmaps/kxmaps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

namespace orvane::kxmaps {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Fields = std::unordered_map<std::string, int>;

TEST(MapOpsTest, KeysAndValuesListEveryEntry) {
  const Fields empty;
  EXPECT_THAT(Keys(empty), IsEmpty());
  EXPECT_THAT(Values(empty), IsEmpty());

  const Fields m = {{"a", 1}, {"b", 2}, {"c", 2}};
  EXPECT_THAT(Keys(m), UnorderedElementsAre("a", "b", "c"));
  EXPECT_THAT(Values(m), UnorderedElementsAre(1, 2, 2));
}

TEST(MapOpsTest, SelectKeysCopiesAcceptedEntriesOnly) {
  const Fields fields = {{"dyn/a", 1}, {"dyn/b", 2}, {"static", 3}};
  struct Case {
    const char* name;
    std::string prefix;
    Fields want;
  };
  const Case cases[] = {
      {"prefix", "dyn/", {{"dyn/a", 1}, {"dyn/b", 2}}},
      {"nothing accepted", "none/", {}},
      {"everything accepted", "", fields},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    Fields got = SelectKeys(fields, [&](const std::string& k) {
      ++calls;
      return k.starts_with(c.prefix);
    });
    EXPECT_EQ(got, c.want);
    // The predicate runs once for each of the three entries, whether it accepts them or not.
    EXPECT_EQ(calls, 3);
  }
  EXPECT_EQ(fields.size(), 3u);
}

TEST(MapOpsTest, FindValAndExistVal) {
  const Fields fields = {{"a", 1}, {"b", 7}, {"c", 7}};
  struct Case {
    const char* name;
    // A reference, so the maps it is bound to must outlive the table; both are locals declared
    // before it.
    const Fields& m;
    int want;
    std::pair<int, bool> found;
    bool exists;
  };
  const Fields empty;
  const Case cases[] = {
      {"empty map", empty, 7, {0, false}, false},
      {"value under two keys", fields, 7, {7, true}, true},
      {"single value", fields, 1, {1, true}, true},
      {"missing value", fields, 3, {0, false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The value 7 sits under two keys, but only the value is returned, so either match gives {7,
    // true}.
    EXPECT_EQ(FindVal(c.m, [&](int v) { return v == c.want; }), c.found);
    EXPECT_EQ(ExistVal(c.m, c.want), c.exists);
  }
}

TEST(MapOpsTest, SameComparesIdentityNotContent) {
  Fields a = {{"x", 1}};
  Fields b = a;
  EXPECT_TRUE(Same(&a, &a));
  EXPECT_FALSE(Same(&a, &b));
  // The map type is spelled out because it cannot be deduced from nullptr.
  EXPECT_FALSE(Same<Fields>(nullptr, nullptr));
  EXPECT_FALSE(Same<Fields>(&a, nullptr));
}

}  // namespace
}  // namespace orvane::kxmaps
