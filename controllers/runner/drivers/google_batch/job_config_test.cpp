// The job definition byte for byte, and a rendered job run by the stand-in
// tool as the server's own user.
#include "controllers/runner/drivers/google_batch/job_config.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "util/kxfs/kxfs_testing.h"
#include "util/kxlog/capture.h"
#include "util/kxtesting/wait.h"

namespace orvane::runner::drivers::google_batch {
namespace {

using namespace std::chrono_literals;
using kxfs::testing::ReadFile;

std::string Marshal(const gcloud::JobDefinition& d) {
  auto j = gcloud::MarshalJobDefinition(d);
  EXPECT_TRUE(j) << j.error().Text();
  return j ? *j : "";
}

std::string ScriptOf(const gcloud::JobDefinition& d) {
  return d.task_groups.at(0).TaskSpec.runnables.at(0).Script.text;
}

JobConfigInput Base() {
  JobConfigInput in;
  in.image = "batch-debian";
  in.storage.nfs.Server = "10.0.0.2";
  in.storage.nfs.remote_path = "/share";
  in.storage.MountPath = "/mnt/storage/";
  in.workdirPath = "/mnt/storage/work/wd1";
  in.cmd = "python3";
  in.args = {"run.py", "--name", "a \"b\"", "$HOME\\x"};
  in.cpu = 4;
  in.ram = int64_t(1536) << 20;
  in.maxDuration = 90900ms;
  return in;
}

const std::string kUserBlock =
    "userdel 'qx-job' 2>/dev/null || true\n"
    "userdel $(id -nu 1000 2>/dev/null || true) 2>/dev/null || true\n"
    "groupadd -g 1001 'qx-job' 2>/dev/null || true\n"
    "useradd --uid 1000 --gid 1001 --home-dir '/home/qx-job' --create-home --shell /bin/bash "
    "'qx-job'\n"
    "usermod --append --groups google-sudoers,googlebatch 'qx-job'\n"
    "chown -R 1000:1001 '/home/qx-job'\n"
    "\n";
const std::string kArgs = R"('python3' 'run.py' '--name' 'a "b"' '$HOME\x')";
const std::string kSudo =
    "\nsudo \\\n  --set-home \\\n  --preserve-env \\\n  --preserve-env=PATH \\\n  "
    "--user='qx-job' \\\n  env -- ";

TEST(RenderJobConfigTest, TheWholeDefinitionByteForByte) {
  JobUserInfo user{.User = "", .UID = 1000, .GID = 1001};
  JobConfigInput in = Base();
  in.envs = {"B=2", "A=1=x", "NOVALUE", "B=3"};
  in.stdOutPath = "/mnt/storage/work/wd1/out.log";
  in.stdErrPath = "/mnt/storage/work/wd1/err.log";
  in.labels = {{"qx-cmd-id", "0x1F4"}};
  in.provisioning = "SPOT";
  in.network = "net";
  in.subnetwork = "sub";
  in.user = &user;
  const gcloud::JobDefinition d = renderJobConfig(in);
  EXPECT_EQ(user.User, "qx-job") << "the default name is written back";

  const std::string script =
      "set -o errexit\nset -o nounset\n\n" + kUserBlock +
      "echo > '/mnt/storage/work/wd1/out.log'; chown 1000:1001 "
      "'/mnt/storage/work/wd1/out.log'\n"
      "echo > '/mnt/storage/work/wd1/err.log'; chown 1000:1001 "
      "'/mnt/storage/work/wd1/err.log'\n"
      "cd '/mnt/storage/work/wd1'\n" +
      kSudo + kArgs + " 1>'/mnt/storage/work/wd1/out.log' 2>'/mnt/storage/work/wd1/err.log'\n";
  EXPECT_EQ(ScriptOf(d), script);
  const std::string want =
      R"({"taskGroups":[{"taskSpec":{"runnables":[{"script":{"text":)" +
      nlohmann::json(script).dump() +
      R"(},"environment":{"variables":{"A":"1=x","B":"3","NOVALUE":""}}}],)"
      R"("computeResource":{"cpuMilli":4000,"memoryMib":1536},)"
      R"("volumes":[{"nfs":{"server":"10.0.0.2","remotePath":"/share"},"mountPath":"/mnt/storage"}],)"
      R"("maxRetryCount":0,"maxRunDuration":"90s"},"taskCount":1,"parallelism":1}],)"
      R"("allocationPolicy":{"network":{"networkInterfaces":[{"network":"net","subnetwork":"sub"}]},)"
      R"("instances":[{"policy":{"bootDisk":{"image":"batch-debian"},"provisioningModel":"SPOT"}}]},)"
      R"("labels":{"qx-cmd-id":"0x1F4"},"logsPolicy":{"destination":"CLOUD_LOGGING"}})";
  EXPECT_EQ(Marshal(d), want);
}

TEST(RenderJobConfigTest, ScriptsForEachOutputAndUserForm) {
  JobUserInfo named{.User = "qx-job", .UID = 1000, .GID = 1001};
  JobUserInfo root{.User = "qx-job", .UID = 0, .GID = 0};
  const std::string out = "/w/o.log", err = "/w/e.log";
  struct Case {
    std::string name;
    std::string std_out, std_err;
    JobUserInfo* user;
    std::string tail;  // the script after the fixed head
  };
  const std::string prepOut = "echo > '/w/o.log'; chown 1000:1001 '/w/o.log'\n";
  const std::string prepErr = "echo > '/w/e.log'; chown 1000:1001 '/w/e.log'\n";
  const std::string cd = "cd '/mnt/storage/work/wd1'\n";
  const std::vector<Case> cases = {
      {"one file for both", out, out, &named,
       kUserBlock + prepOut + prepOut + cd + kSudo + kArgs + " 1>'/w/o.log' 2>&1\n"},
      {"standard error only", "", err, &named,
       kUserBlock + prepErr + cd + kSudo + kArgs + "  2>'/w/e.log'\n"},
      {"standard output only", out, "", &named,
       kUserBlock + prepOut + cd + kSudo + kArgs + " 1>'/w/o.log' \n"},
      {"no files", "", "", &named, kUserBlock + cd + kSudo + kArgs + "  \n"},
      {"user 0", out, err, &root, cd + kArgs + " 1>'/w/o.log' 2>'/w/e.log'\n"},
      {"no user", "", "", nullptr, cd + kArgs + "  \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobConfigInput in = Base();
    in.stdOutPath = c.std_out;
    in.stdErrPath = c.std_err;
    in.user = c.user;
    EXPECT_EQ(ScriptOf(renderJobConfig(in)), "set -o errexit\nset -o nounset\n\n" + c.tail);
  }

  JobConfigInput in = Base();
  in.user = &named;
  in.debugScript = true;
  EXPECT_EQ(
      ScriptOf(renderJobConfig(in)),
      "set -o xtrace\nid\ncat /etc/passwd\ncat /etc/group\n\nset -o errexit\nset -o nounset\n\n" +
          kUserBlock +
          "ls -la '/mnt/storage'\necho ''\nsudo --preserve-env --user='qx-job' id\necho ''\n"
          "sudo --preserve-env --preserve-env=PATH --user='qx-job' env\necho ''\n\n" +
          cd + kSudo + kArgs + "  \n");
}

TEST(RenderJobConfigTest, ResourcesDurationsMountsAndEmptyParts) {
  struct Case {
    int64_t cpu, ram;
    std::chrono::nanoseconds duration;
    std::string mount;
    std::string compute, run_duration, mount_path;
  };
  const std::vector<Case> cases = {
      {4, int64_t(10) << 20, 90900ms, "/mnt/s/", R"({"cpuMilli":4000,"memoryMib":50})", "90s",
       "/mnt/s"},
      {1, int64_t(1536) << 20, 7 * 24h, "/mnt/s", R"({"cpuMilli":1000,"memoryMib":1536})",
       "604800s", "/mnt/s"},
      {0, (int64_t(60) << 20) + 5, 999ms, "/", R"({"cpuMilli":0,"memoryMib":60})", "0s", ""},
      {2, -(int64_t(100) << 20), 1s, "/a//", R"({"cpuMilli":2000,"memoryMib":50})", "1s", "/a/"},
  };
  for (const Case& c : cases) {
    JobConfigInput in = Base();
    in.cpu = c.cpu;
    in.ram = c.ram;
    in.maxDuration = c.duration;
    in.storage.MountPath = c.mount;
    const gcloud::JobDefinition d = renderJobConfig(in);
    const auto j = nlohmann::ordered_json::parse(Marshal(d));
    const auto& spec = j["taskGroups"][0]["taskSpec"];
    EXPECT_EQ(spec["computeResource"].dump(), c.compute);
    EXPECT_EQ(spec["maxRunDuration"], c.run_duration);
    EXPECT_EQ(spec["volumes"][0]["mountPath"], c.mount_path);
  }
  // No environment, network, labels or provisioning: the objects stay, empty.
  const std::string json = Marshal(renderJobConfig(Base()));
  EXPECT_NE(json.find(R"("environment":{})"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("network":{"networkInterfaces":[{}]})"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("instances":[{"policy":{"bootDisk":{"image":"batch-debian"}}}])"),
            std::string::npos);
  EXPECT_EQ(json.find("labels"), std::string::npos);
}

// Words of a resource that bash would read as code if it could: the
// rendered script, run by bash (the account commands shimmed, as the
// stand-in does), hands each to the command byte for byte, as the working
// directory and the output files too, and nothing of them runs.
TEST(RenderJobConfigTest, HostileWordsReachTheCommandByteForByte) {
  const std::vector<std::string> words = {
      "$(touch m1)", "`touch m2`",    "$HOME",       "a;touch m3", "a && touch m4",
      "a\ntouch m5", "it's",         "'; touch m6; '", "say \"hi\"", "\"; touch m7; \"",
      "back\\slash", "trailing\\", "${HOME:+$(touch m8)}", "",  "\\'$(touch m9)\\'",
  };
  const std::string shims =
      "userdel() { :; }\ngroupadd() { :; }\nuseradd() { :; }\nusermod() { :; }\nchown() { :; }\n"
      "sudo() { while [ $# -gt 0 ]; do case \"$1\" in --*) shift ;; *) break ;; esac; done; \"$@\"; }\n";
  JobUserInfo named{.User = "qx-job", .UID = 1000, .GID = 1001};
  struct Form {
    std::string name;
    JobUserInfo* user;
  };
  for (const Form& form : {Form{"as the user", &named}, Form{"as the job's own user", nullptr}}) {
    for (size_t i = 0; i < words.size(); ++i) {
      const std::string& w = words[i];
      SCOPED_TRACE(form.name + ", word " + std::to_string(i) + ": " + w);
      kxfs::testing::TempDir dir;
      const std::filesystem::path wd = std::filesystem::path(dir.Path()) / ("wd" + w);
      ASSERT_TRUE(std::filesystem::create_directory(wd));
      JobConfigInput in = Base();
      in.workdirPath = wd.string();
      in.cmd = dir.Path() + "/record";
      in.args = {w, "x" + w + "y"};
      in.stdOutPath = (wd / ("out" + w)).string();
      in.stdErrPath = (wd / ("err" + w)).string();
      in.user = form.user;
      // The command writes its arguments, each ended by a zero byte.
      std::ofstream(in.cmd) << "#!/bin/sh\nfor a; do printf '%s\\0' \"$a\"; done > args.bin\n"
                               "printf out; printf err >&2\n";
      std::filesystem::permissions(in.cmd, std::filesystem::perms::owner_all);
      const std::string script = dir.Path() + "/job.sh";
      std::ofstream(script) << shims << ScriptOf(renderJobConfig(in));
      const int st = std::system(("cd " + dir.Path() + " && /bin/bash ./job.sh >/dev/null 2>&1").c_str());
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;

      EXPECT_EQ(ReadFile(wd / "args.bin"), w + std::string(1, '\0') + "x" + w + "y" + std::string(1, '\0'));
      EXPECT_EQ(ReadFile(in.stdOutPath), "out");
      EXPECT_EQ(ReadFile(in.stdErrPath), "err");
      std::set<std::string> found;
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir.Path()))
        found.insert(std::filesystem::relative(e.path(), dir.Path()).string());
      const std::set<std::string> want = {"job.sh", "record", "wd" + w, "wd" + w + "/args.bin", "wd" + w + "/out" + w,
                                          "wd" + w + "/err" + w};
      EXPECT_EQ(found, want) << "a marker file means a word ran";
    }
  }
}

// The rendered script as the stand-in runs it: the command gets its
// arguments as they are, and the output files hold what it wrote.
TEST(RenderJobConfigTest, ARenderedJobRunsInTheStandIn) {
  kxfs::testing::TempDir dir;
  const std::string state = dir.Path() + "/state";
  ASSERT_EQ(::setenv("ORVANE_GCLOUD_STATE", state.c_str(), 1), 0);
  const std::string standin = ORVANE_GCLOUD_STANDIN_DIR;
  const char* path = ::getenv("PATH");
  ASSERT_EQ(::setenv("PATH", (standin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1), 0);
  auto cli = gcloud::GCloudCLI::NewCLI(kxlog::Logger(), "p", "r", "qx-cmd-.*", 50ms);
  ASSERT_TRUE(cli) << cli.error().Text();

  // An identifier no account of this machine has: the account lines run,
  // shimmed, and must leave the host's accounts alone.
  JobUserInfo user{.User = "qx-job-standin-test", .UID = 48213, .GID = 48213};
  JobConfigInput in = Base();
  in.storage.MountPath = dir.Path() + "/";
  in.workdirPath = dir.Path();
  in.cmd = "sh";
  // The words reach sh as they are: sh itself expands the job's variable.
  in.args = {"-c", "echo $GREETING-$0; echo oops >&2; exit 7"};
  in.envs = {"GREETING=hello", "PATH=/usr/bin:/bin"};
  in.stdOutPath = dir.Path() + "/out.log";
  in.stdErrPath = dir.Path() + "/err.log";
  in.maxDuration = 60s;
  in.user = &user;
  const std::string name = (*cli)->FullJobName("qx-cmd-0x7");
  auto made = (*cli)->SubmitJob(kxctx::Context::Background(), name, renderJobConfig(in));
  ASSERT_TRUE(made) << made.error().Text();

  gcloud::JobInfo info;
  EXPECT_TRUE(kxtesting::WaitUntil(
      "the job to end",
      [&] {
        auto got = (*cli)->GetJobInfo(kxctx::Context::Background(), name);
        if (got) info = *got;
        return info.IsDone();
      },
      20s));
  ASSERT_EQ(info.Status.State, "FAILED");
  bool seven = false;
  for (const auto& e : info.Status.status_events)
    seven |= e.description.find("exit code 7") != std::string::npos;
  EXPECT_TRUE(seven);
  EXPECT_EQ(ReadFile(dir.Path() + "/out.log"), "hello-sh\n");
  EXPECT_EQ(ReadFile(dir.Path() + "/err.log"), "oops\n");
  ASSERT_FALSE((*cli)->DeleteJob(kxctx::Context::Background(), name));
  EXPECT_EQ(ReadFile("/etc/passwd").find("qx-job-standin-test"), std::string::npos);
}

}  // namespace
}  // namespace orvane::runner::drivers::google_batch
