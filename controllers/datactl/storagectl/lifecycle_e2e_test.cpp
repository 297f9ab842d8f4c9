// A storage controller on the core as it ships (the API test server as a
// process of its own), with its registered subscription: what the deletion
// of its resources does. A deleted storage blob marked for upload in mode
// OnDelete stands again without the flag while its copy to the primary
// runs; other deleted storage blobs lose their items; a deleted space
// request that waits is withdrawn and a deleted allocation gives its budget
// back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "controllers/datactl/shared/core_test_support.h"
#include "controllers/datactl/shared/schemas.h"
#include "controllers/datactl/storagectl/controller_impl.h"
#include "controllers/shared/ctlsdk/controller.h"
#include "controllers/shared/ctltesting/controller_kit.h"
#include "controllers/shared/ctltesting/fast_settings.h"
#include "platform/core/testserver/server_process.h"
#include "qxapi/kinds/blob.h"
#include "qxapi/kinds/blob_copy.h"
#include "qxapi/kinds/compute.h"
#include "qxapi/qxapi/client.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxlog/capture.h"
#include "util/kxtesting/wait.h"

namespace orvane::datactl::storagectl {
namespace {

using qxapi::ResourceID;

constexpr int64_t kGiB = int64_t{1} << 30;

// Waits for cond with a deadline; whether it came true.
::testing::AssertionResult SoonTrue(const std::function<bool()>& cond) {
  return kxtesting::WaitUntil("the blob's life cycle to get there", cond, std::chrono::seconds(10));
}

class StorageOnServerProcess : public ctltesting::ControllerFixture {
 protected:
  void SetUp() override {
    qx_ = shared::testing::ConnectCore(core_.Address(), "storage-e2e");
    ASSERT_NE(qx_, nullptr);
    // The schemas the main data manager registers for these storages.
    auto schemas = shared::StorageSchemas("work");
    schemas.push_back(kinds::BlobCopyV1Schema("work", "prim"));
    auto reg = qx_->ControllerRegister(kxctx::Context::Background(), "lifecycle-e2e", {}, schemas);
    ASSERT_TRUE(reg.has_value()) << reg.error().Text();
  }
  void TearDown() override {
    ControllerFixture::TearDown();
    shared::testing::RetireCore(qx_);
  }

  // The Active storage "work" (the workdir manager, one heavy grant per
  // user at a time) beside the primary "prim", run through the framework.
  void StartStorage(cfg::UploadMode upload) {
    Config c;
    c.common.LoadDefaults();
    ctltesting::UseFastSettings(c.common.Timeouts, c.common.Retry);
    c.service.ID = "work";
    c.service.Type = cfg::StorageType::FS;
    c.service.FS.RootPath = root_.Path();
    c.service.FS.Resources.CPU = 16;
    c.service.FS.Resources.RAM = kxjson::SizeUnit(128 * kGiB);
    ctlconfig::QueueConfig heavy;
    heavy.Name = "heavy";
    heavy.Cores = 8;
    heavy.MaxConcurrency = 1;
    heavy.RAMSoftLimit = kxjson::SizeUnit(64 * kGiB);
    heavy.RAMHardLimit = kxjson::SizeUnit(64 * kGiB);
    c.service.FS.Queues = {heavy};
    c.service.FS.DefaultQueueName = "heavy";
    c.service.LoadDefaults();
    cfg::MainConfig main;
    main.Storages["work"] = {cfg::StorageMode::Active, upload, false};
    main.Storages["prim"] = {cfg::StorageMode::Primary, cfg::UploadMode::OnDelete, false};
    main.WorkdirManager = main.UploadManager = "work";
    main.Transfers = {{"work", "prim"}};
    c.wait_main_config = [main](const kxctx::Context&) {
      return kx::Result<cfg::MainConfig>(main);
    };
    impl_ = std::make_shared<Controller>(ctlsdk::ControllerEnv{capture_.first, nullptr, qx_}, c);
    RunController(impl_);
  }

  using Held = shared::testing::Held;
  std::vector<Held> Make(const std::function<std::vector<ResourceID>(qxapi::Tx&)>& fill) {
    return shared::testing::CommitHeld(*qx_, fill);
  }
  // Drops the roots, and with them what only they held.
  void Drop(const std::vector<ResourceID>& roots) {
    kxerr::Error err = qxapi::TryTx(kxctx::Context::Background(), *qx_, {}, "test.drop",
                                    [&](qxapi::Tx& tx, uint64_t, int) -> kxerr::Error {
                                      for (ResourceID r : roots) tx.RemoveResource(r);
                                      return {};
                                    });
    EXPECT_FALSE(err) << err.Text();
  }

  template <class T>
  T Read(const std::function<T(qxapi::Tx&)>& fn) {
    return shared::testing::ReadOnce(*qx_, fn);
  }

  // A storage blob of hex in "work" whose item exists.
  Held Item(const std::string& hex, bool marked) {
    const std::string path = "items/" + hex;
    std::filesystem::create_directories(root_.Path() + "/items");
    std::ofstream(root_.Path() + "/" + path) << "abc";
    return Make([&](qxapi::Tx& tx) {
      auto b = kinds::CreateStorageBlobV1(tx, "work", marked, {"Content/SHA256", kxjson::Hex(hex)},
                                          {path, kxjson::BigUInt<uint64_t>(3), ""});
      EXPECT_TRUE(b) << b.error().Text();
      return std::vector<ResourceID>{b ? b->id : ResourceID()};
    })[0];
  }
  bool ItemExists(const std::string& hex) {
    return std::filesystem::exists(root_.Path() + "/items/" + hex);
  }

  // The shared blob of hex, its incarnation in the primary or none.
  Held Shared(const std::string& hex, bool inPrimary = false) {
    return Make([&](qxapi::Tx& tx) {
      const kinds::BlobV1Data data{"Content/SHA256", kxjson::Hex(hex)};
      kinds::StorageBlobV1 incarnation;
      if (inPrimary) {
        auto sb = kinds::CreateStorageBlobV1(tx, "prim", false, data,
                                             {"items/" + hex, kxjson::BigUInt<uint64_t>(3), ""});
        EXPECT_TRUE(sb) << sb.error().Text();
        incarnation = sb.value_or(kinds::StorageBlobV1{});
      }
      auto [b, err] = kinds::CreateBlobV1(tx, data, incarnation);
      EXPECT_FALSE(err) << err.Text();
      return std::vector<ResourceID>{b.id};
    })[0];
  }

  std::vector<qxapi::ResourceInfo> List(const qxapi::ResourceType& type) {
    return Read<std::vector<qxapi::ResourceInfo>>([&](qxapi::Tx& tx) {
      std::vector<qxapi::ResourceInfo> out;
      tx.ListResourcesByType(type, {.LoadFields = true})([&](kx::Result<qxapi::ResourceInfo> r) {
        if (r && qxapi::IsZeroTime(r->DeletedTime)) out.push_back(*r);
        return true;
      });
      return out;
    });
  }

  kxfs::testing::TempDir root_;
  kxfs::testing::TempDir db_;
  core::testserver::ServerProcess core_{db_.Path() + "/db"};
  std::shared_ptr<Controller> impl_;
};

// In mode OnDelete: a marked storage blob whose shared blob is not in the
// primary comes back without the flag as the copy's source, the shared
// blob's incarnation moves to the copy, and the item stays; an unmarked one,
// a marked one without a shared blob and one whose shared blob lies in the
// primary already lose their items.
TEST_F(StorageOnServerProcess, DeletedStorageBlobsAreCopiedToThePrimaryOrLoseTheirItems) {
  StartStorage(cfg::UploadMode::OnDelete);
  const Held marked = Item("d1", true);
  const Held shared = Shared("d1");
  const Held plain = Item("d2", false);
  const Held alone = Item("d3", true);
  const Held kept = Item("d4", true);
  Shared("d4", true);
  Drop({marked.root, plain.root, alone.root, kept.root});

  EXPECT_TRUE(SoonTrue([&] { return !ItemExists("d2"); }))
      << "an unmarked blob's item is removed";
  EXPECT_TRUE(SoonTrue([&] { return !ItemExists("d3"); }))
      << "no shared blob, no copy: the item goes";
  ASSERT_TRUE(SoonTrue([&] { return List(kinds::BlobCopyV1Type("work", "prim")).size() == 1; }));
  const auto copy = List(kinds::BlobCopyV1Type("work", "prim"))[0];
  const auto source = Read<kinds::StorageBlobV1>([&](qxapi::Tx& tx) {
    auto v = tx.GetFieldValue(copy.ID.FieldID("source"));
    EXPECT_TRUE(v) << v.error().Text();
    auto read = kinds::GetStorageBlobV1(tx, v.value_or(ResourceID()));
    return read ? read->record : kinds::StorageBlobV1{};
  });
  EXPECT_NE(source.id, marked.id) << "the deleted blob is made again";
  EXPECT_EQ(source.StorageID, "work");
  EXPECT_EQ(source.hash_value.String(), "d1");
  EXPECT_EQ(source.path, "items/d1");
  EXPECT_FALSE(source.UploadToPrimary) << "without the flag, its own deletion removes the item";
  EXPECT_TRUE(ItemExists("d1")) << "the copy reads the item";
  const auto blob = Read<kinds::BlobV1>([&](qxapi::Tx& tx) {
    auto read = kinds::GetBlobV1(tx, shared.id, std::nullopt);
    return read ? read->record : kinds::BlobV1{};
  });
  EXPECT_EQ(blob.IncarnationStorage, "prim");
}

// In mode Immediately the copy is made when both blobs exist, so a deleted
// storage blob loses its item even when it is marked.
TEST_F(StorageOnServerProcess, InModeImmediatelyADeletedStorageBlobLosesItsItem) {
  StartStorage(cfg::UploadMode::Immediately);
  const Held marked = Item("e1", true);
  Drop({marked.root});
  EXPECT_TRUE(SoonTrue([&] { return !ItemExists("e1"); }));
  EXPECT_TRUE(List(kinds::BlobCopyV1Type("work", "prim")).empty());
}

// A request that waits for its grant and is deleted is withdrawn: it is
// never offered a grant. A deleted allocation gives its budget back: the
// next request of the same user is granted.
TEST_F(StorageOnServerProcess, DeletedSpaceRequestsAreWithdrawnAndDeletedAllocationsFreed) {
  StartStorage(cfg::UploadMode::OnDelete);
  auto ask = [&](const std::string& json) {
    return Make([&](qxapi::Tx& tx) {
      const ResourceID quota = tx.CreateValue({"Quota", "1"}, {.Data = json});
      auto r = kinds::CreateStorageSpaceRequestV1(tx, "work", qxapi::Reference{quota, {}});
      EXPECT_TRUE(r.has_value()) << r.error().Text();
      return std::vector<ResourceID>{r ? r->id : ResourceID()};
    })[0];
  };
  auto allocation = [&](ResourceID request) {
    return Read<ResourceID>([&](qxapi::Tx& tx) {
      auto v = tx.GetFieldValue(request.FieldID("allocation"));
      return v ? *v : ResourceID();
    });
  };
  const Held first = ask(R"({"user":"ann"})");
  ASSERT_TRUE(SoonTrue([&] { return !allocation(first.id).IsEmpty(); }))
      << "the first request is granted";
  const Held waiting = ask(R"({"user":"ann","queue":"heavy"})");
  ASSERT_TRUE(SoonTrue(
      [&] { return capture_.second->WithMessage("storage space request was filed").size() == 2; }));
  EXPECT_TRUE(allocation(waiting.id).IsEmpty()) << "ann's one grant is taken";

  Drop({waiting.root});
  Drop({first.root});
  const Held next = ask(R"({"user":"ann"})");
  EXPECT_TRUE(SoonTrue([&] { return !allocation(next.id).IsEmpty(); }))
      << "the freed budget goes to the request that still wants it";
  // A request still waiting would be offered the freed budget first, and
  // on every pass after (its grant skipped, as it is gone).
  for (const auto& r : capture_.second->Records())
    EXPECT_NE(r.Text("storageSpaceRequestID").value_or(""), waiting.id.String()) << r.message;
  EXPECT_TRUE(
      capture_.second->WithMessage("failed to process storage space request after several attempts")
          .empty());
}

}  // namespace
}  // namespace orvane::datactl::storagectl
