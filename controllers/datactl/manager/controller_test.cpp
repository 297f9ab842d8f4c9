// The main data manager: its filters and schemas by configuration, and its
// runs on the real core in-process: publication, the listing provider kept
// in step across starts, and a stop that cannot reach the core.
#include "controllers/datactl/manager/controller_impl.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "controllers/datactl/shared/mainconfig.h"
#include "controllers/shared/ctlsdk/group.h"
#include "controllers/shared/ctltesting/controller_kit.h"
#include "controllers/shared/ctltesting/fast_settings.h"
#include "qxapi/kinds/listing.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/tx_test_support.h"
#include "util/kxlog/capture.h"

namespace orvane::datactl::manager {
namespace {

cfg::MainConfig twoStorages(cfg::StorageMode secondMode) {
  cfg::MainConfig m;
  m.Storages["main"] = {cfg::StorageMode::Primary, cfg::UploadMode::OnDelete, true};
  m.Storages["library"] = {secondMode, cfg::UploadMode::OnDelete, false};
  m.UploadManager = "main";
  m.WorkdirManager = "main";
  m.DefaultDownloadable = "main";
  m.Transfers = {{"library", "main"}};
  return m;
}

Config configOf(cfg::MainConfig m) {
  Config c;
  c.common.LoadDefaults();
  ctltesting::UseFastSettings(c.common.Timeouts, c.common.Retry, {.request = std::chrono::seconds(2)});
  c.service = std::move(m);
  return c;
}

std::vector<std::string> typeNames(const std::vector<qxapi::ResourceSchema>& schemas) {
  std::vector<std::string> out;
  for (const auto& s : schemas) out.push_back(s.Type.Name + ":" + s.Type.Version);
  return out;
}

TEST(ManagerDeclarations, FiltersAndSchemasFollowTheStoragesAndTransfers) {
  auto ctl = *New({}, configOf(twoStorages(cfg::StorageMode::Passive)));
  EXPECT_EQ(ctl->Type(), "File/Manager");
  EXPECT_TRUE(ctl->URLs().empty());

  auto filters = ctl->Filters();
  std::vector<std::string> names;
  for (const auto& [name, f] : filters) names.push_back(name);
  const std::vector<std::string> want = {
      "BlobMaterialize/library:1", "BlobMaterialize/main:1", "blobDataLost",    "blobDownload",
      "blobImportExternal",        "blobImportInternal",     "blobUpload",      "convertStorageBlob",
      "createStream",              "manageStream",           "storageSpaceRequest", "workdirCreate",
      "workdirCreateV2",           "workdirFill",            "workdirSave"};
  EXPECT_EQ(names, want);
  EXPECT_EQ(filters["workdirCreateV2"].ResourceType(), (qxapi::ResourceType{"WorkdirCreate", "2"}));
  EXPECT_EQ(filters["storageSpaceRequest"].ResourceType(), (qxapi::ResourceType{"StorageSpaceRequest", "1"}));
  EXPECT_EQ(filters["BlobMaterialize/main:1"].ResourceType(), (qxapi::ResourceType{"BlobMaterialize/main", "1"}));
  qxapi::EventFilter only_ready;
  only_ready.ResourceReady = true;
  qxapi::EventFilter lost;
  lost.FieldGotError = true;
  qxapi::EventFilter stream = only_ready;
  stream.ResourceDuplicate = stream.ResourceError = true;
  for (const auto& [name, f] : filters) {
    const qxapi::EventFilter& got = f;
    const qxapi::EventFilter& expect = name == "blobDataLost" ? lost : name == "manageStream" ? stream : only_ready;
    EXPECT_EQ(got, expect) << name;
  }

  const std::vector<std::string> fixed = {
      "WorkingDirectory:1", "StorageSpaceRequest:1", "WorkdirCreate:1",      "WorkdirCreate:2",
      "WorkdirFill:1",      "WorkdirSave:1",         "StorageBlobConvert:1", "BlobImportInternal:1",
      "BlobImportExternal:1", "BlobDownload:2",      "BlobUpload:1",         "CreateStream:2",
      "StreamManager:2",    "Blob:1",                "BlobImportExternal/main:1"};
  auto perStorage = [](const std::string& id) {
    return std::vector<std::string>{"BlobMaterialize/" + id + ":1", "StorageSpaceRequest/" + id + ":1",
                                    "WorkdirCreate/" + id + ":1",   "WorkdirCreate/" + id + ":2",
                                    "WorkdirFill/" + id + ":1",     "WorkdirSave/" + id + ":1",
                                    "BlobIndex/" + id + ":1",       "BlobUpload/" + id + ":1",
                                    "StreamWorkdir/" + id + ":1"};
  };
  std::vector<std::string> schemas = fixed;
  for (const char* id : {"library", "main"}) {  // the storages map's order
    auto s = perStorage(id);
    schemas.insert(schemas.end(), s.begin(), s.end());
  }
  schemas.push_back("BlobCopy/libraryTomain:1");
  EXPECT_EQ(typeNames(ctl->Schemas()), schemas);
  auto all = ctl->Schemas();
  auto space = std::find_if(all.begin(), all.end(), [](const auto& s) { return s.Type.Name == "StorageSpaceRequest"; });
  ASSERT_NE(space, all.end());
  std::vector<std::string> fields;
  for (const auto& f : space->Fields) fields.push_back(f.Name);
  EXPECT_EQ(fields, (std::vector<std::string>{"request", "allocation"}));

  cfg::MainConfig bare;
  bare.UploadManager = "main";
  auto empty = *New({}, configOf(bare));
  EXPECT_EQ(empty->Filters().size(), 13u) << "no storage, no materialisation filter";
  EXPECT_EQ(typeNames(empty->Schemas()), fixed) << "no storage and no transfer add schemas";
}

class ManagerOnCore : public ctltesting::ControllerTest {
 protected:
  // One start of the manager through the framework; stopped again before
  // the next.
  std::shared_ptr<Controller> RunOnce(const cfg::MainConfig& m) {
    auto impl = std::make_shared<Controller>(ctlsdk::ControllerEnv{capture_.first, nullptr, qx_}, configOf(m));
    auto ctl = ctlsdk::NewController(qx_, impl);
    kxerr::Error err = ctl->Run(kxctx::Context::Background());
    EXPECT_FALSE(err) << err.Text();
    controller_id_ = qxapi::ResourceID(impl->Info().ID);
    ctl->Stop(kxerr::New("test over"));
    err = ctl->Wait(kxctx::Context::Background());
    EXPECT_FALSE(err) << err.Text();
    return impl;
  }

  struct Seen {
    qxapi::ResourceID provider, named, held;
    std::map<std::string, qxapi::ResourceID> storages;
    bool main_config_field = false;
  };
  Seen Look() {
    auto opened = qxapi::OpenTransaction(kxctx::Context::Background(), *qx_, "look", false);
    EXPECT_TRUE(opened) << opened.error().Text();
    auto [tx, n] = std::move(*opened);
    Seen s;
    auto found = kinds::FindLsProviderV1(*tx);
    EXPECT_TRUE(found) << found.error().Text();
    if (found && *found) {
      s.provider = (*found)->ID();
      for (const auto& st : (*found)->Storages) s.storages[st.StorageID] = st.id;
    }
    if (auto named = tx->ResourceNameGet("LSProvider")) s.named = *named;
    auto own = tx->GetStruct(controller_id_, true);
    EXPECT_TRUE(own.has_value()) << own.error().Text();
    if (own) {
      s.main_config_field = own->DynamicFields().contains("main-config");
      if (auto held = tx->GetFieldValue(controller_id_.FieldID("ls-provider"))) s.held = *held;
    }
    tx->Discard();
    return s;
  }

  qxapi::ResourceID LsResource(const std::string& id) {
    auto opened = qxapi::OpenTransaction(kxctx::Context::Background(), *qx_, "ls", false);
    EXPECT_TRUE(opened) << opened.error().Text();
    auto [tx, n] = std::move(*opened);
    auto got = tx->GetValueID(kinds::LsStorageV1Type(id), "{}");
    tx->Discard();
    return got ? *got : qxapi::ResourceID();
  }

  qxapi::ResourceID controller_id_;
};

TEST_F(ManagerOnCore, PublishesAndKeepsTheListingProviderInStep) {
  ASSERT_NE(qx_, nullptr);
  const cfg::MainConfig passive = twoStorages(cfg::StorageMode::Passive);
  auto first = std::make_shared<Controller>(ctlsdk::ControllerEnv{capture_.first, nullptr, qx_}, configOf(passive));
  auto ctl = ctlsdk::NewController(qx_, first);
  ASSERT_FALSE(ctl->Run(kxctx::Context::Background()));
  controller_id_ = qxapi::ResourceID(first->Info().ID);
  auto published = shared::WaitForMainConfig(kxctx::Context::Background(), *qx_,
                                             std::string(shared::kMainConfigResourceName),
                                             std::chrono::milliseconds(5), 0);
  ASSERT_TRUE(published) << published.error().Text();
  EXPECT_EQ(*published, passive);
  const Seen s1 = Look();
  EXPECT_TRUE(s1.main_config_field);
  EXPECT_FALSE(s1.provider.IsEmpty());
  EXPECT_EQ(s1.named, s1.provider);
  EXPECT_EQ(s1.held, s1.provider);
  ASSERT_EQ(s1.storages.size(), 1u) << "only the passive storage is listed";
  EXPECT_EQ(s1.storages.begin()->first, "library");
  EXPECT_EQ(s1.storages.begin()->second, LsResource("library"));
  ctl->Stop(kxerr::New("test over"));
  ASSERT_FALSE(ctl->Wait(kxctx::Context::Background()));
  EXPECT_FALSE(Look().main_config_field) << "the stop removes the published field";
  EXPECT_TRUE(capture_.second->WithMessage("failed to remove main configuration resource from Orvane").empty());

  // The same configuration again: the same provider and listing resources.
  RunOnce(passive);
  const Seen s2 = Look();
  EXPECT_EQ(s2.provider, s1.provider);
  EXPECT_EQ(s2.storages, s1.storages);

  // The library is no longer passive: its field goes, its resource stays
  // (held here as the listing's users hold it, or the core collects it).
  const qxapi::ResourceID library = s1.storages.at("library");
  {
    auto opened = qxapi::OpenTransaction(kxctx::Context::Background(), *qx_, "hold", true);
    ASSERT_TRUE(opened) << opened.error().Text();
    auto [tx, n] = std::move(*opened);
    const qxapi::ResourceID holder = tx->CreateRoot({"test/lsHolder", "1"});
    tx->CreateField(holder.FieldID("ls"), qxapi::FieldTypeDynamic);
    tx->SetFieldToResource(holder.FieldID("ls"), library);
    ASSERT_FALSE(srv_.Finish(*qx_, *tx).first);
  }
  RunOnce(twoStorages(cfg::StorageMode::Active));
  const Seen s3 = Look();
  EXPECT_EQ(s3.provider, s1.provider);
  EXPECT_TRUE(s3.storages.empty());
  EXPECT_EQ(LsResource("library"), library);
}

TEST_F(ManagerOnCore, AStopThatCannotReachTheCoreStillEnds) {
  auto cfg = configOf(twoStorages(cfg::StorageMode::Passive));
  cfg.common.Retry->Limit = 2;
  cfg.common.Timeouts->Request = std::chrono::milliseconds(300);
  auto srv = std::make_unique<qxapi::testing::RealServer>(qxapi::testing::Networks()[0]);
  std::shared_ptr<qxapi::Qx> qx = srv->Client();
  ASSERT_NE(qx, nullptr);
  auto impl = *New({capture_.first, nullptr, qx}, cfg);
  auto ctl = ctlsdk::NewController(qx, impl);
  ASSERT_FALSE(ctl->Run(kxctx::Context::Background()));
  srv.reset();
  ctl->Stop(kxerr::New("shutdown"));
  // The framework's own wait reports the lost notification loop; the
  // manager's ends clean.
  (void)ctl->Wait(kxctx::Context::Background());
  kxerr::Error err = impl->Wait(kxctx::Context::Background());
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(capture_.second->WithMessage("failed to remove main configuration resource from Orvane").size(), 1u);
  EXPECT_EQ(capture_.second->WithMessage("stopping File/Manager module").size(), 1u);
}

}  // namespace
}  // namespace orvane::datactl::manager
