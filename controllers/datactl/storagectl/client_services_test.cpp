// The Progress, LS and Download services of a file-system storage against
// the real core over a real gRPC server and client: what GRPC() serves and
// routes, the reports of running and finished operations, listing of a
// passive storage and download addresses, each on its failures.
#include "controllers/datactl/storagectl/client_services.h"

#include <gtest/gtest.h>

#include "controllers/datactl/storagectl/services_test_support.h"
#include "controllers/datactl/storagectl/streaming.h"
#include "qxapi/kinds/blob_requests.h"

namespace orvane::datactl::storagectl {
namespace {

using namespace std::chrono_literals;
using qxapi::ResourceID;
using testing::answer;

std::string Quoted(ResourceID id) { return "\"" + id.String() + "\""; }

// Flattens a report to one line: 250 of 1000 bytes gives 0.25 250/1000 done=false name="". The
// {:?} format puts the name in quotes, so an empty one stays visible.
std::string Show(const cpb::ProgressAPI::Report& r) {
  return fmt::format("{} {}/{} done={} name={:?}", r.progress(), r.bytes_processed(), r.bytes_total(), r.done(),
                     r.name());
}

// Fixture with clients for three of the services. The call helpers turn the outcome, a reply or a
// failed status, into text, so that one string comparison checks either.
class Services : public testing::ServiceFixture {
 protected:
  void SetUp() override {
    // A fatal failure inside the base SetUp would only leave that function; the macro ends this
    // one too, before stubs are made on a channel_ that may not be set.
    ASSERT_NO_FATAL_FAILURE(ServiceFixture::SetUp());
    progress_ = cpb::Progress::NewStub(channel_);
    ls_ = cpb::LS::NewStub(channel_);
    download_ = cpb::Download::NewStub(channel_);
  }
  std::string GetStatus(ResourceID id) {
    grpc::ClientContext ctx;
    cpb::ProgressAPI::GetStatus::Request q;
    q.set_resource_id(id.Uint64());
    cpb::ProgressAPI::GetStatus::Response r;
    grpc::Status st = progress_->GetStatus(&ctx, q, &r);
    return st.ok() ? Show(r.report()) : answer(st);
  }
  // Every report of the call, then its status.
  std::vector<std::string> Realtime(ResourceID id, std::chrono::milliseconds interval) {
    grpc::ClientContext ctx;
    // Bounds the reading loop: a stream that the server never ends closes with a deadline status
    // instead of hanging the test.
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    cpb::ProgressAPI::RealtimeStatus::Request q;
    q.set_resource_id(id.Uint64());
    q.mutable_update_interval()->set_nanos(static_cast<int32_t>(interval.count() * 1'000'000));
    auto reader = progress_->RealtimeStatus(&ctx, q);
    std::vector<std::string> got;
    cpb::ProgressAPI::RealtimeStatus::Response r;
    while (reader->Read(&r)) got.push_back(Show(r.report()));
    // The status follows the last report, so back() is the status and the element before it, if
    // there is one, the final report.
    got.push_back(answer(reader->Finish()));
    return got;
  }
  std::string List(ResourceID id, const std::string& location) {
    grpc::ClientContext ctx;
    cpb::LsAPI::List::Request q;
    q.set_resource_id(id.Uint64());
    q.set_location(location);
    cpb::LsAPI::List::Response r;
    grpc::Status st = ls_->List(&ctx, q, &r);
    if (!st.ok()) return answer(st);
    std::string out = "delimiter " + r.delimiter();
    for (const auto& i : r.items())
      out += fmt::format("; {} {} dir={} {} in {}", i.name(), i.size(), i.is_dir(), i.full_name(), i.directory());
    return out;
  }
  std::string DownloadURL(ResourceID id, std::vector<std::pair<std::string, std::string>> md = {}) {
    grpc::ClientContext ctx;
    for (const auto& [k, v] : md) ctx.AddMetadata(k, v);
    cpb::DownloadAPI::GetDownloadURL::Request q;
    q.set_resource_id(id.Uint64());
    cpb::DownloadAPI::GetDownloadURL::Response r;
    grpc::Status st = download_->GetDownloadURL(&ctx, q, &r);
    if (!st.ok()) return answer(st);
    std::string out = r.download_url();
    for (const auto& h : r.headers()) out += " " + h.name() + "=" + h.value();
    return out;
  }
  // An upload request of this storage, its "blob" set when done.
  ResourceID UploadRequest(bool done) {
    const ResourceID id = Make([&](qxapi::Tx& tx) {
      kinds::BlobUploadV1Data d;
      // Distinct sizes: equal requests would be one.
      d.size_bytes = kxjson::BigUInt<uint64_t>(static_cast<uint64_t>(++n_));
      auto r = kinds::CreateStorageBlobUploadV1(tx, "main", d);
      EXPECT_TRUE(r) << r.error().Text();
      return std::vector<ResourceID>{r->id};
    })[0];
    // Outputs are written once the request is original, after its commit.
    if (done) {
      Make([&](qxapi::Tx& tx) {
        auto blob = kinds::CreateStorageBlobV1(tx, "main", false, {"Content/SHA256", kxjson::Hex("ab")},
                                               {"u/x", kxjson::BigUInt<uint64_t>(3), ""});
        EXPECT_TRUE(blob) << blob.error().Text();
        // This output, set and locked, is what lets the Progress service report the request as
        // finished when it has no running state.
        tx.SetFieldToResource(id.FieldID("blob"), blob->ID());
        tx.LockOutputs(id);
        return std::vector<ResourceID>{};
      });
    }
    return id;
  }
  // Registers an upload state under id although no data moves: the test drives its Progress by
  // hand. The registry keeps the state, so a caller may drop the returned pointer.
  std::shared_ptr<uploadState> Running(ResourceID id, uint64_t size) {
    auto state = NewUploadState(id.String(), "Uploading", size);
    ctl_->activeUploads()->Set(id, state);
    return state;
  }

  std::unique_ptr<cpb::Progress::Stub> progress_;
  std::unique_ptr<cpb::LS::Stub> ls_;
  std::unique_ptr<cpb::Download::Stub> download_;
};

// Both lists are compared in order as well as in content. Progress and Streaming are routed for
// two resource types each, which makes seven features out of five services.
TEST_F(Services, GRPCServesFiveServicesAndRoutesSevenFeatures) {
  std::vector<std::string> services, features;
  for (const auto& s : grpc_.Services) services.push_back(s.Desc);
  for (const auto& f : grpc_.Features)
    features.push_back(f.ServiceName + " " + f.ResourceType.String() + " [" + f.ControllerType + "]");
  const std::string p = "Velmorin.Controller.Shared.";
  EXPECT_EQ(services, (std::vector<std::string>{p + "Progress", p + "Download", p + "Upload", p + "Streaming", p + "LS"}));
  EXPECT_EQ(features, (std::vector<std::string>{
                          p + "Progress BlobIndex/main:1 []", p + "Progress BlobUpload/main:1 []",
                          p + "Download Blob/main:1 []", p + "Upload BlobUpload/main:1 []",
                          p + "Streaming Blob/main:1 []", p + "Streaming StreamWorkdir/main:1 []",
                          p + "LS LS/main:1 []"}));
}

TEST_F(Services, ProgressOfRunningAndFinishedOperations) {
  const ResourceID running = UploadRequest(false), empty = UploadRequest(false), failed = UploadRequest(false);
  const ResourceID finished = UploadRequest(true), unknown = UploadRequest(false);
  Running(running, 1000)->Progress->SetBytesWritten(250);
  // With a total of 0 there is no fraction to compute: the checks below expect 0 while the
  // operation runs and 1 once Done was called without an error.
  auto nothing = Running(empty, 0);
  Running(failed, 10)->Progress->Done(kxerr::New("disk full"));
  EXPECT_EQ(GetStatus(running), "0.25 250/1000 done=false name=\"\"");
  EXPECT_EQ(GetStatus(empty), "0 0/0 done=false name=\"\"");
  nothing->Progress->Done({});
  EXPECT_EQ(GetStatus(empty), "1 0/0 done=true name=\"\"");
  EXPECT_EQ(GetStatus(failed), "Aborted disk full");
  // An index task is looked up first, under the same id.
  auto progress = kxio::NewProgressWriter(400, 100);
  // The report comes from the writer, created with 400 bytes in all and 100 done, hence the 0.25.
  // The id belongs to an upload request without a running state, so only the index lookup can give
  // this answer.
  ctl_->AddIndexTask(unknown, std::make_shared<taskIndex>("index", ctl_->IndexThreads(), kxctx::Context::Background(),
                                                          [](kxerr::Error) {}, progress,
                                                          [](const kxctx::Context&) { return kxerr::Error(); }));
  EXPECT_EQ(GetStatus(unknown), "0.25 100/400 done=false name=\"\"");
  ctl_->RemoveIndexTask(unknown);
  // Polled, since the removed task may still answer for a moment.
  EXPECT_TRUE(testing::eventually([&] { return GetStatus(unknown).starts_with("NotFound"); }));
  EXPECT_EQ(GetStatus(finished), "1 0/0 done=true name=\"Transfer\"");
  EXPECT_EQ(GetStatus(unknown), "NotFound no progress info for resource " + Quoted(unknown));
  EXPECT_EQ(GetStatus(ResourceID()), "InvalidArgument wrong progress ID: resource ID '0x0' can't be equal to zero");
  // Once the owner lets go of a failed operation, the resource decides.
  ctl_->activeUploads()->Del(failed);
  EXPECT_TRUE(testing::eventually([&] { return GetStatus(failed).starts_with("NotFound"); })) << GetStatus(failed);

  EXPECT_EQ(Realtime(finished, 100ms), (std::vector<std::string>{"1 0/0 done=true name=\"Transfer\"", "OK"}));
  EXPECT_EQ(Realtime(unknown, 100ms),
            (std::vector<std::string>{"NotFound no progress info for resource " + Quoted(unknown)}));
  // The interval is refused although the operation is running, so a valid id does not get a zero
  // interval through.
  EXPECT_EQ(Realtime(running, 0ms),
            (std::vector<std::string>{"InvalidArgument update_interval must be a positive duration"}));
}

TEST_F(Services, RealtimeProgressReportsOnEveryTickAndEndsWithTheOperation) {
  const ResourceID id = UploadRequest(false), broken = UploadRequest(false);
  auto state = Running(id, 100);
  // The operation's pace, not a wait: the ticks fall between its steps.
  std::jthread op([&] {
    // Writes 25, 50 and 75 bytes at about 300, 600 and 900 ms, then 100 bytes and the end at about
    // 1050 ms, shortly after the fifth tick.
    for (int i = 1; i <= 3; ++i) {
      std::this_thread::sleep_for(300ms);
      state->Progress->SetBytesWritten(i * 25);
    }
    std::this_thread::sleep_for(150ms);
    state->Progress->SetBytesWritten(100);
    state->Progress->Done({});
  });
  auto got = Realtime(id, 200ms);
  op.join();
  // Ticks at about 200, 400, 600, 800 and 1000 ms, then the final report.
  ASSERT_GE(got.size(), 5u);
  // The count includes the closing status: five ticks, the final report and the status make 7. The
  // bounds of 5 and 8 leave room for uneven timing, and the lower one keeps size() - 2 in range.
  EXPECT_LE(got.size(), 8u);
  EXPECT_EQ(got[got.size() - 2], "1 100/100 done=true name=\"\"");
  EXPECT_EQ(got.back(), "OK");
  auto bad = Running(broken, 100);
  // Declared after bad, which the thread uses by reference, so that it is destroyed, and thereby
  // joined, first.
  std::jthread fail([&] {
    // Not a wait: the operation fails while its progress is being sent.
    std::this_thread::sleep_for(100ms);
    bad->Progress->Done(kxerr::New("source went away"));
  });
  // The failure comes at about 100 ms, well inside the first interval. Only the closing status is
  // compared, so reports sent before it do not matter.
  EXPECT_EQ(Realtime(broken, 1000ms).back(), "Aborted source went away");
}

TEST_F(Services, ListingOfAPassiveStorage) {
  Write("d/a.txt", "abc");
  // Makes sub a directory that is not empty. The expected listing of d lacks b, which shows that
  // listing goes one level deep.
  Write("d/sub/b", "");
  // Listing goes by location here; the id only has to be other than zero, so that of an upload
  // request serves.
  const ResourceID any(ResourceID(UploadRequest(false)));
  struct Case {
    std::string location, want;
  };
  const std::vector<Case> cases = {
      {"d", "delimiter /; a.txt 3 dir=false d/a.txt in d/; sub 0 dir=true d/sub in d/"},
      {"d/a.txt", "delimiter /; a.txt 3 dir=false d/a.txt in d/"},
      {"nope", "NotFound cannot list \"nope\" in storage \"main\": fs.List(): \"nope\" not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    std::string got = List(any, c.location);
    // The size of a directory is the file system's.
    if (auto at = got.find("sub "); at != std::string::npos) got.replace(at, got.find(' ', at + 4) - at, "sub 0");
    // By now a text such as "sub 4096 dir=true" has become "sub 0 dir=true"; answers without that
    // directory are compared as received.
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(List(ResourceID(), "d"), "InvalidArgument wrong resource ID: resource ID '0x0' can't be equal to zero");
}

class ActiveServices : public Services {
 protected:
  void Adjust(Config& c, cfg::MainConfig& m) override {
    // Active mode forbids listing, and the flag set to false forbids downloads. The address and
    // remote access are set all the same, so a refused download must come from this main
    // configuration and not from the storage's own settings.
    m.Storages["main"] = {cfg::StorageMode::Active, cfg::UploadMode::OnDelete, false};
    c.service.FS.ExternalURL = "http://files.example";
    c.service.FS.AllowRemoteAccess = true;
  }
};

TEST_F(ActiveServices, NeitherListingNorDownloadsWhereTheConfigurationForbidsThem) {
  // The resource id is checked before the mode, and after the flag.
  EXPECT_EQ(List(ResourceID(), "d"), "InvalidArgument wrong resource ID: resource ID '0x0' can't be equal to zero");
  const ResourceID any = UploadRequest(false);
  // "nope" does not exist, yet PermissionDenied is expected and not NotFound: the mode is checked
  // before the location is looked up.
  EXPECT_EQ(List(any, "nope"),
            "PermissionDenied listing is not available for storage \"main\" (storage is not passive)");
  // The zero id draws PermissionDenied here, not InvalidArgument, which shows that the flag is
  // checked first.
  EXPECT_EQ(DownloadURL(ResourceID()),
            "PermissionDenied storage \"main\" is not downloadable (forbidden by main module configuration)");
}

class DownloadableServices : public Services {
 protected:
  void Adjust(Config& c, cfg::MainConfig&) override {
    c.service.FS.ExternalURL = "http://files.example";
    c.service.FS.AllowRemoteAccess = true;
  }
};

TEST_F(DownloadableServices, DownloadAddressesAndTheirFailures) {
  const ResourceID blob = Blob("items/x.bin", "xyz");
  const ResourceID other = Blob("items/y.bin", "y", "other");
  const ResourceID request = UploadRequest(false);
  // Items that a crash or someone else changed under their blobs.
  const ResourceID cut = Blob("items/cut.bin", "abcdef");
  // Written after the blob was recorded with 6 bytes, so record and file disagree, 6 against 0.
  // For the grown item it is 2 against 4: extra bytes count as lost data just as missing ones do.
  Write("items/cut.bin", "");
  const ResourceID grown = Blob("items/grown.bin", "ab");
  Write("items/grown.bin", "abcd");
  const ResourceID gone = Blob("items/gone.bin", "ab");
  ASSERT_TRUE(std::filesystem::remove(root_ + "/items/gone.bin"));
  struct Case {
    std::string name;
    ResourceID id;
    std::vector<std::pair<std::string, std::string>> md;
    std::string prefix;
  };
  // Ends at the question mark, since the query after it is not compared; this is one reason why
  // the cases hold a prefix and not the full answer.
  const std::string path = "/api/storage/main/download/items/x.bin?";
  // With no metadata the address starts with ExternalURL; x-forwarded-host replaces it, and host
  // is preferred when both are sent. The missing id lies 100000 above an existing one, far from
  // the few resources made here.
  const std::vector<Case> cases = {
      {"the storage's own address", blob, {}, "http://files.example" + path},
      {"a forwarded host", blob, {{"x-forwarded-host", "http://fwd.example"}}, "http://fwd.example" + path},
      {"host wins", blob, {{"x-forwarded-host", "http://fwd.example"}, {"host", "http://host.example"}},
       "http://host.example" + path},
      {"zero id", ResourceID(), {}, "InvalidArgument wrong resource ID: resource ID '0x0' can't be equal to zero"},
      {"another storage's blob", other, {}, "InvalidArgument blob " + Quoted(other) + " is not from storage \"main\""},
      {"missing", ResourceID(blob.Uint64() + 100000), {},
       "NotFound resource " + Quoted(ResourceID(blob.Uint64() + 100000)) + " does not exist in Platform"},
      {"not a blob", request, {}, "Internal "},
      {"an item cut short is data lost", cut, {},
       "DataLoss blob " + Quoted(cut) + " of storage \"main\": its item \"items/cut.bin\" should have 6 bytes, has 0 bytes"},
      {"a grown item is data lost", grown, {},
       "DataLoss blob " + Quoted(grown) + " of storage \"main\": its item \"items/grown.bin\" should have 2 bytes, has 4 bytes"},
      {"a missing item is data lost", gone, {},
       "DataLoss blob " + Quoted(gone) + " of storage \"main\": its item \"items/gone.bin\" should have 2 bytes, has "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = DownloadURL(c.id, c.md);
    EXPECT_TRUE(got.starts_with(c.prefix)) << got;
  }
}

}  // namespace
}  // namespace orvane::datactl::storagectl
