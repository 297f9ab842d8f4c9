// Subscriptions and notifications through the real engine over a real
// database: the notification module made and bootstrapped as the core does,
// restarts that reopen the database and bootstrap again, and long polls
// woken by commits.
#include "platform/core/transaction/tx_notify.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/core/transaction/errors.h"
#include "platform/core/transaction/test_support.h"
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

// Same version and different names, so a filter made by Filter, which takes any version, tells
// them apart by name alone.
const model::ResourceType kBlob{"blob", "1"};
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

// The engine's fixture with the notification module, made, bootstrapped
// and restarted as the core does. Resource numbers survive a restart, as
// the core's persistent sequence does.
class NotifyEngineTest : public testing::EngineTest {
 protected:
  // The engine's fixture comes first because the module is made over its database and settings;
  // TearDown goes the other way round.
  void SetUp() override {
    EngineTest::SetUp();
    StartModule();
  }
  void TearDown() override {
    StopModule();
    EngineTest::TearDown();
  }

  // The module and the transaction factory need each other: the factory is made from settings that
  // hold the module, and the module opens its read transactions through the factory. The callback
  // breaks the circle by looking up factory_ when it is called, not when it is created, so
  // MakeFactory may run after notify::New.
  void StartModule() {
    auto m = notify::New(kxctx::Context::Background(), logger_.Named("Notify"), *db_,
                         [this](const kxctx::Context& ctx, std::string_view name,
                                bool writable) -> kx::Result<std::unique_ptr<notify::ReadTx>> {
                           auto tx = factory_->NewTx(ctx, name, writable, false);
                           if (!tx) return kx::Err(tx.error());
                           return NewNotifyReadTx(std::move(*tx));
                         });
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    module_ = std::move(*m);
    // Has to come before MakeFactory, so that the transactions of the new factory find the module
    // in their settings.
    settings_.EnableNotifications(module_);
    MakeFactory();
    // Bootstrap only reads, so the transaction is not writable. The view refers to the transaction
    // without owning it, so the transaction must stay open until Bootstrap has returned.
    auto tx = Open(false, "PlatformBootstrap");
    NotifyTxView view(*tx);
    resourceschema::Registry schemas(kxlog::Nop());
    ASSERT_FALSE(module_->Bootstrap(view, schemas));
    tx->Discard();
  }
  void StopModule() {
    // TearDown also runs after a Restart that failed between stopping and starting, when there is
    // no module left to stop.
    if (!module_) return;
    // Stopped first, then every reference of the fixture is dropped: the factory, the settings and
    // module_ itself. Restart closes the database right after this, and the module was made over
    // that database.
    module_->Stop();
    factory_.reset();
    settings_.notify.reset();
    module_.reset();
  }
  // Reopens the same directory, so whatever the tests find afterwards was either stored in the
  // database or rebuilt from it by Bootstrap.
  void Restart() {
    StopModule();
    // Closed and released before the directory is opened again, because RocksDB locks a database's
    // directory while it is open.
    db_->Close();
    db_.reset();
    auto opened = db::rocksdrv::New(kxlog::Nop(), dir_ + "/db");
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    db_ = std::move(*opened);
    StartModule();
  }

  // Runs body in a writable transaction and commits it; the commit's error.
  kxerr::Error Commit(const std::function<void(Tx&)>& body, std::string_view name = "test") {
    auto tx = Open(true, name);
    // A failed ASSERT inside body leaves body alone, and the transaction is still committed with
    // whatever was staged until then. The name passed to Open matters too: the test of bad filters
    // uses it to pose as the processing of a system event.
    body(*tx);
    kxerr::Error err = tx->Commit();
    tx->Discard();
    return err;
  }
  // A subscription with one filter attached under name, committed.
  SubscriptionID Subscribe(const std::string& name, const std::string& typeName, bool blocking = false) {
    // The subscription is made without garbage collection, so it is a root and stays although
    // nothing refers to it.
    SubscriptionID sub;
    EXPECT_FALSE(Commit([&](Tx& tx) {
      auto s = tx.CreateSubscription(blocking, false);
      ASSERT_TRUE(s.has_value()) << s.error().Text();
      sub = *s;
      auto f = tx.CreateNotificationFilter(Filter(typeName));
      ASSERT_TRUE(f.has_value()) << f.error().Text();
      ASSERT_FALSE(tx.AttachFilter(sub, name, *f));
    }));
    return sub;
  }
  // Makes a root, which needs no reference from elsewhere to stay alive. On failure the test is
  // marked as failed and the caller gets the default ID.
  ResourceID CreateIn(Tx& tx, const model::ResourceType& type) {
    auto r = tx.CreateRoot(type);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.value_or(ResourceID());
  }
  // Every call is a commit of its own, so two calls give notifications from two transactions.
  ResourceID CreateCommitted(const model::ResourceType& type) {
    ResourceID r;
    EXPECT_FALSE(Commit([&](Tx& tx) { r = CreateIn(tx, type); }));
    return r;
  }
  // The long poll of sub, ended at the latest by its deadline.
  notify::ReadResult Poll(SubscriptionID sub, std::chrono::milliseconds timeout) {
    // The context carries the deadline, so a poll that nothing wakes returns with an error instead
    // of blocking the test; cancel releases the context once the read is over.
    auto [ctx, cancel] = kxctx::WithTimeout(kxctx::Context::Background(), timeout);
    auto r = module_->Reader().NotificationsForSubscriber(ctx, sub, 0);
    cancel();
    return r;
  }
  // The deliverable notifications of sub. REQUIRES: at least one is queued
  // (the read would wait otherwise).
  std::vector<model::Notification> Read(SubscriptionID sub) {
    // Ten seconds is a limit for failures: with something queued the read returns at once, and a
    // lost notification fails the test instead of hanging it.
    auto r = Poll(sub, std::chrono::seconds(10));
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.notifications;
  }
  static std::vector<ResourceID> Resources(const std::vector<model::Notification>& ns) {
    std::vector<ResourceID> out;
    for (const auto& n : ns) out.push_back(n.Summary()->ResourceID);
    return out;
  }
  // Reads the stored record of a transaction straight from the database, past the engine, so the
  // tests see what was really written at commit.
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
    // Recognises the wait by its log message, so a change of that message breaks the tests that
    // use this. Callers empty the capture first; otherwise the record of an earlier poll would
    // count as the new one's.
    return capture_->WaitFor(
        [](const kxlog::CapturedRecord& r) { return r.message == "NotificationsForSubscriber blocked on long-poll"; },
        std::chrono::seconds(10));
  }

  std::shared_ptr<notify::Module> module_;
};

// What a subscriber sees: every accepted change once, in event order, the
// queue kept across restarts and shortened only by acknowledgements; a
// subscription created in a commit learns nothing of that commit.
TEST_F(NotifyEngineTest, SubscriberGetsWhatItsFiltersAcceptInEventOrderOnceAcrossRestarts) {
  // This subscription is committed before any resource exists, so it sees the whole history; the
  // one named "all" is created together with the first blob.
  const SubscriptionID blobs = Subscribe("blobs", "blob");
  SubscriptionID all;
  ResourceID a, b, c;
  ASSERT_FALSE(Commit([&](Tx& tx) {
    a = CreateIn(tx, kBlob);
    CreateIn(tx, kOther);
    auto s = tx.CreateSubscription(false, false);
    ASSERT_TRUE(s.has_value());
    all = *s;
    auto f = tx.CreateNotificationFilter(Filter("blob", true));
    ASSERT_TRUE(f.has_value());
    // Attached in the commit that also creates a, so a must not reach this subscription, although
    // the filter accepts all events of blobs.
    ASSERT_FALSE(tx.AttachFilter(all, model::NotificationFilterName("all"), *f));
    // A filter that names no resource matches nothing.
    auto none = tx.CreateNotificationFilter(Filter(""));
    ASSERT_TRUE(none.has_value());
    ASSERT_FALSE(tx.AttachFilter(all, model::NotificationFilterName("none"), *none));
  }));
  b = CreateCommitted(kBlob);

  auto first = Read(blobs);
  ASSERT_EQ(Resources(first), (std::vector<ResourceID>{a, b}));
  EXPECT_LT(first[0].ID().EventID(), first[1].ID().EventID());
  EXPECT_EQ(first[0].FilterName().String(), "blobs");
  // Just b: a came in the subscription's own commit. The filter accepts every kind of event, yet
  // b, made by a single commit, appears once.
  EXPECT_EQ(Resources(Read(all)), (std::vector<ResourceID>{b}));

  Restart();
  auto again = Read(blobs);
  ASSERT_EQ(again.size(), 2u);
  // Nothing was acknowledged, so the restarted server must deliver the same notifications under
  // the same IDs; a client may have stored an ID before the restart and acknowledge it afterwards.
  EXPECT_EQ(again[0].ID(), first[0].ID());
  EXPECT_EQ(again[1].ID(), first[1].ID());
  {
    auto tx = Open(false);
    auto got = tx->GetNotification(first[1].ID());
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->Summary()->ResourceID, b);
    tx->Discard();
  }
  // Acknowledges a for one subscription. After the next restart its queue must hold b and then c,
  // which shows that the acknowledgement was stored as well.
  ASSERT_FALSE(Commit([&](Tx& tx) { ASSERT_FALSE(tx.AckNotification(first[0].ID())); }));
  c = CreateCommitted(kBlob);

  Restart();
  auto last = Read(blobs);
  ASSERT_EQ(Resources(last), (std::vector<ResourceID>{b, c}));
  // c is the first blob made after a restart. Event numbers are leased in blocks and the rest of a
  // block is given up at a restart, so numbers keep rising but may have gaps.
  EXPECT_GT(last[1].ID().EventID(), 1024u) << "the block leased before the restart is never reused";
  // Acknowledging for one subscription leaves the queue of the other alone, so b is still here.
  EXPECT_EQ(Resources(Read(all)), (std::vector<ResourceID>{b, c}));
  // Acknowledged once, gone: a second acknowledgement finds nothing.
  kxerr::Error err = Commit([&](Tx& tx) {
    kxerr::Error again = tx.AckNotification(first[0].ID());
    EXPECT_TRUE(kxerr::Is(again, db::ErrKeyNotFound)) << again.Text();
    // The prefix is exactly 25 characters long, counting the opening quote; the ID that follows it
    // is left out of the comparison.
    EXPECT_EQ(again.Text().substr(0, 25), "cannot ack notification \"");
  });
  // A failed acknowledgement does not spoil its transaction: the commit still succeeds.
  EXPECT_FALSE(err);
}

TEST_F(NotifyEngineTest, SubscriptionIsServiceWithGCElseRootWithASettingsValueOfItsOwn) {
  auto tx = Open();
  std::vector<ResourceID> settingsValues;
  // The value false comes twice so that the last two subscriptions have equal flags, which is the
  // case where their settings could end up as one shared value.
  for (bool gc : {true, false, false}) {
    auto sub = tx->CreateSubscription(false, gc);
    ASSERT_TRUE(sub.has_value()) << sub.error().Text();
    auto info = tx->GetResourceInfo(sub->ResourceID(), {});
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->Kind(), gc ? model::ResourceKindService : model::ResourceKindRoot);
    auto field = tx->GetFieldInfo(sub->ResourceID().Field("settings"));
    ASSERT_TRUE(field.has_value()) << field.error().Text();
    EXPECT_TRUE(field->FieldType().IsOTW());
    auto value = tx->GetResourceInfo(field->Value(), {});
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->Type(), notify::SubscriptionSettingsType);
    settingsValues.push_back(field->Value());
  }
  // Value resources with equal content normally become one, as the test of equal filters shows, so
  // separate settings are not a matter of course. Index 0 stays out because its flag differs.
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
    // The name "a" is already taken by the blob filter. Attaching again is no error but replaces
    // it, so the blob created next goes unnoticed and the other resource arrives under the same
    // name.
    ASSERT_FALSE(tx.AttachFilter(sub, model::NotificationFilterName("a"), *other));
  }));
  CreateCommitted(kBlob);
  const ResourceID o = CreateCommitted(kOther);
  auto got = Read(sub);
  ASSERT_EQ(Resources(got), (std::vector<ResourceID>{o}));
  EXPECT_EQ(got[0].FilterName().String(), "a");

  ASSERT_FALSE(Commit([&](Tx& tx) {
    // Empties the queue. Otherwise the poll after the clearing would return this notification
    // again and could not show that no new one was made.
    ASSERT_FALSE(tx.AckNotification(got[0].ID()));
    auto blob = tx.CreateNotificationFilter(Filter("blob"));
    ASSERT_TRUE(blob.has_value());
    // With "a" still attached this makes two filters, so the clearing below has more than one
    // field to remove.
    ASSERT_FALSE(tx.AttachFilter(sub, model::NotificationFilterName("b"), *blob));
  }));
  ASSERT_FALSE(Commit([&](Tx& tx) { ASSERT_FALSE(tx.ClearFilters(sub)); }));
  CreateCommitted(kBlob);
  CreateCommitted(kOther);
  // Both types are created after the clearing, so either of the two former filters would have
  // shown itself. The empty result comes from a poll that ran into its short deadline.
  EXPECT_TRUE(Poll(sub, std::chrono::milliseconds(50)).notifications.empty());
  auto tx = Open();
  auto fields = tx->GetFields(sub.ResourceID());
  ASSERT_TRUE(fields.has_value());
  std::vector<std::string> names;
  for (const auto& f : *fields) {
    // Fields deleted earlier may still be listed, marked as deleted, so they are skipped to leave
    // the live ones.
    if (!f.IsDeleted()) names.push_back(f.ID().Name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"settings"}));
  EXPECT_FALSE(tx->ClearFilters(sub)) << "clearing a subscription without filters changes nothing";
  tx->Discard();
}

TEST_F(NotifyEngineTest, LongPollWakesOnAMatchingCommitAndEndsAtItsDeadlineOtherwise) {
  const SubscriptionID sub = Subscribe("blobs", "blob");
  capture_->TakeAll();
  // Declared before the thread that writes to it. A jthread joins when it is destroyed, so if an
  // ASSERT leaves the test early, the thread ends while this variable still exists.
  notify::ReadResult woken;
  std::jthread reader([&] { woken = Poll(sub, std::chrono::seconds(30)); });
  // Without this wait the commit could come before the poll, which would then find the
  // notification queued and never test the waking.
  ASSERT_TRUE(WaitUntilBlocked());
  const ResourceID a = CreateCommitted(kBlob);
  reader.join();
  ASSERT_FALSE(woken.err) << woken.err.Text();
  EXPECT_EQ(Resources(woken.notifications), (std::vector<ResourceID>{a}));

  // The second poll must start with an empty queue, or it would return at once instead of waiting
  // for its deadline.
  ASSERT_FALSE(Commit([&](Tx& tx) { ASSERT_FALSE(tx.AckNotification(woken.notifications[0].ID())); }));
  capture_->TakeAll();
  notify::ReadResult timedOut;
  std::jthread late([&] { timedOut = Poll(sub, std::chrono::milliseconds(300)); });
  ASSERT_TRUE(WaitUntilBlocked());
  // A commit the subscription's filters do not accept wakes nobody.
  CreateCommitted(kOther);
  late.join();
  EXPECT_TRUE(timedOut.notifications.empty());
  // The commit of the other type happened during the wait, yet the poll ends with the deadline's
  // error and not with an early, empty success.
  EXPECT_TRUE(kxerr::Is(timedOut.err, kxctx::DeadlineExceeded)) << timedOut.err.Text();
  EXPECT_NE(timedOut.err.Text().find("waiter stopped waiting for signal"), std::string_view::npos);
}

TEST_F(NotifyEngineTest, SecondLongPollEvictsTheFirst) {
  const SubscriptionID sub = Subscribe("blobs", "blob");
  capture_->TakeAll();
  notify::ReadResult first, second;
  std::jthread one([&] { first = Poll(sub, std::chrono::seconds(30)); });
  ASSERT_TRUE(WaitUntilBlocked());
  // Forgets the first poll's record, so that the next WaitUntilBlocked can be satisfied only by
  // the second poll.
  capture_->TakeAll();
  std::jthread two([&] { second = Poll(sub, std::chrono::seconds(30)); });
  // Returns because the second poll took the first one's place: nothing has been committed since,
  // so the one other way out would be the 30 second deadline, and that would give a different
  // error.
  one.join();
  EXPECT_TRUE(kxerr::Is(first.err, signalbroker::ErrWaiterEvicted)) << first.err.Text();
  EXPECT_EQ(first.err.Text(), "cannot read new notifications for subscriber: signal channel was evicted by another waiter");
  // The second poll may still be on its way to its wait when the first has been evicted, so the
  // commit has to be held back until it blocks.
  ASSERT_TRUE(WaitUntilBlocked());
  const ResourceID a = CreateCommitted(kBlob);
  two.join();
  ASSERT_FALSE(second.err) << second.err.Text();
  EXPECT_EQ(Resources(second.notifications), (std::vector<ResourceID>{a}));
}

// A client may store filter values that are no filters. Attached by a
// client, they fail the client's commit; attached in a transaction that
// carries out a system event, they are logged and dropped so that the event
// does not fail at every start; and the server still starts with them stored.
TEST_F(NotifyEngineTest, ClientMadeBadFiltersNeitherStopTheServerNorTheEvents) {
  // A good filter that must survive everything below: the bad ones may be dropped, but the
  // subscription has to go on delivering through this one.
  const SubscriptionID sub = Subscribe("blobs", "blob");
  struct Case {
    const char* name;
    std::optional<db::Bytes> data;
    // A part of the error that a client's commit must give for this data.
    const char* commitError;
  };
  const std::vector<Case> cases = {
      {"without data", std::nullopt, "has no data"},
      {"not decoding", db::Bytes{0xFF, 0xFF, 0xFF}, "cannot parse"},
  };
  std::vector<ResourceID> bad;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceID filter;
    ASSERT_FALSE(Commit([&](Tx& tx) {
      // Stores the value directly as a client could, since CreateNotificationFilter encodes a real
      // message and would never produce these bytes.
      auto f = tx.CreateValueResource(notify::NotificationFilterType, {false, c.data});
      ASSERT_TRUE(f.has_value()) << f.error().Text();
      filter = *f;
    }));
    bad.push_back(filter);
    const std::string name = std::string("filter/bad") + std::to_string(bad.size());
    // Writes the field by hand instead of calling AttachFilter. The "filter/" prefix in the name
    // is what makes the subscription bookkeeping treat the field as an attached filter when the
    // transaction commits.
    auto attach = [&](Tx& tx) {
      ASSERT_FALSE(tx.CreateField(sub.ResourceID().Field(name), model::FieldTypeDynamic));
      ASSERT_FALSE(tx.AssignFieldResourceRef(sub.ResourceID().Field(name), filter));
    };
    // The failed commit stores nothing, so the same body can create the same field again in the
    // next transaction.
    kxerr::Error byClient = Commit(attach);
    EXPECT_NE(byClient.Text().find(c.commitError), std::string_view::npos) << byClient.Text();
    capture_->TakeAll();
    // The body is the same as before, so the transaction's name alone turns the error into a
    // logged skip.
    kxerr::Error byEvent = Commit(attach, "processSystemEvent(SomeEvent[by tx 0x1])");
    EXPECT_FALSE(byEvent) << byEvent.Text();
    EXPECT_EQ(capture_->WithMessage("subscription change skipped").size(), 1u);
  }
  capture_->TakeAll();
  Restart();
  // One record for each of the two bad values, which the event transactions left attached in the
  // database; StartModule has already checked that the bootstrap itself succeeded.
  EXPECT_EQ(capture_->WithMessage("notification filter skipped").size(), 2u);
  // The subscription keeps its good filter and nothing else.
  const ResourceID a = CreateCommitted(kBlob);
  auto got = Read(sub);
  ASSERT_EQ(Resources(got), (std::vector<ResourceID>{a}));
  EXPECT_EQ(got[0].FilterName().String(), "blobs");
}

TEST_F(NotifyEngineTest, OperationsRefuseReadOnlyFirstThenAServerWithoutNotifications) {
  const SubscriptionID sub = Subscribe("blobs", "blob");
  // A copy, so that the fixture's own factory keeps its module. The second factory works on the
  // same database, where the subscription made above exists.
  Settings off = settings_;
  off.notify.reset();
  Factory without(*db_, off, logger_, std::make_shared<InternalIDGenerator>());
  struct Case {
    const char* name;
    std::function<kxerr::Error(Tx&)> op;
    const char* context;
  };
  // Need not be a filter: the operations must refuse before they look at their arguments.
  const NotificationFilterID filter(ResourceID(1));
  const std::vector<Case> cases = {
      {"CreateSubscription", [](Tx& tx) { return tx.CreateSubscription(false, true).error(); },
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
    // Both reasons to refuse hold here, since this factory has no notifications either. The answer
    // must be the read-only one, which fixes the order of the two checks.
    auto readOnly = without.NewTx(kxctx::Context::Background(), "ro", false, false);
    kxerr::Error err = c.op(**readOnly);
    EXPECT_TRUE(kxerr::Is(err, itx::ErrReadOnly)) << err.Text();
    // Each operation puts its own context before the shared refusal, so the caller can tell which
    // call was refused.
    EXPECT_TRUE(err.Text().starts_with(c.context)) << err.Text();
    (*readOnly)->Discard();
    auto writable = without.NewTx(kxctx::Context::Background(), "rw", true, false);
    err = c.op(**writable);
    EXPECT_TRUE(kxerr::Is(err, ErrNotificationsNotEnabled)) << err.Text();
    EXPECT_TRUE(err.Text().ends_with("notifications are not supported by this Orvane instance")) << err.Text();
    // Refused before anything was staged: a subscription or filter left behind here would be
    // stored by a later commit.
    EXPECT_TRUE((*writable)->resourceStateChanges().empty());
    (*writable)->Discard();
  }
  auto tx = without.NewTx(kxctx::Context::Background(), "ro", false, false);
  // Reading a notification is allowed in a read-only transaction, so here the missing module is
  // the reason given.
  EXPECT_TRUE(kxerr::Is((*tx)->GetNotification(model::NotificationID(sub, 1)).error(), ErrNotificationsNotEnabled));
  (*tx)->Discard();
}

TEST_F(NotifyEngineTest, EqualFilterMessagesAreOneFilterWhateverThePayloadOrder) {
  auto withPayload = [](std::vector<std::pair<std::string, std::string>> kv) {
    auto msg = Filter("blob");
    for (auto& [k, v] : kv) (*msg.mutable_payload()->mutable_values())[k] = v;
    return msg;
  };
  // Two things have to hold for the IDs to be equal: the messages are encoded to the same bytes
  // whatever the order in which their maps were filled, and equal value resources are merged into
  // one.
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
  // Committed beforehand and blocking, so it is the one that receives the blob below; the
  // subscription created in the same transaction as the blob gets nothing.
  const SubscriptionID old = Subscribe("blobs", "blob", true);
  // The modules' sections lead the report, before the engine's own.
  auto report = [](Tx& tx) {
    const std::string text = kxlog::FieldJSON(ChangesSummary(tx));
    // Starts at the closing brace of the report, so a report without any engine section is kept
    // whole; the brace is cut off and put back at the end.
    size_t end = text.size() - 1;
    for (const char* engine : {"ResourceChanges", "FieldChanges", "EventsGenerated"}) {
      // With the comma after the modules' sections, when there are any.
      const size_t at = text.find(fmt::format("\"{}\":", engine));
      // Cuts before the comma that separates the sections, if there is one. In a report that
      // starts with ResourceChanges the key is found at 1, just after the opening brace, so end
      // becomes 1 and the result is "{}". Taking the smallest position makes the order of the
      // engine's sections irrelevant.
      if (at != std::string::npos) end = std::min(end, at > 1 ? at - 1 : at);
    }
    return text.substr(0, end) + "}";
  };
  auto tx = Open();
  auto sub = tx->CreateSubscription(false, false);
  ASSERT_TRUE(sub.has_value());
  auto filter = tx->CreateNotificationFilter(Filter("blob"));
  ASSERT_TRUE(filter.has_value());
  ASSERT_FALSE(tx->AttachFilter(*sub, model::NotificationFilterName("blobs"), *filter));
  const ResourceID blob = CreateIn(*tx, kBlob);
  EXPECT_EQ(report(*tx), "{}") << "nothing is staged before the commit";
  ASSERT_FALSE(tx->Commit());
  const std::string s = sub->String(), f = filter->String();
  std::string text;
  {
    // The expected settings text is worked out from the stored filter instead of being written
    // down here, so it follows the message's own text form.
    auto rtx = Open(false);
    auto info = rtx->GetResourceInfo(filter->ResourceID(), {});
    ASSERT_TRUE(info.has_value());
    // As a JSON string's content.
    for (char c : notify::DecodeFilter(*info->Data())->String()) {
      // The text goes inside a JSON string, so its quotes need a backslash to match the report.
      if (c == '"') text += '\\';
      text += c;
    }
    rtx->Discard();
  }
  // The filter's ID stands for two things here: the filter attached to the new subscription and
  // the one that accepted the blob for the old subscription. Both were made from equal messages,
  // so they are one value resource. Doubled braces are literal ones for fmt.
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
  // The report names the filter's ID although the call passed just the name, so the reader can see
  // which filter was detached.
  EXPECT_EQ(report(*detach), fmt::format("{{\"SubscriptionChanges\":{{"
                                         "\"FiltersDetached\":{{\"{0}\":{{\"blobs\":\"{1}\"}}}}}}}}",
                                         s, f));
  detach->Discard();
  auto del = Open();
  ASSERT_FALSE(del->DeleteResource(sub->ResourceID()));
  ASSERT_FALSE(del->Commit());
  // Deleting a subscription gives this single section.
  EXPECT_EQ(report(*del), fmt::format("{{\"SubscriptionChanges\":{{\"SubscriptionsDeleted\":[\"{0}\"]}}}}", s));
  del->Discard();
}

// A blocking subscription's notification is bound to a WaitForNotification
// event of the commit that made it; acknowledging it lists that event as
// handled by the acknowledging transaction, which lets the events waiting
// for it run.
TEST_F(NotifyEngineTest, BlockingNotificationsHoldBackTheirEventsUntilAcknowledged) {
  // The two subscriptions use the same filter name, which is fine since a name counts within its
  // subscription, and they differ in nothing but blocking.
  const SubscriptionID blocking = Subscribe("blobs", "blob", true);
  const SubscriptionID plain = Subscribe("blobs", "blob", false);
  uint64_t txID = 0;
  ASSERT_FALSE(Commit([&](Tx& tx) {
    txID = tx.ID();
    CreateIn(tx, kBlob);
  }));
  const model::TxInfo made = ReadTxInfo(txID);
  ASSERT_TRUE(made.Events.has_value());
  std::vector<uint32_t> waits;
  // Collects positions and not just a count, because an event is identified by its transaction and
  // its index in that transaction's list; the index is needed for the comparisons below.
  for (uint32_t i = 0; i < made.Events->size(); ++i) {
    if ((*made.Events)[i].Event->Type() == model::EventWaitForNotification) waits.push_back(i);
  }
  ASSERT_EQ(waits.size(), 1u) << "one event for the one blocking notification";
  auto held = Read(blocking);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(held[0].IsBlocking());
  // If the event stands third in the list, for example, the notification must carry the
  // transaction's ID together with index 2.
  EXPECT_EQ(held[0].SystemEventID(), (model::TxEventId{txID, waits[0]}));
  auto unbound = Read(plain);
  ASSERT_EQ(unbound.size(), 1u);
  EXPECT_FALSE(unbound[0].HasSystemEvent());

  uint64_t ackID = 0;
  ASSERT_FALSE(Commit([&](Tx& tx) {
    ackID = tx.ID();
    // Discarding and acknowledging take the same path. This notification is bound to no event, so
    // it must add nothing to the list of handled events, which is why exactly one entry is
    // expected below.
    ASSERT_FALSE(tx.DiscardNotification(unbound[0].ID()));
    ASSERT_FALSE(tx.AckNotification(held[0].ID()));
  }));
  EXPECT_EQ(ReadTxInfo(ackID).Handled.value_or(std::vector<model::TxEventId>{}),
            (std::vector<model::TxEventId>{{txID, waits[0]}}));

  // All checks above have run by now, and a failed one still makes the test fail; the skip marks
  // that the run does not show waiting events being released.
  GTEST_SKIP() << "holding events back needs the event processor wired into the engine, not on this branch";
}

}  // namespace
}  // namespace orvane::core::transaction
