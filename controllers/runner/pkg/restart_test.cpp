// The runner group stopped and started again over a core that runs as a
// process of its own: what was under way is picked up at the next start,
// once, and what clients wrote meanwhile cannot stop the runners.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "controllers/runner/drivers/google_batch/driver.h"
#include "controllers/runner/drivers/google_batch/standin_testing.h"
#include "controllers/runner/execctl/runcmd_testing.h"
#include "controllers/runner/pkg/group.h"
#include "controllers/shared/ctltesting/print_log.h"
#include "platform/core/testserver/server_process.h"
#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/compute.h"
#include "qxapi/kinds/runcmd.h"
#include "qxapi/kinds/workdir.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxlog/capture.h"
#include "util/tracing/tracing.h"

namespace orvane::runner::pkg {
namespace {

using namespace std::chrono_literals;
using qxapi::ResourceID;
namespace fs = std::filesystem;

using kxfs::testing::ReadFile;


class RunnerRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Path();
    storage_ = root_ + "/storage";
    packages_ = root_ + "/packages";
    fs::create_directories(storage_);
    fs::create_directories(packages_);
    standin_ = std::make_unique<runner::drivers::google_batch::testing::StandIn>(root_ + "/state");
    standin_->Knobs({{"record_argv", true}});
    ASSERT_FALSE(core_.Address().empty());
    client_ = Connect("restart-test-client");
    runner_qx_ = Connect("runner");
    ASSERT_NE(client_, nullptr);
    // The core has no schema of the working directory of its own.
    auto reg = client_->ControllerRegister(kxctx::Context::Background(), "restart-test-client", {},
                                           {*kinds::WorkdirV1Schema});
    ASSERT_TRUE(reg.has_value()) << reg.error().Text();
  }
  void TearDown() override {
    if (HasFailure()) ctltesting::PrintLog(*capture_.second);
    StopGroup();
    standin_.reset();
  }

  std::shared_ptr<qxapi::Qx> Connect(const std::string& name) {
    qxapi::Config cfg;
    cfg.Tracer = tracing::NewNop();
    cfg.ClientName = name;
    cfg.Endpoint = core_.Address();
    auto qx = qxapi::Connect(kxlog::Nop(), cfg);
    EXPECT_TRUE(qx.has_value()) << qx.error().Text();
    return qx ? std::shared_ptr<qxapi::Qx>(std::move(*qx)) : nullptr;
  }

  cfg::Config MakeConfig() {
    cfg::Config c;
    c.common = execctl::testing::FastCommon();
    c.service.WDStorageRoot = storage_;
    c.service.PackagesRoot = packages_;
    c.service.LocalRunner.LogDir = "logs";
    c.service.LocalRunner.Resources.CPU = 2;
    c.service.LocalRunner.Resources.RAM = kxjson::SizeUnit(int64_t(1) << 30);
    c.service.LocalRunner.Environments.local.CommandEnv =
        std::vector<std::string>{"PATH=/usr/bin:/bin"};
    cfg::BatchConfig b;
    b.Type = "google-batch";
    b.CommandEnv = {"PATH=/usr/bin:/bin"};
    b.google.ProjectID = "test-project";
    b.google.Region = "us-central1";
    b.google.Storage.Type = "nfs";
    b.google.Storage.Addr = "10.0.0.2";
    b.google.Storage.Path = "/share";
    b.google.Storage.Mount = root_;
    b.google.JobListPollInterval = 200ms;
    c.service.BatchRunner = b;
    c.service.LoadDefaults(2, int64_t(1) << 30);
    return c;
  }

  void StartGroup() {
    auto g = NewController({capture_.first, nullptr, runner_qx_, nullptr}, MakeConfig());
    ASSERT_TRUE(g) << g.error().Text();
    group_ = std::dynamic_pointer_cast<ctlsdk::ControllerGroup>(g->Service);
    ASSERT_NE(group_, nullptr);
    ASSERT_FALSE(group_->Run(kxctx::Context::Background()));
  }
  void StopGroup() {
    if (!group_) return;
    group_->Stop(kxerr::New("server stopping"));
    EXPECT_FALSE(group_->Wait(kxctx::Context::Background()));
    group_.reset();
  }

  // Written again after a conflict, as a client does.
  void Write(const std::string& name, const std::function<kxerr::Error(qxapi::Tx&)>& fn) {
    kxerr::Error err = execctl::testing::WriteRetried(*client_, name, fn);
    ASSERT_FALSE(err) << err.Text();
  }

  ResourceID Persistent(qxapi::Tx& tx, ResourceID id, kxerr::Error& err) {
    auto p = tx.ToPersistentID(id);
    if (!p) {
      err = p.error();
      return {};
    }
    return *p;
  }

  struct Made {
    ResourceID root, run, alloc;
  };
  // A run command of the runner ("executor": version 1, "batch": version 2
  // with an allocation of its own).
  Made CreateRun(const std::string& runner, const std::string& script, const std::string& location) {
    Made m;
    fs::create_directories(storage_ + "/" + location);
    execctl::testing::RunCommandSpec spec{
        .runner_type = runner, .script = script, .location = location, .files = {"kept.txt"}};
    if (runner == "batch") {
      spec.version = "2";
      spec.allocation = kinds::ComputeLimitsInfo{.Queue = "batch", .User = "u", .CPU = 1};
      spec.allocation->RAM = kxjson::SizeUnit(int64_t(64) << 20);
    }
    Write("test.createRun", [&](qxapi::Tx& tx) -> kxerr::Error {
      auto made = execctl::testing::CreateRunCommand(tx, spec);
      if (!made) return made.error();
      m.root = made->root;
      m.run = made->run;
      return {};
    });
    return m;
  }

  // A client-made allocation of the local executor, kept by a root.
  Made CreateAllocation(const std::string& data) {
    Made m;
    Write("test.createAllocation", [&](qxapi::Tx& tx) -> kxerr::Error {
      ResourceID root = tx.CreateRoot({"test/runnerRestartRoot", "1"});
      ResourceID alloc = tx.CreateEphemeral(kinds::ComputeAllocationV1Type("executor"), {.Data = data});
      tx.CreateField(root.FieldID("keep"), qxapi::FieldTypeDynamic);
      tx.SetFieldToResource(root.FieldID("keep"), alloc);
      kxerr::Error err;
      m.root = Persistent(tx, root, err);
      m.alloc = Persistent(tx, alloc, err);
      return err;
    });
    return m;
  }

  Made CreateRequest(const std::string& quota) {
    Made m;
    Write("test.createRequest", [&](qxapi::Tx& tx) -> kxerr::Error {
      ResourceID root = tx.CreateRoot({"test/runnerRestartRoot", "1"});
      ResourceID q = tx.CreateValue(kinds::QuotaV1Type, {.Data = quota, .ErrorIfExists = false});
      ResourceID req = tx.CreateEphemeral(kinds::ComputeRequestV1Type("executor"), {});
      tx.SetFieldToResource(req.FieldID("request"), q);
      tx.LockInputs(req);
      tx.CreateField(root.FieldID("keep"), qxapi::FieldTypeDynamic);
      tx.SetFieldToResource(root.FieldID("keep"), req);
      kxerr::Error err;
      m.root = Persistent(tx, root, err);
      m.run = Persistent(tx, req, err);
      return err;
    });
    return m;
  }

  void Remove(ResourceID root) {
    Write("test.remove", [&](qxapi::Tx& tx) -> kxerr::Error {
      tx.RemoveResource(root);
      return {};
    });
  }

  // "ok", "error: ..." or "" while nothing is recorded; output is the
  // resource's output field that a success fills.
  std::string Recorded(ResourceID id, const std::string& output) {
    auto tx = client_->NewTx(kxctx::Context::Background(), {.name = "test.read"});
    if (!tx) return "";
    std::string out;
    auto info = (*tx)->GetStruct(id, true);
    if (info) {
      if (auto errID = info->GetErrorID(); errID && !errID->IsEmpty()) {
        out = "error: " + std::string((*tx)->GetError(*errID).Text());
      } else if (auto o = info->GetOutput(output); o && *o && (*o)->HasValue()) {
        out = "ok";
      }
    }
    (*tx)->Discard();
    return out;
  }

  ::testing::AssertionResult WaitFor(const std::function<bool()>& cond) { return execctl::testing::WaitUntil(cond); }

  // Returns once the executor has handled everything committed before: it
  // handles its notifications in order, so when a marker request has its
  // answer, the ones before it were handled. The marker asks for a negative
  // share, so that it is refused at once and holds nothing.
  void Barrier() {
    const Made marker = CreateRequest(R"({"queue":"heavy","user":"u","cpuCores":-1,"memory":"1MB"})");
    ASSERT_TRUE(WaitFor([&] { return Recorded(marker.run, "allocation").starts_with("error: "); }))
        << "the marker was never handled";
    Remove(marker.root);
  }

  int Submits(const std::string& jobName) {
    int n = 0;
    for (const auto& argv : standin_->Calls()) {
      n += argv.size() > 4 && argv[3] == "submit" && argv[4].find(jobName) != std::string::npos;
    }
    return n;
  }

  // Whether the runner's submit of jobName has returned: its look-up of the
  // job right after the submit ended. A stop before then cuts the submit
  // short, and the job may never come to exist.
  bool SubmitReturned(const std::string& jobName) const {
    for (const auto& r : capture_.second->WithMessage("gcloud command finished")) {
      const auto args = r.Text("args");
      if (args && args->find("\"describe\"") != std::string::npos && args->find(jobName) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  kxfs::testing::TempDir dir_;
  std::string root_, storage_, packages_;
  std::unique_ptr<runner::drivers::google_batch::testing::StandIn> standin_;
  core::testserver::ServerProcess core_{dir_.Path() + "/db"};
  std::shared_ptr<qxapi::Qx> client_, runner_qx_;
  std::pair<kxlog::Logger, std::shared_ptr<kxlog::Capture>> capture_ = kxlog::NewCaptureLogger(kxlog::Level::kDebug);
  std::shared_ptr<ctlsdk::ControllerGroup> group_;
};

TEST_F(RunnerRestartTest, WorkUnderWayIsPickedUpOnceAtTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(StartGroup());
  const std::string go = root_ + "/go";
  // Every start is counted; the first one adds a file and runs until the
  // file go exists, a later one ends at once.
  const std::string waiting = "echo start >> " + root_ + "/local.count; [ -e " + go +
                              " ] && exit 0; touch added.txt; while [ ! -e " + go + " ]; do sleep 0.05; done";
  fs::create_directories(storage_ + "/wd-local");
  std::ofstream(storage_ + "/wd-local/kept.txt") << "kept";
  const Made local = CreateRun("executor", waiting, "wd-local");
  const Made batch = CreateRun("batch", "sleep 1; echo done", "wd-batch");
  const Made forgotten = CreateRun("batch", "sleep 600", "wd-forgotten");
  const std::string batchJob =
      "jobs/" + runner::drivers::google_batch::cmdJobName("qx-cmd", batch.run.ID());
  const std::string forgottenJob =
      "jobs/" + runner::drivers::google_batch::cmdJobName("qx-cmd", forgotten.run.ID());
  ASSERT_TRUE(WaitFor([&] { return fs::exists(storage_ + "/wd-local/added.txt"); }));
  ASSERT_TRUE(WaitFor([&] { return Submits(batchJob) == 1 && Submits(forgottenJob) == 1; }));
  ASSERT_TRUE(WaitFor([&] { return SubmitReturned(batchJob) && SubmitReturned(forgottenJob); }));

  ASSERT_NO_FATAL_FAILURE(StopGroup());
  EXPECT_EQ(Recorded(batch.run, "workdirOut"), "") << "a stop records nothing";
  const std::string full = "projects/test-project/locations/us-central1/" + forgottenJob;
  ASSERT_EQ(standin_->Run({"batch", "jobs", "delete", full}), 0);
  // Written while the runners are down: the restore runs it, and its
  // queued notification is skipped.
  const Made whileDown = CreateRun("executor", "echo once >> " + root_ + "/down.count", "wd-down");
  std::ofstream(go) << "";
  ASSERT_NO_FATAL_FAILURE(StartGroup());

  EXPECT_TRUE(WaitFor([&] { return Recorded(local.run, "workdirOut") == "ok"; })) << Recorded(local.run, "workdirOut");
  EXPECT_FALSE(fs::exists(storage_ + "/wd-local/added.txt")) << "the rerun starts from the recorded files";
  EXPECT_TRUE(fs::exists(storage_ + "/wd-local/kept.txt"));
  EXPECT_EQ(ReadFile(root_ + "/local.count"), "start\nstart\n") << "the command ran again";
  EXPECT_TRUE(WaitFor([&] { return Recorded(batch.run, "workdirOut") == "ok"; })) << Recorded(batch.run, "workdirOut");
  EXPECT_EQ(Submits(batchJob), 1) << "the job still known is watched, not submitted again";
  EXPECT_TRUE(WaitFor([&] { return Submits(forgottenJob) == 2; })) << "a forgotten job is submitted anew";
  EXPECT_NE(standin_->State(full), "");
  EXPECT_TRUE(WaitFor([&] { return Recorded(whileDown.run, "workdirOut") == "ok"; }));
  ASSERT_NO_FATAL_FAILURE(Barrier());
  EXPECT_EQ(ReadFile(root_ + "/down.count"), "once\n");
  Remove(forgotten.root);
}

TEST_F(RunnerRestartTest, AllocationsAndRequestsAreBookedAgain) {
  ASSERT_NO_FATAL_FAILURE(StartGroup());
  // Either alone would fit; the allocation's "memoryBytes" (the whole
  // machine) is what counts, not its "memory".
  const Made whole = CreateAllocation(R"({"queue":"heavy","user":"u","cpuCores":1,"memory":"1MB","memoryBytes":1073741824})");
  const Made hostile = CreateAllocation(R"({"queue":"heavy","user":"u","cpuCores":-1,"memory":"1MB"})");
  ASSERT_NO_FATAL_FAILURE(StopGroup());
  ASSERT_NO_FATAL_FAILURE(StartGroup());
  EXPECT_TRUE(WaitFor([&] {
    return !capture_.second->WithMessage("compute allocation cannot be accounted, skipping it").empty();
  }));
  const Made waiting = CreateRequest(R"({"queue":"heavy","user":"u","cpuCores":1,"memory":"512MiB"})");
  ASSERT_NO_FATAL_FAILURE(Barrier());
  EXPECT_EQ(Recorded(waiting.run, "allocation"), "") << "the accounted allocation holds all the memory";

  // A restart while the request waits: it is registered again.
  ASSERT_NO_FATAL_FAILURE(StopGroup());
  ASSERT_NO_FATAL_FAILURE(StartGroup());
  Remove(hostile.root);
  Remove(whole.root);
  EXPECT_TRUE(WaitFor([&] { return Recorded(waiting.run, "allocation") == "ok"; }))
      << Recorded(waiting.run, "allocation");
  EXPECT_EQ(core_.Running(), true);
  const Made after = CreateRun("executor", "true", "wd-after");
  EXPECT_TRUE(WaitFor([&] { return Recorded(after.run, "workdirOut") == "ok"; })) << "the runners still serve";
}

}  // namespace
}  // namespace orvane::runner::pkg
