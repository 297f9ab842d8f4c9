#include "util/kxgrpc/conn_guard.h"

#include <gtest/gtest.h>

namespace orvane::kxgrpc::detail {
namespace {

// A connection that wasted its budget is shut down; its calls, those in
// flight then and those read ahead of the queues that come after, must each
// lead to a return of what they held, and the late ones are refused without
// being served.
TEST(ConnGuardTest, EveryCallOfAShutDownConnectionIsRefusedAndEndsInADrain) {
  ConnGuard guard(kxlog::Nop(), GuardLimits{.max_streams = 0, .waste_burst = 2, .waste_per_second = 0.001});
  int drains = 0;
  guard.OnDrained([&] { ++drains; });
  // No socket of this process has that remote end: the shutdown finds none.
  const std::string peer = "ipv4:127.0.0.1:1";
  GuardTicket a{peer}, b{peer};
  ASSERT_TRUE(guard.Enter(a));
  ASSERT_TRUE(guard.Enter(b));
  for (int i = 0; i < 3; ++i) guard.Wasted(a);
  guard.Leave(a);
  EXPECT_EQ(drains, 0) << "a call of the connection is still in flight";
  guard.Leave(b);
  EXPECT_EQ(drains, 1);

  for (int late = 1; late <= 3; ++late) {
    GuardTicket t{peer};
    EXPECT_FALSE(guard.Enter(t)) << "a call after the shutdown is refused";
    guard.Wasted(t);
    guard.Leave(t);
    EXPECT_EQ(drains, 1 + late) << "late call " << late;
  }

  GuardTicket other{"ipv4:127.0.0.1:2"};
  EXPECT_TRUE(guard.Enter(other)) << "another connection is served";
  guard.Leave(other);
  EXPECT_EQ(drains, 4);
}

}  // namespace
}  // namespace orvane::kxgrpc::detail
