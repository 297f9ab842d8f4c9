/*
 * Runs real cores against a RocksDB database in a temporary directory and checks their start,
 * transactions, syncs and shutdown from the outside. The fixture opens the database once per test
 * and can build several cores on it in turn, which is how a restart is played through. Results are
 * read from the captured log records, from counters that the in-server controllers raise on the
 * core's threads, and from probes that go straight to the storage. A core is closed and destroyed
 * before the next one starts and before the database closes, because it only borrows the database.
 */
#include "platform/core/qx/qx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "platform/core/wiring/engine_harness.h"
#include "platform/core/transaction/tx.h"
#include "platform/db/rocksdrv/rocksdrv.h"
#include "platform/db/rocksdrv/test_support.h"
#include "platform/model/resource_state.h"
#include "platform/modules/notify/module.h"
#include "qxapiproto/resource_types.pb.h"
#include "util/kxlog/capture.h"

namespace orvane::core::qx {
namespace {

using namespace std::chrono_literals;

// An in-server controller that records what the core did with it.
struct ControllerLog {
  std::mutex mu;
  std::condition_variable cv;
  int inits_done = 0;  // guarded by mu
  int runs = 0;        // guarded by mu
  int runs_ended = 0;  // guarded by mu
  // Set by the factory while NewQx runs and read by the tests only after Close or a failed NewQx,
  // so it is not guarded by mu.
  kxctx::Context base;

  // n must be a counter of this same log: it is passed by reference so that the increment happens
  // under mu. All waiters are woken because tests wait on cv for different counters.
  void bump(int& n) {
    std::lock_guard l(mu);
    ++n;
    cv.notify_all();
  }
  // False after 60 seconds without a match. A run that began before the call counts too, since the
  // predicate is tested before the first wait. The comparison is for equality, so a count already
  // past n does not match.
  bool WaitRuns(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 60s, [&] { return runs == n; });
  }
};

// The counters tell how far a controller got: a failing Init leaves inits_done unchanged, and a
// failing Run raises runs but not runs_ended.
class RecordingController final : public interfaces::iplatform::ModuleController {
 public:
  RecordingController(ControllerLog& log, kxerr::Error initError, kxerr::Error runError)
      : log_(log), init_error_(std::move(initError)), run_error_(std::move(runError)) {}
  kxerr::Error Init(const kxctx::Context&) override {
    if (init_error_) return init_error_;
    log_.bump(log_.inits_done);
    return {};
  }
  kxerr::Error Run(const kxctx::Context& ctx) override {
    log_.bump(log_.runs);
    if (run_error_) return run_error_;
    // Blocks until the core ends ctx, so runs_ended counts just the runs that ended through their
    // context.
    ctx.Wait();
    log_.bump(log_.runs_ended);
    return {};
  }

 private:
  ControllerLog& log_;
  const kxerr::Error init_error_;
  const kxerr::Error run_error_;
};

// The log is captured by reference and must outlive the controller; the errors are copied, so
// callers may pass temporaries.
EmbeddedControllerFactory Recording(ControllerLog& log, kxerr::Error initError = {}, kxerr::Error runError = {}) {
  return [&log, initError, runError](Qx&, const kxctx::Context& base, const kxlog::Logger&) {
    log.base = base;
    return std::make_unique<RecordingController>(log, initError, runError);
  };
}

class QxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(logger_, capture_) = kxlog::NewCaptureLogger();
    OpenDB();
  }
  // The core goes first because it still uses the database while it stops. The null checks cover
  // tests that leave no core behind and a database that failed to open.
  void TearDown() override {
    if (q_) q_->Close();
    q_.reset();
    if (db_) db_->Close();
  }
  void OpenDB() {
    auto r = db::rocksdrv::New(kxlog::Nop(), dir_.Sub("db"));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    db_ = std::move(*r);
  }
  // Replaces whatever logger opts carries, so that the capture sees the core's records. An earlier
  // core has to be released before the call: the assignment to q_ would destroy it only after the
  // new one had started on the same database.
  void Start(Options opts = {}) {
    opts.logger = logger_;
    auto q = NewQx(kxctx::Context::Background(), *db_, std::move(opts));
    ASSERT_TRUE(q.has_value()) << q.error().Text();
    q_ = std::move(*q);
  }
  // The database and the capture both stay, so later log queries also find the records of the run
  // before.
  void Restart(Options opts = {}) {
    q_->Close();
    q_.reset();
    Start(std::move(opts));
  }
  std::unique_ptr<interfaces::itx::Tx> Open(bool writable) {
    auto tx = q_->NewTx(kxctx::Context::Background(), {.name = "test", .writable = writable});
    EXPECT_TRUE(tx.has_value()) << tx.error().Text();
    return std::move(*tx);
  }
  uint64_t CommitEmpty() {
    auto tx = Open(true);
    kxerr::Error err = tx->Commit();
    // An error tests true when it holds a failure, so EXPECT_FALSE on one means that the call
    // succeeded.
    EXPECT_FALSE(err) << err.Text();
    return tx->ID();
  }
  // One resource nothing holds: the events of its commit delete it.
  std::pair<model::ResourceID, uint64_t> CommitLoneComputation(transaction::Tx& tx) {
    const std::string data = "{\"n\":1}";
    auto id = tx.CreateStructResource(type_, {db::Bytes(data.begin(), data.end())});
    EXPECT_TRUE(id.has_value()) << id.error().Text();
    EXPECT_FALSE(tx.LockInputs(*id));
    kxerr::Error err = tx.Commit();
    EXPECT_FALSE(err) << err.Text();
    return {*id, tx.ID()};
  }
  // Asks the storage directly in a read-only transaction, so the probe takes no transaction number
  // from the core. A failed read fails the test and counts as not stored.
  bool StateStored(model::ResourceID id) {
    auto t = db_->NewTransaction(kxctx::Context::Background(), "probe", false);
    auto got = t->KeyExists(model::ResourceStateKey(id));
    t->Discard();
    EXPECT_TRUE(got.has_value());
    return got.value_or(false);
  }
  // Waits until the queue cleanup's own start, and every event below it, is
  // done, so that no other transaction takes a number meanwhile.
  void Quiesce() {
    for (const auto& r : capture_->WithMessage("Transaction open")) {
      if (!r.logger.ends_with("Notify.Background.Init")) continue;
      // The number is logged in hexadecimal with its prefix, which base 16 accepts: "0x10" gives
      // 16. A record without the field gives 0, for which Sync returns at once.
      const uint64_t id = std::stoull(r.Text("txID").value_or("0x0"), nullptr, 16);
      kxerr::Error err = q_->Sync(kxctx::Context::Background(), id);
      ASSERT_FALSE(err) << err.Text();
    }
  }
  // Index of the first record with message, or -1.
  int Position(std::string_view message) {
    // Searches the whole capture, so after a restart it finds the record of the earlier run. Tests
    // compare two indices to tell which message was logged first.
    auto all = capture_->Records();
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].message == message) return int(i);
    }
    return -1;
  }

  // Members are destroyed in reverse order, so the core goes before the database and the database
  // before its directory.
  db::rocksdrv::testing::TempDir dir_;
  std::unique_ptr<db::rocksdrv::RocksLLDB> db_;
  kxlog::Logger logger_;
  std::shared_ptr<kxlog::Capture> capture_;
  std::unique_ptr<Qx> q_;
  const model::ResourceType type_{"test/computation", "1"};
};

TEST_F(QxTest, FreshDatabaseStartsEverythingAndCloseStopsItInOrder) {
  ControllerLog a, b;
  Start({.embedded_controllers = {Recording(a), Recording(b)}});
  // Waits until both controllers have entered Run, so that the Close below has running controllers
  // to end.
  ASSERT_TRUE(a.WaitRuns(1));
  ASSERT_TRUE(b.WaitRuns(1));
  EXPECT_EQ(a.inits_done, 1);
  EXPECT_EQ(b.inits_done, 1);

  // The bootstrap declared the subscription's and the controller's schemas.
  auto types = q_->ListResourceTypes(kxctx::Context::Background());
  ASSERT_TRUE(types.has_value());
  EXPECT_EQ(types->size(), 2u);
  EXPECT_FALSE(capture_->WithMessage("bootstrapping event processor").empty());

  q_->Close();
  // No wait is needed here: Close returns only after the controllers have ended.
  EXPECT_EQ(a.runs_ended, 1);
  EXPECT_EQ(b.runs_ended, 1);
  EXPECT_TRUE(a.base.Done());
  const int notifyStopped = Position("notify module was stopped");
  const int processorStopped = Position("event processor stopped");
  // Rules out -1 for a missing record, with which the next comparison would hold for any processor
  // record found.
  ASSERT_GE(notifyStopped, 0);
  EXPECT_GT(processorStopped, notifyStopped);
  EXPECT_TRUE(capture_->WithMessage("failed to stop embedded controllers").empty());
}

TEST_F(QxTest, WritableTransactionsTakeConsecutiveNumbersAndARestartStartsANewBlock) {
  Start();
  Quiesce();
  const uint64_t first = CommitEmpty();
  EXPECT_EQ(CommitEmpty(), first + 1);

  auto ro = Open(false);
  EXPECT_EQ(ro->ID(), 0u);
  ro->Discard();
  int readOnly = 0;
  for (const auto& r : capture_->WithMessage("Transaction open")) {
    if (r.Text("writable") != "false") continue;
    // Checked for every read-only transaction in the capture, the core's own included; only those
    // named "test" are counted below.
    EXPECT_EQ(r.Text("txID"), "0x0") << r.logger;
    readOnly += r.logger.ends_with("tx.test");
  }
  EXPECT_EQ(readOnly, 1);

  Restart();
  // The rest of the first block is never handed out.
  EXPECT_GE(CommitEmpty(), 1025u);
}

// A core assembled without a shared route table (tests, tools) still takes
// feature-changing commits.
TEST_F(QxTest, AFeatureChangeCommitsOnACoreWithoutASharedRouteTable) {
  Start();
  auto tx = q_->NewEngineTx(kxctx::Context::Background(), {.name = "features", .writable = true});
  ASSERT_TRUE(tx.has_value());
  auto ctl = (*tx)->CreateController(model::ControllerType("ctl"));
  ASSERT_TRUE(ctl.has_value()) << ctl.error().Text();
  model::ResourceAPIFeature f{"svc.Upload", type_, "127.0.0.1:1", model::ControllerType("ctl")};
  ASSERT_FALSE((*tx)->RegisterAPIFeature(f));
  kxerr::Error err = (*tx)->Commit();
  ASSERT_FALSE(err) << err.Text();
}

TEST_F(QxTest, SyncWaitsForTheEventsOfTheTransaction) {
  Start();
  auto tx = q_->NewEngineTx(kxctx::Context::Background(), {.name = "client", .writable = true});
  ASSERT_TRUE(tx.has_value());
  auto [id, txID] = CommitLoneComputation(**tx);
  kxerr::Error err = q_->Sync(kxctx::Context::Background(), txID);
  ASSERT_FALSE(err) << err.Text();
  // Probed once without a retry, since the deletion must already be visible when Sync returns.
  EXPECT_FALSE(StateStored(id)) << "Sync returned before the events deleted the resource";
}

// A registry that a commit updates in its hooks (schemas, controller URLs,
// routes) stands here as a hook attached before the commit: a sync asked for
// while that hook is still at work must not return before it is done.
TEST_F(QxTest, SyncWaitsUntilEveryHookOfTheCommitIsDone) {
  class SlowRegistry final : public db::TxHook {
   public:
    SlowRegistry(Qx& q, const uint64_t& txID) : q_(q), tx_id_(txID) {}
    kxerr::Error Flush() override { return {}; }
    void OnCommit() override {
      // Sync runs on another thread because this hook is part of what it waits for: called
      // directly here, each would wait for the other.
      sync = std::async(std::launch::async,
                        [this] { return q_.Sync(kxctx::Context::Background(), tx_id_); });
      // Gives the sync half a second to return wrongly; ready at this point means it did not wait
      // for this hook.
      released_early = sync.wait_for(500ms) == std::future_status::ready;
    }
    void OnDiscard() override {}
    // Kept as a member because the destructor of a future from std::async waits for its task. As a
    // local of OnCommit it would hold the hook until Sync returned, and Sync waits for the hook.
    std::future<kxerr::Error> sync;
    bool released_early = false;

   private:
    Qx& q_;
    const uint64_t& tx_id_;
  };
  Start();
  auto tx = q_->NewEngineTx(kxctx::Context::Background(), {.name = "client", .writable = true});
  ASSERT_TRUE(tx.has_value());
  // Read before the commit because the hook needs the number while the commit is still running,
  // before the helper returns it.
  const uint64_t txID = (*tx)->ID();
  auto registry = std::make_shared<SlowRegistry>(*q_, txID);
  (*tx)->LLTx().AddHook(registry);
  auto [id, committed] = CommitLoneComputation(**tx);
  ASSERT_EQ(committed, txID);
  // Fails here if OnCommit never ran; get on a future without a task is undefined.
  ASSERT_TRUE(registry->sync.valid());
  kxerr::Error err = registry->sync.get();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(registry->released_early)
      << "the sync returned while a hook of the commit was still running";
  EXPECT_FALSE(StateStored(id));
}

TEST_F(QxTest, SyncReturnsAtOnceWhenThereIsNothingToWaitFor) {
  Start();
  // Identifier 0, a commit without events, a number the processor never saw.
  EXPECT_FALSE(q_->Sync(kxctx::Context::Background(), 0));
  EXPECT_FALSE(q_->Sync(kxctx::Context::Background(), CommitEmpty()));
  EXPECT_FALSE(q_->Sync(kxctx::Context::Background(), 999999));
  EXPECT_FALSE(capture_->WithMessage("sync request awaiting finished").empty());
}

TEST_F(QxTest, SyncWaitsForABlockingSubscriberAndEndsWithTheCauseOfItsContext) {
  Start();
  // A blocking subscription keeps the creation's event open until its
  // notification is acknowledged.
  model::SubscriptionID sub;
  {
    auto tx = Open(true);
    auto s = tx->CreateSubscription({.blocking = true});
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    sub = *s;
    Velmorin::QX::RTypes::NotificationFilter f;
    f.mutable_resource_type()->set_name(type_.Name());
    f.mutable_resource_type()->set_version(type_.Version());
    f.mutable_event_filter()->set_resource_created(true);
    auto filter = tx->CreateNotificationFilter(f);
    ASSERT_TRUE(filter.has_value()) << filter.error().Text();
    ASSERT_FALSE(tx->AttachFilter(sub, model::NotificationFilterName("created"), *filter));
    ASSERT_FALSE(tx->Commit());
  }
  auto tx = Open(true);
  ASSERT_TRUE(tx->CreateRoot(type_).has_value());
  ASSERT_FALSE(tx->Commit());
  const uint64_t txID = tx->ID();

  auto [ctx, cancel] = kxctx::WithCancelCause(kxctx::Context::Background());
  const kxerr::Error cause = kxerr::New("caller gave up");
  auto waiting = std::async(std::launch::async, [&, &c = ctx] { return q_->Sync(c, txID); });
  // A slow machine cannot make this fail falsely: the event stays open until the acknowledgement
  // below, however long the wait takes.
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "Sync returned with the event open";
  cancel(cause);
  kxerr::Error err = waiting.get();
  EXPECT_TRUE(kxerr::Is(err, cause)) << err.Text();
  auto finished = capture_->WithMessage("sync request awaiting finished");
  ASSERT_FALSE(finished.empty());
  EXPECT_TRUE(finished.back().Text("error").has_value());

  auto read = q_->Notifications().Reader().NotificationsForSubscriber(kxctx::Context::Background(), sub, 0);
  ASSERT_FALSE(read.err) << read.err.Text();
  ASSERT_EQ(read.notifications.size(), 1u);
  auto ack = Open(true);
  ASSERT_FALSE(ack->AckNotification(read.notifications[0].ID()));
  ASSERT_FALSE(ack->Commit());
  // The cancelled wait gave up only itself. With the notification acknowledged, a new sync on the
  // same number ends without an error.
  err = q_->Sync(kxctx::Context::Background(), txID);
  EXPECT_FALSE(err) << err.Text();
}

// An event transaction of an earlier run that never got to commit, as if
// the process had been killed before.
class Interrupted final : public modules::sysevent::Tx {
 public:
  Interrupted(std::unique_ptr<modules::sysevent::Tx> tx, std::promise<void>& tried, std::atomic<bool>& once)
      : tx_(std::move(tx)), tried_(tried), once_(once) {}
  kxerr::Error Commit() override {
    tx_->Discard();
    // Commit is tried again after each conflict, and a second set_value on the same promise would
    // throw, so only the first attempt reports.
    if (!once_.exchange(true)) tried_.set_value();
    // Retried until the processor stops.
    return db::ErrConflict;
  }
  void Discard() override { tx_->Discard(); }
  std::string Name() const override { return tx_->Name(); }
  kxerr::Error ProcessSystemEvent(const model::TxEventId& id, const model::SystemEventInfo& info) override {
    return tx_->ProcessSystemEvent(id, info);
  }

 private:
  std::unique_ptr<modules::sysevent::Tx> tx_;
  std::promise<void>& tried_;
  std::atomic<bool>& once_;
};

TEST_F(QxTest, TransactionRecordsOfAnEarlierRunAreCarriedOutAfterTheBootstrap) {
  model::ResourceID id;
  uint64_t txID = 0;
  {
    // Shared by the wrappers of all attempts and declared before the harness, so that they outlive
    // it.
    std::promise<void> tried;
    std::atomic<bool> once{false};
    transaction::testing::HarnessOptions o;
    o.wrap_event_tx =
        [&](std::unique_ptr<modules::sysevent::Tx> tx) -> std::unique_ptr<modules::sysevent::Tx> {
      return std::make_unique<Interrupted>(std::move(tx), tried, once);
    };
    transaction::testing::EngineHarness h(*db_, kxlog::Nop(), o);
    ASSERT_FALSE(h.Start());
    auto tx = h.Open(true, "client");
    std::tie(id, txID) = CommitLoneComputation(*tx);
    // Stopping only after a first attempt ensures that the processor had taken up the event and
    // failed to finish it.
    ASSERT_EQ(tried.get_future().wait_for(60s), std::future_status::ready);
    h.Stop();
    ASSERT_GT(h.StoredRecords(), 0u);
  }
  ASSERT_TRUE(StateStored(id));

  Start();
  // The new core must have taken up the stored record under its old number. Were the number
  // unknown to it, Sync would return at once and the resource could still be there.
  kxerr::Error err = q_->Sync(kxctx::Context::Background(), txID);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(StateStored(id));
}

TEST_F(QxTest, CacheCleanupOfIntervalZeroOnlyWarns) {
  const std::string warning =
      "periodic cache cleanup is disabled (zero cleanup interval). Cached resources may be kept forever.";
  Start();
  q_->Close();
  EXPECT_TRUE(capture_->WithMessage(warning).empty()) << "no worker without the option";
  q_.reset();
  Start({.cache_cleanup = Options::CacheCleanup{.logger = logger_.Named("CacheCleanup"),
                                               .interval = std::chrono::nanoseconds(0)}});
  // The capture still holds the first core's records, so exactly one warning means that it came
  // from the second start.
  EXPECT_EQ(capture_->WithMessage(warning).size(), 1u);
  q_->Close();
}

TEST_F(QxTest, AFailingControllerInitEndsTheStartAndStopsWhatWasStarted) {
  ControllerLog a, b, c;
  const kxerr::Error broken = kxerr::New("failed to initialize core module: broken");
  auto q = NewQx(kxctx::Context::Background(), *db_,
                 {.logger = logger_, .embedded_controllers = {Recording(a), Recording(b, broken), Recording(c)}});
  ASSERT_FALSE(q.has_value());
  EXPECT_TRUE(kxerr::Is(q.error(), broken)) << q.error().Text();
  EXPECT_EQ(a.inits_done, 1);
  // The third controller is initialised although the second one failed: one failing Init does not
  // keep the others from theirs.
  EXPECT_EQ(c.inits_done, 1);
  EXPECT_EQ(a.runs + b.runs + c.runs, 0);
  EXPECT_TRUE(a.base.Done());
  // Stopped and joined before NewQx returned; the database stays usable.
  EXPECT_GE(Position("notify module was stopped"), 0);
  EXPECT_GE(Position("event processor stopped"), 0);
  Start();
  // The failed start counts as a run of its own for the numbers, so this core must not fall back
  // into the first block.
  EXPECT_GE(CommitEmpty(), 1025u);
}

TEST_F(QxTest, AControllerThatStopsWithAnErrorEndsTheOthersAndCloseLogsIt) {
  ControllerLog a, b;
  const kxerr::Error lost = kxerr::New("lost its subscription");
  Start({.embedded_controllers = {Recording(a), Recording(b, {}, lost)}});
  {
    std::unique_lock l(a.mu);
    // Waits on the counter directly, since WaitRuns watches runs. Close has not been called yet,
    // so only the other controller's error can have ended this run.
    ASSERT_TRUE(a.cv.wait_for(l, 60s, [&] { return a.runs_ended == 1; })) << "the group cancels the others";
  }
  q_->Close();
  auto logged = capture_->WithMessage("failed to stop embedded controllers");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, kxlog::Level::kError);
  EXPECT_EQ(logged[0].Text("error"), "lost its subscription");
}

TEST_F(QxTest, CloseReleasesALongPollBeforeTheEventProcessorStops) {
  Start();
  auto tx = Open(true);
  auto sub = tx->CreateSubscription({});
  ASSERT_TRUE(sub.has_value()) << sub.error().Text();
  ASSERT_FALSE(tx->Commit());

  auto poll = std::async(std::launch::async, [&] {
    // The subscription has no filter and the context never ends, so nothing but the stop of the
    // core is there to release this poll.
    return q_->Notifications().Reader().NotificationsForSubscriber(kxctx::Context::Background(), *sub, 0);
  });
  // Without this wait Close could come before the poll has blocked, and the release of a waiting
  // reader would go untested.
  ASSERT_TRUE(capture_->WaitFor(
      [](const kxlog::CapturedRecord& r) { return r.message == "NotificationsForSubscriber blocked on long-poll"; },
      60s));
  q_->Close();
  auto read = poll.get();
  EXPECT_TRUE(kxerr::Is(read.err, modules::notify::notifyread::ErrReaderStopped))
      << read.err.Text();
  EXPECT_LT(Position("notify module was stopped"), Position("event processor stopped"));
}

}  // namespace
}  // namespace orvane::core::qx
