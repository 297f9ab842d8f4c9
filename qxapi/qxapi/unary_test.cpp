// The unary calls when the core cannot be reached: which of them a retry
// runner repeats. A read that rides through a restart of a real core is in
// the server-backed tests (core_restart_test.cpp).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qxapi/qxapi/client.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/test_support.h"
#include "qxapiproto/api_types.pb.h"
#include "util/kxgrpc/status.h"

namespace orvane::qxapi {
namespace {

using namespace std::chrono_literals;

using testing::ConnectTo;
using testing::ErrOf;

TEST(UnreachableCoreTest, OnlyTheCallsThatReadAreRetried) {
  // Nothing listens there: every call fails with UNAVAILABLE, and whether
  // it reached a core is unknown. Repeating a read is harmless; repeating a
  // change, or a sync that TxWithRetry would answer by committing again, is
  // not.
  auto qx = ConnectTo("127.0.0.1:1", "unary-test");
  ASSERT_NE(qx, nullptr);
  auto [ctx, cancel] = kxctx::WithTimeout(kxctx::Context::Background(), 60s);
  const ResourceID r(5);
  struct Case {
    std::string name;
    std::function<kxerr::Error()> call;
    bool retried;
  };
  const std::vector<Case> cases = {
      {"ListResourceTypes", [&] { return ErrOf(qx->ListResourceTypes(ctx)); }, true},
      {"Ping", [&] { return qx->Ping(ctx); }, true},
      {"ControllerExists", [&] { return ErrOf(qx->ControllerExists(ctx, "c")); }, true},
      {"GetControllerInfo", [&] { return ErrOf(qx->GetControllerInfo(ctx, "c")); }, true},
      {"GetControllerNotifications",
       [&] { return ErrOf(qx->GetControllerNotifications(ctx, "c", 1)); }, true},
      {"Sync", [&] { return qx->Sync(ctx, 7); }, false},
      {"NotificationsGet", [&] { return ErrOf(qx->NotificationsGet(ctx, 12, 1)); }, false},
      {"GetControllerURL", [&] { return ErrOf(qx->GetControllerURL(ctx, "a", r)); }, false},
      {"SubscriptionAttachFilter", [&] { return qx->SubscriptionAttachFilter(ctx, 12, "f", 3); },
       false},
      {"SubscriptionDetachFilter", [&] { return qx->SubscriptionDetachFilter(ctx, 12, "f"); },
       false},
      {"LeaseResource", [&] { return ErrOf(qx->LeaseResource(ctx, r, 1s, "l")); }, false},
      {"UpdateLease", [&] { return qx->UpdateLease(ctx, r, LeaseID(), 1s, "l"); }, false},
      {"ReleaseLease", [&] { return qx->ReleaseLease(ctx, r, LeaseID()); }, false},
      {"ControllerRegister", [&] { return ErrOf(qx->ControllerRegister(ctx, "c", {}, {})); },
       false},
      {"ControllerCreate", [&] { return ErrOf(qx->ControllerCreate(ctx, "c")); }, false},
      {"ControllerUpdate", [&] { return qx->ControllerUpdate(ctx, "c", {}, {}); }, false},
      {"ControllerDeregister", [&] { return qx->ControllerDeregister(ctx, "c"); }, false},
      {"ControllerSetFeatures", [&] { return qx->ControllerSetFeatures(ctx, {}); }, false},
      {"ControllerClearFeatures", [&] { return qx->ControllerClearFeatures(ctx, "c"); }, false},
      {"WriteControllerAliasesAndURLs",
       [&] {
         return qx->WriteControllerAliasesAndURLs(ctx, "c", {{"a", "u"}});
       },
       false},
      {"RemoveControllerAliasesAndURLs",
       [&] { return qx->RemoveControllerAliasesAndURLs(ctx, "c"); }, false},
  };
  int pauses = 0;
  auto restore = detail::setPauseForTest([&](std::chrono::nanoseconds) { ++pauses; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pauses = 0;
    int runs = 0;
    kxerr::Error err =
        TryAction(ctx, TryActionOpts{RetryOpts{2, 1ms, 0}}, [&](const kxctx::Context&, int) {
          ++runs;
          return c.call();
        });
    EXPECT_EQ(kxgrpc::Code(err), grpc::StatusCode::UNAVAILABLE) << err.Text();
    EXPECT_EQ(kxerr::Is(err, ErrRetryable), c.retried) << err.Text();
    EXPECT_EQ(runs, c.retried ? 3 : 1);
    EXPECT_EQ(pauses, c.retried ? 3 : 0);
  }
  detail::setPauseForTest(restore);
  EXPECT_FALSE(qx->Close());
  cancel();
}

}  // namespace
}  // namespace orvane::qxapi
