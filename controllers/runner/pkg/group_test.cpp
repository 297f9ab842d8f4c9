/*
 * Builds the runner group from one configuration per case and checks its members, or the error
 * returned in their place. The cases share a temporary directory and one fake tool, whose failure
 * is switched per case. A configuration is filled in steps: the case's own fields, then the
 * defaults, then the change that makes the tool's failure matter.
 */
#include "controllers/runner/pkg/group.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "controllers/runner/drivers/google_batch/standin_testing.h"

namespace orvane::runner::pkg {
namespace {

namespace fs = std::filesystem;

// The runners the section asks for, and the first runner's refusal of a
// section it cannot work with, returned without a group.
TEST(RunnerGroupTest, HoldsTheConfiguredRunnersOrTheFirstRefusal) {
  const fs::path root = fs::temp_directory_path() / ("runner-group-" + std::to_string(::getpid()));
  fs::create_directories(root / "work");
  fs::create_directories(root / "packages");
  runner::drivers::google_batch::testing::StandIn standin((root / "state").string());
  // err is a part of the expected error text, "" for success. types is compared only when given;
  // the other cases check the member count alone.
  struct Case {
    const char* name;
    bool noLocalRunner;
    bool storageRoot;
    const char* batch;  // "": no batch section; "tool fails": the tool cannot be set up
    size_t members;
    const char* err;
    std::vector<std::string> types = {};  // of the members, in order
  };
  for (const Case& c :
       {Case{"local executor", false, true, "", 1, ""}, Case{"no runner at all", true, true, "", 0, ""},
        Case{"local executor without its storage", false, false, "", 0, "'storageRoot' option is required"},
        // The region is none the service is known for: only a warning.
        Case{"both runners, local first", false, true, "nfs", 2, "", {"Runner/executor", "Runner/batch"}},
        Case{"batch runner alone", true, true, "nfs", 1, "", {"Runner/batch"}},
        Case{"a tool that cannot tell its project", false, true, "tool fails", 0,
             "failed to init gcloud CLI utility conenctor for batch driver: "}}) {
    SCOPED_TRACE(c.name);
    cfg::Config config;
    config.service.NoLocalRunner = c.noLocalRunner;
    // Left unset, this makes the local runner refuse the configuration.
    if (c.storageRoot) config.service.WDStorageRoot = (root / "work").string();
    config.service.PackagesRoot = (root / "packages").string();
    // Tests the first character: "" leaves the batch section absent, while "nfs" and "tool fails"
    // both fill it.
    if (*c.batch) {
      config.service.BatchRunner.emplace();
      config.service.BatchRunner->Type = "google-batch";
      config.service.BatchRunner->google.ProjectID = "p";
      config.service.BatchRunner->google.Region = "nowhere-1";
      config.service.BatchRunner->google.Storage.Addr = "10.0.0.2";
      config.service.BatchRunner->google.Storage.Path = "/share";
      config.service.BatchRunner->google.Storage.Mount = root.string();
    }
    config.common.LoadDefaults();
    // The cast makes the shift 64 bits wide: 4 << 30 is 4294967296, too large for a 32-bit int.
    config.service.LoadDefaults(2, int64_t(4) << 30);
    const bool toolFails = std::string(c.batch) == "tool fails";
    // Set in each round, as the tool object is shared and would keep the value of the case before.
    standin.Knobs({{"defaults_fail", toolFails}});
    // Cleared after the defaults are loaded, so the driver has to ask the tool for a project.
    if (toolFails) config.service.BatchRunner->google.ProjectID = "";
    auto made = NewController({kxlog::Nop(), nullptr, nullptr, nullptr}, config);
    // In the last case the local runner has already been added when the batch runner fails, and
    // still no group is returned.
    if (*c.err) {
      ASSERT_FALSE(made);
      EXPECT_THAT(std::string(made.error().Text()), ::testing::HasSubstr(c.err));
      continue;
    }
    ASSERT_TRUE(made) << made.error().Text();
    auto group = std::dynamic_pointer_cast<ctlsdk::ControllerGroup>(made->Service);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->Name(), "Runner");
    EXPECT_EQ(group->Services().size(), c.members);
    std::vector<std::string> types;
    for (const auto& m : group->Services()) types.push_back(m->Name());
    if (!c.types.empty()) {
      EXPECT_EQ(types, c.types);
    }
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace orvane::runner::pkg
