// The engine with its event processor killed with SIGKILL while events are
// pending: the restart takes the stored records up, runs every event nobody
// carried out exactly once and none of the others, and ends with the graph
// of a run that was never interrupted.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <mutex>
#include <set>

#include "platform/core/wiring/events_kill_scenario.h"
#include "platform/db/rocksdrv/test_support.h"
#include "util/kxproc/child_testing.h"

namespace orvane::core::transaction {
namespace {

using namespace testing;

// The helper runs the scenario and kills itself after a few event commits;
// true when it died that way.
bool RunKilled(const std::string& dir) {
  auto child = kxproc::testing::Child::Start({.args = {EVENTS_KILL_HELPER, dir}, .err_to_test = true});
  return child && (*child)->Wait().signal == SIGKILL;
}

// Counts the events whose transactions committed.
class Recorder {
 public:
  EventTxWrap Wrap() {
    return HookEventTx({.committed = [this](const model::TxEventId& id, const model::SystemEvent&) {
      std::lock_guard l(mu_);
      ++committed_[id.String()];
    }});
  }
  std::map<std::string, int> Committed() {
    std::lock_guard l(mu_);
    return committed_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> committed_;  // guarded by mu_
};

struct StoredEvents {
  uint64_t root = 0;                // the lowest stored number: the client commit
  std::set<std::string> fired;      // every event of a stored record
  std::set<std::string> handled;    // every event a stored record carried out
};

StoredEvents ReadStored(db::LLDb& database) {
  StoredEvents out;
  auto t = database.NewTransaction(kxctx::Context::Background(), "scan", false);
  auto it = t->PrefixIterator(model::TableTransactionInformation);
  for (; it->Valid(); it->Next()) {
    model::TxInfoKey k;
    model::TxInfo info;
    EXPECT_FALSE(it->Key([&](db::ByteView b) { return k.UnmarshalBinary(b); }));
    EXPECT_FALSE(it->Value([&](db::ByteView b) { return info.UnmarshalBinary(b); }));
    if (out.root == 0) out.root = k.ID();
    if (info.Events) {
      for (uint32_t i = 0; i < info.Events->size(); ++i) out.fired.insert(model::TxEventId{k.ID(), i}.String());
    }
    if (info.Handled) {
      for (const auto& h : *info.Handled) out.handled.insert(h.String());
    }
  }
  EXPECT_FALSE(it->Err());
  it->Close();
  t->Discard();
  return out;
}

std::unique_ptr<db::rocksdrv::RocksLLDB> OpenDB(const std::string& path) {
  auto r = db::rocksdrv::New(kxlog::Nop(), path);
  if (!r) kxerr::Raise(r.error());
  return std::move(*r);
}

TEST(EventsKillTest, KilledWithEventsPendingRestartsRunsEachUnhandledEventOnceAndEndsWithTheSameGraph) {
  db::rocksdrv::testing::TempDir dir;

  // The run nobody interrupts.
  std::map<db::Bytes, db::Bytes> expected;
  {
    auto database = OpenDB(dir.Sub("whole"));
    {
      EngineHarness h(*database, kxlog::Nop(), ScenarioOptions());
      ASSERT_FALSE(h.Start());
      auto commit = CommitScenario(h);
      ASSERT_TRUE(commit.has_value()) << commit.error().Text();
      ASSERT_FALSE(h.Sync(*commit));
      ASSERT_TRUE(h.WaitUntilNoRecords());
    }
    expected = GraphDump(*database);
    database->Close();
  }
  ASSERT_FALSE(expected.empty());

  const std::string path = dir.Sub("killed");
  ASSERT_TRUE(RunKilled(path));
  auto database = OpenDB(path);
  {
    const StoredEvents before = ReadStored(*database);
    ASSERT_NE(before.root, 0u) << "the kill left the records behind";
    EXPECT_GE(before.handled.size(), static_cast<size_t>(kKillAfterEventCommits));
    std::set<std::string> pending;
    for (const auto& e : before.fired) {
      if (!before.handled.contains(e)) pending.insert(e);
    }
    ASSERT_FALSE(pending.empty()) << "events were still pending at the kill";

    Recorder recorder;
    HarnessOptions o = ScenarioOptions();
    o.wrap_event_tx = recorder.Wrap();
    EngineHarness h(*database, kxlog::Nop(), std::move(o));
    ASSERT_FALSE(h.Start());
    ASSERT_FALSE(h.Sync(before.root));
    ASSERT_TRUE(h.WaitUntilNoRecords());
    // The last event transactions may still be on their way out of Commit.
    h.Stop();

    const auto ran = recorder.Committed();
    for (const auto& [e, n] : ran) EXPECT_EQ(n, 1) << e;
    for (const auto& e : before.handled) EXPECT_FALSE(ran.contains(e)) << e << " ran again";
    for (const auto& e : pending) EXPECT_TRUE(ran.contains(e)) << e << " never ran";
  }
  EXPECT_EQ(GraphDump(*database), expected);
  database->Close();
}

}  // namespace
}  // namespace orvane::core::transaction
