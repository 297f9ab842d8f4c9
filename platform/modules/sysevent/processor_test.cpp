#include "platform/modules/sysevent/processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "platform/db/rocksdrv/test_support.h"
#include "platform/model/tables.h"
#include "util/kxlog/capture.h"

namespace orvane::modules::sysevent {
namespace {

using namespace std::chrono_literals;
using model::ResourceID;
using EventPtr = std::shared_ptr<model::SystemEvent>;

EventPtr StateChanged(uint64_t r) { return std::make_shared<model::SystemEventResourceStateChanged>(ResourceID(r)); }
EventPtr FieldChanged(uint64_t r, std::string f) {
  return std::make_shared<model::SystemEventFieldStateChanged>(model::FieldID(std::move(f), ResourceID(r)));
}
EventPtr SingleDuplicate(uint64_t r) {
  return std::make_shared<model::SystemEventUpdateSingleDuplicate>(ResourceID(r));
}
EventPtr ResourceReady(uint64_t r) { return std::make_shared<model::SystemEventSendResourceReady>(ResourceID(r)); }
EventPtr RemoveRef(uint64_t s, uint64_t t) {
  return std::make_shared<model::SystemEventRemoveResourceRef>(ResourceID(s), ResourceID(t), 1);
}

class CountingCounterVec final : public kxmonitoring::CounterVec {
 public:
  prometheus::Counter& With(const std::map<std::string, std::string>& labels) override {
    return WithLabelValues({labels.at("status")});
  }
  prometheus::Counter& WithLabelValues(const std::vector<std::string>& values) override {
    std::lock_guard l(mu_);
    return counters_[values.at(0)];
  }
  double Value(const std::string& status) {
    std::lock_guard l(mu_);
    return counters_[status].Value();
  }

 private:
  std::mutex mu_;
  std::map<std::string, prometheus::Counter> counters_;
};

class CountingHistogram final : public kxmonitoring::Histogram {
 public:
  void Observe(double) override { ++n; }
  std::atomic<int> n{0};
};

// A stand-in for the engine: transactions whose records list the events
// they fired and the events they carried out, written and registered the
// way the engine's commit does, over a real database. What an event's
// handler fires is scripted by the event's text.
class ProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(logger_, capture_) = kxlog::NewCaptureLogger();
    auto r = db::rocksdrv::New(kxlog::Nop(), dir_.Sub("db"));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    db_ = std::move(*r);
  }
  void TearDown() override {
    proc_.reset();
    db_->Close();
  }

  class FakeTx final : public Tx {
   public:
    FakeTx(ProcessorTest& t, uint64_t id, std::string name)
        : t_(t), id_(id), name_(std::move(name)),
          tx_(t.db_->NewTransactionWithID(kxctx::Context::Background(), name_, true, id)) {}
    kxerr::Error Commit() override { return t_.commitRecord(*tx_, id_, fired_, handled_); }
    void Discard() override { tx_->Discard(); }
    std::string Name() const override { return name_; }
    kxerr::Error ProcessSystemEvent(const model::TxEventId& id, const model::SystemEventInfo& info) override {
      text_ = info.Event->String();
      std::lock_guard l(t_.mu_);
      ++t_.runs_[text_];
      if (t_.conflictsLeft_[text_] > 0 || t_.conflictForever_.contains(text_)) {
        --t_.conflictsLeft_[text_];
        t_.cv_.notify_all();
        return kxerr::Wrapf(db::ErrConflict, "scripted");
      }
      fired_ = t_.fires_[text_];
      handled_ = {id};
      // Noted before the commit: a sync may return as soon as it is done.
      t_.executed_.push_back(text_);
      t_.cv_.notify_all();
      return {};
    }

   private:
    ProcessorTest& t_;
    const uint64_t id_;
    const std::string name_;
    std::unique_ptr<db::LLTx> tx_;
    std::string text_;
    std::vector<EventPtr> fired_;
    std::vector<model::TxEventId> handled_;
  };

  // Counts the committed record deletions.
  class CleanupHook final : public db::TxHook {
   public:
    explicit CleanupHook(ProcessorTest& t) : t_(t) {}
    kxerr::Error Flush() override { return {}; }
    void OnCommit() override {
      std::lock_guard l(t_.mu_);
      ++t_.cleanups_;
      t_.cv_.notify_all();
    }
    void OnDiscard() override {}

   private:
    ProcessorTest& t_;
  };

  void StartProcessor(bool bootstrap = false) {
    NewTxFunc newTx = [this](const kxctx::Context&, std::string_view name,
                             bool) -> kx::Result<std::unique_ptr<Tx>> {
      return std::make_unique<FakeTx>(*this, ++nextID_, std::string(name));
    };
    NewLLTxFunc newLLTx = [this](const kxctx::Context& ctx, std::string_view name, bool writable) {
      auto tx = db_->NewTransaction(ctx, name, writable);
      if (name == "TxInfoCleanup") tx->AddHook(std::make_shared<CleanupHook>(*this));
      return tx;
    };
    proc_ = std::make_unique<EventProcessor>(kxctx::Context::Background(), logger_, nullptr, 60s, newTx, newLLTx,
                                             Metrics{nullptr, eventsTotal_, executionTime_});
    if (bootstrap) {
      auto tx = db_->NewTransaction(kxctx::Context::Background(), "PlatformBootstrap", false);
      auto it = tx->PrefixIterator(model::TableTransactionInformation);
      EXPECT_FALSE(proc_->Bootstrap(*it));
      it->Close();
      tx->Discard();
    }
    proc_->EndBootstrap();
  }

  kxerr::Error commitRecord(db::LLTx& tx, uint64_t id, const std::vector<EventPtr>& events,
                            const std::vector<model::TxEventId>& handled) {
    model::TxInfo info;
    info.FieldsAffected.emplace();
    info.Handled = handled;
    info.Events.emplace();
    for (const auto& e : events) info.Events->push_back({e, id});
    if (auto err = tx.SetValue(model::TxInfoKey(id), info)) return err;
    proc_->RegisterTransaction(id, info, tx);
    return tx.Commit();
  }

  // A client commit that fired events.
  uint64_t Commit(const std::vector<EventPtr>& events) {
    const uint64_t id = ++nextID_;
    auto tx = db_->NewTransactionWithID(kxctx::Context::Background(), "client", true, id);
    EXPECT_FALSE(commitRecord(*tx, id, events, {}));
    return id;
  }

  kxerr::Error Sync(uint64_t id) {
    auto [ctx, cancel] = kxctx::WithTimeout(kxctx::Context::Background(), 20s);
    return proc_->NewSyncRequest(ctx, id)->Wait(logger_);
  }

  size_t StoredRecords() {
    auto tx = db_->NewTransaction(kxctx::Context::Background(), "count", false);
    auto it = tx->PrefixIterator(model::TableTransactionInformation);
    size_t n = 0;
    for (; it->Valid(); it->Next()) ++n;
    EXPECT_FALSE(it->Err());
    it->Close();
    tx->Discard();
    return n;
  }

  bool WaitUntil(const std::function<bool()>& pred) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 20s, pred);
  }

  // Position of an event's successful run in the order of runs; -1 if none.
  int RanAt(const EventPtr& e) {
    std::lock_guard l(mu_);
    auto it = std::find(executed_.begin(), executed_.end(), e->String());
    return it == executed_.end() ? -1 : static_cast<int>(it - executed_.begin());
  }
  int Runs(const EventPtr& e) {
    std::lock_guard l(mu_);
    return runs_[e->String()];
  }
  void Fires(const EventPtr& e, std::vector<EventPtr> then) {
    std::lock_guard l(mu_);
    fires_[e->String()] = std::move(then);
  }

  db::rocksdrv::testing::TempDir dir_;
  std::unique_ptr<db::rocksdrv::RocksLLDB> db_;
  kxlog::Logger logger_;
  std::shared_ptr<kxlog::Capture> capture_;
  std::shared_ptr<CountingCounterVec> eventsTotal_ = std::make_shared<CountingCounterVec>();
  std::shared_ptr<CountingHistogram> executionTime_ = std::make_shared<CountingHistogram>();
  std::atomic<uint64_t> nextID_{0};

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> executed_;             // events carried out, in order; guarded by mu_
  std::map<std::string, int> runs_;               // guarded by mu_
  std::map<std::string, std::vector<EventPtr>> fires_;  // guarded by mu_
  std::map<std::string, int> conflictsLeft_;      // guarded by mu_
  std::set<std::string> conflictForever_;         // guarded by mu_
  int cleanups_ = 0;                              // guarded by mu_

  std::unique_ptr<EventProcessor> proc_;
};

TEST_F(ProcessorTest, SyncWaitsForEveryTransitiveEventTransactionThenTheClusterIsDeleted) {
  StartProcessor();
  const auto rsc = StateChanged(1), fsc = FieldChanged(1, "f"), dup = SingleDuplicate(2);
  Fires(rsc, {fsc});
  Fires(fsc, {dup});
  const uint64_t t = Commit({rsc});

  ASSERT_FALSE(Sync(t));
  EXPECT_GE(RanAt(rsc), 0);
  EXPECT_GE(RanAt(fsc), 0);
  EXPECT_GE(RanAt(dup), 0) << "the event of the event's transaction's transaction is part of the sync";

  // One tree: the client commit and its three event transactions, deleted together.
  ASSERT_TRUE(WaitUntil([&] { return cleanups_ >= 1; }));
  EXPECT_EQ(StoredRecords(), 0u);
  EXPECT_EQ(cleanups_, 1);
}

TEST_F(ProcessorTest, MarkersOrderEventsOfOneTransaction) {
  StartProcessor();
  const auto rsc = StateChanged(1), dup = SingleDuplicate(2), ready = ResourceReady(1), ref = RemoveRef(5, 6);
  Fires(rsc, {dup});
  // ref awaits a marker that no event of its transaction carries: it runs at once.
  const uint64_t t = Commit({rsc, ready, ref});
  ASSERT_FALSE(Sync(t));
  ASSERT_GE(RanAt(dup), 0);
  EXPECT_GT(RanAt(ready), RanAt(dup)) << "SendResourceReady waits for the state change's whole tree";
  EXPECT_GE(RanAt(ref), 0);
}

TEST_F(ProcessorTest, ConflictingEventTransactionsRerunUntilTheySucceed) {
  StartProcessor();
  const auto rsc = StateChanged(1);
  {
    std::lock_guard l(mu_);
    conflictsLeft_[rsc->String()] = 3;
  }
  const uint64_t t = Commit({rsc});
  ASSERT_FALSE(Sync(t));
  // The task counts its outcome after its commit: the stop waits for it.
  proc_->Stop();
  EXPECT_EQ(Runs(rsc), 4);
  EXPECT_EQ(eventsTotal_->Value("conflict"), 3);
  EXPECT_EQ(eventsTotal_->Value("success"), 1);
  EXPECT_EQ(executionTime_->n.load(), 4);
}

TEST(RerunDelayTest, QuadraticThenOneMillisecond) {
  const std::vector<std::pair<int64_t, int64_t>> cases = {{1, 0}, {2, 1}, {3, 4}, {9, 64}, {10, 1}, {25, 1}};
  for (auto [attempt, ms] : cases) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(rerunDelay(attempt), std::chrono::milliseconds(ms));
  }
}

TEST_F(ProcessorTest, SyncRequestsForUnknownAndCancelledTransactions) {
  StartProcessor();
  EXPECT_FALSE(Sync(12345)) << "an unknown transaction counts as complete";

  const auto stuck = StateChanged(9);
  {
    std::lock_guard l(mu_);
    conflictForever_.insert(stuck->String());
  }
  const uint64_t t = Commit({stuck});
  auto req = proc_->NewSyncRequest(kxctx::Context::Background(), t);
  ASSERT_TRUE(WaitUntil([&] { return runs_[stuck->String()] >= 2; })) << "the event keeps conflicting";
  req->Cancel();
  EXPECT_TRUE(kxerr::Is(req->Wait(logger_), kxctx::Canceled));
  EXPECT_TRUE(capture_->WaitFor([](const kxlog::CapturedRecord& r) { return r.message == "sync request cancelled"; },
                                20s));

  // The stop comes with reruns pending and stays within its limit.
  proc_->Stop();
  EXPECT_EQ(capture_->WithMessage("event processor stopped").size(), 1u);
  for (const auto& r : capture_->Records()) EXPECT_EQ(r.message.find("did not stop within timeout"), std::string::npos);
}

TEST_F(ProcessorTest, DiscardedCommitLeavesNothingBehind) {
  StartProcessor();
  const db::TableKey key(db::Table(0x0042), db::UInt64(1));
  auto a = db_->NewTransactionWithID(kxctx::Context::Background(), "a", true, ++nextID_);
  const uint64_t bID = ++nextID_;
  auto b = db_->NewTransactionWithID(kxctx::Context::Background(), "b", true, bID);
  ASSERT_TRUE(a->KeyExists(key).has_value());
  ASSERT_TRUE(b->KeyExists(key).has_value());
  ASSERT_FALSE(a->SetValue(key, db::UInt64(1)));
  ASSERT_FALSE(a->Commit());
  ASSERT_FALSE(b->SetValue(key, db::UInt64(2)));
  EXPECT_TRUE(kxerr::Is(commitRecord(*b, bID, {StateChanged(1)}, {}), db::ErrConflict));

  ASSERT_FALSE(Sync(bID));
  EXPECT_EQ(capture_->WithMessage("sync request for done transaction").size(), 1u);
  EXPECT_EQ(Runs(StateChanged(1)), 0);
}

TEST_F(ProcessorTest, AfterTheStopCommitsFailAndSyncsReportIt) {
  StartProcessor();
  proc_->Stop();
  const uint64_t id = ++nextID_;
  auto tx = db_->NewTransactionWithID(kxctx::Context::Background(), "late", true, id);
  const auto err = commitRecord(*tx, id, {}, {});
  EXPECT_TRUE(kxerr::Is(err, ErrEventProcessorIsStopped));
  EXPECT_EQ(err.Text(), "cannot register transaction in platform core event processor: event processor is stopped");
  EXPECT_EQ(StoredRecords(), 0u) << "the failed Flush aborted the storage commit";
  EXPECT_TRUE(kxerr::Is(Sync(id), ErrEventProcessorIsStopped));
}

TEST_F(ProcessorTest, RestartRunsEveryUnhandledEventExactlyOnce) {
  StartProcessor();
  const auto rsc = StateChanged(1), fsc = FieldChanged(1, "x"), dup = SingleDuplicate(2);
  Fires(rsc, {dup});
  {
    std::lock_guard l(mu_);
    conflictForever_.insert(dup->String());
  }
  const uint64_t t = Commit({rsc, fsc});
  ASSERT_TRUE(WaitUntil([&] {
    return std::count(executed_.begin(), executed_.end(), fsc->String()) == 1 &&
           std::count(executed_.begin(), executed_.end(), rsc->String()) == 1 && runs_[dup->String()] >= 1;
  }));
  // The stop drops the pending rerun; the records stay.
  proc_->Stop();
  proc_.reset();
  EXPECT_EQ(StoredRecords(), 3u);

  {
    std::lock_guard l(mu_);
    conflictForever_.clear();
  }
  StartProcessor(/*bootstrap=*/true);
  ASSERT_FALSE(Sync(t));
  EXPECT_EQ(Runs(rsc), 1) << "carried out by a committed transaction: never again";
  EXPECT_EQ(Runs(fsc), 1);
  {
    std::lock_guard l(mu_);
    EXPECT_EQ(std::count(executed_.begin(), executed_.end(), dup->String()), 1);
  }
  ASSERT_TRUE(WaitUntil([&] { return cleanups_ >= 1; }));
  EXPECT_EQ(StoredRecords(), 0u);
}

}  // namespace
}  // namespace orvane::modules::sysevent
