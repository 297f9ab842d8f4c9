// Runs the engine's kill scenario on the database directory argv[1] and
// kills itself with SIGKILL right after the kKillAfterEventCommits-th event
// transaction commits, while events are still pending. Exits 0 only if it
// was not killed.
#include <signal.h>

#include <atomic>

#include "platform/core/wiring/events_kill_scenario.h"
#include "platform/db/rocksdrv/rocksdrv.h"

namespace tt = orvane::core::transaction::testing;

int main(int argc, char** argv) {
  using namespace orvane;
  if (argc != 2) return 2;
  auto db = db::rocksdrv::New(kxlog::Nop(), argv[1]);
  if (!db) return 3;
  std::atomic<int> commits{0};
  tt::HarnessOptions o = tt::ScenarioOptions();
  o.wrap_event_tx =
      tt::HookEventTx({.committed = [&](const model::TxEventId&, const model::SystemEvent&) {
        if (++commits == tt::kKillAfterEventCommits) raise(SIGKILL);
      }});
  {
    tt::EngineHarness h(**db, kxlog::Nop(), std::move(o));
    if (h.Start()) return 4;
    auto commit = tt::CommitScenario(h);
    if (!commit) return 5;
    // The parent kills this helper during the sync; its exit code is never read.
    (void)h.Sync(*commit);
  }
  (*db)->Close();
  return 0;
}
