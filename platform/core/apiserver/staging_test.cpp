#include "platform/core/apiserver/staging.h"

#include <gtest/gtest.h>

#include <optional>

namespace orvane::core::apiserver {
namespace {

// Accounts drawing on one server: each is held to the limit of one
// transaction, all together to the server's, and what an account held goes
// back when it goes.
TEST(StagingTest, AccountsShareTheServersLimitUntilTheyGo) {
  auto server = std::make_shared<StagedBytes>(StagingLimits{1000, 1500});
  std::optional<TxStaging> first(std::in_place);
  TxStaging second;
  first->Attach(server);
  second.Attach(server);

  EXPECT_FALSE(first->Charge(600));
  kxerr::Error overOne = first->Charge(401);
  ASSERT_TRUE(overOne);
  EXPECT_TRUE(kxerr::Is(overOne, ErrStagedLimit));
  EXPECT_EQ(overOne.Text(),
            "the transaction would stage 1001 bytes, above the limit of 1000 bytes for one "
            "transaction (setting "
            "core.txStagedLimit)");
  EXPECT_FALSE(first->Charge(400));  // exactly at the limit
  EXPECT_EQ(first->Held(), 1000u);

  kxerr::Error overAll = second.Charge(501);
  ASSERT_TRUE(overAll);
  EXPECT_TRUE(kxerr::Is(overAll, ErrStagedLimit));
  EXPECT_EQ(overAll.Text(),
            "the open transactions would stage more than 1500 bytes, the limit for all of them "
            "together (setting "
            "core.openTxStagedLimit)");
  EXPECT_EQ(second.Held(), 0u);
  EXPECT_EQ(server->Held(), 1000u);

  first.reset();
  EXPECT_EQ(server->Held(), 0u);
  EXPECT_FALSE(second.Charge(1000));
  EXPECT_EQ(server->Held(), 1000u);
}

TEST(StagingTest, ZeroLimitsAndNoServerLimitNothing) {
  auto server = std::make_shared<StagedBytes>(StagingLimits{0, 0});
  TxStaging a;
  a.Attach(server);
  EXPECT_FALSE(a.Charge(uint64_t{1} << 50));
  EXPECT_FALSE(a.Charge(uint64_t{1} << 50));
  EXPECT_EQ(server->Held(), uint64_t{1} << 51);
  TxStaging alone;
  EXPECT_FALSE(alone.Charge(UINT64_MAX));
}

}  // namespace
}  // namespace orvane::core::apiserver
