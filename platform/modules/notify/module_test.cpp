/*
 * Tests the module over a real database, with subscriptions and filters served from an in-memory
 * driver. Start builds and bootstraps a module, Commit pushes one resource change through a
 * transaction's notification control, and the tests then read the subscriber's queue back. The
 * driver belongs to the fixture, so its resources outlast any single module and play the part of
 * stored state after a restart.
 */
#include "platform/modules/notify/module.h"

#include <gtest/gtest.h>

#include "platform/db/rocksdrv/test_support.h"
#include "platform/modules/modhandlers/modhandlers.h"
#include "platform/modules/notify/test_support.h"

namespace orvane::modules::notify {
namespace {

using namespace testing;
using namespace std::string_literals;

constexpr uint64_t kSubID = 0x8000000000000010ULL, kFilter = 0x200;

class ModuleTest : public db::rocksdrv::testing::DBTest {
 protected:
  // Gives no background transaction factory, so the tests must not call Module::Start; they use
  // just the registry, the reader and the per-transaction objects.
  std::unique_ptr<Module> Start() {
    auto m = New(kxctx::Context::Background(), kxlog::Nop(), *db_,
                 [this](const kxctx::Context& ctx, std::string_view name,
                        bool writable) -> kx::Result<std::unique_ptr<notifyread::ReadTx>> {
                   return std::make_unique<StorageReadTx>(db_->NewTransaction(ctx, name, writable), &driver_);
                 });
    EXPECT_TRUE(m) << m.error().Text();
    resourceschema::Registry schemas(kxlog::Nop());
    EXPECT_FALSE((*m)->Bootstrap(driver_, schemas));
    auto fields = schemas.GetSchema(notifyread::SubscriptionType);
    EXPECT_TRUE(fields && fields->size() == 1 && (*fields)[0].Name() == "settings" &&
                (*fields)[0].Type() == model::FieldTypeGenericOTW);
    return std::move(*m);
  }

  // The assertions return from this helper alone, so a failure here marks the test as failed but
  // lets its body go on.
  void Commit(Module& m, uint64_t resource) {
    auto tx = Tx();
    auto control = m.NewNotifyControl(*tx);
    std::map<uint64_t, std::unique_ptr<FakeChange>> changes;
    changes[resource] = std::make_unique<FakeChange>(FakeChange{Summary(resource, kBlob, kCreated)});
    ASSERT_FALSE(control->GenerateNotifications(kxctx::Context::Background(), changes));
    ASSERT_FALSE(tx->Commit());
  }

  MemDriver driver_;
};

// The registry comes back from the stored resources and the event numbers
// go on after the leased block, so the queue keeps one order across starts.
TEST_F(ModuleTest, QueueKeepsEventOrderAcrossRestart) {
  // Must come before Start, since Bootstrap restores the registry from what the driver holds at
  // that moment.
  driver_.AddFilter(kFilter, FilterMessage({}));
  driver_.AddSubscription(kSubID, 0x11, false, {{"a", kFilter}});
  {
    auto m = Start();
    Commit(*m, 1);
    Commit(*m, 2);
    m->Stop();
  }
  // The inner scope has already destroyed the first module, so nothing of it refers to the
  // database being reopened.
  Reopen();
  auto m = Start();
  Commit(*m, 3);
  auto r = m->Reader().NotificationsForSubscriber(kxctx::Context::Background(), model::SubscriptionID(kSubID), 0);
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(r.notifications.size(), 3u);
  std::vector<uint64_t> resources, events;
  for (const auto& n : r.notifications) {
    resources.push_back(n.Summary()->ResourceID.Uint64());
    events.push_back(n.ID().EventID());
  }
  EXPECT_EQ(resources, (std::vector<uint64_t>{1, 2, 3}));
  // The first module leased 1 to 1024 and used 1 and 2. The second leases a new block, so its
  // first number lies above 1024 and the unused 3 to 1024 are skipped.
  EXPECT_EQ(events[0], 1u);
  EXPECT_EQ(events[1], 2u);
  EXPECT_GT(events[2], 1024u) << "numbers of the block leased before the restart are never reused";
  m->Stop();
}

TEST_F(ModuleTest, SubscriptionCreatedInACommitGetsNoneFromIt) {
  driver_.AddFilter(kFilter, FilterMessage({}));
  auto m = Start();
  // Added after Start, so the registry does not know the subscription until the handler runs
  // below.
  driver_.AddSubscription(kSubID, 0x11, false, {{"a", kFilter}});
  auto tx = Tx();
  auto control = m->NewNotifyControl(*tx);
  modhandlers::Registry handlers(kxlog::Nop());
  auto subs = m->NewSubscriptionController(driver_, *tx, handlers);
  std::map<uint64_t, std::unique_ptr<FakeChange>> changes;
  changes[7] = std::make_unique<FakeChange>(FakeChange{Summary(7, kBlob, kCreated)});
  // The engine generates in post-processing, before the module handlers run.
  ASSERT_FALSE(control->GenerateNotifications(kxctx::Context::Background(), changes));
  model::ResourceChangeSummary created;
  created.ResourceID = model::ResourceID(kSubID);
  created.ResourceType = notifyread::SubscriptionType;
  created.ResourceCreated = true;
  // Delivers the creation by hand, in place of the engine. The bookkeeping notes it now, and the
  // registry gains the subscription with the commit.
  ASSERT_FALSE(handlers.Handle(created));
  ASSERT_FALSE(tx->Commit());
  EXPECT_TRUE(control->NotificationsGenerated().empty());
  EXPECT_TRUE(m->Registry().SubscriptionExists(model::SubscriptionID(kSubID)));
  // A later commit does reach the subscription, so the single notification read back must be for 8
  // and not for 7.
  Commit(*m, 8);
  auto r = m->Reader().NotificationsForSubscriber(kxctx::Context::Background(), model::SubscriptionID(kSubID), 0);
  ASSERT_EQ(r.notifications.size(), 1u);
  EXPECT_EQ(r.notifications[0].Summary()->ResourceID.Uint64(), 8u);
  m->Stop();
}

}  // namespace
}  // namespace orvane::modules::notify
