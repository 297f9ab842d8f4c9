/*
 * Checks that the default registry reserves its field name and its resource type, and that near
 * misses stay free.
 */
#include "platform/modules/reservednames/reservednames.h"

#include <gtest/gtest.h>

namespace orvane::modules::reservednames {
namespace {

TEST(ReservedNamesTest, DefaultRegistryMatchesExactNamesAndTypesOnly) {
  Registry r = NewDefaultRegistry();
  struct Case {
    const char* name;
    bool reserved;
  } fields[] = {
      {"resourceError", true},
      {"ResourceError", false},
      {"resourceError2", false},
      {"resourceErro", false},
      {"", false},
  };
  for (const auto& c : fields) {
    // Names the failing row, which a bare true/false mismatch would not show.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.IsFieldNameReserved(c.name), c.reserved);
  }
  // The last row uses the reserved field name as a type name: the two sets are kept apart.
  struct TypeCase {
    model::ResourceType type;
    bool reserved;
  } types[] = {
      {{"json/errorTrace", "1"}, true},     {{"json/errorTrace", "2"}, false},
      {{"json/errorTrace", "*"}, false},    {{"json/errortrace", "1"}, false},
      {{"json/resourceError", "1"}, false},
  };
  for (const auto& c : types) {
    SCOPED_TRACE(c.type.String());
    EXPECT_EQ(r.IsResourceTypeReserved(c.type), c.reserved);
  }
}

}  // namespace
}  // namespace orvane::modules::reservednames
