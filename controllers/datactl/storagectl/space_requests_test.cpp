// Storage space requests against the real core: queue defaults, grants as
// allocation resources, client amounts and queue names the quota manager
// would refuse fatally, an S3 storage, and a restart with a granted request.
#include <gtest/gtest.h>

#include "controllers/datactl/shared/schemas.h"
#include "controllers/datactl/storagectl/controller_impl.h"
#include "controllers/datactl/storagectl/graph_test_support.h"
#include "controllers/shared/ctlsdk/compute/planner.h"
#include "controllers/shared/ctlsdk/restore.h"
#include "controllers/shared/ctltesting/controller_kit.h"
#include "controllers/shared/ctltesting/fast_settings.h"
#include "qxapi/kinds/compute.h"
#include "qxapi/kinds/state_checks.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/tx_test_support.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxlog/capture.h"

namespace orvane::datactl::storagectl {
namespace {

using qxapi::ResourceID;
// Both units are 64-bit, so a product such as 64 * kGiB (68719476736) does not overflow a 32-bit
// int.
constexpr int64_t kGiB = int64_t{1} << 30, kSpaceMiB = int64_t{1} << 20;

// The rows pin the rule that memory is the smaller of the queue's own amount and the soft limit.
// For heavy, 64 GiB soft gives 32 GiB and 1 GiB soft gives 1 GiB. Cores of heavy follow the
// storage's count up to 16, so 8 stays 8 and 32 becomes 16. An unlisted name and the empty name
// both get 1 core and at most 1 GiB.
TEST(StorageSpaceDefaults, ByTheQueueNameUsed) {
  struct Case {
    std::string queue;
    int64_t cores, soft, want_cores, want_memory;
  };
  const Case cases[] = {
      {"heavy", 8, 64 * kGiB, 8, 32 * kGiB},
      {"heavy", 32, kGiB, 16, kGiB},
      {"medium", 8, 64 * kGiB, 2, kGiB},
      {"light", 8, 64 * kGiB, 1, 512 * kSpaceMiB},
      {"ui-tasks", 8, 50 * kSpaceMiB, 1, 50 * kSpaceMiB},
      {"ui-tasks", 8, kGiB, 1, 100 * kSpaceMiB},
      {"elsewhere", 8, 64 * kGiB, 1, kGiB},
      {"", 8, 10 * kSpaceMiB, 1, 10 * kSpaceMiB},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(storageSpaceDefaults(c.queue, c.cores, c.soft),
              std::make_pair(c.want_cores, c.want_memory))
        << c.queue;
  }
}

// Each test drives controllers directly through their handlers, without a running notification
// loop. Requests live in the core behind qx_, so several controllers built in one test see the
// same resources.
class SpaceRequests : public ctltesting::ControllerTest {
 protected:
  void SetUp() override {
    ASSERT_NE(qx_, nullptr);
    // Schemas of both storage names go into one registration, because the tests create requests
    // for "main" and for "bkt" and the types must exist before Ask runs.
    auto schemas = shared::StorageSchemas("main");
    auto s3 = shared::StorageSchemas("bkt");
    schemas.insert(schemas.end(), s3.begin(), s3.end());
    auto reg = qx_->ControllerRegister(kxctx::Context::Background(), "space-test", {}, schemas);
    ASSERT_TRUE(reg.has_value()) << reg.error().Text();
  }

  // Builds a new controller over the same core and the same root directory. A second call
  // therefore acts as a restart: the resources remain while the bookings held in memory start
  // empty. An empty defaultQueue leaves the storage without a default queue.
  std::shared_ptr<Controller> Storage(const std::string& defaultQueue, cfg::StorageType type = cfg::StorageType::FS,
                                      const std::string& id = "main") {
    Config c;
    c.common.LoadDefaults();
    ctltesting::UseFastSettings(c.common.Timeouts, c.common.Retry);
    c.service.ID = id;
    c.service.Type = type;
    c.service.FS.RootPath = dir_.Path();
    c.service.FS.Resources.CPU = 16;
    c.service.FS.Resources.RAM = kxjson::SizeUnit(128 * kGiB);
    ctlconfig::QueueConfig heavy;
    heavy.Name = "heavy";
    heavy.Cores = 8;
    heavy.MaxConcurrency = 1;  // one grant of 8 cores per user at a time
    heavy.RAMSoftLimit = kxjson::SizeUnit(64 * kGiB);
    heavy.RAMHardLimit = kxjson::SizeUnit(64 * kGiB);
    c.service.FS.Queues = {heavy};
    c.service.FS.DefaultQueueName = defaultQueue;
    auto ctl = std::make_shared<Controller>(ctlsdk::ControllerEnv{capture_.first, nullptr, qx_}, c);
    // The main configuration is set for a file-system storage alone; the S3 controller is used
    // without one.
    if (type == cfg::StorageType::FS) {
      cfg::MainConfig main;
      main.Storages[id] = {cfg::StorageMode::Active, cfg::UploadMode::OnDelete, false};
      main.WorkdirManager = id;
      ctl->SetMainConfig(main);
    }
    return ctl;
  }

  // A ready request of storage whose quota record is json.
  ResourceID Ask(const std::string& json, const std::string& storage = "main") {
    // The lambda makes exactly one resource, which is why element 0 is taken. If the creation
    // fails, the expectation is recorded and a null ID comes back.
    return testing::MakeHeld(srv_, *qx_, [&](qxapi::Tx& tx) {
      auto quota = tx.CreateValue({"Quota", "1"}, {.Data = json});
      auto r = kinds::CreateStorageSpaceRequestV1(tx, storage, qxapi::Reference{quota, {}});
      EXPECT_TRUE(r.has_value()) << r.error().Text();
      return std::vector<ResourceID>{r ? r->id : ResourceID()};
    })[0];
  }
  // Delivers the "resource ready" notification by hand and returns the last error. A nil error
  // does not mean a grant: a waiting request and a refused one also end without a handler error,
  // so tests look at Granted and ErrorOf afterwards.
  kxerr::Error Ready(Controller& ctl, ResourceID id) {
    qxapi::Notification n;
    n.ResourceID = id;
    n.ResourceType = ctl.Types().ssRequestRType;
    n.ResourceReady = true;
    // A grant writes in transactions of its own while the notification's is
    // open; the loop runs a notification that lost to one again.
    kxerr::Error err;
    for (int attempt = 0; attempt < 5; ++attempt) {
      err = ctl.Handlers().ProcessNotificationFn(kxctx::Context::Background(), n);
      // Success and any error that is not retryable end the loop at once; a conflict is tried at
      // most five times in all.
      if (!err || !kxerr::Is(err, qxapi::ErrRetryable)) break;
    }
    return err;
  }
  // The allocation the request was granted (0 for none) and its record.
  std::pair<ResourceID, std::string> Granted(ResourceID id) {
    auto tx = qx_->NewTx(kxctx::Context::Background(), {.name = "look"});
    auto v = (*tx)->GetFieldValue(id.FieldID("allocation"));
    std::pair<ResourceID, std::string> out;
    // An unreadable field and a field that still holds the null ID both count as "not granted", so
    // the caller gets ID 0 and an empty record.
    if (v && !(*v == ResourceID())) {
      out.first = *v;
      auto info = (*tx)->GetResource(*v, false);
      if (info) out.second = info->Data.value_or("");
    }
    (*tx)->Discard();
    return out;
  }
  // Gives the error text stored on the request, or an empty string if there is none.
  std::string ErrorOf(ResourceID id) {
    auto tx = qx_->NewTx(kxctx::Context::Background(), {.name = "look"});
    auto has = kinds::ResourceHasErrors(true)(**tx, id, std::nullopt);
    (*tx)->Discard();
    return has.result ? std::string(has.err.Text()) : "";
  }
  // Repeats the start of a controller: its bootstrap configuration, a read transaction, then the
  // restore from what the core holds. The transaction is discarded whether or not the restore
  // succeeds.
  kxerr::Error Restore(Controller& ctl, ctlsdk::BootstrapID boot) {
    auto cfg = ctl.Bootstrap(boot);
    auto opened = qxapi::OpenTransaction(kxctx::Context::Background(), *qx_, "bootstrap.ro", false);
    if (!opened) return opened.error();
    auto [tx, n] = std::move(*opened);
    kxerr::Error err = ctlsdk::RestoreControllerStateSimple(kxctx::Context::Background(), capture_.first, *qx_, boot, *tx, cfg);
    tx->Discard();
    return err;
  }

  // A fixture member, so the directory is still there when the controllers local to a test body
  // are released.
  kxfs::testing::TempDir dir_;
};

TEST_F(SpaceRequests, GrantsQueuesAndRefusals) {
  auto ctl = Storage("heavy");
  const ResourceID first = Ask(R"({"user":"ann"})");
  const ResourceID second = Ask(R"({"user":"ann","cpuCores":2})");
  const ResourceID negative = Ask(R"({"user":"eve","cpuCores":-1})");
  // The order matters: first must take ann's single slot before second is handled, or the
  // expectations below would swap.
  for (ResourceID id : {first, second, negative}) {
    kxerr::Error err = Ready(*ctl, id);
    ASSERT_FALSE(err) << err.Text();
  }
  auto [alloc, record] = Granted(first);
  ASSERT_NE(alloc.Uint64(), 0u);
  EXPECT_EQ(record, R"({"user":"ann"})") << "the record as asked, without the defaults";
  // The request named no queue, cores or memory. The default queue heavy supplies them: 8 cores,
  // and 32 GiB because that is below the 64 GiB soft limit.
  auto quota = ctl->Limits()->GetAllocation("heavy", "ann", alloc);
  ASSERT_NE(quota, nullptr) << "booked under the allocation's lasting id";
  EXPECT_EQ(quota->Limits().CPU, 8);
  EXPECT_EQ(quota->Limits().RAM, 32 * kGiB);
  EXPECT_EQ(Granted(second).first.Uint64(), 0u) << "ann's one slot is taken";
  // The refusal is written on the request itself; the handler returned no error for it in the loop
  // above.
  EXPECT_EQ(ErrorOf(negative), "amount of CPU cores cannot be negative: -1");

  // A restart: the grant is booked once from its allocation, the waiting
  // request is filed again; the controller keeps serving.
  auto again = Storage("heavy");
  kxerr::Error err = Restore(*again, 9);
  ASSERT_FALSE(err) << err.Text();
  auto booked = again->Limits()->GetAllocation("heavy", "ann", alloc);
  ASSERT_NE(booked, nullptr);
  EXPECT_TRUE(booked->IsAllocated());
  // Restoring must not grant the waiting request, since the restored booking still fills ann's
  // slot.
  EXPECT_EQ(Granted(second).first.Uint64(), 0u);
  // The slot is counted per user, so bob is served while ann's is taken. His explicit 1GiB
  // replaces the 32 GiB default.
  const ResourceID third = Ask(R"({"user":"bob","queue":"heavy","memory":"1GiB"})");
  ASSERT_FALSE(Ready(*again, third));
  auto [bobAlloc, bobRecord] = Granted(third);
  ASSERT_NE(bobAlloc.Uint64(), 0u);
  auto bob = again->Limits()->GetAllocation("heavy", "bob", bobAlloc);
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(bob->Limits().RAM, kGiB);
}

// Covers requests that end in an error text on the resource, and one unknown queue name that is
// served by the default queue.
TEST_F(SpaceRequests, QueueNamesAndStoragesThatCannotGrant) {
  // Neither the named queue nor a default: the manager would stop the
  // process; the request gets the error instead.
  auto noDefault = Storage("");
  const ResourceID unknown = Ask(R"({"user":"ann","queue":"nowhere"})");
  const ResourceID unnamed = Ask(R"({"user":"ann"})");
  for (ResourceID id : {unknown, unnamed}) ASSERT_FALSE(Ready(*noDefault, id));
  EXPECT_EQ(ErrorOf(unknown), "queue \"nowhere\" is not configured and default queue is not configured");
  EXPECT_EQ(ErrorOf(unnamed), "queue \"\" is not configured and default queue is not configured");

  // An unknown name with a default queue: that queue's budget, 1 core.
  auto withDefault = Storage("heavy");
  const ResourceID elsewhere = Ask(R"({"user":"cy","queue":"elsewhere"})");
  ASSERT_FALSE(Ready(*withDefault, elsewhere));
  auto [alloc, record] = Granted(elsewhere);
  ASSERT_NE(alloc.Uint64(), 0u);

  auto s3 = Storage("", cfg::StorageType::S3, "bkt");
  const ResourceID onS3 = Ask(R"({"user":"ann"})", "bkt");
  // The handler succeeds here too; a storage type that cannot grant is reported on the request.
  ASSERT_FALSE(Ready(*s3, onS3));
  EXPECT_EQ(ErrorOf(onS3), "storage \"bkt\" of type \"S3\" does not grant storage space: only file-system storages do");
}

}  // namespace
}  // namespace orvane::datactl::storagectl
