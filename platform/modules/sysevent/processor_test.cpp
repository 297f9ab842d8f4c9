/*
 * Runs the event processor against a real RocksDB store in a temporary directory and checks what
 * it leaves there. The fixture opens the store, puts an Engine over it and starts the processor; a
 * test scripts follow-up events or failures, commits events, then waits through a sync request, a
 * callback or the engine's counters before it checks order, run counts and stored records. Scripts
 * and hooks are set before the commit they affect, because handlers run on other threads from then
 * on. Restart tests start over records already in the store, and two plain tests check the delay
 * formulas without an engine.
 */
#include "platform/modules/sysevent/processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/db/rocksdrv/test_support.h"
#include "platform/model/tables.h"
#include "platform/modules/sysevent/test_engine.h"
#include "util/kxlog/capture.h"

namespace orvane::modules::sysevent {
namespace {

using namespace std::chrono_literals;
using namespace sysevent::testing;

// Keeps one counter per status, created on first use. The event context stores pointers to the
// counters it asks for, so the container must never move its elements: std::map keeps them in
// place as others are added, where a vector would not.
class CountingCounterVec final : public kxmonitoring::CounterVec {
 public:
  // Takes no lock itself: WithLabelValues locks mu_, and a std::mutex must not be locked twice by
  // one thread. A label set without "status" makes at() throw.
  prometheus::Counter& With(const std::map<std::string, std::string>& labels) override {
    return WithLabelValues({labels.at("status")});
  }
  prometheus::Counter& WithLabelValues(const std::vector<std::string>& values) override {
    std::lock_guard l(mu_);
    return counters_[values.at(0)];
  }
  // A status never asked for before reads as 0, because operator[] creates its counter.
  double Value(const std::string& status) {
    std::lock_guard l(mu_);
    return counters_[status].Value();
  }

 private:
  std::mutex mu_;
  std::map<std::string, prometheus::Counter> counters_;
};

// Counts observations and drops their values: the tests need how often a run was timed, not how
// long it took. The count is atomic because tasks observe off the test's thread.
class CountingHistogram final : public kxmonitoring::Histogram {
 public:
  void Observe(double) override { ++n; }
  std::atomic<int> n{0};
};

class ProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(logger_, capture_) = kxlog::NewCaptureLogger();
    auto r = db::rocksdrv::New(kxlog::Nop(), dir_.Sub("db"));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    db_ = std::move(*r);
    e_ = std::make_unique<Engine>(*db_, logger_);
  }
  void TearDown() override {
    // The engine was built on a reference to *db_, so it goes first; the database closes only once
    // nothing uses it.
    e_.reset();
    db_->Close();
  }
  // Pass true when the store already holds records to take up. The metrics belong to the fixture,
  // so their totals carry on over a second start. A failed ASSERT leaves only this helper, not the
  // test that called it.
  void StartProcessor(bool bootstrap = false) {
    e_->Start(bootstrap, Metrics{nullptr, events_total_, execution_time_});
    ASSERT_FALSE(e_->bootstrap_err);
  }
  uint64_t Commit(const std::vector<EventPtr>& events) {
    const uint64_t id = e_->Commit(events);
    // EXPECT rather than ASSERT, since ASSERT needs a function that returns void; the id is
    // returned even after a failed commit.
    EXPECT_FALSE(e_->commit_err);
    return id;
  }

  db::rocksdrv::testing::TempDir dir_;
  std::unique_ptr<db::rocksdrv::RocksLLDB> db_;
  kxlog::Logger logger_;
  std::shared_ptr<kxlog::Capture> capture_;
  std::shared_ptr<CountingCounterVec> events_total_ = std::make_shared<CountingCounterVec>();
  std::shared_ptr<CountingHistogram> execution_time_ = std::make_shared<CountingHistogram>();
  std::unique_ptr<Engine> e_;
};

TEST_F(ProcessorTest, SyncWaitsForEveryTransitiveEventTransactionThenTheClusterIsDeleted) {
  StartProcessor();
  const auto rsc = StateChanged(1), fsc = FieldChanged(1, "f"), dup = SingleDuplicate(2);
  // Builds a chain: t carries rsc, the transaction that handles rsc carries fsc, and the one that
  // handles fsc carries dup. With the one that handles dup, that makes four records in one
  // cluster.
  e_->Fires(rsc, {fsc});
  e_->Fires(fsc, {dup});
  const uint64_t t = Commit({rsc});

  ASSERT_FALSE(e_->Sync(t));
  EXPECT_GE(e_->RanAt(rsc), 0);
  EXPECT_GE(e_->RanAt(fsc), 0);
  EXPECT_GE(e_->RanAt(dup), 0) << "the event of the event's transaction's transaction is part of the sync";

  // One tree: the client commit and its three event transactions, deleted together.
  ASSERT_TRUE(e_->WaitUntil([&] { return e_->cleanups >= 1; }));
  EXPECT_EQ(e_->StoredRecords(), 0u);
  EXPECT_EQ(e_->cleanups, 1);
}

TEST_F(ProcessorTest, ClustersThatFinishWhileADeletionRunsAreDeletedTogether) {
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  // Holds up only the first deletion, since exchange returns true once; later ones pass. The hook
  // is set before the start so that no task can read it while it is being written. The 20 s limit
  // keeps a failed test from blocking the task forever.
  e_->before_cleanup_commit = [&] {
    if (!first.exchange(false)) return;
    started.set_value();
    released.wait_for(20s);
  };
  StartProcessor();
  const uint64_t a = Commit({});
  ASSERT_FALSE(e_->Sync(a));
  // From here the first deletion has taken its ids and hangs before its commit, so whatever
  // finishes next has to gather in the backlog.
  ASSERT_EQ(started.get_future().wait_for(20s), std::future_status::ready);

  // The first of these clusters queues a new cleanup task; the other two find it queued and only
  // add their ids. That task then takes all three at once, which gives two deletions in total: one
  // for a, one for these.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(e_->Sync(Commit({})));
  // Taken by the loop after the three clusters' ends, and so after their
  // deletions were asked for.
  ASSERT_FALSE(e_->Sync(12345));
  release.set_value();

  // A deletion is counted after its storage commit: the records can be gone
  // before the last one's count.
  ASSERT_TRUE(e_->WaitUntil([&] { return e_->StoredRecords() == 0 && e_->cleanups >= 2; }));
  std::lock_guard l(e_->mu);
  EXPECT_EQ(e_->cleanups, 2)
      << "the three clusters that finished meanwhile are deleted in one transaction";
}

TEST_F(ProcessorTest, StopDeletesTheClustersThatFinishedBeforeIt) {
  StartProcessor();
  // Each round stores two records, the client's and its handler's, so up to six could remain if
  // the stop dropped the gathering deletions.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(e_->Sync(Commit({StateChanged(i + 1)})));
  // Finished, their deletion still gathering: the stop does not leave them
  // for the next start.
  e_->proc->Stop();
  // Needs no waiting loop: Stop returns only when the processor has stopped, and the last deletion
  // belongs to that.
  EXPECT_EQ(e_->StoredRecords(), 0u);
}

TEST_F(ProcessorTest, WithoutASyncEventsRunInOrderAndTheClusterIsDeleted) {
  // Nothing waits on the handlers' commits: the awaiting event still runs
  // after the tree it awaits, and the last commit, which nothing follows,
  // still ends the cluster.
  StartProcessor();
  const auto rsc = StateChanged(1), dup = SingleDuplicate(2), ready = ResourceReady(1);
  e_->Fires(rsc, {dup});
  Commit({rsc, ready});
  ASSERT_TRUE(e_->WaitUntil([&] { return e_->cleanups >= 1; }));
  EXPECT_EQ(e_->StoredRecords(), 0u);
  // Must hold before the comparison below: had dup not run, its negative position would let that
  // comparison pass for nothing.
  ASSERT_GE(e_->RanAt(dup), 0);
  EXPECT_GT(e_->RanAt(ready), e_->RanAt(dup));
}

TEST_F(ProcessorTest, StopTakesTheCommitsBeforeIt) {
  // The stop comes right after the handler's commit, with nothing after it
  // to hand that commit to the loop.
  e_->after_handler_commit = [&](int) {
    std::lock_guard l(e_->mu);
    e_->cv.notify_all();
  };
  StartProcessor();
  Commit({StateChanged(1)});
  ASSERT_TRUE(e_->WaitUntil([&] { return e_->handler_commits >= 1; }));
  e_->proc->Stop();
  EXPECT_EQ(e_->StoredRecords(), 0u) << "the finished cluster is deleted, not left for the next start";
}

TEST_F(ProcessorTest, StartDeletesTheClustersThatFinishedBeforeAKill) {
  // What a kill leaves while a finished cluster's deletion gathers: a client
  // record and the record of the transaction that carried its event out.
  const uint64_t client = 7, handler = 8;
  const auto rsc = StateChanged(1);
  // Writes transaction 7 with rsc as its event 0, and transaction 8 with no events but with {7, 0}
  // as handled. Read together they say that rsc is done and both transactions are complete.
  for (const auto& [id, events, handled] :
       {std::tuple{client, std::vector<EventPtr>{rsc}, std::vector<model::TxEventId>{}},
        std::tuple{handler, std::vector<EventPtr>{}, std::vector<model::TxEventId>{{client, 0}}}}) {
    model::TxInfo info;
    info.FieldsAffected.emplace();
    info.Handled = handled;
    // Events is an optional: it has to be set before the loop below dereferences it, and it stays
    // set but empty for the handler.
    info.Events.emplace();
    for (const auto& e : events) info.Events->push_back({e, id});
    // Written straight to the store, with no processor running and no hook attached, so the
    // records are first seen by the bootstrap.
    auto tx = db_->NewTransaction(kxctx::Context::Background(), "killed", true);
    ASSERT_FALSE(tx->SetValue(model::TxInfoKey(id), info));
    ASSERT_FALSE(tx->Commit());
  }
  StartProcessor(/*bootstrap=*/true);
  ASSERT_FALSE(e_->Sync(client));
  ASSERT_TRUE(e_->WaitUntil([&] { return e_->cleanups >= 1; }));
  EXPECT_EQ(e_->StoredRecords(), 0u);
  EXPECT_EQ(e_->Runs(rsc), 0) << "carried out before the kill: never again";
}

TEST_F(ProcessorTest, MarkersOrderEventsOfOneTransaction) {
  StartProcessor();
  const auto rsc = StateChanged(1), dup = SingleDuplicate(2), ready = ResourceReady(1), ref = RemoveRef(5, 6);
  e_->Fires(rsc, {dup});
  // ref awaits a marker that no event of its transaction carries: it runs at once.
  const uint64_t t = Commit({rsc, ready, ref});
  ASSERT_FALSE(e_->Sync(t));
  ASSERT_GE(e_->RanAt(dup), 0);
  EXPECT_GT(e_->RanAt(ready), e_->RanAt(dup)) << "SendResourceReady waits for the state change's whole tree";
  // Checks only that ref ran. Its place among the others is left open, as nothing orders it
  // against them.
  EXPECT_GE(e_->RanAt(ref), 0);
}

TEST_F(ProcessorTest, ConflictingEventTransactionsRerunUntilTheySucceed) {
  StartProcessor();
  const auto rsc = StateChanged(1);
  {
    std::lock_guard l(e_->mu);
    // Three conflicts and then a success make four runs: 3 counted as "conflict", 1 as "success".
    e_->conflicts_left[rsc->String()] = 3;
  }
  const uint64_t t = Commit({rsc});
  ASSERT_FALSE(e_->Sync(t));
  // The task counts its outcome after its commit: the stop waits for it.
  e_->proc->Stop();
  EXPECT_EQ(e_->Runs(rsc), 4);
  EXPECT_EQ(events_total_->Value("conflict"), 3);
  EXPECT_EQ(events_total_->Value("success"), 1);
  // The time is observed before the outcome is looked at, so the conflicted runs count too: 3 + 1
  // = 4.
  EXPECT_EQ(execution_time_->n.load(), 4);
}

TEST_F(ProcessorTest, EventWhoseCommitTheDiskRefusedRunsAgain) {
  StartProcessor();
  const auto rsc = StateChanged(1);
  {
    std::lock_guard l(e_->mu);
    // Two refusals and then a success make three runs. A refused run is rerun without touching
    // either status counter, so only the last one shows up, as "success".
    e_->refusals_left[rsc->String()] = 2;
  }
  const uint64_t t = Commit({rsc});
  ASSERT_FALSE(e_->Sync(t));
  e_->proc->Stop();
  EXPECT_EQ(e_->Runs(rsc), 3);
  EXPECT_EQ(events_total_->Value("success"), 1);
}

TEST(RerunDelayTest, RefusedWriteDoublesUpToOneSecond) {
  // The pause is 62 ms shifted left by the attempt, with the shift held to 0..4. Attempt 4 gives
  // 62 * 16 = 992 ms, and attempt 9 gives the same, so the result stays just under the one second
  // cap.
  const std::vector<std::pair<int64_t, int64_t>> cases = {{0, 62}, {1, 124}, {2, 248}, {3, 496}, {4, 992}, {9, 992}};
  for (auto [attempt, ms] : cases) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(refusedWriteDelay(attempt), std::chrono::milliseconds(ms));
  }
}

TEST(RerunDelayTest, QuadraticThenOneMillisecond) {
  // Attempt 3 gives (3-1)^2 = 4 ms and attempt 9 gives 8^2 = 64 ms; 9 and 10 sit on either side of
  // the switch to a constant 1 ms.
  const std::vector<std::pair<int64_t, int64_t>> cases = {{1, 0}, {2, 1}, {3, 4}, {9, 64}, {10, 1}, {25, 1}};
  for (auto [attempt, ms] : cases) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(rerunDelay(attempt), std::chrono::milliseconds(ms));
  }
}

TEST_F(ProcessorTest, SyncRequestsForUnknownAndCancelledTransactions) {
  StartProcessor();
  EXPECT_FALSE(e_->Sync(12345)) << "an unknown transaction counts as complete";

  const auto stuck = StateChanged(9);
  {
    std::lock_guard l(e_->mu);
    // An event that conflicts on every run keeps its transaction incomplete, so the request below
    // can end only through its cancellation.
    e_->conflict_forever.insert(stuck->String());
  }
  const uint64_t t = Commit({stuck});
  auto req = e_->proc->NewSyncRequest(kxctx::Context::Background(), t);
  // A second run proves that the first was rescheduled, so the stop further down really meets an
  // event that is still being rerun.
  ASSERT_TRUE(e_->WaitUntil([&] { return e_->runs[stuck->String()] >= 2; })) << "the event keeps conflicting";
  req->Cancel();
  EXPECT_TRUE(kxerr::Is(req->Wait(logger_), kxctx::Canceled));
  EXPECT_TRUE(capture_->WaitFor([](const kxlog::CapturedRecord& r) { return r.message == "sync request cancelled"; },
                                20s));

  // The stop comes with reruns pending and stays within its limit.
  e_->proc->Stop();
  EXPECT_EQ(capture_->WithMessage("event processor stopped").size(), 1u);
  for (const auto& r : capture_->Records()) EXPECT_EQ(r.message.find("did not stop within timeout"), std::string::npos);
}

TEST_F(ProcessorTest, CompletionCallbacksReportWhatWaitWould) {
  StartProcessor();
  // Fires once; the test waits for it with a deadline.
  struct Completion {
    // Fn captures this, so the object must outlive its request. A second call of the callback
    // would throw from set_value, which also guards the promise that done is called once.
    std::promise<kxerr::Error> p;
    std::thread::id thread;
    std::function<void(kxerr::Error)> Fn() {
      return [this](kxerr::Error err) {
        // Written before set_value: the future becoming ready is what makes this write visible to
        // the test's thread.
        thread = std::this_thread::get_id();
        p.set_value(std::move(err));
      };
    }
    // An empty result means the callback never came within 20 s, which differs from a nil error.
    // Call it once per object, as a promise hands out its future only once.
    std::optional<kxerr::Error> Get() {
      auto f = p.get_future();
      if (f.wait_for(20s) != std::future_status::ready) return std::nullopt;
      return f.get();
    }
  };

  Completion unknown;
  auto r1 = e_->proc->NewSyncRequest(kxctx::Context::Background(), 12345);
  r1->OnComplete(logger_, unknown.Fn());
  auto got = unknown.Get();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got) << "an unknown transaction counts as complete";

  const auto rsc = StateChanged(3), fsc = FieldChanged(3, "f");
  e_->Fires(rsc, {fsc});
  const uint64_t t = Commit({rsc});
  Completion done;
  auto r2 = e_->proc->NewSyncRequest(kxctx::Context::Background(), t);
  r2->OnComplete(logger_, done.Fn());
  got = done.Get();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
  EXPECT_GE(e_->RanAt(fsc), 0) << "completed only after the event's own event";

  const auto stuck = StateChanged(4);
  {
    std::lock_guard l(e_->mu);
    e_->conflict_forever.insert(stuck->String());
  }
  const uint64_t s = Commit({stuck});
  auto [ctx, cancel] = kxctx::WithCancel(kxctx::Context::Background());
  Completion cancelled;
  auto r3 = e_->proc->NewSyncRequest(ctx, s);
  r3->OnComplete(logger_, cancelled.Fn());
  ASSERT_TRUE(e_->WaitUntil([&] { return e_->runs[stuck->String()] >= 2; }));
  cancel();
  got = cancelled.Get();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(kxerr::Is(*got, kxctx::Canceled));
  // The callback ran inside cancel() itself, before that call returned, and not on the processor's
  // loop.
  EXPECT_EQ(cancelled.thread, std::this_thread::get_id()) << "on the thread that ended the context";

  Completion stopped;
  // Cancelling r3 ended that request alone; s is still incomplete, so this one stays open until
  // the stop ends it.
  auto r4 = e_->proc->NewSyncRequest(kxctx::Context::Background(), s);
  r4->OnComplete(logger_, stopped.Fn());
  e_->proc->Stop();
  got = stopped.Get();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(kxerr::Is(*got, ErrEventProcessorIsStopped));
}

TEST_F(ProcessorTest, DiscardedCommitLeavesNothingBehind) {
  StartProcessor();
  const db::TableKey key(db::Table(0x0042), db::UInt64(1));
  auto a = db_->NewTransactionWithID(kxctx::Context::Background(), "a", true, ++e_->next_id);
  const uint64_t bID = ++e_->next_id;
  auto b = db_->NewTransactionWithID(kxctx::Context::Background(), "b", true, bID);
  // Both transactions read the key before either writes it. Once a has committed its write, b's
  // read is out of date and b's commit must conflict.
  ASSERT_TRUE(a->KeyExists(key).has_value());
  ASSERT_TRUE(b->KeyExists(key).has_value());
  ASSERT_FALSE(a->SetValue(key, db::UInt64(1)));
  ASSERT_FALSE(a->Commit());
  ASSERT_FALSE(b->SetValue(key, db::UInt64(2)));
  EXPECT_TRUE(kxerr::Is(e_->commitRecord(*b, bID, {StateChanged(1)}, {}), db::ErrConflict));

  // bID was offered to the processor but never committed. A sync on it has to return at once
  // instead of waiting for events that will not run.
  ASSERT_FALSE(e_->Sync(bID));
  EXPECT_EQ(capture_->WithMessage("sync request for done transaction").size(), 1u);
  EXPECT_EQ(e_->Runs(StateChanged(1)), 0);
}

TEST_F(ProcessorTest, AfterTheStopCommitsFailAndSyncsReportIt) {
  StartProcessor();
  e_->proc->Stop();
  const uint64_t id = ++e_->next_id;
  auto tx = db_->NewTransactionWithID(kxctx::Context::Background(), "late", true, id);
  const auto err = e_->commitRecord(*tx, id, {}, {});
  EXPECT_TRUE(kxerr::Is(err, ErrEventProcessorIsStopped));
  EXPECT_EQ(err.Text(), "cannot register transaction in platform core event processor: event processor is stopped");
  EXPECT_EQ(e_->StoredRecords(), 0u) << "the failed Flush aborted the storage commit";
  EXPECT_TRUE(kxerr::Is(e_->Sync(id), ErrEventProcessorIsStopped));
}

TEST_F(ProcessorTest, RestartRunsEveryUnhandledEventExactlyOnce) {
  StartProcessor();
  const auto rsc = StateChanged(1), fsc = FieldChanged(1, "x"), dup = SingleDuplicate(2);
  e_->Fires(rsc, {dup});
  {
    std::lock_guard l(e_->mu);
    // Keeps the handler of dup from ever committing, so the first processor stops with exactly one
    // event unhandled.
    e_->conflict_forever.insert(dup->String());
  }
  const uint64_t t = Commit({rsc, fsc});
  ASSERT_TRUE(e_->WaitUntil([&] {
    return std::count(e_->executed.begin(), e_->executed.end(), fsc->String()) == 1 &&
           std::count(e_->executed.begin(), e_->executed.end(), rsc->String()) == 1 && e_->runs[dup->String()] >= 1;
  }));
  // The stop drops the pending rerun; the records stay.
  e_->proc->Stop();
  e_->proc.reset();
  // The records of t and of the handlers of rsc and fsc; dup's handler never committed and so left
  // none.
  EXPECT_EQ(e_->StoredRecords(), 3u);

  {
    std::lock_guard l(e_->mu);
    // Cleared while no processor runs, so that dup can succeed after the restart.
    e_->conflict_forever.clear();
  }
  StartProcessor(/*bootstrap=*/true);
  ASSERT_FALSE(e_->Sync(t));
  EXPECT_EQ(e_->Runs(rsc), 1) << "carried out by a committed transaction: never again";
  EXPECT_EQ(e_->Runs(fsc), 1);
  for (const auto& ev : {rsc, fsc, dup}) EXPECT_EQ(e_->HandledCount(ev), 1u) << ev->String();
  {
    std::lock_guard l(e_->mu);
    // The conflicted runs of dup before the restart do not count here, only the one that went
    // through.
    EXPECT_EQ(std::count(e_->executed.begin(), e_->executed.end(), dup->String()), 1);
  }
  ASSERT_TRUE(e_->WaitUntil([&] { return e_->cleanups >= 1; }));
  EXPECT_EQ(e_->StoredRecords(), 0u);
}

}  // namespace
}  // namespace orvane::modules::sysevent
