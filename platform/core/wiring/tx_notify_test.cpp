// Subscriptions and notifications through the real engine over a real
// database: the notification module made and bootstrapped as the core does,
// with the event processor, restarts that reopen the database and bootstrap
// again, and long polls woken by commits.
#include "platform/core/transaction/tx_notify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/core/wiring/engine_harness.h"
#include "platform/core/transaction/test_support.h"
#include "platform/core/transaction/well_known_errors.h"
#include "platform/model/tx_info.h"
#include "platform/modules/notify/module.h"
#include "platform/modules/resourceschema/resourceschema.h"
#include "qxapiproto/resource_types.pb.h"
#include "util/kxlog/capture.h"
#include "util/signalbroker/signalbroker.h"

namespace orvane::core::transaction {
namespace {

namespace notify = modules::notify;
using model::NotificationFilterID;
using model::ResourceID;
using model::SubscriptionID;

const model::ResourceType kBlobType{"blob", "1"};
const model::ResourceType kOther{"other", "1"};

// A filter of every version of typeName: of its creations, or with all of
// every event; with an empty name, of no resource at all.
Velmorin::QX::RTypes::NotificationFilter Filter(const std::string& typeName, bool all = false) {
  Velmorin::QX::RTypes::NotificationFilter msg;
  if (all) {
    msg.mutable_event_filter()->set_all(true);
  } else {
    msg.mutable_event_filter()->set_resource_created(true);
  }
  if (!typeName.empty()) {
    msg.mutable_resource_type()->set_name(typeName);
    msg.mutable_resource_type()->set_version("*");
  }
  return msg;
}

// The engine's fixture with the notification module and the event
// processor, made, bootstrapped and restarted as the core does. Resource
// numbers survive a restart in their persistent sequence.
class NotifyEngineTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    StartModule();
  }
  void TearDown() override {
    StopModule();
    EngineTest::TearDown();
  }

  void StartModule() {
    auto committed = [this](const model::TxEventId& id, const model::SystemEvent&) {
      std::lock_guard l(mu_);
      carried_out_.insert(id);
      cv_.notify_all();
    };
    h_ = std::make_unique<testing::EngineHarness>(
        *db_, logger_,
        testing::HarnessOptions{.wrap_event_tx = testing::HookEventTx({.committed = committed}), .notifications = true});
    kxerr::Error err = h_->Start();
    ASSERT_FALSE(err) << err.Text();
    module_ = &h_->notifications();
  }
  void StopModule() {
    module_ = nullptr;
    h_.reset();
  }
  void Restart() {
    StopModule();
    db_->Close();
    db_.reset();
    auto opened = db::rocksdrv::New(kxlog::Nop(), dir_ + "/db");
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    db_ = std::move(*opened);
    StartModule();
  }
  std::unique_ptr<Tx> Open(bool writable = true, std::string_view name = "test") {
    return h_->Open(writable, name);
  }

  // Runs body in a writable transaction and commits it; the commit's error.
  // A commit returns once its events are carried out, so that they do not
  // race the test's next transaction.
  kxerr::Error Commit(const std::function<void(Tx&)>& body, std::string_view name = "test") {
    uint64_t txID = 0;
    kxerr::Error err = CommitUnsynced(body, name, &txID);
    if (!err) err = h_->Sync(txID);
    return err;
  }
  kxerr::Error CommitUnsynced(const std::function<void(Tx&)>& body, std::string_view name = "test",
                              uint64_t* txID = nullptr) {
    auto tx = Open(true, name);
    body(*tx);
    kxerr::Error err = tx->Commit();
    tx->Discard();
    if (txID) *txID = tx->ID();
    return err;
  }
  // Waits until every event of the record but those of the kinds skipped
  // was carried out by a committed transaction.
  bool WaitUntilCarriedOut(uint64_t txID, const model::TxInfo& info, const std::vector<model::EventType>& skipped) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(60), [&] {
      for (uint32_t i = 0; i < info.Events->size(); ++i) {
        if (std::find(skipped.begin(), skipped.end(), (*info.Events)[i].Event->Type()) != skipped.end()) continue;
        if (!carried_out_.contains(model::TxEventId{txID, i})) return false;
      }
      return true;
    });
  }
  // A subscription with one filter attached under name, committed.
  SubscriptionID Subscribe(const std::string& name, const std::string& typeName, bool blocking = false,
                           bool allEvents = false) {
    SubscriptionID sub;
    EXPECT_FALSE(Commit([&](Tx& tx) {
      auto s = tx.CreateSubscription({.blocking = blocking});
      ASSERT_TRUE(s.has_value()) << s.error().Text();
      sub = *s;
      auto f = tx.CreateNotificationFilter(Filter(typeName, allEvents));
      ASSERT_TRUE(f.has_value()) << f.error().Text();
      ASSERT_FALSE(tx.AttachFilter(sub, name, *f));
    }));
    return sub;
  }
  ResourceID CreateIn(Tx& tx, const model::ResourceType& type) {
    auto r = tx.CreateRoot(type);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.value_or(ResourceID());
  }
  ResourceID CreateCommitted(const model::ResourceType& type) {
    ResourceID r;
    EXPECT_FALSE(Commit([&](Tx& tx) { r = CreateIn(tx, type); }));
    return r;
  }
  // The long poll of sub, ended at the latest by its deadline.
  notify::notifyread::ReadResult Poll(SubscriptionID sub, std::chrono::milliseconds timeout) {
    auto [ctx, cancel] = kxctx::WithTimeout(kxctx::Context::Background(), timeout);
    auto r = module_->Reader().NotificationsForSubscriber(ctx, sub, 0);
    cancel();
    return r;
  }
  // The deliverable notifications of sub. REQUIRES: at least one is queued
  // (the read would wait otherwise).
  std::vector<model::Notification> Read(SubscriptionID sub) {
    auto r = Poll(sub, std::chrono::seconds(10));
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.notifications;
  }
  static std::vector<ResourceID> Resources(const std::vector<model::Notification>& ns) {
    std::vector<ResourceID> out;
    for (const auto& n : ns) out.push_back(n.Summary()->ResourceID);
    return out;
  }
  model::TxInfo ReadTxInfo(uint64_t txID) {
    auto t = db_->NewTransaction(kxctx::Context::Background(), "read", false);
    model::TxInfo info;
    kxerr::Error err = t->GetValue(model::TxInfoKey(txID), [&](db::ByteView v) { return info.UnmarshalBinary(v); });
    EXPECT_FALSE(err) << err.Text();
    t->Discard();
    return info;
  }
  // Waits until a long poll of this test has found nothing and waits.
  bool WaitUntilBlocked() {
    return capture_->WaitFor(
        [](const kxlog::CapturedRecord& r) { return r.message == "NotificationsForSubscriber blocked on long-poll"; },
        std::chrono::seconds(10));
  }

  std::unique_ptr<testing::EngineHarness> h_;
  notify::Module* module_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<model::TxEventId> carried_out_;  // guarded by mu_
};

// What a subscriber sees: every accepted change once, in event order, the
// queue kept across restarts and shortened only by acknowledgements; a
// subscription created in a commit learns nothing of that commit.
TEST_F(NotifyEngineTest, SubscriberGetsWhatItsFiltersAcceptInEventOrderOnceAcrossRestarts) {
  const SubscriptionID blobs = Subscribe("blobs", "blob");
  SubscriptionID all;
  ResourceID a, b, c;
  ASSERT_FALSE(Commit([&](Tx& tx) {
    a = CreateIn(tx, kBlobType);
    CreateIn(tx, kOther);
    auto s = tx.CreateSubscription({});
    ASSERT_TRUE(s.has_value());
    all = *s;
    auto f = tx.CreateNotificationFilter(Filter("blob", true));
    ASSERT_TRUE(f.has_value());
    ASSERT_FALSE(tx.AttachFilter(all, model::NotificationFilterName("all"), *f));
    // A filter that names no resource matches nothing.
    auto none = tx.CreateNotificationFilter(Filter(""));
    ASSERT_TRUE(none.has_value());
    ASSERT_FALSE(tx.AttachFilter(all, model::NotificationFilterName("none"), *none));
  }));
  b = CreateCommitted(kBlobType);

  auto first = Read(blobs);
  ASSERT_EQ(Resources(first), (std::vector<ResourceID>{a, b}));
  EXPECT_LT(first[0].ID().EventID(), first[1].ID().EventID());
  EXPECT_EQ(first[0].FilterName().String(), "blobs");
  EXPECT_EQ(Resources(Read(all)), (std::vector<ResourceID>{b}));

  Restart();
  auto again = Read(blobs);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].ID(), first[0].ID());
  EXPECT_EQ(again[1].ID(), first[1].ID());
  {
    auto tx = Open(false);
    auto got = tx->GetNotification(first[1].ID());
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->Summary()->ResourceID, b);
    tx->Discard();
  }
  ASSERT_FALSE(Commit([&](Tx& tx) { ASSERT_FALSE(tx.AckNotification(first[0].ID())); }));
  c = CreateCommitted(kBlobType);

  Restart();
  auto last = Read(blobs);
  ASSERT_EQ(Resources(last), (std::vector<ResourceID>{b, c}));
  EXPECT_GT(last[1].ID().EventID(), 1024u) << "the block leased before the restart is never reused";
  EXPECT_EQ(Resources(Read(all)), (std::vector<ResourceID>{b, c}));
  // Acknowledged once, gone: a second acknowledgement finds nothing.
  kxerr::Error err = Commit([&](Tx& tx) {
    kxerr::Error again = tx.AckNotification(first[0].ID());
    EXPECT_TRUE(kxerr::Is(again, db::ErrKeyNotFound)) << again.Text();
    EXPECT_EQ(again.Text().substr(0, 25), "cannot ack notification \"");
  });
  EXPECT_FALSE(err);
}

TEST_F(NotifyEngineTest, SubscriptionIsServiceWithGCElseRootWithASettingsValueOfItsOwn) {
  auto tx = Open();
  std::vector<ResourceID> settingsValues;
  for (bool gc : {true, false, false}) {
    auto sub = tx->CreateSubscription({.gc = gc});
    ASSERT_TRUE(sub.has_value()) << sub.error().Text();
    auto info = tx->GetResourceInfo(sub->ResourceID(), {});
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->Kind(), gc ? model::ResourceKindService : model::ResourceKindRoot);
    auto field = tx->GetFieldInfo(sub->ResourceID().Field("settings"));
    ASSERT_TRUE(field.has_value()) << field.error().Text();
    EXPECT_TRUE(field->FieldType().IsOTW());
    auto value = tx->GetResourceInfo(field->Value(), {});
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->Type(), notify::notifyread::SubscriptionSettingsType);
    settingsValues.push_back(field->Value());
  }
  EXPECT_NE(settingsValues[1], settingsValues[2]) << "equal flags, yet a settings value each";
  tx->Discard();
}

// Re-pointing a name moves it to the new filter; clearing removes every
// filter field and leaves the others.
TEST_F(NotifyEngineTest, RepointedAndClearedFiltersTakeEffectAtCommit) {
  const SubscriptionID sub = Subscribe("a", "blob");
  ASSERT_FALSE(Commit([&](Tx& tx) {
    auto other = tx.CreateNotificationFilter(Filter("other"));
    ASSERT_TRUE(other.has_value());
    ASSERT_FALSE(tx.AttachFilter(sub, model::NotificationFilterName("a"), *other));
  }));
  CreateCommitted(kBlobType);
  const ResourceID o = CreateCommitted(kOther);
  auto got = Read(sub);
  ASSERT_EQ(Resources(got), (std::vector<ResourceID>{o}));
  EXPECT_EQ(got[0].FilterName().String(), "a");

  ASSERT_FALSE(Commit([&](Tx& tx) {
    ASSERT_FALSE(tx.AckNotification(got[0].ID()));
    auto blob = tx.CreateNotificationFilter(Filter("blob"));
    ASSERT_TRUE(blob.has_value());
    ASSERT_FALSE(tx.AttachFilter(sub, model::NotificationFilterName("b"), *blob));
  }));
  ASSERT_FALSE(Commit([&](Tx& tx) { ASSERT_FALSE(tx.ClearFilters(sub)); }));
  CreateCommitted(kBlobType);
  CreateCommitted(kOther);
  EXPECT_TRUE(Poll(sub, std::chrono::milliseconds(50)).notifications.empty());
  auto tx = Open();
  auto fields = tx->GetFields(sub.ResourceID());
  ASSERT_TRUE(fields.has_value());
  std::vector<std::string> names;
  for (const auto& f : *fields) {
    if (!f.IsDeleted()) names.push_back(f.ID().Name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"settings"}));
  EXPECT_FALSE(tx->ClearFilters(sub)) << "clearing a subscription without filters changes nothing";
  tx->Discard();
}

TEST_F(NotifyEngineTest, LongPollWakesOnAMatchingCommitAndEndsAtItsDeadlineOtherwise) {
  const SubscriptionID sub = Subscribe("blobs", "blob");
  capture_->TakeAll();
  notify::notifyread::ReadResult woken;
  std::jthread reader([&] { woken = Poll(sub, std::chrono::seconds(30)); });
  ASSERT_TRUE(WaitUntilBlocked());
  const ResourceID a = CreateCommitted(kBlobType);
  reader.join();
  ASSERT_FALSE(woken.err) << woken.err.Text();
  EXPECT_EQ(Resources(woken.notifications), (std::vector<ResourceID>{a}));

  ASSERT_FALSE(Commit([&](Tx& tx) { ASSERT_FALSE(tx.AckNotification(woken.notifications[0].ID())); }));
  capture_->TakeAll();
  notify::notifyread::ReadResult timedOut;
  std::jthread late([&] { timedOut = Poll(sub, std::chrono::milliseconds(300)); });
  ASSERT_TRUE(WaitUntilBlocked());
  // A commit the subscription's filters do not accept wakes nobody.
  CreateCommitted(kOther);
  late.join();
  EXPECT_TRUE(timedOut.notifications.empty());
  EXPECT_TRUE(kxerr::Is(timedOut.err, kxctx::DeadlineExceeded)) << timedOut.err.Text();
  EXPECT_NE(timedOut.err.Text().find("waiter stopped waiting for signal"), std::string_view::npos);
}

TEST_F(NotifyEngineTest, SecondLongPollEvictsTheFirst) {
  const SubscriptionID sub = Subscribe("blobs", "blob");
  capture_->TakeAll();
  notify::notifyread::ReadResult first, second;
  std::jthread one([&] { first = Poll(sub, std::chrono::seconds(30)); });
  ASSERT_TRUE(WaitUntilBlocked());
  capture_->TakeAll();
  std::jthread two([&] { second = Poll(sub, std::chrono::seconds(30)); });
  one.join();
  EXPECT_TRUE(kxerr::Is(first.err, signalbroker::ErrWaiterEvicted)) << first.err.Text();
  EXPECT_EQ(first.err.Text(), "cannot read new notifications for subscriber: signal channel was evicted by another waiter");
  ASSERT_TRUE(WaitUntilBlocked());
  const ResourceID a = CreateCommitted(kBlobType);
  two.join();
  ASSERT_FALSE(second.err) << second.err.Text();
  EXPECT_EQ(Resources(second.notifications), (std::vector<ResourceID>{a}));
}

// A client may store filter values that are no filters. Attached by a
// client, they fail the client's commit; attached in a transaction that
// carries out a system event (here: the field's reference resolving once its
// target is set), they are logged and dropped so that the event does not fail
// at every start; and the server still starts with them stored. A client's
// transaction named as an event transaction gets no leniency.
TEST_F(NotifyEngineTest, ClientMadeBadFiltersNeitherStopTheServerNorTheEvents) {
  const SubscriptionID sub = Subscribe("blobs", "blob");
  struct Case {
    const char* name;
    std::optional<db::Bytes> data;
    const char* commit_error;
  };
  const std::vector<Case> cases = {
      {"without data", std::nullopt, "has no data"},
      {"not decoding", db::Bytes{0xFF, 0xFF, 0xFF}, "cannot parse"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A value nothing holds is collected once its commit's events ran, so
    // each transaction makes the filter it attaches.
    ResourceID filter;
    auto makeFilter = [&](Tx& tx) {
      auto f = tx.CreateValueResource(notify::notifyread::NotificationFilterType, {false, c.data});
      ASSERT_TRUE(f.has_value()) << f.error().Text();
      filter = *f;
    };
    const std::string name = std::string("filter/bad") + std::to_string(++n);
    auto attach = [&](Tx& tx) {
      makeFilter(tx);
      ASSERT_FALSE(tx.CreateField(sub.ResourceID().Field(name), model::FieldTypeDynamic));
      ASSERT_FALSE(tx.AssignFieldResourceRef(sub.ResourceID().Field(name), filter));
    };
    kxerr::Error byClient = Commit(attach);
    EXPECT_NE(byClient.Text().find(c.commit_error), std::string_view::npos) << byClient.Text();
    kxerr::Error named = Commit(attach, "processSystemEvent(SomeEvent[by tx 0x1])");
    EXPECT_NE(named.Text().find(c.commit_error), std::string_view::npos) << named.Text();

    // The field refers to a field that gets its value later.
    ResourceID src;
    ASSERT_FALSE(Commit([&](Tx& tx) {
      auto e = tx.CreateEphemeralResource(kOther, {});
      ASSERT_TRUE(e.has_value()) << e.error().Text();
      src = *e;
      ASSERT_FALSE(tx.CreateField(src.Field("src"), model::FieldTypeGenericOTW));
      ASSERT_FALSE(tx.CreateField(sub.ResourceID().Field(name), model::FieldTypeDynamic));
      kxerr::Error err = tx.AssignFieldFieldRef(sub.ResourceID().Field(name), src.Field("src"));
      ASSERT_FALSE(err) << err.Text();
    }));
    capture_->TakeAll();
    kxerr::Error byEvent = Commit([&](Tx& tx) {
      makeFilter(tx);
      ASSERT_FALSE(tx.AssignFieldResourceRef(src.Field("src"), filter));
    });
    EXPECT_FALSE(byEvent) << byEvent.Text();
    // Once per attempt: an event transaction that conflicts runs again.
    EXPECT_GE(capture_->WithMessage("subscription change skipped").size(), 1u);
    auto tx = Open(false);
    auto attached = tx->GetFieldInfo(sub.ResourceID().Field(name));
    ASSERT_TRUE(attached.has_value()) << attached.error().Text();
    EXPECT_EQ(attached->Value(), filter) << "the event transaction committed the attachment";
    tx->Discard();
  }
  capture_->TakeAll();
  Restart();
  EXPECT_EQ(capture_->WithMessage("notification filter skipped").size(), 2u);
  // The subscription keeps its good filter and nothing else.
  const ResourceID a = CreateCommitted(kBlobType);
  auto got = Read(sub);
  ASSERT_EQ(Resources(got), (std::vector<ResourceID>{a}));
  EXPECT_EQ(got[0].FilterName().String(), "blobs");
}

TEST_F(NotifyEngineTest, OperationsRefuseReadOnlyFirstThenAServerWithoutNotifications) {
  const SubscriptionID sub = Subscribe("blobs", "blob");
  Factory without(*db_, settings_, logger_, std::make_shared<InternalIDGenerator>());
  struct Case {
    const char* name;
    std::function<kxerr::Error(Tx&)> op;
    const char* context;
  };
  const NotificationFilterID filter(ResourceID(1));
  const std::vector<Case> cases = {
      {"CreateSubscription", [](Tx& tx) { return tx.CreateSubscription({.gc = true}).error(); },
       "cannot create subscription: "},
      {"CreateNotificationFilter", [](Tx& tx) { return tx.CreateNotificationFilter(Filter("blob")).error(); },
       "cannot create notification filter: "},
      {"AttachFilter", [&](Tx& tx) { return tx.AttachFilter(sub, model::NotificationFilterName("x"), filter); },
       "cannot attach filter \"x\" ("},
      {"DetachFilter", [&](Tx& tx) { return tx.DetachFilter(sub, model::NotificationFilterName("blobs")); }, "cannot detach filter \"blobs\""},
      {"ClearFilters", [&](Tx& tx) { return tx.ClearFilters(sub); }, "cannot clear subscription \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto readOnly = without.NewTx(kxctx::Context::Background(), {.name = "ro"});
    kxerr::Error err = c.op(**readOnly);
    EXPECT_TRUE(kxerr::Is(err, interfaces::itx::ErrReadOnly)) << err.Text();
    EXPECT_TRUE(err.Text().starts_with(c.context)) << err.Text();
    (*readOnly)->Discard();
    auto writable = without.NewTx(kxctx::Context::Background(), {.name = "rw", .writable = true});
    err = c.op(**writable);
    EXPECT_TRUE(kxerr::Is(err, ErrNotificationsNotEnabled)) << err.Text();
    EXPECT_TRUE(err.Text().ends_with("notifications are not supported by this Orvane instance")) << err.Text();
    EXPECT_TRUE((*writable)->resourceStateChanges().empty());
    (*writable)->Discard();
  }
  auto tx = without.NewTx(kxctx::Context::Background(), {.name = "ro"});
  EXPECT_TRUE(kxerr::Is((*tx)->GetNotification(model::NotificationID(sub, 1)).error(), ErrNotificationsNotEnabled));
  (*tx)->Discard();
}

TEST_F(NotifyEngineTest, EqualFilterMessagesAreOneFilterWhateverThePayloadOrder) {
  auto withPayload = [](std::vector<std::pair<std::string, std::string>> kv) {
    auto msg = Filter("blob");
    for (auto& [k, v] : kv) (*msg.mutable_payload()->mutable_values())[k] = v;
    return msg;
  };
  ASSERT_FALSE(Commit([&](Tx& tx) {
    auto one = tx.CreateNotificationFilter(withPayload({{"a", "1"}, {"b", "2"}, {"c", "3"}}));
    auto two = tx.CreateNotificationFilter(withPayload({{"c", "3"}, {"a", "1"}, {"b", "2"}}));
    ASSERT_TRUE(one.has_value() && two.has_value());
    EXPECT_EQ(*one, *two);
  }));
}

// The commit report's sections of the bookkeeping and of the notification
// control, after the commit that staged them.
TEST_F(NotifyEngineTest, CommitReportNamesSubscriptionChangesAndNotificationsMade) {
  const SubscriptionID old = Subscribe("blobs", "blob", true);
  // The modules' sections lead the report, before the engine's own.
  auto report = [](Tx& tx) {
    const std::string text = kxlog::FieldJSON(ChangesSummary(tx));
    size_t end = text.size() - 1;
    for (const char* engine : {"ResourceChanges", "FieldChanges", "EventsGenerated"}) {
      // With the comma after the modules' sections, when there are any.
      const size_t at = text.find(fmt::format("\"{}\":", engine));
      if (at != std::string::npos) end = std::min(end, at > 1 ? at - 1 : at);
    }
    return text.substr(0, end) + "}";
  };
  auto tx = Open();
  auto sub = tx->CreateSubscription({});
  ASSERT_TRUE(sub.has_value());
  auto filter = tx->CreateNotificationFilter(Filter("blob"));
  ASSERT_TRUE(filter.has_value());
  ASSERT_FALSE(tx->AttachFilter(*sub, model::NotificationFilterName("blobs"), *filter));
  const ResourceID blob = CreateIn(*tx, kBlobType);
  EXPECT_EQ(report(*tx), "{}") << "nothing is staged before the commit";
  ASSERT_FALSE(tx->Commit());
  const std::string s = sub->String(), f = filter->String();
  std::string text;
  {
    auto rtx = Open(false);
    auto info = rtx->GetResourceInfo(filter->ResourceID(), {});
    ASSERT_TRUE(info.has_value());
    // As a JSON string's content.
    for (char c : notify::DecodeFilter(*info->Data())->String()) {
      if (c == '"') text += '\\';
      text += c;
    }
    rtx->Discard();
  }
  EXPECT_EQ(report(*tx), fmt::format("{{\"SubscriptionChanges\":{{"
                                     "\"SubscriptionsCreated\":{{\"{0}\":{{\"subscriptionID\":\"{0}\",\"isBlocking\":false}}}},"
                                     "\"FiltersCreated\":{{\"{1}\":{{\"filterID\":\"{1}\",\"settings\":\"{2}\"}}}},"
                                     "\"FiltersAttached\":{{\"{0}\":{{\"blobs\":\"{1}\"}}}}}},"
                                     "\"NotificationsGenerated\":[{{\"subscriptionID\":\"{3}\",\"resourceID\":\"{4}\","
                                     "\"filterID\":\"{1}\",\"isBlocking\":true,\"resourceCreated\":true,\"inputsLocked\":true,"
                                     "\"outputsLocked\":true,\"allOutputsResolved\":true}}]}}",
                                     s, f, text, old.String(), blob.String()));
  tx->Discard();

  auto detach = Open();
  ASSERT_FALSE(detach->DetachFilter(*sub, model::NotificationFilterName("blobs")));
  ASSERT_FALSE(detach->Commit());
  EXPECT_EQ(report(*detach), fmt::format("{{\"SubscriptionChanges\":{{"
                                         "\"FiltersDetached\":{{\"{0}\":{{\"blobs\":\"{1}\"}}}}}}}}",
                                         s, f));
  detach->Discard();
  auto del = Open();
  ASSERT_FALSE(del->DeleteResource(sub->ResourceID()));
  ASSERT_FALSE(del->Commit());
  EXPECT_EQ(report(*del), fmt::format("{{\"SubscriptionChanges\":{{\"SubscriptionsDeleted\":[\"{0}\"]}}}}", s));
  del->Discard();
}

// A blocking subscription's notification is bound to a WaitForNotification
// event of the commit that made it; acknowledging it lists that event as
// handled by the acknowledging transaction, which lets the events waiting
// for it run: the deletion of a resource waits until its deletion's
// notification is acknowledged.
TEST_F(NotifyEngineTest, BlockingNotificationsHoldBackTheirEventsUntilAcknowledged) {
  const SubscriptionID blocking = Subscribe("blobs", "blob", true, true);
  const SubscriptionID plain = Subscribe("blobs", "blob", false);
  uint64_t txID = 0;
  ResourceID blob;
  ASSERT_FALSE(CommitUnsynced([&](Tx& tx) { blob = CreateIn(tx, kBlobType); }, "test", &txID));
  const model::TxInfo made = ReadTxInfo(txID);
  ASSERT_TRUE(made.Events.has_value());
  std::vector<uint32_t> waits;
  for (uint32_t i = 0; i < made.Events->size(); ++i) {
    if ((*made.Events)[i].Event->Type() == model::EventWaitForNotification) waits.push_back(i);
  }
  ASSERT_EQ(waits.size(), 1u) << "one event for the one blocking notification";
  auto held = Read(blocking);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(held[0].IsBlocking());
  EXPECT_EQ(held[0].SystemEventID(), (model::TxEventId{txID, waits[0]}));
  auto unbound = Read(plain);
  ASSERT_EQ(unbound.size(), 1u);
  EXPECT_FALSE(unbound[0].HasSystemEvent());

  {
    // The acknowledgement's record may go as soon as it is stored: its
    // report names what it handled.
    auto ack = Open();
    ASSERT_FALSE(ack->DiscardNotification(unbound[0].ID()));
    ASSERT_FALSE(ack->AckNotification(held[0].ID()));
    ASSERT_FALSE(ack->Commit());
    EXPECT_NE(kxlog::FieldJSON(ChangesSummary(*ack))
                  .find(fmt::format("\"EventsHandled\":[\"{}\"]", model::TxEventId{txID, waits[0]}.String())),
              std::string::npos)
        << kxlog::FieldJSON(ChangesSummary(*ack));
    ack->Discard();
  }
  kxerr::Error err = h_->Sync(txID);
  ASSERT_FALSE(err) << "complete once acknowledged: " << err.Text();

  // The deletion's notification holds the removal of the resource back.
  uint64_t deleted = 0;
  ASSERT_FALSE(CommitUnsynced([&](Tx& tx) { ASSERT_FALSE(tx.DeleteResource(blob)); }, "test", &deleted));
  const model::TxInfo deletion = ReadTxInfo(deleted);
  ASSERT_TRUE(deletion.Events.has_value());
  bool removal = false;
  for (const auto& e : *deletion.Events) removal |= e.Event->Type() == model::EventDeleteResource;
  ASSERT_TRUE(removal);
  ASSERT_TRUE(WaitUntilCarriedOut(deleted, deletion, {model::EventWaitForNotification, model::EventDeleteResource}));
  auto stored = [&] {
    auto t = db_->NewTransaction(kxctx::Context::Background(), "probe", false);
    auto exists = t->KeyExists(model::ResourceStateKey(blob));
    t->Discard();
    return exists.value_or(false);
  };
  EXPECT_TRUE(stored()) << "removed before its deletion's notification was acknowledged";
  auto gone = Read(blocking);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_TRUE(gone[0].Summary()->ResourceDeleted);
  ASSERT_FALSE(Commit([&](Tx& tx) { ASSERT_FALSE(tx.AckNotification(gone[0].ID())); }));
  err = h_->Sync(deleted);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(stored());
}

}  // namespace
}  // namespace orvane::core::transaction
