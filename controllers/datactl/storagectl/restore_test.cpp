// The restore pass of a storage controller over resources in the real core:
// which resources each step takes up, what it leaves in the graph, and how
// client-shaped allocations the planner could not hold are left out.
#include <gtest/gtest.h>

#include <algorithm>

#include "controllers/datactl/shared/s3c/s3_test_server.h"
#include "controllers/datactl/shared/schemas.h"
#include "controllers/datactl/storagectl/controller_impl.h"
#include "controllers/datactl/storagectl/graph_test_support.h"
#include "controllers/datactl/storagectl/s3_driver.h"
#include "controllers/shared/ctlsdk/compute/planner.h"
#include "controllers/shared/ctltesting/controller_kit.h"
#include "controllers/shared/ctltesting/fast_settings.h"
#include "qxapi/kinds/blob.h"
#include "qxapi/kinds/blob_requests.h"
#include "qxapi/kinds/compute.h"
#include "qxapi/kinds/state_checks.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/tx_test_support.h"
#include "qxapi/qxapi/typed.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxlog/capture.h"
#include "util/kxnet/kxnet_testing.h"

namespace orvane::datactl::storagectl {
namespace {

using qxapi::ResourceID;

// Fixture for the tests below: SetUp prepares a controller, each test creates resources with Make,
// sets its hooks or driver, and then calls Restore. Outcome reads back what the pass left on one
// resource. Hooks and drivers have to be in place before Restore, since the pass uses them while
// it runs.
class RestorePass : public ctltesting::ControllerTest {
 protected:
  void SetUp() override {
    ASSERT_NE(qx_, nullptr);
    // The storage schemas go in first, because the resources that the tests create belong to them.
    auto reg = qx_->ControllerRegister(kxctx::Context::Background(), "restore-test", {},
                                       shared::StorageSchemas("main"));
    ASSERT_TRUE(reg.has_value()) << reg.error().Text();
    Config c;
    c.common.LoadDefaults();
    ctltesting::UseFastSettings(c.common.Timeouts, c.common.Retry);
    c.service.ID = "main";
    c.service.Type = cfg::StorageType::FS;
    c.service.FS.RootPath = dir_.Path();
    c.service.LoadDefaults();
    // Cleared after LoadDefaults, so that no default set by that call survives. The allocation for
    // queue "nowhere" in the booking test is skipped only while this is empty.
    c.service.FS.DefaultQueueName = "";  // an unknown queue has nowhere to go
    cfg::MainConfig main;
    main.Storages["main"] = {cfg::StorageMode::Active, cfg::UploadMode::OnDelete, false};
    main.WorkdirManager = "main";
    // Captures main by value: it is a local of SetUp, while the callback lives on in the
    // controller's config.
    c.wait_main_config = [main](const kxctx::Context&) { return kx::Result<cfg::MainConfig>(main); };
    ctl_ = std::make_shared<Controller>(ctlsdk::ControllerEnv{capture_.first, nullptr, qx_}, c);
    ASSERT_FALSE(ctl_->BeforeRegister(kxctx::Context::Background()));
  }

  // Runs fill in one committed transaction, holding what it returns from a
  // root so that the core keeps it.
  std::vector<ResourceID> Make(const std::function<std::vector<ResourceID>(qxapi::Tx&)>& fill) {
    return testing::MakeHeld(srv_, *qx_, fill);
  }


  // Runs one whole pass, bootstrap and then state restore, and returns the restore error. Each
  // call passes the same kBoot, so a second Restore within a test repeats the pass on the same
  // controller with the same ID.
  kxerr::Error Restore() {
    auto boot = ctl_->Bootstrap(kBoot);
    auto opened = qxapi::OpenTransaction(kxctx::Context::Background(), *qx_, "bootstrap.ro", false);
    if (!opened) return opened.error();
    auto [tx, n] = std::move(*opened);
    kxerr::Error err = ctlsdk::RestoreControllerStateSimple(kxctx::Context::Background(), capture_.first, *qx_, kBoot, *tx, boot);
    // Discarded whether or not the restore failed, so the error is kept in a variable instead of
    // being returned directly.
    tx->Discard();
    return err;
  }

  // The resource's own error ("" without one) and whether it carries this
  // pass's stamp.
  std::pair<std::string, bool> Outcome(ResourceID id) {
    auto opened = qxapi::OpenTransaction(kxctx::Context::Background(), *qx_, "look", false);
    EXPECT_TRUE(opened) << opened.error().Text();
    auto [tx, n] = std::move(*opened);
    auto has = kinds::ResourceHasErrors(true)(*tx, id, std::nullopt);
    // Copied into a string of its own before the transaction is discarded.
    std::string text(has.result ? has.err.Text() : "");
    // Asks for the stamp of this controller type and kBoot, the same ID that Restore hands over.
    auto marked = ctlsdk::IsResourceBootstrapped(ctl_->Type(), kBoot)(*tx, id, std::nullopt);
    tx->Discard();
    return {text, marked.result};
  }

  static constexpr ctlsdk::BootstrapID kBoot = 77;
  kxfs::testing::TempDir dir_;
  std::shared_ptr<Controller> ctl_;
};

// Five resources cover the branches. The pending and the ready index request are indexed, and the
// failed one is only stamped. The fresh upload gets an empty active state, while the one with
// stored state that was uploaded but not finished ends in an error.
TEST_F(RestorePass, IndexRequestsAndUploads) {
  auto ids = Make([](qxapi::Tx& tx) {
    kinds::BlobIndexV1Data d;
    d.path = "a/b";
    auto pending = kinds::CreateBlobIndexV1(tx, "main", d, ResourceID());
    d.path = "c/d";
    auto failed = kinds::CreateBlobIndexV1(tx, "main", d, ResourceID());
    EXPECT_TRUE(pending && failed);
    auto errID = tx.CreateError("disk is gone");
    EXPECT_TRUE(errID.has_value());
    // An error in the incarnation field is what makes this request a failed one; the pass must not
    // index it again.
    tx.SetFieldToError(failed->IncarnationFieldID(), *errID);
    // Answered below, and ready: what it started was lost with the process.
    d.path = "g/h";
    auto done = kinds::CreateBlobIndexV1(tx, "main", d, ResourceID());
    EXPECT_TRUE(done);

    kinds::BlobUploadV1Data u;
    u.size_bytes = kxjson::BigUInt<uint64_t>(18);
    auto fresh = kinds::CreateStorageBlobUploadV1(tx, "main", u);
    auto uploaded = kinds::CreateStorageBlobUploadV1(tx, "main", u);
    EXPECT_TRUE(fresh && uploaded);
    // Item name, upload ID, total size 18 and part size 8, then three flags. This file uses them
    // in three combinations: true, false, false is still in flight; true, true, false, as here,
    // cannot be resumed; true, true, true is finished.
    uploadStateMetadata m{"x/y", "up", 18, 8, true, true, false};
    // The state travels as a key-value entry on the upload resource. The fresh upload gets no such
    // entry, which is why it comes back uninitialised below.
    tx.ResourceKeyValueSet(uploaded->id, std::string(kUploadStateKey), m.MarshalJSON());
    return std::vector<ResourceID>{pending->id, failed->id, fresh->id, uploaded->id, done->id};
  });
  // The indexes follow the order of the vector returned above, where done comes last although it
  // was created before the uploads.
  const ResourceID pending = ids[0], failed = ids[1], fresh = ids[2], uploaded = ids[3], done = ids[4];
  // Outputs of a request are written once it is original, after its commit.
  Make([&](qxapi::Tx& tx) {
    auto blob = kinds::CreateStorageBlobV1(tx, "main", false, {"Content/SHA256", kxjson::Hex("00")},
                                           {"e/f", kxjson::BigUInt<uint64_t>(1), ""});
    EXPECT_TRUE(blob) << blob.error().Text();
    tx.SetFieldToResource(done.FieldID("incarnation"), blob->ID());
    tx.LockOutputs(done);
    // Nothing needs holding here: the blob is referred to by the incarnation field of done.
    return std::vector<ResourceID>{};
  });
  std::vector<ResourceID> indexed;
  // Stands in for real indexing: it records the ID and registers a task that succeeds without
  // touching a file. As the hook adds the task itself, IndexTask stays null for a request that
  // never reached it.
  ctl_->SetRestoreHooks({.indexTask = [&](Controller& c, const kinds::BlobIndexV1& r) {
    indexed.push_back(r.ID());
    auto t = std::make_shared<taskIndex>("t", c.IndexThreads(), kxctx::Context::Background(),
                                         [](const kxctx::Context&) { return kxerr::Error(); });
    c.AddIndexTask(r.ID(), t);
    return t;
  }});

  kxerr::Error err = Restore();
  ASSERT_FALSE(err) << err.Text();
  // Sorting makes the check independent of the order in which the pass visits requests. The
  // expected list puts pending first because it was created before done.
  std::sort(indexed.begin(), indexed.end(), [](ResourceID a, ResourceID b) { return a.Uint64() < b.Uint64(); });
  EXPECT_EQ(indexed, (std::vector<ResourceID>{pending, done})) << "a ready request is indexed again";
  EXPECT_EQ(Outcome(pending), (std::pair<std::string, bool>{"", true}));
  auto [text, marked] = Outcome(failed);
  EXPECT_NE(text.find("disk is gone"), std::string::npos) << text;
  // The stamp says that the pass dealt with the resource, not that it is healthy: a failed request
  // carries it too.
  EXPECT_TRUE(marked);
  EXPECT_EQ(ctl_->IndexTask(failed), nullptr);

  auto [state, found] = ctl_->activeUploads()->Get(fresh);
  ASSERT_TRUE(found);
  EXPECT_FALSE(state->Meta.IsInitialized);
  // The total comes from size_bytes of the request, as no stored state exists for this upload.
  EXPECT_EQ(state->Progress->Progress().TotalSize, 18);
  EXPECT_EQ(state->Progress->Progress().BytesWritten, 0);
  // A cancelled upload must not stay among the active ones; its client learns of it from the error
  // on the resource.
  EXPECT_FALSE(ctl_->activeUploads()->Get(uploaded).second);
  EXPECT_EQ(Outcome(uploaded).first, "upload was canceled due to orvane restart");
}

// Four allocations, two of them impossible to book, and two space requests. Allocations have to be
// booked before a waiting request is filed, or the planner would count space as free that is
// already taken.
TEST_F(RestorePass, AllocationsAreBookedBeforeRequestsResume) {
  auto ids = Make([](qxapi::Tx& tx) {
    auto alloc = [&](kinds::ComputeLimitsInfo info) {
      auto a = kinds::CreateStorageSpaceAllocationV1(tx, "main", info);
      EXPECT_TRUE(a.has_value()) << a.error().Text();
      return a ? a->id : ResourceID();
    };
    // Both queue fields are set to show which one wins: the allocation is looked up under "heavy",
    // never under "ignored". The next one sets only Queue and is found under "light".
    kinds::ComputeLimitsInfo ok{.Queue = "ignored", .User = "ann", .CPU = 1, .QueueName = "heavy"};
    const ResourceID good = alloc(ok);
    const ResourceID byQueue = alloc({.Queue = "light", .User = "bob", .CPU = 1});
    // A known queue with a negative CPU, so only the amount can be the reason for skipping it. The
    // next one is the reverse: a valid amount in a queue that does not exist.
    const ResourceID negative = alloc({.Queue = "heavy", .User = "eve", .CPU = -1});
    const ResourceID unknown = alloc({.Queue = "nowhere", .User = "eve", .CPU = 1});
    auto quota = tx.CreateValue({"test/quota", "1"}, {.Data = "{}"});
    auto waiting = kinds::CreateStorageSpaceRequestV1(tx, "main", qxapi::Reference{quota, {}});
    auto granted = kinds::CreateStorageSpaceRequestV1(tx, "main", qxapi::Reference{quota, {}});
    EXPECT_TRUE(waiting && granted);
    // A failed EXPECT does not stop the lambda, and ASSERT cannot be used where a value is
    // returned, so this return keeps the lines below from reading a failed result.
    if (!waiting || !granted) return std::vector<ResourceID>{};
    // An allocation already in the field is what makes this request granted.
    tx.SetFieldToResource(granted->AllocationFieldID(), good);
    return std::vector<ResourceID>{good, byQueue, negative, unknown, waiting->id, granted->id};
  });
  const ResourceID good = ids[0], byQueue = ids[1], negative = ids[2], unknown = ids[3], waiting = ids[4],
                   granted = ids[5];
  std::vector<ResourceID> filed;
  bool booked_before = false;
  ctl_->SetRestoreHooks({.handleStorageSpaceRequestReady =
                             [&](Controller& c, const kxctx::Context&, const kxlog::Logger&, qxapi::Tx&,
                                 ResourceID id) {
                               filed.push_back(id);
                               // Looked up inside the hook, at the moment the request is filed. A
                               // check after Restore would find the booking whatever the order had
                               // been.
                               booked_before = c.Limits()->GetAllocation("heavy", "ann", good) != nullptr;
                               return kxerr::Error();
                             }});

  kxerr::Error err = Restore();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(filed, std::vector<ResourceID>{waiting}) << "a granted request is not filed again";
  EXPECT_TRUE(booked_before);
  EXPECT_NE(ctl_->Limits()->GetAllocation("light", "bob", byQueue), nullptr) << "queue when queueName is empty";
  EXPECT_EQ(ctl_->Limits()->GetAllocation("heavy", "eve", negative), nullptr);
  EXPECT_TRUE(Outcome(waiting).second);
  EXPECT_FALSE(Outcome(granted).second);
  // One record for the waiting request and one for the granted request.
  EXPECT_EQ(capture_.second->WithMessage("active storage space request was processed").size(), 2u)
      << "a skipped request is reported too";
  for (ResourceID id : {negative, unknown}) {
    auto rec = capture_.second->WithMessage("storage space allocation \"" + id.String() + "\" was skipped");
    EXPECT_EQ(rec.size(), 1u) << id.String();
  }
}

// A bucket's multipart upload outlives the process: a restored upload that
// was started takes its parts from the bucket, so that the client sends
// only what is missing; a finished one is reported done.
TEST_F(RestorePass, StartedUploadsTakeTheirPartsFromTheStorage) {
  datactl::shared::s3c::testing::S3TestServer s3;
  ASSERT_EQ(s3.Start(), "");
  ASSERT_EQ(s3.CreateBucket(), "");
  // The drivers differ in their endpoint only, so the first pass cannot fail over a wrong bucket
  // or key.
  auto driverAt = [&s3](const std::string& endpoint) {
    S3DriverOptions o;
    o.storage_id = "main";
    o.s3.Service.Endpoint = endpoint;
    o.s3.Service.BucketName = s3.Bucket();
    o.s3.Service.Region = "us-east-1";
    o.s3.Service.Key =
        std::string("static:") + datactl::shared::s3c::testing::S3TestServer::kAccessKey;
    o.s3.Service.Secret =
        std::string("static:") + datactl::shared::s3c::testing::S3TestServer::kSecretKey;
    o.s3.LoadDefaults();
    o.request_timeout = std::chrono::seconds(10);
    auto d = newS3Driver(std::move(o));
    EXPECT_TRUE(d) << d.error().String();
    return *d;
  };
  auto drv = driverAt(s3.Endpoint());
  const kxctx::Context ctx;
  auto started = drv->InitUpload(ctx, "", "", 18);
  ASSERT_TRUE(started) << started.error().String();
  std::vector<std::string> etags;
  // Parts of 8, 8 and 2 bytes make up the 18 announced. They go straight through the client, so
  // the controller has no record of them and can learn the ETags only from the bucket.
  for (auto [n, body] : {std::pair{1, "01234567"}, {2, "89abcdef"}, {3, "gh"}}) {
    auto etag = drv->Client()->UploadPart(kxctx::Context::Background(), started->ItemName, started->UploadID, n, body);
    ASSERT_TRUE(etag) << etag.error().String();
    etags.push_back(*etag);
  }
  const uploadStateMetadata inFlight{started->ItemName, started->UploadID, 18, 8, true, false, false};
  // This item and upload ID were not created on the server, so the finished state has to come from
  // the stored metadata alone.
  const uploadStateMetadata finished{"x/done", "up-old", 18, 8, true, true, true};
  auto ids = Make([&](qxapi::Tx& tx) {
    kinds::BlobUploadV1Data u;
    u.size_bytes = kxjson::BigUInt<uint64_t>(18);
    std::vector<ResourceID> made;
    for (const auto* m : {&inFlight, &finished}) {
      auto r = kinds::CreateStorageBlobUploadV1(tx, "main", u);
      EXPECT_TRUE(r) << r.error().Text();
      tx.ResourceKeyValueSet(r->id, std::string(kUploadStateKey), m->MarshalJSON());
      made.push_back(r->id);
    }
    return made;
  });
  const ResourceID inFlightID = ids[0], finishedID = ids[1];

  // A storage that cannot answer leaves nothing half-restored behind.
  ctl_->SetDriver(driverAt("http://127.0.0.1:" + std::to_string(kxnet::testing::FreePort())));
  kxerr::Error err = Restore();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("failed to resume BlobUpload process for resource \"" + inFlightID.String() +
                            "\": failed to read fresh state of upload \"" + inFlightID.String() + "\""),
            std::string::npos)
      << err.Text();
  // With no state registered, the next pass starts afresh on this upload instead of finding a
  // broken entry.
  EXPECT_FALSE(ctl_->activeUploads()->Get(inFlightID).second);

  ctl_->SetDriver(drv);
  err = Restore();
  ASSERT_FALSE(err) << err.Text();
  auto [state, found] = ctl_->activeUploads()->Get(inFlightID);
  ASSERT_TRUE(found);
  EXPECT_EQ(state->Meta, inFlight);
  EXPECT_EQ(state->DoneChunks,
            (std::vector<DoneChunk>{{etags[0], 1, 8}, {etags[1], 2, 8}, {etags[2], 3, 2}}));
  kxio::ProgressReport progress = state->Progress->Progress();
  EXPECT_EQ(progress.TotalSize, 18);
  // The sum of the restored parts, 8 + 8 + 2.
  EXPECT_EQ(progress.BytesWritten, 18);
  EXPECT_FALSE(state->Progress->C()->Raised()) << "the client still has to finalise it";
  // If the lookup itself fails, value_or(true) counts the object as present, so the check fails
  // rather than passing by accident.
  EXPECT_FALSE(drv->Client()->ObjectExists(kxctx::Context::Background(), started->ItemName).value_or(true)) << "nothing completed";
  EXPECT_EQ(Outcome(inFlightID).first, "");

  auto [done, doneFound] = ctl_->activeUploads()->Get(finishedID);
  ASSERT_TRUE(doneFound);
  EXPECT_TRUE(done->Progress->C()->Raised());
  EXPECT_FALSE(done->Progress->Progress().Err) << done->Progress->Progress().Err.Text();
  EXPECT_EQ(Outcome(finishedID).first, "");

  // A later pass keeps the state it finds rather than building another.
  ASSERT_FALSE(Restore());
  // Compares pointers, not contents: it has to be the very same state object, since others may
  // already hold it.
  EXPECT_EQ(ctl_->activeUploads()->Get(inFlightID).first, state);
}

}  // namespace
}  // namespace orvane::datactl::storagectl
