// A read that rides through a restart of a real core on the same port, and
// the calls that a retry runner does not repeat meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/apiserver/server.h"
#include "platform/core/apiserver/testing/real_core.h"
#include "qxapi/qxapi/client.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/test_support.h"
#include "util/kxgrpc/server.h"
#include "util/kxgrpc/status.h"
#include "util/kxnet/kxnet.h"
#include "util/kxtesting/wait.h"

namespace orvane::qxapi {
namespace {

using namespace std::chrono_literals;

using testing::ConnectTo;
using testing::ErrOf;

// A real core whose API is served over TCP by framework servers that the
// test stops and starts again on one port.
class CoreRestartTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(real_.Open()); }

  void TearDown() override {
    for (auto& s : grpc_) {
      s->Stop({});
      (void)s->Wait(kxctx::Context::Background());
    }
    for (auto& a : api_) a->Wait();
    grpc_.clear();
    api_.clear();
    real_.Close();
  }

  // Serves the API at listen ("127.0.0.1:0" for a free port); the address
  // it listens at.
  std::string Serve(const std::string& listen) {
    api_.push_back(std::make_unique<core::apiserver::Server>(
        kxlog::Nop(), real_.core.get(), core::apiserver::Options{}));
    grpc_.push_back(
        kxgrpc::NewServer(kxlog::Nop(), kxnet::TCP(listen),
                          {kxgrpc::Options{{qxapiproto::WithPlatformServer(api_.back().get())}}}));
    if (kxerr::Error err = grpc_.back()->Start()) {
      ADD_FAILURE() << err.Text();
      return "";
    }
    return grpc_.back()->Listener()->Address().addr;
  }

  void StopServing() {
    grpc_.back()->Stop({});
    EXPECT_FALSE(grpc_.back()->Wait(kxctx::Context::Background()));
  }

  core::apiserver::testing::RealCore real_;
  std::vector<std::unique_ptr<core::apiserver::Server>> api_;
  std::vector<std::shared_ptr<kxgrpc::Server>> grpc_;
};

TEST_F(CoreRestartTest, AReadRidesThroughARestartOfTheCoreOnTheSamePort) {
  const std::string addr = Serve("127.0.0.1:0");
  ASSERT_FALSE(addr.empty());
  auto qx = ConnectTo(addr, "core-restart-test");
  ASSERT_NE(qx, nullptr);
  auto [ctx, cancel] = kxctx::WithTimeout(kxctx::Context::Background(), 120s);
  auto exists = qx->ControllerExists(ctx, "restarted");
  ASSERT_TRUE(exists.has_value()) << exists.error().Text();
  EXPECT_FALSE(*exists);

  StopServing();
  // A change is sent once: its runner gives up at the first UNAVAILABLE.
  int runs = 0;
  kxerr::Error err =
      TryAction(ctx, TryActionOpts{RetryOpts{5, 1ms, 0}}, [&](const kxctx::Context& actx, int) {
        ++runs;
        return ErrOf(qx->ControllerRegister(actx, "restarted", {}, {}));
      });
  EXPECT_EQ(runs, 1);
  ASSERT_EQ(kxgrpc::Code(err), grpc::StatusCode::UNAVAILABLE) << err.Text();

  // The runner keeps reading while the core is away, and the channel finds
  // the core again on its own once it is back. The core returns only after
  // a few attempts have failed.
  std::atomic<int> failed{0};
  std::atomic<bool> runnerDone{false};
  std::string again;
  std::jthread restart([&] {
    EXPECT_TRUE(kxtesting::WaitUntil("three attempts to fail while the core is away",
                                     [&] { return failed.load() >= 3 || runnerDone.load(); }));
    again = Serve(addr);
  });
  runs = 0;
  err = TryAction(ctx, TryActionOpts{RetryOpts{2000, 20ms, 0}},
                  [&](const kxctx::Context& actx, int) -> kxerr::Error {
                    ++runs;
                    auto got = qx->ControllerExists(actx, "restarted");
                    if (!got) {
                      ++failed;
                      return got.error();
                    }
                    EXPECT_FALSE(*got)
                        << "the registration sent while the core was away is not sent again";
                    return {};
                  });
  runnerDone = true;
  restart.join();
  EXPECT_EQ(again, addr);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_GT(runs, 3);

  // The core's own UNAVAILABLE of a call it no longer serves is its answer
  // for good: a runner does not ask again.
  runs = 0;
  err = TryAction(ctx, TryActionOpts{RetryOpts{5, 1ms, 0}}, [&](const kxctx::Context& actx, int) {
    ++runs;
    return ErrOf(qx->GetControllerURL(actx, "alias", ResourceID(5)));
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(kxgrpc::Code(err), grpc::StatusCode::UNAVAILABLE) << err.Text();
  EXPECT_NE(std::string(err.Text()).find("controller aliases and URLs are deprecated"),
            std::string::npos)
      << err.Text();
  EXPECT_FALSE(qx->Close());
  cancel();
}

}  // namespace
}  // namespace orvane::qxapi
