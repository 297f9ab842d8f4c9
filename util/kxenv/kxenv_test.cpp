#include "util/kxenv/kxenv.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orvane::kxenv {
namespace {

TEST(EnvTest, BoolValues) {
  struct Case {
    const char* in;
    bool want;
  } cases[] = {{"1", true},   {"true", true},  {"TRUE", true}, {"True", true},   {"yes", true},
               {"YES", true}, {"Y", true},     {"y", true},    {"on", false},    {"2", false},
               {"", false},   {"yes ", false}, {"0", false},   {"false", false}, {"tru", false}};
  for (const auto& c : cases) EXPECT_EQ(GetBoolValue(c.in), c.want) << '"' << c.in << '"';
}

TEST(EnvTest, ReadsTheVariable) {
  const char* name = "KXENV_TEST_FLAG";
  unsetenv(name);
  EXPECT_FALSE(GetBool(name));
  setenv(name, "Yes", 1);
  EXPECT_TRUE(GetBool(name));
  setenv(name, "", 1);
  EXPECT_FALSE(GetBool(name));
  unsetenv(name);
}

}  // namespace
}  // namespace orvane::kxenv
