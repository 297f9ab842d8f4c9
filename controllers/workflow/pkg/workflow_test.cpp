#include "controllers/workflow/pkg/workflow.h"

#include <gtest/gtest.h>

#include "controllers/shared/ctltesting/fast_settings.h"
#include "qxapi/qxapi/tx_test_support.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxlog/capture.h"

namespace orvane::workflow::pkg {
namespace {

// The family as the server builds it from its section: settings that do not
// validate are the family's error in its own words; good ones give the
// template controller's service.
TEST(WorkflowFamilyTest, SettingsThatDoNotValidateAreTheFamilysError) {
  kxfs::testing::TempDir packs;
  qxapi::testing::RealServer srv{qxapi::testing::Networks()[1]};
  std::shared_ptr<qxapi::Qx> qx = srv.Client();
  auto log = kxlog::NewCaptureLogger();
  auto settings = [&] {
    cfg::Config c;
    ctltesting::UseFastSettings(c.common.Timeouts, c.common.Retry, {.retry_limit = 2});
    cfg::TemplateEndpoint local;
    local.Type = std::string(cfg::kEndpointTypeLocal);
    local.LocalPath = packs.Path();
    c.service.TemplateRegistries = {{"main", {local}}};
    c.service.Runners = {"executor"};
    c.LoadDefaults();
    return c;
  };

  auto bad = settings();
  bad.service.CompiledTemplatesCacheSize = -1;
  auto none = NewController({log.first, nullptr, qx, nullptr}, bad);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(),
            "failed to initialize Template controller because of configuration error: "
            "'compiledTemplatesCacheSize' cannot be negative");

  auto ctl = NewController({log.first, nullptr, qx, nullptr}, settings());
  ASSERT_TRUE(ctl) << ctl.error().Text();
  EXPECT_EQ(ctl->Service->Name(), "templateController");
}

}  // namespace
}  // namespace orvane::workflow::pkg
