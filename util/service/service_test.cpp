#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/service/background.h"
#include "util/service/chain.h"
#include "util/service/service.h"
#include "util/service/state.h"

namespace orvane::service {
namespace {

using Events = std::vector<std::string>;
using namespace std::chrono_literals;

class Recorder {
 public:
  void Add(std::string e) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
  }
  Events All() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  // The events that start with prefix, in order.
  Events With(const std::string& prefix) const {
    Events out;
    for (auto& e : All()) {
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  Events events_;
};

// A service on State that records every call; Fail ends it by itself.
class TestService : public Service {
 public:
  TestService(std::string name, Recorder* rec, kxerr::Error start_err = {}, kxerr::Error init_err = {})
      : name_(std::move(name)), rec_(rec), start_err_(std::move(start_err)), init_err_(std::move(init_err)) {}
  ~TestService() override {
    state_.Stop({});
    if (work_.joinable()) work_.join();
  }

  kxerr::Error Init(const kxctx::Context&) override {
    rec_->Add("init " + name_);
    if (on_init_) return on_init_();
    return init_err_;
  }
  void OnInit(std::function<kxerr::Error()> fn) { on_init_ = std::move(fn); }
  std::string Name() const override { return name_; }
  kxerr::Error Start() override {
    rec_->Add("start " + name_);
    if (start_err_) return start_err_;
    if (kxerr::Error err = state_.Start()) return kxerr::Wrap(err, name_);
    work_ = std::jthread([this] {
      state_.Ctx().Wait();
      state_.Stopped({});
    });
    return {};
  }
  void Stop(kxerr::Error cause) override {
    rec_->Add("stop " + name_ + ": " + (cause ? std::string(cause.Text()) : "<nil>"));
    state_.Stop(std::move(cause));
  }
  kxerr::Error Wait(const kxctx::Context& ctx) override {
    kxerr::Error err = state_.Wait(ctx);
    if (!ctx.Done()) rec_->Add("waited " + name_);
    return err;
  }
  bool WhenStopped(std::function<void(kxerr::Error)> done) override {
    return !awaited_only_ && state_.WhenStopped(std::move(done));
  }
  void Fail(kxerr::Error err) { state_.Stopped(std::move(err)); }
  // Like a service that has no callback form of Wait: its watcher waits.
  void AwaitedOnly() { awaited_only_ = true; }

 private:
  bool awaited_only_ = false;
  std::string name_;
  Recorder* rec_;
  kxerr::Error start_err_, init_err_;
  std::function<kxerr::Error()> on_init_;
  State state_;
  std::jthread work_;
};

kxctx::Context Timeout() {
  // Long enough never to fire in a passing run; it only bounds a broken one.
  static auto ctx = kxctx::WithTimeout(kxctx::Context::Background(), 20s).first;
  return ctx;
}

TEST(StateTest, LifeCycleRules) {
  {
    State s;
    s.Stop({});
    EXPECT_FALSE(s.Wait(Timeout()));
    EXPECT_EQ(s.Start(), StoppedBeforeStart);
    EXPECT_EQ(s.Start().Text(), "service was stopped before start");
  }
  {
    State s;
    EXPECT_FALSE(s.Start());
    EXPECT_TRUE(s.WasStarted());
    EXPECT_EQ(s.Start().Text(), "service already is running");
    EXPECT_FALSE(s.StopCause());
    s.Stop({});
    EXPECT_TRUE(s.Ctx().Done());
    EXPECT_EQ(s.Ctx().Cause().Text(), "empty stop cause");
    EXPECT_FALSE(s.StopCause());
    EXPECT_FALSE(s.WaitStopSignal());
    // Started: stopped only once the work reports it.
    auto expired = kxctx::WithTimeout(kxctx::Context::Background(), 0s).first;
    EXPECT_EQ(s.Wait(expired).Text(), "wait failed: context deadline exceeded");
    EXPECT_TRUE(kxerr::Is(s.Wait(expired), kxctx::DeadlineExceeded));
    s.Stopped({});
    EXPECT_FALSE(s.Wait(Timeout()));
  }
  {
    State s;
    const kxerr::Error cause = kxerr::New("shutdown");
    ASSERT_FALSE(s.Start());
    s.Stop(cause);
    s.Stop(kxerr::New("later"));
    EXPECT_EQ(s.StopCause(), cause);
    EXPECT_EQ(s.WaitStopSignal(), cause);
  }
  {
    State s;
    const kxerr::Error e = kxerr::New("disk gone");
    ASSERT_FALSE(s.Start());
    s.Stopped(e);
    s.Stopped(kxerr::New("second"));
    EXPECT_EQ(s.Wait(Timeout()), e);
    EXPECT_EQ(s.StopCause(), e);
  }
}

TEST(StateTest, BindToStopsWithTheContextsCause) {
  State s;
  ASSERT_FALSE(s.Start());
  auto [ctx, cancel] = kxctx::WithCancelCause(kxctx::Context::Background());
  s.BindTo(ctx);
  const kxerr::Error cause = kxerr::New("process ends");
  cancel(cause);
  EXPECT_EQ(s.WaitStopSignal(), cause);
}

TEST(ChainTest, StartFailureClosesEveryServiceBackwards) {
  Recorder rec;
  const kxerr::Error boom = kxerr::New("boom");
  auto a = std::make_shared<TestService>("a", &rec);
  auto b = std::make_shared<TestService>("b", &rec, boom);
  auto c = std::make_shared<TestService>("c", &rec);
  auto chain = NewChain("");
  chain->Add(a, b, c);

  EXPECT_EQ(service::Run(Timeout(), *chain), boom);  // the service's own error, unchanged
  const std::string cause = ": b stopped with error during startup: boom";
  EXPECT_EQ(rec.All(), (Events{"init a", "start a", "init b", "start b",  //
                               "stop c" + cause, "waited c",              // never started
                               "stop b" + cause, "waited b",              //
                               "stop a" + cause, "waited a"}));
}

TEST(ChainTest, AStartFailedOfAnEarlierMembersEndNamesThatEndFirst) {
  Recorder rec;
  auto a = std::make_shared<TestService>("a", &rec);
  auto b = std::make_shared<TestService>("b", &rec);
  const kxerr::Error lost = kxerr::New("database lost");
  const kxerr::Error cancelled = kxerr::New("rpc error: code = Canceled");
  // a ends while b starts over it; b's calls to a end cancelled.
  b->OnInit([&] {
    a->Fail(lost);
    return cancelled;
  });
  auto chain = NewChain("");
  chain->Add(a, b);
  const kxerr::Error err = service::Run(Timeout(), *chain);
  EXPECT_TRUE(kxerr::Is(err, lost)) << err.Text();
  EXPECT_TRUE(kxerr::Is(err, cancelled)) << err.Text();
  EXPECT_EQ(std::string(err.Text()).rfind("a stopped with error at runtime: database lost", 0), 0u)
      << err.Text();
}

// Services a, b and c; with awaited, the one at index awaited_one can only
// be awaited. A watcher is a callback where the service tells its stop, a
// waiting thread where it can only be awaited: both must act alike.
std::vector<std::shared_ptr<TestService>> ABC(Recorder* rec, bool awaited, size_t awaited_one) {
  std::vector<std::shared_ptr<TestService>> s;
  for (const char* name : {"a", "b", "c"}) s.push_back(std::make_shared<TestService>(name, rec));
  if (awaited) s[awaited_one]->AwaitedOnly();
  return s;
}

TEST(ChainTest, RuntimeFailureClosesTheOthersWithItsName) {
  for (const bool awaited : {false, true}) {
    SCOPED_TRACE(awaited ? "awaited only" : "tells its stop");
    Recorder rec;
    auto s = ABC(&rec, awaited, 1);
    auto chain = NewChain("");
    chain->Add(s[0], s[1], s[2]);
    ASSERT_FALSE(service::Run(Timeout(), *chain));

    const kxerr::Error e = kxerr::New("lost connection");
    s[1]->Fail(e);
    const kxerr::Error err = chain->Wait(Timeout());
    EXPECT_EQ(err.Text(), "a,b,c: lost connection");
    EXPECT_TRUE(kxerr::Is(err, e));
    const std::string cause = ": b stopped with error at runtime: lost connection";
    EXPECT_EQ(rec.With("stop"), (Events{"stop c" + cause, "stop a" + cause}));
  }
}

// An inner chain tells its stop once all its members have stopped, with
// the error its Wait returns; one member that can only be awaited makes
// the whole chain awaited.
TEST(ChainTest, AnInnerChainsRuntimeFailureClosesTheOuterChain) {
  for (const bool awaited : {false, true}) {
    SCOPED_TRACE(awaited ? "awaited only" : "tells its stop");
    Recorder rec;
    auto s = ABC(&rec, awaited, 2);
    auto inner = NewChain("inner");
    inner->Add(s[1], s[2]);
    auto outer = NewChain("outer");
    outer->Add(s[0], std::static_pointer_cast<Service>(inner));
    ASSERT_FALSE(service::Run(Timeout(), *outer));

    s[1]->Fail(kxerr::New("disk gone"));
    EXPECT_EQ(outer->Wait(Timeout()).Text(), "outer: inner: disk gone");
    EXPECT_EQ(rec.With("stop"), (Events{"stop c: b stopped with error at runtime: disk gone",
                                        "stop a: inner stopped with error at runtime: inner: disk gone"}));
  }
}

int Threads() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.exists() ? 1 : 0;
  return n;
}

// The stop's thread exists from the stop signal on, not before; it runs
// once, under its name, and a state stopped already starts it at once.
TEST(StopThreadTest, StartsWithTheStopSignalUnderItsName) {
  for (const bool stoppedFirst : {false, true}) {
    SCOPED_TRACE(stoppedFirst ? "armed after the stop" : "armed before the stop");
    State s;
    ASSERT_FALSE(s.Start());
    std::mutex mu;
    std::vector<std::string> ran;
    auto record = [&] {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard lk(mu);
      ran.push_back(name);
    };
    StopThread stopper;
    const int before = Threads();
    if (stoppedFirst) s.Stop(kxerr::New("asked"));
    stopper.Arm(s.Ctx(), "a-long-stop-thread-name", record);
    if (!stoppedFirst) {
      EXPECT_EQ(Threads(), before);
      s.Stop(kxerr::New("asked"));
    }
    stopper.Join();
    s.Stop(kxerr::New("again"));
    stopper.Join();
    EXPECT_EQ(ran, std::vector<std::string>{"a-long-stop-thr"});
  }
}

// Every service here holds one thread of its own: the watchers hold none.
TEST(ChainTest, WatchersOfServicesThatTellTheirStopHoldNoThread) {
  Recorder rec;
  constexpr int kServices = 20;
  std::vector<std::shared_ptr<TestService>> services;
  auto chain = NewChain("many");
  for (int i = 0; i < kServices; ++i) {
    services.push_back(std::make_shared<TestService>("s" + std::to_string(i), &rec));
    chain->Add(std::static_pointer_cast<Service>(services.back()));
  }
  const kxctx::Context ctx = Timeout();  // its timer's thread is no watcher
  const int before = Threads();
  ASSERT_FALSE(service::Run(ctx, *chain));
  EXPECT_EQ(Threads() - before, kServices);
  services[7]->Fail(kxerr::New("broke"));
  EXPECT_EQ(chain->Wait(Timeout()).Text(), "many: broke");
  EXPECT_EQ(rec.With("stop").size(), kServices - 1);
}

TEST(ChainTest, CancellationIsNotARuntimeFailure) {
  Recorder rec;
  {
    auto a = std::make_shared<TestService>("a", &rec);
    auto b = std::make_shared<TestService>("b", &rec);
    auto chain = NewChain("pair");
    chain->Add(a, b);
    ASSERT_FALSE(service::Run(Timeout(), *chain));
    // Cancellation deep in a joined error still counts as cancellation.
    b->Fail(kxerr::Join(kxerr::New("x"), kxerr::Wrap(kxctx::Canceled, "rpc")));
    auto expired = kxctx::WithTimeout(kxctx::Context::Background(), 0s).first;
    EXPECT_TRUE(kxerr::Is(a->Wait(expired), kxctx::DeadlineExceeded));  // a still runs
    EXPECT_TRUE(kxerr::Is(Close(Timeout(), *chain, kxerr::New("manual")), kxctx::Canceled));
  }  // the chain's destructor joins its watchers: whatever they did is done
  for (const auto& e : rec.With("stop")) EXPECT_EQ(e.find("at runtime"), std::string::npos) << e;
}

TEST(ChainTest, StopClosesBackwardsAndWrapCancelRunsLast) {
  Recorder rec;
  auto tracers = WrapCancel("closeTracers", [&] { rec.Add("tracers closed"); });
  auto a = std::make_shared<TestService>("a", &rec);
  auto chain = NewChain("main");
  chain->Add(tracers, a);
  ASSERT_FALSE(service::Run(Timeout(), *chain));
  chain->Stop(kxerr::New("signal"));
  EXPECT_FALSE(chain->Wait(Timeout()));
  EXPECT_EQ(rec.With("stop a"), Events{"stop a: signal"});
  // The tracers close only after a has stopped and been awaited.
  const Events all = rec.All();
  const auto closed = std::find(all.begin(), all.end(), "tracers closed");
  ASSERT_NE(closed, all.end());
  EXPECT_LT(std::find(all.begin(), all.end(), "waited a"), closed);
  EXPECT_EQ(tracers->Start().Text(), "closeTracers: service was stopped before start");
}

TEST(ChainTest, NamesAndFixedTexts) {
  Recorder rec;
  auto a = std::make_shared<TestService>("a", &rec);
  auto b = std::make_shared<TestService>("b", &rec);
  Chain chain("");
  chain.Add(a, b);
  Group group("");
  group.Add(a, b);
  EXPECT_EQ(chain.Name(), "a,b");
  EXPECT_EQ(group.Name(), "a+b");
  EXPECT_EQ(Chain("named").Add(a).Name(), "named");
  EXPECT_EQ(group.Join("all", group)->Name(), "all");
  EXPECT_EQ(group.Join("", group)->Name(), "a+b+a+b");
  EXPECT_EQ(chain.Init(Timeout()).Text(),
            "service chain cannot be initialized with .Init() call. Use service.Run()");
  EXPECT_EQ(chain.Start().Text(), "service chain cannot be started with .Start() call. Use service.Run()");
  EXPECT_TRUE(rec.All().empty());
}

TEST(GroupTest, StartFailureClosesAllAndPrefixesTheGroup) {
  Recorder rec;
  const kxerr::Error boom = kxerr::New("boom");
  auto a = std::make_shared<TestService>("a", &rec);
  auto b = std::make_shared<TestService>("b", &rec, boom);
  auto group = NewGroup("");
  group->Add(a, b);
  const kxerr::Error err = service::Run(Timeout(), *group);
  EXPECT_EQ(err.Text(), "a+b: boom");
  EXPECT_TRUE(kxerr::Is(err, boom));
  Events stops = rec.With("stop");
  std::sort(stops.begin(), stops.end());
  EXPECT_EQ(stops, (Events{"stop a: boom", "stop b: boom"}));
}

TEST(GroupTest, InitPrefixesMembersAndStartPrefixesTheGroup) {
  Recorder rec;
  auto a = std::make_shared<TestService>("a", &rec, kxerr::New("no port"), kxerr::New("bad config"));
  auto b = std::make_shared<TestService>("b", &rec, kxerr::New("no disk"));
  auto c = std::make_shared<TestService>("c", &rec);
  auto group = NewGroup("Controllers");
  group->Add(a, b, c);
  EXPECT_EQ(group->Init(Timeout()).Text(), "a: bad config");
  EXPECT_EQ(group->Start().Text(), "Controllers: no port\nno disk");
  EXPECT_EQ(rec.With("start"), (Events{"start a", "start b", "start c"}));  // in order, all of them
  EXPECT_FALSE(Close(Timeout(), *group, {}));
}

// Members whose Init returns only once every member is inside Init: a group
// that initialises them one after the other fails instead of passing.
void Rendezvous(const std::vector<std::shared_ptr<TestService>>& members) {
  auto mu = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  auto entered = std::make_shared<size_t>(0);
  for (auto& m : members) {
    m->OnInit([mu, cv, entered, n = members.size()]() -> kxerr::Error {
      std::unique_lock lk(*mu);
      ++*entered;
      cv->notify_all();
      if (!cv->wait_for(lk, 10s, [&] { return *entered >= n; })) return kxerr::New("initialised alone");
      return {};
    });
  }
}

TEST(GroupTest, InitAndRunTakeTheMembersAtOnce) {
  Recorder rec;
  for (bool run : {false, true}) {
    SCOPED_TRACE(run ? "Run" : "Init");
    auto a = std::make_shared<TestService>("a", &rec);
    auto b = std::make_shared<TestService>("b", &rec);
    Rendezvous({a, b});
    auto group = NewGroup("");
    group->Add(a, b);
    EXPECT_FALSE(run ? service::Run(Timeout(), *group) : group->Init(Timeout()));
    EXPECT_FALSE(Close(Timeout(), *group, {}));
  }
}

TEST(GroupTest, RuntimeFailureClosesTheOthers) {
  for (const bool awaited : {false, true}) {
    SCOPED_TRACE(awaited ? "awaited only" : "tells its stop");
    Recorder rec;
    auto s = ABC(&rec, awaited, 0);
    auto group = NewGroup("g");
    group->Add(s[0], s[1], s[2]);
    ASSERT_FALSE(service::Run(Timeout(), *group));
    s[0]->Fail(kxerr::New("crashed"));
    EXPECT_EQ(group->Wait(Timeout()).Text(), "g: crashed");
    Events stops = rec.With("stop");
    std::sort(stops.begin(), stops.end());
    const std::string cause = ": a stopped with error at runtime: crashed";
    EXPECT_EQ(stops, (Events{"stop b" + cause, "stop c" + cause}));
  }
}

// Whether done() came true within 10 s.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Background threads end shortly after the work they were started for.
bool BackgroundIdle() {
  return Eventually([] { return detail::LiveBackgroundThreads() == 0; });
}

TEST(BindToCauseTest, ClosesOnContextEndAndEndsWithTheService) {
  Recorder rec;
  auto a = std::make_shared<TestService>("a", &rec);
  auto chain = NewChain("");
  chain->Add(a);
  ASSERT_FALSE(service::Run(Timeout(), *chain));
  auto [ctx, cancel] = kxctx::WithCancel(kxctx::Context::Background());
  BindToCause(ctx, chain, kxerr::New("bound"));
  cancel();
  EXPECT_FALSE(chain->Wait(Timeout()));
  EXPECT_TRUE(BackgroundIdle());
  EXPECT_EQ(rec.With("stop"), Events{"stop a: bound"});

  // A service that stops by itself ends its binding: a later end of the
  // context touches nothing.
  auto b = std::make_shared<TestService>("b", &rec);
  ASSERT_FALSE(service::Run(Timeout(), *b));
  auto [ctx2, cancel2] = kxctx::WithCancel(kxctx::Context::Background());
  BindToCause(ctx2, b, {});
  b->Fail({});
  EXPECT_TRUE(BackgroundIdle());
  cancel2();
  EXPECT_TRUE(rec.With("stop b").empty());
}

}  // namespace
}  // namespace orvane::service

namespace orvane::service {
namespace {

// Work beyond the bound waits for a thread of the list instead of taking
// one more; all of it runs, and Join waits for the work given meanwhile
// too.
TEST(BackgroundTest, WorkBeyondTheBoundWaitsForAThread) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<int> ran;
  Background bg({.name = "bg-test", .max_threads = 2});
  for (int i = 0; i < 6; ++i) {
    bg.Go([&, i] {
      std::unique_lock lk(mu);
      ran.push_back(i);
      cv.notify_all();
      cv.wait(lk, [&] { return open; });
    });
  }
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return ran.size() == 2; }));
  }
  EXPECT_EQ(bg.Threads(), 2);
  EXPECT_EQ(bg.Waiting(), 4u);
  {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  bg.Go([&] {
    std::lock_guard lk(mu);
    ran.push_back(6);
  });
  bg.Join();
  EXPECT_EQ(bg.Threads(), 0);
  // Two threads take the waiting work, so it may end in either order.
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
}

// With an idle time, a thread that ran out of work waits for more: work given
// one at a time is all run by one thread, which ends once the idle time has
// passed without work. A join ends an idle thread at once, and work given
// after a close is dropped without running.
TEST(BackgroundTest, AnIdleThreadTakesTheNextWorkAndEndsAfterItsIdleTime) {
  std::atomic<int> ran{0};
  auto count = [&] { ++ran; };
  {
    Background bg({.name = "bg-idle", .max_threads = 4, .idle_end = 300ms});
    for (int i = 1; i <= 5; ++i) {
      bg.Go(count);
      ASSERT_TRUE(Eventually([&] { return ran == i && bg.Idle() == 1; })) << "work " << i;
      EXPECT_EQ(bg.Threads(), 1);
    }
    EXPECT_TRUE(Eventually([&] { return bg.Threads() == 0; })) << "the idle thread stayed";
  }
  Background bg({.name = "bg-idle", .max_threads = 4, .idle_end = 1h});
  bg.Go(count);
  ASSERT_TRUE(Eventually([&] { return bg.Idle() == 1; }));
  bg.Join();  // would wait out the hour if it left the idle thread waiting
  EXPECT_EQ(bg.Threads(), 0);
  EXPECT_EQ(ran, 6);
  bg.Close();
  bg.Go(count);
  EXPECT_EQ(bg.Waiting(), 0u);
  EXPECT_EQ(bg.Threads(), 0);
  bg.Join();
  EXPECT_EQ(ran, 6);
}

}  // namespace
}  // namespace orvane::service
