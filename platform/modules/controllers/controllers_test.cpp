/*
 * Drives the controllers module through its public lookups and through the handlers it registers,
 * with resources, fields and names faked in memory and a real storage transaction underneath. Each
 * test opens a driver, a schema store and a TxModule together with Begin, builds its resources by
 * hand and passes change summaries to the driver's handler registry, as a commit would. SetUp
 * stores a schema and an alias for type "ctl", and CleanedUp later tells from a new transaction
 * whether they are gone. The fake's resources last only as long as one Begin, whereas the stored
 * keys last for the whole test.
 */
#include "platform/modules/controllers/controllers.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/db/rocksdrv/test_support.h"
#include "platform/model/field_state.h"
#include "platform/model/resource_state.h"
#include "qxapiproto/resource_types.pb.h"
#include "util/kxlog/capture.h"

namespace orvane::modules::controllers {
namespace {

using model::ControllerType;
using model::ResourceID;
using model::ResourceType;

const ResourceType kController{"system/controller", "1"};
const ResourceType kSettings{"system/controller-settings", "1"};
const ResourceType kSubscription{"system/subscription", "1"};
// Must not be zero: Delete uses it as the deletion time, and liveControllerNamed takes a time of
// zero for a controller that still lives.
const db::Time kNow = db::Time::FromUnixMilli(1000);

db::Bytes SettingsData(const std::string& type) {
  ::Velmorin::QX::RTypes::ControllerSettings m;
  m.set_type(type);
  std::string s = m.SerializeAsString();
  return db::Bytes(s.begin(), s.end());
}

// The engine's side as the module sees it: resources, fields and names in
// memory, the storage transaction real.
class FakeDriver final : public driver {
 public:
  explicit FakeDriver(std::unique_ptr<db::LLTx> llTx)
      : ll_tx_(std::move(llTx)), handlers_(kxlog::Nop()) {}

  // Rebuilds the field's info from the stored reference on each call. A field that was never added
  // is an error, while one added with an empty ResourceID comes back without a value; the module
  // treats the two differently.
  kx::Result<model::FieldInfo> GetFieldInfo(const model::FieldID& fid) override {
    auto it = fields_.find(fid.String());
    if (it == fields_.end()) return kx::Err(kxerr::Wrap(itx::ErrNotExists, "field not found"));
    model::FieldState st = model::NewEmptyFieldState(model::FieldTypeGenericOTW, kNow);
    if (it->second.IsSet()) st.AssignResourceRef(it->second);
    return *st.ToFieldInfo(fid, model::ResourceCoreFeatures());
  }
  kx::Result<model::ResourceInfo> GetResourceInfo(ResourceID rid, const itx::GetResourceInfoOptions&) override {
    // Stands for a storage failure, which the module must not mistake for a value with bad bytes.
    if (fail_reads) return kx::Err(db::ErrConflict);
    auto it = resources_.find(rid.Uint64());
    if (it == resources_.end()) return kx::Err(kxerr::Wrap(itx::ErrNotExists, "resource not found"));
    return it->second.ToResourceInfo(rid);
  }
  modhandlers::Registry& Handlers() override { return handlers_; }
  db::LLTx& LLTx() override { return *ll_tx_; }
  kx::Result<std::shared_ptr<interfaces::ikv::Storage>> ResourceMetadata(ResourceID,
                                                                     const itx::ResourceMetadataOptions&) override {
    // No test here reaches ControllerMetadata, so an accidental call shows up as an error.
    return kx::Err(kxerr::New("not used"));
  }
  kx::Result<bool> ResourceNameExists(const model::ResourceName& n) override {
    return names.contains(n.String());
  }
  kx::Result<ResourceID> ResourceNameGet(const model::ResourceName& n) override {
    auto it = names.find(n.String());
    if (it == names.end()) return kx::Err(kxerr::Wrap(itx::ErrNotExists, "name not found"));
    return it->second;
  }
  // Overwrites an earlier holder of the name and takes effect at once, so lookups in the same test
  // see it.
  kxerr::Error ResourceNameSet(ResourceID rid, const model::ResourceName& n) override {
    names[n.String()] = rid;
    return {};
  }

  // Adding the same id again replaces the resource. Without data the state is the one that
  // readControllerSettings rejects as having none.
  ResourceID AddResource(uint64_t id, const ResourceType& t, std::optional<db::Bytes> data) {
    resources_[id] = model::NewValueResourceState(t, std::move(data), model::CanonicalID(), kNow);
    return ResourceID(id);
  }
  // A controller resource with its two fields.
  ResourceID AddController(uint64_t id, ResourceID settings, ResourceID subscription) {
    ResourceID rid = AddResource(id, kController, std::nullopt);
    fields_[rid.Field("settings").String()] = settings;
    fields_[rid.Field("subscription").String()] = subscription;
    return rid;
  }
  // The resource stays in the map with a deletion time, and its name stays too, so the liveness
  // check has to read that time.
  void Delete(ResourceID rid) { resources_[rid.Uint64()].SetDeleted(kNow); }
  // Sets exactly one of the two event flags, so the summary fits either the create filter or the
  // delete filter of the module, given the matching type.
  model::ResourceChangeSummary Summary(ResourceID rid, const ResourceType& t, bool created) {
    model::ResourceChangeSummary s;
    s.ResourceID = rid;
    s.ResourceType = t;
    s.ResourceCreated = created;
    s.ResourceDeleted = !created;
    return s;
  }

  bool fail_reads = false;
  std::map<std::string, ResourceID> names;

 private:
  std::unique_ptr<db::LLTx> ll_tx_;
  modhandlers::Registry handlers_;
  std::map<uint64_t, model::ResourceState> resources_;
  std::map<std::string, ResourceID> fields_;
};

class ControllersTest : public db::rocksdrv::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    auto [logger, capture] = kxlog::NewCaptureLogger();
    logs_ = capture;
    // The module gets the capturing logger, so its warnings about unreadable settings can be
    // counted through logs_.
    module_ = std::make_unique<Module>(logger);
    module_->WithURLs(urls_);
    // Type "ctl" has a stored schema and an alias.
    auto tx = Tx();
    auto store = schemas_.Store(*tx);
    ASSERT_FALSE(store->CreateResourceSchema(ControllerType(std::string("ctl")), ResourceType{"blob", "1"}, {}));
    ASSERT_FALSE(urls_->WriteAliasesAndURLs(*tx, ControllerType(std::string("ctl")),
                                            {{model::ControllerAlias(std::string("a")), model::ControllerURL(std::string("http://h"))}}));
    // Committed, so the transactions opened later by Begin and CleanedUp find both entries.
    ASSERT_FALSE(tx->Commit());
  }
  // The module points at the driver and the store, so it is declared last and destroyed first.
  // Moving an Open moves just the pointers, and the objects they refer to stay where they are.
  struct Open {
    std::unique_ptr<FakeDriver> d;
    std::shared_ptr<resourceschema::Store> store;
    std::unique_ptr<TxModule> m;
  };
  Open Begin() {
    Open o;
    o.d = std::make_unique<FakeDriver>(Tx());
    // The store works on the driver's own storage transaction, so schema removals and URL removals
    // commit or vanish together.
    o.store = schemas_.Store(o.d->LLTx());
    o.m = module_->NewTxModule(*o.d, o.store.get());
    return o;
  }
  // Looks at the committed state, so call it after the handler's transaction has been committed.
  // It is true when the alias key, the schema key and the registry's entry for the "blob" type are
  // all gone.
  bool CleanedUp() {
    auto tx = Tx(false);
    bool aliasGone = !tx->KeyExists(model::ControllerAliasToURL(model::ControllerAlias(std::string("a")), {}).Key()).value();
    bool schemaGone =
        !tx->KeyExists(model::ResourceSchemaKey(ControllerType(std::string("ctl")), ResourceType{"blob", "1"})).value();
    tx->Discard();
    // Removing one without the other is a failure whichever result the caller expects.
    EXPECT_EQ(aliasGone, schemaGone);
    return aliasGone && schemaGone && !schemas_.GetSchema(ResourceType{"blob", "1"});
  }

  resourceschema::Registry schemas_{kxlog::Nop()};
  std::shared_ptr<controllerurls::Registry> urls_ = std::make_shared<controllerurls::Registry>();
  std::unique_ptr<Module> module_;
  std::shared_ptr<kxlog::Capture> logs_;
};

TEST_F(ControllersTest, CreatedControllerIsNamedAtCommitAndFoundAfter) {
  auto o = Begin();
  ResourceID settings = o.d->AddResource(2, kSettings, SettingsData("ctl"));
  ResourceID sub = o.d->AddResource(3, kSubscription, std::nullopt);
  ResourceID ctl = o.d->AddController(1, settings, sub);
  // The resource is there already, but the lookup goes by name and the name is set by the handler
  // below.
  EXPECT_EQ(o.m->ControllerExists(ControllerType(std::string("ctl"))), false);
  // Handle returns an error that tests false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(o.d->Handlers().Handle(o.d->Summary(ctl, kController, true)));
  EXPECT_EQ(o.d->names.at("sys/controller/ctl"), ctl);
  auto info = o.m->GetController(ControllerType(std::string("ctl")));
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  // The fake's ids come through unchanged: 1 is the controller, 3 is the resource in its
  // "subscription" field.
  EXPECT_EQ(info->ID.Uint64(), 1u);
  EXPECT_EQ(info->SubscriptionID.Uint64(), 3u);
  o.d->LLTx().Discard();
}

// Compares whole error texts, so both the handler's prefix and the inner cause are pinned.
// Resource 1 is the controller and 2 its settings, which is why the first case names both.
TEST_F(ControllersTest, CreateHandlerFailures) {
  struct Case {
    const char* name;
    std::optional<db::Bytes> data;
    std::string want;
  } cases[] = {
      {"no data", std::nullopt,
       "failed to create controller \"NG:0x1\": can't load controller settings from resource \"NG:0x2\": resource has "
       "no data"},
      {"empty type", SettingsData(""), "failed to create controller \"NG:0x1\": controller type can't be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Begin();
    // The subscription is left empty because the create handler reads the settings field alone.
    ResourceID ctl = o.d->AddController(1, o.d->AddResource(2, kSettings, c.data), ResourceID());
    EXPECT_EQ(o.d->Handlers().Handle(o.d->Summary(ctl, kController, true)).Text(), c.want);
    o.d->LLTx().Discard();
  }
}

TEST_F(ControllersTest, GetControllerInsistsOnASubscription) {
  auto o = Begin();
  ResourceID other = o.d->AddResource(3, ResourceType{"blob", "1"}, std::nullopt);
  ResourceID ctl = o.d->AddController(1, o.d->AddResource(2, kSettings, SettingsData("ctl")), other);
  // The name is set directly, without the handler, because this test is about the lookup alone.
  ASSERT_FALSE(o.d->ResourceNameSet(ctl, ControllerType(std::string("ctl")).ResourceName()));
  auto info = o.m->GetController(ControllerType(std::string("ctl")));
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().Text(),
            "failed to get controller \"ctl\" info: failed to load controller \"NG:0x1\" info: field "
            "\"NG:0x1/subscription\" has wrong resource \"blob:1\" as value");
  o.d->LLTx().Discard();
}

// A settings value that cannot be read must not fail the event, or the event would never finish.
// The first pass has no data at all, the second has bytes that do not decode as a settings
// message.
TEST_F(ControllersTest, CollectedSettingsWithoutValidDataFinishTheEvent) {
  for (auto data : {std::optional<db::Bytes>(), std::optional<db::Bytes>(db::Bytes{0xFF, 0xFF})}) {
    auto o = Begin();
    ResourceID settings = o.d->AddResource(2, kSettings, data);
    EXPECT_FALSE(o.d->Handlers().Handle(o.d->Summary(settings, kSettings, false)));
    ASSERT_FALSE(o.d->LLTx().Commit());
  }
  // One warning for each of the two passes.
  EXPECT_EQ(logs_->Records().size(), 2u);
  // Without a readable type the handler cannot know what to remove, so the entries for "ctl" stay.
  EXPECT_FALSE(CleanedUp());

  // A storage failure under the settings still fails, so the event reruns.
  auto o = Begin();
  ResourceID settings = o.d->AddResource(2, kSettings, SettingsData("ctl"));
  // Set after the resources are in place; from here on GetResourceInfo fails before the settings
  // are decoded.
  o.d->fail_reads = true;
  auto err = o.d->Handlers().Handle(o.d->Summary(settings, kSettings, false));
  // The cause must stay visible through the wrapping, so that the caller can still recognise a
  // conflict.
  EXPECT_TRUE(kxerr::Is(err, db::ErrConflict)) << err.Text();
  EXPECT_TRUE(err.Text().starts_with("failed to remove controller settings \"NG:0x2\": ")) << err.Text();
  o.d->LLTx().Discard();
}

TEST_F(ControllersTest, ALiveControllerKeepsItsSchemasAndURLs) {
  {
    // A client-made value of the same type while the controller lives.
    auto o = Begin();
    ResourceID ctl = o.d->AddController(1, o.d->AddResource(2, kSettings, SettingsData("ctl")), ResourceID());
    ASSERT_FALSE(o.d->ResourceNameSet(ctl, ControllerType(std::string("ctl")).ResourceName()));
    ResourceID impostor = o.d->AddResource(9, kSettings, SettingsData("ctl"));
    // The handler reads "ctl" from value 9, finds controller 1 alive under that name and returns
    // before removing anything.
    ASSERT_FALSE(o.d->Handlers().Handle(o.d->Summary(impostor, kSettings, false)));
    ASSERT_FALSE(o.d->LLTx().Commit());
  }
  // The transaction above was committed, so a removal made by the handler would show here.
  EXPECT_FALSE(CleanedUp());
  {
    // The controller removed: its settings' collection cleans up.
    auto o = Begin();
    ResourceID settings = o.d->AddResource(2, kSettings, SettingsData("ctl"));
    ResourceID ctl = o.d->AddController(1, settings, ResourceID());
    ASSERT_FALSE(o.d->ResourceNameSet(ctl, ControllerType(std::string("ctl")).ResourceName()));
    // The name still leads to controller 1, now with a deletion time of 1000 ms, so the handler
    // goes on to clean up.
    o.d->Delete(ctl);
    ASSERT_FALSE(o.d->Handlers().Handle(o.d->Summary(settings, kSettings, false)));
    ASSERT_FALSE(o.d->LLTx().Commit());
  }
  EXPECT_TRUE(CleanedUp());
}

// The fields are expected in the order in which Bootstrap passes them to AddSchema.
TEST_F(ControllersTest, BootstrapDeclaresTheControllerSchema) {
  ASSERT_FALSE(module_->Bootstrap(schemas_));
  auto fields = schemas_.GetSchema(kController);
  ASSERT_TRUE(fields.has_value());
  // Stops the test here if the count is wrong, before the elements are indexed.
  ASSERT_EQ(fields->size(), 2u);
  EXPECT_EQ((*fields)[0].Name(), "settings");
  EXPECT_EQ((*fields)[1].Name(), "subscription");
  EXPECT_EQ((*fields)[1].Type(), model::FieldTypeGenericOTW);
}

}  // namespace
}  // namespace orvane::modules::controllers
