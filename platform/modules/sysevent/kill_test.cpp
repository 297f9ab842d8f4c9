// A processor killed with SIGKILL while events are pending: the restart
// takes the stored records up and handles every event exactly once.
#include <gtest/gtest.h>
#include <signal.h>

#include "platform/db/rocksdrv/test_support.h"
#include "platform/modules/sysevent/kill_scenario.h"
#include "util/kxproc/child_testing.h"

namespace orvane::modules::sysevent {
namespace {

using namespace sysevent::testing;

// The helper runs the scenario and kills itself with SIGKILL after a few
// handler commits; true when it died that way.
bool RunKilled(const std::string& dir) {
  auto child = kxproc::testing::Child::Start({.args = {SYSEVENT_KILL_HELPER, dir}, .err_to_test = true});
  return child && (*child)->Wait().signal == SIGKILL;
}

TEST(ProcessorKillTest, KilledWithEventsPendingRestartsAndHandlesEveryEventExactlyOnce) {
  db::rocksdrv::testing::TempDir dir;
  const std::string path = dir.Sub("db");
  ASSERT_TRUE(RunKilled(path));

  auto rdb = db::rocksdrv::New(kxlog::Nop(), path);
  ASSERT_TRUE(rdb.has_value()) << rdb.error().Text();
  {
    Engine e(**rdb, kxlog::Nop());
    ScriptScenario(e);
    // The client commit is the root: the lowest stored number.
    uint64_t root = 0;
    {
      auto tx = (*rdb)->NewTransaction(kxctx::Context::Background(), "scan", false);
      auto it = tx->PrefixIterator(model::TableTransactionInformation);
      ASSERT_TRUE(it->Valid()) << "the kill left the records behind";
      model::TxInfoKey k;
      ASSERT_FALSE(it->Key([&](db::ByteView b) { return k.UnmarshalBinary(b); }));
      root = k.ID();
      it->Close();
      tx->Discard();
    }
    const auto before = ScenarioAllEvents();
    int doneBefore = 0;
    for (const auto& ev : before) doneBefore += static_cast<int>(e.HandledCount(ev));
    // Other workers may commit while the killing one raises the signal.
    EXPECT_GE(doneBefore, kKillAfterCommits);
    EXPECT_LT(doneBefore, static_cast<int>(before.size())) << "events were still pending at the kill";

    e.Start(/*bootstrap=*/true);
    ASSERT_FALSE(e.bootstrap_err);
    ASSERT_FALSE(e.Sync(root));
    for (const auto& ev : ScenarioAllEvents()) EXPECT_EQ(e.HandledCount(ev), 1u) << ev->String();
    ASSERT_TRUE(e.WaitUntil([&] { return e.cleanups >= 1; }));
    EXPECT_EQ(e.StoredRecords(), 0u);
  }
  (*rdb)->Close();
}

}  // namespace
}  // namespace orvane::modules::sysevent
