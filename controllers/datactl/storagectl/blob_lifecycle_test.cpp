// The blob life cycle of an Active storage in upload mode Immediately against
// the real core: a marked blob's copy to the primary is requested at once,
// or when its shared blob appears, or, after a restart that lost the waiter,
// by the restore pass.
#include <gtest/gtest.h>

#include "controllers/datactl/shared/schemas.h"
#include "controllers/datactl/storagectl/controller_impl.h"
#include "controllers/datactl/storagectl/graph_test_support.h"
#include "controllers/shared/ctlsdk/restore.h"
#include "controllers/shared/ctltesting/controller_kit.h"
#include "controllers/shared/ctltesting/fast_settings.h"
#include "qxapi/kinds/blob.h"
#include "qxapi/kinds/blob_copy.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/tx_test_support.h"
#include "qxapi/qxapi/typed.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxlog/capture.h"

namespace orvane::datactl::storagectl {
namespace {

using qxapi::ResourceID;

class ImmediateCopies : public ctltesting::ControllerTest {
 protected:
  void SetUp() override {
    ASSERT_NE(qx_, nullptr);
    auto schemas = shared::StorageSchemas("main");
    schemas.push_back(kinds::BlobCopyV1Schema("main", "prim"));
    auto reg = qx_->ControllerRegister(kxctx::Context::Background(), "lifecycle-test", {}, schemas);
    ASSERT_TRUE(reg.has_value()) << reg.error().Text();
    ctl_ = NewController();
  }

  std::shared_ptr<Controller> NewController() {
    Config c;
    c.common.LoadDefaults();
    ctltesting::UseFastSettings(c.common.Timeouts, c.common.Retry);
    c.service.ID = "main";
    c.service.Type = cfg::StorageType::FS;
    c.service.FS.RootPath = dir_.Path();
    c.service.LoadDefaults();
    cfg::MainConfig main;
    main.Storages["main"] = {cfg::StorageMode::Active, cfg::UploadMode::Immediately, false};
    main.Storages["prim"] = {cfg::StorageMode::Primary, cfg::UploadMode::OnDelete, false};
    main.WorkdirManager = "main";
    c.wait_main_config = [main](const kxctx::Context&) { return kx::Result<cfg::MainConfig>(main); };
    auto ctl = std::make_shared<Controller>(ctlsdk::ControllerEnv{capture_.first, nullptr, qx_}, c);
    EXPECT_FALSE(ctl->BeforeRegister(kxctx::Context::Background()));
    return ctl;
  }

  // fill in one committed transaction; what it returns is held from a root
  // and given back by its persistent ids.
  std::vector<ResourceID> Make(const std::function<std::vector<ResourceID>(qxapi::Tx&)>& fill) {
    return testing::MakeHeld(srv_, *qx_, fill);
  }


  ResourceID StorageBlob(const std::string& hash, bool marked) {
    return Make([&](qxapi::Tx& tx) {
      auto b = kinds::CreateStorageBlobV1(tx, "main", marked, {"Content/SHA256", kxjson::Hex(hash)},
                                          {"items/" + hash, kxjson::BigUInt<uint64_t>(3), ""});
      EXPECT_TRUE(b) << b.error().Text();
      return std::vector<ResourceID>{b ? b->id : ResourceID()};
    })[0];
  }
  ResourceID SharedBlob(ResourceID storageBlob) {
    return Make([&](qxapi::Tx& tx) {
      auto read = kinds::GetStorageBlobV1(tx, storageBlob);
      EXPECT_TRUE(read) << read.error().Text();
      const kinds::StorageBlobV1 sb = read ? read->record : kinds::StorageBlobV1{};
      auto [b, berr] = kinds::CreateBlobV1(tx, sb, sb);
      EXPECT_FALSE(berr) << berr.Text();
      return std::vector<ResourceID>{b.id};
    })[0];
  }
  kxerr::Error Notify(ResourceID id, const qxapi::ResourceType& type) {
    qxapi::Notification n;
    n.ResourceID = id;
    n.ResourceType = type;
    n.ResourceCreated = true;
    return ctl_->Handlers().ProcessNotificationFn(kxctx::Context::Background(), n);
  }
  std::string IncarnationStorage(ResourceID shared) {
    auto tx = qx_->NewTx(kxctx::Context::Background(), {.name = "look"});
    auto read = kinds::GetBlobV1(**tx, shared, std::nullopt);
    (*tx)->Discard();
    EXPECT_TRUE(read) << read.error().Text();
    return read ? read->record.IncarnationStorage : std::string();
  }

  const qxapi::ResourceType shared_type_{"Blob", "1"};
  kxfs::testing::TempDir dir_;
  std::shared_ptr<Controller> ctl_;
};

TEST_F(ImmediateCopies, MarkedBlobIsCopiedAtOnceOrWhenItsSharedBlobAppears) {
  // Shared blob first: the copy is requested with the storage blob's event.
  const ResourceID first = StorageBlob("aa", true);
  const ResourceID firstShared = SharedBlob(first);
  EXPECT_EQ(IncarnationStorage(firstShared), "main");
  ASSERT_FALSE(Notify(first, ctl_->Types().blobRType));
  EXPECT_EQ(IncarnationStorage(firstShared), "prim");
  EXPECT_TRUE(ctl_->waitingForUpload().empty());

  // Storage blob first: a waiter, then the copy with the shared blob.
  const ResourceID second = StorageBlob("bb", true);
  ASSERT_FALSE(Notify(second, ctl_->Types().blobRType));
  EXPECT_EQ(ctl_->waitingForUpload().size(), 1u);
  const ResourceID secondShared = SharedBlob(second);
  ASSERT_FALSE(Notify(secondShared, shared_type_));
  EXPECT_EQ(IncarnationStorage(secondShared), "prim");
  EXPECT_TRUE(ctl_->waitingForUpload().empty());

  // Unmarked: never copied; a shared blob nobody waits for is only
  // acknowledged.
  const ResourceID plain = StorageBlob("cc", false);
  const ResourceID plainShared = SharedBlob(plain);
  ASSERT_FALSE(Notify(plain, ctl_->Types().blobRType));
  ASSERT_FALSE(Notify(plainShared, shared_type_));
  EXPECT_EQ(IncarnationStorage(plainShared), "main");
}

TEST_F(ImmediateCopies, RestartBetweenTheBlobsStillRequestsTheCopy) {
  const ResourceID blob = StorageBlob("dd", true);
  ASSERT_FALSE(Notify(blob, ctl_->Types().blobRType));
  EXPECT_EQ(ctl_->waitingForUpload().size(), 1u);
  // The process ends with the waiter; the shared blob's event is lost.
  ctl_ = NewController();
  const ResourceID shared = SharedBlob(blob);
  const ResourceID copied = StorageBlob("ee", true);
  const ResourceID copiedShared = SharedBlob(copied);
  ASSERT_FALSE(Notify(copied, ctl_->Types().blobRType));
  ASSERT_EQ(IncarnationStorage(copiedShared), "prim");

  auto boot = ctl_->Bootstrap(7);
  auto opened = qxapi::OpenTransaction(kxctx::Context::Background(), *qx_, "bootstrap.ro", false);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto [tx, n] = std::move(*opened);
  kxerr::Error err = ctlsdk::RestoreControllerStateSimple(kxctx::Context::Background(), capture_.first, *qx_, 7, *tx, boot);
  tx->Discard();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(IncarnationStorage(shared), "prim");
  EXPECT_EQ(IncarnationStorage(copiedShared), "prim");
}

}  // namespace
}  // namespace orvane::datactl::storagectl
