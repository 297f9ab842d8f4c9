// The importer on the real core beside the main manager (which publishes the
// configuration and the schemas): an import request is downloaded from a
// local source and fed part by part through an upload service of the
// test's own into its part server; failures end on the request, and a
// deletion cancels the running import without writing anything.
#include "controllers/datactl/importer/controller_impl.h"
#include "controllers/datactl/importer/upload_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "controllers/datactl/manager/controller.h"
#include "controllers/shared/ctlgrpc/uploadapi/upload.h"
#include "controllers/shared/ctlsdk/group.h"
#include "controllers/shared/ctltesting/controller_kit.h"
#include "controllers/shared/ctltesting/fast_settings.h"
#include "qxapi/kinds/blob_requests.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/tx_test_support.h"
#include "util/kxgrpc/server.h"
#include "util/kxhttp/kxhttp.h"
#include "util/kxlog/capture.h"
#include "util/kxtesting/wait.h"

namespace orvane::datactl::importer {
namespace {

using qxapi::ResourceID;
namespace pb = ::Velmorin::Controller::Shared;

using testing::TestUpload;

// Sets up the chain an import passes through: a source server, a part server, an upload service
// that hands out the part server's addresses, the manager and the importer. The test bodies act
// through Import and then watch four places: the upload service's calls, the parts received, the
// error on the request and the captured log. The server handlers run on threads of their own, so
// what they share with the test is atomic or locked.
class ImporterOnCore : public ctltesting::ControllerTest {
 protected:
  // The order matters: the upload service needs the part server's bound address, the importer
  // needs the source's address for its allow rule and the upload server's dialer, and its
  // registration waits for the configuration that the manager publishes.
  void SetUp() override {
    ASSERT_NE(qx_, nullptr);
    kxhttp::HTTPServer src;
    // Port 0 lets the system pick a free port, so the real address is known only after Start and
    // is read through Addr().
    src.Addr = "127.0.0.1:0";
    src.routes = {
        {"GET", "/data", [](const kxhttp::Request&, kxhttp::Response& res) {
           // The quotes belong to the ETag's value, and the upload's data_version is expected to
           // keep them.
           res.set_header("ETag", "\"e1\"");
           // Twelve bytes, the size upload_ is built with. In parts of 5 they give "hello", ",
           // wor" and "ld".
           res.set_content("hello, world", "application/octet-stream");
         }},
        {"GET", "/busy", [](const kxhttp::Request&, kxhttp::Response& res) {
           res.status = 503;
           res.set_content("try later", "text/plain");
         }},
        {"GET", "/nolength", [](const kxhttp::Request&, kxhttp::Response& res) {
           // A chunked answer carries no Content-Length, which OpenRead requires, so this source
           // is refused although its data could be read.
           res.set_chunked_content_provider("text/plain", [](size_t offset, kxhttp::DataSink& sink) {
             if (offset == 0) sink.write("abc", 3);
             else sink.done();
             return true;
           });
         }},
        {"GET", "/drop", [](const kxhttp::Request&, kxhttp::Response& res) {
           // Announces 12 bytes but sends 5. That fills the first part exactly, so the failure
           // comes while the second part is read, after one part has already been sent.
           res.set_content_provider(12, "application/octet-stream", [](size_t offset, size_t, kxhttp::DataSink& sink) {
             if (offset > 0) return false;  // the connection drops midway
             sink.write("hello", 5);
             return true;
           });
         }},
        // One byte, then nothing until the test ends: the first part (5
        // bytes) can never be complete, however late the deletion comes.
        {"GET", "/slow", [this](const kxhttp::Request&, kxhttp::Response& res) {
           // The announced length of 1000 lets OpenRead succeed, so the import gets as far as
           // making its upload before it blocks.
           res.set_content_provider(1000, "application/octet-stream",
                                    [this](size_t offset, size_t, kxhttp::DataSink& sink) {
                                      if (offset > 0) {
                                        std::unique_lock lk(mu_);
                                        // The wait gives up mu_ while it sleeps, so the part
                                        // server's handler and Parts() can still take it. The 30
                                        // seconds bound the wait if the release never comes.
                                        slow_release_cv_.wait_for(lk, std::chrono::seconds(30),
                                                                  [this] { return slow_released_; });
                                        return false;
                                      }
                                      slow_started_ = true;
                                      return sink.write("x", 1);
                                    });
         }},
    };
    source_ = kxhttp::NewServer("source", kxlog::Nop(), src, std::chrono::seconds(1));
    ASSERT_FALSE(source_->Start());
    kxhttp::HTTPServer parts;
    parts.Addr = "127.0.0.1:0";
    parts.routes = {{"PUT", R"(/part/(\d+))", [this](const kxhttp::Request& req, kxhttp::Response&) {
                       // Records number, token and body as one string, such as "1:p1:hello", so
                       // that one comparison covers order, headers and content.
                       std::lock_guard lk(mu_);
                       parts_.push_back(req.matches[1] + ":" + req.get_header_value("X-Part-Token") + ":" +
                                        req.body);
                     }}};
    part_server_ = kxhttp::NewServer("parts", kxlog::Nop(), parts, std::chrono::seconds(1));
    ASSERT_FALSE(part_server_->Start());
    upload_.parts_base = "http://" + part_server_->Addr();
    upload_server_ =
        kxgrpc::NewServer(kxlog::Nop(), kxnet::NamedInProc("importer.test.upload"),
                          {kxgrpc::Options{{ctlgrpc::uploadapi::WithUploadServer(&upload_)}}});
    ASSERT_FALSE(upload_server_->Start());

    cfg::MainConfig m;
    m.Storages["main"] = {cfg::StorageMode::Primary, cfg::UploadMode::OnDelete, true};
    m.UploadManager = m.WorkdirManager = m.DefaultDownloadable = "main";
    manager::Config mc;
    mc.common = common();
    mc.service = m;
    // The manager has to run before StartImporter: the importer's BeforeRegister waits for the
    // main configuration and takes the type it serves from it.
    manager_ = ctlsdk::NewController(qx_, *manager::New({kxlog::Nop(), nullptr, qx_}, mc));
    ASSERT_FALSE(manager_->Run(kxctx::Context::Background()));

    StartImporter();
  }

  void StartImporter() {
    Config ic;
    ic.common = common();
    // Three attempts in all. ADroppedSourceIsRetriedIntoTheSameUpload counts exactly this many
    // failures.
    ic.common.Retry->Limit = 3;
    // The prefix ends with the slash after the port, so it names a whole authority and admits
    // every path of the source. The empty rewrite leaves the address as requested.
    ic.service.AllowRules = {{"http://" + source_->Addr() + "/", ""}};
    // Makes a new controller on each call but keeps the same core and log capture, so a test can
    // restart the importer and still count log records across both runs.
    impl_ = std::make_shared<Controller>(ctlsdk::ControllerEnv{capture_.first, nullptr, qx_, upload_server_->Dialer()}, ic);
    RunController(impl_);
  }

  void StopImporter() { StopController(); }

  void TearDown() override {
    // The importer's side is taken down first, then the manager, and the servers last, so that
    // neither controller loses a server it may still be talking to.
    ControllerTest::TearDown();
    if (manager_) {
      manager_->Stop(kxerr::New("test over"));
      (void)manager_->Wait(kxctx::Context::Background());
    }
    upload_server_->Stop({});
    (void)upload_server_->Wait(kxctx::Context::Background());
    {
      std::lock_guard lk(mu_);
      // Set under mu_ so that a /slow handler between its check and its sleep can't miss the
      // wake-up. It has to come before the source is stopped, or that handler could hold its
      // thread for up to 30 seconds.
      slow_released_ = true;
    }
    slow_release_cv_.notify_all();
    for (auto* s : {&source_, &part_server_}) {
      (*s)->Stop({});
      (void)(*s)->Wait(kxctx::Context::Background());
    }
  }

  static cfg::Common common() {
    cfg::Common c;
    // The defaults are loaded first, so that the fast settings replace them and not the other way
    // round.
    c.LoadDefaults();
    ctltesting::UseFastSettings(c.Timeouts, c.Retry);
    return c;
  }

  // A per-storage import request of url, kept by a root of the test's own.
  ResourceID Import(const std::string& path) {
    ResourceID made;
    kxerr::Error err = qxapi::TryTx(kxctx::Context::Background(), *qx_, {}, "test.import",
                                    [&](qxapi::Tx& tx, uint64_t, int) -> kxerr::Error {
                                      kinds::BlobImportExternalV1Data d;
                                      d.data_url = "http://" + source_->Addr() + path;
                                      auto r = kinds::CreateBlobImportExternalStorageV1(tx, "main", d);
                                      if (!r) return r.error();
                                      // The root's field is what keeps the request alive. Removing
                                      // root_ later is how a test deletes the request.
                                      const ResourceID root = tx.CreateRoot({"test/importRoot", "1"});
                                      tx.CreateField(root.FieldID("keep"), qxapi::FieldTypeDynamic);
                                      tx.SetFieldToResource(root.FieldID("keep"), r->id);
                                      // The ids made in the transaction are turned into persistent
                                      // ones while it is still open, because the test uses them in
                                      // later transactions. Both outer variables are plainly
                                      // overwritten, so a repeated attempt leaves the values of
                                      // the last one.
                                      auto pr = tx.ToPersistentID(root);
                                      auto pm = tx.ToPersistentID(r->id);
                                      if (!pr) return pr.error();
                                      if (!pm) return pm.error();
                                      root_ = *pr;
                                      made = *pm;
                                      return {};
                                    });
    // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns a
    // value.
    EXPECT_FALSE(err) << err.Text();
    return made;
  }

  template <class T>
  T Read(const std::function<T(qxapi::Tx&)>& fn) {
    // Each call opens a transaction of its own, so polling through Eventually sees what was
    // committed since the last look. It is discarded at the end, as nothing is to be written.
    auto opened = qxapi::OpenTransaction(kxctx::Context::Background(), *qx_, "test.read", false);
    EXPECT_TRUE(opened) << opened.error().Text();
    auto [tx, n] = std::move(*opened);
    T out = fn(*tx);
    tx->Discard();
    return out;
  }

  std::string ResourceError(ResourceID id) {
    return Read<std::string>([&](qxapi::Tx& tx) -> std::string {
      auto r = tx.GetStruct(id, true);
      // A request that no longer exists gives the empty string too, the same as one without an
      // error, so an empty result doesn't prove that the request is still there.
      if (!r) return "";
      auto e = r->GetErrorID();
      if (!e || e->IsEmpty()) return "";
      return std::string(tx.GetError(*e).Text());
    });
  }

  // Returns once the importer has handled everything committed before: it
  // handles its notifications in order, so when a marker request has its
  // error, the ones before it were handled. The marker's source refuses at
  // once, before any upload; root_ stays the test's.
  void Barrier() {
    const ResourceID keep = root_;
    const ResourceID marker = Import("/busy");
    root_ = keep;
    ASSERT_TRUE(Eventually([&] { return !ResourceError(marker).empty(); })) << "the marker was never handled";
  }

  ::testing::AssertionResult Eventually(const std::function<bool()>& cond) {
    return kxtesting::WaitUntil("the import to get there", cond, std::chrono::seconds(10));
  }

  // Counts the upload resources in the core, while upload_.Calls() lists what was asked of the
  // service. An upload made but never initialised shows up here alone.
  size_t Uploads() {
    return Read<size_t>([&](qxapi::Tx& tx) {
      size_t n = 0;
      tx.ListResourcesByType(kinds::StorageBlobUploadV1Type("main"), {})([&](kx::Result<qxapi::ResourceInfo> r) {
        n += r.has_value();
        return true;
      });
      return n;
    });
  }

  std::vector<std::string> Parts() {
    // Returns a copy made under the lock, so the caller can compare it while handlers go on adding
    // parts.
    std::lock_guard lk(mu_);
    return parts_;
  }

  // Total size and part size, matching the 12 bytes that /data and /drop announce.
  TestUpload upload_{12, 5};
  std::shared_ptr<kxhttp::Server> source_, part_server_;
  std::shared_ptr<kxgrpc::Server> upload_server_;
  std::shared_ptr<ctlsdk::Controller> manager_;
  std::shared_ptr<Controller> impl_;
  std::atomic<bool> slow_started_{false};
  ResourceID root_;
  std::mutex mu_;
  std::vector<std::string> parts_;  // guarded by mu_
  bool slow_released_ = false;      // guarded by mu_
  std::condition_variable slow_release_cv_;
};

TEST_F(ImporterOnCore, ImportsASourceInPartsThroughTheUploadService) {
  const ResourceID req = Import("/data?sig=s3cret");
  // Five calls are Init, three part addresses (5 + 5 + 2 bytes) and Finalize. Finalize comes after
  // the last part was sent, so the parts can be compared without a further wait.
  ASSERT_TRUE(Eventually([&] { return upload_.Calls().size() == 5; })) << "calls: " << upload_.Calls().size();
  const std::string t = "BlobUpload/main:1 ";
  // The number after "after" is the size of the part just sent, not a running total: the third
  // request says 5, where a total would be 10.
  EXPECT_EQ(upload_.Calls(), (std::vector<std::string>{t + "Init", t + "GetPartURL 1 after 0 internal",
                                                       t + "GetPartURL 2 after 5 internal",
                                                       t + "GetPartURL 3 after 5 internal", t + "Finalize"}));
  EXPECT_EQ(Parts(), (std::vector<std::string>{"1:p1:hello", "2:p2:, wor", "3:p3:ld"}));
  const auto upload = Read<kinds::StorageBlobUploadV1>([&](qxapi::Tx& tx) {
    auto handle = tx.GetFieldValue(req.FieldID("handle"));
    EXPECT_TRUE(handle.has_value());
    auto read = kinds::GetStorageBlobUploadV1(tx, handle.value_or(ResourceID()), std::nullopt);
    return read ? read->record : kinds::StorageBlobUploadV1{};
  });
  EXPECT_EQ(upload.Data.size_bytes.Value(), 12u);
  EXPECT_EQ(upload.Data.data_version, "\"e1\"") << "the version comes from the source's ETag";
  EXPECT_EQ(upload.Data.local_path, "http://" + source_->Addr() + "/data?sig=s3cret");
  EXPECT_TRUE(ResourceError(req).empty());
  auto started = capture_.second->WithMessage("processing data import request");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].Text("dataURL"), "http://" + source_->Addr() + "/data?sig=***") << "logs show no query values";
  // Looks through the fields of every captured record, so a query value logged by any other step
  // of the import fails the test as well.
  for (const auto& r : capture_.second->Records())
    for (const auto& f : r.fields) EXPECT_EQ(r.Text(f.key).value_or("").find("s3cret"), std::string::npos) << r.message;
}

TEST_F(ImporterOnCore, FailuresEndOnTheRequestBeforeAnyUpload) {
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/busy",
       "failed to open remote data source: failed to get data from remote source: HTTP status is: 503 Service "
       "Unavailable\nerror message: 'try later'"},
      {"/nolength",
       "failed to open remote data source: remote data source did not give the size of its data (no "
       "Content-Length header)"},
  };
  for (const auto& c : cases) {
    const ResourceID req = Import(c.path);
    ASSERT_TRUE(Eventually([&] { return !ResourceError(req).empty(); })) << c.path;
    EXPECT_EQ(ResourceError(req), c.error);
  }
  // Two failures for two cases: one attempt each. With the limit of 3, retries would have made
  // six.
  EXPECT_EQ(capture_.second->WithMessage("data import from exteral source attempt failed").size(), 2u)
      << "a permanent failure is not tried again";
  EXPECT_EQ(Uploads(), 0u);
  EXPECT_TRUE(upload_.Calls().empty());
}

TEST_F(ImporterOnCore, ADeletionCancelsTheRunningImport) {
  const ResourceID req = Import("/slow");
  // Three conditions in turn: the source has sent its one byte, the import is counted as running,
  // and the storage has been asked for a part address.
  ASSERT_TRUE(Eventually([&] { return slow_started_.load(); }));
  ASSERT_TRUE(Eventually([&] { return impl_->ActiveImports() == 1; }));
  // Running means reading the part the storage asked for: a deletion that
  // comes while the upload is still being made fails that attempt's write
  // first, before the deletion's notification reaches the importer.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& c : upload_.Calls())
      if (c.find("GetPartURL") != std::string::npos) return true;
    return false;
  }));
  kxerr::Error err = qxapi::TryTx(kxctx::Context::Background(), *qx_, {}, "test.delete",
                                  [&](qxapi::Tx& tx, uint64_t, int) {
                                    // Without its holder the core deletes the request.
                                    tx.RemoveResource(root_);
                                    return kxerr::Error();
                                  });
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(Eventually([&] { return impl_->ActiveImports() == 0; }));
  EXPECT_EQ(capture_.second->WithMessage("cancelling import request").size(), 1u);
  EXPECT_TRUE(capture_.second->WithMessage("data import from exteral source attempt failed").empty())
      << "a cancelled import reports nothing";
  for (const auto& c : upload_.Calls()) EXPECT_EQ(c.find("Finalize"), std::string::npos) << c;
  // One byte of the five that a part needs has arrived, so there is nothing complete to send.
  EXPECT_TRUE(Parts().empty()) << "the part being read is never sent";
  EXPECT_TRUE(ResourceError(req).empty());
}

// A source that drops the connection midway fails each attempt; every
// attempt reuses the one upload, and the last error ends on the request.
TEST_F(ImporterOnCore, ADroppedSourceIsRetriedIntoTheSameUpload) {
  const ResourceID req = Import("/drop");
  ASSERT_TRUE(Eventually([&] { return !ResourceError(req).empty(); }));
  // An attempt reads "hello", sends it, and fails on the next part. The request gets its error
  // after the third failure.
  EXPECT_EQ(capture_.second->WithMessage("data import from exteral source attempt failed").size(), 3u)
      << "retry.limit attempts";
  EXPECT_EQ(Uploads(), 1u) << "later attempts find the upload through \"handle\"";
  EXPECT_EQ(Parts(), (std::vector<std::string>{"1:p1:hello", "1:p1:hello", "1:p1:hello"}))
      << "each attempt starts again from the first byte";
  for (const auto& c : upload_.Calls()) EXPECT_EQ(c.find("Finalize"), std::string::npos) << c;
}

// A request left ready while the importer was away is resumed by the
// restore pass of its next start, once: its notification, delivered after
// the start, finds this start's mark.
TEST_F(ImporterOnCore, TheRestorePassResumesAnImportOnce) {
  // With the importer stopped, the request is committed while nobody handles it, so the next start
  // has to find it by itself.
  StopImporter();
  const ResourceID req = Import("/data");
  StartImporter();
  ASSERT_TRUE(Eventually([&] { return upload_.Calls().size() == 5; }));
  // Finalize is recorded before the import's thread has finished, so the test also waits for the
  // count of running imports to fall to 0.
  ASSERT_TRUE(Eventually([&] { return impl_->ActiveImports() == 0; }));
  // Gives the request's own notification time to be handled, since a second import would start
  // from there. The macro is needed because a fatal failure inside Barrier returns from Barrier
  // alone.
  ASSERT_NO_FATAL_FAILURE(Barrier());
  EXPECT_EQ(upload_.Calls().size(), 5u) << "imported once";
  EXPECT_EQ(Uploads(), 1u);
  size_t processed = 0;
  for (const auto& r : capture_.second->WithMessage("processing data import request")) {
    // Counts by address, because the marker's import of /busy logs the same message.
    processed += r.Text("dataURL").value_or("").ends_with("/data");
  }
  EXPECT_EQ(processed, 1u);
  EXPECT_TRUE(Read<bool>([&](qxapi::Tx& tx) {
    auto kv = tx.ResourceKeyValueGetIfExists(req, ctlsdk::BootstrapMarkKey("File/ImportExternal"));
    return kv && kv->has_value();
  }));
}

}  // namespace
}  // namespace orvane::datactl::importer
