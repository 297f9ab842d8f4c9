/*
 * Exercises the identifier map directly, without a server: one table pairs local and global
 * identifiers for Set, another reads back through Get what an earlier double Set left behind, and
 * Delete is checked last because it removes the entry the table relies on.
 */
#include "platform/core/apiserver/local_ids.h"

#include <gtest/gtest.h>

namespace orvane::core::apiserver {
namespace {

constexpr uint64_t kRootFlag = uint64_t(1) << 63;
constexpr uint64_t kLocalFlag = uint64_t(1) << 62;
model::ResourceID R(uint64_t v) { return model::ResourceID(v); }

TEST(LocalResourceIdsTest, SetChecksItsArgumentsAndLeavesTheMapUnchangedOnFailure) {
  struct Case {
    std::string name;
    model::ResourceID local, global;
    std::string err;  // empty: accepted
  };
  // The expected texts show how identifiers print: the first letter is R with bit 63 set and N
  // without, the second L with bit 62 set and G without, and the number leaves both bits out. So
  // kRootFlag | kLocalFlag | 1 prints as RL:0x1.
  const std::vector<Case> cases = {
      {"not local", R(5), R(6), "local id is not local: \"NG:0x5\""},
      {"global is local", R(kLocalFlag | 1), R(kLocalFlag | 2), "global id is local: \"NL:0x2\""},
      {"root local, non-root global", R(kRootFlag | kLocalFlag | 1), R(7),
       "non-root resource \"NG:0x7\" was created for root local ID \"RL:0x1\""},
      {"root local, root global", R(kRootFlag | kLocalFlag | 2), R(kRootFlag | 8), ""},
      {"non-root local, root global", R(kLocalFlag | 3), R(kRootFlag | 9), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new map for each case, so an entry accepted in one cannot hide a wrong result in another.
    localResourceIds lids;
    kxerr::Error err = lids.Set(c.local, c.global);
    auto got = lids.Get(c.local);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Text();
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.global);
      continue;
    }
    EXPECT_EQ(err.Text(), c.err);
    // In the "not local" case Get returns R(5) unchanged without a lookup, so a missing entry can
    // be seen only for local identifiers.
    if (c.local.IsLocal()) {
      ASSERT_FALSE(got.has_value()) << "a failed Set must not record anything";
    }
  }
}

TEST(LocalResourceIdsTest, GetTranslatesOnlyLocalIdentifiers) {
  localResourceIds lids;
  ASSERT_FALSE(lids.Set(R(kLocalFlag | 1), R(10)));
  ASSERT_FALSE(lids.Set(R(kLocalFlag | 1), R(11)));  // the later one wins
  struct Case {
    std::string name;
    model::ResourceID in;
    std::optional<model::ResourceID> out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"zero", R(0), R(0), ""},
      {"persistent, never mapped", R(12), R(12), ""},
      {"persistent root", R(kRootFlag | 12), R(kRootFlag | 12), ""},
      {"mapped twice", R(kLocalFlag | 1), R(11), ""},
      {"made in another stream", R(kLocalFlag | 2), std::nullopt, "cannot find resource by local TX ID: \"NL:0x2\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = lids.Get(c.in);
    if (c.out) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, *c.out);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
  lids.Delete(R(kLocalFlag | 1));
  lids.Delete(R(kLocalFlag | 7));  // absent: nothing changes
  EXPECT_FALSE(lids.Get(R(kLocalFlag | 1)).has_value());
}

}  // namespace
}  // namespace orvane::core::apiserver
