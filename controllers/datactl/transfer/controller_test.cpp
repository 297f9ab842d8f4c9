// The transfer controller through the framework on the real core: the pair
// check at start, copies end to end, deletion, stop and restart, and the
// progress of copies asked by a gRPC client through the core's route.
#include "controllers/datactl/transfer/controller_impl.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <thread>
#include <unordered_map>

#include "controllers/datactl/shared/mainconfig.h"
#include "controllers/datactl/shared/s3c/client.h"
#include "controllers/datactl/transfer/drivers_test_support.h"
#include "controllers/shared/ctlgrpc/progressapi/progress.h"
#include "controllers/shared/ctltesting/controller_kit.h"
#include "controllers/shared/ctltesting/fast_settings.h"
#include "controllers/shared/ctltesting/stub_s3.h"
#include "qxapi/kinds/blob.h"
#include "qxapi/kinds/blob_copy.h"
#include "qxapi/kinds/state_checks.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/tx_test_support.h"
#include "util/kxfs/kxfs.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxgrpc/proxy.h"
#include "util/kxgrpc/server.h"
#include "util/kxlog/capture.h"
#include "util/kxnet/fault_proxy_testing.h"
#include "util/kxnet/kxnet.h"
#include "util/kxtesting/wait.h"

namespace orvane::datactl::transfer {
namespace {

using kxfs::testing::ReadFile;
using kxfs::testing::TempDir;
using kxfs::testing::WriteFile;
using qxapi::ResourceID;
namespace pb = ctlgrpc::progressapi::pb;

const kxctx::Context kBackground;

// Test content in which moved or lost blocks show. Neighbouring bytes alternate between two
// letters 13 apart, and the pair shifts by one letter every 1000 bytes: index 0 gives 'a', 1 gives
// 'n', 1000 gives 'b', 1001 gives 'o'. The pattern repeats after 26000 bytes. The same n gives the
// same bytes, so a test can compute the expected copy anew.
std::string BlobPattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 13 + i / 1000) % 26);
  return s;
}

// Polls f until it holds or the limit is over. It returns an assertion result, so a caller can put
// it into ASSERT_TRUE and append its own text, such as the copy's error. Steps that need longer
// than 20 seconds pass their own limit.
template <class F>
::testing::AssertionResult Eventually(F&& f, std::chrono::seconds limit = std::chrono::seconds(20)) {
  return kxtesting::WaitUntil("the transfer to get there", std::forward<F>(f), limit);
}

// The fixture plays the parts around the controller: it publishes the main configuration, creates
// and drops requests, and routes gRPC calls as the core would. A test calls Publish, then Run,
// then NewCopy, and polls the copy's fields until the controller has answered.
class TransferControllerTest : public ctltesting::ControllerTest {
 protected:
  void SetUp() override {
    ASSERT_NE(qx_, nullptr);
    // The main configuration resource needs an owning controller, so one is registered here under
    // a name of its own, with the schema of the a-to-b copy. Publish uses its identifier, so this
    // has to succeed before any test body runs.
    auto owner = qx_->ControllerRegister(kBackground, "main-data-test", {},
                                         {kinds::BlobCopyV1Schema("a", "b")});
    ASSERT_TRUE(owner.has_value()) << owner.error().Text();
    owner_ = ResourceID(owner->controller_id);
  }
  void TearDown() override {
    ControllerTest::TearDown();
    // Stops what a test left running; StopAll empties the list, so nothing is stopped twice. The
    // result of Wait is dropped here, while StopAll expects it to carry no error. The temporary
    // directories are members, so they outlive this loop.
    for (auto& c : running_) {
      c->Stop(kxerr::New("test over"));
      (void)c->Wait(kBackground);
    }
  }

  // Has to come before Run, since a controller whose pair is not among the transfers refuses to
  // start. Storage "b" is primary here; a test that needs other modes builds its own
  // configuration.
  void Publish(std::vector<cfg::DirectTransfer> transfers) {
    cfg::MainConfig m;
    m.Storages["a"] = {cfg::StorageMode::Active};
    m.Storages["b"] = {cfg::StorageMode::Primary};
    m.Transfers = std::move(transfers);
    ASSERT_FALSE(shared::CreateMainConfigResource(kBackground, *qx_, owner_, m));
  }

  // The defaults are loaded first, because loading them later could overwrite the values set here.
  // A maxSpeed such as 10000 stretches a copy of 60000 bytes to about six seconds, which gives a
  // test time to act while it runs.
  Config ConfigFor(cfg::StorageConfig src, cfg::StorageConfig dst, uint64_t maxSpeed = 0) {
    Config c;
    c.common.LoadDefaults();
    // With one worker a second request waits for the first, which the stop test needs to have one
    // running and one waiting copy at once.
    c.common.MaxConcurrency = 1;
    c.common.MaxSpeedBytes = maxSpeed;
    ctltesting::UseFastSettings(c.common.Timeouts, c.common.Retry, {.retry_delay = std::chrono::milliseconds(20)});
    c.service.Src = std::move(src);
    c.service.dst = std::move(dst);
    return c;
  }

  // The controller run through the framework: registered, restored, started.
  kx::Result<std::shared_ptr<Controller>> Run(Config c, std::chrono::nanoseconds stall = kStallLimit) {
    // Two objects come out of this: impl, which is returned so that a test can look at tasks and
    // configuration, and the framework's controller around it, which is kept in running_ for the
    // stop.
    auto impl = std::make_shared<Controller>(ctlsdk::ControllerEnv{capture_.first, nullptr, qx_}, std::move(c));
    // Set before Run, because the workers start in there and read the limit without a lock.
    impl->SetStallLimit(stall);
    auto ctl = ctlsdk::NewController(qx_, impl);
    kxerr::Error err = ctl->Run(kBackground);
    if (!err) {
      // Kept only after a successful start, so a refused controller is neither stopped nor waited
      // for later.
      running_.push_back(ctl);
      // What the core does with the API features of a registered controller.
      auto ep = ctl->GRPCEndpoint();
      for (const auto& f : ep.Features) {
        router_->Register(f.ServiceName, f.ResourceType.String(), kxgrpc::DialerEndpoint(ep.Endpoint));
      }
    }
    if (err) return kx::Err(err);
    return impl;
  }
  // Stops and waits for each running controller in turn, and expects a stop to end without an
  // error even when it cancels copies. Clearing the list keeps TearDown from stopping them again,
  // and a test may then call Run for a restart.
  void StopAll() {
    for (auto& c : running_) {
      c->Stop(kxerr::New("stopped by the test"));
      EXPECT_FALSE(c->Wait(kBackground));
    }
    running_.clear();
  }

  // A source blob at path in storage "a" and a copy of it to "b", kept
  // alive by a holder; the copy's identifier. The blob records the size
  // given, else the one the source file has now.
  ResourceID NewCopy(const std::string& path, uint64_t maxSpeed = 0, const std::string& srcStorage = "a",
                     std::optional<uint64_t> recorded = std::nullopt) {
    auto opened = qxapi::OpenTransaction(kBackground, *qx_, "fixture", true);
    EXPECT_TRUE(opened) << opened.error().Text();
    auto [tx, n] = std::move(*opened);
    // Distinct data, or the second copy links to the first one's blob.
    kinds::BlobV1Data data{"Content/SHA256", kxjson::Hex(fmt::format("{:016x}", std::hash<std::string>{}(path)))};
    struct stat st{};
    // A source file that does not exist counts as 0 bytes, so a test can ask for a copy of
    // something it never wrote. A recorded size wins over the file's: 1500 given for a file of
    // 1000 bytes makes a blob that disagrees with its item.
    const uint64_t size =
        recorded.value_or(::stat((a_ / path).c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0);
    auto src = kinds::CreateStorageBlobV1(*tx, srcStorage, false, data,
                                          {path, kxjson::BigUInt<uint64_t>(size), "bin"});
    EXPECT_TRUE(src) << src.error().Text();
    kinds::BlobCopyV1Data settings;
    settings.max_speed_bytes = kxjson::BigUInt<uint64_t>(maxSpeed);
    auto copy = kinds::CreateBlobCopyV1(*tx, "a", "b", qxapi::Reference{src->ID(), {}}, settings);
    EXPECT_TRUE(copy) << copy.error().Text();
    // The holder's field is the reference that DeleteCopy resets to make the request go away.
    const ResourceID holder = tx->CreateRoot({"test/holder", "1"});
    tx->CreateField(holder.FieldID("copy"), qxapi::FieldTypeDynamic);
    tx->SetFieldToResource(holder.FieldID("copy"), copy->ID());
    auto [cerr, msgs] = srv_.Finish(*qx_, *tx);
    EXPECT_FALSE(cerr) << cerr.Text();
    // Identifiers handed out inside the transaction are local to it, so they are turned into
    // persistent ones after Finish. The tests use these in later transactions and in gRPC
    // requests.
    ResourceID id = tx->ToPersistentID(copy->ID()).value_or(ResourceID());
    holders_[id] = tx->ToPersistentID(holder).value_or(ResourceID());
    return id;
  }
  void DeleteCopy(ResourceID id) {
    auto opened = qxapi::OpenTransaction(kBackground, *qx_, "drop", true);
    ASSERT_TRUE(opened) << opened.error().Text();
    auto [tx, n] = std::move(*opened);
    // Clears the holder's reference and leaves the removal of the copy to the core. An identifier
    // that did not come from NewCopy makes at() throw.
    tx->ResetField(holders_.at(id).FieldID("copy"));
    auto [cerr, msgs] = srv_.Finish(*qx_, *tx);
    ASSERT_FALSE(cerr) << cerr.Text();
  }

  // Runs f in a read-only transaction. If it cannot be opened, the test fails and f is not called,
  // so the helpers below return their initial, empty value.
  template <class F>
  void Read(F&& f) {
    auto opened = qxapi::OpenTransaction(kBackground, *qx_, "look", false);
    ASSERT_TRUE(opened) << opened.error().Text();
    auto [tx, n] = std::move(*opened);
    f(*tx);
    tx->Discard();
  }
  // The result field of a copy. Empty stands for not finished as well as for a failed read, so
  // callers poll it and print ErrorOf when the wait runs out.
  ResourceID Incarnation(ResourceID copy) {
    ResourceID v;
    Read([&](qxapi::Tx& tx) {
      if (auto got = tx.GetFieldValue(copy.FieldID("incarnation"))) v = *got;
    });
    return v;
  }
  // The text of the resource's errors, or an empty string while it has none.
  std::string ErrorOf(ResourceID id) {
    std::string text;
    Read([&](qxapi::Tx& tx) {
      auto has = kinds::ResourceHasErrors(true)(tx, id, std::nullopt);
      text = has.result ? has.err.Text() : "";
    });
    return text;
  }
  // The name under which the copy stores its item in the destination, taken from the metadata the
  // controller keeps with the request. It is there while the copy still runs, and empty before the
  // record is written.
  std::string ItemOf(ResourceID copy) {
    std::string item;
    Read([&](qxapi::Tx& tx) {
      if (auto kv = tx.ResourceKeyValueGetIfExists(copy, std::string(kTransferMetadataKey)); kv && *kv) item = **kv;
    });
    // The value is cut out of the JSON as text: the marker, quotes and colon included, is 12
    // characters long, and the name runs to the next quote. This needs JSON without spaces around
    // the colon and a name without escaped quotes.
    auto at = item.find("\"ItemName\":\"");
    if (at == std::string::npos) return "";
    at += 12;
    return item.substr(at, item.find('"', at) - at);
  }

  // The Progress service as a client reaches it: through the core, routed
  // by the copy type.
  std::unique_ptr<pb::Progress::Stub> Progress() {
    auto ch = front_->Dialer()->Channel(grpc::InsecureChannelCredentials(), grpc::ChannelArguments());
    EXPECT_TRUE(ch.has_value());
    return std::make_unique<pb::Progress::Stub>(*ch);
  }
  // gRPC wants metadata keys in lower case, hence "resourcetype" for the router's "resourceType".
  // The value must equal the resource type string that Run registered for the controller's
  // services.
  static void Route(grpc::ClientContext& ctx) { ctx.AddMetadata("resourcetype", "BlobCopy/aTob:1"); }
  // The report is assigned whatever the status, so after a failed call it does not hold values
  // from the call before.
  grpc::Status GetStatus(ResourceID id, pb::ProgressAPI::Report* out) {
    grpc::ClientContext ctx;
    Route(ctx);
    pb::ProgressAPI::GetStatus::Request req;
    req.set_resource_id(id.Uint64());
    pb::ProgressAPI::GetStatus::Response resp;
    grpc::Status st = Progress()->GetStatus(&ctx, req, &resp);
    *out = resp.report();
    return st;
  }
  // Every report of a realtime stream and its status.
  std::pair<std::vector<pb::ProgressAPI::Report>, grpc::Status> Realtime(ResourceID id,
                                                                        std::chrono::milliseconds interval) {
    grpc::ClientContext ctx;
    Route(ctx);
    // Without a deadline a stream that never ends would hang the test; with it, Read returns false
    // and Finish gives the error.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    pb::ProgressAPI::RealtimeStatus::Request req;
    req.set_resource_id(id.Uint64());
    // A negative interval leaves the field out of the request, to test a missing interval apart
    // from a zero one. Otherwise it is split into seconds and nanoseconds: 1500 ms would be 1 s
    // and 500000000 ns.
    if (interval.count() >= 0) {
      req.mutable_update_interval()->set_seconds(interval.count() / 1000);
      req.mutable_update_interval()->set_nanos(static_cast<int32_t>((interval.count() % 1000) * 1000000));
    }
    auto stub = Progress();
    auto reader = stub->RealtimeStatus(&ctx, req);
    std::vector<pb::ProgressAPI::Report> reports;
    pb::ProgressAPI::RealtimeStatus::Response resp;
    while (reader->Read(&resp)) reports.push_back(resp.report());
    // Finish gives the final status and may be called only once Read has returned false, which the
    // loop above ensures.
    return {reports, reader->Finish()};
  }

  // The core's routing of controller calls by the "resourceType" of a
  // call's metadata, on a front of its own that a gRPC client dials.
  kxgrpc::ProxyPtr router_ = kxgrpc::NewProxy("resourceType");
  std::shared_ptr<kxnet::Network> front_ = kxnet::NamedInProc("transfer.front");
  // Built by a member initialiser, so router_ and front_ must stay declared above it. They are
  // also destroyed after it, so the server does not lose them while it exists.
  std::shared_ptr<kxgrpc::Server> front_server_ = [this] {
    auto s = kxgrpc::NewRoutedServer(kxlog::Nop(), front_, router_);
    EXPECT_FALSE(s->Start());
    return s;
  }();
  ResourceID owner_;
  // From a copy's persistent identifier to that of its holder.
  std::unordered_map<ResourceID, ResourceID> holders_;
  std::vector<std::shared_ptr<ctlsdk::Controller>> running_;
  // The roots of the file storages "a" and "b" in the tests that use them.
  TempDir a_, b_;
};

TEST_F(TransferControllerTest, APairMissingFromTheMainConfigurationDoesNotStart) {
  // The published pair is the reverse of the controller's, so this also shows that the direction
  // counts.
  Publish({{"b", "a"}});
  auto impl = Run(ConfigFor(testing::FSStorage("a", a_.Path()), testing::FSStorage("b", b_.Path())));
  ASSERT_FALSE(impl);
  const kxerr::Error err = impl.error();
  EXPECT_NE(err.String().find("transfer from \"a\" to \"b\" is not found in main controller config"),
            std::string::npos)
      << err.String();
  // The refusal is logged once, with the field that marks a record for the command line.
  auto rec = capture_.second->WithMessage("transfer of the controller is not listed in main controller's configuration");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_TRUE(rec[0].Find("__logToCLI"));
}

TEST_F(TransferControllerTest, AnActiveWorkdirManagerDestinationGetsAnHourOfIndexCache) {
  // Built by hand, because Publish makes "b" primary and names no workdir manager, and the case
  // needs an active destination that is the workdir manager.
  cfg::MainConfig m;
  m.Storages["a"] = {cfg::StorageMode::Primary};
  m.Storages["b"] = {cfg::StorageMode::Active};
  m.WorkdirManager = "b";
  m.Transfers = {{"a", "b"}};
  ASSERT_FALSE(shared::CreateMainConfigResource(kBackground, *qx_, owner_, m));
  auto implRun = Run(ConfigFor(testing::FSStorage("a", a_.Path()), testing::FSStorage("b", b_.Path())));
  ASSERT_TRUE(implRun) << implRun.error().String();
  auto impl = *implRun;
  EXPECT_EQ(impl->Cfg().service.dst.IndexCachePeriod, std::chrono::hours(1));
  StopAll();
  auto set = ConfigFor(testing::FSStorage("a", a_.Path()), testing::FSStorage("b", b_.Path()));
  // A period that the configuration sets itself has to survive the start; the hour is filled in
  // only where none was given.
  set.service.dst.IndexCachePeriod = std::chrono::minutes(3);
  auto keptRun = Run(set);
  ASSERT_TRUE(keptRun) << keptRun.error().String();
  auto kept = *keptRun;
  EXPECT_EQ(kept->Cfg().service.dst.IndexCachePeriod, std::chrono::minutes(3));
}

TEST_F(TransferControllerTest, CopiesAndAnswersTheirProgressThroughTheCore) {
  Publish({{"a", "b"}});
  const std::string data = BlobPattern(100000);
  WriteFile(a_ / "blob.bin", data);
  auto implRun = Run(ConfigFor(testing::FSStorage("a", a_.Path()), testing::FSStorage("b", b_.Path())));
  ASSERT_TRUE(implRun) << implRun.error().String();
  auto impl = *implRun;
  ResourceID copy = NewCopy("blob.bin");
  ASSERT_TRUE(Eventually([&] { return !Incarnation(copy).IsEmpty(); })) << ErrorOf(copy);
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 100000 bytes.
  EXPECT_TRUE(ReadFile(b_ / ItemOf(copy)) == data);

  // The task's progress ends once its commit has returned, a moment after
  // the incarnation can be read.
  pb::ProgressAPI::Report r;
  grpc::Status st;
  // The lambda stores the last status and report in st and r, which the checks below then read.
  EXPECT_TRUE(Eventually([&] { return (st = GetStatus(copy, &r)).ok() && r.done(); }));
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(r.progress(), 1.0f);
  EXPECT_EQ(r.bytes_processed(), 100000u);
  EXPECT_EQ(r.bytes_total(), 100000u);
  // An empty name marks an answer from the held task. After the restart below there is no task,
  // and the answer is named "Transfer" and has no byte counts.
  EXPECT_EQ(r.name(), "");

  auto [reports, rst] = Realtime(copy, std::chrono::milliseconds(50));
  ASSERT_TRUE(rst.ok()) << rst.error_message();
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(reports.back().done());

  // Each bad request has to end its stream with the error and without a single report. The -1 case
  // sends no interval at all and gets the same answer as zero.
  struct Case {
    ResourceID id;
    std::chrono::milliseconds interval;
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {ResourceID(0), std::chrono::milliseconds(50), grpc::StatusCode::INVALID_ARGUMENT,
       "wrong transfer ID: resource ID '0x0' can't be equal to zero"},
      {copy, std::chrono::milliseconds(0), grpc::StatusCode::INVALID_ARGUMENT, "update interval must be positive"},
      {copy, std::chrono::milliseconds(-1), grpc::StatusCode::INVALID_ARGUMENT, "update interval must be positive"},
  };
  for (const auto& c : cases) {
    auto [got, cst] = Realtime(c.id, c.interval);
    EXPECT_EQ(cst.error_code(), c.code) << c.message;
    EXPECT_EQ(cst.error_message(), c.message);
    EXPECT_TRUE(got.empty());
  }
  st = GetStatus(ResourceID(0), &r);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "wrong resource ID: resource ID '0x0' can't be equal to zero");

  // After a restart the controller holds no task for the finished copy.
  StopAll();
  auto againRun = Run(ConfigFor(testing::FSStorage("a", a_.Path()), testing::FSStorage("b", b_.Path())));
  ASSERT_TRUE(againRun) << againRun.error().String();
  auto again = *againRun;
  // The request already has its result, so the restart does not queue it, and the progress answers
  // below must come from the resource itself.
  EXPECT_EQ(again->Task(copy), nullptr);
  st = GetStatus(copy, &r);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(r.name(), "Transfer");
  EXPECT_TRUE(r.done());
  EXPECT_EQ(r.progress(), 1.0f);
  EXPECT_EQ(r.bytes_total(), 0u);
  auto [fin, fst] = Realtime(copy, std::chrono::milliseconds(50));
  ASSERT_TRUE(fst.ok()) << fst.error_message();
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(fin[0].name(), "Transfer");
  // A resource that is no finished copy.
  ResourceID other = holders_.at(copy);
  st = GetStatus(other, &r);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND) << st.error_message();
  EXPECT_EQ(st.error_message(), "no progress info for resource \"" + other.String() + "\"");
}

TEST_F(TransferControllerTest, StopDropsWaitingCopiesCancelsRunningOnesAndARestartQueuesThemAgain) {
  Publish({{"a", "b"}});
  WriteFile(a_ / "one.bin", BlobPattern(60000));
  WriteFile(a_ / "two.bin", BlobPattern(60000));
  auto src = testing::FSStorage("a", a_.Path());
  auto dst = testing::FSStorage("b", b_.Path());
  // 60 kB at 10 kB/s: six seconds each, one at a time.
  auto implRun = Run(ConfigFor(src, dst, 10000));
  ASSERT_TRUE(implRun) << implRun.error().String();
  auto impl = *implRun;
  ResourceID one = NewCopy("one.bin");
  ResourceID two = NewCopy("two.bin");
  // Waiting for written bytes proves that the first copy is under way, so the stop meets one
  // running and one waiting copy.
  ASSERT_TRUE(Eventually([&] {
    auto t = impl->Task(one);
    return t && t->Progress->Progress().BytesWritten > 0;
  }));
  // The realtime stream of the running copy rises, then ends with the stop
  // (the controller's server goes with it).
  std::jthread watcher([&, one = one] {
    auto [reports, st] = Realtime(one, std::chrono::milliseconds(100));
    EXPECT_GE(reports.size(), 2u);
    if (reports.size() >= 2) {
      // Compares the first report with the last but one and leaves the final one out. With exactly
      // two reports the first is compared with itself.
      EXPECT_LE(reports.front().bytes_processed(), reports[reports.size() - 2].bytes_processed());
    }
    EXPECT_FALSE(st.ok());
  });
  // Not a wait: the stream runs some ticks before the stop, which it ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto t0 = std::chrono::steady_clock::now();
  StopAll();
  // Well below the six seconds one copy takes, so the stop cannot have waited for the running copy
  // to finish, let alone the waiting one.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  watcher.join();
  // Neither request may have a result after the stop, because a restart queues again just those
  // without one.
  EXPECT_TRUE(Incarnation(one).IsEmpty());
  EXPECT_TRUE(Incarnation(two).IsEmpty());

  auto againRun = Run(ConfigFor(src, dst));
  ASSERT_TRUE(againRun) << againRun.error().String();
  auto again = *againRun;
  ASSERT_TRUE(Eventually([&] { return !Incarnation(one).IsEmpty() && !Incarnation(two).IsEmpty(); }))
      << ErrorOf(one) << ErrorOf(two);
  EXPECT_TRUE(ReadFile(b_ / ItemOf(one)) == BlobPattern(60000));
  EXPECT_TRUE(ReadFile(b_ / ItemOf(two)) == BlobPattern(60000));
}

TEST_F(TransferControllerTest, ADeletedRequestCancelsItsCopyAndTheItemGoes) {
  Publish({{"a", "b"}});
  WriteFile(a_ / "blob.bin", BlobPattern(60000));
  // At 10000 bytes a second the copy needs about six seconds, so the deletion reaches it while it
  // is still writing.
  auto implRun = Run(ConfigFor(testing::FSStorage("a", a_.Path()), testing::FSStorage("b", b_.Path()), 10000));
  ASSERT_TRUE(implRun) << implRun.error().String();
  auto impl = *implRun;
  ResourceID copy = NewCopy("blob.bin");
  ASSERT_TRUE(Eventually([&] {
    auto t = impl->Task(copy);
    return t && t->Progress->Progress().BytesWritten > 0;
  }));
  // Read before the deletion, while the request that holds the record still exists.
  const std::string item = ItemOf(copy);
  ASSERT_FALSE(item.empty());
  DeleteCopy(copy);
  // An error from Exists counts as "still there", so the wait goes on and a failed look is not
  // taken for a removed file.
  ASSERT_TRUE(Eventually([&] { return !kxfs::Exists(b_ / item).value_or(true); }));
  // The task is still held, so its progress tells why it ended.
  pb::ProgressAPI::Report r;
  grpc::Status st = GetStatus(copy, &r);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::ABORTED) << st.error_message();
  EXPECT_NE(st.error_message().find("was deleted"), std::string::npos) << st.error_message();
}

TEST_F(TransferControllerTest, RequestsThatCannotBeServedGetTheirError) {
  Publish({{"a", "b"}});
  // Both controllers start without error; the refusal belongs to the request. One case has a pair
  // of storage types without a driver, the other a source blob in storage "c" while the controller
  // copies from "a".
  struct Case {
    std::string name;
    cfg::StorageConfig src, dst;
    std::string src_storage, want;
  } cases[] = {
      {"S3 to S3", testing::S3Storage("a", "http://127.0.0.1:1"), testing::S3Storage("b", "http://127.0.0.1:1"), "a",
       "transfer mode is not implemented: \"S3\" -> \"S3\""},
      {"another source", testing::FSStorage("a", a_.Path()), testing::FSStorage("b", b_.Path()), "c",
       "source blob"},
  };
  for (const auto& c : cases) {
    auto implRun = Run(ConfigFor(c.src, c.dst));
    ASSERT_TRUE(implRun) << implRun.error().String();
    auto impl = *implRun;
    ResourceID copy = NewCopy("x.bin", 0, c.src_storage);
    ASSERT_TRUE(Eventually([&] { return !ErrorOf(copy).empty(); })) << c.name;
    EXPECT_NE(ErrorOf(copy).find(c.want), std::string::npos) << c.name << ": " << ErrorOf(copy);
    // A refused request leaves no task behind, so nothing is there to cancel or to ask for
    // progress.
    EXPECT_EQ(impl->Task(copy), nullptr) << c.name;
    StopAll();
  }
}

TEST_F(TransferControllerTest, ASourceItemOfAnotherSizeThanItsBlobIsAnsweredAsLostData) {
  Publish({{"a", "b"}});
  WriteFile(a_ / "cut.bin", BlobPattern(1000));
  auto implRun = Run(ConfigFor(testing::FSStorage("a", a_.Path()), testing::FSStorage("b", b_.Path())));
  ASSERT_TRUE(implRun) << implRun.error().String();
  auto impl = *implRun;
  // The blob claims 1500 bytes and the file has 1000. FsSource::init finds the difference before
  // any copying, and the error has to name both sizes.
  ResourceID copy = NewCopy("cut.bin", 0, "a", 1500);
  ASSERT_TRUE(Eventually([&] { return !ErrorOf(copy).empty(); }));
  const std::string err = ErrorOf(copy);
  EXPECT_NE(err.find("DataLoss"), std::string::npos) << err;
  EXPECT_NE(err.find("its item \"cut.bin\" should have 1500 bytes, has 1000 bytes"), std::string::npos) << err;
  EXPECT_TRUE(Incarnation(copy).IsEmpty());
  // The source is there, so its blob is not marked broken.
  std::string sourceError;
  Read([&](qxapi::Tx& tx) { sourceError = tx.GetFieldError(copy.FieldID("source")).Text(); });
  EXPECT_EQ(sourceError, "");
}

TEST_F(TransferControllerTest, AStopEndsAPartThePeerNeverAnswers) {
  Publish({{"a", "b"}});
  ctltesting::StubS3 s3;
  // The stub leaves every part without an answer, so the copy hangs in its request until something
  // ends it.
  s3.OnPart([](int, int) { return ctltesting::StubS3::PartAnswer{0, "", true}; });
  // One byte more than 5 MiB, the least size S3 allows for a part that is not the last.
  WriteFile(a_ / "blob.bin", BlobPattern((5 << 20) + 1));
  auto implRun = Run(ConfigFor(testing::FSStorage("a", a_.Path()), testing::S3Storage("b", s3.Endpoint())),
                         std::chrono::seconds(2));
  ASSERT_TRUE(implRun) << implRun.error().String();
  auto impl = *implRun;
  NewCopy("blob.bin");
  ASSERT_TRUE(Eventually([&] { return s3.Hanging() > 0; }));
  // Beyond the two limits, the bound leaves one second for everything else.
  auto t0 = std::chrono::steady_clock::now();
  StopAll();
  // The stop time (0.3 s) and the stall limit (2 s) bound it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2300 + 1000));
}

// A copy that fails while the store refuses every call, its aborts too, and
// a stop before the store takes them again: the next start aborts the
// multipart upload that the copy left open, by its id, so that an upload
// made under the same name since stays.
TEST_F(TransferControllerTest, AnUploadAFailedCopyCouldNotAbortIsAbortedByTheNextStart) {
  using datactl::shared::s3c::testing::S3TestServer;
  Publish({{"a", "b"}});
  S3TestServer s3;
  ASSERT_EQ(s3.Start(), "");
  ASSERT_EQ(s3.CreateBucket(), "");
  kxnet::testing::FaultProxy proxy(s3.Port());
  ASSERT_NE(proxy.Port(), 0);
  const std::string key = std::string("static:") + S3TestServer::kAccessKey;
  // This client goes straight to the store, so the test can still list and create uploads while
  // the proxy refuses the controller's calls.
  auto direct = datactl::shared::s3c::Client::New(
      "b", {.S3 = testing::S3Storage("b", s3.Endpoint(), 0, 0, key, s3.Bucket()).S3,
            .DefaultTimeout = std::chrono::seconds(30)});
  ASSERT_TRUE(direct) << direct.error().String();
  auto openUploads = [&] {
    auto listed = (*direct)->ListMultipartUploads(kBackground, {});
    EXPECT_TRUE(listed) << listed.error().String();
    return listed ? listed->uploads.size() : size_t{0};
  };
  // Four parts of 5 MiB at 8 MiB/s: the refusals begin while parts go.
  WriteFile(a_ / "blob.bin", BlobPattern(20 << 20));
  auto src = testing::FSStorage("a", a_.Path());
  auto first = Run(ConfigFor(src, testing::S3Storage("b", proxy.Endpoint(), 0, 0, key, s3.Bucket()), 8 << 20));
  ASSERT_TRUE(first) << first.error().String();
  ResourceID copy = NewCopy("blob.bin");
  // The fault may begin only once an upload is open; otherwise the failed copy would leave nothing
  // to abort.
  ASSERT_TRUE(Eventually([&] { return openUploads() > 0; }));
  proxy.Set(kxnet::testing::FaultProxy::Fault::kForbidden);
  ASSERT_TRUE(Eventually([&] { return !ErrorOf(copy).empty(); }));
  // Whether the request still carries the record of the upload it left open. It must be there
  // together with the error, since the next start finds the upload through it.
  auto recorded = [&] {
    bool has = false;
    Read([&](qxapi::Tx& tx) {
      auto kv = tx.ResourceKeyValueGetIfExists(copy, std::string(kLeftUploadKey));
      has = kv && kv->has_value();
    });
    return has;
  };
  EXPECT_TRUE(recorded()) << "the error was written without the upload it left";
  StopAll();
  // Another upload under the same name since, which is not the copy's.
  auto other = (*direct)->CreateMultipartUpload(kBackground, ItemOf(copy));
  ASSERT_TRUE(other) << other.error().String();

  // The store answers again, on a way the first start's removal, still
  // refused, never takes.
  auto second = Run(ConfigFor(src, testing::S3Storage("b", s3.Endpoint(), 0, 0, key, s3.Bucket())));
  ASSERT_TRUE(second) << second.error().String();
  // Two uploads are open before this start, the copy's and the other one, so a count of one means
  // that a single upload was aborted. The identifier check below tells which one remains.
  EXPECT_TRUE(Eventually([&] { return openUploads() == 1; }, std::chrono::seconds(30)))
      << "the upload the failed copy left is still open";
  EXPECT_TRUE(Eventually([&] { return !recorded(); }));
  auto left = (*direct)->ListMultipartUploads(kBackground, {});
  ASSERT_TRUE(left) << left.error().String();
  ASSERT_EQ(left->uploads.size(), 1u);
  EXPECT_EQ(left->uploads[0].upload_id, *other) << "the other upload under the name went too";
  EXPECT_FALSE((*direct)->AbortMultipartUpload(kBackground, ItemOf(copy), *other));
}

TEST_F(TransferControllerTest, CredentialsThatCannotLoadLeaveTheSourceBlobWithoutError) {
  Publish({{"a", "b"}});
  ::unsetenv("ORVANE_TRANSFER_TEST_UNSET_KEY");
  // The key refers to an environment variable that is unset just above. The controller still
  // starts, so the missing credentials show only when a copy is served.
  auto src = testing::S3Storage("a", "http://127.0.0.1:1", 0, 0, "env:ORVANE_TRANSFER_TEST_UNSET_KEY");
  auto implRun = Run(ConfigFor(src, testing::FSStorage("b", b_.Path())));
  ASSERT_TRUE(implRun) << implRun.error().String();
  auto impl = *implRun;
  ResourceID copy = NewCopy("obj");
  ASSERT_TRUE(Eventually([&] { return !ErrorOf(copy).empty(); }));
  EXPECT_NE(ErrorOf(copy).find("failed to check data source after transfer failure"), std::string::npos)
      << ErrorOf(copy);
  // A check that could not be made proves nothing about the source, so the copy gets the error and
  // its source field stays clean.
  std::string sourceError;
  Read([&](qxapi::Tx& tx) { sourceError = tx.GetFieldError(copy.FieldID("source")).Text(); });
  EXPECT_EQ(sourceError, "");
}

}  // namespace
}  // namespace orvane::datactl::transfer
