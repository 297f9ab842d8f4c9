/*
 * Checks the optional-value helpers with zero, empty and set values, and the identity's shape and
 * stability.
 */
#include "util/ptr/ptr.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace orvane::ptr {
namespace {

TEST(PtrTest, OptionalValues) {
  EXPECT_FALSE(PorNil(0).has_value());
  EXPECT_EQ(PorNil(5), std::optional<int>(5));
  EXPECT_FALSE(PorNil(std::string()).has_value());
  // The cast gives R a type to deduce; a bare nullptr has none.
  EXPECT_EQ(R(static_cast<const int*>(nullptr)), 0);
  const int five = 5;
  EXPECT_EQ(R(&five), 5);
  EXPECT_EQ(R(std::optional<std::string>()), "");
  EXPECT_EQ(R(PorNil(std::string("x"))), "x");
}

TEST(PtrTest, IdentityDependsOnTheAddressOnly) {
  int a = 1, b = 1;
  const std::string id = ID(&a);
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ID(&a), id);
  // Both ints hold 1, so only their addresses can make the identities differ.
  EXPECT_NE(ID(&b), id);
  // The text form hashed is the usual pointer form, "0x" and hex digits.
  EXPECT_EQ(fmt::format("{}", static_cast<const void*>(nullptr)), "0x0");
}

}  // namespace
}  // namespace orvane::ptr
