/*
 * Compares whole version reports byte for byte, then checks Type and Date alone at their edge
 * values.
 */
#include "util/kxcmd/kxcmd.h"

#include <gtest/gtest.h>

namespace orvane::kxcmd {
namespace {

// The spaces in the expected texts are significant. With Build URL present the name field is 10
// wide, so Type gets six leading spaces; without it Build ID sets a width of 9 and Type gets five.
TEST(VersionInfoTest, ReportTableOfCases) {
  struct Case {
    const char* name;
    VersionInfo v;
    std::string want;
  } cases[] = {
      {"nothing set", {}, " Type: manual build\n"},
      {"version and commit",
       {.Version = "1.2.3", .Commit = "abc"},
       " Version: 1.2.3\n  Commit: abc\n"},
      {"everything, develop",
       {.Version = "1.0",
        .Commit = "c0ffee",
        .BuildType = "develop",
        .BuildDate = 1700000000,
        .BuildID = "42",
        .BuildURL = "http://ci/42"},
       "      Type: develop\n   Version: 1.0\n    Commit: c0ffee\n      Date: 2023-11-14 22:13:20 "
       "UTC\n"
       "  Build ID: 42\n Build URL: http://ci/42\n"},
      {"release build hides its URL",
       {.Version = "1.0", .BuildType = "release", .BuildID = "7", .BuildURL = "http://ci/7"},
       // The absent URL does not widen the names' field either.
       "     Type: release\n  Version: 1.0\n Build ID: 7\n"},
      {"commit only is a manual build", {.Commit = "abc"}, "   Type: manual build\n Commit: abc\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.v.String(), c.want);
  }
}

TEST(VersionInfoTest, TypeAndDate) {
  // A version alone is neither a manual build nor a known type, so the result is empty.
  EXPECT_EQ((VersionInfo{.Version = "1"}).Type(), "");
  EXPECT_EQ((VersionInfo{}).Type(), "manual build");
  EXPECT_EQ((VersionInfo{.BuildType = "develop"}).Type(), "develop");
  EXPECT_EQ((VersionInfo{}).Date(), "");
  EXPECT_EQ((VersionInfo{.BuildDate = 1}).Date(), "1970-01-01 00:00:01 UTC");
  // Only 0 means that no date was recorded; a negative value is a real time before the epoch.
  EXPECT_EQ((VersionInfo{.BuildDate = -1}).Date(), "1969-12-31 23:59:59 UTC");
}

}  // namespace
}  // namespace orvane::kxcmd
