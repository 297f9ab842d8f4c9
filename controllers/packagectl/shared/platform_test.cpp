/*
 * Checks both name tables, with entries that change a name and names that pass through.
 */
#include "controllers/packagectl/shared/platform.h"

#include <gtest/gtest.h>

namespace orvane::packagectl::shared {
namespace {

TEST(PlatformNames, RegistryNamesOfPlatformNames) {
  const std::pair<const char*, const char*> os[] = {
      {"darwin", "macosx"}, {"linux", "linux"}, {"windows", "windows"}};
  for (const auto& [in, want] : os) EXPECT_EQ(MapOS(in), want) << in;
  const std::pair<const char*, const char*> arch[] = {
      {"amd64", "x64"}, {"arm64", "aarch64"}, {"386", "386"}};
  for (const auto& [in, want] : arch) EXPECT_EQ(MapArch(in), want) << in;
#if defined(__linux__) && defined(__x86_64__)
  // The build's own names are compared only where the answer is known: "amd64" goes through the
  // table and becomes "x64".
  EXPECT_EQ(OSName(), "linux");
  EXPECT_EQ(ArchName(), "x64");
#endif
}

}  // namespace
}  // namespace orvane::packagectl::shared
