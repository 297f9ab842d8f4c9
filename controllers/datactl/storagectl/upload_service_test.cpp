// The client upload service of a file-system storage against the real core,
// its HTTP endpoint on a real HTTP server and, for a whole upload, an
// independent gRPC client (Debian's Python gRPC): the part-size rule, the
// answers of every stage, the mended Init cases and a 64 MiB upload hashed
// into its storage blob.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <thread>

#include "controllers/datactl/shared/schemas.h"
#include "controllers/datactl/storagectl/fs_driver.h"
#include "controllers/datactl/storagectl/upload_service.h"
#include "controllers/shared/ctlsdk/group.h"
#include "controllers/shared/ctltesting/controller_kit.h"
#include "controllers/shared/ctltesting/fast_settings.h"
#include "qxapi/kinds/blob.h"
#include "qxapi/kinds/blob_requests.h"
#include "qxapi/kinds/state_checks.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/tx_test_support.h"
#include "qxapi/qxapi/typed.h"
#include "qxapi/qxapiproto/python_peer.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxgrpc/server.h"
#include "util/kxgrpc/status.h"
#include "util/kxhttp/kxhttp.h"
#include "util/kxlog/capture.h"
#include "util/kxnet/kxnet.h"
#include "util/kxtesting/wait.h"

namespace orvane::datactl::storagectl {
namespace {

using qxapi::ResourceID;
constexpr uint64_t kMiB = 1 << 20;

// The cases sit on both sides of the point where the smallest part stops being enough. 52423557119
// bytes make 9998 whole parts of 5242880 and a rest, so 9999 parts, and the part size stays. One
// byte more makes 9999 whole parts, and the size becomes 52423557120 / 10000 + 1 = 5242356.
TEST(UploadPartSize, RuleKeepsPartsWithinTenThousand) {
  struct Case {
    int64_t configured;
    uint64_t size, part, parts;
  };
  // The settings 0 and 1024 fall under the floor and give 5242880, while 8 MiB is above it and is
  // kept even for an upload of 100 bytes. For 107374182400 bytes the division gives 10737418, and
  // the added 1 keeps the rounded-up count at 10000.
  const Case cases[] = {
      {0, 0, 5242880, 0},
      {0, 5242880, 5242880, 1},
      {0, 5242881, 5242880, 2},
      {0, 52423557119ull, 5242880, 9999},
      {0, 52423557120ull, 5242356, 10000},
      {0, 107374182400ull, 10737419, 10000},
      {8 * kMiB, 100, 8388608, 1},
      {-1, 100, 5242880, 1},  // compared as signed: a negative setting is below the floor
      {1024, 10 * kMiB, 5242880, 2},
  };
  for (const auto& c : cases) {
    const uint64_t part = uploadPartSize(c.configured, c.size);
    EXPECT_EQ(part, c.part) << c.configured << " " << c.size;
    // Rounds up, so a part that is merely begun counts: (5242881 + 5242879) / 5242880 = 2, while 0
    // bytes make 0 parts. The sum cannot wrap for the sizes of this table; the next test covers
    // those where it would.
    EXPECT_EQ((c.size + part - 1) / part, c.parts) << c.configured << " " << c.size;
  }
}

TEST(UploadPartSize, ThePartCountOfTheLargestSizesDoesNotWrap) {
  struct Case {
    uint64_t size, chunk, parts;
  };
  // Adding chunk - 1 to UINT64_MAX before dividing would wrap to a tiny number and give 0 parts.
  // The third size is the last one for which that sum still fits, so it stands next to the sizes
  // beyond it. The second case takes its chunk from uploadPartSize, which ties both rules together
  // at the largest size.
  const Case cases[] = {
      {UINT64_MAX, 5242880, UINT64_MAX / 5242880 + 1},
      {UINT64_MAX, uploadPartSize(0, UINT64_MAX), 10000},
      {UINT64_MAX - 5242879, 5242880, UINT64_MAX / 5242880},
      {UINT64_MAX, 1, UINT64_MAX},
  };
  for (const auto& c : cases) {
    // ChunksCount reads nothing but the size and the chunk size, so the rest of the state can stay
    // empty, without a progress writer or context.
    uploadState s;
    s.Meta.Size = c.size;
    s.Meta.ChunkSize = c.chunk;
    EXPECT_EQ(s.ChunksCount(), c.parts) << c.size << " " << c.chunk;
  }
}

// Runs a controller for the storage "main" over a temporary directory. Init, Part, Progress and
// Finalize call the service's methods directly in this process, while part data goes through a
// real HTTP server to the controller's handlers. Tests look at the result in three places: the
// core's resources, the table of active uploads and the files under dir_.
class UploadService : public ctltesting::ControllerTest {
 protected:
  // The order matters: the schemas must be registered before a test creates requests of these
  // types, the controller's handlers are taken after both of its register steps, and the endpoint
  // is known once the server has started.
  void SetUp() override {
    ASSERT_NE(qx_, nullptr);
    auto schemas = shared::StorageSchemas("main");
    // "other" has schemas but no controller here, so that a test can create a valid request which
    // belongs to a storage this controller does not serve.
    auto other = shared::StorageSchemas("other");
    schemas.insert(schemas.end(), other.begin(), other.end());
    auto reg = qx_->ControllerRegister(kxctx::Context::Background(), "upload-test", {}, schemas);
    ASSERT_TRUE(reg.has_value()) << reg.error().Text();
    Config c;
    c.common.LoadDefaults();
    ctltesting::UseFastSettings(c.common.Timeouts, c.common.Retry);
    c.common.CleanupDelay = std::chrono::milliseconds(200);
    c.service.ID = "main";
    c.service.Type = cfg::StorageType::FS;
    c.service.FS.RootPath = dir_.Path();
    // Upload addresses are built and signed for this host, which nothing listens on. Put swaps it
    // for the local endpoint and keeps the name in the Host header.
    c.service.FS.ExternalURL = "http://files.example";
    c.service.FS.AllowRemoteAccess = true;
    c.service.LoadDefaults();
    cfg::MainConfig main;
    main.Storages["main"] = {cfg::StorageMode::Active, cfg::UploadMode::OnDelete, false};
    // With "prim" as the primary storage, "main" is merely an active one, and that is why its
    // blobs are expected to carry UploadToPrimary.
    main.Storages["prim"] = {cfg::StorageMode::Primary, cfg::UploadMode::OnDelete, false};
    main.WorkdirManager = "main";
    // The configuration is ready at once, so nothing in the controller has to wait for it. The
    // lambda holds its own copy, because the local variable is gone when SetUp returns.
    c.wait_main_config = [main](const kxctx::Context&) { return kx::Result<cfg::MainConfig>(main); };
    ctl_ = std::make_shared<Controller>(ctlsdk::ControllerEnv{capture_.first, nullptr, qx_}, c);
    ASSERT_FALSE(ctl_->BeforeRegister(kxctx::Context::Background()));
    ASSERT_FALSE(ctl_->AfterRegister(kxctx::Context::Background()));
    // The concrete type gives the tests the service's own methods, whose errors arrive without a
    // gRPC transport in between.
    svc_ = std::static_pointer_cast<svcUpload>(ctl_->SvcUpload().Impl);
    std::vector<kxhttp::Route> mux;
    ctlsdk::RegisterControllerHTTP(kxlog::Nop(), mux, {ctl_->HTTPHandlers()});
    // Port 0 lets the system choose a free port, so the address has to be read back from the
    // server after Start.
    http_ = std::make_unique<kxhttp::Server>("http", kxlog::Nop(), kxhttp::HTTPServer{"127.0.0.1:0", mux, {}},
                                             std::chrono::seconds(1));
    ASSERT_FALSE(http_->Start());
    endpoint_ = "http://" + http_->Addr();
  }
  // The HTTP server goes first, so that no part request reaches the controller while the base
  // class takes its side down. The pointer is null when SetUp stopped early, and then there is
  // nothing to wait for.
  void TearDown() override {
    if (http_) {
      http_->Stop({});
      EXPECT_FALSE(http_->Wait(kxctx::Context::Background()));
    }
    ControllerTest::TearDown();
  }

  // A committed upload request of storage for size bytes, held from a root.
  ResourceID Request(uint64_t size, const std::string& storage = "main",
                     const std::optional<uploadStateMetadata>& record = std::nullopt) {
    auto opened = qxapi::OpenTransaction(kxctx::Context::Background(), *qx_, "fixture", true);
    EXPECT_TRUE(opened) << opened.error().Text();
    auto [tx, n] = std::move(*opened);
    kinds::BlobUploadV1Data d;
    d.size_bytes = kxjson::BigUInt<uint64_t>(size);
    auto r = kinds::CreateStorageBlobUploadV1(*tx, storage, d);
    EXPECT_TRUE(r) << r.error().Text();
    // Puts a state record on the request before any Init, as if an earlier run of the controller
    // had stored it. InitAfterRestartAndDuringHashing depends on this.
    if (record) tx->ResourceKeyValueSet(r->id, std::string(kUploadStateKey), record->MarshalJSON());
    // The request hangs on a field of a root resource, so it stays referenced after this
    // transaction ends.
    const ResourceID holder = tx->CreateRoot({"test/holder", "1"});
    tx->CreateField(holder.FieldID("r"), qxapi::FieldTypeDynamic);
    tx->SetFieldToResource(holder.FieldID("r"), r->id);
    auto [cerr, msgs] = srv_.Finish(*qx_, *tx);
    EXPECT_FALSE(cerr) << cerr.Text();
    // The identifier used inside the transaction is a local one; callers get the persistent one,
    // or a zero identifier if there is none.
    return tx->ToPersistentID(r->id).value_or(ResourceID());
  }

  // Folds the output message and the error into one result. The error is passed on unchanged, so
  // that Answer can still find its gRPC status.
  kx::Result<upb::Init::Response> Init(ResourceID id) {
    upb::Init::Request q;
    q.set_resource_id(id.Uint64());
    upb::Init::Response r;
    if (auto err = svc_->init(kxctx::Context::Background(), q, r)) return kx::Err(err);
    return r;
  }
  // The uploaded argument is the number of bytes the client reports as sent since its last call.
  // The service adds it to the progress, so tests that do not look at progress leave it at 0.
  kx::Result<upb::GetPartURL::Response> Part(ResourceID id, uint64_t part, uint64_t uploaded = 0) {
    upb::GetPartURL::Request q;
    q.set_resource_id(id.Uint64());
    q.set_part_number(part);
    q.set_uploaded_part_size(uploaded);
    upb::GetPartURL::Response r;
    if (auto err = svc_->getPartURL(kxctx::Context::Background(), q, r)) return kx::Err(err);
    return r;
  }
  kxerr::Error Progress(ResourceID id, int64_t n) {
    upb::UpdateProgress::Request q;
    q.set_resource_id(id.Uint64());
    q.set_bytes_processed(n);
    return svc_->updateProgress(kxctx::Context::Background(), q);
  }
  kxerr::Error Finalize(ResourceID id) {
    upb::Finalize::Request q;
    q.set_resource_id(id.Uint64());
    return svc_->finalize(kxctx::Context::Background(), q);
  }
  // The part's bytes sent to its address as a client does.
  void Put(const upb::GetPartURL::Response& part, const std::string& data) {
    // Relies on the address beginning with the external URL of SetUp. After the swap the address
    // begins with endpoint_, and cutting that off leaves the path and query for the HTTP client.
    std::string url = part.upload_url();
    url.replace(0, std::string("http://files.example").size(), endpoint_);
    const std::string host = endpoint_;
    httplib::Client client(host);
    const std::string target = url.substr(host.size());
    // Signed for the external address, which a proxy would forward here.
    auto res = client.Put(target, {{"Host", "files.example"}},
                          data.substr(part.chunk_start(), part.chunk_end() - part.chunk_start()),
                          "application/octet-stream");
    // A fatal assertion leaves this helper but not the test that called it, so callers wrap Put in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
  }
  // The storage blob that "blob" of the request refers to, once written.
  std::optional<kinds::StorageBlobV1> WaitBlob(ResourceID id) {
    // Finalize returns before the hash is done, so the blob has to be polled for. The result stays
    // empty when ten seconds pass without one.
    std::optional<kinds::StorageBlobV1> found;
    EXPECT_TRUE(kxtesting::WaitUntil(
        "the request's blob to be written",
        [&] {
          // Each look opens a transaction of its own and discards it on both ways out, so that
          // none stays open between two looks.
          auto tx = qx_->NewTx(kxctx::Context::Background(), {.name = "look"});
          EXPECT_TRUE(tx);
          auto v = (*tx)->GetFieldValue(id.FieldID("blob"));
          // A field without a value can read as the zero identifier, which counts as not written
          // yet.
          if (v && !(*v == ResourceID())) {
            auto blob = kinds::GetStorageBlobV1(**tx, *v);
            (*tx)->Discard();
            EXPECT_TRUE(blob) << blob.error().Text();
            // A blob that cannot be read has already failed the test above. An empty record is
            // returned for it, so that the polling ends at once and does not run into its timeout.
            found = blob ? blob->record : kinds::StorageBlobV1{};
            return true;
          }
          (*tx)->Discard();
          return false;
        },
        std::chrono::seconds(10)));
    return found;
  }
  // The request's own error, "" without one.
  std::string ErrorOf(ResourceID id) {
    auto tx = qx_->NewTx(kxctx::Context::Background(), {.name = "look"});
    auto has = kinds::ResourceHasErrors(true)(**tx, id, std::nullopt);
    (*tx)->Discard();
    return has.result ? std::string(has.err.Text()) : "";
  }
  // Turns an error into "<code name> <message>", so that one string comparison covers both. An
  // error without a gRPC status says so in the text, and can therefore never match an expected
  // answer by accident.
  static std::string Answer(const kxerr::Error& err) {
    if (!err) return "OK";
    const auto* st = kxgrpc::StatusOf(err);
    return st ? kxgrpc::CodeName(st->Code()) + " " + st->Message() : "not a status: " + std::string(err.Text());
  }

  // Declared first and so destroyed last: the directory outlives the controller and the HTTP
  // server that work in it.
  kxfs::testing::TempDir dir_;
  std::shared_ptr<Controller> ctl_;
  std::shared_ptr<svcUpload> svc_;
  std::unique_ptr<kxhttp::Server> http_;
  std::string endpoint_;
};

// Takes one request for each stage an upload can be in, and checks the refusals first, because the
// later part of the test changes the state of "small" and "empty" for good.
TEST_F(UploadService, AnswersOfEveryStage) {
  const ResourceID small = Request(5242881);
  const ResourceID empty = Request(0);
  const ResourceID foreign = Request(10, "other");
  const ResourceID registered = Request(10);
  // Puts a state into the table without an Init. Such an upload is known but not initialized,
  // which is answered by FailedPrecondition, whereas an identifier missing from the table gets
  // NotFound.
  ctl_->activeUploads()->Set(registered, NewUploadState(registered.String(), "Uploading", 10));
  const ResourceID unknown(123456789);

  auto opened = Init(small);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(opened->parts_count(), 2u);
  auto zero = Init(empty);
  ASSERT_TRUE(zero) << zero.error().Text();
  EXPECT_EQ(zero->parts_count(), 0u);

  const std::string s = small.String(), r = registered.String(), u = unknown.String();
  struct Case {
    std::string name;
    std::function<kxerr::Error()> call;
    std::string want;
  };
  // The calls are lambdas, so each one runs in the loop below and not while the table is built.
  // The refused part requests report 100 uploaded bytes on purpose: the check after the loop shows
  // that none of them was counted.
  const Case cases[] = {
      {"zero id", [&] { return Init(ResourceID()).error(); },
       "InvalidArgument Upload.Init: wrong resource ID: resource ID '0x0' can't be equal to zero"},
      {"zero id, finalize", [&] { return Finalize(ResourceID()); },
       "InvalidArgument Upload.Finalize: wrong resource ID: resource ID '0x0' can't be equal to zero"},
      {"unknown id", [&] { return Part(unknown, 1).error(); },
       "NotFound Upload.GetPartURL: upload with id " + u +
           " not found in storage controller: upload was not initialized"},
      {"registered", [&] { return Part(registered, 1).error(); },
       "FailedPrecondition Upload.GetPartURL: upload with id " + r + " was not initialized"},
      {"registered, progress", [&] { return Progress(registered, 5); },
       "FailedPrecondition Upload.UpdateProgress: upload with id " + r + " was not initialized"},
      {"progress above the size", [&] { return Progress(small, INT64_MAX); },
       "InvalidArgument Upload.UpdateProgress: bytes_processed 9223372036854775807 is above the upload's size of "
       "5242881 bytes"},
      {"progress one above the size", [&] { return Progress(small, 5242882); },
       "InvalidArgument Upload.UpdateProgress: bytes_processed 5242882 is above the upload's size of 5242881 bytes"},
      {"part 0", [&] { return Part(small, 0, 100).error(); },
       "InvalidArgument Upload.GetPartURL: part number 0 is out of range [1; 2]"},
      {"part above", [&] { return Part(small, 3, 100).error(); },
       "InvalidArgument Upload.GetPartURL: part number 3 is out of range [1; 2]"},
      {"empty upload's part", [&] { return Part(empty, 1).error(); },
       "InvalidArgument Upload.GetPartURL: part number 1 is out of range [1; 0]"},
      {"other storage", [&] { return Init(foreign).error(); },
       "InvalidArgument storage blob upload '" + foreign.String() + "' (BlobUpload/other:1) is not from storage "
       "\"main\""},
      {"missing request", [&] { return Init(unknown).error(); },
       "NotFound storage blob upload \"" + u + "\" does not exist in Orvane"},
  };
  for (const auto& c : cases) EXPECT_EQ(Answer(c.call()), c.want) << c.name;

  // The pointer is shared with the table, so the progress read through it further down follows
  // each later call without another lookup.
  auto [state, found] = ctl_->activeUploads()->Get(small);
  ASSERT_TRUE(found);
  EXPECT_EQ(state->Progress->Progress().BytesWritten, 0) << "refused parts count no bytes";
  auto last = Part(small, 2, 7);
  ASSERT_TRUE(last) << last.error().Text();
  // Part numbers start at 1 and the range is half open: part 2 begins at 1 * 5242880 and ends at
  // the upload's size, so it holds a single byte.
  EXPECT_EQ(last->chunk_start(), 5242880u);
  EXPECT_EQ(last->chunk_end(), 5242881u);
  EXPECT_EQ(last->method(), "PUT");
  EXPECT_EQ(state->Progress->Progress().BytesWritten, 7);
  // Counts within the size add up no further than the size.
  EXPECT_FALSE(Progress(small, 5242881));
  // 7 bytes were counted before, and 5242881 more would make 5242888, so the sum is cut to the
  // size.
  EXPECT_EQ(state->Progress->Progress().BytesWritten, 5242881);
  EXPECT_EQ(state->Progress->Progress().TotalSize, 5242881);
  // A negative count is accepted and takes bytes back, but the total stops at 0.
  EXPECT_FALSE(Progress(small, -100000000));
  EXPECT_EQ(state->Progress->Progress().BytesWritten, 0);

  // Nothing was sent: the upload is refused, and the request says why.
  EXPECT_EQ(Answer(Finalize(small)), "FailedPrecondition Upload.Finalize: incomplete upload from client");
  // The failure shows in three places: in the answer, on the request itself for its other readers,
  // and in the progress writer for those who follow it.
  EXPECT_EQ(ErrorOf(small), "incomplete upload from client");
  EXPECT_EQ(state->Progress->Progress().Err.Text(), "incomplete upload from client");
  // The request failed and holds no data: an Init after it is told so.
  EXPECT_EQ(Answer(Init(small).error()),
            "Internal upload " + small.String() + " failed: incomplete upload from client");

  // 0 bytes expected, 0 arrived: complete at once, and hashed.
  EXPECT_EQ(Answer(Finalize(empty)), "OK");
  auto blob = WaitBlob(empty);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->size_bytes.Value(), 0u);
  EXPECT_TRUE(blob->UploadToPrimary) << "an Active storage's blobs are candidates for the copy";
  // WaitBlob has returned, so the request already refers to its blob when this second Finalize and
  // the Init after it are called.
  EXPECT_EQ(Answer(Finalize(empty)), "AlreadyExists Upload.Finalize: data for upload " + empty.String() +
                                         " was already uploaded");
  EXPECT_EQ(Answer(Init(empty).error()),
            "AlreadyExists Upload.Init: data for upload " + empty.String() + " was already uploaded");
}

// Two different refusals are expected. UINT64_MAX does not fit a signed file size at all and is an
// invalid argument. INT64_MAX and 2^62 = 4611686018427387904 do fit one, and fail on what the
// storage can hold.
TEST_F(UploadService, SizesNoStorageHoldsAreRefusedBeforeAnyFile) {
  const ResourceID huge = Request(UINT64_MAX);
  const ResourceID largest = Request(static_cast<uint64_t>(INT64_MAX));
  const ResourceID beyond = Request(uint64_t{1} << 62);
  EXPECT_EQ(Answer(Init(huge).error()), "InvalidArgument Upload.Init: failed to initialize upload: upload size "
                                        "18446744073709551615 is larger than any file can be");
  // The text goes on with figures that depend on the machine, so the checks below compare just its
  // beginning.
  const std::string largestAnswer = Answer(Init(largest).error());
  const std::string beyondAnswer = Answer(Init(beyond).error());
  EXPECT_TRUE(largestAnswer.starts_with("ResourceExhausted Upload.Init: failed to initialize upload: upload size "
                                        "9223372036854775807 is larger than storage \"main\" can hold ("))
      << largestAnswer;
  EXPECT_TRUE(beyondAnswer.starts_with("ResourceExhausted Upload.Init: failed to initialize upload: upload size "
                                       "4611686018427387904 is larger than storage \"main\" can hold ("))
      << beyondAnswer;
  for (const std::string& a : {largestAnswer, beyondAnswer})
    EXPECT_EQ(a.find(dir_.Path()), std::string::npos) << "the server's own paths stay its own: " << a;
  // Directories may exist under the root, but a refused Init must not leave a file behind.
  std::vector<std::string> made;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.Path()))
    if (!e.is_directory()) made.push_back(e.path().string());
  // The streamed part is evaluated on failure alone, so front() is not called on an empty list.
  // The error() calls behind other assertions rely on the same.
  EXPECT_TRUE(made.empty()) << made.front();
}

// Init is expected to accept the upload although the space left is too small, so the shortage
// first shows when the part is written.
TEST_F(UploadService, APartOnAFullStorageIsAnsweredByItsItemName) {
  // A small file system of its own under the storage's root; mounting
  // needs the privileges the tests run with.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  ASSERT_EQ(std::system(("mount -t tmpfs -o size=2m tmpfs " + dir_.Path()).c_str()), 0);
  // Unmounts on every way out of the test body, also after a failed assertion, and before the
  // fixture removes the directory.
  struct Unmount {
    std::string dir;
    ~Unmount() { (void)std::system(("umount " + dir).c_str()); }
  } unmount{dir_.Path()};
  // 1200 KiB of the 2 MiB are taken, which leaves at most 848 KiB for a part of 1536 KiB.
  kxfs::testing::WriteFile(dir_ / "filler", std::string(1200 * 1024, 'f'));
  std::string data(1536 * 1024, 'd');
  const ResourceID id = Request(data.size());
  ASSERT_TRUE(Init(id));
  auto part = Part(id, 1);
  ASSERT_TRUE(part) << part.error().Text();
  auto [state, found] = ctl_->activeUploads()->Get(id);
  ASSERT_TRUE(found);
  const std::string item = state->Meta.ItemName;

  // The same steps as in Put, written out because Put demands status 200 and this part must fail.
  std::string url = part->upload_url();
  url.replace(0, std::string("http://files.example").size(), endpoint_);
  httplib::Client client(endpoint_);
  auto res = client.Put(url.substr(endpoint_.size()), {{"Host", "files.example"}}, data, "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  // The client is told the item's name, which is relative to the storage, and not the server's
  // directory; the full path is looked for in the log instead.
  EXPECT_EQ(res->body, "write " + item + ": no space left on device");
  // The log keeps where it was.
  bool logged = false;
  for (const auto& r : capture_.second->Records())
    logged = logged || r.Text("error").value_or("").find(dir_.Path() + "/" + item) != std::string::npos;
  EXPECT_TRUE(logged);
}

// The size is two full parts and 1000 bytes, so three parts. The parts go up out of order and with
// a second Init in between, as after a client's interruption.
TEST_F(UploadService, UploadThroughHTTPIsHashedIntoItsBlob) {
  std::string data(5242880 * 2 + 1000, '\0');
  // The bytes vary within each part, so that comparing the file with the data at the end checks
  // the content and not just the length.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 7);
  const ResourceID id = Request(data.size());
  auto opened = Init(id);
  ASSERT_TRUE(opened) << opened.error().Text();
  ASSERT_EQ(opened->parts_count(), 3u);
  // The last part is sent before the first, which leaves a gap where part 2 belongs. The second
  // Init must report exactly that gap.
  for (uint64_t p : {3, 1}) {
    auto part = Part(id, p);
    ASSERT_TRUE(part) << part.error().Text();
    ASSERT_NO_FATAL_FAILURE(Put(*part, data));
  }
  // A second Init reopens the same upload and lists what arrived.
  auto again = Init(id);
  ASSERT_TRUE(again) << again.error().Text();
  std::vector<uint64_t> have(again->uploaded_parts().begin(), again->uploaded_parts().end());
  // Sorted here, so that the test does not depend on the order in which the parts are listed.
  std::sort(have.begin(), have.end());
  EXPECT_EQ(have, (std::vector<uint64_t>{1, 3}));
  auto part = Part(id, 2);
  ASSERT_TRUE(part);
  ASSERT_NO_FATAL_FAILURE(Put(*part, data));
  auto done = ctl_->checkUploadDone(kxctx::Context::Background(), id);
  ASSERT_TRUE(done) << done.error().Text();
  // All parts have arrived, yet the upload is not done: it takes Finalize and the written blob, as
  // the same check shows further down.
  EXPECT_FALSE(*done);
  ASSERT_EQ(Answer(Finalize(id)), "OK");
  EXPECT_EQ(Answer(Finalize(id)), "OK") << "a second Finalize answers at once";
  auto blob = WaitBlob(id);
  ASSERT_TRUE(blob);
  done = ctl_->checkUploadDone(kxctx::Context::Background(), id);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_TRUE(*done);
  EXPECT_EQ(blob->size_bytes.Value(), data.size());
  EXPECT_EQ(kxfs::testing::ReadFile(dir_ / blob->path), data);
  auto [state, found] = ctl_->activeUploads()->Get(id);
  ASSERT_TRUE(found);
  // A raised signal tells followers that the progress has ended, and the empty error beside it
  // that it ended well.
  EXPECT_TRUE(state->Progress->C()->Raised());
  EXPECT_FALSE(state->Progress->Progress().Err);
}

TEST_F(UploadService, InitAfterRestartAndDuringHashing) {
  // InitUpload is called on the driver itself, past the service, so that an item exists on disk
  // while the table of active uploads knows nothing of it.
  auto* fs = dynamic_cast<drvFS*>(ctl_->Driver().get());
  ASSERT_NE(fs, nullptr);
  // Opened before a restart whose restore registered no state: the record
  // gives the part size.
  auto opened = fs->InitUpload(kxctx::Context::Background(), "", "", 11 * kMiB);
  ASSERT_TRUE(opened) << opened.error().Text();
  const ResourceID reopened =
      Request(11 * kMiB, "main", uploadStateMetadata{opened->ItemName, opened->UploadID, 11 * kMiB, 6 * kMiB, true,
                                                     false, false});
  auto r = Init(reopened);
  ASSERT_TRUE(r) << r.error().Text();
  // The recorded part size of 6 MiB gives two parts for 11 MiB. The default of 5 MiB would give
  // three, so the count shows which of them was used.
  EXPECT_EQ(r->parts_count(), 2u);
  auto [state, found] = ctl_->activeUploads()->Get(reopened);
  ASSERT_TRUE(found);
  EXPECT_EQ(state->Meta.ItemName, opened->ItemName);
  EXPECT_EQ(state->Meta.ChunkSize, 6 * kMiB);

  // Uploaded, its hash being computed: the item stays as it is.
  const ResourceID hashing = Request(4);
  const std::string item = "uploads/hashing.bin";
  std::filesystem::create_directories(dir_ / "uploads");
  kxfs::testing::WriteFile(dir_ / item, "data");
  auto busy = NewUploadState(hashing.String(), "Uploading", 4);
  // The flags say initialized and uploaded but not finalized, which is the state between the
  // client's Finalize and the end of the hashing.
  busy->Meta = {item, "up-1", 4, 5242880, true, true, false};
  busy->Progress->SetStage("Calculating checksum", 4, 0);
  // Set once the state is complete, so the controller does not see it half filled.
  ctl_->activeUploads()->Set(hashing, busy);
  EXPECT_EQ(Answer(Init(hashing).error()),
            "AlreadyExists Upload.Init: data for upload " + hashing.String() + " was already uploaded");
  EXPECT_EQ(kxfs::testing::ReadFile(dir_ / item), "data");
  EXPECT_FALSE(busy->Progress->C()->Raised()) << "the hashing still reports";
}

// Follows an upload whose request is deleted after its data arrived but before Finalize: the calls
// are refused first, then the item is removed, and at last the state leaves the table.
TEST_F(UploadService, DeletionCancelsAndRemovesTheUnfinishedItem) {
  const ResourceID id = Request(10);
  ASSERT_TRUE(Init(id));
  auto [state, found] = ctl_->activeUploads()->Get(id);
  ASSERT_TRUE(found);
  // Copied now, because the name is needed after the upload has left the table.
  const std::string item = state->Meta.ItemName;
  auto part = Part(id, 1);
  ASSERT_TRUE(part);
  ASSERT_NO_FATAL_FAILURE(Put(*part, "0123456789"));
  ASSERT_TRUE(std::filesystem::exists(dir_ / item));

  // The deletion as the loop hands it over; the core keeps a deleted
  // resource for its subscribers, here the request itself stands in.
  qxapi::Notification note;
  note.ResourceID = id;
  // The handler gets the notification directly, so it needs the type which the controller itself
  // uses for its upload requests.
  note.ResourceType = ctl_->Types().blobUploadRType;
  note.ResourceDeleted = true;
  note.ResourceReady = true;  // a combined notification: the deletion wins
  kxerr::Error herr = ctl_->Handlers().ProcessNotificationFn(kxctx::Context::Background(), note);
  ASSERT_FALSE(herr) << herr.Text();

  // Right after the handler returns the state is still in the table, marked as deleted, so the
  // client learns the reason. Once the state has left, the same call answers NotFound, as the last
  // check shows.
  EXPECT_EQ(Answer(Part(id, 1).error()),
            "Aborted Upload.GetPartURL: upload with id " + id.String() + " was cancelled: resource was deleted");
  EXPECT_EQ(state->Progress->Progress().Err.Text(),
            "upload " + id.String() + " was canceled due to resource deletion");
  // The removal runs apart from the handler, hence the wait of up to two seconds.
  EXPECT_TRUE(kxtesting::WaitUntil("the item's removal", [&] { return !std::filesystem::exists(dir_ / item); },
                                   std::chrono::seconds(2)));
  EXPECT_FALSE(std::filesystem::exists(dir_ / item));
  (void)kxtesting::WaitUntil(  // the answer below says whether the upload is gone
      "the upload to leave the active ones", [&] { return !ctl_->activeUploads()->Get(id).second; },
      std::chrono::seconds(2));
  EXPECT_EQ(Answer(Part(id, 1).error()), "NotFound Upload.GetPartURL: upload with id " + id.String() +
                                             " not found in storage controller: upload was not initialized");
}

// Arguments: the gRPC address, the request's identifier as a decimal number, the HTTP endpoint,
// and the identifier as the service prints it. The forwarded host in the metadata makes the
// service build addresses for the local endpoint, so nothing is rewritten as in Put. 64 MiB in
// parts of 5 MiB make 12 full parts and one of 4 MiB, so 13. A failed assert ends the script with
// a nonzero code, and on success the digest is its sole output.
constexpr const char* kPythonUpload = R"PY(
import hashlib, sys, urllib.request
import grpc
from qxapi.uploadapi import protocol_pb2 as up, protocol_pb2_grpc as up_grpc

addr, rid, endpoint = sys.argv[1], int(sys.argv[2]), sys.argv[3]
size = 64 << 20
data = bytes((i * 7 + (i >> 12)) & 0xff for i in range(1 << 16)) * (size >> 16)
md = (("x-forwarded-host", endpoint),)
u = up_grpc.UploadStub(grpc.insecure_channel(addr))
r = u.Init(up.uploadapi.Init.Request(resource_id=rid), metadata=md)
assert r.parts_count == 13 and list(r.uploaded_parts) == [], r
prev = 0
for n in range(1, r.parts_count + 1):
    p = u.GetPartURL(up.uploadapi.GetPartURL.Request(resource_id=rid, part_number=n, uploaded_part_size=prev),
                     metadata=md)
    assert p.method == "PUT" and p.upload_url.startswith(endpoint), p
    req = urllib.request.Request(p.upload_url, data=data[p.chunk_start:p.chunk_end], method=p.method,
                                 headers={"Content-Type": "application/octet-stream", **{h.Name: h.Value for h in p.headers}})
    with urllib.request.urlopen(req) as resp:
        assert resp.status == 200, resp.status
    prev = p.chunk_end - p.chunk_start
    u.UpdateProgress(up.uploadapi.UpdateProgress.Request(resource_id=rid, bytes_processed=0), metadata=md)
assert p.chunk_end == size
u.Finalize(up.uploadapi.Finalize.Request(resource_id=rid), metadata=md)
# While the item is hashed, or once it is: the upload is over.
try:
    u.Init(up.uploadapi.Init.Request(resource_id=rid), metadata=md)
    raise SystemExit("Init after Finalize succeeded")
except grpc.RpcError as e:
    assert e.code() == grpc.StatusCode.ALREADY_EXISTS, e
    assert e.details() == "Upload.Init: data for upload %s was already uploaded" % sys.argv[4], e.details()
print(hashlib.sha256(data).hexdigest())
)PY";

// Sends the calls through a real gRPC server with a client built from the protocol file, so the
// messages are checked as they travel and not just as C++ objects.
TEST_F(UploadService, PythonClientUploads64MiBInParts) {
  qxapiproto::testing::PythonPeer peer;
  const std::string grpcDir = std::string(ORVANE_SOURCE_DIR) + "/controllers/shared/ctlgrpc";
  ASSERT_NO_FATAL_FAILURE(peer.Setup(true, {"qxapi=" + grpcDir}, {grpcDir + "/uploadapi/protocol.proto"}));
  // The server gets a plain pointer to the service, which the fixture keeps alive through svc_.
  auto server = kxgrpc::NewServer(kxlog::Nop(), kxnet::TCP("127.0.0.1:0"),
                                  {{.GRPC = {ctlgrpc::uploadapi::WithUploadServer(svc_.get())}}});
  ASSERT_FALSE(server->Start());
  auto addr = server->Dialer()->Addr();
  ASSERT_TRUE(addr.has_value());
  const ResourceID id = Request(64 * kMiB);
  auto [rc, out] = peer.Python(kPythonUpload, addr->addr + " " + std::to_string(id.Uint64()) + " " + endpoint_ +
                                                  " " + id.String());
  // The script's output is printed on failure, since it holds the Python error.
  ASSERT_EQ(rc, 0) << out;
  auto blob = WaitBlob(id);
  // Stopped before the blob is asserted, so that a missing blob does not skip the stop.
  server->Stop({});
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->hash_origin, "Content/SHA256");
  // The digest was computed by the client from its own copy of the data. Python's print ends it
  // with a newline, which is added here for the comparison.
  EXPECT_EQ(blob->hash_value.String() + "\n", out);
  EXPECT_EQ(blob->size_bytes.Value(), 64 * kMiB);
  EXPECT_EQ(std::filesystem::file_size(dir_ / blob->path), 64 * kMiB);
}

}  // namespace
}  // namespace orvane::datactl::storagectl
