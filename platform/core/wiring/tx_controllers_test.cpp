/*
 * Exercises the transaction operations for controllers, resource schemas, controller URLs, API
 * features and subscriptions, against a real database. Most tests work on plain transactions from
 * Open() and Commit(), where no event processor is started. Those that depend on garbage
 * collection or notifications start an EngineHarness and use CommitAndSync, which also waits for
 * the events of a commit. The fixture keeps the schema registry, the URL registry and the route
 * table as members shared with the transactions, so a test can compare what a transaction has
 * staged with what its commit has published. Engine, factory and modules hang on the database, so
 * they are torn down before it closes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/wiring/engine_harness.h"
#include "platform/core/transaction/test_support.h"
#include "platform/core/transaction/tx.h"
#include "platform/core/transaction/tx_notify.h"
#include "platform/core/transaction/well_known_errors.h"
#include "platform/model/tables.h"
#include "platform/modules/notify/module.h"
#include "qxapiproto/resource_types.pb.h"
#include "util/kxgrpc/proxy.h"

namespace orvane::core::transaction {
namespace {

using model::ControllerType;
using model::FieldType;
using model::ResourceID;
using model::ResourceType;

// Tests give schemas to kBlob and kConfig but not to kFile, so a kFile resource shows how creation
// behaves without a schema. Adding a schema for kFile would take that control case away.
const ResourceType kBlob{"blob", "1"};
const ResourceType kConfig{"cfg", "1"};
const ResourceType kFile{"file", "1"};
const ResourceType kSubscription{"system/subscription", "1"};
const ControllerType kCtl(std::string("ctl"));

// No resource created or deleted in the working set.
bool Untouched(const Tx& tx) {
  // Looks at creations and deletions alone: a resource that is in the change set for another
  // reason does not count as touched.
  for (const auto& [rid, rc] : tx.resourceStateChanges()) {
    if (rc->IsCreate() || rc->IsDelete()) return false;
  }
  return true;
}

// Unwraps the result on the spot so that schemas can be written inline; it is meant for names and
// types that NewFieldSchema accepts.
model::FieldSchema F(FieldType t, std::string name) {
  return model::NewFieldSchema(t, std::move(name)).value();
}

// The schema of blobs: an input and an output, as a controller declares it.
model::ResourceSchema BlobSchema() {
  return model::ResourceSchema(
      {F(model::FieldTypeInput, "src"), F(model::FieldTypeOutput, "result")});
}

// The engine with every module of this area on, as the core runs it: the
// controllers module's schema in the registry, URLs, metadata, and API
// features over a route table; on request under the real event processor.
class ControllerOpsTest : public testing::EngineTest {
 protected:
  // The base goes first: it supplies the database, logger and settings that EnableModules works
  // with.
  void SetUp() override {
    EngineTest::SetUp();
    EnableModules();
  }

  // The reverse of SetUp: the engine runs on the base fixture's database and has to be gone before
  // the base cleans up.
  void TearDown() override {
    StopEngine();
    EngineTest::TearDown();
  }

  // The order matters: ApplyModules hands the objects that LoadModules has just made to the
  // settings, and MakeFactory comes last so that the factory's transactions have the modules on.
  void EnableModules() {
    LoadModules();
    ApplyModules(settings_);
    MakeFactory();
  }

  // Loads the stored schemas into a fresh registry and declares the
  // controller type's schema, as the core's start does.
  void LoadModules() {
    // The registry is new each time, so after a restart it knows just what LoadStateFromDB finds
    // in the database plus what Bootstrap declares. The transaction is opened read-only and
    // discarded, as loading writes nothing.
    schemas_ = std::make_shared<modules::resourceschema::Registry>(logger_);
    auto load = db_->NewTransaction(kxctx::Context::Background(), "qx.Bootstrap", false);
    ASSERT_FALSE(schemas_->LoadStateFromDB(*load));
    load->Discard();
    controllers_ = std::make_shared<modules::controllers::Module>(logger_);
    controllers_->WithURLs(urls_);
    ASSERT_FALSE(controllers_->Bootstrap(*schemas_));
  }

  // Serves two sets of settings: the fixture's own, behind Open(), and the engine's, through
  // StartEngine. Both get the same registries, so a commit on either path shows in schemas_. The
  // features module is new on each call, but every one is built over the same proxy_.
  // Notifications are enabled only if notify_ is already set when this runs.
  void ApplyModules(Settings& s) {
    if (notify_) s.EnableNotifications(notify_);
    s.EnableResourceSchemas(schemas_)
        .EnableControllers(controllers_)
        .EnableControllerURLs(urls_)
        .EnableAPIFeatures(std::make_shared<modules::features::Module>(proxy_))
        .EnableResourceMetadata(
            std::make_shared<ResourceMetadataFabric>(model::TableResourceMetadata));
  }

  // The engine under its real event processor, with this fixture's modules.
  void StartEngine(testing::HarnessOptions options = {}) {
    // Replaces just the enable_modules hook, so whatever else the test put into the options, such
    // as a gate around event transactions, still applies.
    options.enable_modules = [this](Settings& s) { ApplyModules(s); };
    engine_ = std::make_unique<testing::EngineHarness>(*db_, logger_, std::move(options));
    kxerr::Error err = engine_->Start();
    ASSERT_FALSE(err) << err.Text();
  }
  // The engine with the notification module beside the others: the module
  // made before the engine starts, bootstrapped after it in a read-only
  // "PlatformBootstrap" transaction, as the core does.
  void StartEngineWithNotifications() {
    // engine_ is still null while the module is made. The callback looks engine_ up when it is
    // called, so it must not be called before StartEngine below has set it.
    auto m = modules::notify::New(
        kxctx::Context::Background(), logger_.Named("Notify"), *db_,
        [this](const kxctx::Context& ctx, std::string_view name,
               bool writable) -> kx::Result<std::unique_ptr<modules::notify::notifyread::ReadTx>> {
          auto tx = engine_->NewTx(ctx, {.name = name, .writable = writable});
          if (!tx) return kx::Err(tx.error());
          return NewNotifyReadTx(std::move(*tx));
        });
    ASSERT_TRUE(m) << m.error().Text();
    // Has to be set before StartEngine, because ApplyModules leaves notifications out while
    // notify_ is null.
    notify_ = std::move(*m);
    StartEngine();
    auto boot = engine_->Open(false, "PlatformBootstrap");
    NotifyTxView view(*boot);
    ASSERT_FALSE(notify_->Bootstrap(view, *schemas_));
    boot->Discard();
  }
  // The notifications first, then the event processor, as the core's
  // shutdown.
  void StopEngine() {
    // Also runs for tests that never started an engine, and a second time at teardown after a
    // Restart; the null check and the resets on empty pointers make that a no-op. The gate is
    // opened before the engine goes, since an event transaction still waiting in Pass would
    // otherwise hold up the shutdown until its 60 second limit.
    if (notify_) notify_->Stop();
    gate_.Open();
    engine_.reset();
    notify_.reset();
  }

  // Commits body in a transaction of the engine and waits until everything
  // its events lead to is done.
  template <class F>
  void CommitAndSync(F&& body) {
    auto tx = engine_->Open();
    body(*tx);
    // The number is taken while the transaction is still open; Sync then uses it to follow the
    // events that start from this commit.
    const uint64_t id = tx->ID();
    kxerr::Error err = tx->Commit();
    ASSERT_FALSE(err) << err.Text();
    err = engine_->Sync(id);
    ASSERT_FALSE(err) << err.Text();
  }

  // Closes the database and opens it again with fresh modules.
  void Restart() {
    // Engine and factory both use the database, so they go before it is closed. Reopening the same
    // path brings the stored state back, while schemas_ and controllers_ are built anew by
    // EnableModules. urls_ and proxy_ are kept as they are. The engine is not started again: a
    // test that needs it calls StartEngine or StartEngineWithNotifications afterwards.
    StopEngine();
    factory_.reset();
    db_->Close();
    db_.reset();
    auto db = db::rocksdrv::New(kxlog::Nop(), dir_ + "/db");
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
    EnableModules();
  }

  template <class F>
  void Commit(F&& fn) {
    // Goes through the fixture's factory, not through engine_, and does not wait for any events.
    // Use CommitAndSync when the test depends on what the events do.
    auto tx = Open();
    fn(*tx);
    ASSERT_FALSE(tx->Commit());
  }

  // A controller of type ct with a subscription stand-in (a service
  // resource, as a collected subscription is); the subscription.
  ResourceID Register(Tx& tx, const ControllerType& ct) {
    auto id = tx.CreateController(ct);
    EXPECT_TRUE(id) << id.error().Text();
    auto sub = tx.CreateServiceResource(kSubscription, {});
    EXPECT_TRUE(sub) << sub.error().Text();
    EXPECT_FALSE(tx.AttachSubscription(*id, model::SubscriptionID(sub->Uint64())));
    return *sub;
  }

  // The names of the resource's live fields.
  std::vector<std::string> FieldNames(Tx& tx, ResourceID rid) {
    // Sorted so that tests don't depend on the order in which fields come back. Expected lists
    // must therefore be alphabetical: a blob gives result, src although its schema declares src
    // first.
    auto fields = tx.GetFields(rid);
    EXPECT_TRUE(fields) << fields.error().Text();
    std::vector<std::string> names;
    for (const auto& f : *fields) names.push_back(f.ID().Name());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Asks the route table itself and not a transaction, so it shows what has been published. A
  // failed lookup becomes nullopt.
  std::optional<std::string> Route(const std::string& service, const ResourceType& rt = kBlob) {
    auto e = proxy_->Get(service, rt.String());
    if (!e) return std::nullopt;
    return e->Addr;
  }

  // Holds back the commits of event transactions while closed, so that a
  // test sees the graph between a commit and what its events do.
  class Gate {
   public:
    // Affects later calls of Pass; an event transaction that has already gone through is not
    // called back. Close the gate before the commit whose events are to be held.
    void Close() {
      std::lock_guard l(mu_);
      open_ = false;
    }
    void Open() {
      std::lock_guard l(mu_);
      open_ = true;
      // Wakes every waiter because two kinds share the condition variable: Pass waits for open_,
      // Holds waits for waiting_.
      cv_.notify_all();
    }
    // Waits while closed; a test that forgot to open it fails, not hangs.
    void Pass() {
      // The count goes up before the wait, which is what Holds looks for. With the gate open the
      // predicate is true at once, so the lock is not released between the increment and the
      // decrement, and Holds cannot mistake a transaction passing through for one that is held.
      // After a timeout the test has failed, but the commit still goes ahead.
      std::unique_lock l(mu_);
      ++waiting_;
      cv_.notify_all();
      EXPECT_TRUE(cv_.wait_for(l, std::chrono::seconds(60), [&] { return open_; }));
      --waiting_;
    }
    // Whether an event transaction came to wait before the deadline.
    bool Holds() {
      // Returns false after 60 seconds without a waiter, so the caller has to assert the result.
      std::unique_lock l(mu_);
      return cv_.wait_for(l, std::chrono::seconds(60), [&] { return waiting_ > 0; });
    }
    // The hook is put on event transactions, so a client's own commits get through a closed gate.
    // It keeps a pointer to this gate, which must outlive the engine that calls it.
    testing::EventTxWrap Wrap() {
      return testing::HookEventTx({.before_commit = [this](auto&, auto&) { Pass(); }});
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    // Starts open, so a test can install the gate from the beginning and do its setup commits
    // unhindered until it calls Close.
    bool open_ = true;  // guarded by mu_
    int waiting_ = 0;   // guarded by mu_
  };

  // Held here as well as in the settings, so that a test can look into the registry without a
  // transaction. LoadModules replaces it, so don't keep a copy across a Restart.
  std::shared_ptr<modules::resourceschema::Registry> schemas_;
  std::shared_ptr<modules::controllers::Module> controllers_;
  // Absent unless the test starts the engine with notifications.
  std::shared_ptr<modules::notify::Module> notify_;
  std::shared_ptr<const modules::controllerurls::Registry> urls_ =
      std::make_shared<modules::controllerurls::Registry>();
  // One route table for the whole fixture: the features modules write to it and Route reads from
  // it. Restart does not empty it.
  kxgrpc::ProxyPtr proxy_ = kxgrpc::NewProxy("resourceType");
  // Declared before the engine: its event transactions pass through it.
  Gate gate_;
  // Null until a test starts the engine. As the last member it is destroyed first, before the gate
  // and the modules it uses.
  std::unique_ptr<testing::EngineHarness> engine_;
};

TEST_F(ControllerOpsTest, ControllerIsNamedAtCommitThenReadAndRemoved) {
  ResourceID sub;
  ResourceID controller;
  {
    auto tx = Open();
    auto id = tx->CreateController(kCtl);
    ASSERT_TRUE(id) << id.error().Text();
    controller = id->ResourceID();
    EXPECT_TRUE(controller.IsRoot());
    // Named only at commit: not found yet.
    EXPECT_EQ(tx->ControllerExists(kCtl), false);
    EXPECT_FALSE(tx->GetController(kCtl));
    auto sid = tx->CreateServiceResource(kSubscription, {});
    ASSERT_TRUE(sid);
    sub = *sid;
    ASSERT_FALSE(tx->AttachSubscription(*id, model::SubscriptionID(sub.Uint64())));
    // The field is one-time writable.
    auto other = tx->CreateServiceResource(kSubscription, {db::Bytes{'2'}});
    ASSERT_TRUE(other);
    kxerr::Error twice = tx->AttachSubscription(*id, model::SubscriptionID(other->Uint64()));
    EXPECT_TRUE(kxerr::Is(twice, interfaces::itx::ErrFieldHasValue)) << twice.Text();
    EXPECT_TRUE(twice.Text().starts_with("cannot attach subscription \"" + other->String() +
                                         "\" to controller \"" + id->String() + "\": "))
        << twice.Text();
    // The refused second attach does not spoil the transaction: it still commits, and the
    // controller read back below has the first subscription.
    ASSERT_FALSE(tx->Commit());
  }

  auto tx = Open();
  EXPECT_EQ(tx->ControllerExists(kCtl), true);
  auto info = tx->GetController(kCtl);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Type.String(), "ctl");
  EXPECT_EQ(info->ID.Uint64(), controller.Uint64());
  EXPECT_EQ(info->SubscriptionID.Uint64(), sub.Uint64());
  // The controller type's schema gave the root its two fields.
  EXPECT_EQ(FieldNames(*tx, controller), (std::vector<std::string>{"settings", "subscription"}));
  auto settingsField = tx->GetFieldInfo(controller.Field("settings"));
  ASSERT_TRUE(settingsField);
  // The settings are not stored in the field itself: the field points to a value resource whose
  // data is the serialized ControllerSettings message.
  auto settings = tx->GetResourceInfo(settingsField->Value(), {});
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->IsValueResource());
  ::Velmorin::QX::RTypes::ControllerSettings msg;
  ASSERT_TRUE(
      msg.ParseFromArray(settings->Data()->data(), static_cast<int>(settings->Data()->size())));
  EXPECT_EQ(msg.type(), "ctl");
  auto listed = tx->ListControllers(10);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  auto md = tx->ControllerMetadata(kCtl);
  ASSERT_TRUE(md) << md.error().Text();

  // The refusal leaves the transaction usable, and the removal below runs in the same one.
  auto again = tx->CreateController(kCtl);
  ASSERT_FALSE(again);
  EXPECT_TRUE(kxerr::Is(again.error(), ErrControllerExists));
  EXPECT_EQ(again.error().Text(),
            "cannot create controller \"ctl\": controller already is registered");

  auto removed = tx->RemoveController(kCtl);
  ASSERT_TRUE(removed) << removed.error().Text();
  // Removal hands back the subscription that was attached to the controller.
  EXPECT_EQ(removed->Uint64(), sub.Uint64());
  ASSERT_FALSE(tx->Commit());

  auto after = Open();
  // No engine runs in this test, so the controller's root is gone through the removal's own commit
  // and not through a later event.
  EXPECT_EQ(after->ResourceExists(controller), false);
  after->Discard();
}

TEST_F(ControllerOpsTest, RemovingAnAbsentControllerFailsAndChangesNothing) {
  auto tx = Open();
  auto removed = tx->RemoveController(kCtl);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(kxerr::Is(removed.error(), interfaces::itx::ErrNotExists));
  // The message has two layers, the removal's and that of the lookup it starts with; the cause
  // must still be recognisable through both.
  EXPECT_TRUE(removed.error().Text().starts_with(
      "cannot remove controller \"ctl\": failed to get controller \"ctl\" info: "))
      << removed.error().Text();
  EXPECT_TRUE(Untouched(*tx));
  tx->Discard();
}

TEST_F(ControllerOpsTest, NewResourcesOfATypeWithASchemaGetItsFieldsAlsoAfterARestart) {
  Commit([&](Tx& tx) {
    Register(tx, kCtl);
    // The existence check answers from the transaction's own view, so it turns from false to true
    // as soon as the schema is staged. Creation, a few lines down, still goes by the registry.
    EXPECT_EQ(tx.IsResourceSchemaExists(kCtl, kBlob), false);
    ASSERT_FALSE(tx.CreateResourceSchema(kCtl, kBlob, BlobSchema()));
    EXPECT_EQ(tx.IsResourceSchemaExists(kCtl, kBlob), true);
    // Not before the commit: the registry changes with it.
    auto early = tx.CreateStructResource(kBlob, {});
    ASSERT_TRUE(early);
    EXPECT_EQ(FieldNames(tx, *early), std::vector<std::string>{});
  });
  // Runs before and after a restart. The first run sees the registry as the commit updated it in
  // memory, the second as it was loaded from the database. Its transaction is discarded, so the
  // first run leaves nothing behind for the second.
  auto check = [&] {
    auto tx = Open();
    auto blob = tx->CreateStructResource(kBlob, {});
    ASSERT_TRUE(blob) << blob.error().Text();
    EXPECT_EQ(FieldNames(*tx, *blob), (std::vector<std::string>{"result", "src"}));
    EXPECT_EQ(tx->GetFieldInfo(blob->Field("src"))->FieldType(), model::FieldTypeInput);
    EXPECT_EQ(tx->GetFieldInfo(blob->Field("result"))->FieldType(), model::FieldTypeOutput);
    auto info = tx->GetResourceInfo(*blob, {});
    EXPECT_TRUE(info->IsInputsLocked());
    EXPECT_TRUE(info->IsOutputsLocked());
    // A type without a schema gets nothing and stays open.
    auto file = tx->CreateStructResource(kFile, {});
    ASSERT_TRUE(file);
    EXPECT_EQ(FieldNames(*tx, *file), std::vector<std::string>{});
    EXPECT_FALSE(tx->GetResourceInfo(*file, {})->IsInputsLocked());
    EXPECT_EQ(tx->IsResourceSchemaExists(kCtl, kBlob), true);
    tx->Discard();
  };
  check();
  Restart();
  check();
}

TEST_F(ControllerOpsTest, EveryKindWithFieldsIsFilledAtCreationValuesAndChildrenAreNot) {
  Commit([&](Tx& tx) {
    ASSERT_FALSE(
        tx.CreateResourceSchema(kCtl, kConfig,
                                model::ResourceSchema({F(model::FieldTypeGenericOTW, "note"),
                                                       F(model::FieldTypeDynamic, "state")})));
    // Needed by the child case below, which creates its resource under the result field of a new
    // blob. Without this schema the blob would not have that field.
    ASSERT_FALSE(tx.CreateResourceSchema(kCtl, kBlob, BlobSchema()));
  });
  const std::vector<std::string> filled{"note", "state"};
  struct Case {
    const char* name;
    std::function<kx::Result<ResourceID>(Tx&)> create;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"root", [](Tx& t) { return t.CreateRoot(kConfig); }, filled},
      {"structural", [](Tx& t) { return t.CreateStructResource(kConfig, {}); }, filled},
      {"ephemeral", [](Tx& t) { return t.CreateEphemeralResource(kConfig, {}); }, filled},
      {"service", [](Tx& t) { return t.CreateServiceResource(kConfig, {}); }, filled},
      {"singleton",
       [](Tx& t) {
         return t.CreateSingletonResource(kConfig, {false, db::Bytes{'1'}});
       },
       filled},
      {"value",
       [](Tx& t) {
         return t.CreateValueResource(kConfig, {false, db::Bytes{'2'}});
       },
       {}},
      {"child",
       [](Tx& t) -> kx::Result<ResourceID> {
         // The parent is made afresh in the same transaction; its result field comes from the blob
         // schema, so nothing has to create it here.
         auto parent = t.CreateStructResource(kBlob, {});
         if (!parent) return parent;
         return t.CreateChildResource(kConfig, parent->Field("result"));
       },
       {}},
  };
  auto tx = Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = c.create(*tx);
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_EQ(FieldNames(*tx, *id), c.fields);
    auto info = tx->GetResourceInfo(*id, {});
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->IsOutputsLocked());
    // The child is the one case whose inputs stay open. A value gets no fields either, yet its
    // inputs are locked, so an empty field list does not tell whether the locks are set.
    EXPECT_EQ(info->IsInputsLocked(), std::string(c.name) != "child");
  }
  tx->Discard();
}

TEST_F(ControllerOpsTest, AFillThatFailsFailsTheCreation) {
  Commit([&](Tx& tx) {
    // The reserved name is accepted when the schema is created; the error comes up later, when a
    // resource of the type is filled.
    ASSERT_FALSE(tx.CreateResourceSchema(
        kCtl, kBlob, model::ResourceSchema({F(model::FieldTypeInput, "resourceError")})));
    ASSERT_FALSE(tx.CreateResourceSchema(
        kCtl, kConfig, model::ResourceSchema({F(model::FieldTypeGenericOTW, "resourceError")})));
  });
  auto tx = Open();
  auto blob = tx->CreateStructResource(kBlob, {});
  ASSERT_FALSE(blob);
  EXPECT_TRUE(kxerr::Is(blob.error(), interfaces::itx::ErrReservedName));
  const std::string text(blob.error().Text());
  EXPECT_TRUE(text.starts_with(
      "cannot create \"Structural\" resource \"blob:1\": cannot create fields of resource \"N"))
      << text;
  EXPECT_NE(text.find("by schema: cannot create field \"N"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("name is reserved")) << text;

  auto singleton = tx->CreateSingletonResource(kConfig, {false, db::Bytes{'x'}});
  ASSERT_FALSE(singleton);
  EXPECT_TRUE(kxerr::Is(singleton.error(), interfaces::itx::ErrReservedName));
  // Unlike the structural case above, a singleton's error starts directly with the fill, without a
  // layer that names the resource's kind and type.
  EXPECT_TRUE(singleton.error().Text().starts_with("cannot create fields of resource \"N"))
      << singleton.error().Text();
  tx->Discard();
}

// Removing a controller leaves its schemas and URLs in place; they go in
// the event transaction that collects its settings value, once nothing
// refers to it any more.
TEST_F(ControllerOpsTest, AfterCollectTheControllersSchemasAndURLsGoWithItsSettings) {
  StartEngine({.wrap_event_tx = gate_.Wrap()});
  const model::ControllerAlias api(std::string("api"));
  CommitAndSync([&](Tx& tx) {
    Register(tx, kCtl);
    ASSERT_FALSE(tx.CreateResourceSchema(kCtl, kBlob, BlobSchema()));
    ASSERT_FALSE(tx.WriteControllerAliasesAndURLs(
        kCtl, {{api, model::ControllerURL(std::string("http://h/api/"))}}));
  });
  // A new resource of the type gets the schema's fields; any resource has
  // the controller's URL.
  auto check = [&](std::vector<std::string> fields, bool url) {
    // Opens a client transaction, so it also works while the gate is closed. It creates a new blob
    // and a new file on each call, because the schema shows at creation, and discards both at the
    // end.
    auto tx = engine_->Open();
    auto blob = tx->CreateStructResource(kBlob, {});
    ASSERT_TRUE(blob) << blob.error().Text();
    EXPECT_EQ(FieldNames(*tx, *blob), fields);
    auto file = tx->CreateRoot(kFile);
    ASSERT_TRUE(file);
    auto got = tx->GetControllerURL(api, *file);
    if (url) {
      ASSERT_TRUE(got) << got.error().Text();
      // The stored base URL is extended by resources/ and the resource's number in decimal, so a
      // file with the number 0x10 ends in resources/16.
      EXPECT_EQ(got->String(), "http://h/api/resources/" + std::to_string(file->Uint64()));
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(kxerr::Is(got.error(), interfaces::itx::ErrNotExists)) << got.error().Text();
    }
    tx->Discard();
  };
  check({"result", "src"}, true);

  // Closed before the removal commits; otherwise its events could be done before the checks that
  // expect schema and URL to be still there.
  gate_.Close();
  auto tx = engine_->Open();
  auto sub = tx->RemoveController(kCtl);
  ASSERT_TRUE(sub) << sub.error().Text();
  const uint64_t removal = tx->ID();
  ASSERT_FALSE(tx->Commit());
  tx.reset();
  // The removal's events are held back: the settings value is not
  // collected yet.
  ASSERT_TRUE(gate_.Holds());
  // This check means something only after Holds: an event transaction has by then reached its
  // commit and is stopped there. Without that wait, the check could pass merely because the events
  // had not started.
  check({"result", "src"}, true);
  EXPECT_TRUE(schemas_->GetSchema(kBlob));

  gate_.Open();
  kxerr::Error err = engine_->Sync(removal);
  ASSERT_FALSE(err) << err.Text();
  // The processor hears of the collecting event transaction's commit before
  // the schema store applies it in memory (a commit's hooks run last
  // registered first), so the sync may return a moment before the registry
  // has caught up.
  ASSERT_TRUE(engine_->WaitUntil([&] { return !schemas_->GetSchema(kBlob); }));
  check({}, false);
  EXPECT_FALSE(schemas_->GetSchema(kBlob));
  auto after = engine_->Open(false);
  EXPECT_EQ(after->ControllerExists(kCtl), false);
  EXPECT_EQ(after->IsResourceSchemaExists(kCtl, kBlob), false);
  after->Discard();
}

// The schema changes a commit stages are the first section of its report:
// what it created, with every field, and what it deleted; a commit without
// any has no such section.
TEST_F(ControllerOpsTest, TheCommitReportCarriesTheStagedSchemaChanges) {
  auto report = [&] {
    std::vector<kxlog::CapturedRecord> commits;
    // TakeAll empties the capture, so each call covers the commits since the previous one. Unless
    // there is exactly one, the lambda returns the count as text, for example records: 2, which
    // then shows up in the failed comparison.
    for (auto& r : capture_->TakeAll()) {
      if (r.message == "Transaction commit") commits.push_back(std::move(r));
    }
    if (commits.size() != 1) return "records: " + std::to_string(commits.size());
    return commits[0].Text("changesSummary").value_or("no report");
  };
  const model::ResourceType kAbsent{"absent", "1"};
  Commit([&](Tx& tx) {
    ASSERT_FALSE(tx.CreateResourceSchema(kCtl, kBlob, BlobSchema()));
    // Removing a schema that does not exist is no error, and it is still reported under deleted.
    ASSERT_FALSE(tx.RemoveResourceSchema(kCtl, kAbsent));
  });
  // The fields appear in the order the schema declares them, src before result, not alphabetically
  // as FieldNames gives them.
  EXPECT_EQ(report(),
            R"({"ResourceSchemaChanges":{"created":{"blob:1":{"resourceType":"blob:1",)"
            R"("controllerType":"ctl","src":{"type":"Input","name":"src"},)"
            R"("result":{"type":"Output","name":"result"}}},"deleted":["absent:1"]}})");

  Commit([&](Tx& tx) { ASSERT_TRUE(tx.CreateRoot(kFile)); });
  const std::string plain = report();
  EXPECT_TRUE(plain.starts_with(R"({"ResourceChanges":)")) << plain;
  EXPECT_EQ(plain.find("ResourceSchemaChanges"), std::string::npos) << plain;
}

// Notifications and resource schemas on together, as the server runs: a
// subscription is filled from its type's schema, and after a restart the
// controller's schema still applies and its subscription still hears of
// the resources it filters.
TEST_F(ControllerOpsTest, WithNotificationsTheSchemasAndTheSubscriptionWorkAcrossARestart) {
  StartEngineWithNotifications();
  // Filled by the schema whatever its kind: the field is there, inputs and
  // outputs locked.
  auto filledSubscription = [&](Tx& tx, bool gc) {
    auto s = tx.CreateSubscription({.gc = gc});
    EXPECT_TRUE(s) << s.error().Text();
    if (!s) return model::SubscriptionID();
    EXPECT_EQ(tx.GetFieldInfo(s->ResourceID().Field("settings"))->FieldType(),
              model::FieldTypeGenericOTW);
    auto info = tx.GetResourceInfo(s->ResourceID(), {});
    EXPECT_TRUE(info->IsInputsLocked());
    EXPECT_TRUE(info->IsOutputsLocked());
    return *s;
  };
  model::SubscriptionID sub;
  CommitAndSync([&](Tx& tx) {
    auto ctl = tx.CreateController(kCtl);
    ASSERT_TRUE(ctl) << ctl.error().Text();
    // Collected once nothing refers to it, as the core makes a controller's.
    sub = filledSubscription(tx, true);
    Velmorin::QX::RTypes::NotificationFilter blobs;
    // The filter matches the creation of blobs of any version; the star stands for the version, so
    // blob version 1 falls under it.
    blobs.mutable_event_filter()->set_resource_created(true);
    blobs.mutable_resource_type()->set_name(kBlob.Name());
    blobs.mutable_resource_type()->set_version("*");
    auto filter = tx.CreateNotificationFilter(blobs);
    ASSERT_TRUE(filter) << filter.error().Text();
    ASSERT_FALSE(tx.AttachFilter(sub, model::NotificationFilterName("blobs"), *filter));
    kxerr::Error attached = tx.AttachSubscription(*ctl, sub);
    ASSERT_FALSE(attached) << attached.Text();
    ASSERT_EQ(tx.IsResourceSchemaExists(kCtl, kBlob), false);
    ASSERT_FALSE(tx.CreateResourceSchema(kCtl, kBlob, BlobSchema()));
  });

  Restart();
  StartEngineWithNotifications();
  ResourceID blob;
  CommitAndSync([&](Tx& tx) {
    auto info = tx.GetController(kCtl);
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_EQ(info->SubscriptionID, sub);
    auto b = tx.CreateStructResource(kBlob, {});
    ASSERT_TRUE(b) << b.error().Text();
    blob = *b;
    EXPECT_EQ(FieldNames(tx, blob), (std::vector<std::string>{"result", "src"}));
    // Covers the other kind of subscription, made with GC off, on the registry loaded after the
    // restart. It is not a blob, so the filter passes it over and the count of notifications below
    // stays at one.
    filledSubscription(tx, false);
  });
  auto [ctx, cancel] = kxctx::WithTimeout(kxctx::Context::Background(), std::chrono::seconds(10));
  auto read = notify_->Reader().NotificationsForSubscriber(ctx, sub, 0);
  ASSERT_FALSE(read.err) << read.err.Text();
  // One notification is expected because the second commit creates one blob and the first created
  // none.
  ASSERT_EQ(read.notifications.size(), 1u);
  EXPECT_EQ(read.notifications[0].Summary()->ResourceID, blob);
  EXPECT_EQ(read.notifications[0].FilterName().String(), "blobs");
  // The notification is acknowledged in a commit of its own, and the sync confirms that the events
  // of this commit finish too.
  CommitAndSync([&](Tx& tx) { ASSERT_FALSE(tx.AckNotification(read.notifications[0].ID())); });
}

// A controller's subscription is collected with it: one made with GC off
// is a root, which nothing may refer to.
TEST_F(ControllerOpsTest, AControllerTakesOnlyASubscriptionMadeWithGC) {
  StartEngineWithNotifications();
  auto open = engine_->Open();
  Tx& tx = *open;
  {
    auto ctl = tx.CreateController(kCtl);
    ASSERT_TRUE(ctl) << ctl.error().Text();
    auto immune = tx.CreateSubscription({.blocking = true});
    ASSERT_TRUE(immune) << immune.error().Text();
    kxerr::Error refused = tx.AttachSubscription(*ctl, *immune);
    EXPECT_TRUE(kxerr::Is(refused, interfaces::itx::ErrReferenceNotAllowed)) << refused.Text();
    EXPECT_NE(refused.Text().find("reference is not allowed: resource \"" + immune->ResourceID().String() +
                                  "\" is immune to GC"),
              std::string::npos)
        << refused.Text();
    // The refused attach has not used up the one-time writable subscription field, so the same
    // controller can still take this one.
    auto collected = tx.CreateSubscription({.blocking = true, .gc = true});
    ASSERT_TRUE(collected) << collected.error().Text();
    kxerr::Error attached = tx.AttachSubscription(*ctl, *collected);
    EXPECT_FALSE(attached) << attached.Text();
  }
  open->Discard();
}

TEST_F(ControllerOpsTest, APIFeaturesRouteAtCommitAndNotBefore) {
  Commit([&](Tx& tx) { Register(tx, kCtl); });
  const model::ResourceAPIFeature upload{"svc.Upload", kFile, "127.0.0.1:1", kCtl};
  ResourceID file;
  {
    auto tx = Open();
    auto id = tx->CreateRoot(kFile);
    ASSERT_TRUE(id);
    file = *id;
    ASSERT_FALSE(tx->RegisterAPIFeature(upload));
    // The transaction finds its own staged feature, while the route table, checked next, does not
    // have it yet.
    EXPECT_EQ(tx->GetResourceAPIEndpoint(file, "svc.Upload"), "127.0.0.1:1");
    EXPECT_EQ(Route("svc.Upload", kFile), std::nullopt) << "routed before the commit";
    tx->Discard();
  }
  EXPECT_EQ(Route("svc.Upload", kFile), std::nullopt) << "a discarded transaction routes nothing";

  Commit([&](Tx& tx) {
    ASSERT_TRUE(tx.CreateRoot(kFile));
    ASSERT_FALSE(tx.RegisterAPIFeature(upload));
    EXPECT_EQ(Route("svc.Upload", kFile), std::nullopt);
  });
  EXPECT_EQ(Route("svc.Upload", kFile), "127.0.0.1:1");

  Commit([&](Tx& tx) { ASSERT_FALSE(tx.DeregisterAPIFeature(kCtl, kFile, "svc.Upload")); });
  EXPECT_EQ(Route("svc.Upload", kFile), std::nullopt);

  // A removed controller takes its features along.
  Commit([&](Tx& tx) { ASSERT_FALSE(tx.RegisterAPIFeature(upload)); });
  EXPECT_EQ(Route("svc.Upload", kFile), "127.0.0.1:1");
  // No explicit deregistration here: removing the controller stages the removal of its routes, and
  // they go with the commit.
  Commit([&](Tx& tx) { ASSERT_TRUE(tx.RemoveController(kCtl)); });
  EXPECT_EQ(Route("svc.Upload", kFile), std::nullopt);
}

TEST_F(ControllerOpsTest, ReplaceAPIFeaturesClearsEveryListedControllerFirst) {
  const ControllerType a(std::string("a")), b(std::string("b"));
  Commit([&](Tx& tx) {
    Register(tx, a);
    Register(tx, b);
  });
  Commit([&](Tx& tx) {
    ASSERT_FALSE(tx.RegisterAPIFeature({"f1", kBlob, "127.0.0.1:1", a}));
    ASSERT_FALSE(tx.RegisterAPIFeature({"f2", kBlob, "127.0.0.1:1", a}));
    ASSERT_FALSE(tx.RegisterAPIFeature({"g1", kBlob, "127.0.0.1:2", b}));
  });
  Commit([&](Tx& tx) {
    // Before this, controller a has f1 and f2 and controller b has g1. The list names both
    // controllers, so all three are cleared before the new entries go in. f1 comes back with port
    // 3 instead of 1, g2 is new, and f2 and g1 are gone because the list does not repeat them.
    ASSERT_FALSE(
        tx.ReplaceAPIFeatures({{"f1", kBlob, "127.0.0.1:3", a}, {"g2", kBlob, "127.0.0.1:4", b}}));
  });
  EXPECT_EQ(Route("f1"), "127.0.0.1:3");
  EXPECT_EQ(Route("f2"), std::nullopt);
  EXPECT_EQ(Route("g1"), std::nullopt);
  EXPECT_EQ(Route("g2"), "127.0.0.1:4");

  // An empty list clears nobody.
  Commit([&](Tx& tx) { ASSERT_FALSE(tx.ReplaceAPIFeatures({})); });
  EXPECT_EQ(Route("f1"), "127.0.0.1:3");
  // Clears the features of the given controller alone: g2 belongs to the other one and keeps its
  // route.
  Commit([&](Tx& tx) { ASSERT_FALSE(tx.ClearAPIFeatures(a)); });
  EXPECT_EQ(Route("f1"), std::nullopt);
  EXPECT_EQ(Route("g2"), "127.0.0.1:4");
}

TEST_F(ControllerOpsTest, EndpointOfAResourceDeletedInTheTransactionIsRefused) {
  ResourceID file;
  Commit([&](Tx& tx) {
    Register(tx, kCtl);
    file = tx.CreateRoot(kFile).value();
    ASSERT_FALSE(tx.RegisterAPIFeature({"svc.Upload", kFile, "127.0.0.1:1", kCtl}));
  });
  auto tx = Open();
  EXPECT_EQ(tx->GetResourceAPIEndpoint(file, "svc.Upload"), "127.0.0.1:1");
  auto missing = tx->GetResourceAPIEndpoint(file, "svc.Other");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(kxerr::Is(missing.error(), modules::features::ErrResourceAPIFeatureNotExists));
  ASSERT_FALSE(tx->DeleteResource(file));
  // The feature is still registered, as the lookup at the top of this transaction showed. The
  // error therefore comes from the resource, whose deletion counts before it is committed.
  auto gone = tx->GetResourceAPIEndpoint(file, "svc.Upload");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(kxerr::Is(gone.error(), interfaces::itx::ErrResourceNotExists));
  EXPECT_EQ(gone.error().Text(), "cannot get resource API endpoint \"svc.Upload\" for resource \"" +
                                     file.String() + "\": resource does not exist");
  tx->Discard();
}

// Each operation refuses a read-only transaction before it looks at its
// module, and a module the server runs without with that module's error;
// either way it changes nothing.
TEST_F(ControllerOpsTest, PreconditionsComeInOrderReadOnlyThenModule) {
  const model::ControllerAlias alias(std::string("api"));
  const model::ResourceAPIFeature feature{"svc", kBlob, "127.0.0.1:1", kCtl};
  // Made up, not created: the refusals tested here come before the resource is looked up. Its
  // number 5 appears in the expected messages as 0x5.
  const ResourceID someResource = model::NewResourceId(false, 5);
  struct Case {
    const char* name;
    std::function<kxerr::Error(Tx&)> op;
    bool changes;            // refused in a read-only transaction
    kxerr::Error module_off;  // the answer without the module; none: needs no module
    std::string context;     // the wrap of the operation's failures; empty: none
  };
  // Reduces the various result types to their error. It tests whether there is a value, not the
  // value itself, so an existence check that answers false counts as success.
  auto err = [](auto r) { return r ? kxerr::Error() : r.error(); };
  const Case cases[] = {
      {"CreateController", [&](Tx& t) { return err(t.CreateController(kCtl)); }, true,
       ErrControllersNotEnabled, "cannot create controller \"ctl\""},
      {"AttachSubscription",
       [&](Tx& t) {
         return t.AttachSubscription(model::ControllerID(someResource.Uint64()),
                                     model::SubscriptionID(6));
       },
       true,
       {},
       "cannot attach subscription \"NG:0x6\" to controller \"0x5\""},
      {"RemoveController", [&](Tx& t) { return err(t.RemoveController(kCtl)); }, true,
       ErrControllersNotEnabled, "cannot remove controller \"ctl\""},
      {"GetController", [&](Tx& t) { return err(t.GetController(kCtl)); }, false,
       ErrControllersNotEnabled, ""},
      {"ControllerExists", [&](Tx& t) { return err(t.ControllerExists(kCtl)); }, false,
       ErrControllersNotEnabled, ""},
      {"ControllerMetadata", [&](Tx& t) { return err(t.ControllerMetadata(kCtl)); }, false,
       ErrControllersNotEnabled, ""},
      {"ListControllers", [&](Tx& t) { return err(t.ListControllers(1)); }, false,
       ErrControllersNotEnabled, ""},
      {"WriteControllerAliasesAndURLs",
       [&](Tx& t) {
         return t.WriteControllerAliasesAndURLs(
             kCtl, {{alias, model::ControllerURL(std::string("grpc://h"))}});
       },
       true, ErrControllerURLsNotEnabled, "cannot set URLs for controller \"ctl\""},
      {"RemoveControllerAliasesAndURLs",
       [&](Tx& t) { return t.RemoveControllerAliasesAndURLs(kCtl); }, true,
       ErrControllerURLsNotEnabled, "cannot remove URLs of controller \"ctl\""},
      {"RegisterAPIFeature", [&](Tx& t) { return t.RegisterAPIFeature(feature); }, true,
       ErrResourceAPIFeaturesNotEnabled,
       "cannot register resource API feature for controller \"ctl\""},
      {"DeregisterAPIFeature", [&](Tx& t) { return t.DeregisterAPIFeature(kCtl, kBlob, "svc"); },
       true, ErrResourceAPIFeaturesNotEnabled,
       "cannot deregister resource API feature of controller \"ctl\""},
      {"ClearAPIFeatures", [&](Tx& t) { return t.ClearAPIFeatures(kCtl); }, true,
       ErrResourceAPIFeaturesNotEnabled, ""},
      {"ReplaceAPIFeatures", [&](Tx& t) { return t.ReplaceAPIFeatures({feature}); }, true,
       ErrResourceAPIFeaturesNotEnabled, "cannot replace resource API features"},
      {"GetResourceAPIEndpoint",
       [&](Tx& t) { return err(t.GetResourceAPIEndpoint(someResource, "svc")); }, false,
       ErrResourceAPIFeaturesNotEnabled,
       "cannot get resource API endpoint \"svc\" for resource \"NG:0x5\""},
      {"IsResourceSchemaExists", [&](Tx& t) { return err(t.IsResourceSchemaExists(kCtl, kBlob)); },
       false, ErrResourceSchemasNotEnabled, ""},
      {"CreateResourceSchema",
       [&](Tx& t) { return t.CreateResourceSchema(kCtl, kBlob, BlobSchema()); }, true,
       ErrResourceSchemasNotEnabled,
       "cannot create resource \"blob:1\" schema for controller \"ctl\""},
      {"RemoveResourceSchema", [&](Tx& t) { return t.RemoveResourceSchema(kCtl, kBlob); }, true,
       ErrResourceSchemasNotEnabled,
       "cannot remove resource \"blob:1\" schema by controller \"ctl\""},
      {"RemoveSchemasByControllerType",
       [&](Tx& t) { return t.RemoveSchemasByControllerType(kCtl); }, true,
       ErrResourceSchemasNotEnabled, "cannot remove all resource schemas of controller \"ctl\""},
  };
  auto expected = [](const Case& c, const kxerr::Error& cause) {
    // With a context the text is context, colon, cause; without one it is the bare cause.
    // ClearAPIFeatures has an empty context, so its failure must read exactly like the module's
    // error.
    return c.context.empty() ? std::string(cause.Text())
                             : c.context + ": " + std::string(cause.Text());
  };
  // Two factories over the same database: one with the fixture's modules, one with fresh settings
  // that had no module applied.
  auto on =
      std::make_unique<Factory>(*db_, settings_, logger_, std::make_shared<InternalIDGenerator>());
  auto off = std::make_unique<Factory>(*db_, NewSettings(), logger_,
                                       std::make_shared<InternalIDGenerator>());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (Factory* f : {on.get(), off.get()}) {
      auto tx = f->NewTx(kxctx::Context::Background(), {.name = "ro"}).value();
      kxerr::Error got = c.op(*tx);
      // A changing operation must answer read-only under both factories. Under the one without
      // modules both preconditions fail at once, so this answer is what proves the order. For a
      // reading operation the error is checked only without the module; with it, whatever it
      // returns is accepted as long as the transaction stays untouched.
      if (c.changes) {
        EXPECT_TRUE(kxerr::Is(got, interfaces::itx::ErrReadOnly)) << got.Text();
        EXPECT_EQ(got.Text(), expected(c, interfaces::itx::ErrReadOnly));
      } else if (f == off.get()) {
        EXPECT_TRUE(kxerr::Is(got, c.module_off)) << got.Text();
      }
      EXPECT_TRUE(Untouched(*tx));
    }
    // Skips AttachSubscription, which needs no module: in a writable transaction it would get past
    // the preconditions and work on the made-up IDs.
    if (!c.module_off) continue;
    // Writable this time, so the read-only check passes and the absent module is what refuses. The
    // full text is compared too, for reading operations as well as changing ones.
    auto tx = off->NewTx(kxctx::Context::Background(), {.name = "rw", .writable = true}).value();
    kxerr::Error got = c.op(*tx);
    EXPECT_TRUE(kxerr::Is(got, c.module_off)) << got.Text();
    EXPECT_EQ(got.Text(), expected(c, c.module_off));
    EXPECT_TRUE(Untouched(*tx));
    tx->Discard();
  }
}

}  // namespace
}  // namespace orvane::core::transaction
