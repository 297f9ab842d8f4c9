// Hostile clients against the API test server process: a getField, a
// createMap and a ForLoop whose subscription field is pointed at a
// subscription that is not theirs (each controller's own, another watcher's,
// another loop's, another client's), at creation and later. Whatever the
// plant, the server keeps running and starts again on the same database,
// the other client's subscription keeps delivering to it alone, and a plant
// the API lets through leaves its resource with an error.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/testserver/client.h"
#include "qxapi/qxapi/client.h"
#include "qxapi/qxapi/errors.h"
#include "qxapi/qxapi/notification.h"
#include "qxapi/qxapi/tx.h"

namespace orvane::core::inserver::getfield {
namespace {

using qxapi::FieldID;
using qxapi::ResourceID;
using qxapi::ResourceType;
using qxapi::Tx;

const ResourceType kHostileHolder{"hostile/holder", "1"};
const ResourceType kHostileTarget{"hostile/target", "1"};
const ResourceType kArgs{"hostile/args", "1"};
const ResourceType kHostileValue{"hostile/value", "1"};
const ResourceType kLoop{"ForLoop", "1"};
const std::string kWatchField = "watch/get-field/subscription";
const std::string kDenied = "is owned by the server";
const std::string kClientFilter = "probe";

// What a planter does with the subscription it is pointed at.
enum class Planter { kGetField, kCreateMap, kForLoop };
enum class When { kAtCreation, kLater };

class HostilePlantsTest : public core::testserver::ServerTest {
 protected:
  // Commits fn, again after a conflict; the commit's error otherwise. ids
  // come back persistent.
  kxerr::Error Commit(const std::function<void(Tx&)>& fn, std::vector<ResourceID*> ids = {}) {
    kxerr::Error err;
    for (int attempt = 0; attempt < 20; ++attempt) {
      auto tx = client_->Handle().NewTx(kxctx::Context::Background(), {.name = "hostile", .writable = true});
      if (!tx) return tx.error();
      fn(**tx);
      err = (*tx)->Commit();
      if (kxerr::Is(err, qxapi::ErrCommitConflict)) continue;
      if (err) return err;
      for (ResourceID* id : ids) {
        auto p = (*tx)->ToPersistentID(*id);
        if (!p) return p.error();
        *id = *p;
      }
      return {};
    }
    return err;
  }
  void MustCommit(const std::function<void(Tx&)>& fn, std::vector<ResourceID*> ids = {}) {
    kxerr::Error err = Commit(fn, std::move(ids));
    ASSERT_FALSE(err) << err.String();
  }
  // Keeps ref's resource from collection.
  static void Hold(Tx& tx, ResourceID id) {
    ResourceID root = tx.CreateRoot(kHostileHolder);
    tx.CreateField(root.FieldID("held"), qxapi::FieldTypeDynamic);
    tx.SetFieldToResource(root.FieldID("held"), id);
  }
  ResourceID Subscription(ResourceID owner, const std::string& field) {
    qxapi::Field f = client_->WaitField(owner.FieldID(field),
                                        [](const qxapi::Field& v) { return v.HasValue(); });
    EXPECT_TRUE(f.HasValue()) << owner.String() << " has no " << field;
    return f.Value;
  }

  // A getField waiting for an output of a target of its own: the getField.
  ResourceID WaitingGetField() {
    ResourceID gf;
    MustCommit(
        [&](Tx& tx) {
          ResourceID t = tx.CreateEphemeral(kHostileTarget, {});
          gf = tx.GetFutureFieldByResource(t, qxapi::FieldTypeOutput, "later", false).Resource;
          Hold(tx, t);
          Hold(tx, gf);
        },
        {&gf});
    return gf;
  }
  // A createMap of the outputs of a target of its own: the createMap.
  ResourceID WaitingCreateMap(const std::function<void(Tx&, ResourceID)>& plant = {}) {
    ResourceID cm;
    MustCommit(
        [&](Tx& tx) {
          ResourceID t = tx.CreateEphemeral(kHostileTarget, {});
          auto [input, result] = tx.CreateDynamicMap(qxapi::FieldTypeOutput, "out/");
          cm = input.Resource;
          tx.SetFieldToResource(input, t);
          Hold(tx, t);
          Hold(tx, cm);
          if (plant) plant(tx, cm);
        },
        {&cm});
    return cm;
  }
  // A loop over dynamic arguments still open, so that it waits on its own
  // subscription; plant runs on the loop before the commit.
  kx::Result<ResourceID> Loop(const std::function<void(Tx&, ResourceID)>& plant = {}) {
    const std::string settings =
        R"({"outputNames":["a"],"bodyEphemeral":true,)"
        R"("bodyResourceType":{"name":"hostile/body","version":"1"},"bodyData":"",)"
        R"("dynamicArgFieldName":"arg","mode":"usual"})";
    ResourceID loop;
    kxerr::Error err = Commit(
        [&](Tx& tx) {
          ResourceID st = tx.CreateStruct(kArgs, {});
          tx.LockInputs(st);
          ResourceID dyn = tx.CreateStruct(kArgs, {});
          loop = tx.CreateEphemeral(kLoop, {.Data = settings});
          tx.CreateField(loop.FieldID("staticArgs"), qxapi::FieldTypeInput);
          tx.SetFieldToResource(loop.FieldID("staticArgs"), st);
          tx.CreateField(loop.FieldID("dynamicArgs"), qxapi::FieldTypeInput);
          tx.SetFieldToResource(loop.FieldID("dynamicArgs"), dyn);
          tx.CreateField(loop.FieldID("subscription"), qxapi::FieldTypeDynamic);
          if (plant) plant(tx, loop);
          tx.LockInputs(loop);
          Hold(tx, loop);
        },
        {&loop});
    if (err) return kx::Err(err);
    return loop;
  }

  // The other client's garbage-collected subscription, with its filter on
  // fields created on kHostileTarget resources.
  ResourceID ClientSubscription() {
    ResourceID sub;
    MustCommit(
        [&](Tx& tx) {
          sub = tx.CreateSubscription({.gc = true});
          qxapi::NotificationFilter f;
          static_cast<qxapi::ResourceFilter&>(f) =
              qxapi::NewResourceTypeFilter(kHostileTarget.Name, kHostileTarget.Version);
          f.FieldCreated = true;
          tx.AttachFilter(sub, kClientFilter, tx.CreateNotificationFilter(f));
          Hold(tx, sub);
        },
        {&sub});
    return sub;
  }
  // A commit the client's filter matches reaches the client's own long
  // poll, which no server listener evicts; everything read is acknowledged.
  void ExpectClientDelivers(ResourceID sub) {
    MustCommit([&](Tx& tx) {
      ResourceID t = tx.CreateEphemeral(kHostileTarget, {});
      tx.CreateField(t.FieldID("probe"), qxapi::FieldTypeOutput);
    });
    auto [ctx, cancel] = kxctx::WithTimeout(kxctx::Context::Background(), std::chrono::seconds(30));
    auto got = client_->Handle().NotificationsGet(ctx, sub.Uint64(), 0);
    ASSERT_TRUE(got.has_value()) << got.error().String();
    ASSERT_FALSE(got->empty());
    for (const qxapi::Notification& n : *got) {
      EXPECT_EQ(n.FilterName, kClientFilter);
      kxerr::Error err;
      for (int attempt = 0; attempt < 20; ++attempt) {
        err = client_->Handle().AckNotification(kxctx::Context::Background(), n, "hostile.ack");
        if (!kxerr::Is(err, qxapi::ErrCommitConflict)) break;
      }
      ASSERT_FALSE(err) << err.String();
    }
  }
  void ExpectErrored(ResourceID id) {
    qxapi::ResourceInfo info =
        client_->WaitResource(id, [](const qxapi::ResourceInfo& r) { return r.HasErrors; });
    EXPECT_TRUE(info.HasErrors) << id.String() << " carries no error";
  }

  // Points planter's subscription field at sub. A plant the API refuses
  // answers kDenied; one it lets through leaves its resource to check.
  void Plant(Planter planter, When when, ResourceID sub, std::vector<ResourceID>& errored) {
    if (planter == Planter::kForLoop) {
      if (when == When::kAtCreation) {
        // The field the controller fills is the client's to create: only
        // the controller's check stands between the loop and sub.
        auto loop = Loop(
            [&](Tx& tx, ResourceID l) { tx.SetFieldToResource(l.FieldID("subscription"), sub); });
        ASSERT_TRUE(loop.has_value()) << loop.error().String();
        errored.push_back(*loop);
        return;
      }
      auto loop = Loop();
      ASSERT_TRUE(loop.has_value()) << loop.error().String();
      Subscription(*loop, "subscription");
      for (const auto& write : std::vector<std::function<void(Tx&)>>{
               [&](Tx& tx) { tx.SetFieldToResource(loop->FieldID("subscription"), sub); },
               [&](Tx& tx) { tx.ResetField(loop->FieldID("subscription")); },
               [&](Tx& tx) { tx.RemoveField(loop->FieldID("subscription")); },
           }) {
        ExpectDenied(Commit(write));
      }
      return;
    }
    const auto setWatch = [&](Tx& tx, ResourceID watcher) {
      tx.CreateField(watcher.FieldID(kWatchField), qxapi::FieldTypeOneTimeWritable);
      tx.SetFieldToResource(watcher.FieldID(kWatchField), sub);
    };
    if (when == When::kAtCreation) {
      ExpectDenied(Commit([&](Tx& tx) {
        ResourceID watcher;
        if (planter == Planter::kGetField) {
          ResourceID t = tx.CreateEphemeral(kHostileTarget, {});
          watcher = tx.GetFutureFieldByResource(t, qxapi::FieldTypeOutput, "never", false).Resource;
          Hold(tx, t);
        } else {
          auto [input, result] = tx.CreateDynamicMap(qxapi::FieldTypeOutput, "out/");
          watcher = input.Resource;
        }
        Hold(tx, watcher);
        setWatch(tx, watcher);
      }));
      return;
    }
    const ResourceID watcher =
        planter == Planter::kGetField ? WaitingGetField() : WaitingCreateMap();
    Subscription(watcher, kWatchField);
    for (const auto& write : std::vector<std::function<void(Tx&)>>{
             [&](Tx& tx) { setWatch(tx, watcher); },
             [&](Tx& tx) { tx.ResetField(watcher.FieldID(kWatchField)); },
             [&](Tx& tx) { tx.RemoveField(watcher.FieldID(kWatchField)); },
         }) {
      ExpectDenied(Commit(write));
    }
  }
  static void ExpectDenied(const kxerr::Error& err) {
    ASSERT_TRUE(err) << "the plant was let through";
    EXPECT_NE(err.String().find(kDenied), std::string::npos) << err.String();
  }
};

TEST_F(HostilePlantsTest, NoSubscriptionFieldMakesTheServerListenToAnotherOnesSubscription) {
  qxapi::Qx& api = client_->Handle();
  const kxctx::Context bg = kxctx::Context::Background();
  struct Target {
    std::string name;
    ResourceID sub;
  };
  std::vector<Target> targets;
  for (const char* type : {"get-field", "for-loop", "context-resolver"}) {
    auto info = api.GetControllerInfo(bg, type);
    ASSERT_TRUE(info.has_value()) << info.error().String();
    targets.push_back({std::string(type) + "'s", ResourceID(info->SubscriptionID)});
  }
  targets.push_back({"another getField's", Subscription(WaitingGetField(), kWatchField)});
  targets.push_back({"another createMap's", Subscription(WaitingCreateMap(), kWatchField)});
  auto other = Loop();
  ASSERT_TRUE(other.has_value()) << other.error().String();
  targets.push_back({"another loop's", Subscription(*other, "subscription")});
  const ResourceID clients = ClientSubscription();
  targets.push_back({"another client's", clients});

  struct Row {
    std::string name;
    Planter planter;
    When when;
  };
  const std::vector<Row> rows = {
      {"getField at creation", Planter::kGetField, When::kAtCreation},
      {"getField later", Planter::kGetField, When::kLater},
      {"createMap at creation", Planter::kCreateMap, When::kAtCreation},
      {"createMap later", Planter::kCreateMap, When::kLater},
      {"ForLoop at creation", Planter::kForLoop, When::kAtCreation},
      {"ForLoop later", Planter::kForLoop, When::kLater},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<ResourceID> errored;
    for (const Target& t : targets) {
      SCOPED_TRACE(t.name);
      Plant(row.planter, row.when, t.sub, errored);
    }
    for (ResourceID id : errored) ExpectErrored(id);
    ExpectClientDelivers(clients);
    ASSERT_TRUE(server_->Running());
    Restart();
    ASSERT_TRUE(server_->Running());
    ExpectClientDelivers(clients);
    for (ResourceID id : errored) ExpectErrored(id);
    ASSERT_TRUE(server_->Running());
  }
}

}  // namespace
}  // namespace orvane::core::inserver::getfield
