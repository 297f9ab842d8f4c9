// The controller operations, the instance identifier and the notification
// reads of the core object, on a real database.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "platform/core/qx/qx.h"
#include "platform/db/rocksdrv/rocksdrv.h"
#include "platform/db/rocksdrv/test_support.h"
#include "platform/interfaces/itx/itx.h"
#include "platform/modules/notify/module.h"
#include "platform/interfaces/iplatform/commit_testing.h"
#include "qxapiproto/resource_types.pb.h"
#include "util/signalbroker/signalbroker.h"

namespace orvane::core::qx {
namespace {

using namespace std::chrono_literals;

// Runs a core object over a database in a temporary directory. Start and Stop are kept apart from
// SetUp and TearDown so that a test can restart both on the same files.
class CoreControllersTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  void TearDown() override { Stop(); }
  // A failed assertion here leaves only this function, with q_ or db_ possibly still null, which
  // is why Stop checks both.
  void Start() {
    auto d = db::rocksdrv::New(kxlog::Nop(), dir_.Sub("db"));
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    db_ = std::move(*d);
    auto q = NewQx(kxctx::Context::Background(), *db_, {});
    ASSERT_TRUE(q.has_value()) << q.error().Text();
    q_ = std::move(*q);
  }
  void Stop() {
    // The core was built on a reference to the database, so it is closed and destroyed first.
    if (q_) q_->Close();
    q_.reset();
    if (db_) db_->Close();
    db_.reset();
  }

  // Matches the creation of resources of type t, so every root that CommitRoots makes of that type
  // counts as one notification: three roots, three notifications.
  static Velmorin::QX::RTypes::NotificationFilter CreatedOf(const model::ResourceType& t) {
    Velmorin::QX::RTypes::NotificationFilter f;
    f.mutable_resource_type()->set_name(t.Name());
    f.mutable_resource_type()->set_version(t.Version());
    f.mutable_event_filter()->set_resource_created(true);
    return f;
  }
  static interfaces::iplatform::Schemas SchemaOf(const model::ResourceType& t) {
    auto field = model::NewFieldSchema(model::FieldTypeInput, "in");
    // A fatal assertion needs a function returning void, so this one can only be an EXPECT.
    EXPECT_TRUE(field.has_value());
    return {{t, model::ResourceSchema({*field})}};
  }
  // Commits n roots of type t.
  void CommitRoots(const model::ResourceType& t, int n) {
    // A fatal assertion inside the lambda ends the lambda, not the test; the check on err after it
    // covers the commit.
    kxerr::Error err = interfaces::iplatform::testing::CommitRetrying(
        *q_, "roots", [&](interfaces::itx::Tx& tx) {
          for (int i = 0; i < n; ++i) {
            auto id = tx.CreateRoot(t);
            ASSERT_TRUE(id.has_value()) << id.error().Text();
          }
        });
    ASSERT_FALSE(err) << err.Text();
  }

  // Declared first and so destroyed last, after the database that keeps its files in it.
  db::rocksdrv::testing::TempDir dir_;
  std::unique_ptr<db::rocksdrv::RocksLLDB> db_;
  std::unique_ptr<Qx> q_;
  const kxctx::Context ctx_ = kxctx::Context::Background();
  const model::ResourceType watched_{"test/watched", "1"};
  const model::ResourceType served_{"test/served", "1"};
};

TEST_F(CoreControllersTest, TypesWithAnIdenticalFilterRegisterAndUpdateAtOnce) {
  // The filter is a deduplicated value: every registration writes it.
  const interfaces::iplatform::Filters filters = {{model::NotificationFilterName("created"), CreatedOf(watched_)}};
  constexpr int kTypes = 8;
  // The order matters: the update pass works on the types that the register pass has stored.
  for (bool update : {false, true}) {
    SCOPED_TRACE(update ? "update" : "register");
    // Sized before the threads start; each thread writes only its own element, so no lock is
    // needed.
    std::vector<kxerr::Error> errs(kTypes);
    {
      // The threads join when this inner block ends, so errs is read only after all of them have
      // finished.
      std::vector<std::jthread> threads;
      for (int i = 0; i < kTypes; ++i) {
        // The index is copied because the loop goes on changing it; everything captured by
        // reference outlives the threads.
        threads.emplace_back([&, i] {
          const model::ControllerType ct("test-same-" + std::to_string(i));
          if (update) {
            errs[i] = q_->ControllerUpdate(ctx_, ct, filters, {});
          } else if (auto reg = q_->RegisterController(ctx_, ct, filters, {}); !reg) {
            errs[i] = reg.error();
          }
        });
      }
    }
    // Counting only conflicts among the types themselves, if one of the eight committed per round,
    // the last would succeed on its eighth attempt, within the 21 allowed.
    for (const auto& err : errs) EXPECT_FALSE(err) << err.Text();
  }
}

TEST_F(CoreControllersTest, RegisterUpdateDeregisterAndRegisterAgain) {
  const model::ControllerType ct("test-ctl");
  auto reg = q_->RegisterController(ctx_, ct, {{model::NotificationFilterName("created"), CreatedOf(watched_)}},
                                    SchemaOf(served_));
  ASSERT_TRUE(reg.has_value()) << reg.error().Text();
  EXPECT_NE(reg->controller_id.Uint64(), 0u);
  EXPECT_TRUE(reg->subscription_id.ResourceID().IsSet());

  auto exists = q_->ControllerExists(ctx_, ct);
  ASSERT_TRUE(exists.has_value());
  EXPECT_TRUE(*exists);
  auto info = q_->GetController(ctx_, ct);
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  // A lookup by type must lead to the same controller and subscription that registration returned,
  // since the notification reads find the subscription this way.
  EXPECT_EQ(info->ID, reg->controller_id);
  EXPECT_EQ(info->SubscriptionID, reg->subscription_id);

  // The type's own schemas go before the new ones are compared.
  kxerr::Error err = q_->ControllerUpdate(ctx_, ct, {{model::NotificationFilterName("created"), CreatedOf(watched_)}},
                                          SchemaOf(served_));
  EXPECT_FALSE(err) << err.Text();

  // The filter attached by registration delivers.
  CommitRoots(watched_, 3);
  // Three roots match the filter and max is 2, so one notification is left out of this read.
  auto got = q_->GetControllerNotifications(ctx_, ct, 2);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->size(), 2u) << "at most max at once";

  err = q_->DeregisterController(ctx_, ct);
  ASSERT_FALSE(err) << err.Text();
  exists = q_->ControllerExists(ctx_, ct);
  ASSERT_TRUE(exists.has_value());
  EXPECT_FALSE(*exists) << "deregistration returns once its events ran";

  // Succeeds only if deregistration has freed the type; the next test shows that a second
  // registration of a stored type is refused.
  reg = q_->RegisterController(ctx_, ct, {}, {});
  ASSERT_TRUE(reg.has_value()) << reg.error().Text();
}

TEST_F(CoreControllersTest, FailedOperationsAreWrappedAndStoreNothing) {
  const model::ControllerType ct("test-ctl");
  ASSERT_TRUE(q_->RegisterController(ctx_, ct, {}, SchemaOf(served_)).has_value());

  // With no schemas passed the schema loop has nothing to check, so this refusal cannot be the one
  // for an existing schema.
  auto twice = q_->RegisterController(ctx_, ct, {}, {});
  ASSERT_FALSE(twice.has_value());
  // Only the prefix is compared, because the rest of the text comes from the layers below.
  EXPECT_TRUE(twice.error().Text().starts_with("failed to register new controller of type \"test-ctl\": "))
      << twice.error().Text();

  auto created = q_->ControllerCreate(ctx_, model::ControllerType("bare-ctl"));
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  // The single attempt of ControllerCreate fails because the first call has already stored the
  // type.
  auto createdTwice = q_->ControllerCreate(ctx_, model::ControllerType("bare-ctl"));
  ASSERT_FALSE(createdTwice.has_value());
  EXPECT_TRUE(createdTwice.error().Text().starts_with("failed to create new controller of type \"bare-ctl\": "))
      << createdTwice.error().Text();
  auto notRegistered = q_->ControllerUpdate(ctx_, model::ControllerType("missing-ctl"), {}, {});
  ASSERT_TRUE(notRegistered);
  EXPECT_TRUE(notRegistered.Text().starts_with("failed to update controller \"missing-ctl\" schemas and filters: "))
      << notRegistered.Text();

  // With no such type there is no subscription to wait on, so the read returns an error instead of
  // blocking.
  auto missing = q_->GetControllerNotifications(ctx_, model::ControllerType("missing-ctl"), 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Text().starts_with("failed to read notifications for controller of type \"missing-ctl\""))
      << missing.error().Text();
  auto exists = q_->ControllerExists(ctx_, model::ControllerType("missing-ctl"));
  ASSERT_TRUE(exists.has_value());
  EXPECT_FALSE(*exists);
}

TEST_F(CoreControllersTest, InstanceIdentifierIsStoredOnceAndSurvivesRestarts) {
  auto first = q_->GetOrSetInstanceID(ctx_);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  // The text form has 32 hexadecimal digits in groups of 8, 4, 4, 4 and 12, and four dashes make
  // it 36. The dashes fall at 8, 13, 18 and 23, and the version digit opens the third group at 14.
  ASSERT_EQ(first->size(), 36u);
  for (size_t pos : {8u, 13u, 18u, 23u}) EXPECT_EQ((*first)[pos], '-') << *first;
  EXPECT_EQ((*first)[14], '4') << "a random (version 4) identifier";
  EXPECT_EQ(*q_->GetOrSetInstanceID(ctx_), *first);
  // Closes and reopens the database with a new core object, so the identifier read next has to
  // come from the stored files.
  Stop();
  Start();
  auto later = q_->GetOrSetInstanceID(ctx_);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(*later, *first);

  // The record itself: table 0x0001, "instanceID" and the text, each with
  // a 16-bit length.
  auto t = db_->NewTransaction(ctx_, "probe", false);
  // The bytes 00 0a are 10, the length of "instanceID". The explicit count of 4 is needed because
  // the literal starts with a zero byte, where a plain C string would end.
  std::string key = std::string("\x00\x01\x00\x0a", 4) + "instanceID";
  auto v = t->GetValueCopy(db::Encoded(db::Bytes(key.begin(), key.end())));
  t->Discard();
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  // The bytes 00 24 are 36, the length of the identifier, so the whole value is 38 bytes long.
  EXPECT_EQ(std::string(v->begin(), v->end()), std::string("\x00\x24", 2) + *first);
}

// Runs op again while it conflicts with the core's own event transactions
// (those of the commit just before it), as a client does.
template <class F>
kxerr::Error RetryConflicts(F&& op) {
  kxerr::Error err;
  // Twenty attempts without a pause; if the last one conflicts too, its conflict is returned.
  for (int attempt = 0; attempt < 20; ++attempt) {
    err = op();
    // Success leaves here as well, since an empty error is not a conflict.
    if (!kxerr::Is(err, db::ErrConflict)) return err;
  }
  return err;
}

TEST_F(CoreControllersTest, NotificationReadsAndFilterOperationsOfASubscription) {
  // Both identifiers are declared outside the block because they are used after its transaction
  // has ended.
  model::SubscriptionID sub;
  model::NotificationFilterID filter;
  {
    auto tx = q_->NewTx(ctx_, {.name = "sub", .writable = true});
    ASSERT_TRUE(tx.has_value());
    auto s = (*tx)->CreateSubscription({});
    ASSERT_TRUE(s.has_value());
    sub = *s;
    auto f = (*tx)->CreateNotificationFilter(CreatedOf(watched_));
    ASSERT_TRUE(f.has_value());
    filter = *f;
    // A filter that nothing refers to is garbage once its transaction
    // commits, and the collection may remove it before the attach below:
    // a second subscription holds it meanwhile.
    auto holder = (*tx)->CreateSubscription({});
    ASSERT_TRUE(holder.has_value());
    ASSERT_FALSE((*tx)->AttachFilter(*holder, model::NotificationFilterName("holder"), filter));
    ASSERT_FALSE((*tx)->Commit());
  }
  kxerr::Error err = RetryConflicts(
      [&] { return q_->AttachFilter(ctx_, sub, model::NotificationFilterName("created"), filter); });
  ASSERT_FALSE(err) << err.Text();
  CommitRoots(watched_, 3);
  auto got = q_->GetNotifications(ctx_, sub, 2);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->size(), 2u);
  // A max of 0 sets no limit. All three come back, including the two returned just before, so
  // reading does not consume notifications.
  got = q_->GetNotifications(ctx_, sub, 0);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 3u);

  // Detaching a name that was never attached is not an error.
  err = RetryConflicts(
      [&] { return q_->DetachFilter(ctx_, sub, model::NotificationFilterName("never-attached")); });
  EXPECT_FALSE(err) << err.Text();
  err = RetryConflicts(
      [&] { return q_->DetachFilter(ctx_, sub, model::NotificationFilterName("created")); });
  ASSERT_FALSE(err) << err.Text();

  // With its only filter gone nothing is deliverable: the read waits until
  // its context ends.
  auto [c, cancel] = kxctx::WithTimeout(ctx_, 100ms);
  got = q_->GetNotifications(c, sub, 0);
  cancel();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Text().starts_with("failed to read notifications for subscription \"" + sub.String() + "\""))
      << got.error().Text();
}

// A poll of a client never takes the place of a poll of the server: it ends
// at once with the eviction, and the server's poll still gets the
// notification.
TEST_F(CoreControllersTest, AClientPollEndsAtOnceWhileAServerPollWaits) {
  const model::ControllerType ct("test-ctl");
  auto reg = q_->RegisterController(ctx_, ct, {{model::NotificationFilterName("created"), CreatedOf(watched_)}}, {});
  ASSERT_TRUE(reg.has_value()) << reg.error().Text();
  // The launch policy forces a thread of its own; a deferred call would not start before get, and
  // no poll would be registered for the wait below.
  auto server = std::async(std::launch::async, [&] { return q_->GetNotifications(ctx_, reg->subscription_id, 1); });
  // The server's poll waits once it is registered as the reader.
  ASSERT_TRUE(q_->Notifications().Reader().WaitForPollForTest(reg->subscription_id, 10s));

  // Carries the result from the callback to the test, whichever thread the callback runs on.
  std::promise<kx::Result<std::vector<model::Notification>>> client;
  q_->GetNotificationsAsync(
      ctx_, reg->subscription_id, 1, modules::notify::notifyread::PollOwner::kClient,
      [&](kx::Result<std::vector<model::Notification>> r) { client.set_value(std::move(r)); });
  auto clientResult = client.get_future().get();
  ASSERT_FALSE(clientResult.has_value());
  EXPECT_TRUE(kxerr::Is(clientResult.error(), signalbroker::ErrWaiterEvicted)) << clientResult.error().Text();

  // Committed only after the client's poll has ended, so the one notification can be delivered
  // only to the server's poll, which is still waiting.
  CommitRoots(watched_, 1);
  auto got = server.get();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->size(), 1u);
}

}  // namespace
}  // namespace orvane::core::qx
