#include "util/kxgrpc/conn_guard.h"

#include <chrono>
#include <thread>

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

// The address of a connection that was shut down comes back to another
// connection once the budget it overspent has refilled.
TEST(ConnGuardTest, AShutDownConnectionsAddressIsServedOnceItsBudgetRefilled) {
  ConnGuard guard(kxlog::Nop(), GuardLimits{.max_streams = 0, .waste_burst = 2, .waste_per_second = 5});
  const std::string peer = "ipv4:127.0.0.1:1";
  GuardTicket t{peer};
  for (int i = 0; i < 4; ++i) guard.Wasted(t);
  ASSERT_FALSE(guard.Enter(t)) << "shut down";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!guard.Enter(t) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(t.held) << "never served again";
  guard.Leave(t);
}

}  // namespace
}  // namespace orvane::kxgrpc::detail
