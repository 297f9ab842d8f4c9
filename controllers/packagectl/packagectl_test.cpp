// The controller as the server builds it from its section, started and
// stopped on the real core in-process.
#include "controllers/packagectl/packagectl.h"

#include <gtest/gtest.h>

#include "qxapi/qxapi/tx_test_support.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxlog/capture.h"

namespace orvane::packagectl {
namespace {

// Goes the whole way from text to a stopped controller: parse, fill in defaults, validate,
// construct, run, stop, wait.
TEST(PackageLoaderOnCore, TheSectionBuildsARunningController) {
  qxapi::testing::RealServer srv(qxapi::testing::Networks()[1]);
  std::shared_ptr<qxapi::Qx> qx = srv.Client();
  ASSERT_NE(qx, nullptr);
  kxfs::testing::TempDir root, source;
  auto section =
      cfg::ParseConfig("packagesRoot: " + root.Path() +
                       "\ncommon: {common: {timeouts: {stop: 300ms}, retry: {delay: 5ms}}}\n"
                       "registries: [{name: main, endpoints: [{type: local, path: " +
                       source.Path() + "}]}]\n");
  ASSERT_TRUE(section) << section.error().Text();
  cfg::PackageCfg c{section->common, section->settings};
  // The section sets only a stop timeout and a retry delay, so the defaults must be in place
  // before the check below.
  c.common.LoadDefaults();
  c.settings.LoadDefaults();
  ASSERT_FALSE(c.settings.Validate());
  ASSERT_EQ(c.settings.registries.size(), 3u) << "main and the two defaults";

  auto [log, records] = kxlog::NewCaptureLogger();
  auto made = NewController({log, nullptr, qx, nullptr}, c);
  ASSERT_TRUE(made);
  // Run, Stop and Wait are called on the framework's controller type, so a failed cast has to end
  // the test here.
  auto ctl = std::dynamic_pointer_cast<ctlsdk::Controller>(made->Service);
  ASSERT_NE(ctl, nullptr);
  kxerr::Error err;
  // The message is counted before Run, which ties it to construction alone.
  EXPECT_EQ(records->WithMessage("initializing package loader").size(), 1u);
  err = ctl->Run(kxctx::Context::Background());
  ASSERT_FALSE(err) << err.Text() << " (the default registries need no name resolution to start)";
  EXPECT_EQ(ctl->Service()->Info().Type, "Runner/Software");
  ctl->Stop(kxerr::New("test over"));
  // Stop was given a cause, yet Wait reports no error: a requested stop does not count as a
  // failure.
  err = ctl->Wait(kxctx::Context::Background());
  EXPECT_FALSE(err) << err.Text();
}

}  // namespace
}  // namespace orvane::packagectl
