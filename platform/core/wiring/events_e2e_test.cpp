// The engine with its event processor and cache cleanup over a real
// database, wired as the core wires them: what a commit leaves to its
// events is done once Sync returns, the records of a finished cluster go,
// conflicting event transactions run again, and expired cache records go
// with what they held.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>

#include "platform/core/wiring/engine_harness.h"
#include "platform/core/transaction/listeners.h"
#include "platform/db/rocksdrv/test_support.h"
#include "platform/model/cache.h"
#include "platform/model/indexes.h"
#include "platform/model/listeners.h"
#include "util/kxlog/capture.h"

namespace orvane::core::transaction {
namespace {

using model::FieldID;
using model::ResourceID;
using testing::EngineHarness;
using namespace std::chrono_literals;

db::Bytes ResourceBytes(std::string_view s) { return db::Bytes(s.begin(), s.end()); }

// Acts between an event's execution and its commit.
testing::EventTxWrap SteerWith(std::function<void(const model::SystemEvent&)> hook) {
  return testing::HookEventTx({.before_commit = [hook](const model::TxEventId&, const model::SystemEvent& e) { hook(e); }});
}

class EventsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Info level: the conflict cases run many attempts.
    std::tie(logger_, capture_) = kxlog::NewCaptureLogger(kxlog::Level::kInfo);
    auto r = db::rocksdrv::New(kxlog::Nop(), dir_.Sub("db"));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    db_ = std::move(*r);
  }
  void TearDown() override {
    h_.reset();
    db_->Close();
  }
  void Start(EngineHarness::Options o = {}) {
    h_ = std::make_unique<EngineHarness>(*db_, logger_, std::move(o));
    kxerr::Error err = h_->Start();
    ASSERT_FALSE(err) << err.Text();
  }
  bool Exists(const db::Key& key) {
    auto t = db_->NewTransaction(kxctx::Context::Background(), "probe", false);
    auto got = t->KeyExists(key);
    t->Discard();
    EXPECT_TRUE(got.has_value());
    return got.value_or(false);
  }
  uint64_t Counter(const db::Key& key) {
    auto t = db_->NewTransaction(kxctx::Context::Background(), "probe", false);
    auto got = t->GetCounter(key);
    t->Discard();
    return got.value_or(0);
  }
  // The tables that hold records other than transaction records and
  // sequences, with their record counts.
  std::map<uint16_t, int> GraphTables() {
    std::map<uint16_t, int> out;
    for (const auto& [k, v] : testing::GraphDump(*db_)) ++out[testing::TableOf(k)];
    return out;
  }
  model::FieldState Field(const FieldID& fid) {
    auto tx = h_->Open(false);
    auto fc = tx->getFieldStateChange(fid);
    EXPECT_TRUE(fc.has_value());
    model::FieldState s = (*fc)->New().Clone();
    tx->Discard();
    return s;
  }
  // One commit creating a computation without inputs that nothing holds:
  // it becomes an original holding itself until its CID notification is
  // done, and the release of that hold deletes it in later transactions.
  std::pair<ResourceID, uint64_t> CommitLoneComputation(std::string_view data) {
    auto tx = h_->Open();
    auto id = tx->CreateStructResource(type_, {ResourceBytes(data)});
    EXPECT_TRUE(id.has_value());
    EXPECT_FALSE(tx->LockInputs(*id));
    kxerr::Error err = tx->Commit();
    EXPECT_FALSE(err) << err.Text();
    return {*id, tx->ID()};
  }
  // Writes the stored state back as it is from another transaction, so that
  // an open transaction that writes it conflicts at commit.
  void TouchState(ResourceID id) {
    auto t = db_->NewTransaction(kxctx::Context::Background(), "other writer", true);
    auto bytes = t->GetValueCopy(model::ResourceStateKey(id));
    ASSERT_TRUE(bytes.has_value());
    ASSERT_FALSE(t->SetValue(model::ResourceStateKey(id), db::Encoded(*bytes)));
    ASSERT_FALSE(t->Commit());
  }
  bool Logged(std::string_view message) { return !capture_->WithMessage(message).empty(); }

  db::rocksdrv::testing::TempDir dir_;
  std::unique_ptr<db::rocksdrv::RocksLLDB> db_;
  kxlog::Logger logger_;
  std::shared_ptr<kxlog::Capture> capture_;
  std::unique_ptr<EngineHarness> h_;
  const model::ResourceType type_{"test/computation", "1"};
};

TEST_F(EventsE2ETest, SyncReturnsOnceEveryTransitiveEventIsDoneThenTheClusterRecordsGo) {
  // The deletion is two event transactions below the commit: the release of
  // the self-hold marks the computation deleted, and that transaction's
  // DeleteResource removes it. Its commit is held until the test lets go.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, released = false;
  Start({.wrap_event_tx = SteerWith([&](const model::SystemEvent& e) {
           if (e.Type() != model::EventDeleteResource) return;
           std::unique_lock l(mu);
           held = true;
           cv.notify_all();
           cv.wait(l, [&] { return released; });
         })});
  auto [s, commit] = CommitLoneComputation("{\"n\":1}");
  auto sync = std::async(std::launch::async, [&, commit = commit] { return h_->Sync(commit); });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return held; }));
  }
  EXPECT_EQ(sync.wait_for(100ms), std::future_status::timeout) << "sync returned before the deletion was done";
  {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }
  kxerr::Error err = sync.get();
  ASSERT_FALSE(err) << err.Text();
  // Everything the computation had is gone by then: state, index records,
  // counters.
  EXPECT_FALSE(Exists(model::ResourceStateKey(s)));
  EXPECT_EQ(GraphTables(), (std::map<uint16_t, int>{}));
  // The commit and every event transaction below it form one cluster, whose
  // records go together once its root is complete.
  ASSERT_TRUE(h_->WaitUntilNoRecords());
  // The stop waits for the cleanup worker, which counts after its commit.
  h_->Stop();
  EXPECT_EQ(h_->Cleanups(), 1);
}

TEST_F(EventsE2ETest, ConflictingEventTransactionsRunAgainUntilTheyCommit) {
  // The release of the self-hold writes the computation's state; another
  // writer touches that state right before each of its first three commits.
  std::mutex mu;
  int conflictsLeft = 3, releases = 0;
  ResourceID target;
  Start({.wrap_event_tx = SteerWith([&](const model::SystemEvent& e) {
           if (e.Type() != model::EventRemoveResourceRef) return;
           std::lock_guard l(mu);
           ++releases;
           if (conflictsLeft > 0) {
             --conflictsLeft;
             TouchState(target);
           }
         })});
  ResourceID s;
  uint64_t commit;
  {
    std::lock_guard l(mu);
    std::tie(s, commit) = CommitLoneComputation("{\"n\":2}");
    target = s;
  }
  kxerr::Error err = h_->Sync(commit);
  ASSERT_FALSE(err) << err.Text();
  // Other event transactions of the commit may conflict with it as well.
  int conflicts = 0;
  for (const auto& r : capture_->WithMessage("Commit conflict")) {
    conflicts += r.logger.find("RemoveResourceRef") != std::string::npos;
  }
  EXPECT_GE(conflicts, 3);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(conflictsLeft, 0);
    EXPECT_EQ(releases, conflicts + 1);
  }
  EXPECT_FALSE(Exists(model::ResourceStateKey(s)));
  ASSERT_TRUE(h_->WaitUntilNoRecords());
}

TEST_F(EventsE2ETest, StopWithRerunsPendingEndsInTimeAndTheNextStartRunsThem) {
  std::mutex mu;
  std::condition_variable cv;
  int attempts = 0;
  ResourceID target;
  // The release conflicts every time: it stays pending with reruns queued.
  Start({.stop_time_limit = 10s, .wrap_event_tx = SteerWith([&](const model::SystemEvent& e) {
           if (e.Type() != model::EventRemoveResourceRef) return;
           std::lock_guard l(mu);
           ++attempts;
           TouchState(target);
           cv.notify_all();
         })});
  ResourceID s;
  uint64_t commit;
  {
    std::lock_guard l(mu);
    std::tie(s, commit) = CommitLoneComputation("{\"n\":3}");
    target = s;
  }
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return attempts >= 3; }));
  }
  h_->Stop();
  for (const char* m : {"event processor internal loop did not stop within timeout",
                        "event processor queue did not stop within timeout",
                        "event processor cleanup queue did not stop within timeout"}) {
    EXPECT_FALSE(Logged(m)) << m;
  }
  EXPECT_TRUE(Logged("event processor stopped"));
  // Nothing of the release was stored: the computation still holds itself.
  EXPECT_TRUE(Exists(model::ResourceStateKey(s)));
  EXPECT_EQ(Counter(model::ResourceRefCounter(s)), 1u);
  h_.reset();

  Start();
  kxerr::Error err = h_->Sync(commit);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(Exists(model::ResourceStateKey(s)));
  ASSERT_TRUE(h_->WaitUntilNoRecords());
}

TEST_F(EventsE2ETest, PeriodicCacheCleanupRemovesExpiredRecordsAndGivesBackTheirHolds) {
  auto clock = std::make_shared<testing::ManualClock>(std::chrono::milliseconds(1800000000000));
  Start({.clock = clock});
  // A value cached under two placeholder TIDs, for one and for three hours.
  auto tid = [](uint8_t n) {
    model::TopologicalID::Array b{};
    b[0] = 0x02;
    b[15] = n;
    return model::TopologicalID(b);
  };
  ResourceID value;
  uint64_t commit;
  {
    auto tx = h_->Open();
    auto v = tx->CreateValueResource(type_, {false, ResourceBytes("\"cached\"")});
    ASSERT_TRUE(v.has_value());
    value = *v;
    const db::Time now = tx->now();
    ASSERT_FALSE(tx->cacheResource(value, db::Time(now.point() + 1h), tid(1)));
    ASSERT_FALSE(tx->cacheResource(value, db::Time(now.point() + 3h), tid(2)));
    ASSERT_FALSE(tx->Commit());
    commit = tx->ID();
  }
  ASSERT_FALSE(h_->Sync(commit));
  ASSERT_EQ(Counter(model::ResourceRefCounter(value)), 2u);
  const auto cacheRecords = [&] {
    auto m = GraphTables();
    return std::pair(m[model::TableCacheByTId.value], m[model::TableCacheByTimestamp.value]);
  };
  ASSERT_EQ(cacheRecords(), std::pair(2, 2));

  clock->Advance(2h);
  h_->StartCacheCleanup(10ms);
  const auto cleaned = [&](int64_t expirations) {
    return capture_->WaitFor(
        [&](const kxlog::CapturedRecord& r) {
          return r.message == "cache cleanup done" && r.Text("expirations") == std::to_string(expirations);
        },
        60s);
  };
  ASSERT_TRUE(cleaned(1));
  // The releases run as events of the cleanup's transaction.
  ASSERT_TRUE(h_->WaitUntil([&] { return !Exists(model::TIDRefCounter(tid(1))); }));
  ASSERT_TRUE(h_->WaitUntil([&] { return Counter(model::ResourceRefCounter(value)) == 1; }));
  EXPECT_EQ(cacheRecords(), std::pair(1, 1));
  EXPECT_EQ(Counter(model::TIDRefCounter(tid(2))), 1u);

  // The last expiry releases the value's last hold: it is collected.
  capture_->TakeAll();
  clock->Advance(2h);
  ASSERT_TRUE(cleaned(1));
  ASSERT_TRUE(h_->WaitUntil([&] { return !Exists(model::ResourceStateKey(value)); }));
  EXPECT_EQ(cacheRecords(), std::pair(0, 0));
  ASSERT_TRUE(h_->WaitUntil([&] { return GraphTables().empty(); })) << ::testing::PrintToString(GraphTables());
}

// ---- Resolution across commits, carried by event transactions ----

// The references of the later commits reach fields of the first through
// listener records and the events their changes fire.
class AcrossCommitsTest : public EventsE2ETest {
 protected:
  // A computation held from outside, as a live field's reference holds it.
  ResourceID Computation(Tx& tx, std::string_view data) {
    auto id = tx.CreateStructResource(type_, {ResourceBytes(data)});
    EXPECT_TRUE(id.has_value());
    EXPECT_FALSE(addResourceHolder(tx, *id, 1));
    return *id;
  }
};

TEST_F(AcrossCommitsTest, AcrossCommitsAFieldResolvesWhenItsTargetIsSetLater) {
  Start();
  ResourceID h;
  {
    auto tx = h_->Open();
    h = *tx->CreateEphemeralResource(type_, {});
    ASSERT_FALSE(addResourceHolder(*tx, h, 1));
    ASSERT_FALSE(tx->CreateField(h.Field("late"), model::FieldTypeGenericOTW));
    ASSERT_FALSE(tx->CreateField(h.Field("src"), model::FieldTypeGenericOTW));
    kxerr::Error err = tx->AssignFieldFieldRef(h.Field("late"), h.Field("src"));
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(tx->Commit());
    ASSERT_FALSE(h_->Sync(tx->ID()));
  }
  EXPECT_FALSE(Field(h.Field("late")).HasResolvedValue());
  EXPECT_TRUE(Exists(model::FieldListener(h.Field("late"), h.Field("src"))));
  ResourceID value;
  {
    auto tx = h_->Open();
    value = *tx->CreateValueResource(type_, {false, ResourceBytes("\"v\"")});
    ASSERT_FALSE(tx->AssignFieldResourceRef(h.Field("src"), value));
    ASSERT_FALSE(tx->Commit());
    ASSERT_FALSE(h_->Sync(tx->ID()));
  }
  model::FieldState late = Field(h.Field("late"));
  EXPECT_EQ(late.ResolvedValue(), value);
  EXPECT_TRUE(late.IsFinal());
}

TEST_F(AcrossCommitsTest, AcrossCommitsAnInputErrorPropagatesAlongLinks) {
  Start();
  ResourceID a, b;
  {
    auto tx = h_->Open();
    a = Computation(*tx, "{\"a\":1}");
    b = Computation(*tx, "{\"b\":1}");
    ASSERT_FALSE(tx->CreateField(a.Field("out"), model::FieldTypeOutput));
    ASSERT_FALSE(tx->CreateField(b.Field("in"), model::FieldTypeInput));
    ASSERT_FALSE(tx->CreateField(b.Field("res"), model::FieldTypeOutput));
    ASSERT_FALSE(tx->AssignFieldFieldRef(b.Field("in"), a.Field("out")));
    // Only a resource whose inputs are all known takes their errors.
    ASSERT_FALSE(tx->LockInputs(b));
    ASSERT_FALSE(tx->Commit());
    ASSERT_FALSE(h_->Sync(tx->ID()));
  }
  {
    auto tx = h_->Open();
    auto boom = tx->CreateError("boom");
    ASSERT_TRUE(boom.has_value());
    ASSERT_FALSE(tx->AssignFieldError(a.Field("out"), *boom));
    ASSERT_FALSE(tx->Commit());
    ASSERT_FALSE(h_->Sync(tx->ID()));
  }
  EXPECT_TRUE(Field(b.Field("in")).HasError());
  EXPECT_TRUE(Field(b.Field("res")).HasError());
  auto ro = h_->Open(false);
  auto bErr = ro->GetResourceErrorID(b);
  ASSERT_TRUE(bErr.has_value());
  EXPECT_TRUE(bErr->IsSet());
  EXPECT_NE(ro->GetError(b).Text().find("boom"), std::string::npos) << ro->GetError(b).Text();
  ro->Discard();
}

}  // namespace
}  // namespace orvane::core::transaction
