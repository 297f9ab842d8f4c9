#include "controllers/runner/pkg/group.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace orvane::runner {
namespace {

namespace fs = std::filesystem;

// The runners the section asks for, and the first runner's refusal of a
// section it cannot work with, returned without a group.
TEST(RunnerGroupTest, HoldsTheConfiguredRunnersOrTheFirstRefusal) {
  const fs::path root = fs::temp_directory_path() / ("runner-group-" + std::to_string(::getpid()));
  fs::create_directories(root / "work");
  fs::create_directories(root / "packages");
  struct Case {
    const char* name;
    bool noLocalRunner;
    bool storageRoot;
    size_t members;
    const char* err;
  };
  for (const Case& c : {Case{"local executor", false, true, 1, ""}, Case{"no runner at all", true, true, 0, ""},
                        Case{"local executor without its storage", false, false, 0, "'storageRoot' option is required"}}) {
    SCOPED_TRACE(c.name);
    cfg::Config config;
    config.service.NoLocalRunner = c.noLocalRunner;
    if (c.storageRoot) config.service.WDStorageRoot = (root / "work").string();
    config.service.PackagesRoot = (root / "packages").string();
    config.common.LoadDefaults();
    config.service.LoadDefaults(2, int64_t(4) << 30);
    auto group = NewController(kxlog::Nop(), nullptr, nullptr, config);
    if (*c.err) {
      ASSERT_FALSE(group);
      EXPECT_THAT(std::string(group.error().Text()), ::testing::HasSubstr(c.err));
      continue;
    }
    ASSERT_TRUE(group) << group.error().Text();
    EXPECT_EQ((*group)->Name(), "Runner");
    EXPECT_EQ((*group)->Services().size(), c.members);
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace orvane::runner
