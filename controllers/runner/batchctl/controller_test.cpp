// The batch runner against the real core and the stand-in batch service:
// run commands end to end as jobs, how the job's end is recorded, deletion,
// a ready transaction that failed after the registration, and the checks
// before registration.
#include "controllers/runner/batchctl/controller_impl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "controllers/runner/drivers/google_batch/driver.h"
#include "controllers/runner/drivers/google_batch/standin_testing.h"
#include "controllers/runner/execctl/runcmd_testing.h"
#include "controllers/shared/ctltesting/controller_kit.h"
#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/workdir.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/tx_test_support.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxlog/capture.h"

namespace orvane::runner::batchctl {
namespace {

using namespace std::chrono_literals;
using qxapi::ResourceID;
namespace fs = std::filesystem;

// Written to the secrets file by SetUp. The cases search log fields and the debug record for it to
// show that it does not leak.
constexpr const char* kSecretValue = "s3cr3t-batch-value";


// What one read of a run found. Neither flag set means nothing is recorded yet; done without ok
// means an error was recorded, with its text in error.
struct Outcome {
  bool done = false, ok = false;
  std::string error;
  std::vector<std::string> files;
};

class BatchControllerTest : public ctltesting::ControllerTest {
 protected:
  void SetUp() override {
    storage_ = dir_.Path() + "/storage";
    packages_ = dir_.Path() + "/packages";
    fs::create_directories(storage_);
    fs::create_directories(packages_);
    // Must exist before a controller is made, because Controller::New loads the secrets.
    std::ofstream(dir_.Path() + "/secrets.list") << "TOKEN=" << kSecretValue << "\n";
    standin_ =
        std::make_unique<runner::drivers::google_batch::testing::StandIn>(dir_.Path() + "/state");
    ASSERT_NE(client_, nullptr);
    // The test's client registers on its own, apart from the controller under test, with the kinds
    // the cases create and read.
    auto reg = client_->ControllerRegister(kxctx::Context::Background(), "batchctl-test-client", {},
                                           {*kinds::WorkdirV1Schema, kinds::RunCommandRunnerV2Schema(kRunnerType),
                                            kinds::ComputeRequestV1Schema(kRunnerType)});
    ASSERT_TRUE(reg.has_value()) << reg.error().Text();
  }

  void TearDown() override {
    ControllerTest::TearDown();
    (void)kxfail::Disable(kFailAfterRegisterName);
    standin_.reset();
  }

  Config MakeConfig() {
    Config c;
    c.common = execctl::testing::FastCommon();
    c.service.WDStorageRoot = storage_;
    c.service.PackagesRoot = packages_;
    c.service.Secrets = {cfg::Secret{.Map = std::nullopt, .File = dir_.Path() + "/secrets.list"}};
    c.service.NoLocalRunner = true;
    cfg::BatchConfig b;
    b.Type = "google-batch";
    // FROM_CONFIG is what the "success" case prints, to show that this list reaches the job.
    b.CommandEnv = {"PATH=/usr/bin:/bin", "FROM_CONFIG=yes"};
    b.google.Storage.Type = "nfs";
    b.google.Storage.Addr = "10.0.0.2";
    b.google.Storage.Path = "/share";
    // The mount point is the temporary directory itself, so the storage and packages roots both
    // lie under it.
    b.google.Storage.Mount = dir_.Path();
    // Kept short so that the end of a job is noticed well within the tests' waits.
    b.google.JobListPollInterval = 200ms;
    c.service.BatchRunner = b;
    // The cast makes the shift 64 bits wide: 4 << 30 is 4294967296, which does not fit a 32-bit
    // int.
    c.service.LoadDefaults(2, int64_t(4) << 30);
    return c;
  }

  // Takes the job name prefix from the configuration, so the configuration must be complete,
  // defaults included, before this is called.
  std::shared_ptr<Driver> MakeDriver(const Config& c) {
    auto cli = runner::drivers::google_batch::gcloud::GCloudCLI::NewCLI(
        kxlog::Nop(), "", "",
        runner::drivers::google_batch::cmdJobNamePattern(
            c.service.BatchRunner->google.JobNamePrefix),
        50ms);
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_TRUE(cli) << cli.error().Text();
    auto d = runner::drivers::google_batch::Driver::NewWithGCloud(
        capture_.first, runner::drivers::google_batch::NewCLIGCloud(*cli),
        c.service.BatchRunner->google, true);
    EXPECT_TRUE(d) << d.error().Text();
    return std::make_shared<DriverOf<runner::drivers::google_batch::Driver>>(*d);
  }

  // A fatal assertion here leaves only this helper. Callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE so that the test stops too.
  void StartController(Config c) {
    std::shared_ptr<Driver> driver = MakeDriver(c);
    auto made = Controller::New({capture_.first, nullptr, qx_}, {c.common, c.service, std::move(driver)});
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    impl_ = *made;
    RunController(impl_);
  }

  // Written again after a conflict, as a client does.
  void Write(const std::string& name, const std::function<kxerr::Error(qxapi::Tx&)>& fn) {
    // fn can run more than once, so it must give the same result on a repeat and overwrite, not
    // add to, anything it captures.
    kxerr::Error err = execctl::testing::WriteRetried(*client_, name, fn);
    ASSERT_FALSE(err) << err.Text();
  }

  struct Made {
    ResourceID root, run;
  };
  Made CreateRun(const std::string& options, const std::string& script, const std::string& location) {
    Made m;
    // The run's working directory is made on disk before the transaction that refers to it.
    fs::create_directories(storage_ + "/" + location);
    // A small request that the limits can grant: one CPU and 64 << 20 = 67108864 bytes in "batch",
    // the queue the brief configuration record names as the default.
    kinds::ComputeLimitsInfo limits{.Queue = "batch", .User = "u", .CPU = 1};
    limits.RAM = kxjson::SizeUnit(int64_t(64) << 20);
    Write("test.createRun", [&](qxapi::Tx& tx) -> kxerr::Error {
      auto made = execctl::testing::CreateRunCommand(tx, {.runner_type = std::string(kRunnerType),
                                                          .version = "2",
                                                          .options = options,
                                                          .script = script,
                                                          .location = location,
                                                          .files = {},
                                                          .allocation = limits});
      if (!made) return made.error();
      // Set on each attempt, so the IDs returned are those of the last one.
      m = {made->root, made->run};
      return {};
    });
    return m;
  }

  // Removes the root that CreateRun returned, not the run itself; the runner is expected to see
  // the run as deleted.
  void Remove(ResourceID root) {
    Write("test.remove", [&](qxapi::Tx& tx) -> kxerr::Error {
      tx.RemoveResource(root);
      return {};
    });
  }

  Outcome Read(ResourceID run) {
    Outcome o;
    auto tx = client_->NewTx(kxctx::Context::Background(), {.name = "test.read"});
    EXPECT_TRUE(tx.has_value());
    auto info = (*tx)->GetStruct(run, true);
    // A run that cannot be read counts as not done, so a waiting caller simply tries again.
    if (!info) return o;
    if (auto errID = info->GetErrorID(); errID && !errID->IsEmpty()) {
      o.done = true;
      o.error = std::string((*tx)->GetError(*errID).Text());
    }
    // Three separate states are ruled out: the field cannot be read, it is null, or it exists but
    // has no value yet.
    if (auto out = info->GetOutput("workdirOut"); out && *out && (*out)->HasValue()) {
      o.done = o.ok = true;
      auto wd = kinds::GetWorkdirV1(**tx, (*out)->Value);
      if (wd && wd->record.Files) o.files = *wd->record.Files;
    }
    (*tx)->Discard();
    return o;
  }

  ::testing::AssertionResult WaitFor(const std::function<bool()>& cond) { return execctl::testing::WaitUntil(cond); }

  Outcome WaitDone(ResourceID run) {
    Outcome o;
    // The condition stores each read in o, so the caller gets the read that ended the wait. After
    // a timeout the test goes on with an outcome that is not done.
    EXPECT_TRUE(WaitFor([&] { return (o = Read(run)).done; })) << run.String() << " was not recorded";
    return o;
  }

  // Whether the runner listed the service's jobs after it submitted job:
  // only its watch of a submitted job lists them.
  bool ListedAfterSubmit(const std::string& job) const {
    bool submitted = false;
    // Calls are taken in the order they were made. With the program at index 0, the verb is at 3
    // and the job name at 4, as in "batch jobs submit NAME". A list made before the submit does
    // not count. The cases that need this set the record_argv knob.
    for (const auto& argv : standin_->Calls()) {
      if (argv.size() < 5) continue;
      if (argv[3] == "submit" && argv[4] == job) submitted = true;
      if (submitted && argv[3] == "list") return true;
    }
    return false;
  }

  // The prefix must match the one the driver was built with, which MakeConfig leaves to the
  // defaults. With another prefix the state lookups would ask for a job that does not exist.
  std::string JobOf(ResourceID run) {
    return "projects/test-project/locations/test-region/jobs/" +
           runner::drivers::google_batch::cmdJobName("qx-cmd", run.ID());
  }

  // Declared first and so destroyed last, after the members whose files lie in it.
  kxfs::testing::TempDir dir_;
  std::string storage_, packages_;
  std::unique_ptr<runner::drivers::google_batch::testing::StandIn> standin_;
  // srv_ belongs to the base class, which is constructed before this initialiser runs.
  std::shared_ptr<qxapi::Qx> client_ = srv_.Client();
  std::shared_ptr<Controller> impl_;
};

// One controller serves all the cases in turn, so each also shows that the end of the one before
// left the runner working.
TEST_F(BatchControllerTest, RunCommandsAsJobs) {
  ASSERT_NO_FATAL_FAILURE(StartController(MakeConfig()));
  struct Case {
    std::string name;
    std::string options;
    std::string script;
    nlohmann::json knobs;
    std::string outside;  // what the service does to the running job: "cancel", "delete"
    bool ok;
    std::string error_has;
  };
  // Exit code 3 is in the allowed list [3,5] and passes; 4 is not and fails with the last output
  // lines in its error. Two cases set skipExitCodeCheck and must fail all the same, since a job
  // that ended without a code is reported as -1.
  const std::vector<Case> cases = {
      {"success", R"({"errorLines":5})", "printenv FROM_CONFIG; echo to-stderr >&2", {}, "", true, ""},
      {"allowed exit code", R"({"allowExitCodes":[3,5]})", "exit 3", {}, "", true, ""},
      {"exit code not allowed", R"({"allowExitCodes":[3,5],"errorLines":2})", "echo last words >&2; exit 4", {},
       "", false, "exited with code 4.\nHere is the latest command output:\n\tlast words"},
      // Preempted, or out of time: the command never finished.
      {"failed without a code", R"({"skipExitCodeCheck":true})", "exit 9", {{"failed_without_events", true}}, "",
       false, "exited with code -1"},
      {"cancelled from outside", R"({"skipExitCodeCheck":true})", "sleep 600", {{"record_argv", true}}, "cancel",
       false, "exited with code -1"},
      {"vanished while watched", "{}", "sleep 600", {{"record_argv", true}}, "delete", false,
       "\"bash\" failed to start"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the run is created, so that its job starts under this case's behaviour.
    standin_->Knobs(c.knobs);
    // The counter is raised first, so the directories are wd1, wd2 and so on. The check after the
    // loop reads wd1, which ties it to the "success" case being first.
    const Made m = CreateRun(c.options, c.script, "wd" + std::to_string(++n));
    if (!c.outside.empty()) {
      ASSERT_TRUE(WaitFor([&] { return standin_->State(JobOf(m.run)) == "RUNNING"; }));
      // A job can run before its submit has returned; one deleted then is
      // one the runner never saw, and it submits it again.
      ASSERT_TRUE(WaitFor([&] { return ListedAfterSubmit(JobOf(m.run)); })) << "the runner watches the job";
      ASSERT_EQ(standin_->Run({"batch", "jobs", c.outside, JobOf(m.run)}), 0);
    }
    const Outcome o = WaitDone(m.run);
    EXPECT_EQ(o.ok, c.ok) << o.error;
    if (c.ok) {
      EXPECT_NE(std::find(o.files.begin(), o.files.end(), "output.log"), o.files.end());
    } else {
      EXPECT_NE(o.error.find(c.error_has), std::string::npos) << o.error;
    }
  }
  EXPECT_EQ(kxfs::testing::ReadFile(storage_ + "/wd1/output.log"), "yes\nto-stderr\n") << "the configured environment reaches the job, both outputs one file";
  // Scans the fields of each captured record, rendered as JSON, over all the cases.
  for (const auto& r : capture_.second->Records()) {
    for (const auto& f : r.fields) EXPECT_EQ(kxlog::FieldJSON(f).find("s3cr3t"), std::string::npos) << r.message;
  }
}

TEST_F(BatchControllerTest, DeletingARunDeletesItsJobAndRecordsNothing) {
  ASSERT_NO_FATAL_FAILURE(StartController(MakeConfig()));
  const Made m = CreateRun("{}", "sleep 600", "wd");
  ASSERT_TRUE(WaitFor([&] { return standin_->State(JobOf(m.run)) == "RUNNING"; }));
  Remove(m.root);
  EXPECT_TRUE(WaitFor([&] { return standin_->State(JobOf(m.run)).empty(); })) << "the job is deleted";
  // Waiting for the interruption record first gives the two checks below their meaning: before it,
  // neither message could be expected yet.
  EXPECT_TRUE(WaitFor([&] { return !capture_.second->WithMessage("command interruption").empty(); }));
  EXPECT_TRUE(capture_.second->WithMessage("run-command finished successfully").empty());
  EXPECT_TRUE(capture_.second->WithMessage("command failed. Resource fields were set to error").empty());
}

TEST_F(BatchControllerTest, AFailedReadyTransactionStartsTheJobOnceOnItsRetry) {
  // Fires once: the first ready transaction fails just after its process was registered, and the
  // retry goes through. It is set before the controller starts so that the first attempt cannot
  // slip past.
  ASSERT_FALSE(kxfail::Enable(kFailAfterRegisterName, "1*return(true)"));
  standin_->Knobs({{"record_argv", true}});
  ASSERT_NO_FATAL_FAILURE(StartController(MakeConfig()));
  const Made m = CreateRun("{}", "echo done", "wd");
  const Outcome o = WaitDone(m.run);
  EXPECT_TRUE(o.ok) << o.error;
  // One submit in all shows that the retry took up the process already registered and did not
  // start a second job. Each comparison adds 0 or 1.
  int submits = 0;
  for (const auto& argv : standin_->Calls()) submits += argv.size() > 3 && argv[3] == "submit";
  EXPECT_EQ(submits, 1);
}

// Calls BeforeRegister directly on controllers that are built but never run.
TEST_F(BatchControllerTest, ChecksBeforeRegistration) {
  struct Case {
    std::string name;
    bool self_check;
    nlohmann::json knobs;
    std::string error_has;  // "": none
    std::string message;   // the self-check's record
  };
  // A plain file used as a directory: any path below it fails, which gives a broken packages root
  // without changing permissions.
  std::ofstream(dir_.Path() + "/a-file") << "x";
  const std::vector<Case> cases = {
      {"no self-check", false, {}, "", ""},
      // The self-check runs all the same, and both failures are told.
      {"storage failure and self-check", true, {}, "packages: stat " + dir_.Path() + "/a-file/packages", ""},
      {"self-check passing", true, {}, "", "Batch driver self-check passed"},
      {"self-check failing", true, {{"job_env", {{"QX_BATCH_SERVER_SIDE_PACKAGES_FILE", "/nonexistent"}}}},
       "test job failed", "Batch driver self-check failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->Knobs(c.knobs);
    Config cf = MakeConfig();
    cf.service.BatchRunner->PerformSelfCheck = c.self_check;
    // Chosen by the case's name, so a rename must be made in both places.
    const bool brokenRoot = c.name == "storage failure and self-check";
    if (brokenRoot) cf.service.PackagesRoot = dir_.Path() + "/a-file/packages";
    // Drops the records of the case before, since the checks below expect exact counts.
    capture_.second->TakeAll();
    auto made = Controller::New({capture_.first, nullptr, qx_}, {cf.common, cf.service, MakeDriver(cf)});
    ASSERT_TRUE(made) << made.error().Text();
    kxerr::Error err = (*made)->BeforeRegister(kxctx::Context::Background());
    if (c.error_has.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_NE(std::string(err.Text()).find(c.error_has), std::string::npos) << err.Text();
    }
    if (brokenRoot) {
      EXPECT_EQ(capture_.second->WithMessage("Main root storage check failed").size(), 1u);
      EXPECT_EQ(capture_.second->WithMessage("Batch driver self-check failed").size(), 1u);
      // The joined error puts each failure on its own line. The text after the first newline must
      // begin with the self-check's error; rfind with position 0 tests for a prefix.
      const std::string text(err.Text());
      const size_t nl = text.find('\n');
      ASSERT_NE(nl, std::string::npos) << text;
      EXPECT_EQ(text.substr(nl + 1).rfind("open " + dir_.Path() + "/a-file/packages/batch_verification", 0), 0u)
          << "the self-check's own failure comes second: " << text;
    } else if (!c.message.empty()) {
      auto recs = capture_.second->WithMessage(c.message);
      ASSERT_EQ(recs.size(), 1u);
      if (!c.error_has.empty()) {
        EXPECT_EQ(recs[0].Text("Batch job run").value_or("").rfind("FAILED:", 0), 0u);
      }
    } else {
      // Reached only by the case with no expected message and sound roots, the one with the
      // self-check turned off.
      EXPECT_EQ(capture_.second->WithMessage("Batch driver self-check is skipped.").size(), 1u);
    }
    // The self-check must remove its own files, after a failure as well as after a success. Both
    // roots are searched for names that begin with "batch_".
    size_t left = 0;
    for (const auto& root : {storage_, packages_}) {
      for (const auto& e : fs::directory_iterator(root)) left += e.path().filename().string().starts_with("batch_");
    }
    EXPECT_EQ(left, 0u);
    (*made)->Stop({});
    (void)(*made)->Wait(kxctx::Context::Background());
  }
}

TEST_F(BatchControllerTest, TheDebugRecordShowsTheBatchSectionAndNoValue) {
  Config cf = MakeConfig();
  // Appended last, so that back() finds its name in the dump below.
  cf.service.BatchRunner->CommandEnv.push_back("MARKED=v4lue-of-the-batch-env");
  std::shared_ptr<Driver> driver = MakeDriver(cf);
  auto made = Controller::New({capture_.first, nullptr, qx_}, {cf.common, cf.service, std::move(driver)});
  ASSERT_TRUE(made) << made.error().Text();
  const std::string text = (*made)->DebugInfoJSON();
  auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j["Config"]["R"]["BatchRunner"]["Type"], "google-batch");
  EXPECT_EQ(j["Config"]["R"]["BatchRunner"]["CommandEnv"].back(), "MARKED") << "names only";
  EXPECT_TRUE(j["Config"]["R"]["LocalRunner"].is_null());
  EXPECT_TRUE(j["ActiveTasksKey"].is_null());
  EXPECT_EQ(j["RunCommandV2Type"]["name"], "RunCommand/batch");
  EXPECT_EQ(j["RunCommandV1Type"]["name"], "");
  // Neither value may appear in the debug record or in the fields of any log record written while
  // the controller was built.
  for (const std::string& hidden : {std::string("v4lue-of-the-batch-env"), std::string(kSecretValue)}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
    for (const auto& r : capture_.second->Records()) {
      for (const auto& f : r.fields) EXPECT_EQ(kxlog::FieldJSON(f).find(hidden), std::string::npos) << r.message;
    }
  }
  (*made)->Stop({});
  (void)(*made)->Wait(kxctx::Context::Background());

  // Without debug records, the brief one: the batch system's resources.
  auto [info, infoCapture] = kxlog::NewCaptureLogger(kxlog::Level::kInfo);
  // A driver of its own, because the first was moved into the first controller and stopped with
  // it.
  std::shared_ptr<Driver> second = MakeDriver(cf);
  auto brief = Controller::New({info, nullptr, qx_}, {cf.common, cf.service, std::move(second)});
  ASSERT_TRUE(brief) << brief.error().Text();
  auto recs = infoCapture->WithMessage("controller configuration (to see full config dump, enable debug logging level)");
  ASSERT_EQ(recs.size(), 1u);
  // If the field were missing, the empty object would still parse and the checks below would fail,
  // instead of the parse throwing.
  auto config = nlohmann::json::parse(recs[0].Text("config").value_or("{}"));
  EXPECT_EQ(config["TotalCPU"], 2147483647);
  EXPECT_EQ(config["DefaultQueue"], "batch");
  (*brief)->Stop({});
  (void)(*brief)->Wait(kxctx::Context::Background());
}

}  // namespace
}  // namespace orvane::runner::batchctl
