// The tool wrapper against the stand-in tool: command lines, the error
// values, the submission's retries and the listing cache.
#include "controllers/runner/drivers/google_batch/gcloud/gcloud.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "util/kxfs/kxfs_testing.h"
#include "util/kxlog/capture.h"
#include "util/kxtesting/wait.h"

namespace orvane::runner::drivers::google_batch::gcloud {
namespace {

using Json = nlohmann::json;
using Argv = std::vector<std::string>;

// The format as a std::string, so that it can stand in the expected argument lists.
const std::string kF(kJobInfoFormat);

TEST(NamesTest, FullNamesAndTheFilter) {
  EXPECT_EQ(FullJobName("My-Proj", "US-East1", "Job-1"),
            "projects/my-proj/locations/us-east1/jobs/job-1");
  // An empty part is not rejected; it leaves two slashes in a row.
  EXPECT_EQ(FullJobName("", "r", "j"), "projects//locations/r/jobs/j");
  // The dot and star come through unescaped while the capitals around them are lowered.
  EXPECT_EQ(JobNameFilter("P", "R", "QX-cmd-.*"), "^projects/p/locations/r/jobs/qx-cmd-.*$");
  // The pairs cover both rules: the service's short names match only in exact case, and a name
  // that begins with "projects/" keeps its capitals, whereas other names are prefixed and lowered.
  const std::pair<std::string, std::string> images[] = {
      {"batch-cos", "batch-cos"},
      {"batch-debian", "batch-debian"},
      {"batch-hpc-rocky", "batch-hpc-rocky"},
      {"Batch-Cos", "projects/p/global/images/batch-cos"},
      {"My-Image", "projects/p/global/images/my-image"},
      {"projects/X/global/images/Y", "projects/X/global/images/Y"},
  };
  for (const auto& [in, want] : images) EXPECT_EQ(FullImageName("p", in), want) << in;
}

TEST(JobInfoTest, ReadsOnlyItsKeysAndTellsTheEnd) {
  auto info = ParseJobInfo(
      R"({"name":"n","extra":1,"status":{"state":"FAILED","runDuration":"3s","statusEvents":[{"description":"d","eventTime":"t","type":"x"}]}})");
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Name, "n");
  EXPECT_EQ(info->Status.run_duration, "3s");
  ASSERT_EQ(info->Status.status_events.size(), 1u);
  EXPECT_EQ(info->Status.status_events[0].description, "d");
  // The lower-case "failed" and the empty state show that IsDone compares exactly and that an
  // unknown state counts as still running.
  for (const auto& [state, done] : std::vector<std::pair<std::string, bool>>{{"SUCCEEDED", true},
                                                                             {"FAILED", true},
                                                                             {"CANCELLED", true},
                                                                             {"RUNNING", false},
                                                                             {"failed", false},
                                                                             {"", false}}) {
    JobInfo j;
    j.Status.State = state;
    EXPECT_EQ(j.IsDone(), done) << state;
  }
  EXPECT_TRUE(ParseJobInfoList("[]")->empty());
  // Valid JSON, but no object, so it must give an error and not an empty record.
  EXPECT_FALSE(ParseJobInfo("[]"));
}

// Runs the real wrapper against a substitute gcloud that is found through PATH. The two sides meet
// in the state directory: Knobs writes there how the tool shall behave, and Recorded reads back
// the command lines it was given.
class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = dir_.Path() + "/state";
    ASSERT_EQ(::setenv("ORVANE_GCLOUD_STATE", state_.c_str(), 1), 0);
    const char* path = ::getenv("PATH");
    const std::string standin = ORVANE_GCLOUD_STANDIN_DIR;
    // rfind with position 0 is a prefix test. SetUp runs before each test and the environment
    // lasts as long as the process, so without the test PATH would grow by one entry each time.
    // The directory goes first so that it wins over an installed gcloud.
    if (!path || std::string(path).rfind(standin + ":", 0) != 0) {
      ASSERT_EQ(::setenv("PATH", (standin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1), 0);
    }
    // Recording must be on before New is called, because some tests also check the two default
    // queries.
    Knobs({{"record_argv", true}});
  }

  // Replaces the whole file, so earlier knobs are gone after each call, and a test that goes on
  // counting commands has to repeat record_argv. The temporary stream closes at the end of the
  // statement, which puts the text in place before the next command runs.
  void Knobs(const Json& k) {
    std::filesystem::create_directories(state_);
    std::ofstream(state_ + "/knobs.json") << k.dump();
  }

  // Each line of the log is one command's arguments as a JSON list, oldest first. A log that does
  // not exist yet gives an empty result.
  std::vector<Argv> Recorded() {
    std::vector<Argv> out;
    std::ifstream in(state_ + "/argv.log");
    std::string line;
    while (std::getline(in, line)) out.push_back(Json::parse(line).get<Argv>());
    return out;
  }
  size_t Count(const std::string& verb) {
    size_t n = 0;
    // Recorded lines start with "--quiet", so in {"--quiet", "batch", "jobs", "submit", ...} the
    // verb has index 3. The default queries have "core/project" or "compute/region" there and are
    // not counted.
    for (const auto& a : Recorded()) n += a.size() > 3 && a[3] == verb;
    return n;
  }

  // Empty project and region make each call run two queries first. The defaults suit most tests:
  // within an hour one listing is enough, and a retry delay of 1 ms keeps ten attempts short.
  std::shared_ptr<GCloudCLI> New(
      std::chrono::nanoseconds cacheTime = std::chrono::hours(1),
      std::chrono::nanoseconds retryDelay = std::chrono::milliseconds(1)) {
    auto c = GCloudCLI::NewCLI(log_.first, "", "", "qx-cmd-.*", cacheTime,
                               {.submit_retry_delay = retryDelay});
    EXPECT_TRUE(c) << c.error().Text();
    // The failed expectation does not stop the test, so callers check the pointer before using it.
    return c ? *c : nullptr;
  }

  // The TOKEN value is a marker: one test searches the log for it, another has the job's script
  // compare it.
  static JobDefinition Definition(const std::string& script) {
    JobDefinition d;
    TaskGroup g;
    g.task_count = g.parallelism = 1;
    Runnable r;
    r.Script.text = script;
    r.Environment.variables = {{"TOKEN", "secret-value-9"}};
    g.TaskSpec.runnables.push_back(r);
    g.TaskSpec.max_run_duration = "60s";
    d.task_groups.push_back(g);
    d.LogsPolicy.destination = "CLOUD_LOGGING";
    return d;
  }

  // Needs a wrapper with a short cache period. With New's default of one hour a job cached as
  // running would be returned unchanged until the 20 s are over.
  JobInfo WaitDone(GCloudCLI& c, const std::string& name) {
    JobInfo info;
    EXPECT_TRUE(kxtesting::WaitUntil(
        name + " to end",
        [&] {
          // A failed lookup does not end the wait; info keeps the last record that was read, and
          // that is what is returned after a timeout.
          auto i = c.GetJobInfo(kxctx::Context::Background(), name);
          if (i) info = *i;
          return i && i->IsDone();
        },
        std::chrono::seconds(20)));
    return info;
  }

  kxfs::testing::TempDir dir_;
  std::string state_;
  std::pair<kxlog::Logger, std::shared_ptr<kxlog::Capture>> log_ =
      kxlog::NewCaptureLogger(kxlog::Level::kDebug);
};

TEST_F(StandInTest, DefaultsComeFromTheToolUnderTheirExactMessages) {
  auto c = New();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ProjectID(), "test-project");
  EXPECT_EQ(c->Region(), "test-region");
  EXPECT_EQ(c->NameFilter(), "^projects/test-project/locations/test-region/jobs/qx-cmd-.*$");
  // Compares the whole log, which proves the order, project before region, and that nothing else
  // was run.
  EXPECT_EQ(Recorded(), (std::vector<Argv>{{"--quiet", "config", "get-value", "core/project"},
                                           {"--quiet", "config", "get-value", "compute/region"}}));

  // Defaults that are passed in are kept as given; it is the finished job name that is lowered.
  auto given = GCloudCLI::NewCLI(log_.first, "P", "R", "x", std::chrono::seconds(1));
  ASSERT_TRUE(given);
  EXPECT_EQ((*given)->FullJobName("J"), "projects/p/locations/r/jobs/j");
  EXPECT_EQ(Recorded().size(), 2u) << "given defaults are not asked";

  // Empty answers are no failure: construction succeeds and the names have gaps where the values
  // would stand.
  Knobs({{"defaults_empty", true}});
  auto empty = New();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->FullJobName("j"), "projects//locations//jobs/j");

  Knobs({{"defaults_fail", true}});
  // Region is given and project is not, so the failure can only come from the first query.
  auto failed = GCloudCLI::NewCLI(log_.first, "", "r", "x", std::chrono::seconds(1));
  ASSERT_FALSE(failed);
  // The text joins three parts: NewCLI's advice, the run error "exit status 1" and the tool's own
  // message on the next line.
  EXPECT_EQ(std::string(failed.error().Text()),
            "failed to get default project ID from gcloud CLI utility. Set it with (gcloud config "
            "set core/project "
            "<project-id>) or pass '--google-batch-project=<project-id>' CLI option. Google Cloud "
            "Project ID is "
            "usulally looks like project_name-NNNNN, where project_name is a symbolic name given "
            "by administrator, "
            "and NNNNN is internal number set by Google at the moment of project creation.: exit "
            "status 1\n"
            "ERROR: (gcloud.config.get-value) configuration is unavailable\n");
  // The other way round: with a project given, only the region is asked.
  auto noRegion = GCloudCLI::NewCLI(log_.first, "p", "", "x", std::chrono::seconds(1));
  ASSERT_FALSE(noRegion);
  // rfind with position 0 compares just the beginning, leaving the tool's own message after it
  // open.
  EXPECT_EQ(std::string(noRegion.error().Text())
                .rfind("failed to get default region from gcloud CLI utility. Set it with (gcloud "
                       "config set compute/region "
                       "<region>) or pass '--google-batch-region=<region>' CLI option. Google "
                       "Cloud Region is usually looks "
                       "like 'us-central1': exit status 1\n",
                       0),
            0u);
}

TEST_F(StandInTest, JobsRunToTheirEndAndLeaveOnDelete) {
  // A period of 100 ms makes the polling in WaitDone list repeatedly, so that the jobs' ends are
  // noticed.
  auto c = New(std::chrono::milliseconds(100));
  ASSERT_TRUE(c);
  const std::string ok = c->FullJobName("qx-cmd-0x1"), bad = c->FullJobName("qx-cmd-0x2");
  // The script uses TOKEN so that the submitted definition really carries the value looked for in
  // the log below.
  auto made =
      c->SubmitJob(kxctx::Context::Background(), ok, Definition("echo \"$TOKEN\" > /dev/null"));
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(*made, ok);
  ASSERT_TRUE(c->SubmitJob(kxctx::Context::Background(), bad, Definition("exit 3")));

  EXPECT_EQ(WaitDone(*c, ok).Status.State, "SUCCEEDED");
  JobInfo failed = WaitDone(*c, bad);
  EXPECT_EQ(failed.Status.State, "FAILED");
  bool named = false;
  // The exit code may be named in any of the events, so one match among them is enough.
  for (const auto& e : failed.Status.status_events)
    named |= e.description.find("exit code 3") != std::string::npos;
  EXPECT_TRUE(named);

  const std::vector<Argv> argv = Recorded();
  // Entries 0 and 1 are the default queries of New, so the first submission stands at 2 and its
  // description at 3.
  EXPECT_EQ(argv[2],
            (Argv{"--quiet", "batch", "jobs", "submit", ok, "--config", "-", "--format", kF}));
  EXPECT_EQ(argv[3], (Argv{"--quiet", "batch", "jobs", "describe", ok, "--format", kF}));
  // Where a listing falls in the log depends on timing, so it is searched for, and each one found
  // must have exactly these arguments.
  bool listed = false;
  for (const auto& a : argv) {
    if (a.size() > 3 && a[3] == "list") {
      EXPECT_EQ(a, (Argv{"--quiet", "batch", "jobs", "list", "--filter",
                         "name ~ ^projects/test-project/locations/test-region/jobs/qx-cmd-.*$ AND "
                         "status.state != "
                         "SUCCEEDED AND status.state != FAILED AND status.state != CANCELLED",
                         "--format", kF}));
      listed = true;
    }
  }
  EXPECT_TRUE(listed);
  for (const auto& r : log_.second->WithMessage("submitting job")) {
    EXPECT_EQ(r.Text("environment"), R"(["TOKEN"])");
    // Looks through each field, as the value must not slip in under another key than "environment"
    // either.
    for (const auto& f : r.fields) {
      EXPECT_EQ(kxlog::FieldJSON(f).find("secret-value-9"), std::string::npos)
          << "a secret in the log";
    }
  }

  // A deletion that succeeds returns an empty error, which tests as false.
  ASSERT_FALSE(c->DeleteJob(kxctx::Context::Background(), ok));
  EXPECT_EQ(Recorded().back(), (Argv{"--quiet", "batch", "jobs", "delete", ok}));
  // Asks through a new wrapper, because c may still hold the deleted job in its cache.
  auto gone = New()->GetJobInfo(kxctx::Context::Background(), ok);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(kxerr::Is(gone.error(), ErrJobNotFound));
  ASSERT_TRUE(c->SubmitJob(kxctx::Context::Background(), ok, Definition("true")))
      << "the name is free again";
  ASSERT_FALSE(c->CancelJob(kxctx::Context::Background(), ok));
  EXPECT_EQ(Recorded().back(), (Argv{"--quiet", "batch", "jobs", "cancel", ok}));
}

TEST_F(StandInTest, SubmissionRetriesOnlyAfterAFailedDescription) {
  auto c = New();
  ASSERT_TRUE(c);
  const kxctx::Context bg = kxctx::Context::Background();

  // Created, though the tool says it exists.
  Knobs({{"record_argv", true}, {"submit_says_exists", true}});
  // The submission fails with "already exists" but the description succeeds, so the job counts as
  // made after a single attempt.
  auto made = c->SubmitJob(bg, c->FullJobName("qx-cmd-0x10"), Definition("true"));
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(Count("submit"), 1u);

  // Any other failure: one attempt.
  Knobs({{"record_argv", true},
         {"fail", {{"submit", {{"stderr", "ERROR: quota exceeded"}, {"times", 1}}}}}});
  auto refused = c->SubmitJob(bg, c->FullJobName("qx-cmd-0x11"), Definition("true"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(std::string(refused.error().Text()),
            "failed to submit job with gcloud CLI: exit status 1\nERROR: quota exceeded\n");
  // The log runs on through the test: one submission from the case before plus this one.
  EXPECT_EQ(Count("submit"), 2u);
  EXPECT_EQ(log_.second->WithMessage("failed to submit job").size(), 1u);

  // The description keeps failing: ten attempts, the later ones answered
  // "already exists".
  Knobs({{"record_argv", true},
         {"fail", {{"describe", {{"stderr", "ERROR: backend unavailable"}, {"times", 10}}}}}});
  // Ten failures match the ten attempts, so no description succeeds. One more attempt would find
  // the job and return its name.
  auto lost = c->SubmitJob(bg, c->FullJobName("qx-cmd-0x12"), Definition("true"));
  ASSERT_FALSE(lost);
  EXPECT_EQ(std::string(lost.error().Text()),
            "failed to create job after 10 retries: exit status 1\nERROR: backend unavailable\n");
  // Two from the earlier cases and ten from this one.
  EXPECT_EQ(Count("submit"), 12u);
  EXPECT_EQ(log_.second->WithMessage("failed to get job info after submission").size(), 10u);

  // A context that ends during the wait ends the submission with it.
  auto slow = New(std::chrono::hours(1), std::chrono::hours(1));
  // One failed description is enough to reach the wait before the second attempt. That wait is set
  // to an hour, so only the context's 300 ms can end it.
  Knobs({{"fail", {{"describe", {{"stderr", "ERROR: backend unavailable"}, {"times", 1}}}}}});
  auto [ctx, cancel] = kxctx::WithTimeout(bg, std::chrono::milliseconds(300));
  auto cut = slow->SubmitJob(ctx, slow->FullJobName("qx-cmd-0x13"), Definition("true"));
  cancel();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(kxerr::Is(cut.error(), kxctx::DeadlineExceeded)) << cut.error().Text();
}

TEST_F(StandInTest, FailuresCarryTheErrorValues) {
  auto c = New();
  ASSERT_TRUE(c);
  const kxctx::Context bg = kxctx::Context::Background();
  Knobs({{"not_found_caps", true}});
  // The listing succeeds without the job, so the error comes from the description. The knob varies
  // the case of the tool's wording, which the match has to ignore.
  auto missing = c->GetJobInfo(bg, c->FullJobName("qx-cmd-0x99"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(kxerr::Is(missing.error(), ErrJobNotFound));
  EXPECT_EQ(std::string(missing.error().Text()), "exit status 1")
      << "the run error's message, not the tool's";

  // "not found" is tested first.
  Knobs(
      {{"fail", {{"delete", {{"stderr", "ERROR: already exists, or not found"}, {"times", 1}}}}}});
  // The name is passed on as it is; DeleteJob neither completes nor checks it.
  kxerr::Error both = c->DeleteJob(bg, "x");
  EXPECT_TRUE(kxerr::Is(both, ErrJobNotFound));
  EXPECT_FALSE(kxerr::Is(both, ErrJobAlreadyExists));

  Knobs({{"fail", {{"list", {{"stderr", "ERROR: no network"}, {"times", 1}}}}}});
  // A new wrapper is needed, since c has listed within its hour and would not run the failing
  // command.
  auto fresh = New();
  auto listFailed = fresh->GetJobInfo(bg, "x");
  ASSERT_FALSE(listFailed);
  // Unlike the not-found case above, an error of no known kind shows the tool's message after the
  // run error's.
  EXPECT_EQ(std::string(listFailed.error().Text()), "exit status 1\nERROR: no network\n");
  EXPECT_FALSE(kxerr::Is(listFailed.error(), ErrJobNotFound));
}

TEST_F(StandInTest, LookupsWithinThePeriodListOnce) {
  auto c = New(std::chrono::hours(1));
  ASSERT_TRUE(c);
  const kxctx::Context bg = kxctx::Context::Background();
  const std::string name = c->FullJobName("qx-cmd-0x20");
  // Submitted through another wrapper: this one's cache does not know it.
  ASSERT_TRUE(New()->SubmitJob(bg, name, Definition("sleep 30")));
  // The job has to be running still when this listing is made, because the filter drops ended
  // ones; hence the long sleep in its script.
  auto first = c->GetJobInfo(bg, name);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(Count("list"), 1u) << "the first lookup lists";
  EXPECT_EQ(Count("describe"), 1u) << "only the submitting wrapper described it";
  auto again = c->GetJobInfo(bg, name);
  ASSERT_TRUE(again);
  EXPECT_EQ(Count("list"), 1u);
  EXPECT_EQ(Count("describe"), 1u) << "found in the listing";

  // The cache is fresh, so there is no second listing, and the missing name costs one description:
  // 1 + 1 = 2.
  auto absent = c->GetJobInfo(bg, c->FullJobName("qx-cmd-0x21"));
  EXPECT_FALSE(absent);
  EXPECT_EQ(Count("describe"), 2u) << "a job missing from the listing is described";
  ASSERT_FALSE(c->DeleteJob(bg, name));
}

// What a job sees and how it ends when it overruns or the knobs bend it.
TEST_F(StandInTest, JobsSeeOnlyTheirEnvironmentAndOverrunsAreKilled) {
  auto c = New(std::chrono::milliseconds(50));
  ASSERT_TRUE(c);
  const kxctx::Context bg = kxctx::Context::Background();
  ASSERT_EQ(::setenv("ORVANE_STANDIN_CALLER_MARKER", "leaked", 1), 0);
  // The script exits with 0 only if the marker set above is missing from its environment and TOKEN
  // has its value, so SUCCEEDED proves both at once.
  JobDefinition isolated =
      Definition(R"([ -z "${ORVANE_STANDIN_CALLER_MARKER:-}" ] && [ "$TOKEN" = secret-value-9 ])");
  JobDefinition overrun = Definition("sleep 30");
  // One second against a sleep of 30, so the limit is certain to end the job first.
  overrun.task_groups[0].TaskSpec.max_run_duration = "1s";
  const std::string a = c->FullJobName("qx-cmd-0x30"), b = c->FullJobName("qx-cmd-0x31");
  ASSERT_TRUE(c->SubmitJob(bg, a, isolated));
  ASSERT_TRUE(c->SubmitJob(bg, b, overrun));
  EXPECT_EQ(WaitDone(*c, a).Status.State, "SUCCEEDED")
      << "the caller's environment stays out of the job";
  JobInfo killed = WaitDone(*c, b);
  EXPECT_EQ(killed.Status.State, "FAILED");
  ASSERT_FALSE(killed.Status.status_events.empty());
  bool reported = false;
  // The two checks differ in reach: the overrun has to be named by at least one event, while an
  // exit code may appear in none.
  for (const auto& e : killed.Status.status_events) {
    reported |= e.description == "task exceeded its maximum run duration of 1s";
    EXPECT_EQ(e.description.find("exit code"), std::string::npos)
        << "an overrun names no exit code";
  }
  EXPECT_TRUE(reported);

  Knobs({{"failed_without_events", true}});
  const std::string quiet = c->FullJobName("qx-cmd-0x32");
  // The same kind of failure as "exit 3" in the earlier test, but the record comes without events,
  // which must read as an empty list and not as an error.
  ASSERT_TRUE(c->SubmitJob(bg, quiet, Definition("exit 2")));
  JobInfo bare = WaitDone(*c, quiet);
  EXPECT_EQ(bare.Status.State, "FAILED");
  EXPECT_TRUE(bare.Status.status_events.empty());

  Knobs({{"vanish_on_end", true}});
  const std::string gone = c->FullJobName("qx-cmd-0x33");
  // Long enough for the submission's own description to find it.
  ASSERT_TRUE(c->SubmitJob(bg, gone, Definition("sleep 4")));
  EXPECT_TRUE(kxtesting::WaitUntil(
      "the job to vanish",
      [&] {
        // Cached records may answer at first. Once a new listing lacks the job, the lookup
        // describes it and gets the not-found error, which the 50 ms period lets happen soon after
        // the script ends.
        auto info = c->GetJobInfo(bg, gone);
        return !info && kxerr::Is(info.error(), ErrJobNotFound);
      },
      std::chrono::seconds(10)));
  std::error_code ec;
  const auto mode = std::filesystem::status(state_, ec).permissions();
  // The mask keeps the nine permission bits, and owner_all is 0700, so one bit for group or others
  // fails the test.
  EXPECT_EQ(mode & std::filesystem::perms::all, std::filesystem::perms::owner_all)
      << "definitions hold secrets";
}

}  // namespace
}  // namespace orvane::runner::drivers::google_batch::gcloud
