// The data controllers as a process of their own, killed with SIGKILL in the
// middle of an index, a copy to the primary storage and a client upload, and
// started again against the same core (the API test server, a process too):
// the index and the copy end by themselves; the upload, whose parts the
// file-system storage kept in memory only, is sent again part by part
// through new addresses, while the addresses handed out before the restart
// no longer pass the check.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "controllers/datactl/shared/core_test_support.h"
#include "controllers/datactl/shared/s3c/client.h"
#include "controllers/datactl/shared/s3c/s3_test_server.h"
#include "controllers/shared/ctlgrpc/downloadapi/download.h"
#include "controllers/shared/ctlgrpc/lsapi/ls.h"
#include "controllers/shared/ctlgrpc/uploadapi/upload.h"
#include "platform/core/testserver/server_process.h"
#include "qxapi/kinds/blob.h"
#include "qxapi/kinds/blob_copy.h"
#include "qxapi/kinds/blob_requests.h"
#include "qxapi/qxapi/client.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxproc/kxproc.h"
#include "util/kxtesting/wait.h"

namespace orvane::datactl::storagectl {
namespace {

using qxapi::ResourceID;
using upb = ctlgrpc::uploadapi::pb::uploadapi;

constexpr uint64_t kMiB = 1 << 20;

// The controllers' test program on a core's address; ready once it printed
// "ready". Killed when it goes.
class ControllersProcess {
 public:
  ControllersProcess(const std::string& core, const std::string& work, const std::string& prim,
                     int port, const std::vector<std::string>& extra = {}) {
    kxproc::Spec spec;
    spec.path = RESTART_E2E_CONTROLLERS;
    spec.args = {spec.path, core, work, prim, std::to_string(port)};
    spec.args.insert(spec.args.end(), extra.begin(), extra.end());
    spec.out = kxproc::Stdio::Pipe();
    auto p = kxproc::Process::Start(spec);
    if (!p) return;
    proc_ = *p;
    out_ = fdopen(proc_->TakeStdout().Release(), "r");
    char line[64] = {};
    ready_ = out_ && std::fgets(line, sizeof line, out_) && std::string(line) == "ready\n";
  }
  ~ControllersProcess() {
    if (proc_ && !proc_->State()) Stop(SIGKILL);
    if (out_) std::fclose(out_);
  }
  ControllersProcess(const ControllersProcess&) = delete;
  ControllersProcess& operator=(const ControllersProcess&) = delete;

  bool Ready() const { return ready_; }
  // Sends sig and waits for the process; how it ended.
  kxproc::ExitState Stop(int sig) {
    if (!proc_) return {};
    (void)proc_->Signal(sig);  // one that ended already is only reaped
    return proc_->Wait();
  }

 private:
  std::shared_ptr<kxproc::Process> proc_;
  FILE* out_ = nullptr;
  bool ready_ = false;
};

::testing::AssertionResult Eventually(const std::function<bool()>& cond,
                                      std::chrono::seconds limit = std::chrono::seconds(30)) {
  return kxtesting::WaitUntil("the restarted controllers to get there", cond, limit);
}

std::string Bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

using kxfs::testing::ReadFile;

// Whether a file under dir holds some but not all of size bytes.
bool PartlyWritten(const std::string& dir, uint64_t size) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const uint64_t got = it->file_size(ec);
    if (!ec && got > 0 && got < size) return true;
  }
  return false;
}

// PUT body to a part address; the status, or -1 without an answer.
int Put(const std::string& url, const std::string& body) {
  const size_t scheme = url.find("://");
  const size_t path = url.find('/', scheme + 3);
  httplib::Client c(url.substr(0, path));
  c.set_connection_timeout(5);
  // The client keeps the connection and closes it itself, so that its
  // TIME_WAIT stays on the client's side. The restart does not depend on
  // it: the HTTP server binds with SO_REUSEADDR, which connections on its
  // port waiting out their TIME_WAIT do not stop.
  c.set_keep_alive(true);
  auto res = c.Put(url.substr(path), body, "application/octet-stream");
  return res ? res->status : -1;
}

class DataControllersRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    qx_ = shared::testing::ConnectCore(core_.Address(), "restart-e2e");
    ASSERT_NE(qx_, nullptr);
    upload_ = ctlgrpc::uploadapi::NewUploadClient(
        grpc::CreateChannel(core_.Address(), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override { shared::testing::RetireCore(qx_); }

  // Starts the controllers on the HTTP port of the last start. The first
  // start picks its port below the kernel's ephemeral range, which the
  // kernel hands to no one, and another one when a neighbouring test took
  // it; a restart keeps its port, which its addresses name.
  std::unique_ptr<ControllersProcess> StartControllers() {
    const bool first = port_ == 0;
    std::mt19937 pick(std::random_device{}());
    std::unique_ptr<ControllersProcess> p;
    for (int attempt = 0; attempt < 5 && !(p && p->Ready()); ++attempt) {
      if (first) port_ = std::uniform_int_distribution<int>(20000, 32000)(pick);
      p = std::make_unique<ControllersProcess>(core_.Address(), work_.Path(),
                                               prim_arg_.empty() ? prim_.Path() : prim_arg_, port_, extra_args_);
    }
    EXPECT_TRUE(p->Ready()) << "the controllers did not start";
    return p;
  }

  // The persistent ids of what fill made, each held by a root.
  std::vector<ResourceID> Make(const std::function<std::vector<ResourceID>(qxapi::Tx&)>& fill) {
    std::vector<ResourceID> out;
    for (const auto& h : shared::testing::CommitHeld(*qx_, fill)) out.push_back(h.id);
    return out;
  }

  // The resource an output came to hold; empty until it holds one.
  std::optional<ResourceID> ResultID(const qxapi::FieldID& f) {
    return shared::testing::ReadOnce<std::optional<ResourceID>>(*qx_, [&](qxapi::Tx& tx) -> std::optional<ResourceID> {
      auto v = tx.GetFieldValue(f);
      if (!v || v->IsEmpty()) return std::nullopt;
      return *v;
    });
  }
  // The storage blob an output came to hold; empty until it holds one.
  std::optional<kinds::StorageBlobV1> Result(const qxapi::FieldID& f) {
    return shared::testing::ReadOnce<std::optional<kinds::StorageBlobV1>>(
        *qx_, [&](qxapi::Tx& tx) -> std::optional<kinds::StorageBlobV1> {
          auto v = tx.GetFieldValue(f);
          if (!v || v->IsEmpty()) return std::nullopt;
          auto sb = kinds::GetStorageBlobV1(tx, *v);
          if (!sb) return std::nullopt;
          return sb->record;
        });
  }

  // A call to the upload service of upload_storage_ through the core's routes.
  template <class Req, class Resp>
  grpc::Status Call(grpc::Status (ctlgrpc::uploadapi::UploadClient::*method)(grpc::ClientContext*,
                                                                             const Req&, Resp*),
                    const Req& req, Resp& resp) {
    grpc::Status st;
    // The controllers publish their routes as they start: until then the
    // core knows no route.
    Eventually(
        [&] {
          grpc::ClientContext ctx;
          ctx.AddMetadata("resourcetype", "BlobUpload/" + upload_storage_ + ":1");
          ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
          resp = Resp();
          st = (upload_.get()->*method)(&ctx, req, &resp);
          return st.error_code() != grpc::StatusCode::UNIMPLEMENTED &&
                 st.error_code() != grpc::StatusCode::UNAVAILABLE;
        },
        std::chrono::seconds(15));
    return st;
  }
  kx::Result<upb::Init::Response> Init(ResourceID id) {
    upb::Init::Request q;
    q.set_resource_id(id.Uint64());
    upb::Init::Response r;
    grpc::Status st = Call(&ctlgrpc::uploadapi::UploadClient::Init, q, r);
    if (!st.ok()) return kx::Err(kxerr::New(st.error_message()));
    return r;
  }
  std::string PartURL(ResourceID id, uint64_t part) {
    upb::GetPartURL::Request q;
    q.set_resource_id(id.Uint64());
    q.set_part_number(part);
    q.set_is_internal_use(true);
    upb::GetPartURL::Response r;
    grpc::Status st = Call(&ctlgrpc::uploadapi::UploadClient::GetPartURL, q, r);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(r.method(), "PUT");
    return r.upload_url();
  }

  kxfs::testing::TempDir db_, work_, prim_;
  core::testserver::ServerProcess core_{db_.Path() + "/db"};
  std::shared_ptr<qxapi::Qx> qx_;
  std::unique_ptr<ctlgrpc::uploadapi::UploadClient> upload_;
  int port_ = 0;  // the controllers' HTTP port, chosen by their first start
  // "prim" as an S3 bucket: its address and the key pair.
  std::string prim_arg_;
  std::vector<std::string> extra_args_;
  std::string upload_storage_ = "work";
};

TEST_F(DataControllersRestart, KilledMidIndexCopyAndUploadTheWorkEndsAfterTheRestart) {
  // Four seconds of reading each, at the program's speed limit.
  const uint64_t kSize = 8 * kMiB;
  const std::string indexed = Bytes(kSize, 1), copied = Bytes(kSize, 2);
  const std::string uploaded = Bytes(5 * kMiB + 1000, 3);  // two parts of 5 MiB at most
  std::filesystem::create_directories(work_.Path() + "/src");
  std::ofstream(work_.Path() + "/src/indexed.bin", std::ios::binary) << indexed;
  std::ofstream(work_.Path() + "/src/copied.bin", std::ios::binary) << copied;

  auto first = StartControllers();
  ASSERT_TRUE(first->Ready());
  const auto ids = Make([&](qxapi::Tx& tx) {
    kinds::BlobIndexV1Data index;
    index.path = "src/indexed.bin";
    index.archive = true;  // copied into the storage's archive as it is read
    auto idx = kinds::CreateBlobIndexV1(tx, "work", index, {});
    EXPECT_TRUE(idx) << idx.error().Text();
    auto sb = kinds::CreateStorageBlobV1(tx, "work", false, {"Content/SHA256", kxjson::Hex("c0")},
                                         {"src/copied.bin", kxjson::BigUInt<uint64_t>(kSize), ""});
    EXPECT_TRUE(sb) << sb.error().Text();
    auto copy =
        kinds::CreateBlobCopyV1(tx, "work", "prim", sb ? sb->id.Ref() : qxapi::Reference{}, {});
    EXPECT_TRUE(copy) << copy.error().Text();
    kinds::BlobUploadV1Data up;
    up.size_bytes = kxjson::BigUInt<uint64_t>(uploaded.size());
    auto upload = kinds::CreateStorageBlobUploadV1(tx, "work", up);
    EXPECT_TRUE(upload) << upload.error().Text();
    return std::vector<ResourceID>{idx ? idx->id : ResourceID(), copy ? copy->id : ResourceID(),
                                   upload ? upload->id : ResourceID()};
  });
  ASSERT_EQ(ids.size(), 3u);
  const ResourceID index = ids[0], copy = ids[1], upload = ids[2];

  // The upload's first part goes through; the second's address is only
  // handed out.
  auto init = Init(upload);
  ASSERT_TRUE(init) << init.error().Text();
  ASSERT_EQ(init->parts_count(), 2u);
  EXPECT_EQ(Put(PartURL(upload, 1), uploaded.substr(0, 5 * kMiB)), 200);
  const std::string oldURL = PartURL(upload, 2);

  ASSERT_TRUE(Eventually([&] { return PartlyWritten(work_.Path() + "/archive", kSize); }))
      << "the index never started";
  ASSERT_TRUE(Eventually([&] { return PartlyWritten(prim_.Path(), kSize); }))
      << "the copy never started";
  EXPECT_EQ(first->Stop(SIGKILL).signal, SIGKILL);
  EXPECT_FALSE(Result(index.FieldID("incarnation"))) << "the index had not ended before the kill";
  EXPECT_FALSE(Result(copy.FieldID("incarnation"))) << "the copy had not ended before the kill";

  auto second = StartControllers();
  ASSERT_TRUE(second->Ready());
  EXPECT_EQ(Put(oldURL, uploaded.substr(5 * kMiB)), 403) << "signed before the restart";
  init = Init(upload);
  ASSERT_TRUE(init) << init.error().Text();
  EXPECT_EQ(init->parts_count(), 2u);
  EXPECT_EQ(init->uploaded_parts_size(), 0) << "every part is sent again";
  const std::string newURL = PartURL(upload, 2);
  EXPECT_NE(newURL, oldURL);
  EXPECT_EQ(Put(PartURL(upload, 1), uploaded.substr(0, 5 * kMiB)), 200);
  EXPECT_EQ(Put(newURL, uploaded.substr(5 * kMiB)), 200);
  upb::Finalize::Request fin;
  fin.set_resource_id(upload.Uint64());
  upb::Finalize::Response finished;
  grpc::Status st = Call(&ctlgrpc::uploadapi::UploadClient::Finalize, fin, finished);
  ASSERT_TRUE(st.ok()) << st.error_message();

  std::optional<kinds::StorageBlobV1> got;
  ASSERT_TRUE(Eventually([&] { return (got = Result(index.FieldID("incarnation"))).has_value(); }))
      << "the index did not end";
  EXPECT_EQ(ReadFile(work_.Path() + "/" + got->path), indexed);
  ASSERT_TRUE(Eventually([&] { return (got = Result(copy.FieldID("incarnation"))).has_value(); }))
      << "the copy did not end";
  EXPECT_EQ(got->StorageID, "prim");
  EXPECT_EQ(ReadFile(prim_.Path() + "/" + got->path), copied);
  ASSERT_TRUE(Eventually([&] { return (got = Result(upload.FieldID("blob"))).has_value(); }))
      << "the upload was not hashed into its storage blob";
  EXPECT_EQ(got->size_bytes.Value(), uploaded.size());
  EXPECT_EQ(ReadFile(work_.Path() + "/" + got->path), uploaded);
  EXPECT_TRUE(second->Stop(SIGINT).Success()) << "a stop on SIGINT is orderly";
}

// The primary storage an S3 bucket: a copy of 48 MiB into it, killed
// after some of its parts were stored, ends after the restart in one
// object with the source's bytes and no unfinished upload, which the
// address of the download service fetches; a client uploads into the
// bucket in three parts through the addresses the upload service hands out;
// the Passive storage on the same bucket lists a directory of more entries
// than a page of the service holds.
TEST_F(DataControllersRestart, OnS3AKilledCopyAnUploadADownloadAndAListing) {
  using datactl::shared::s3c::testing::S3TestServer;
  S3TestServer s3;
  ASSERT_EQ(s3.Start(), "");
  ASSERT_EQ(s3.CreateBucket(), "");
  prim_arg_ = s3.Endpoint() + "/" + s3.Bucket();
  extra_args_ = {S3TestServer::kAccessKey, S3TestServer::kSecretKey};
  upload_storage_ = "prim";
  datactl::shared::s3c::Settings cs;
  cs.S3.Service.Endpoint = s3.Endpoint();
  cs.S3.Service.BucketName = s3.Bucket();
  cs.S3.Service.Region = "us-east-1";
  cs.S3.Service.Key = std::string("static:") + S3TestServer::kAccessKey;
  cs.S3.Service.Secret = std::string("static:") + S3TestServer::kSecretKey;
  cs.S3.LoadDefaults();
  cs.DefaultTimeout = std::chrono::seconds(30);
  auto made = datactl::shared::s3c::Client::New("check", cs);
  ASSERT_TRUE(made) << made.error().String();
  datactl::shared::s3c::Client& bucket = **made;
  // The bucket's objects, and its unfinished uploads with their parts.
  auto objects = [&] {
    auto l = bucket.ListObjectsV2(kxctx::Context::Background(), {.delimiter = "~"});
    EXPECT_TRUE(l) << l.error().String();
    return l ? l->contents : std::vector<datactl::shared::s3c::ObjectEntry>{};
  };
  auto storedParts = [&]() -> size_t {
    auto l = bucket.ListMultipartUploads(kxctx::Context::Background(), {});
    if (!l || l->uploads.empty()) return 0;
    datactl::shared::s3c::ListPartsInput in{.key = l->uploads[0].key,
                                            .upload_id = l->uploads[0].upload_id};
    return bucket.ListAllParts(kxctx::Context::Background(), in).first.size();
  };

  const uint64_t kSize = 48 * kMiB;  // six parts of 8 MiB
  const std::string copied = Bytes(kSize, 4);
  const std::string uploaded = Bytes(10 * kMiB + 1000, 5);  // three parts of 5 MiB at most
  std::filesystem::create_directories(work_.Path() + "/src");
  std::ofstream(work_.Path() + "/src/copied.bin", std::ios::binary) << copied;

  auto first = StartControllers();
  ASSERT_TRUE(first->Ready());
  const auto ids = Make([&](qxapi::Tx& tx) {
    auto sb = kinds::CreateStorageBlobV1(tx, "work", false, {"Content/SHA256", kxjson::Hex("c1")},
                                         {"src/copied.bin", kxjson::BigUInt<uint64_t>(kSize), ""});
    EXPECT_TRUE(sb) << sb.error().Text();
    auto copy = kinds::CreateBlobCopyV1(tx, "work", "prim", sb ? sb->id.Ref() : qxapi::Reference{}, {});
    EXPECT_TRUE(copy) << copy.error().Text();
    return std::vector<ResourceID>{copy ? copy->id : ResourceID()};
  });
  ASSERT_EQ(ids.size(), 1u);
  const ResourceID copy = ids[0];
  ASSERT_TRUE(Eventually([&] { return storedParts() >= 2; })) << "the copy never stored two parts";
  EXPECT_EQ(first->Stop(SIGKILL).signal, SIGKILL);
  EXPECT_FALSE(Result(copy.FieldID("incarnation"))) << "the copy had not ended before the kill";
  EXPECT_LT(storedParts(), 6u);

  auto second = StartControllers();
  ASSERT_TRUE(second->Ready());
  std::optional<kinds::StorageBlobV1> got;
  ASSERT_TRUE(Eventually([&] { return (got = Result(copy.FieldID("incarnation"))).has_value(); },
                         std::chrono::seconds(60)))
      << "the copy did not end";
  EXPECT_EQ(got->StorageID, "prim");
  auto listed = objects();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].key, got->path);
  EXPECT_EQ(listed[0].size, static_cast<int64_t>(kSize));
  auto body = bucket.GetObject(kxctx::Context::Background(), {.key = got->path});
  ASSERT_TRUE(body) << body.error().String();
  EXPECT_TRUE(body->body == copied) << "the object does not hold the source's bytes";
  auto open = bucket.ListMultipartUploads(kxctx::Context::Background(), {});
  ASSERT_TRUE(open) << open.error().String();
  EXPECT_TRUE(open->uploads.empty()) << "an unfinished upload is left";

  // A download through the address the storage's download service gives,
  // fetched by curl.
  const auto blobID = ResultID(copy.FieldID("incarnation"));
  ASSERT_TRUE(blobID);
  const auto channel = grpc::CreateChannel(core_.Address(), grpc::InsecureChannelCredentials());
  {
    auto download = ctlgrpc::downloadapi::pb::Download::NewStub(channel);
    grpc::ClientContext ctx;
    ctx.AddMetadata("resourcetype", "Blob/prim:1");
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    ctlgrpc::downloadapi::pb::DownloadAPI::GetDownloadURL::Request q;
    q.set_resource_id(blobID->Uint64());
    ctlgrpc::downloadapi::pb::DownloadAPI::GetDownloadURL::Response r;
    grpc::Status st = download->GetDownloadURL(&ctx, q, &r);
    ASSERT_TRUE(st.ok()) << st.error_message();
    ASSERT_TRUE(r.download_url().starts_with(s3.Endpoint() + "/" + s3.Bucket() + "/")) << r.download_url();
    const std::string fetched = work_.Path() + "/fetched.bin";
    EXPECT_EQ(datactl::shared::s3c::testing::Shell("curl -s -g -o " + fetched +
                                                   " -w '%{http_code}' '" + r.download_url() + "'"),
              "200");
    EXPECT_TRUE(ReadFile(fetched) == copied) << "the download does not hold the source's bytes";
  }

  ResourceID upload;
  const auto made_upload = Make([&](qxapi::Tx& tx) {
    kinds::BlobUploadV1Data up;
    up.size_bytes = kxjson::BigUInt<uint64_t>(uploaded.size());
    auto u = kinds::CreateStorageBlobUploadV1(tx, "prim", up);
    EXPECT_TRUE(u) << u.error().Text();
    return std::vector<ResourceID>{u ? u->id : ResourceID()};
  });
  ASSERT_EQ(made_upload.size(), 1u);
  upload = made_upload[0];
  auto init = Init(upload);
  ASSERT_TRUE(init) << init.error().Text();
  ASSERT_EQ(init->parts_count(), 3u);
  for (uint64_t part = 1; part <= 3; ++part) {
    const size_t from = (part - 1) * 5 * kMiB;
    EXPECT_EQ(Put(PartURL(upload, part), uploaded.substr(from, 5 * kMiB)), 200) << part;
  }
  upb::Finalize::Request fin;
  fin.set_resource_id(upload.Uint64());
  upb::Finalize::Response finished;
  grpc::Status st = Call(&ctlgrpc::uploadapi::UploadClient::Finalize, fin, finished);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_TRUE(Eventually([&] { return (got = Result(upload.FieldID("blob"))).has_value(); }))
      << "the upload did not become its storage blob";
  EXPECT_EQ(got->size_bytes.Value(), uploaded.size());
  body = bucket.GetObject(kxctx::Context::Background(), {.key = got->path});
  ASSERT_TRUE(body) << body.error().String();
  EXPECT_TRUE(body->body == uploaded);
  auto head = bucket.HeadObject(kxctx::Context::Background(), got->path);
  ASSERT_TRUE(head) << head.error().String();
  EXPECT_TRUE(head->etag.ends_with("-3\"")) << "three parts: " << head->etag;
  EXPECT_EQ(objects().size(), 2u);

  // The bucket listed through the Passive storage on it: a directory of
  // more entries than one page of the service holds, by its prefix.
  for (int n = 0; n < 1001; ++n) {
    char key[32];
    std::snprintf(key, sizeof key, "listed/o%04d", n);
    ASSERT_TRUE(bucket.PutObject(kxctx::Context::Background(), {.key = key, .body = "x"}));
  }
  ASSERT_TRUE(bucket.PutObject(kxctx::Context::Background(), {.key = "listed/sub/inner", .body = "y"}));
  auto ls = ctlgrpc::lsapi::pb::LS::NewStub(channel);
  auto list = [&](const std::string& location, ctlgrpc::lsapi::pb::LsAPI::List::Response& r) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("resourcetype", "LS/lib:1");
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    ctlgrpc::lsapi::pb::LsAPI::List::Request q;
    q.set_resource_id(upload.Uint64());
    q.set_location(location);
    return ls->List(&ctx, q, &r);
  };
  ctlgrpc::lsapi::pb::LsAPI::List::Response listing;
  grpc::Status st2 = list("listed", listing);
  ASSERT_TRUE(st2.ok()) << st2.error_message();
  EXPECT_EQ(listing.delimiter(), "/");
  ASSERT_EQ(listing.items_size(), 1002);
  std::set<std::string> names;
  for (const auto& i : listing.items()) names.insert(i.name());
  EXPECT_EQ(names.size(), 1002u) << "an entry came twice";
  EXPECT_EQ(listing.items(0).name(), "o0000");
  EXPECT_EQ(listing.items(1001).name(), "sub");
  EXPECT_TRUE(listing.items(1001).is_dir());
  EXPECT_EQ(listing.items(1000).full_name(), "listed/o1000");
  listing.Clear();
  st2 = list("listed/sub", listing);
  ASSERT_TRUE(st2.ok()) << st2.error_message();
  ASSERT_EQ(listing.items_size(), 1);
  EXPECT_EQ(listing.items(0).full_name(), "listed/sub/inner");
  EXPECT_EQ(list("nothing/here", listing).error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_TRUE(second->Stop(SIGINT).Success()) << "a stop on SIGINT is orderly";
}

}  // namespace
}  // namespace orvane::datactl::storagectl
