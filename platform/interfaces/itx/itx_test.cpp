/*
 * Pins how the engine interface's error values compare: by identity through wrapping rather than
 * by text, and as equal to the storage layer's own values where the two layers share them.
 */
#include "platform/interfaces/itx/itx.h"

#include <gtest/gtest.h>

namespace orvane::interfaces::itx {
namespace {

TEST(ErrorValuesTest, MatchThroughWrapsAndOnlyWhatTheyMix) {
  struct Case {
    const char* name;
    kxerr::Error err;
    std::string text;
    bool matches_not_exists;
  } cases[] = {
      {"ResourceNotExists", ErrResourceNotExists, "resource does not exist", true},
      {"FieldNotExists", ErrFieldNotExists, "field does not exist", true},
      {"ResourceDoesNotExists", ErrResourceDoesNotExists, "resource does not exist", false},
      {"ReadOnly", ErrReadOnly, "read-only transaction", false},
      {"Conflict", ErrConflict, "a conflict occurred", false},
      {"Exists", ErrExists, "a key already exists", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Text(), c.text);
    // Two wraps, not one, so that Is has to follow the chain past its first link to find the value
    // or ErrNotExists.
    kxerr::Error wrapped = kxerr::Wrapf(kxerr::Wrapf(c.err, "inner {}", 1), "outer");
    EXPECT_TRUE(kxerr::Is(wrapped, c.err));
    EXPECT_EQ(kxerr::Is(wrapped, ErrNotExists), c.matches_not_exists);
  }
  // Both values read "resource does not exist", yet neither matches the other in either direction,
  // so code that tests for one does not catch the other.
  EXPECT_FALSE(kxerr::Is(ErrResourceDoesNotExists, ErrResourceNotExists));
  EXPECT_FALSE(kxerr::Is(ErrResourceNotExists, ErrResourceDoesNotExists));
}

TEST(ErrorValuesTest, StorageValuesAreTheStorageLayersOwn) {
  EXPECT_TRUE(ErrConflict == db::ErrConflict);
  EXPECT_TRUE(ErrNotExists == db::ErrKeyNotFound);
  EXPECT_TRUE(ErrExists == db::ErrKeyExists);
}

}  // namespace
}  // namespace orvane::interfaces::itx
