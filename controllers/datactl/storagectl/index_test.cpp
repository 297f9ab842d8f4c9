// Blob index requests handled by a storage controller that runs through the
// framework on the real core: the archive layout, known content answered at
// once, two requests of the same content at the same time, a request deleted
// while its copy runs, special files a command left, hundreds of slow
// requests at once and a stop among them, and the dispatcher on
// notifications it must not mishandle.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "controllers/datactl/shared/mainconfig.h"
#include "controllers/datactl/shared/schemas.h"
#include "controllers/datactl/storagectl/controller_impl.h"
#include "controllers/datactl/storagectl/hashing.h"
#include "controllers/shared/ctltesting/controller_kit.h"
#include "controllers/shared/ctltesting/fast_settings.h"
#include "qxapi/kinds/blob.h"
#include "qxapi/kinds/blob_requests.h"
#include "qxapi/kinds/state_checks.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/tx_test_support.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxlog/capture.h"
#include "util/kxtesting/wait.h"

namespace orvane::datactl::storagectl {
namespace {

using qxapi::ResourceID;
namespace fs = std::filesystem;

std::string sha256(std::string_view data) {
  auto h = initHashFunction("sha256");
  (void)(*h)->Write(data);
  return (*h)->HexDigest();
}

// The archive name's digits for a request id, computed here on their own.
std::string idDigits(ResourceID id) {
  std::string be;
  for (int i = 7; i >= 0; --i) be += static_cast<char>((id.Uint64() >> (8 * i)) & 0xff);
  return sha256(be);
}

// Threads this process holds now.
int threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& t : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The most threads this process held while it lived.
class PeakThreads {
 public:
  PeakThreads()
      : sampler_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const int now = threads();
            int seen = peak_.load();
            while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  int Peak() const { return peak_.load(); }

 private:
  std::atomic<int> peak_{threads()};
  std::jthread sampler_;
};

template <class F>
::testing::AssertionResult eventually(F f, std::chrono::seconds limit = std::chrono::seconds(20)) {
  return kxtesting::WaitUntil("the indexing to get there", f, limit);
}

class BlobIndexing : public ctltesting::ControllerTest {
 protected:
  void SetUp() override { ASSERT_NE(qx_, nullptr); }
  void Run(cfg::StorageMode mode = cfg::StorageMode::Active) {
    auto owner = qx_->ControllerRegister(kxctx::Context::Background(), "index-test", {},
                                         shared::StorageSchemas("main"));
    ASSERT_TRUE(owner.has_value()) << owner.error().Text();
    cfg::MainConfig main;
    main.Storages["main"] = {mode, cfg::UploadMode::OnDelete, false};
    main.Storages["other"] = {cfg::StorageMode::Primary, cfg::UploadMode::OnDelete, false};
    main.WorkdirManager = "other";
    ASSERT_FALSE(shared::CreateMainConfigResource(kxctx::Context::Background(), *qx_,
                                                  ResourceID(owner->controller_id), main));
    Config c;
    c.common.LoadDefaults();
    ctltesting::UseFastSettings(c.common.Timeouts, c.common.Retry,
                                {.stop = std::chrono::milliseconds(500), .retry_delay = std::chrono::milliseconds(20)});
    c.service.ID = "main";
    c.service.Type = cfg::StorageType::FS;
    c.service.FS.RootPath = dir_.Path();
    // Copies, so that a copy can be caught midway.
    c.service.FS.UseHardlinks.value = "never";
    c.service.LoadDefaults();
    impl_ = std::make_shared<Controller>(ctlsdk::ControllerEnv{capture_.first, nullptr, qx_}, c);
    RunController(impl_);
  }

  void Put(const std::string& rel, std::string_view content) {
    fs::create_directories(fs::path(dir_ / rel).parent_path());
    kxfs::testing::WriteFile(dir_ / rel, content);
  }

  // Requests held by roots of their own, in one transaction (again after a
  // commit conflict); the committed ids of each request and its holder.
  std::vector<std::pair<ResourceID, ResourceID>> Request(const std::vector<kinds::BlobIndexV1Data>& reqs) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      auto opened = qxapi::OpenTransaction(kxctx::Context::Background(), *qx_, "fixture", true);
      EXPECT_TRUE(opened) << opened.error().Text();
      if (!opened) return {};
      auto [tx, n] = std::move(*opened);
      std::vector<std::pair<ResourceID, ResourceID>> local;
      for (const auto& d : reqs) {
        auto r = kinds::CreateBlobIndexV1(*tx, "main", d, ResourceID());
        EXPECT_TRUE(r) << r.error().Text();
        if (!r) return {};
        const ResourceID holder = tx->CreateRoot({"test/holder", "1"});
        auto f = holder.FieldID("request");
        tx->CreateField(f, qxapi::FieldTypeDynamic);
        tx->SetFieldToResource(f, r->ID());
        local.emplace_back(r->ID(), holder);
      }
      auto [cerr, msgs] = srv_.Finish(*qx_, *tx);
      if (kxerr::Is(cerr, qxapi::ErrCommitConflict)) continue;
      EXPECT_FALSE(cerr) << cerr.Text();
      std::vector<std::pair<ResourceID, ResourceID>> out;
      for (auto [r, h] : local)
        out.emplace_back(tx->ToPersistentID(r).value_or(ResourceID()), tx->ToPersistentID(h).value_or(ResourceID()));
      return out;
    }
    ADD_FAILURE() << "conflicts all along";
    return {};
  }

  kinds::BlobIndexV1 Read(ResourceID id) {
    auto tx = qx_->NewTx(kxctx::Context::Background(), {.name = "read"});
    auto req = kinds::GetBlobIndexV1(**tx, id, std::nullopt);
    (*tx)->Discard();
    return req ? req->record : kinds::BlobIndexV1{};
  }
  bool Answered(ResourceID id) { return !Read(id).Incarnation.ID().IsEmpty(); }

  void Remove(ResourceID holder) {
    kxerr::Error err = qxapi::TryTx(kxctx::Context::Background(), *qx_, {}, "remove",
                                    [&](qxapi::Tx& tx, uint64_t, int) {
                                      tx.RemoveResource(holder);
                                      return kxerr::Error();
                                    });
    ASSERT_FALSE(err) << err.Text();
  }

  std::vector<std::string> ArchiveFiles() {
    std::vector<std::string> out;
    if (!fs::exists(dir_ / "archive")) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "archive"))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir_.Path()).string());
    return out;
  }

  kxfs::testing::TempDir dir_;
  std::shared_ptr<Controller> impl_;
};

TEST_F(BlobIndexing, ArchivesByRequestIDAndAnswersKnownContentAtOnce) {
  Run();
  const std::string content = "ACGT reads";
  Put("data/reads.fastq.gz", content);
  kinds::BlobIndexV1Data d;
  d.path = "data/reads.fastq.gz";
  d.archive = true;
  auto ids = Request({d});
  const ResourceID id = ids[0].first;
  ASSERT_TRUE(eventually([&] { return Answered(id); }));
  const kinds::StorageBlobV1 blob = Read(id).Incarnation;

  const std::string digits = idDigits(id);
  const std::string want = "archive/" + digits.substr(0, 3) + "/" + digits.substr(3, 3) + "/" +
                           digits.substr(6, 3) + "/" + digits + ".fastq.gz";
  EXPECT_EQ(blob.path, want);
  EXPECT_EQ(kxfs::testing::ReadFile(dir_ / want), content);
  EXPECT_EQ(blob.hash_origin, "Content/SHA256");
  EXPECT_EQ(blob.hash_value.String(), sha256(content));
  EXPECT_EQ(blob.size_bytes.Value(), content.size());
  EXPECT_EQ(blob.extension, ".fastq.gz");
  EXPECT_TRUE(blob.UploadToPrimary) << "an Active storage's blobs go to the primary storage";
  auto task = impl_->IndexTask(id);
  ASSERT_NE(task, nullptr) << "a finished task stays findable for the cleanup delay";
  EXPECT_EQ(task->Name(), "BlobIndex/main[" + id.String() + "]");
  EXPECT_TRUE(task->Progress()->Progress().Done);
  auto done = impl_->checkIndexDone(kxctx::Context::Background(), id);
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);

  // The same content with its hash given: the blob is found in the
  // notification's transaction, and no task reads anything.
  const size_t indexing = capture_.second->WithMessage("indexing file").size();
  kinds::BlobIndexV1Data known;
  known.path = "elsewhere/none.txt";
  known.hash = kinds::Hash(kinds::HashAlgorithm("sha256"), sha256(content));
  const ResourceID second = Request({known})[0].first;
  ASSERT_TRUE(eventually([&] { return Answered(second); }));
  EXPECT_EQ(Read(second).Incarnation.ID(), blob.ID());
  EXPECT_EQ(impl_->IndexTask(second), nullptr);
  EXPECT_EQ(capture_.second->WithMessage("indexing file").size(), indexing);
  EXPECT_EQ(capture_.second->WithMessage("existing StorageBlob for BlobIndex was found").size(), 1u);

  // Where it lies, without archiving: the blob points at the item itself.
  Put("in/place.txt", "in place");
  kinds::BlobIndexV1Data here;
  here.path = "in/place.txt";
  const ResourceID third = Request({here})[0].first;
  ASSERT_TRUE(eventually([&] { return Answered(third); }));
  EXPECT_EQ(Read(third).Incarnation.path, "in/place.txt");
  EXPECT_EQ(ArchiveFiles().size(), 1u);

  // A missing item is the request's error.
  kinds::BlobIndexV1Data missing;
  missing.path = "no/such.file";
  const ResourceID fourth = Request({missing})[0].first;
  ASSERT_TRUE(eventually([&] {
    auto tx = qx_->NewTx(kxctx::Context::Background(), {.name = "err"});
    auto has = kinds::ResourceHasErrors(false)(**tx, fourth, std::nullopt);
    (*tx)->Discard();
    return has.result;
  })) << "the driver's failure is written to the request";
}

TEST_F(BlobIndexing, TwoRequestsOfOneContentEndWithOneArchivedItem) {
  Run();
  Put("a/one.txt", "same bytes");
  Put("b/two.txt", "same bytes");
  kinds::BlobIndexV1Data a, b;
  a.path = "a/one.txt";
  b.path = "b/two.txt";
  a.archive = b.archive = true;
  auto ids = Request({a, b});
  ASSERT_TRUE(eventually([&] { return Answered(ids[0].first) && Answered(ids[1].first); }));
  EXPECT_EQ(Read(ids[0].first).Incarnation.ID(), Read(ids[1].first).Incarnation.ID());
  const std::string kept = Read(ids[0].first).Incarnation.path;
  ASSERT_TRUE(eventually([&] { return ArchiveFiles().size() == 1; })) << "the later copy is removed";
  EXPECT_EQ(ArchiveFiles()[0], kept);
  // The later one found the earlier's blob (again, when its first attempt
  // lost a commit conflict) and removed its own copy.
  EXPECT_GE(capture_.second
                ->WithMessage("some other file was concurrently indexed to the same hash, indexed file was "
                              "scheduled for removal")
                .size(),
            1u);
}

TEST_F(BlobIndexing, ARequestDeletedMidCopyGetsNoAnswerAndItsCopyGoes) {
  Run();
  Put("big/file.bin", std::string(64 * 1024, 'x'));
  kinds::BlobIndexV1Data d;
  d.path = "big/file.bin";
  d.archive = true;
  d.max_speed_bytes = kxjson::BigUInt<uint64_t>(8 * 1024);  // some seconds
  auto ids = Request({d});
  const ResourceID id = ids[0].first;
  ASSERT_TRUE(eventually([&] { return !ArchiveFiles().empty(); })) << "the copy has begun";
  Remove(ids[0].second);
  ASSERT_TRUE(eventually([&] {
    return !capture_.second->WithMessage("Task was cancelled, indexed file was scheduled for removal").empty();
  }));
  EXPECT_TRUE(eventually([&] { return ArchiveFiles().empty(); }));
  auto task = impl_->IndexTask(id);
  ASSERT_NE(task, nullptr);
  EXPECT_FALSE(task->Wait(kxctx::Context::Background()));
  EXPECT_FALSE(task->Progress()->Progress().Done) << "a cancelled run reports nothing";
  EXPECT_TRUE(capture_.second->WithMessage("item index done").empty());
  EXPECT_TRUE(capture_.second->WithMessage("failed to set index result to BlobIndex resource").empty());
}

TEST_F(BlobIndexing, AnErrorOnTheOutputBecomesTheRequestsError) {
  Run();
  Put("slow/err.bin", std::string(16 * 1024, 'z'));
  kinds::BlobIndexV1Data d;
  d.path = "slow/err.bin";
  d.max_speed_bytes = kxjson::BigUInt<uint64_t>(8 * 1024);
  const ResourceID id = Request({d})[0].first;
  ASSERT_TRUE(eventually([&] { return impl_->IndexTask(id) != nullptr; }));
  // Someone else answers the output with an error while the task reads.
  kxerr::Error err = qxapi::TryTx(kxctx::Context::Background(), *qx_, {}, "fail",
                                  [&](qxapi::Tx& tx, uint64_t, int) {
                                    return tx.SetFieldToErrorMessage(id.FieldID("incarnation"), "disk is gone");
                                  });
  ASSERT_FALSE(err) << err.Text();
  auto errorOf = [&] {
    auto tx = qx_->NewTx(kxctx::Context::Background(), {.name = "err"});
    auto has = kinds::ResourceHasErrors(true)(**tx, id, std::nullopt);
    (*tx)->Discard();
    return has.result ? std::string(has.err.Text()) : std::string();
  };
  EXPECT_TRUE(eventually([&] { return errorOf().find("disk is gone") != std::string::npos; })) << errorOf();
  // The error written to the request is a field error of its own, whose
  // notification is acknowledged without more.
  for (const auto& r : capture_.second->Records())
    if (r.level >= kxlog::Level::kWarn) ADD_FAILURE() << r.message << " " << r.Text("error").value_or("");
  // The task's own result finds the request done and writes nothing.
  EXPECT_FALSE(impl_->IndexTask(id)->Wait(kxctx::Context::Background()));
  EXPECT_FALSE(Answered(id));
  EXPECT_EQ(capture_.second->WithMessage("BlobIndex resource does not need handling from controller").size(), 1u);
}

TEST_F(BlobIndexing, SpecialFilesAreRefusedAtOnceByTheirItemName) {
  Run();
  fs::create_directories(dir_ / "src");
  kxfs::testing::SpecialFiles special(dir_ / "src");
  struct Case {
    std::string path, kind;
    bool archive;
  };
  const std::vector<Case> cases = {{"src/fifo", "named pipe", true}, {"src/fifo", "named pipe", false},
                                   {"src/sock", "socket", true},     {"src/null", "character device", true},
                                   {"src/null", "character device", false}};
  std::vector<kinds::BlobIndexV1Data> reqs;
  for (const auto& c : cases) {
    kinds::BlobIndexV1Data d;
    d.path = c.path;
    d.archive = c.archive;
    reqs.push_back(d);
  }
  auto ids = Request(reqs);
  ASSERT_EQ(ids.size(), cases.size());
  auto errorOf = [&](ResourceID id) {
    auto tx = qx_->NewTx(kxctx::Context::Background(), {.name = "err"});
    auto has = kinds::ResourceHasErrors(true)(**tx, id, std::nullopt);
    (*tx)->Discard();
    return has.result ? std::string(has.err.Text()) : std::string();
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].path + (cases[i].archive ? " archived" : " in place"));
    const std::string want = "\"" + cases[i].path + "\" is a " + cases[i].kind + ", not a regular file";
    EXPECT_TRUE(eventually([&] { return errorOf(ids[i].first).find(want) != std::string::npos; }, std::chrono::seconds(10)))
        << errorOf(ids[i].first);
    EXPECT_EQ(errorOf(ids[i].first).find(dir_.Path()), std::string::npos) << "the server's own paths stay its own";
    EXPECT_FALSE(Answered(ids[i].first)) << "no blob of a special file";
  }
  EXPECT_TRUE(ArchiveFiles().empty());
}

// Requests of slow index runs (a second each), far more than the threads
// that index: what a save of thousands of files asks of the storage. The
// threads the process holds stay within the bound whatever the count, every
// request is answered, and a stop among queued runs cancels them all.
class ManySlowRequests : public BlobIndexing {
 protected:
  static constexpr int kRequests = 400;
  // Beyond the threads that index: the core's and the controller's own,
  // which grow with the work a little (a commit's waiters, the log).
  static constexpr int kSlack = 32;

  // Runs the controller and files the requests, the threads watched from
  // before they were filed.
  // bytesPerSecond paces each run over its 1,000 bytes.
  std::vector<std::pair<ResourceID, ResourceID>> RunAndRequest(uint64_t bytesPerSecond = 1000) {
    Run();
    before_ = threads();
    peak_.emplace();
    return RequestAll(bytesPerSecond);
  }
  // Threads held beyond those before the requests, at the most.
  int Grown() const { return peak_->Peak() - before_; }

  int before_ = 0;
  std::optional<PeakThreads> peak_;

 private:
  std::vector<std::pair<ResourceID, ResourceID>> RequestAll(uint64_t bytesPerSecond) {
    std::vector<kinds::BlobIndexV1Data> reqs;
    for (int i = 0; i < kRequests; ++i) {
      const std::string rel = "many/f" + std::to_string(i);
      // Distinct contents: each request makes a blob of its own.
      Put(rel, std::to_string(i) + std::string(1000 - std::to_string(i).size(), '.'));
      kinds::BlobIndexV1Data d;
      d.path = rel;
      d.archive = true;
      d.max_speed_bytes = kxjson::BigUInt<uint64_t>(bytesPerSecond);
      reqs.push_back(d);
    }
    return Request(reqs);
  }
};

TEST_F(ManySlowRequests, RunOnBoundedThreadsAndEachIsAnswered) {
  auto ids = RunAndRequest();
  ASSERT_EQ(ids.size(), static_cast<size_t>(kRequests));
  ASSERT_TRUE(eventually([&] { return std::all_of(ids.begin(), ids.end(), [&](auto& r) { return Answered(r.first); }); },
                         std::chrono::seconds(120)));
  EXPECT_LE(Grown(), Controller::kIndexThreads + kSlack) << "threads grew with the requests";
  std::set<std::string> paths;
  for (auto [id, holder] : ids) paths.insert(Read(id).Incarnation.path);
  EXPECT_EQ(paths.size(), ids.size()) << "every request has its own archived item";
  EXPECT_EQ(ArchiveFiles().size(), ids.size());
  EXPECT_TRUE(eventually([&] { return threads() <= before_ + kSlack; })) << "idle index threads end";
}

TEST_F(ManySlowRequests, AStopCancelsRunningAndQueuedRunsAlike) {
  // Runs of 100 s each: however slowly the requests are filed (a loaded
  // machine, the sanitizers), the stop finds them running or queued.
  auto ids = RunAndRequest(10);
  ASSERT_EQ(ids.size(), static_cast<size_t>(kRequests));
  ASSERT_TRUE(eventually([&] {
    return std::all_of(ids.begin(), ids.end(), [&](auto& r) { return impl_->IndexTask(r.first) != nullptr; });
  })) << "every request has its task";
  StopController();
  EXPECT_LE(Grown(), Controller::kIndexThreads + kSlack) << "threads grew with the requests, or with the stop";
  // The stop waited for every task, and none of those that had not read
  // their item through wrote a result.
  int answered = 0;
  for (auto [id, holder] : ids) {
    auto task = impl_->IndexTask(id);
    ASSERT_NE(task, nullptr);
    EXPECT_TRUE(task->Done());
    if (Answered(id)) ++answered;
  }
  EXPECT_LT(answered, kRequests / 2) << "the queued runs were cancelled, not carried out";
  EXPECT_GE(capture_.second->WithMessage("Task was cancelled, indexed file was scheduled for removal").size(),
            static_cast<size_t>(kRequests - answered));
  EXPECT_TRUE(eventually([&] { return ArchiveFiles().size() == static_cast<size_t>(answered); }))
      << "the cancelled runs' copies go";
}

TEST_F(BlobIndexing, DispatchOfNotificationsItMustNotMishandle) {
  Run();
  Put("slow/file.bin", std::string(64 * 1024, 'y'));
  kinds::BlobIndexV1Data d;
  d.path = "slow/file.bin";
  d.archive = true;
  d.max_speed_bytes = kxjson::BigUInt<uint64_t>(8 * 1024);
  const ResourceID id = Request({d})[0].first;
  ASSERT_TRUE(eventually([&] { return impl_->IndexTask(id) != nullptr; }));
  auto handle = impl_->Handlers().ProcessNotificationFn;

  // Ready and deleted at once: a deletion, which stops the running task,
  // and the process carries on.
  qxapi::Notification both;
  both.ResourceType = impl_->Types().indexRType;
  both.ResourceID = id;
  both.ResourceReady = both.ResourceDeleted = true;
  EXPECT_FALSE(handle(kxctx::Context::Background(), both));
  EXPECT_FALSE(impl_->IndexTask(id)->Wait(kxctx::Context::Background()));
  EXPECT_EQ(capture_.second->WithMessage("blob index request was deleted").size(), 1u);
  EXPECT_TRUE(capture_.second->WithMessage("new blob index request").size() == 1u)
      << "only the real ready notification was handled as one";
  EXPECT_TRUE(eventually([&] { return ArchiveFiles().empty(); }));
  EXPECT_FALSE(Answered(id));

  // None of the request's events: an error for the loop to retry.
  qxapi::Notification other;
  other.ResourceType = impl_->Types().indexRType;
  other.ResourceID = id;
  other.ResourceCreated = true;
  kxerr::Error err = handle(kxctx::Context::Background(), other);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "unexpected BlobIndex/Storage resource event: " + other.String());

  // A type of no row: acknowledged, and so not delivered again. A
  // subscription of the test's own sees it (made last: the fixture's
  // commits wait for every subscription's events).
  qxapi::NotificationFilter others;
  static_cast<qxapi::ResourceFilter&>(others) = qxapi::ResourceType{"test/other", "1"}.Filter();
  others.ResourceCreated = true;
  auto watcher = qx_->ControllerRegister(kxctx::Context::Background(), "index-test-others", {{"others", others}}, {});
  ASSERT_TRUE(watcher.has_value()) << watcher.error().Text();
  const uint64_t subscription = watcher->subscription_id;
  ASSERT_FALSE(qxapi::TryTx(kxctx::Context::Background(), *qx_, {}, "other", [](qxapi::Tx& tx, uint64_t, int) {
    tx.CreateRoot({"test/other", "1"});
    return kxerr::Error();
  }));
  // The server holds the call until there are some: a short wait that ends
  // with nothing means none are pending.
  auto pending = [&] {
    auto [ctx, cancel] = kxctx::WithTimeout(kxctx::Context::Background(), std::chrono::milliseconds(500));
    auto got = qx_->NotificationsGet(ctx, subscription, 100);
    cancel();
    if (!got) {
      EXPECT_TRUE(kxerr::Is(got.error(), kxctx::DeadlineExceeded)) << got.error().Text();
    }
    return got ? *got : std::vector<qxapi::Notification>{};
  };
  auto seen = pending();
  ASSERT_FALSE(seen.empty());
  for (const auto& h : seen) {
    kxerr::Error uerr = handle(kxctx::Context::Background(), h);
    EXPECT_FALSE(uerr) << uerr.Text();
  }
  EXPECT_TRUE(pending().empty());
}

}  // namespace
}  // namespace orvane::datactl::storagectl
