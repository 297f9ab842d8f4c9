// The get-field controller on the real core, driven through engine
// transactions: the migration's batches and cursors, and the one-at-a-time
// rule of the watch listeners.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/inserver/getfield/getfield.h"
#include "platform/core/qx/qx.h"
#include "platform/db/codec.h"
#include "platform/db/rocksdrv/rocksdrv.h"
#include "platform/db/rocksdrv/test_support.h"
#include "platform/interfaces/ikv/ikv.h"
#include "platform/modules/notify/notifyread/reader.h"
#include "platform/interfaces/iplatform/commit_testing.h"
#include "qxapiproto/resource_types.pb.h"
#include "util/kxlog/capture.h"
#include "util/kxlog/kxlog.h"
#include "util/kxtesting/wait.h"

namespace orvane::core::inserver::getfield {
namespace {

namespace itx = interfaces::itx;

const model::ResourceType kGetField{"json/getField", "1"};
const model::ResourceType kTarget{"test/target", "1"};
const model::ResourceType kHolder{"test/holder", "1"};
const model::ResourceType kCreateMap{"json/createMap", "1"};

// The core's platform as the controller sees it, recording the engine
// transactions it opens; a delay in the watch handlers' NewTx widens the
// window in which two of them would overlap.
class RecordingPlatform final : public interfaces::iplatform::Platform {
 public:
  core::qx::Qx* core = nullptr;

  kx::Result<bool> ControllerExists(const kxctx::Context& ctx,
                                    const model::ControllerType& t) override {
    return core->ControllerExists(ctx, t);
  }
  kxerr::Error ControllerUpdate(const kxctx::Context& ctx, const model::ControllerType& t,
                                const interfaces::iplatform::Filters& f,
                                const interfaces::iplatform::Schemas& s) override {
    return core->ControllerUpdate(ctx, t, f, s);
  }
  kx::Result<model::ControllerInfo> GetController(const kxctx::Context& ctx,
                                                  const model::ControllerType& t) override {
    return core->GetController(ctx, t);
  }
  kx::Result<std::vector<model::Notification>> GetNotifications(const kxctx::Context& ctx,
                                                                model::SubscriptionID sub,
                                                                int max) override {
    return core->GetNotifications(ctx, sub, max);
  }
  kx::Result<interfaces::iplatform::Registration> RegisterController(
      const kxctx::Context& ctx, const model::ControllerType& t, const interfaces::iplatform::Filters& f,
      const interfaces::iplatform::Schemas& s) override {
    return core->RegisterController(ctx, t, f, s);
  }
  void KeepFromClients(model::SubscriptionID sub) override { core->KeepFromClients(sub); }
  kx::Result<std::unique_ptr<itx::Tx>> NewTx(const kxctx::Context& ctx, itx::TxOptions options) override {
    {
      std::lock_guard l(mu_);
      opened_.push_back(std::string(options.name) + (options.writable ? "/w" : "/r"));
    }
    if (options.name == "GetField.Watch") {
      const int now = ++in_watch_;
      int seen = max_in_watch_.load();
      while (now > seen && !max_in_watch_.compare_exchange_weak(seen, now)) {
      }
      // A slow watch, not a wait: long enough for watches to overlap.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      --in_watch_;
      ++watch_txs_;
    }
    return core->NewTx(ctx, options);
  }

  std::vector<std::string> Opened() {
    std::lock_guard l(mu_);
    return opened_;
  }
  int MaxInWatch() const { return max_in_watch_; }
  int WatchTxs() const { return watch_txs_; }

 private:
  std::mutex mu_;
  std::vector<std::string> opened_;  // guarded by mu_
  std::atomic<int> in_watch_{0};
  std::atomic<int> max_in_watch_{0};
  std::atomic<int> watch_txs_{0};
};

class GetFieldCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = db::rocksdrv::New(kxlog::Nop(), dir_.Sub("db"));
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    db_ = std::move(*d);
  }
  void TearDown() override {
    Stop();
    if (db_) db_->Close();
  }

  // A core on the database; with the controller over platform_ when asked.
  void Start(bool withGetField) {
    core::qx::Options opts{.logger = logger_};
    if (withGetField) {
      opts.embedded_controllers = {[this](core::qx::Qx& q, const kxctx::Context&, const kxlog::Logger& logger) {
        platform_.core = &q;
        return New(
            platform_,
            {logger.Named("GetField"), [&q](const kxctx::Context& ctx, model::SubscriptionID sub,
                                            int max, NotificationsDoneFunc done) {
               q.GetNotificationsAsync(
                   ctx, sub, max, modules::notify::notifyread::PollOwner::kServer, std::move(done));
             }});
      }};
    }
    auto q = core::qx::NewQx(kxctx::Context::Background(), *db_, std::move(opts));
    ASSERT_TRUE(q.has_value()) << q.error().Text();
    core_ = std::move(*q);
  }
  void Stop() {
    if (core_) core_->Close();
    core_.reset();
  }

  // Commits fn's writes, again on a conflict with the core's own
  // transactions, and waits until their events are carried out.
  void Write(const std::function<void(itx::Tx&)>& fn) {
    uint64_t id = 0;
    kxerr::Error err = interfaces::iplatform::testing::CommitRetrying(*core_, "test", fn, &id);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(core_->Sync(kxctx::Context::Background(), id));
  }
  template <class F>
  void Read(F&& fn) {
    auto tx = core_->NewTx(kxctx::Context::Background(), {.name = "test-read"});
    ASSERT_TRUE(tx.has_value()) << tx.error().Text();
    fn(**tx);
    (*tx)->Discard();
  }

  // A target kept alive by a root, and count getFields on it waiting for
  // its output "out", made as a core without the controller makes them: no
  // subscription, nothing served.
  std::vector<model::ResourceID> WaitingGetFields(int count, model::ResourceID* target) {
    std::vector<model::ResourceID> ids;
    Write([&](itx::Tx& tx) {
      *target = Must(tx.CreateStructResource(kTarget, {}));
      holder_ = Must(tx.CreateRoot(kHolder));
      const model::ResourceID holder = holder_;
      Hold(tx, holder, "target", *target);
      const std::string data = R"({"fieldName":"out","fieldType":"Output"})";
      for (int i = 0; i < count; ++i) {
        model::ResourceID gf =
            Must(tx.CreateEphemeralResource(kGetField, {db::Bytes(data.begin(), data.end())}));
        ASSERT_FALSE(tx.CreateField(gf.Field("resource"), model::FieldTypeInput));
        ASSERT_FALSE(tx.CreateField(gf.Field("result"), model::FieldTypeOutput));
        ASSERT_FALSE(tx.AssignFieldResourceRef(gf.Field("resource"), *target));
        Hold(tx, holder, "gf" + std::to_string(i), gf);
        ids.push_back(gf);
      }
    });
    return ids;
  }
  static void Hold(itx::Tx& tx, model::ResourceID holder, const std::string& name,
                   model::ResourceID what) {
    ASSERT_FALSE(tx.CreateField(holder.Field(name), model::FieldTypeDynamic));
    ASSERT_FALSE(tx.AssignFieldResourceRef(holder.Field(name), what));
  }
  bool Subscribed(model::ResourceID gf) {
    bool has = false;
    Read([&](itx::Tx& tx) {
      auto f = tx.GetFieldInfo(gf.Field("watch/get-field/subscription"));
      has = f.has_value() && f->HasValue();
    });
    return has;
  }
  template <class T>
  static T Must(kx::Result<T> r) {
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? *r : T{};
  }

  kxlog::Logger logger_ = kxlog::Nop();
  // The root that keeps the last WaitingGetFields alive.
  model::ResourceID holder_;
  db::rocksdrv::testing::TempDir dir_;
  std::unique_ptr<db::rocksdrv::RocksLLDB> db_;
  std::unique_ptr<core::qx::Qx> core_;
  RecordingPlatform platform_;
};

constexpr std::string_view kCursorKey = "get-field/migration.000/next-batch";

TEST_F(GetFieldCoreTest, TheMigrationServesWaitingGetFieldsInBatchesAndStoresTheCursorAfterEach) {
  Start(false);
  model::ResourceID target;
  const std::vector<model::ResourceID> gfs = WaitingGetFields(2500, &target);
  Stop();

  // A first start: no migration recorded yet.
  auto [logger, records] = kxlog::NewCaptureLogger(kxlog::Level::kWarn);
  logger_ = logger;
  Start(true);
  for (model::ResourceID gf : gfs) ASSERT_TRUE(Subscribed(gf)) << gf.String();
  // The restore after the migration finds each new listener still waiting
  // for the start, and replaces it.
  EXPECT_EQ(records
                ->WithMessage(
                    "attempt to start listener for the same watcher twice. Stopping old listener")
                .size(),
            gfs.size());
  EXPECT_EQ(records->WithMessage("old listener stopped").size(), gfs.size());

  // Between the cursor writes, the getFields served in each batch.
  std::vector<int> batches;
  int served = 0;
  for (const std::string& name : platform_.Opened()) {
    if (name == "GetField.ResourceSet/w") ++served;
    if (name == "getField.migration.000/w") {
      batches.push_back(served);
      served = 0;
    }
  }
  EXPECT_EQ(batches, (std::vector<int>{1000, 1000, 500}));
  Read([&](itx::Tx& tx) {
    auto md = Must(tx.ControllerMetadata(model::ControllerType("get-field")));
    ASSERT_NE(md, nullptr);
    model::ResourceID cursor;
    auto found = md->GetValueIfExists(db::String16(std::string(kCursorKey)),
                                      [&](db::ByteView b) { return cursor.UnmarshalBinary(b); });
    ASSERT_TRUE(found.has_value() && *found);
    EXPECT_EQ(cursor, gfs.back());
  });
}

TEST_F(GetFieldCoreTest, AStoredCursorMakesTheMigrationStartBehindIt) {
  Start(false);
  // Registered without filters, so that nothing queues for it meanwhile,
  // and without a recorded migration.
  ASSERT_TRUE(core_->RegisterController(kxctx::Context::Background(),
                                        model::ControllerType("get-field"), {}, {}));
  model::ResourceID target;
  const std::vector<model::ResourceID> gfs = WaitingGetFields(5, &target);
  Write([&](itx::Tx& tx) {
    auto md = Must(tx.ControllerMetadata(model::ControllerType("get-field")));
    ASSERT_NE(md, nullptr);
    ASSERT_FALSE(md->SetValue(db::String16(std::string(kCursorKey)), db::UInt64(gfs[2].Uint64())));
  });
  Stop();

  Start(true);
  for (size_t i = 0; i < gfs.size(); ++i) {
    EXPECT_EQ(Subscribed(gfs[i]), i > 2) << i;
  }
}

TEST_F(GetFieldCoreTest, WatchListenersHandleOneNotificationAtATime) {
  Start(true);
  std::vector<model::ResourceID> targets(4);
  std::vector<model::ResourceID> gfs;
  for (model::ResourceID& t : targets) {
    std::vector<model::ResourceID> one = WaitingGetFields(1, &t);
    gfs.push_back(one.front());
  }
  // Served through the main subscription: each getField gets its listener.
  for (model::ResourceID gf : gfs) {
    ASSERT_TRUE(kxtesting::WaitUntil("the getField's listener", [&] { return Subscribed(gf); }));
  }
  // One commit gives every listener a notification at once.
  Write([&](itx::Tx& tx) {
    for (model::ResourceID t : targets)
      ASSERT_FALSE(tx.CreateField(t.Field("out"), model::FieldTypeOutput));
  });
  EXPECT_TRUE(kxtesting::WaitUntil("a watch transaction per target",
                                   [&] { return platform_.WatchTxs() >= static_cast<int>(targets.size()); }));
  EXPECT_EQ(platform_.MaxInWatch(), 1);
}

TEST_F(GetFieldCoreTest, DeletingAWatchingGetFieldEndsItsListener) {
  // Not a structured binding: the lambda below captures the records.
  auto captured = kxlog::NewCaptureLogger(kxlog::Level::kDebug);
  logger_ = captured.first;
  const std::shared_ptr<kxlog::Capture> records = captured.second;
  Start(true);
  model::ResourceID target;
  const model::ResourceID gf = WaitingGetFields(1, &target).front();
  ASSERT_TRUE(kxtesting::WaitUntil("the getField's listener", [&] { return Subscribed(gf); }));
  auto ended = [&] {
    for (const auto& r : records->WithMessage("listener removed from activeListeners index")) {
      if (r.Text("getFieldID") == gf.String()) return true;
    }
    return false;
  };
  EXPECT_FALSE(ended());
  // Unreferenced, the ephemeral getField is collected: its deletion stops
  // the listener.
  Write([&](itx::Tx& tx) { ASSERT_FALSE(tx.DeleteField(holder_.Field("gf0"))); });
  EXPECT_TRUE(kxtesting::WaitUntil("the listener to stop", ended));
}

// Watchers whose subscription field was written into the database directly
// (no client of the API can): pointed at get-field's own subscription and at
// another one's. Served, each gets an error and no listener; after a
// restart the restore leaves them out again; the server never reads either
// subscription, so the other one's notifications stay for their reader.
TEST_F(GetFieldCoreTest, AWatcherPointedAtAnotherSubscriptionIsLeftOutWithAnError) {
  auto captured = kxlog::NewCaptureLogger(kxlog::Level::kDebug);
  logger_ = captured.first;
  const std::shared_ptr<kxlog::Capture> records = captured.second;
  Start(true);
  model::SubscriptionID own;
  Read([&](itx::Tx& tx) {
    own = Must(tx.GetController(model::ControllerType("get-field"))).SubscriptionID;
  });
  model::ResourceID target;
  model::SubscriptionID other;
  std::vector<model::ResourceID> watchers;
  Write([&](itx::Tx& tx) {
    target = Must(tx.CreateStructResource(kTarget, {}));
    holder_ = Must(tx.CreateRoot(kHolder));
    Hold(tx, holder_, "target", target);
    other = Must(tx.CreateSubscription({.gc = true}));
    ::Velmorin::QX::RTypes::NotificationFilter f;
    f.set_resource_id(target.Uint64());
    f.mutable_event_filter()->set_field_created(true);
    ASSERT_FALSE(tx.AttachFilter(other, model::NotificationFilterName("theirs"),
                                 Must(tx.CreateNotificationFilter(f))));
    Hold(tx, holder_, "other", other.ResourceID());
    const std::string getFieldData = R"({"fieldName":"out","fieldType":"Output"})";
    const std::string createMapData = R"({"prefixName":"","fieldType":"Output"})";
    for (model::SubscriptionID sub : {own, other}) {
      for (const auto& [type, data] :
           {std::pair{kGetField, getFieldData}, std::pair{kCreateMap, createMapData}}) {
        model::ResourceID w =
            Must(tx.CreateEphemeralResource(type, {db::Bytes(data.begin(), data.end())}));
        ASSERT_FALSE(tx.CreateField(w.Field("resource"), model::FieldTypeInput));
        ASSERT_FALSE(tx.CreateField(w.Field("result"), model::FieldTypeOutput));
        ASSERT_FALSE(
            tx.CreateField(w.Field("watch/get-field/subscription"), model::FieldTypeGenericOTW));
        ASSERT_FALSE(
            tx.AssignFieldResourceRef(w.Field("watch/get-field/subscription"), sub.ResourceID()));
        ASSERT_FALSE(tx.AssignFieldResourceRef(w.Field("resource"), target));
        Hold(tx, holder_, "w" + std::to_string(watchers.size()), w);
        watchers.push_back(w);
      }
    }
  });
  auto errored = [&](model::ResourceID id) {
    bool set = false;
    Read([&](itx::Tx& tx) { set = Must(tx.GetResourceErrorID(id)).IsSet(); });
    return set;
  };
  auto leftOut = [&](model::ResourceID id) {
    int n = 0;
    for (const auto& r : records->WithMessage(
             "watch subscription was not made for the watcher, no listener is started")) {
      if (r.Text("watcherID") == id.String()) ++n;
    }
    return n;
  };
  for (model::ResourceID w : watchers) {
    SCOPED_TRACE(w.String());
    EXPECT_TRUE(kxtesting::WaitUntil("the watcher's error", [&] { return errored(w); }));
    EXPECT_EQ(leftOut(w), 1);
  }

  Stop();
  Start(true);
  for (model::ResourceID w : watchers) {
    SCOPED_TRACE(w.String());
    EXPECT_EQ(leftOut(w), 2);
    EXPECT_TRUE(errored(w));
  }
  EXPECT_TRUE(records->WithMessage("listener restored").empty());
  // The other subscription's notification waits for its own reader.
  Write([&](itx::Tx& tx) {
    ASSERT_FALSE(tx.CreateField(target.Field("late"), model::FieldTypeOutput));
  });
  auto [ctx, cancel] = kxctx::WithTimeout(kxctx::Context::Background(), std::chrono::seconds(30));
  auto got = core_->GetNotifications(ctx, other, 0);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_FALSE(got->empty());
  for (const model::Notification& n : *got) EXPECT_EQ(n.FilterName().String(), "theirs");
}

}  // namespace
}  // namespace orvane::core::inserver::getfield
