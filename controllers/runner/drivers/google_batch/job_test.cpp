// Batch jobs and their driver against the stand-in tool: how a job's end
// becomes its result, stopping and cancelling, the dump files, the names,
// and the self-check.
#include "controllers/runner/drivers/google_batch/job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "controllers/runner/drivers/google_batch/driver.h"
#include "controllers/runner/drivers/google_batch/standin_testing.h"
#include "controllers/shared/ctltesting/print_log.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxlog/capture.h"

namespace orvane::runner::drivers::google_batch {
namespace {

using namespace std::chrono_literals;

// The one result a job hands over, awaited by the test.
class Finished {
 public:
  jobs::FinishCallback Callback() {
    return [this](const kxctx::Context&, const jobs::ExecutionResult& r) {
      std::lock_guard lock(mu_);
      results_.push_back(r);
      cv_.notify_all();
    };
  }
  std::optional<jobs::ExecutionResult> Await(std::chrono::milliseconds d = 30s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, d, [&] { return !results_.empty(); })) return std::nullopt;
    return results_.front();
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return results_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<jobs::ExecutionResult> results_;
};

class JobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_ = std::make_unique<testing::StandIn>(dir_.Path() + "/state");
    work_ = dir_.Path() + "/work";
    std::filesystem::create_directories(work_);
    std::tie(logger_, capture_) = kxlog::NewCaptureLogger();
  }
  void TearDown() override {
    if (HasFailure()) ctltesting::PrintLog(*capture_, kxlog::Level::kDebug);
    driver_.reset();
    standin_.reset();
  }

  cfg::BatchConfigGoogle Opts() {
    cfg::BatchConfigGoogle o;
    o.Storage.Type = "nfs";
    o.Storage.Addr = "10.0.0.2";
    o.Storage.Path = "/share";
    o.Storage.Mount = work_;
    o.JobNamePrefix = "qx-cmd";
    o.JobListPollInterval = 200ms;
    o.JobMaxDuration = 3600s;
    o.JobImage = "batch-debian";
    return o;
  }

  Driver& MakeDriver(cfg::BatchConfigGoogle o) {
    auto cli = gcloud::GCloudCLI::NewCLI(logger_, "", "", cmdJobNamePattern(o.JobNamePrefix), 50ms);
    EXPECT_TRUE(cli) << cli.error().Text();
    auto d = Driver::NewWithGCloud(logger_, NewCLIGCloud(*cli), std::move(o), true);
    EXPECT_TRUE(d) << d.error().Text();
    driver_ = *d;
    return *driver_;
  }

  jobs::RunOptions Run(Finished& f) {
    jobs::RunOptions o;
    o.WorkDir = work_;
    o.StdOut = work_ + "/output.log";
    o.StdErr = work_ + "/output.log";
    o.StdLog = work_ + "/output.log";
    o.Limits = std::make_shared<ctlsdk::compute::Request>(
        ctlsdk::compute::Request{.User = "u", .CPU = 1, .RAM = 1 << 20});
    o.OnFinish = f.Callback();
    return o;
  }

  kxfs::testing::TempDir dir_;
  std::unique_ptr<testing::StandIn> standin_;
  std::string work_;
  kxlog::Logger logger_;
  std::shared_ptr<kxlog::Capture> capture_;
  std::shared_ptr<Driver> driver_;
};

TEST_F(JobTest, TheEndOfAJobBecomesItsResult) {
  struct Case {
    std::string name;
    std::string script;
    nlohmann::json knobs;
    int lines;
    bool exited, success;
    int code;
    std::vector<std::string> last_lines;  // empty: not compared
  };
  const std::vector<Case> cases = {
      {"succeeded", "echo one >&2; echo two >&2", {}, 10, true, true, 0, {"one", "two"}},
      {"failed with a code", "echo boom >&2; exit 3", {}, 1, true, false, 3, {"boom"}},
      // Preempted or timed out: no code, so no exit at all.
      {"failed without events", "exit 4", {{"failed_without_events", true}}, 0, false, false, -1,
       {"batch job failed with no status change events and no exit code report from google cloud"}},
  };
  Driver& d = MakeDriver(Opts());
  uint64_t id = 0x100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->Knobs(c.knobs);
    Finished f;
    auto p = d.Process(kxctx::Context::Background(), ++id, "bash", {"-c", c.script});
    ASSERT_TRUE(p);
    jobs::RunOptions o = Run(f);
    o.LineBufferSize = c.lines;
    EXPECT_EQ((*p)->Start(o), "projects/test-project/locations/test-region/jobs/" + cmdJobName("qx-cmd", id));
    auto r = f.Await();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->StartErr);
    EXPECT_FALSE(r->CancelCause);
    ASSERT_TRUE(r->State);
    EXPECT_EQ(r->State->Exited(), c.exited);
    EXPECT_EQ(r->State->Success(), c.success);
    EXPECT_EQ(r->State->ExitCode(), c.code);
    if (!c.last_lines.empty()) {
      EXPECT_EQ(r->LastLogLines, c.last_lines);
    }
    EXPECT_EQ(r->StdLog, work_ + "/output.log");
    EXPECT_FALSE((*p)->Wait(kxctx::Context::Background()));
  }
}

TEST_F(JobTest, StatusLinesTakeTheLastExitCodeAndNameAnUnreadableLog) {
  Driver& d = MakeDriver(Opts());
  auto p = d.Process(kxctx::Context::Background(), 7, "bash", {});
  auto* job = dynamic_cast<batchJob*>(p->get());
  gcloud::JobInfo info;
  info.Name = "projects/p/locations/r/jobs/qx-cmd-0x7";
  info.Status.State = "FAILED";
  info.Status.status_events = {{"state changed", "t1", ""},
                               {"Task failed with exit code 3.", "t2", ""},
                               {"then exit code 5", "t3", ""},
                               {"exit code 99999999999999999999", "t4", ""}};
  jobs::RunOptions o;
  o.LineBufferSize = 10;
  o.StdErr = work_ + "/missing.log";
  const jobs::ExecutionResult r = job->executionResult(o, {}, {}, &info);
  EXPECT_EQ(r.State->ExitCode(), 5) << "the last readable code wins";
  EXPECT_TRUE(r.State->Exited());
  EXPECT_FALSE(r.State->Success());
  ASSERT_EQ(r.LastLogLines.size(), 5u);
  EXPECT_EQ(r.LastLogLines[0], "t1: state changed\n");
  EXPECT_EQ(r.LastLogLines[4],
            "Failed to open log file file for reading latest command log.\nCheck cloud logs in Google Cloud Console "
            "for batch job \"projects/test-project/locations/test-region/jobs/qx-cmd-0x7\" for more details.");

  info.Status.State = "CANCELLED";
  const jobs::ExecutionResult c = job->executionResult(o, {}, {}, &info);
  EXPECT_FALSE(c.State->Exited()) << "a job cancelled from outside did not finish its command";
  EXPECT_EQ(c.State->ExitCode(), -1);
  EXPECT_FALSE(c.State->Success());
}

TEST_F(JobTest, WithoutLimitsNothingIsSubmitted) {
  standin_->Knobs({{"record_argv", true}});
  Driver& d = MakeDriver(Opts());
  Finished f;
  auto p = d.Process(kxctx::Context::Background(), 1, "true", {});
  jobs::RunOptions o = Run(f);
  o.Limits.reset();
  EXPECT_EQ((*p)->Start(o), "");
  auto r = f.Await();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StartErr.Text(), "CPU/RAM limits are not set for command. Cannot start batch job");
  EXPECT_EQ((*p)->Wait(kxctx::Context::Background()).Text(), r->StartErr.Text());
  std::ifstream argv(standin_->StateDir() + "/argv.log");
  std::stringstream ran;
  ran << argv.rdbuf();
  EXPECT_EQ(ran.str().find("batch"), std::string::npos) << "no job was asked of the tool: " << ran.str();
  EXPECT_EQ((*p)->Start(o), "") << "a second start does nothing";
  EXPECT_EQ(capture_->WithMessage("failed to start batch job").size(), 1u);
}

TEST_F(JobTest, StopLeavesTheJobAndCancelDeletesIt) {
  Driver& d = MakeDriver(Opts());
  {
    Finished f;
    auto p = d.Process(kxctx::Context::Background(), 0x20, "sleep", {"600"});
    const std::string name = (*p)->Start(Run(f));
    ASSERT_FALSE(name.empty());
    (*p)->Stop(kxctx::Canceled);
    EXPECT_FALSE((*p)->Wait(kxctx::Context::Background()));
    EXPECT_EQ(f.Count(), 0u) << "a shutdown records nothing";
    EXPECT_NE(standin_->State(name), "") << "the job goes on";
  }
  {
    Finished f;
    auto p = d.Process(kxctx::Context::Background(), 0x21, "sleep", {"600"});
    const std::string name = (*p)->Start(Run(f));
    (*p)->Cancel(kxerr::New("resource was deleted"));
    auto r = f.Await();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->CancelCause.Text(), "resource was deleted");
    d.Stop();  // the deletion has ended with it
    EXPECT_EQ(standin_->State(name), "");
  }
}

TEST_F(JobTest, JobsEndedOrForgottenFromOutside) {
  Driver& d = MakeDriver(Opts());
  struct Case {
    std::string name;
    std::string command;  // the service's, on the job
    bool not_found;
  };
  const std::vector<Case> cases = {{"cancelled", "cancel", false}, {"vanished", "delete", true}};
  uint64_t id = 0x30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Finished f;
    auto p = d.Process(kxctx::Context::Background(), ++id, "sleep", {"600"});
    const std::string name = (*p)->Start(Run(f));
    ASSERT_TRUE(capture_->WaitFor([&](const kxlog::CapturedRecord&) { return standin_->State(name) == "RUNNING"; },
                                  20s));
    ASSERT_EQ(standin_->Run({"batch", "jobs", c.command, name}), 0);
    auto r = f.Await();
    ASSERT_TRUE(r);
    if (c.not_found) {
      EXPECT_TRUE(kxerr::Is(r->StartErr, jobs::ErrProcessNotFound)) << r->StartErr.Text();
    } else {
      EXPECT_FALSE(r->StartErr);
      EXPECT_FALSE(r->State->Success());
      EXPECT_FALSE(r->State->Exited());
    }
  }
}

TEST_F(JobTest, FindWatchesAKnownJobAndMarksAnUnknownOne) {
  Driver& d = MakeDriver(Opts());
  auto missing = d.Find(kxctx::Context::Background(), 0x1F, "x", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(kxerr::Is(missing.error(), jobs::ErrProcessNotFound));
  EXPECT_TRUE(kxerr::Is(missing.error(), gcloud::ErrJobNotFound));

  Finished first;
  auto p = d.Process(kxctx::Context::Background(), 0x1F, "bash", {"-c", "sleep 1; exit 5"});
  const std::string name = (*p)->Start(Run(first));
  EXPECT_EQ(name, "projects/test-project/locations/test-region/jobs/qx-cmd-0x1f");
  (*p)->Stop(kxctx::Canceled);

  Finished f;
  auto found = d.Find(kxctx::Context::Background(), 0x1F, "bash", {});
  ASSERT_TRUE(found) << found.error().Text();
  (*found)->Watch(Run(f));
  auto r = f.Await();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->State->ExitCode(), 5);
  EXPECT_EQ(first.Count(), 0u);
}

TEST_F(JobTest, TheDumpIsTheOwnersOnlyAndNoLogShowsAnEnvironmentValue) {
  cfg::BatchConfigGoogle o = Opts();
  o.JobDumpConfigs = dir_.Path() + "/dumps/deep";
  Driver& d = MakeDriver(o);
  const std::string file = o.JobDumpConfigs + "/qx-cmd-0xFF.json";
  std::ofstream(file) << "old";
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  Finished f;
  auto p = d.Process(kxctx::Context::Background(), 255, "true", {});
  jobs::RunOptions ro = Run(f);
  ro.Env = {"TOKEN=s3cr3t-value"};
  const std::string name = (*p)->Start(ro);
  ASSERT_TRUE(f.Await());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(file);
  auto dumped = nlohmann::json::parse(in);
  EXPECT_EQ(dumped["labels"]["qx-cmd-id"], "ff");
  EXPECT_EQ(standin_->Definition(name)["labels"]["qx-cmd-id"], "ff");
  for (const auto& rec : capture_->Records()) {
    for (const auto& field : rec.fields) {
      EXPECT_EQ(kxlog::FieldJSON(field).find("s3cr3t"), std::string::npos) << rec.message;
    }
  }
  EXPECT_EQ(capture_->WithMessage("starting batch job").size(), 1u);
}

TEST_F(JobTest, TheDriversNamesAndSettings) {
  EXPECT_EQ(cmdJobName("qx-cmd", 0x1F), "qx-cmd-0x1f");
  EXPECT_EQ(cmdJobNamePattern("Pre"), "Pre-.*");
  cfg::BatchConfigGoogle o = Opts();
  o.Storage.Type = "smb";
  auto d = Driver::NewWithGCloud(logger_, nullptr, o, true);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "no batch job settings could be generated for storage type: smb");
  o = Opts();
  o.Region = "mars-central1";
  auto real = Driver::New(logger_, o);
  ASSERT_TRUE(real) << real.error().Text();
  auto warned = capture_->Records();
  ASSERT_FALSE(warned.empty());
  EXPECT_NE(warned.back().message.find("'mars-central1' does not support Google Batch jobs"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/dumps")) << "no dump directory asked for";
}

TEST_F(JobTest, TheSelfCheck) {
  const std::string storage = dir_.Path() + "/storage", packages = dir_.Path() + "/packages";
  std::filesystem::create_directories(storage);
  std::filesystem::create_directories(packages);
  Driver& d = MakeDriver(Opts());
  auto left = [&] {
    std::vector<std::string> files;
    for (const auto& root : {storage, packages}) {
      for (const auto& e : std::filesystem::directory_iterator(root)) files.push_back(e.path().string());
    }
    return files;
  };
  {
    auto [reports, err] = d.VerifyConfig(kxctx::Context::Background(), storage, packages);
    EXPECT_FALSE(err) << err.Text();
    ASSERT_EQ(reports.size(), 4u);
    for (const auto& r : reports) EXPECT_EQ(kxlog::FieldJSON(r), "\"OK\"") << r.key;
    EXPECT_TRUE(left().empty());
  }
  {
    // A job machine that does not see the server's files.
    standin_->Knobs({{"job_env", {{"QX_BATCH_SERVER_SIDE_STORAGE_FILE", "/nonexistent/file"}}}});
    auto [reports, err] = d.VerifyConfig(kxctx::Context::Background(), storage, packages);
    EXPECT_EQ(err.Text(), "test job failed");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].key, "Batch job run");
    const std::string text = kxlog::FieldJSON(reports[1]);
    EXPECT_EQ(text.rfind("\"FAILED:", 0), 0u) << text;
    EXPECT_NE(text.find("File '/nonexistent/file' created on server side is not available on job side"),
              std::string::npos)
        << text;
    EXPECT_TRUE(left().empty());
  }
  {
    std::filesystem::permissions(packages, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    auto [reports, err] = d.VerifyConfig(kxctx::Context::Background(), storage, packages);
    std::filesystem::permissions(packages, std::filesystem::perms::owner_all);
    if (::geteuid() != 0) {
      ASSERT_TRUE(err);
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].key, "Test script write");
      EXPECT_EQ(standin_->JobNames().size(), 0u) << "no job was started";
    }
  }
}

}  // namespace
}  // namespace orvane::runner::drivers::google_batch
