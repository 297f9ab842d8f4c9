/*
 * Drives the subscription bookkeeping over a storage transaction, with resources and fields served
 * from an in-memory driver. Tests put subscriptions into the driver, call the controller's
 * handlers by hand with a change summary and then end the transaction, so that staging, locking
 * and commit can be checked apart. The registry belongs to the fixture and outlasts a single
 * transaction, so a test can commit a subscription in one and change it in the next. The restore
 * test uses no transaction and rebuilds the registry from the driver alone.
 */
#include "platform/modules/notify/subs_controller.h"

#include <gtest/gtest.h>

#include "platform/db/rocksdrv/test_support.h"
#include "platform/modules/notify/test_support.h"
#include "util/kxlog/capture.h"

namespace orvane::modules::notify {
namespace {

using namespace testing;
using namespace std::string_literals;

// kSub has its top bit set and appears as RG:0x10 in the error texts below, while kSettings and
// kValue do not and appear as NG:0x11 and NG:0x300.
constexpr uint64_t kSub = 0x8000000000000010ULL, kSettings = 0x11, kF = 0x200, kG = 0x201;

model::SubscriptionID Sub(uint64_t v) { return model::SubscriptionID(v); }
model::NotificationFilterID Filter(uint64_t v) { return model::NotificationFilterID(model::ResourceID(v)); }

// Leaves the event flags at their defaults; a test that needs one sets it on the result.
model::ResourceChangeSummary Change(uint64_t rid, const model::ResourceType& type) {
  model::ResourceChangeSummary s;
  s.ResourceID = model::ResourceID(rid);
  s.ResourceType = type;
  return s;
}

// kSub's field "filter/a" moved from kF to kG.
model::ResourceChangeSummary RepointAToG() {
  auto change = Change(kSub, notifyread::SubscriptionType);
  change.DynamicChanged = true;
  model::FieldChange fc;
  // Both sides are filled in because a move has to detach kF as well as attach kG.
  fc.Old = Field(kSub, "filter/a", model::FieldTypeDynamic, kF);
  fc.New = Field(kSub, "filter/a", model::FieldTypeDynamic, kG);
  change.FieldChanges.emplace()[model::ResourceID(kSub).Field("filter/a")] = fc;
  return change;
}

class SubsControllerTest : public db::rocksdrv::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    auto [logger, capture] = kxlog::NewCaptureLogger();
    logger_ = logger;
    logs_ = capture;
    registry_ = std::make_unique<notifyread::Registry>(
        logger, [](const kxctx::Context&) -> kx::Result<uint64_t> { return 1; });
    reader_ = std::make_unique<notifyread::Reader>(kxctx::Context::Background(), logger, nullptr,
                                                   *registry_);
    // The two filters differ only in type, so looking up a blob or an other resource tells which
    // of them the registry has indexed.
    driver_.AddFilter(kF, FilterMessage({}, "other"));
    driver_.AddFilter(kG, FilterMessage({}, "blob"));
  }
  void TearDown() override {
    reader_.reset();
    DBTest::TearDown();
  }

  // A transaction with a controller hooked to it.
  std::pair<std::unique_ptr<db::LLTx>, std::shared_ptr<SubsController>> Begin(bool eventTx = false) {
    auto tx = Tx();
    auto c = std::make_shared<SubsController>(*registry_, driver_, "filter/", logger_);
    // Set before the hook is added, hence before a handler or the commit can run.
    if (eventTx) c->SetEventTransaction();
    // The transaction calls the controller at commit or discard, and the caller keeps a share to
    // call the handlers directly, as they are not registered with a module handler registry here.
    tx->AddHook(c);
    return {std::move(tx), c};
  }

  bool RegistryFree() {
    // A successful probe has to give the lock back at once, or a later Flush with staged changes
    // would wait for it.
    if (!registry_->try_lock()) return false;
    registry_->unlock();
    return true;
  }

  // Registers kSub with a -> kF as a committed transaction would.
  void CommitSubscriptionWithA() {
    // The driver keeps this subscription after the commit, so a later transaction in the same test
    // finds it both there and in the registry.
    driver_.AddSubscription(kSub, kSettings, false, {{"a", kF}});
    auto [tx, c] = Begin();
    ASSERT_FALSE(c->HandleSubscriptionCreate(Change(kSub, notifyread::SubscriptionType)));
    ASSERT_FALSE(tx->Commit());
  }

  kxlog::Logger logger_;
  std::shared_ptr<kxlog::Capture> logs_;
  MemDriver driver_;
  std::unique_ptr<notifyread::Registry> registry_;
  // Declared after registry_, on which it is built, so that it is destroyed first.
  std::unique_ptr<notifyread::Reader> reader_;
};

TEST_F(SubsControllerTest, CreatedSubscriptionAppearsWithItsFiltersAtCommit) {
  driver_.AddSubscription(kSub, kSettings, true, {{"a", kF}, {"b", kG}});
  auto [tx, c] = Begin();
  ASSERT_FALSE(c->HandleSubscriptionCreate(Change(kSub, notifyread::SubscriptionType)));
  EXPECT_FALSE(registry_->SubscriptionExists(Sub(kSub))) << "staged changes reach the registry only at commit";
  // Flush and OnCommit are called by hand instead of through Commit, so that the lock can be
  // probed between them.
  ASSERT_FALSE(c->Flush());
  EXPECT_FALSE(RegistryFree()) << "Flush holds the registry until the commit ends";
  c->OnCommit();
  EXPECT_TRUE(RegistryFree());
  EXPECT_EQ(registry_->GetFilterIDByName(Sub(kSub), "a"s), Filter(kF));
  EXPECT_EQ(registry_->GetFilterIDByName(Sub(kSub), "b"s), Filter(kG));
  // Both filters accept all events, so the type alone decides: a blob resource matches kG under
  // the name b, and type other in any version, such as 3, matches kF under the name a.
  auto entries = registry_->GetSubscriptionsFor(Summary(5, kBlob, kCreated)).first;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].FilterName.String(), "b");
  EXPECT_TRUE(entries[0].Blocking);
  EXPECT_EQ(registry_->GetSubscriptionsFor(Summary(5, {"other", "3"}, kCreated)).first.size(), 1u);
  tx->Discard();
}

TEST_F(SubsControllerTest, TransactionWithoutSubscriptionChangesNeverLocks) {
  auto [tx, c] = Begin();
  // With nothing staged the lock is not taken, so OnCommit below also has to work without holding
  // it.
  ASSERT_FALSE(c->Flush());
  EXPECT_TRUE(RegistryFree());
  c->OnCommit();
  tx->Discard();
}

TEST_F(SubsControllerTest, RepointingANameMovesItAndDeactivatesTheOldFilter) {
  CommitSubscriptionWithA();
  auto change = RepointAToG();
  auto [tx, c] = Begin();
  // The driver still lists filter/a with kF, so the kG expected below can only come from the new
  // value in the change summary.
  ASSERT_FALSE(c->HandleSubscriptionUpdate(change));
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(registry_->GetFilterIDByName(Sub(kSub), "a"s), Filter(kG));
  // kF (other:*) is no longer indexed; kG (blob:*) is.
  EXPECT_TRUE(registry_->GetSubscriptionsFor(Summary(5, {"other", "1"}, kCreated)).first.empty());
  EXPECT_EQ(registry_->GetSubscriptionsFor(Summary(5, kBlob, kCreated)).first.size(), 1u);
}

TEST_F(SubsControllerTest, FailedStorageCommitLeavesRegistryUnchangedAndFree) {
  driver_.AddSubscription(kSub, kSettings, false, {{"a", kF}});
  auto [tx, c] = Begin();
  ASSERT_FALSE(c->HandleSubscriptionCreate(Change(kSub, notifyread::SubscriptionType)));
  // The transaction reads the key and Put then changes it from outside, so Commit ends in a
  // conflict although the subscription was staged without error.
  ASSERT_TRUE(tx->KeyExists(db::rocksdrv::testing::K(0x10, 1)).has_value());
  Put(db::rocksdrv::testing::K(0x10, 1), 1);
  EXPECT_TRUE(kxerr::Is(tx->Commit(), db::ErrConflict));
  EXPECT_TRUE(RegistryFree());
  EXPECT_FALSE(registry_->SubscriptionExists(Sub(kSub)));
}

// A subscription deleted and changed in one transaction: its staged attach
// and detach are dropped instead of reaching a registry that no longer holds
// it (which would stop the process after a successful commit).
TEST_F(SubsControllerTest, DeletedAndChangedSubscriptionLeavesNoStagedChange) {
  CommitSubscriptionWithA();
  auto change = RepointAToG();
  auto [tx, c] = Begin();
  ASSERT_FALSE(c->HandleSubscriptionUpdate(change));
  // The delete comes second on purpose: by then the attach of kG and the detach of kF are already
  // staged for the same subscription.
  ASSERT_FALSE(c->HandleSubscriptionDelete(change));
  ASSERT_FALSE(tx->Commit());
  EXPECT_FALSE(registry_->SubscriptionExists(Sub(kSub)));
  // A blob resource would match kG here if the staged attach had survived the delete.
  EXPECT_TRUE(registry_->GetSubscriptionsFor(Summary(5, kBlob, kCreated)).first.empty());
  EXPECT_TRUE(RegistryFree());
}

TEST_F(SubsControllerTest, StagingFailures) {
  const uint64_t kValue = 0x300, kErrorRes = 0x301;
  struct Case {
    const char* name;
    std::function<void(MemDriver&)> setup;
    // Searched for as a substring, so context wrapped around the message does not matter.
    std::string text;
    bool client_data;  // skipped in an event transaction
  };
  const Case cases[] = {
      {"broken filter field",
       [&](MemDriver& d) {
         d.AddSubscription(kSub, kSettings, false);
         // The field carries a value and an error together; the error has to win, so the failure
         // names the broken field and not the filter behind it.
         d.fields[kSub].push_back(Field(kSub, "filter/a", model::FieldTypeDynamic, kF, kErrorRes));
       },
       "filter attach error: field \"RG:0x10/filter/a\" is broken", true},
      {"filter field holds another type",
       [&](MemDriver& d) {
         d.resources.insert_or_assign(kValue, Resource(kValue, kBlob, db::Bytes{1}));
         d.AddSubscription(kSub, kSettings, false, {{"a", kValue}});
       },
       "broken subscriptions module: attempt to create notification filter with unsupported "
       "resource type "
       "\"blob:1\"",
       true},
      {"filter deleted",
       [&](MemDriver& d) {
         // The type and the data are fine here, so only the deletion time can cause the refusal.
         d.resources.insert_or_assign(
             kValue, Resource(kValue, notifyread::NotificationFilterType, FilterMessage({}), true));
         d.AddSubscription(kSub, kSettings, false, {{"a", kValue}});
       },
       "broken subscriptions module: attempt to create notification filter for deleted resource",
       true},
      {"filter without data",
       [&](MemDriver& d) {
         d.AddFilter(kValue, std::nullopt);
         d.AddSubscription(kSub, kSettings, false, {{"a", kValue}});
       },
       "notification filter resource \"NG:0x300\" has no data", true},
      {"filter does not decode",
       [&](MemDriver& d) {
         d.AddFilter(kValue, db::Bytes{0xFF, 0xFF, 0xFF});
         d.AddSubscription(kSub, kSettings, false, {{"a", kValue}});
       },
       "proto: cannot parse invalid wire-format data", true},
      {"dynamic settings field",
       [&](MemDriver& d) {
         d.AddSubscription(kSub, kSettings, false);
         // Index 0 is the settings field, because AddSubscription puts it before the filter
         // fields.
         d.fields[kSub][0] = Field(kSub, "settings", model::FieldTypeDynamic, kSettings);
       },
       "failed to get subscription settings: field \"RG:0x10/settings\" must be one-time writable",
       false},
      {"settings without data",
       [&](MemDriver& d) {
         d.AddSubscription(kSub, kSettings, false);
         // Replaces the settings value under the same identifier, so the field still resolves and
         // only the data is absent.
         d.resources.insert_or_assign(
             kSettings, Resource(kSettings, notifyread::SubscriptionSettingsType, std::nullopt));
       },
       "failed to get subscription settings: subscritpion settings resource \"NG:0x11\" has no "
       "data",
       false},
  };
  // Seven cases run in two modes. The five marked client_data fail in an ordinary transaction and
  // succeed in an event transaction; the two settings cases fail in both, since a subscription's
  // settings are not tolerated as client data.
  for (const auto& c : cases) {
    for (bool eventTx : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (eventTx ? " (event transaction)" : ""));
      // A fresh driver drops what the previous run stored, kF and kG included, so a case sees just
      // what its own setup adds.
      driver_ = MemDriver();
      c.setup(driver_);
      auto [tx, ctl] = Begin(eventTx);
      auto err = ctl->HandleSubscriptionCreate(Change(kSub, notifyread::SubscriptionType));
      if (eventTx && c.client_data) {
        EXPECT_FALSE(err) << err.Text();
      } else {
        EXPECT_NE(err.Text().find(c.text), std::string::npos) << err.Text();
      }
      // Discarding keeps whatever was staged out of the registry that the next run uses.
      tx->Discard();
    }
  }
}

TEST_F(SubsControllerTest, RestoreSkipsClientMadeBadFiltersAndDeletedResources) {
  const uint64_t kNoData = 0x202, kGarbage = 0x203, kDeletedF = 0x204, kBlobRes = 0x205;
  const uint64_t kSub2 = 0x8000000000000020ULL, kGone = 0x8000000000000030ULL;
  driver_.AddFilter(kNoData, std::nullopt);
  driver_.AddFilter(kGarbage, db::Bytes{0xFF, 0xFF});
  driver_.resources.insert_or_assign(
      kDeletedF, Resource(kDeletedF, notifyread::NotificationFilterType, FilterMessage({}), true));
  driver_.resources.insert_or_assign(kBlobRes, Resource(kBlobRes, kBlob, db::Bytes{1}));
  // Only a leads to a usable filter. The values of b, c and d lack data, have another type and do
  // not decode, yet the subscription itself must still be restored.
  driver_.AddSubscription(kSub, kSettings, true, {{"a", kF}, {"b", kNoData}, {"c", kBlobRes}, {"d", kGarbage}});
  driver_.AddSubscription(kSub2, 0x21, false, {{"a", kG}});
  driver_.AddSubscription(kGone, 0x31, false, {{"a", kF}});
  // Only the resource is replaced by a deleted one; its filter field stays in the driver, so the
  // restore has to skip the subscription by its deletion time.
  driver_.resources.insert_or_assign(
      kGone, Resource(kGone, notifyread::SubscriptionType, std::nullopt, true));

  ASSERT_FALSE(RestoreState(driver_, *registry_, "filter/", logger_));
  // The expected registry is built by hand, with filters and subscriptions registered before they
  // are attached to each other.
  notifyread::Registry want(kxlog::Nop(), nullptr);
  want.RegisterFilter(Filter(kF), *DecodeFilter(FilterMessage({}, "other")));
  want.RegisterFilter(Filter(kG), *DecodeFilter(FilterMessage({}, "blob")));
  want.RegisterSubscription(Sub(kSub), true);
  want.RegisterSubscription(Sub(kSub2), false);
  want.AttachFilter(Sub(kSub), "a"s, Filter(kF));
  want.AttachFilter(Sub(kSub2), "a"s, Filter(kG));
  EXPECT_TRUE(registry_->Equals(want));
  // The two records are for kNoData and kGarbage; the deleted filter is passed over without one.
  EXPECT_EQ(logs_->WithMessage("notification filter skipped").size(), 2u);
  // The three records are for b, c and d of kSub; the deleted subscription adds none.
  EXPECT_EQ(logs_->WithMessage("filter attachment skipped: value is not a notification filter").size(), 3u);
}

}  // namespace
}  // namespace orvane::modules::notify
