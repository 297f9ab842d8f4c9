// The storage controller's spine: its types, filters, restore steps and
// routes by storage type, mode and role, its stop, and a run through the
// framework against the real core in-process.
#include "controllers/datactl/storagectl/controller_impl.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>

#include "controllers/datactl/shared/mainconfig.h"
#include "controllers/shared/ctlsdk/group.h"
#include "controllers/shared/ctltesting/fast_settings.h"
#include "qxapi/qxapi/tx_test_support.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxhttp/kxhttp.h"
#include "util/kxlog/capture.h"
#include "util/queue/queue.h"

namespace orvane::datactl::storagectl {
namespace {

// A gate that tasks wait on until the test opens it.
struct Gate {
  // Guards open and entered. One condition variable serves both waits, so each change is followed
  // by notify_all, and each waiter rechecks its own predicate.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  // Announces the arrival before blocking, so WaitEntered can return while the caller is still
  // held here. The wait releases mu, which lets Open and WaitEntered take it.
  void Enter() {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  // entered is a running total that never goes down, so this returns once n calls to Enter have
  // begun, whether or not they have left since.
  void WaitEntered(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered >= n; });
  }
  // Opening is permanent: open is never reset, so a later Enter passes straight through.
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

class GateTask final : public queue::Task {
 public:
  // Both pointers are borrowed and must outlive the task. gate may be null, which makes a task
  // that finishes at once; ran is dereferenced without a check and must be set.
  GateTask(Gate* gate, std::atomic<int>* ran) : gate_(gate), ran_(ran) {}
  queue::TaskFlowControl Execute(queue::RunInfo) override {
    // Counted before the gate, so a task that is still blocked already counts as run.
    ++*ran_;
    if (gate_) gate_->Enter();
    return {};
  }
  std::string Name() const override { return "gate"; }

 private:
  Gate* gate_;
  std::atomic<int>* ran_;
};

// The knobs the tests vary. They are set with designated initializers, which must follow the
// declaration order, so moving a field breaks the cases below.
struct Storage {
  cfg::StorageType type = cfg::StorageType::FS;
  cfg::StorageMode mode = cfg::StorageMode::Active;
  cfg::UploadMode upload = cfg::UploadMode::OnDelete;
  bool workdir_manager = false;
  std::string external_url;
};

class StorageControllerTest : public ::testing::Test {
 protected:
  // Builds a complete configuration for storage "main", including a stand-alone answer to
  // wait_main_config, so that BeforeRegister works without a core.
  Config ConfigFor(const Storage& s) {
    Config c;
    c.common.LoadDefaults();
    // The production retry pause, which the settings checks below read back.
    ctltesting::UseFastSettings(c.common.Timeouts, c.common.Retry, {.retry_delay = std::chrono::milliseconds(100)});
    // A single worker makes queue order observable: while one task is blocked, the next one has to
    // stay queued. The stop test depends on this, and the last test reads the count back.
    c.common.MaxConcurrency = 1;
    c.service.ID = "main";
    c.service.Type = s.type;
    if (s.type == cfg::StorageType::FS) {
      c.service.FS.RootPath = dir_.Path();
      c.service.FS.ExternalURL = s.external_url;
    } else {
      c.service.S3.Service.Endpoint = "http://127.0.0.1:1";
      c.service.S3.Service.BucketName = "bkt";
      c.service.S3.Service.Region = "us-east-1";
      c.service.S3.Service.Key = "static:k";
      c.service.S3.Service.Secret = "static:s";
    }
    c.service.LoadDefaults();
    cfg::MainConfig main;
    // The key must equal service.ID, because BeforeRegister looks the storage up by it and fails
    // when there is no entry.
    main.Storages["main"] = {s.mode, s.upload, false};
    main.Storages["other"] = {cfg::StorageMode::Primary, cfg::UploadMode::OnDelete, false};
    // The manager is named by storage ID. Pointing it at "other" leaves this storage without the
    // working-directory filters.
    main.WorkdirManager = s.workdir_manager ? "main" : "other";
    // Captures main by value, since the callback is called after this function's frame is gone.
    c.wait_main_config = [main](const kxctx::Context&) { return kx::Result<cfg::MainConfig>(main); };
    return c;
  }
  // Returns a controller that has passed BeforeRegister but is not started. A failure is recorded
  // with EXPECT, because ASSERT can't be used in a function that returns a value.
  std::shared_ptr<Controller> Make(const Storage& s, std::shared_ptr<qxapi::Qx> client = nullptr) {
    auto ctl = std::make_shared<Controller>(ctlsdk::ControllerEnv{capture_.first, nullptr, std::move(client)}, ConfigFor(s));
    kxerr::Error err = ctl->BeforeRegister(kxctx::Context::Background());
    EXPECT_FALSE(err) << err.String();
    return ctl;
  }

  // googletest builds a new fixture for each test, so the root directory and the captured log are
  // never shared between tests.
  kxfs::testing::TempDir dir_;
  std::pair<kxlog::Logger, std::shared_ptr<kxlog::Capture>> capture_ = kxlog::NewCaptureLogger();
};

TEST_F(StorageControllerTest, TypesAreNamedAfterTheStorage) {
  auto ctl = Make({});
  EXPECT_EQ(ctl->Type(), "File/Storage/main");
  // A reference into the controller, so ctl has to stay alive while t is used.
  const ResourceTypes& t = ctl->Types();
  EXPECT_EQ(t.indexRType, (qxapi::ResourceType{"BlobIndex/main", "1"}));
  // Both versions of this type share one name and differ only in the version string, so the name
  // alone does not tell them apart.
  EXPECT_EQ(t.wdCreateV1RType, (qxapi::ResourceType{"WorkdirCreate/main", "1"}));
  EXPECT_EQ(t.wdCreateV2RType, (qxapi::ResourceType{"WorkdirCreate/main", "2"}));
  for (const auto& other : {t.ssRequestRType, t.ssAllocationRType, t.wdFillRType, t.wdSaveRType, t.wdRType,
                            t.blobUploadRType, t.blobRType, t.streamWDType, t.lsType}) {
    EXPECT_EQ(other.Version, "1") << other.Name;
    EXPECT_TRUE(other.Name.ends_with("/main")) << other.Name;
  }
  EXPECT_TRUE(ctl->Schemas().empty());
  EXPECT_TRUE(ctl->URLs().empty());
}

TEST_F(StorageControllerTest, FiltersAndRoutesByModeAndRole) {
  const std::vector<std::string> always = {"allocationFreed", "index", "spaceRequested", "upload"};
  const std::vector<std::string> workdirs = {"streamWD", "workdir", "workdirCreateV1", "workdirCreateV2",
                                             "workdirFill", "workdirSave"};
  // Sorted because the names are compared as an exact sequence with the iteration order of
  // Filters(). For example, with({"storage"}) gives allocationFreed, index, spaceRequested,
  // storage, upload.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> all = always;
    all.insert(all.end(), extra.begin(), extra.end());
    std::sort(all.begin(), all.end());
    return all;
  };
  std::vector<std::string> manager = workdirs;
  // The manager case keeps the default Active mode, so it expects the "storage" filter on top of
  // the working-directory ones.
  manager.push_back("storage");
  struct Case {
    const char* name;
    Storage storage;
    std::vector<std::string> filters;
    // routes means that HTTPHandlers() is not empty, limits that Limits() is not null. In the
    // table, routes need a file storage with an external address, while limits follow the file
    // type alone.
    bool routes, limits;
  };
  const Case cases[] = {
      {"passive", {.mode = cfg::StorageMode::Passive}, with({}), false, true},
      {"primary", {.mode = cfg::StorageMode::Primary}, with({}), false, true},
      {"active, upload on delete", {}, with({"storage"}), false, true},
      {"active, upload at once", {.upload = cfg::UploadMode::Immediately}, with({"blob", "storage"}), false, true},
      {"active working-directory manager with an external address",
       {.workdir_manager = true, .external_url = "https://files.example"}, with(manager), true, true},
      {"S3, active", {.type = cfg::StorageType::S3}, with({"storage"}), false, false},
      {"S3 with an external address is no HTTP storage",
       {.type = cfg::StorageType::S3, .external_url = "https://files.example"}, with({"storage"}), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctl = Make(c.storage);
    std::vector<std::string> names;
    for (const auto& [name, f] : ctl->Filters()) names.push_back(name);
    EXPECT_EQ(names, c.filters);
    EXPECT_EQ(ctl->HTTPHandlers().IsEmpty(), !c.routes);
    EXPECT_EQ(ctl->Limits() != nullptr, c.limits);
  }

  // Held by value, as the controller is a temporary that this statement drops. Below, the
  // callbacks are only tested for presence and never called.
  auto active = Make({.upload = cfg::UploadMode::Immediately})->Filters();
  EXPECT_EQ(active["index"].ResourceReady && active["index"].ResourceDeleted && active["index"].FieldGotError,
            true);
  EXPECT_FALSE(active["index"].ResourceCreated);
  EXPECT_TRUE(active["allocationFreed"].ResourceDeleted);
  EXPECT_FALSE(active["allocationFreed"].ResourceReady);
  // This filter matches the bare type name, whereas "storage" below matches the name with the
  // storage ID appended.
  EXPECT_EQ(active["blob"].ResourceType().Name, "Blob");
  EXPECT_TRUE(active["blob"].ResourceCreated);
  EXPECT_EQ(active["storage"].ResourceType().Name, "Blob/main");
}

TEST_F(StorageControllerTest, RestoreStepsInOrder) {
  auto ctl = Make({});
  auto boot = ctl->Bootstrap(42);
  EXPECT_EQ(ctl->BootID(), 42u);
  const auto& t = ctl->Types();
  // Fatal on a mismatch, because the loop indexes five entries.
  ASSERT_EQ(boot.Restore.size(), 5u);
  const qxapi::ResourceType order[] = {t.indexRType, t.blobUploadRType, t.ssAllocationRType, t.ssRequestRType,
                                       t.wdFillRType};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(boot.Restore[i].Type, order[i]) << i;
    EXPECT_TRUE(boot.Restore[i].Process) << i;
    // Only the last step, the working-directory fill, marks the end of the bootstrap and carries a
    // NeedsProcessing condition. A step appended after it would have to take over the mark, and
    // the index here would change.
    EXPECT_EQ(boot.Restore[i].MarkBootstrapped, i == 4) << i;
    EXPECT_EQ(boot.Restore[i].NeedsProcessing.has_value(), i == 4) << i;
  }
  EXPECT_TRUE(boot.Restore[4].NeedsProcessing->RequireReadyForCalculation);
  // The retry_delay that ConfigFor passes in.
  EXPECT_EQ(boot.RetryDelay, std::chrono::milliseconds(100));
  EXPECT_EQ(boot.MaxRetriesForResource, 10);
}

TEST_F(StorageControllerTest, RoutesAnswerOnlyTheirMethod) {
  // The external address is what makes the controller offer routes; without it the mux would be
  // empty.
  auto ctl = Make({.external_url = "https://files.example"});
  std::vector<kxhttp::Route> mux;
  ctlsdk::RegisterControllerHTTP(kxlog::Nop(), mux, {ctl->HTTPHandlers()});
  // Port 0 lets the system pick a free port, so the address is read from Addr() only after Start.
  kxhttp::Server server("http", kxlog::Nop(), {"127.0.0.1:0", mux, {}}, std::chrono::seconds(1));
  ASSERT_FALSE(server.Start());
  httplib::Client client("http://" + server.Addr());
  struct Case {
    const char* method;
    std::string path;
    int status;
  };
  const Case cases[] = {
      {"GET", "/api/storage/main/upload/d/f", 405},
      {"POST", "/api/storage/main/download/d/f", 405},
      {"PUT", "/api/storage/main/download/d/f", 405},
      // The handlers themselves answer the rest: unsigned, refused.
      {"GET", "/api/storage/main/download/d/f", 403},
      {"PUT", "/api/storage/main/upload/d/f", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // Any method other than GET and PUT is sent as POST, so a new method in the table needs its
    // own branch.
    httplib::Result r = std::string(c.method) == "GET"    ? client.Get(c.path)
                        : std::string(c.method) == "PUT"  ? client.Put(c.path, "x", "text/plain")
                                                          : client.Post(c.path, "x", "text/plain");
    // A false result means that no HTTP response arrived at all, and r-> would then have nothing
    // to read.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
  }
  server.Stop({});
  EXPECT_FALSE(server.Wait(kxctx::Context::Background()));
}

TEST_F(StorageControllerTest, StopWaitsForIndexTasksAndDropsQueuedWork) {
  auto ctl = Make({});
  ASSERT_FALSE(ctl->Start());
  // A task that goes on until its own context ends, the stop timeout after
  // the controller's.
  auto task = std::make_shared<taskIndex>("index", ctl->IndexThreads(), ctl->IndexTaskContext(), [](const kxctx::Context& ctx) {
    ctx.Wait();
    // This text comes back from the controller's Wait at the end, which shows that an index task's
    // error is passed on.
    return kxerr::New("index ended by its context");
  });
  ctl->AddIndexTask(qxapi::ResourceID(7), task);
  task->Start();

  // The queued tasks hold pointers to these two locals, so the test must not leave before the
  // final Wait has returned.
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_FALSE(ctl->Queue().AddTask(std::make_shared<GateTask>(&gate, &ran)));
  // Makes sure the only worker is inside the first task. Otherwise Stop could drop that one too,
  // and the count would not be 1.
  gate.WaitEntered(1);
  // With no gate this task would finish at once, so any run of it would raise ran to 2.
  ASSERT_FALSE(ctl->Queue().AddTask(std::make_shared<GateTask>(nullptr, &ran)));

  // The context is ended before it is used, so Wait returns Canceled while the task goes on: a
  // waiter's context limits the wait, not the task.
  auto [ended, end] = kxctx::WithCancel(kxctx::Context::Background());
  end();
  EXPECT_TRUE(kxerr::Is(task->Wait(ended), kxctx::Canceled)) << "a wait under an ended context returns";

  // Returns while the gate is still closed, so Stop only starts the shutdown and Wait is what
  // blocks.
  ctl->Stop(kxerr::New("shutdown"));
  auto [soon, cancel] = kxctx::WithTimeout(kxctx::Context::Background(), std::chrono::milliseconds(50));
  EXPECT_TRUE(kxerr::Is(ctl->Wait(soon), kxctx::DeadlineExceeded)) << "the running task holds the stop";
  gate.Open();
  // The second Wait on the same controller. The one that timed out did not use up the result, and
  // with the gate open this one can finish without a deadline.
  kxerr::Error err = ctl->Wait(kxctx::Context::Background());
  EXPECT_TRUE(task->Done()) << "Wait returned before the index task ended";
  EXPECT_EQ(err.Text(), "index ended by its context");
  EXPECT_EQ(ran.load(), 1) << "the queued task was dropped";
  EXPECT_TRUE(ctl->Start()) << "a stopped controller does not start again";
}

TEST_F(StorageControllerTest, AFinishedIndexTaskStaysFoundForTheCleanupDelay) {
  auto cfg = ConfigFor({});
  // Far longer than the test runs, so the entry can't expire between the removal and the lookup.
  cfg.common.CleanupDelay = std::chrono::minutes(5);
  auto ctl = std::make_shared<Controller>(ctlsdk::ControllerEnv{kxlog::Nop(), nullptr, nullptr}, cfg);
  auto task = std::make_shared<taskIndex>("t", ctl->IndexThreads(), kxctx::Context::Background(),
                                          [](const kxctx::Context&) { return kxerr::Error(); });
  ctl->AddIndexTask(qxapi::ResourceID(3), task);
  ctl->RemoveIndexTask(qxapi::ResourceID(3));
  EXPECT_EQ(ctl->IndexTask(qxapi::ResourceID(3)), task);
}

TEST_F(StorageControllerTest, BeforeRegisterNeedsTheStoragesEntry) {
  auto cfg = ConfigFor({});
  // Changed after ConfigFor has built the main configuration, which knows only "main" and "other",
  // so the lookup misses. Make is avoided because it would count the expected error as a failure.
  cfg.service.ID = "absent";
  auto ctl = std::make_shared<Controller>(ctlsdk::ControllerEnv{capture_.first, nullptr, nullptr}, cfg);
  EXPECT_EQ(ctl->BeforeRegister(kxctx::Context::Background()).Text(),
            "main configuration of data controller was found in Orvane, but it does not contain record "
            "for storage \"absent\"");
  EXPECT_EQ(capture_.second->WithMessage("incorrect Data.Main configuration").size(), 1u);
}

TEST_F(StorageControllerTest, TheConfigurationRecordHidesTheS3Secret) {
  auto cfg = ConfigFor({.type = cfg::StorageType::S3});
  // A distinctive value, since the default one ends in a single letter that ordinary text would
  // contain anyway.
  cfg.service.S3.Service.Secret = "static:very-secret";
  (void)New({capture_.first, nullptr, nullptr}, cfg);
  auto rec = capture_.second->WithMessage("controller configuration");
  ASSERT_EQ(rec.size(), 1u);
  std::string text = rec[0].Text("config").value_or("");
  EXPECT_EQ(text.find("very-secret"), std::string::npos) << text;
  // Guards the check above: an absent "config" field becomes an empty string, which would hide the
  // secret trivially but fails here.
  EXPECT_NE(text.find("http://127.0.0.1:1"), std::string::npos) << text;
}

TEST_F(StorageControllerTest, UploadStateStartsFresh) {
  auto s = NewUploadState("123", "Uploading", 18);
  EXPECT_EQ(s->Meta.UploadID, "123");
  EXPECT_EQ(s->Meta.Size, 18u);
  EXPECT_FALSE(s->Meta.IsInitialized);
  EXPECT_EQ(s->Progress->Progress().StageName, "Uploading");
  EXPECT_EQ(s->Progress->Progress().TotalSize, 18);
  EXPECT_FALSE(s->ctx.Done());
  // Ends the state's own context, which was still live on the line before.
  s->cancel();
  EXPECT_TRUE(s->ctx.Done());

  // Filled by position, so the order of the fields matters. The two strings and the two numbers
  // differ, so a swap in the round trip would show.
  uploadStateMetadata m{"a/b", "u", 10, 5, true, false, false};
  auto back = uploadStateMetadata::UnmarshalJSON(m.MarshalJSON());
  ASSERT_TRUE(back) << back.error().String();
  EXPECT_EQ(*back, m);
  // An empty object gives all defaults. The fallback is the non-default m, so a parse error can't
  // pass for a default result.
  EXPECT_EQ(uploadStateMetadata::UnmarshalJSON("{}").value_or(m), uploadStateMetadata{});
}

// Through the framework: registration with the filters, the restore pass
// with the five steps, the start-up report, and the stop.
TEST_F(StorageControllerTest, RunsOnTheCore) {
  qxapi::testing::RealServer srv(qxapi::testing::Networks()[1]);
  std::shared_ptr<qxapi::Qx> qx = srv.Client();
  ASSERT_NE(qx, nullptr);
  // The configuration as the main data manager publishes it.
  Config cfg = ConfigFor({.workdir_manager = true});
  // Taken from the callback before it is cleared. With the callback gone, the controller has to
  // get its configuration from the resource created below, and the MainCfg() check compares it
  // with this value.
  auto main = cfg.wait_main_config(kxctx::Context::Background());
  cfg.wait_main_config = nullptr;
  // A second controller is registered just to supply the ID under which the configuration resource
  // is created.
  auto owner = qx->ControllerRegister(kxctx::Context::Background(), "main-data-test", {}, {});
  ASSERT_TRUE(owner.has_value()) << owner.error().Text();
  // Published before Run, so that it is there when the controller looks for it.
  ASSERT_FALSE(shared::CreateMainConfigResource(kxctx::Context::Background(), *qx,
                                                qxapi::ResourceID(owner->controller_id), *main));
  // Kept next to the framework wrapper, so that the test can inspect the implementation while the
  // wrapper drives it.
  auto impl = std::make_shared<Controller>(ctlsdk::ControllerEnv{capture_.first, nullptr, qx}, cfg);
  auto ctl = ctlsdk::NewController(qx, impl);
  ASSERT_FALSE(ctl->Run(kxctx::Context::Background()));
  EXPECT_NE(impl->Info().SubscriptionID, 0u);
  EXPECT_EQ(impl->Driver() != nullptr, true);
  EXPECT_EQ(impl->MainCfg(), *main);
  // Present because this storage is the working-directory manager here.
  EXPECT_EQ(impl->Filters().count("workdirFill"), 1u);
  auto report = capture_.second->WithMessage("Storage Controller info");
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].Text("StorageID"), "main");
  EXPECT_EQ(report[0].Text("FS.RootPath"), dir_.Path());
  EXPECT_EQ(impl->Queue().WorkerCount(), 1);
  qxapi::NotificationsLoopConfig loop = impl->Handlers();
  EXPECT_EQ(loop.SubscriptionID, impl->Info().SubscriptionID);
  EXPECT_EQ(loop.GracefulShutdownTimeout, std::chrono::milliseconds(300));
  EXPECT_EQ(loop.RetryDelay, std::chrono::milliseconds(100));
  EXPECT_EQ(loop.MaxRetriesPerNotification, 10);
  EXPECT_TRUE(loop.ProcessNotificationFn);
  ctl->Stop(kxerr::New("test over"));
  // An orderly stop gives no error, even though Stop was given a reason.
  EXPECT_FALSE(ctl->Wait(kxctx::Context::Background()));
}

}  // namespace
}  // namespace orvane::datactl::storagectl
