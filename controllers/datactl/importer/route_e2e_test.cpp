// The importer on the core as it ships (the API test server as a process of
// its own): the storage's upload service is a server of the test's own on a
// TCP port, published to the core as the API feature of "BlobUpload/main",
// and the importer reaches it only through the core, whose route table
// forwards its calls by their resource type.
#include <gtest/gtest.h>

#include "controllers/datactl/importer/controller.h"
#include "controllers/datactl/importer/upload_test_support.h"
#include "controllers/datactl/manager/controller.h"
#include "controllers/datactl/shared/core_test_support.h"
#include "controllers/datactl/shared/schemas.h"
#include "controllers/shared/ctlsdk/features.h"
#include "controllers/shared/ctltesting/fast_settings.h"
#include "platform/core/testserver/server_process.h"
#include "qxapi/kinds/blob_requests.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxgrpc/server.h"
#include "util/kxhttp/kxhttp.h"
#include "util/kxnet/kxnet.h"
#include "util/kxtesting/wait.h"

namespace orvane::datactl::importer {
namespace {

using qxapi::ResourceID;

// Follows one 12-byte blob from an HTTP source through the importer to the part server, and checks
// both the calls the upload service saw and the bytes that arrived.
TEST(ImporterThroughTheCore, UploadsReachTheStorageThroughTheRouteTable) {
  // Declared before the core, so the directory is removed only after the server process object is
  // gone.
  kxfs::testing::TempDir db;
  core::testserver::ServerProcess core(db.Path() + "/db");
  auto qx = shared::testing::ConnectCore(core.Address(), "importer-e2e");
  ASSERT_NE(qx, nullptr);

  auto source = kxhttp::NewServer("source", kxlog::Nop(),
                                  {"127.0.0.1:0",
                                   {{"GET", "/data",
                                     [](const kxhttp::Request&, kxhttp::Response& res) {
                                       res.set_content("hello, world", "application/octet-stream");
                                     }}},
                                   {}},
                                  std::chrono::seconds(1));
  // Start returns an error value, so false means the server is up.
  ASSERT_FALSE(source->Start());
  // Guards parts, which the part server's handler fills while the test thread goes on. Both are
  // declared before the server whose handler refers to them.
  std::mutex mu;
  std::vector<std::string> parts;
  auto partServer = kxhttp::NewServer("parts", kxlog::Nop(),
                                      {"127.0.0.1:0",
                                       {{"PUT", R"(/part/(\d+))",
                                         [&](const kxhttp::Request& req, kxhttp::Response&) {
                                           std::lock_guard lk(mu);
                                           // Recorded as number and body, so a part sent to the
                                           // wrong URL shows as well as wrong bytes.
                                           parts.push_back(req.matches[1] + ":" + req.body);
                                         }}},
                                       {}},
                                      std::chrono::seconds(1));
  ASSERT_FALSE(partServer->Start());
  // 12 bytes, the length of "hello, world", in parts of 5 give three parts of 5, 5 and 2 bytes.
  testing::TestUpload upload(12, 5);
  // Port 0 lets the system choose a port, so the address can be read only once the server has
  // started.
  upload.parts_base = "http://" + partServer->Addr();
  auto uploadServer =
      kxgrpc::NewServer(kxlog::Nop(), kxnet::TCP("127.0.0.1:0"),
                        {kxgrpc::Options{{ctlgrpc::uploadapi::WithUploadServer(&upload)}}});
  ASSERT_FALSE(uploadServer->Start());

  cfg::Common common;
  common.LoadDefaults();
  ctltesting::UseFastSettings(common.Timeouts, common.Retry);
  cfg::MainConfig m;
  m.Storages["main"] = {cfg::StorageMode::Primary, cfg::UploadMode::OnDelete, true};
  // The manager lists the storage import schema for its UploadManager only, so this must name the
  // same storage as the import created below.
  m.UploadManager = m.WorkdirManager = m.DefaultDownloadable = "main";
  auto mgr = ctlsdk::NewController(qx, *manager::New({kxlog::Nop(), nullptr, qx}, {common, m}));
  ASSERT_FALSE(mgr->Run(kxctx::Context::Background()));
  // The storage's part: its controller and the feature of its upload
  // service, as a controllers-only process publishes them.
  const std::string storageType = "File/Storage/main";
  auto reg = qx->ControllerRegister(kxctx::Context::Background(), storageType, {}, {});
  ASSERT_TRUE(reg.has_value()) << reg.error().Text();
  // Ties the upload server's dialer to the storage's BlobUpload type under the controller type
  // registered just above, which gives the core a target for those calls.
  auto features = ctlsdk::NewFeatureRegistrator(
      kxlog::Nop(), qx, std::chrono::seconds(5),
      {.Limit = 10, .Delay = std::chrono::milliseconds(50), .Jitter = 0.1},
      {{uploadServer->Dialer(),
        {{"Velmorin.Controller.Shared.Upload", kinds::StorageBlobUploadV1Type("main"),
          storageType}}}});
  ASSERT_FALSE(features->Start());

  Config ic;
  ic.common = common;
  // The rule is built from the source server's own address, so the /data URL of the import falls
  // under it.
  ic.service.AllowRules = {{"http://" + source->Addr() + "/", ""}};
  // The core's address is the importer's only way to the storage.
  auto imp = ctlsdk::NewController(
      qx, *New({kxlog::Nop(), nullptr, qx, kxnet::TCP("", core.Address())->Dialer()}, ic));
  ASSERT_FALSE(imp->Run(kxctx::Context::Background()));

  const auto held = shared::testing::CommitHeld(*qx, [&](qxapi::Tx& tx) {
    kinds::BlobImportExternalV1Data d;
    d.data_url = "http://" + source->Addr() + "/data";
    auto r = kinds::CreateBlobImportExternalStorageV1(tx, "main", d);
    EXPECT_TRUE(r) << r.error().Text();
    // A failed creation still yields one null ID, so the lambda returns normally and the failure
    // shows through the EXPECT above.
    return std::vector<ResourceID>{r ? r->id : ResourceID()};
  });
  ASSERT_EQ(held.size(), 1u);
  // Finalize is the fifth call, after Init and three GetPartURL calls, so five calls mean the
  // whole sequence has been recorded. A timeout does not end the test here: the comparisons below
  // still show what came, and the shutdown still runs.
  EXPECT_TRUE(kxtesting::WaitUntil("the upload's five calls", [&] { return upload.Calls().size() >= 5; },
                                   std::chrono::seconds(20)));
  const std::string t = "BlobUpload/main:1 ";
  // Each GetPartURL carries the size of the part before it: 0 for the first, then 5 and 5. The
  // order matters as well as the content.
  EXPECT_EQ(upload.Calls(),
            (std::vector<std::string>{t + "Init", t + "GetPartURL 1 after 0 internal",
                                      t + "GetPartURL 2 after 5 internal",
                                      t + "GetPartURL 3 after 5 internal", t + "Finalize"}));
  {
    // The source text cut at 5 and 10: "hello", ", wor" and "ld".
    std::lock_guard lk(mu);
    EXPECT_EQ(parts, (std::vector<std::string>{"1:hello", "2:, wor", "3:ld"}));
  }

  // The controllers stop first, while the servers and the core they call still answer; the feature
  // registration and the servers follow.
  for (const auto& c : {imp, mgr}) {
    c->Stop(kxerr::New("test over"));
    (void)c->Wait(kxctx::Context::Background());
  }
  features->Stop(kxerr::New("test over"));
  (void)features->Wait(kxctx::Context::Background());
  uploadServer->Stop({});
  (void)uploadServer->Wait(kxctx::Context::Background());
  for (const auto& s : {source, partServer}) {
    s->Stop({});
    (void)s->Wait(kxctx::Context::Background());
  }
  // Comes last because the controllers and the feature registration work through qx until they
  // have stopped.
  shared::testing::RetireCore(qx);
}

}  // namespace
}  // namespace orvane::datactl::importer
