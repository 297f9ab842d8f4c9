#include "platform/modules/notify/background/controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/wiring/engine_harness.h"
#include "platform/core/transaction/test_support.h"
#include "platform/core/transaction/tx_notify.h"
#include "platform/core/wiring/background_notify_test_support.h"
#include "platform/modules/notify/module.h"
#include "platform/modules/notify/test_support.h"
#include "platform/modules/resourceschema/resourceschema.h"

namespace orvane::modules::notify::background {
namespace {

using namespace std::chrono_literals;
using notify::testing::Field;
using notify::testing::kBlob;
using notify::testing::Summary;

const model::SubscriptionID kSub{0x8000000000100001ULL}, kOther{0x8000000000100002ULL};
const model::NotificationFilterID kA{model::ResourceID(0x500)}, kB{model::ResourceID(0x501)};

// The notification module over a real engine, enabled in its transactions:
// its reader reads through read-only engine transactions, its cleanup
// writes through the engine's own operations.
class CleanupTest : public core::transaction::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    auto m = notify::New(
        kxctx::Context::Background(), logger_, *db_,
        [this](const kxctx::Context& ctx, std::string_view name,
               bool writable) -> kx::Result<std::unique_ptr<notifyread::ReadTx>> {
          auto e = factory_->NewTx(ctx, {.name = name, .writable = writable});
          if (!e) return kx::Err(e.error());
          return core::transaction::NewNotifyReadTx(std::move(*e));
        },
        CleanupTx([this](const testing::CleanupTx& tx) { BeforeCommit(tx); }));
    ASSERT_TRUE(m) << m.error().Text();
    owned_ = std::move(*m);
    module_ = owned_.get();
    // The subscription type's schema gives every subscription its
    // "settings" field, as in the core.
    schemas_ = std::make_shared<modules::resourceschema::Registry>(logger_);
    settings_.EnableNotifications(owned_).EnableResourceSchemas(schemas_);
    MakeFactory();
    auto boot = Open(false, "PlatformBootstrap");
    core::transaction::NotifyTxView view(*boot);
    ASSERT_FALSE(module_->Bootstrap(view, *schemas_));
    boot->Discard();
  }
  void TearDown() override {
    if (module_) module_->Stop();
    factory_.reset();
    settings_.notify.reset();
    settings_.resourceSchemas.reset();
    module_ = nullptr;
    owned_.reset();
    EngineTest::TearDown();
  }

  // The cleanup's transactions, from the engine's factory.
  NewTxFunc CleanupTx(testing::CleanupTx::CommitHook beforeCommit) {
    return testing::WatchedCleanupTx(
        [this](const kxctx::Context& ctx, interfaces::itx::TxOptions options) {
          return factory_->NewTx(ctx, options);
        },
        std::move(beforeCommit));
  }

  Controller& Cleanup() { return module_->Background(); }
  void Start() { ASSERT_FALSE(Cleanup().Start(kxctx::Context::Background())); }

  void BeforeCommit(const testing::CleanupTx& tx) {
    std::function<void(const testing::CleanupTx&)> hook;
    {
      std::lock_guard lk(mu_);
      commits_.emplace_back(tx.Name(), tx.Discarded());
      hook = hook_;
    }
    if (hook) hook(tx);
  }
  void SetHook(std::function<void(const testing::CleanupTx&)> hook) {
    std::lock_guard lk(mu_);
    hook_ = std::move(hook);
  }
  // The discards of every commit attempt of the transactions named name.
  std::vector<int> Commits(std::string_view name) {
    std::lock_guard lk(mu_);
    std::vector<int> out;
    for (const auto& [n, discarded] : commits_) {
      if (n == name) out.push_back(discarded);
    }
    return out;
  }

  // Queues notifications of sub through the storage layer, matched by the
  // filter under name, with the next event numbers.
  void Seed(model::SubscriptionID sub, int count, const std::string& name,
            model::NotificationFilterID filter,
            std::shared_ptr<const model::ResourceChangeSummary> summary = nullptr) {
    if (!summary)
      summary = std::make_shared<model::ResourceChangeSummary>(
          Summary(7, kBlob, notify::testing::kCreated));
    auto t = db_->NewTransaction(kxctx::Context::Background(), "seed", true);
    for (int i = 0; i < count; ++i) {
      const model::NotificationID id(sub, ++event_ids_);
      ASSERT_FALSE(
          t->SetValue(id.Key(), model::NewNotification(id, summary, false, name, filter, false)));
    }
    ASSERT_FALSE(t->Commit());
  }
  // What the deletion of sub, or a change of its fields, queues for the
  // cleanup; its long poll wakes.
  void Notify(model::ResourceChangeSummary s) {
    Seed(Cleanup().SubscriptionID(), 1, MainFilterName.String(), kA,
         std::make_shared<model::ResourceChangeSummary>(std::move(s)));
    module_->Reader().ReportNewNotification(Cleanup().SubscriptionID());
  }
  static model::ResourceChangeSummary Deleted(model::SubscriptionID sub) {
    return Summary(sub.Uint64(), notifyread::SubscriptionType, notify::testing::kDeleted);
  }

  // The (filter name, filter) of every entry of sub's queue, in order.
  std::vector<std::pair<std::string, model::NotificationFilterID>> Queue(
      model::SubscriptionID sub) {
    auto t = db_->NewTransaction(kxctx::Context::Background(), "scan", false);
    auto it = t->PrefixIterator(model::NotificationKeyPrefix(sub));
    std::vector<std::pair<std::string, model::NotificationFilterID>> out;
    for (; it->Valid(); it->Next()) {
      model::Notification n;
      EXPECT_FALSE(it->Value([&](db::ByteView v) { return n.UnmarshalBinary(v); }));
      out.emplace_back(n.FilterName().String(), n.FilterID());
    }
    EXPECT_FALSE(it->Err());
    it->Close();
    t->Discard();
    return out;
  }
  size_t Count(model::SubscriptionID sub, const std::string& name,
               model::NotificationFilterID filter) {
    size_t n = 0;
    for (const auto& e : Queue(sub)) n += e.first == name && e.second == filter;
    return n;
  }

  void WaitUntil(const std::function<bool()>& done, std::string_view what) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "timed out waiting until " << what;
      std::this_thread::yield();
    }
  }
  // Until the cleanup has handled what its queue holds.
  void WaitUntilHandled() {
    WaitUntil([&] { return Queue(Cleanup().SubscriptionID()).empty(); },
              "the cleanup's queue is empty");
  }
  void WaitUntilLogged(std::string_view message, size_t count = 1) {
    WaitUntil([&] { return capture_->WithMessage(message).size() >= count; }, message);
  }

  std::shared_ptr<Module> owned_;
  std::shared_ptr<modules::resourceschema::Registry> schemas_;
  Module* module_ = nullptr;
  uint64_t event_ids_ = 0;
  std::mutex mu_;
  std::vector<std::pair<std::string, int>> commits_;     // guarded by mu_
  std::function<void(const testing::CleanupTx&)> hook_;  // guarded by mu_
};

TEST_F(CleanupTest, FirstStartCreatesTheNamedSubscriptionAndLaterStartsFindIt) {
  Start();
  const model::SubscriptionID bg = Cleanup().SubscriptionID();
  ASSERT_NE(bg.Uint64(), 0u);
  {
    auto tx = Open(false);
    auto named = tx->ResourceNameGet(SubscriptionName);
    ASSERT_TRUE(named) << named.error().Text();
    EXPECT_EQ(named->Uint64(), bg.Uint64());
    auto info = tx->GetResourceInfo(bg.ResourceID(), {});
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_EQ(info->Type(), notifyread::SubscriptionType);
    EXPECT_EQ(info->Kind(), model::ResourceKindRoot) << "not garbage-collected";

    auto settings = tx->GetFieldInfo(bg.ResourceID().Field("settings"));
    ASSERT_TRUE(settings) << settings.error().Text();
    auto settingsValue = tx->GetResourceInfo(settings->Value(), {});
    ASSERT_TRUE(settingsValue && settingsValue->Data());
    EXPECT_EQ(DecodeSubscriptionBlocking(*settingsValue->Data()), true);

    auto main = tx->GetFieldInfo(bg.ResourceID().Field("filter/main"));
    ASSERT_TRUE(main) << main.error().Text();
    EXPECT_EQ(main->FieldType(), model::FieldTypeDynamic);
    auto filterInfo = tx->GetResourceInfo(main->Value(), {});
    ASSERT_TRUE(filterInfo && filterInfo->Data());
    Velmorin::QX::RTypes::NotificationFilter f;
    ASSERT_TRUE(
        f.ParseFromArray(filterInfo->Data()->data(), static_cast<int>(filterInfo->Data()->size())));
    EXPECT_EQ(f.resource_type().name(), "system/subscription");
    EXPECT_EQ(f.resource_type().version(), "1");
    EXPECT_TRUE(f.event_filter().resource_deleted());
    EXPECT_TRUE(f.event_filter().dynamic_changed());
    EXPECT_FALSE(f.event_filter().has_all());
    EXPECT_FALSE(f.event_filter().has_resource_created());
    tx->Discard();
  }
  {
    std::shared_lock lk(module_->Registry());
    EXPECT_TRUE(module_->Registry().SubscriptionHasFilter(bg, MainFilterName));
  }

  // A second start, and a start of a new process over the same database,
  // find the subscription by its name and write nothing.
  const auto keys = AllKeys();
  Start();
  EXPECT_EQ(Cleanup().SubscriptionID(), bg);
  Controller again(logger_, nullptr, module_->Reader(), FilterFieldNamePrefix, CleanupTx(nullptr), {});
  Cleanup().Stop();
  ASSERT_FALSE(again.Start(kxctx::Context::Background()));
  EXPECT_EQ(again.SubscriptionID(), bg);
  again.Stop();
  EXPECT_EQ(AllKeys(), keys);
}

TEST_F(CleanupTest, RemoveQueueEmptiesTheQueueInBatchesOfTheRunnersSizes) {
  Seed(kSub, 2500, "a", kA);
  Seed(kOther, 3, "a", kA);
  auto r = Cleanup().RemoveQueue(kxctx::Context::Background(), kSub);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.batch_count, 3);
  EXPECT_EQ(Commits("notify.Background.RemoveQueue"), (std::vector<int>{1000, 1000, 500}));
  EXPECT_TRUE(Queue(kSub).empty());
  EXPECT_EQ(Queue(kOther).size(), 3u) << "another subscription's queue stays";

  // An empty queue takes one batch that discards nothing.
  r = Cleanup().RemoveQueue(kxctx::Context::Background(), kSub);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.batch_count, 1);
}

TEST_F(CleanupTest, RemoveFilterDiscardsOnlyEntriesOfThatFilterUnderThatName) {
  // The batch size counts discarded entries: 1200 of "a" among 1500 of "b"
  // take a batch of 1000 and one of 200.
  for (int i = 0; i < 1500; ++i) {
    if (i < 1200) Seed(kSub, 1, "a", kA);
    Seed(kSub, 1, "b", kB);
  }
  Seed(kSub, 3, "a", kB);  // the name again, attached to another filter
  Seed(kSub, 3, "b", kA);
  auto r = Cleanup().RemoveFilter(kxctx::Context::Background(), kSub, std::string("a"), kA);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.batch_count, 2);
  EXPECT_EQ(Commits("notify.Background.RemoveFilter"), (std::vector<int>{1000, 200}));
  EXPECT_EQ(Count(kSub, "a", kA), 0u);
  EXPECT_EQ(Count(kSub, "b", kB), 1500u);
  EXPECT_EQ(Count(kSub, "a", kB), 3u);
  EXPECT_EQ(Count(kSub, "b", kA), 3u);
}

TEST_F(CleanupTest, HandlesDeletionsAndFilterDetachesFromItsSubscription) {
  Start();
  Seed(kSub, 1500, "a", kA);
  Seed(kOther, 10, "a", kA);
  Seed(kOther, 10, "b", kB);
  Seed(kOther, 10, "c", kA);
  Notify(Deleted(kSub));
  WaitUntilHandled();
  EXPECT_TRUE(Queue(kSub).empty());
  EXPECT_EQ(Queue(kOther).size(), 30u);

  // Only deleted filter fields count; the name is the field's without the
  // prefix.
  auto change =
      Summary(kOther.Uint64(), notifyread::SubscriptionType, notify::testing::kDynamicChanged);
  const auto rid = kOther.Uint64();
  change.FieldChanges.emplace();
  (*change.FieldChanges)[kOther.ResourceID().Field("filter/a")] = model::FieldChange{
      Field(rid, "filter/a", model::FieldTypeDynamic, kA.ResourceID().Uint64()), std::nullopt};
  (*change.FieldChanges)[kOther.ResourceID().Field("filter/b")] =
      model::FieldChange{Field(rid, "filter/b", model::FieldTypeDynamic, kB.ResourceID().Uint64()),
                         Field(rid, "filter/b", model::FieldTypeDynamic, 0x777)};
  (*change.FieldChanges)[kOther.ResourceID().Field("filter/c")] = model::FieldChange{
      std::nullopt, Field(rid, "filter/c", model::FieldTypeDynamic, kA.ResourceID().Uint64())};
  Notify(change);
  WaitUntilHandled();
  EXPECT_EQ(Count(kOther, "a", kA), 0u);
  EXPECT_EQ(Count(kOther, "b", kB), 10u) << "a filter replaced, not detached";
  EXPECT_EQ(Count(kOther, "c", kA), 10u) << "a filter attached";
}

TEST_F(CleanupTest, ConflictingHandlingIsHandledAgainAtOnce) {
  Start();
  Seed(kSub, 5, "a", kA);
  // The first handling's commit loses the race for the notification it
  // acknowledges; nothing signals the cleanup afterwards.
  std::atomic<bool> raced = false;
  SetHook([&](const testing::CleanupTx& tx) {
    if (tx.Name() != "notify.HandleDelete" || raced.exchange(true)) return;
    const model::NotificationID id(Cleanup().SubscriptionID(), event_ids_);
    auto t = db_->NewTransaction(kxctx::Context::Background(), "racer", true);
    auto summary = std::make_shared<model::ResourceChangeSummary>(Deleted(kSub));
    ASSERT_FALSE(t->SetValue(
        id.Key(), model::NewNotification(id, summary, false, MainFilterName, kA, false)));
    ASSERT_FALSE(t->Commit());
  });
  Notify(Deleted(kSub));
  WaitUntilHandled();
  EXPECT_EQ(Commits("notify.HandleDelete").size(), 2u);
  EXPECT_TRUE(Queue(kSub).empty());
}

TEST_F(CleanupTest, StopWaitsForTheNotificationBeingHandled) {
  Start();
  Seed(kSub, 2500, "a", kA);
  std::promise<void> entered;
  std::shared_future<void> release;
  std::promise<void> releaser;
  release = releaser.get_future().share();
  std::atomic<bool> first = true;
  SetHook([&](const testing::CleanupTx& tx) {
    if (tx.Name() != "notify.Background.RemoveQueue" || !first.exchange(false)) return;
    entered.set_value();
    release.wait();
  });
  Notify(Deleted(kSub));
  entered.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { Cleanup().Stop(); });
  releaser.set_value();
  stopped.wait();
  EXPECT_EQ(Commits("notify.Background.RemoveQueue").size(), 3u);
  EXPECT_TRUE(Queue(kSub).empty());
  EXPECT_TRUE(Queue(Cleanup().SubscriptionID()).empty()) << "acknowledged before the thread ended";
}

TEST_F(CleanupTest, ClientLongPollOnItsSubscriptionMakesItWaitAgain) {
  Start();
  WaitUntilLogged("NotificationsForSubscriber blocked on long-poll");
  // The client's poll evicts the cleanup's; the cleanup's next poll evicts
  // the client's in turn.
  auto [ctx, cancel] = kxctx::WithTimeout(kxctx::Context::Background(), 20s);
  auto client = module_->Reader().NotificationsForSubscriber(ctx, Cleanup().SubscriptionID(), 0);
  EXPECT_TRUE(kxerr::Is(client.err, signalbroker::ErrWaiterEvicted)) << client.err.Text();
  EXPECT_EQ(capture_
                ->WithMessage(
                    "notifications cleanup long-poll was evicted by another reader, waiting again")
                .size(),
            1u);

  Seed(kSub, 5, "a", kA);
  Notify(Deleted(kSub));
  WaitUntilHandled();
  EXPECT_TRUE(Queue(kSub).empty());
}

TEST_F(CleanupTest, EndsInOrderWhenTheReaderStops) {
  Start();
  WaitUntilLogged("NotificationsForSubscriber blocked on long-poll");
  module_->Reader().Stop();
  WaitUntilLogged("notifications reader was stopped, notifications cleanup ends");
  Cleanup().Stop();
  EXPECT_EQ(capture_->WithMessage("NotificationsForSubscriber blocked on long-poll").size(), 1u)
      << "no poll after the reader stopped";
}

using CleanupDeathTest = CleanupTest;

// A queue entry that does not decode is no conflict: the cleanup cannot go
// on, and the process stops.
TEST_F(CleanupDeathTest, StorageFailureWhileHandlingStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The dying process sets up a database of its own; made under this test's
  // directory, it goes with it.
  const char* tmp = std::getenv("TMPDIR");
  const std::string savedTmp = tmp ? tmp : "";
  setenv("TMPDIR", dir_.c_str(), 1);
  EXPECT_DEATH(
      {
        Start();
        Seed(kSub, 2, "a", kA);
        auto t = db_->NewTransaction(kxctx::Context::Background(), "corrupt", true);
        ASSERT_FALSE(t->SetValue(model::NotificationID(kSub, 1).Key(), db::UInt8(0xFF)));
        ASSERT_FALSE(t->Commit());
        Notify(Deleted(kSub));
        WaitUntilHandled();
      },
      "DB communication error during notifications cleanup: cannot handle notification: ");
  if (tmp) {
    setenv("TMPDIR", savedTmp.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

// The cleanup in the engine as the core wires it: the module enabled in
// every transaction, bootstrapped and started after the event processor.
class CleanupFlowTest : public CleanupTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    h_ = std::make_unique<core::transaction::testing::EngineHarness>(
        *db_, logger_,
        core::transaction::testing::HarnessOptions{
            .notifications = true,
            .notify_cleanup = true,
            .wrap_cleanup_tx = [this](std::unique_ptr<Tx> tx, std::string_view name) -> std::unique_ptr<Tx> {
              return std::make_unique<testing::CleanupTx>(std::move(tx), std::string(name),
                                                          [this](const testing::CleanupTx& t) { BeforeCommit(t); });
            }});
    kxerr::Error err = h_->Start();
    ASSERT_FALSE(err) << err.Text();
    module_ = &h_->notifications();
  }
  void TearDown() override {
    module_ = nullptr;
    h_.reset();
    EngineTest::TearDown();
  }

  std::unique_ptr<core::transaction::testing::EngineHarness> h_;
};

// A client deletes a subscription that still has 2500 notifications queued:
// the engine's commit queues the cleanup's blocking notification, the
// cleanup empties the queue in batches of the runner's sizes, and the event
// processor removes the subscription resource only once the
// acknowledgement's transaction is complete.
TEST_F(CleanupFlowTest, FlowDeletedSubscriptionGoesOnlyAfterItsQueue) {
  model::SubscriptionID client;
  {
    auto e = h_->Open();
    auto sub = e->CreateSubscription({});
    ASSERT_TRUE(sub) << sub.error().Text();
    client = *sub;
    ASSERT_FALSE(e->Commit());
    ASSERT_FALSE(h_->Sync(e->ID()));
  }
  // Event numbers far from those the module hands out.
  event_ids_ = 1ULL << 40;
  Seed(client, 2500, "a", kA);
  auto stateExists = [&] {
    auto t = db_->NewTransaction(kxctx::Context::Background(), "state", false);
    auto exists = t->KeyExists(model::ResourceStateKey(client.ResourceID()));
    t->Discard();
    return exists && *exists;
  };
  std::atomic<int> withResource = 0;
  SetHook([&](const testing::CleanupTx& tx) {
    if (tx.Name() == "notify.Background.RemoveQueue" || tx.Name() == "notify.HandleDelete") {
      withResource += stateExists();
    }
  });
  uint64_t deleted = 0;
  {
    auto e = h_->Open();
    ASSERT_FALSE(e->DeleteResource(client.ResourceID()));
    ASSERT_FALSE(e->Commit());
    deleted = e->ID();
  }
  kxerr::Error err = h_->Sync(deleted);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(stateExists());
  EXPECT_TRUE(Queue(client).empty());
  EXPECT_EQ(Commits("notify.Background.RemoveQueue"), (std::vector<int>{1000, 1000, 500}));
  EXPECT_EQ(Commits("notify.HandleDelete"), (std::vector<int>{0}));
  EXPECT_EQ(withResource, 4) << "the resource stays while its queue is emptied and acknowledged";
  EXPECT_TRUE(Queue(Cleanup().SubscriptionID()).empty()) << "acknowledged";
}

}  // namespace
}  // namespace orvane::modules::notify::background
