// Runs the kill scenario on the database directory argv[1] and kills itself
// with SIGKILL right after the scenario's kKillAfterCommits-th handler commit,
// while events are still pending. Exits 0 only if it was not killed.
#include <signal.h>

#include "platform/db/rocksdrv/rocksdrv.h"
#include "platform/modules/sysevent/kill_scenario.h"

int main(int argc, char** argv) {
  using namespace orvane;
  using namespace orvane::modules::sysevent::testing;
  if (argc != 2) return 2;
  auto db = db::rocksdrv::New(kxlog::Nop(), argv[1]);
  if (!db) return 3;
  Engine e(**db, kxlog::Nop());
  ScriptScenario(e);
  e.after_handler_commit = [](int n) {
    if (n == kKillAfterCommits) raise(SIGKILL);
  };
  e.Start(/*bootstrap=*/true);
  if (e.bootstrap_err) return 4;
  const uint64_t t = e.Commit(ScenarioClientEvents());
  if (e.commit_err) return 5;
  // The parent kills this helper during the sync; its exit code is never read.
  (void)e.Sync(t);
  return 0;
}
