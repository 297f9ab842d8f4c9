#include "controllers/runner/execctl/executor/executor.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "util/kxlog/capture.h"
#include "util/kxproc/proc_testing.h"
#include "util/kxtesting/wait.h"

namespace orvane::runner::execctl::executor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int64_t kGiB = int64_t{1} << 30;

cfg::LocalConfig Settings(int64_t workers, std::string defaultQueue = "q") {
  cfg::LocalConfig l;
  ctlconfig::QueueConfig q;
  q.Name = "q";
  q.MaxConcurrencyNoPlanning = workers;
  l.Queues = {q};
  l.DefaultQueueName = std::move(defaultQueue);
  l.LoadDefaults(4, 8 * kGiB);
  return l;
}

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("exec-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    EXPECT_TRUE(kxproc::proctest::NoChildren());
    fs::remove_all(dir_);
  }

  RunOptions Options(std::function<void()> onFinish = nullptr) {
    RunOptions o;
    o.Env = {"PATH=/usr/bin:/bin"};
    o.WorkingDir = dir_.string();
    if (onFinish) o.OnFinish = [onFinish](const kxctx::Context&, const ExecutionResult&) { onFinish(); };
    return o;
  }

  fs::path dir_;
  std::pair<kxlog::Logger, std::shared_ptr<kxlog::Capture>> cap_ = kxlog::NewCaptureLogger();
};

TEST_F(ExecutorTest, QueueWorkersBoundHowManyCommandsRunAtOnce) {
  auto e = Executor::New(&cap_.first, 1s, Settings(2));
  e->Start();
  std::mutex mu;
  std::condition_variable cv;
  int finished = 0;
  for (int i = 1; i <= 5; ++i) {
    auto [cmd, created] = e->GetOrAdd(cap_.first, qxapi::ResourceID(i), "sh",
                                      {"-c", "date +%s%N >> t" + std::to_string(i) + "; sleep 0.3; date +%s%N >> t" +
                                                 std::to_string(i)});
    ASSERT_TRUE(created);
    e->RunCommandV1("q", cmd, Options([&] {
                      std::lock_guard l(mu);
                      ++finished;
                      cv.notify_all();
                    }));
  }
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return finished == 5; }));
  }
  // Each file holds the start and end time of one run; at no start instant
  // may more than two runs be inside their interval.
  std::vector<std::pair<int64_t, int64_t>> runs;
  for (int i = 1; i <= 5; ++i) {
    std::ifstream in(dir_ / ("t" + std::to_string(i)));
    int64_t a = 0, b = 0;
    in >> a >> b;
    ASSERT_GT(b, a);
    runs.emplace_back(a, b);
  }
  int most = 0;
  for (const auto& [start, end] : runs) {
    int n = 0;
    for (const auto& [s2, e2] : runs) n += s2 <= start && start < e2;
    most = std::max(most, n);
  }
  EXPECT_EQ(most, 2);
  e->Stop({});
  EXPECT_FALSE(e->Wait(kxctx::Context::Background()));
}

// Counts finished commands for a test to wait on.
struct Finished {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  std::function<void()> Add() {
    return [this] {
      std::lock_guard l(mu);
      ++n;
      cv.notify_all();
    };
  }
  bool WaitFor(int want) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 30s, [&] { return n >= want; });
  }
};

TEST_F(ExecutorTest, UnknownQueueRunsInTheDefaultOneWithOrWithoutAWarning) {
  for (bool noWarn : {false, true}) {
    SCOPED_TRACE(noWarn);
    auto [logger, capture] = kxlog::NewCaptureLogger();
    cfg::LocalConfig s = Settings(1);
    s.Logging.no_warn_unknown_queue = noWarn;
    auto e = Executor::New(&logger, 1s, s);
    e->Start();
    Finished done;
    auto [cmd, created] = e->GetOrAdd(logger, qxapi::ResourceID(7), "true", {});
    e->RunCommandV1("no-such-queue", cmd, Options(done.Add()));
    ASSERT_TRUE(done.WaitFor(1));
    EXPECT_TRUE(cmd->Result().Success());
    auto warnings = capture->WithMessage("no queue found for command, using default queue");
    ASSERT_EQ(warnings.size(), noWarn ? 0u : 1u);
    if (!noWarn) {
      EXPECT_EQ(warnings[0].Text("defaultQueue"), "q");
      EXPECT_EQ(warnings[0].Text("queue"), "no-such-queue");
    }
    e->Stop({});
    EXPECT_FALSE(e->Wait(kxctx::Context::Background()));
  }
}

TEST_F(ExecutorTest, IndexKeepsOneCommandPerResourceUntilItFinishes) {
  auto e = Executor::New(nullptr, 1s, Settings(1));
  e->Start();
  auto [first, created] = e->GetOrAdd(kxlog::Nop(), qxapi::ResourceID(3), "true", {});
  EXPECT_TRUE(created);
  auto [again, createdAgain] = e->GetOrAdd(kxlog::Nop(), qxapi::ResourceID(3), "true", {});
  EXPECT_FALSE(createdAgain);
  EXPECT_EQ(again, first);
  Finished done;
  e->RunCommandV2(first, Options(done.Add()));
  ASSERT_TRUE(done.WaitFor(1));
  EXPECT_FALSE(first->Wait(kxctx::Context::Background()));
  // The index step is the command's last clean-up step: a new command for
  // the resource is made once it has run.
  std::shared_ptr<Command> third;
  ASSERT_TRUE(kxtesting::WaitUntil(
      "a new command for the resource",
      [&] {
        auto [c, made] = e->GetOrAdd(kxlog::Nop(), qxapi::ResourceID(3), "true", {});
        if (made) third = c;
        return made;
      },
      10s));
  EXPECT_NE(third, first);
  e->Stop({});
  EXPECT_FALSE(e->Wait(kxctx::Context::Background()));
}

TEST_F(ExecutorTest, AfterStopWaitingCommandsNeverStartAndWaitDoesNotBlockOnThem) {
  auto [logger, capture] = kxlog::NewCaptureLogger();
  cfg::LocalConfig s = Settings(1);
  s.Environments.local.KillDelay = 5s;
  auto e = Executor::New(&logger, 100ms, s);
  e->Start();
  Finished done;
  std::vector<std::shared_ptr<Command>> cmds;
  for (int i = 1; i <= 4; ++i) {
    auto [cmd, created] = e->GetOrAdd(logger, qxapi::ResourceID(i), "sh",
                                      {"-c", "echo $$ > started" + std::to_string(i) + "; exec sleep 30"});
    cmds.push_back(cmd);
    e->RunCommandV1("", cmd, Options(done.Add()));
  }
  // One worker: exactly one command runs; wait until it has.
  std::shared_ptr<Command> running;
  ASSERT_TRUE(kxtesting::WaitUntil(
      "one command to start",
      [&] {
        for (int i = 1; i <= 4; ++i) {
          if (fs::exists(dir_ / ("started" + std::to_string(i)))) running = cmds[i - 1];
        }
        return running != nullptr;
      },
      10s));
  const auto t0 = std::chrono::steady_clock::now();
  e->Stop({});
  // Plain cancellation is no failure, and the three that never started do
  // not hold the wait.
  EXPECT_FALSE(e->Wait(kxctx::Context::Background()));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_EQ(running->Result().State->signal, SIGTERM);
  EXPECT_TRUE(kxerr::Is(running->Result().CancelCause, kxctx::Canceled));
  int started = 0;
  for (const auto& c : cmds) started += c->Started();
  EXPECT_EQ(started, 1);
  EXPECT_EQ(done.n, 1);
  // They stay in the index: a retried handling finds the same command.
  for (const auto& c : cmds) {
    if (c == running) continue;
    auto [again, created] = e->GetOrAdd(logger, c->ResourceID(), "sh", {});
    EXPECT_FALSE(created);
    EXPECT_EQ(again, c);
  }
  // A queue that has stopped refuses new work, and says so.
  auto [late, created] = e->GetOrAdd(logger, qxapi::ResourceID(99), "true", {});
  e->RunCommandV1("q", late, Options());
  EXPECT_FALSE(late->Started());
  EXPECT_EQ(capture->WithMessage("failed to add task to execution queue").size(), 1u);
}

TEST_F(ExecutorTest, StopCommandAndAStopCauseReachTheCommand) {
  auto [logger, capture] = kxlog::NewCaptureLogger();
  cfg::LocalConfig s = Settings(1);
  s.Environments.local.KillDelay = 500ms;
  auto e = Executor::New(&logger, 1s, s);
  e->Start();
  e->StopCommand(logger, qxapi::ResourceID(5), kxerr::New("deleted"));
  EXPECT_EQ(capture->WithMessage("no running command found for resource").size(), 1u);

  // It ignores the stop signal, so it is still running (and indexed) when
  // the executor waits for it.
  auto [cmd, created] = e->GetOrAdd(logger, qxapi::ResourceID(5), "sh",
                                    {"-c", "trap '' TERM; echo > ready; while :; do sleep 0.05; done"});
  e->RunCommandV2(cmd, Options());
  EXPECT_TRUE(kxtesting::WaitUntil("the command's ready file", [&] { return fs::exists(dir_ / "ready"); }, 10s));
  const kxerr::Error cause = kxerr::New("resource deleted");
  e->StopCommand(logger, qxapi::ResourceID(5), cause);
  e->Stop({});
  kxerr::Error err = e->Wait(kxctx::Context::Background());
  EXPECT_EQ(std::string(err.Text()), "Command " + qxapi::ResourceID(5).String() + ": resource deleted");
  EXPECT_TRUE(kxerr::Is(err, cause));
  EXPECT_EQ(cmd->Result().State->signal, SIGKILL);
}

TEST_F(ExecutorTest, DroppingTheExecutorStopsItsCommandsAfterTheGracePeriod) {
  auto e = Executor::New(nullptr, 100ms, Settings(1));
  e->Start();
  auto [cmd, created] = e->GetOrAdd(kxlog::Nop(), qxapi::ResourceID(1), "sh", {"-c", "echo > ready; exec sleep 30"});
  e->RunCommandV1("q", cmd, Options());
  EXPECT_TRUE(kxtesting::WaitUntil("the command's ready file", [&] { return fs::exists(dir_ / "ready"); }, 10s));
  const auto t0 = std::chrono::steady_clock::now();
  e.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // The command outlives the executor only for its grace period.
  EXPECT_TRUE(kxerr::Is(cmd->Wait(kxctx::Context::Background()), kxctx::Canceled));
  EXPECT_EQ(cmd->Result().State->signal, SIGTERM);
}

TEST(ExecutorNewTest, InvalidSettingsRaiseAtPanicLevel) {
  auto [logger, capture] = kxlog::NewCaptureLogger();
  cfg::LocalConfig bad;  // no defaults: no queues, no resources
  bad.DefaultQueueName = "q";
  EXPECT_THROW(Executor::New(&logger, 1s, bad), kxerr::Fault);
  auto recs = capture->WithMessage("executor module configuration is not valid");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].logger, "executor");
}

}  // namespace
}  // namespace orvane::runner::execctl::executor
