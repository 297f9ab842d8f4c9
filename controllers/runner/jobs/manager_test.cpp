// The batch process index: entries stay until CancelProcess removes them,
// never after the stop, and the stop leaves the jobs running without
// waiting for them.
#include "controllers/runner/jobs/manager.h"

#include <gtest/gtest.h>

#include <mutex>

#include "util/kxlog/capture.h"

namespace orvane::runner::jobs {
namespace {

using qxapi::ResourceID;

// A process whose job never ends by itself: Wait returns only when its
// context ends.
class HeldProcess : public Process {
 public:
  std::vector<std::string> Args() const override { return {"-c", "sleep"}; }
  std::string Cmd() const override { return "sh"; }
  // Only records the cause, so a test can tell a cancelled job from one that is merely no longer
  // followed.
  void Cancel(kxerr::Error cause) override {
    std::lock_guard lock(mu_);
    cancels_.push_back(std::move(cause));
  }
  void Stop(kxerr::Error cause) override {
    std::lock_guard lock(mu_);
    stops_.push_back(std::move(cause));
  }
  std::string Start(RunOptions) override { return "job"; }
  void Watch(RunOptions) override {}
  // A stop that waited for the job itself, rather than for the manager's own context, would hang
  // the test here.
  kxerr::Error Wait(const kxctx::Context& ctx) override {
    ctx.Wait();
    return ctx.Err();
  }

  // Returns a copy made under the lock, so the caller can read it while another thread adds a
  // cause.
  std::vector<kxerr::Error> Cancels() const {
    std::lock_guard lock(mu_);
    return cancels_;
  }
  std::vector<kxerr::Error> Stops() const {
    std::lock_guard lock(mu_);
    return stops_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<kxerr::Error> cancels_, stops_;  // guarded by mu_
};

// A manager whose log records are captured down to debug level. The log has to be declared before
// the manager: members are initialised in that order, and m takes its logger from it.
struct Fixture {
  std::pair<kxlog::Logger, std::shared_ptr<kxlog::Capture>> log =
      kxlog::NewCaptureLogger(kxlog::Level::kDebug);
  Manager m{log.first};
  size_t Count(std::string_view message) const { return log.second->WithMessage(message).size(); }
};

TEST(ManagerTest, RegisterTwiceKeepsOneEntryAndCancelRemovesIt) {
  Fixture f;
  auto p = std::make_shared<HeldProcess>();
  f.m.RegisterProcess(ResourceID(7), p);
  f.m.RegisterProcess(ResourceID(7), p);
  // The same pointer again is tolerated: it leaves one debug record and the entry unchanged.
  EXPECT_EQ(f.Count("double registration of the same process in executor"), 1u);
  auto recs = f.log.second->WithMessage("double registration of the same process in executor");
  EXPECT_EQ(recs[0].Text("cmd"), "sh");
  // The name comes from the manager's constructor, which derives its own logger from the one
  // passed in.
  EXPECT_EQ(recs[0].logger, "executor");
  EXPECT_EQ(f.m.GetProcess(ResourceID(7)).first, p);

  const kxerr::Error cause = kxerr::New("run command was deleted");
  f.m.CancelProcess(f.log.first, ResourceID(7), cause);
  ASSERT_EQ(p->Cancels().size(), 1u);
  EXPECT_TRUE(kxerr::Is(p->Cancels()[0], cause));
  EXPECT_FALSE(f.m.GetProcess(ResourceID(7)).second);
  EXPECT_EQ(f.Count("command was removed from exec manager index"), 1u);

  f.m.CancelProcess(f.log.first, ResourceID(7), cause);
  EXPECT_EQ(p->Cancels().size(), 1u) << "a second cancel finds nothing";
  EXPECT_EQ(f.Count("no running process found for resource"), 1u);
}

TEST(ManagerTest, AnotherProcessOverAnEntryIsAFault) {
  Fixture f;
  auto p = std::make_shared<HeldProcess>();
  f.m.RegisterProcess(ResourceID(9), p);
  // A different pointer under id 9 makes the logger's Panic throw, and the record is still
  // captured.
  EXPECT_THROW(f.m.RegisterProcess(ResourceID(9), std::make_shared<HeldProcess>()), kxerr::Fault);
  EXPECT_EQ(f.Count("exec manager usage error: attempt to register new process on top of existing"),
            1u);
  EXPECT_EQ(f.m.GetProcess(ResourceID(9)).first, p) << "the first process stays";
}

TEST(ManagerTest, StopLeavesJobsRunningAndKeepsEntries) {
  Fixture f;
  ASSERT_FALSE(f.m.Start());
  // The second start is refused, its error carrying the manager's prefix before the state's own
  // text. The service goes on running.
  kxerr::Error again = f.m.Start();
  EXPECT_EQ(again.Text(), "command executor service failed to start: service already is running");

  std::vector<std::shared_ptr<HeldProcess>> ps;
  for (uint64_t i = 1; i <= 3; ++i) {
    ps.push_back(std::make_shared<HeldProcess>());
    // Ids run from 1 and the vector from 0, so ps[1] below is the process of id 2.
    f.m.RegisterProcess(ResourceID(i), ps.back());
  }
  // Every process would wait for ever: the stop must not wait for them.
  f.m.Stop(kxerr::New("server stops"));
  // Nil because Stop has already marked the service as stopped; the background context never ends,
  // so without that mark this call would block.
  EXPECT_FALSE(f.m.Wait(kxctx::Context::Background()));
  EXPECT_TRUE(f.m.ProcessCtx().Err());
  for (const auto& p : ps) {
    ASSERT_EQ(p->Stops().size(), 1u);
    // The processes get the fixed cause Canceled, not the "server stops" that was passed to Stop.
    EXPECT_TRUE(kxerr::Is(p->Stops()[0], kxctx::Canceled));
    EXPECT_TRUE(p->Cancels().empty());
  }

  // After the stop the two halves of CancelProcess part: the process is still cancelled, but the
  // ended context keeps its entry in the index.
  f.m.CancelProcess(f.log.first, ResourceID(2), kxerr::New("deleted"));
  EXPECT_EQ(ps[1]->Cancels().size(), 1u) << "the job is still deleted";
  EXPECT_TRUE(f.m.GetProcess(ResourceID(2)).second) << "but the entry stays for the next start";
  EXPECT_EQ(f.Count("exec manager got stop signal, process index cleanup was disabled"), 1u);

  // Registration goes on in every state.
  f.m.RegisterProcess(ResourceID(4), std::make_shared<HeldProcess>());
  EXPECT_TRUE(f.m.GetProcess(ResourceID(4)).second);
}

TEST(ManagerTest, WaitBeforeTheStopEndsWithItsContext) {
  Fixture f;
  ASSERT_FALSE(f.m.Start());
  auto [ctx, cancel] = kxctx::WithCancel(kxctx::Context::Background());
  // Cancelled before the wait, so Wait has to return an error through this context while the
  // service still runs.
  cancel();
  EXPECT_TRUE(f.m.Wait(ctx));
  // With no process indexed there is nothing to wait for, and the next Wait returns nil.
  f.m.Stop({});
  EXPECT_FALSE(f.m.Wait(kxctx::Context::Background()));
}

}  // namespace
}  // namespace orvane::runner::jobs
