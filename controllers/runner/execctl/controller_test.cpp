// The local executor against the real core: run commands end to end with
// real processes in real working directories, their environment, deletion,
// the rerun after pruning, compute requests and allocations, and what the
// debug record and the configuration record let out.
#include "controllers/runner/execctl/controller_impl.h"
#include "controllers/runner/execctl/runcmd_testing.h"

#include <gtest/gtest.h>
#include "util/kxhttp/message.h"
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "controllers/runner/execctl/workdir_location.h"
#include "controllers/shared/ctlsdk/compute/planner.h"
#include "controllers/shared/ctltesting/controller_kit.h"
#include "qxapi/kinds/packages.h"
#include "qxapi/kinds/runenv.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/tx_test_support.h"
#include "util/kxafero/fs.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxlog/capture.h"
#include "util/kxtesting/wait.h"

namespace orvane::runner::execctl {
namespace {

using qxapi::ResourceID;
namespace fs = std::filesystem;

// The name of this variable may appear in debug and configuration records, its value may not.
// SetUp puts the pair into the process environment, and the tests then look for the value in a
// command's environment, where it must arrive, and in the records, where it must not.
constexpr const char* kMarkerName = "ORVANE_EXECCTL_TEST_MARKER";
constexpr const char* kMarkerValue = "marker-7f3a9c-value";
// Written to the secrets file by SetUp. The environment test later replaces it in the file, so a
// command that still sees this value after the reload has read old secrets.
constexpr const char* kSecretValue = "s3cr3t-first";

// Makes the parent directories and replaces any earlier content. The stream is a temporary, so the
// file is closed when the statement ends and a command started afterwards finds the whole text.
void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

using kxfs::testing::ReadFile;

// JSON quoting serves two ends here: it embeds scripts and names in request data, and it gives the
// quoted form in which paths are expected in error messages.
std::string Q(const std::string& s) { return nlohmann::json(s).dump(); }

// A shell script as a run command's "cmd" and "args".
std::string ShCmd() { return R"({"type":"string","value":"sh"})"; }
// The script travels as one JSON string after -c, with its quotes and newlines escaped by Q. The
// script exit 1 thus becomes a list of two string arguments, -c and exit 1.
std::string ShArgs(const std::string& script) {
  return "[" + std::string(R"({"type":"string","value":"-c"})") + R"(,{"type":"string","value":)" +
         Q(script) + "}]";
}

// Left as it is, a spec runs sh without arguments in the directory wd, as a version 1 command with
// empty options. Tests change only the fields they are about.
struct RunSpec {
  std::string options = "{}";
  std::string cmd = ShCmd();
  std::string args = "[]";
  std::string location = "wd";
  std::vector<std::string> files;  // recorded in the input working directory
  std::string version = "1";
  // Ref key -> what it names: "exe:<path>" or "pkg:<path>".
  std::map<std::string, std::string> refs;
  // CreateRun sets this field only when version is not "1"; for a version 1 command it is ignored.
  ResourceID allocation;  // version 2
};

// Holds persistent IDs, valid in later transactions. The root keeps the command alive through its
// "keep" field, so a test deletes a command by removing the root.
struct Made {
  ResourceID root, run;
  std::map<std::string, ResourceID> refs;
};

// Three states are told apart: neither flag set means still running or not readable, done alone
// means failed, and done with ok means that "workdirOut" has a value. The error is read from two
// places, the resource and the output, because a failure is expected on both.
struct Outcome {
  bool done = false;
  bool ok = false;
  std::string error;  // the run command's own error
  std::string output_error;
  std::vector<std::string> files;  // of "workdirOut"
};

// Each test has its own temporary storage root, packages root and secrets file. client_ plays the
// part of the program that makes the requests, while impl_ is the controller that has to answer
// them; the two meet only through resources, log records and files. StartController lets
// notifications drive the controller, StartDetached leaves that to the test.
class ExecutorControllerTest : public ctltesting::ControllerTest {
 protected:
  void SetUp() override {
    // Set before a controller exists, since the configured command environment names this variable
    // without a value and the value is filled in from this process.
    ASSERT_EQ(::setenv(kMarkerName, kMarkerValue, 1), 0);
    storage_ = dir_.Path() + "/storage";
    packages_ = dir_.Path() + "/packages";
    secrets_file_ = dir_.Path() + "/secrets.list";
    fs::create_directories(storage_ + "/logs");
    fs::create_directories(packages_);
    WriteFile(secrets_file_, std::string("TOKEN=") + kSecretValue + "\n");
    ASSERT_NE(client_, nullptr);
    // The client registers the resource kinds under a name of its own, so a test can make requests
    // whether or not the controller has been registered yet.
    auto reg = client_->ControllerRegister(
        kxctx::Context::Background(), "execctl-test-client", {},
        {*kinds::WorkdirV1Schema, kinds::RunCommandRunnerV1Schema(kRunnerType),
         kinds::RunCommandRunnerV2Schema(kRunnerType), kinds::ComputeRequestV1Schema(kRunnerType),
         kinds::SaveRunEnvV1Schema(kRunnerType), kinds::RunEnvV1Schema(kRunnerType),
         *kinds::PackagePutAssetsToWDV1Schema});
    ASSERT_TRUE(reg.has_value()) << reg.error().Text();
  }

  // Fixes the machine at 2 cores and 4 GiB whatever the real one has, because the compute tests
  // count on the second request for 2 cores having to wait for the first.
  Config MakeConfig() {
    Config c;
    c.common = execctl::testing::FastCommon();
    c.service.WDStorageRoot = storage_;
    c.service.PackagesRoot = packages_;
    c.service.Secrets = {cfg::Secret{.Map = std::nullopt, .File = secrets_file_}};
    c.service.LocalRunner.LogDir = "logs";
    c.service.LocalRunner.LogFilePerm = 0664;  // group write: what a usual umask strips
    c.service.LocalRunner.Resources.CPU = 2;
    // The cast comes before the shift: 4 shifted by 30 is 4294967296, one more than 32 bits can
    // hold.
    c.service.LocalRunner.Resources.RAM = kxjson::SizeUnit(int64_t(4) << 30);
    // One entry for each rule the environment test checks: CONF is overridden by the command,
    // TWICE occurs twice so that the last one must win, and the marker is a bare name without a
    // value.
    c.service.LocalRunner.Environments.local.CommandEnv = std::vector<std::string>{
        "PATH=/usr/bin:/bin", "CONF=configured", "TWICE=first", "TWICE=second", kMarkerName};
    // Called after the fields above are set and with the same two amounts, so the defaults fit the
    // configured capacity.
    c.service.LoadDefaults(2, int64_t(4) << 30);
    return c;
  }

  // The controller as the framework runs it.
  void StartController(Config c) {
    // Calls the class's own factory rather than the package's free New, since the tests need the
    // methods that the interface does not show.
    auto made = Controller::New({capture_.first, nullptr, qx_}, std::move(c));
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    impl_ = *made;
    RunController(impl_);
  }
  // The controller alone, its notifications going nowhere: the test calls
  // its handlers itself.
  void StartDetached(Config c) {
    auto made = Controller::New({capture_.first, nullptr, qx_}, std::move(c));
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    impl_ = *made;
    // Qualified because this method hides the base's method of the same name.
    ControllerTest::StartDetached(impl_);
  }

  // Writes in a transaction of its own, written again after a conflict.
  void Write(const std::string& name, const std::function<kxerr::Error(qxapi::Tx&)>& fn) {
    // The function may run again after a conflict, so a closure that collects results has to clear
    // or overwrite what an earlier attempt left; CreateRun begins with an empty Made for this
    // reason.
    kxerr::Error err = qxapi::TryTx(kxctx::Context::Background(), *client_, {.Retry = {.Limit = 5}},
                                    name, [&](qxapi::Tx& tx, uint64_t, int) { return fn(tx); });
    ASSERT_FALSE(err) << err.Text();
  }

  // Builds a whole request in one transaction: the working directory, the references, the command
  // with its inputs set and locked, and the root that holds it. The controller can therefore never
  // see a command half made.
  Made CreateRun(const RunSpec& s) {
    Made m;
    Write("test.createRun", [&](qxapi::Tx& tx) -> kxerr::Error {
      // IDs from an attempt that did not commit must not survive into the next one.
      m = {};
      auto value = [&](const qxapi::ResourceType& t, const std::string& data) {
        // Several commands use equal values, such as empty options, so finding the value already
        // there must not be an error.
        return tx.CreateValue(t, {.Data = data, .ErrorIfExists = false});
      };
      ResourceID root = tx.CreateRoot({"test/execctlRoot", "1"});
      auto wds = kinds::CreateStorageWorkdirV1(tx, "local", s.location);
      if (!wds) return wds.error();
      kinds::WorkdirV1Data data;
      data.Files = s.files;
      data.Paths = std::vector<kinds::WorkdirFilePath>{};
      auto wd = kinds::CreateWorkdirV1(tx, data, *wds, ResourceID(), ResourceID());
      if (!wd) return wd.error();
      ResourceID refs = tx.CreateStruct(kinds::RunCommandRefsV1Type, {});
      for (const auto& [key, what] : s.refs) {
        ResourceID target;
        // The four characters of the prefix are cut off to leave the path: exe:tools/missing makes
        // an executable with the path tools/missing, and pkg:pkgs/missing a package at
        // pkgs/missing.
        if (what.starts_with("exe:")) {
          auto exe = kinds::CreateExecutableInfoV1(
              tx, {.Path = what.substr(4), .PackageName = "tools"}, {});
          if (!exe) return exe.error();
          target = exe->id;
        } else {
          kinds::InstalledPackageV1Meta meta;
          meta.Path = what.substr(4);
          auto pkg = kinds::CreateInstalledPackageV1(tx, {}, meta, "name: tools");
          if (!pkg) return pkg.error();
          tx.LockInputs(pkg->id);
          tx.LockOutputs(pkg->id);
          target = pkg->id;
        }
        // The reference fields depend on the test's keys, so each one is created before it is set.
        // The command's own input fields are set without that step.
        tx.CreateField(refs.FieldID(key), qxapi::FieldTypeInput);
        tx.SetFieldToResource(refs.FieldID(key), target);
        m.refs[key] = target;
      }
      // Locked only after the loop, because a locked resource takes no further input fields.
      tx.LockInputs(refs);
      tx.LockOutputs(refs);
      const qxapi::ResourceType type = s.version == "1"
                                           ? kinds::RunCommandRunnerV1Type(kRunnerType)
                                           : kinds::RunCommandRunnerV2Type(kRunnerType);
      ResourceID run = tx.CreateEphemeral(type, {});
      tx.SetFieldToResource(run.FieldID("options"),
                            value(kinds::RunCommandOptionsV1Type, s.options));
      tx.SetFieldToResource(run.FieldID("workdirIn"), wd->id);
      tx.SetFieldToResource(run.FieldID("cmd"), value(kinds::RunCommandCmdV1Type, s.cmd));
      tx.SetFieldToResource(run.FieldID("args"), value(kinds::RunCommandArgsV1Type, s.args));
      tx.SetFieldToResource(run.FieldID("refs"), refs);
      if (s.version != "1") tx.SetFieldToResource(run.FieldID("allocation"), s.allocation);
      tx.LockInputs(run);
      // The command is ephemeral and needs a holder: this field on the root keeps it, and its loss
      // along with the root is what deletes it.
      tx.CreateField(root.FieldID("keep"), qxapi::FieldTypeDynamic);
      tx.SetFieldToResource(root.FieldID("keep"), run);
      // Inside the transaction the IDs are provisional. They are exchanged for persistent ones,
      // those of the references included, so that later transactions and log records can be
      // matched with them.
      auto pr = tx.ToPersistentID(run);
      if (!pr) return pr.error();
      auto proot = tx.ToPersistentID(root);
      if (!proot) return proot.error();
      for (auto& [k, id] : m.refs) {
        auto p = tx.ToPersistentID(id);
        if (!p) return p.error();
        id = *p;
      }
      m.run = *pr;
      m.root = *proot;
      return {};
    });
    return m;
  }

  // The ready handling called as the restore calls it, run again after a
  // commit conflict as the restore's retries do.
  // The core marks a new resource ready in transactions of its own, after
  // the creating commit; the restore meets resources long after that.
  kxerr::Error ReadyWithoutNotification(const kxlog::Logger& logger, ResourceID run) {
    EXPECT_TRUE(WaitFor([&] {
      auto tx = client_->NewTx(kxctx::Context::Background(), {.name = "test.read"});
      if (!tx) return false;
      auto info = (*tx)->GetResource(run, false);
      (*tx)->Discard();
      // A failed read counts as not ready yet, so the polling goes on instead of ending the wait.
      return info && info->ResourceReady;
    })) << run.String()
        << " never became ready";
    return RetryConflicts([&] {
      // The type is fixed to version 1, so a spec used with this helper has to keep its default
      // version. The null notification makes the handler take the restore's path, pruning
      // included.
      return impl_->processRunCommandReady(kxctx::Context::Background(), logger,
                                           impl_->runCommandV1Type, run, nullptr);
    });
  }
  // Calls fn up to 20 times without a pause and returns the first outcome that is not a commit
  // conflict, success or other error alike. If every call conflicts, the last conflict is returned
  // and the caller's check fails on it.
  static kxerr::Error RetryConflicts(const std::function<kxerr::Error()>& fn) {
    kxerr::Error err;
    for (int i = 0; i < 20; ++i) {
      err = fn();
      if (!kxerr::Is(err, qxapi::ErrCommitConflict)) return err;
    }
    return err;
  }

  // Only the root is named; the command or request it alone holds goes with it, and the controller
  // learns of that by a deletion notification.
  void Remove(ResourceID root) {
    Write("test.remove", [&](qxapi::Tx& tx) -> kxerr::Error {
      tx.RemoveResource(root);
      return {};
    });
  }

  std::string ErrorOf(qxapi::Tx& tx, ResourceID errID) {
    if (errID.IsEmpty()) return "";
    return std::string(tx.GetError(errID).Text());
  }
  // The resource's own error, "" without one; for values as well.
  std::string ResourceError(ResourceID id) {
    auto tx = client_->NewTx(kxctx::Context::Background(), {.name = "test.read"});
    EXPECT_TRUE(tx.has_value());
    auto info = (*tx)->GetResource(id, true);
    // Returned as text and not as "", so a test that expects no error cannot pass on a read that
    // failed.
    if (!info) return "read failed: " + std::string(info.error().Text());
    std::string text;
    if (auto it = info->OneTimeWritables.find("resourceError");
        it != info->OneTimeWritables.end() && it->second) {
      text = ErrorOf(**tx, it->second->Error);
    }
    (*tx)->Discard();
    return text;
  }

  // Takes one look at a command in a read transaction. The resource error is read first and the
  // output second, so a failed command ends with its error in both error fields and a successful
  // one with the list of files in its output directory.
  Outcome Read(ResourceID run) {
    Outcome o;
    auto tx = client_->NewTx(kxctx::Context::Background(), {.name = "test.read"});
    EXPECT_TRUE(tx.has_value());
    auto info = (*tx)->GetStruct(run, true);
    // A command that cannot be read gives an empty outcome that is not done, so WaitDone simply
    // polls again.
    if (!info) return o;
    if (auto errID = info->GetErrorID(); errID && !errID->IsEmpty()) {
      o.done = true;
      o.error = ErrorOf(**tx, *errID);
    }
    if (auto out = info->GetOutput("workdirOut"); out && *out) {
      o.output_error = ErrorOf(**tx, (*out)->Error);
      if ((*out)->HasValue()) {
        // Only a value in the output makes a command successful; an output that carries an error
        // leaves ok false.
        o.done = o.ok = true;
        auto wd = kinds::GetWorkdirV1(**tx, (*out)->Value);
        EXPECT_TRUE(wd) << wd.error().Text();
        if (wd && wd->record.Files) o.files = *wd->record.Files;
      }
    }
    (*tx)->Discard();
    return o;
  }

  // Keeps the outcome that satisfied the wait, so no second read is needed. On a timeout it adds a
  // test failure and returns an empty outcome, which lets the calling test run on to its other
  // checks.
  Outcome WaitDone(ResourceID run, std::chrono::seconds limit = std::chrono::seconds(30)) {
    Outcome o;
    if (kxtesting::WaitUntil(
            "run command " + run.String() + " to finish",
            [&] {
              o = Read(run);
              return o.done;
            },
            limit))
      return o;
    ADD_FAILURE() << "run command " << run.String() << " did not finish";
    return {};
  }

  // A command leaves the executor after its outcome is recorded. The stop
  // at the test's end waits for one still in it, and a failed start it ended
  // with is then the stop's error: a test that ends on such a command waits
  // until it has left.
  bool WaitLeft(ResourceID run) {
    // Matches both the message and the resource ID, so that another command leaving the executor
    // does not end the wait.
    return capture_.second->WaitFor(
        [&](const kxlog::CapturedRecord& r) {
          return r.message == "command was removed from executor index" &&
                 r.Text("resource_id") == run.String();
        },
        std::chrono::seconds(20));
  }

  ::testing::AssertionResult WaitFor(const std::function<bool()>& cond,
                                     std::chrono::seconds limit = std::chrono::seconds(20)) {
    return kxtesting::WaitUntil("the command to get there", cond, limit);
  }

  std::string WorkdirFile(const std::string& location, const std::string& name) {
    return storage_ + "/" + location + "/" + name;
  }

  // Declared ahead of impl_ and so destroyed after it: the directories still exist while the
  // controller's destructor joins its threads.
  kxfs::testing::TempDir dir_;
  std::string storage_, packages_, secrets_file_;
  std::shared_ptr<qxapi::Qx> client_ = srv_.Client();
  std::shared_ptr<Controller> impl_;
};

// All commands are created before the first is awaited, so they are in the controller together,
// each in its own directory. They are then checked one by one in the order of the table.
TEST_F(ExecutorControllerTest, RunCommandsEndToEnd) {
  ASSERT_NO_FATAL_FAILURE(StartController(MakeConfig()));
  // files lists the sorted content expected in the output directory; for a failure it stays empty
  // and is not looked at. error_prefix needs to match only the beginning, so a case may leave off
  // the part of the message that it is not about.
  struct Case {
    std::string name;
    RunSpec run;
    bool ok;
    std::string error_prefix;        // of the run command's error
    std::vector<std::string> files;  // expected in "workdirOut"
  };
  auto sh = [](std::string script, std::string options = "{}") {
    RunSpec s;
    s.args = ShArgs(std::move(script));
    s.options = std::move(options);
    return s;
  };
  // With errorLines 2 the last two of three echoed lines are quoted, each indented by a tab; the
  // case that sets no errorLines expects none. Of the codes 3, 4 and 5 only 4 fails, as the list
  // allows 3 and 5 and is no range. Skipping the exit code check forgives code 9, but not a shell
  // that kills itself: a signal shows as code -1 and remains a failure.
  std::vector<Case> cases = {
      {"success", sh("echo made > out.txt"), true, "", {"in.csv", "out.txt"}},
      {"failure with the last lines",
       sh("echo one; echo two; echo three; exit 2", R"({"errorLines":2})"),
       false,
       "failed to run command: \"sh\" exited with code 2.\nHere is the latest command "
       "output:\n\ttwo\n\tthree\n",
       {}},
      {"errorLines 0",
       sh("echo one; exit 2"),
       false,
       "failed to run command: \"sh\" exited with code 2.\nNo output was saved to logs\n",
       {}},
      {"allowed code 3", sh("exit 3", R"({"allowExitCodes":[3,5]})"), true, "", {"in.csv"}},
      {"code 4 not allowed",
       sh("exit 4", R"({"allowExitCodes":[3,5]})"),
       false,
       "failed to run command: \"sh\" exited with code 4.",
       {}},
      {"allowed code 5", sh("exit 5", R"({"allowExitCodes":[3,5]})"), true, "", {"in.csv"}},
      {"skipExitCodeCheck with a code",
       sh("exit 9", R"({"skipExitCodeCheck":true})"),
       true,
       "",
       {"in.csv"}},
      {"skipExitCodeCheck with a signal",
       sh("kill -9 $$", R"({"skipExitCodeCheck":true})"),
       false,
       "failed to run command: \"sh\" exited with code -1.",
       {}},
      {"redirectStdout climbing stays inside",
       sh("echo redirected", R"({"redirectStdout":"../../../escaped.log"})"),
       true,
       "",
       {"escaped.log", "in.csv"}},
  };
  // Added after the table so that the indexes of the others stay as they are: the redirect case is
  // at index 8, and the checks on wd8 at the end depend on that. This one gets index 9.
  RunSpec missing;
  missing.cmd = R"({"type":"string","value":"orvane-no-such-program"})";
  cases.push_back({"not installed",
                   missing,
                   false,
                   "failed to run command: \"orvane-no-such-program\" failed to start",
                   {}});

  std::vector<Made> made;
  for (size_t i = 0; i < cases.size(); ++i) {
    cases[i].run.location = "wd" + std::to_string(i);
    cases[i].run.files = {"in.csv"};
    // The input file is put on disk as well as recorded, so it shows up again in the listing of a
    // successful command's directory.
    WriteFile(WorkdirFile(cases[i].run.location, "in.csv"), "a,b\n");
    made.push_back(CreateRun(cases[i].run));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Outcome o = WaitDone(made[i].run);
    EXPECT_EQ(o.ok, c.ok) << o.error;
    if (c.ok) {
      EXPECT_EQ(o.error, "");
      std::vector<std::string> files = o.files;
      // The order of the listing is not part of what is checked, so it is sorted before the
      // comparison.
      std::sort(files.begin(), files.end());
      EXPECT_EQ(files, c.files);
    } else {
      // rfind with position 0 can match only at the very beginning, which makes it a test for a
      // prefix.
      EXPECT_EQ(o.error.rfind(c.error_prefix, 0), 0u) << o.error;
      EXPECT_EQ(o.output_error, o.error) << "the output carries the same error";
    }
    // Every command has its log file, named after the run command, kept.
    const std::string log = storage_ + "/logs/" + made[i].run.PathString() + ".log";
    struct stat st {};
    EXPECT_EQ(::stat(log.c_str(), &st), 0) << log;
    // Under a umask of 022 a file created with 0664 ends up as 0644, so this holds only if the
    // mode is also applied apart from the creation.
    EXPECT_EQ(st.st_mode & 0777, 0664u);
    EXPECT_TRUE(WaitLeft(made[i].run));
  }
  struct stat redirected {};
  ASSERT_EQ(::stat(WorkdirFile("wd8", "escaped.log").c_str(), &redirected), 0);
  EXPECT_EQ(redirected.st_mode & 0777, 0664u);
  EXPECT_EQ(ReadFile(WorkdirFile("wd8", "escaped.log")), "redirected\n");
  // From wd8 one step up is the storage root and two steps up is the test's own directory; the
  // climbing path may have left its file in neither. The file has to be in wd8 under its last
  // name, as checked above.
  EXPECT_FALSE(fs::exists(storage_ + "/escaped.log"));
  EXPECT_FALSE(fs::exists(dir_.Path() + "/escaped.log"));
}

// With a cache time set, the failure text opens with the place of the working directory. The same
// failure in the end-to-end test, without a cache time, starts with "failed to run command".
TEST_F(ExecutorControllerTest, RetainedWorkingDirectoriesAreNamedInTheFailure) {
  Config c = MakeConfig();
  c.service.WorkdirCacheOnFailure = std::chrono::hours(1);
  c.service.WorkdirCacheOnSuccess = std::chrono::hours(1);
  ASSERT_NO_FATAL_FAILURE(StartController(c));
  RunSpec failing;
  failing.location = "wd-cache";
  failing.args = ShArgs("exit 1");
  RunSpec passing;
  passing.location = "wd-cache-ok";
  passing.args = ShArgs("true");
  fs::create_directories(storage_ + "/wd-cache");
  fs::create_directories(storage_ + "/wd-cache-ok");
  Outcome f = WaitDone(CreateRun(failing).run);
  // Compared as a whole and not by prefix, since the added first line and its position are what
  // this test is about.
  EXPECT_EQ(f.error,
            "working directory: \"wd-cache\"\nfailed to run command: \"sh\" exited with code 1.\n"
            "No output was saved to logs\n");
  EXPECT_TRUE(WaitDone(CreateRun(passing).run).ok);
}

TEST_F(ExecutorControllerTest, AMissingProgramOfAReferencePutsTheErrorOnItsPackageAndExecutable) {
  ASSERT_NO_FATAL_FAILURE(StartController(MakeConfig()));
  // Two ways to name a program: byExe refers to an executable that has its own path, byPkg to a
  // package plus a path inside it. Neither file exists, so both starts fail.
  RunSpec byExe;
  byExe.location = "wd-exe";
  byExe.cmd = R"({"type":"executableRef","value":"tool"})";
  byExe.refs = {{"tool", "exe:tools/missing"}};
  RunSpec byPkg;
  byPkg.location = "wd-pkg";
  byPkg.cmd = R"({"type":"executableRef","value":"pkg","execPath":"bin/tool"})";
  byPkg.refs = {{"pkg", "pkg:pkgs/missing"}};
  for (const RunSpec& s : {byExe, byPkg}) {
    fs::create_directories(storage_ + "/" + s.location);
    Made m = CreateRun(s);
    Outcome o = WaitDone(m.run);
    SCOPED_TRACE(s.location);
    EXPECT_FALSE(o.ok);
    EXPECT_NE(o.error.find("failed to start"), std::string::npos) << o.error;
    // Each spec has exactly one reference, so the first entry of the map is the one that should
    // carry the error.
    const ResourceID ref = m.refs.begin()->second;
    // The error on the referenced resource is written apart from the command's own outcome, so it
    // may come later than WaitDone returns and needs a wait of its own.
    EXPECT_TRUE(WaitFor([&] { return !ResourceError(ref).empty(); }));
    const std::string refErr = ResourceError(ref);
    EXPECT_NE(refErr.find("binary is not executable"), std::string::npos) << refErr;
    EXPECT_NE(refErr.find("failed to start"), std::string::npos)
        << "the run's own error is joined: " << refErr;
    EXPECT_TRUE(WaitLeft(m.run));
  }
}

TEST_F(ExecutorControllerTest, TheEnvironmentOfTheProcess) {
  ASSERT_NO_FATAL_FAILURE(StartController(MakeConfig()));
  // PATH and CONF also occur in the configuration, which shows how the two sources combine. TOKEN
  // refers to a secret, so its value has to come from the secrets file and not from the request.
  const std::string options = R"({"env":{"PATH":"/opt/first","CONF":"from-command",
      "TOKEN":{"type":"variableRef","value":"{secrets.TOKEN}"}},
      "additionalPaths":[{"type":"string","value":"/opt/a"},{"type":"string","value":"/opt/b"}]})";
  auto run = [&](const std::string& location) {
    RunSpec s;
    s.location = location;
    s.options = options;
    // The process writes down the environment it really received, so the test checks that and not
    // the list the controller meant to pass.
    s.args = ShArgs("env > env.txt");
    fs::create_directories(storage_ + "/" + location);
    Made m = CreateRun(s);
    Outcome o = WaitDone(m.run);
    EXPECT_TRUE(o.ok) << o.error;
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(WorkdirFile(location, "env.txt")));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  };
  auto values = [](const std::vector<std::string>& lines, const std::string& name) {
    std::vector<std::string> v;
    for (const auto& l : lines) {
      // The '=' belongs to the searched prefix, so TOKEN does not match a longer name that starts
      // with it. Every match is collected: a variable passed twice would give two values and fail
      // the comparison.
      if (l.rfind(name + "=", 0) == 0) v.push_back(l.substr(name.size() + 1));
    }
    return v;
  };
  const auto first = run("env1");
  struct Case {
    std::string name;
    std::vector<std::string> want;
  };
  // PATH shows the order of the parts: the command's own /opt/first, then /opt/a and /opt/b from
  // additionalPaths, then the configured /usr/bin:/bin. The others must each arrive exactly once.
  const Case cases[] = {
      {"PATH", {"/opt/first:/opt/a:/opt/b:/usr/bin:/bin"}},
      {"CONF", {"from-command"}},     // the command's own value wins, once
      {"TWICE", {"second"}},          // twice configured, the last one reaches it
      {kMarkerName, {kMarkerValue}},  // a bare name is filled from the server's environment
      {"TOKEN", {kSecretValue}},
  };
  for (const auto& c : cases) EXPECT_EQ(values(first, c.name), c.want) << c.name;

  // An edited secrets file reaches the next command.
  const size_t reloads = capture_.second->WithMessage("secrets were reloaded").size();
  // Not a wait: the edit must get a modification time of its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  WriteFile(secrets_file_, "TOKEN=s3cr3t-second\n");
  // Compared with the count taken before the edit, so an earlier reload is not mistaken for this
  // one. Starting the second command without this wait could hand it the old secret.
  ASSERT_TRUE(WaitFor(
      [&] { return capture_.second->WithMessage("secrets were reloaded").size() > reloads; }));
  EXPECT_EQ(values(run("env2"), "TOKEN"), std::vector<std::string>{"s3cr3t-second"});
}

TEST_F(ExecutorControllerTest, DeletingARunningCommandStopsItAndRecordsNothing) {
  ASSERT_NO_FATAL_FAILURE(StartController(MakeConfig()));
  RunSpec s;
  s.location = "wd-del";
  // The two files bracket the sleep: started proves that the shell is running before it is
  // deleted, and finished would appear only if it outlived the 30 seconds.
  s.args = ShArgs("touch started; sleep 30; touch finished");
  fs::create_directories(storage_ + "/" + s.location);
  Made m = CreateRun(s);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(WorkdirFile(s.location, "started")); }));
  // The executor's last record of a command, after its outcome was recorded
  // or, for a stopped one, left alone: what a stopped command would still
  // do, it has done by then.
  auto ended = [&] { return capture_.second->WithMessage("cleaning command environment").size(); };
  // Counted before the removal, so that the wait below can end only on a record written after this
  // point.
  const size_t endedBefore = ended();
  Remove(m.root);
  ASSERT_TRUE(
      WaitFor([&] { return !capture_.second->WithMessage("command interruption").empty(); }));
  // The stop signal ends the shell well before its sleep would.
  ASSERT_TRUE(WaitFor([&] { return ended() > endedBefore; })) << "the stopped command never ended";
  EXPECT_FALSE(fs::exists(WorkdirFile(s.location, "finished")));
  // These messages are looked for only after the command has ended. Checked earlier, their absence
  // would prove nothing, as the outcome could still be on its way.
  EXPECT_TRUE(
      capture_.second->WithMessage("command failed. Resource fields were set to error").empty());
  EXPECT_TRUE(capture_.second->WithMessage("run-command finished successfully").empty());
  EXPECT_TRUE(
      capture_.second->WithMessage("failed to update resource state after command execution")
          .empty());

  // One notification carrying both events is a deletion: the command it
  // names is stopped, nothing faults, and the controller goes on serving.
  RunSpec both;
  both.location = "wd-both";
  both.args = ShArgs("touch started; sleep 30; touch finished");
  fs::create_directories(storage_ + "/wd-both");
  m = CreateRun(both);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(WorkdirFile(both.location, "started")); }));
  // Made by hand, since the test needs both flags in a single notification. It is passed straight
  // to ProcessNotification while the command is running and its root still exists, so the stop can
  // come only from this call.
  qxapi::Notification n;
  n.ResourceType = impl_->runCommandV1Type;
  n.ResourceID = m.run;
  n.ResourceReady = true;
  n.ResourceDeleted = true;
  const size_t before = capture_.second->WithMessage("command interruption").size();
  const size_t bothEndedBefore = ended();
  kxerr::Error err =
      RetryConflicts([&] { return impl_->ProcessNotification(kxctx::Context::Background(), n); });
  EXPECT_FALSE(err) << err.Text();
  // The interruption is already logged when the call returns, so no wait is needed here; the end
  // of the process comes later and is awaited below.
  EXPECT_GT(capture_.second->WithMessage("command interruption").size(), before);
  ASSERT_TRUE(WaitFor([&] { return ended() > bothEndedBefore; }))
      << "the stopped command never ended";
  EXPECT_FALSE(fs::exists(WorkdirFile(both.location, "finished")));
  // Readable because the root has not been removed yet: the controller was told of a deletion that
  // did not take place in the store.
  EXPECT_EQ(ResourceError(m.run), "") << "a stopped run records nothing";
  Remove(m.root);
  RunSpec after;
  after.location = "wd-after";
  after.args = ShArgs("true");
  fs::create_directories(storage_ + "/wd-after");
  // Shows that the controller still accepts and finishes commands after the mixed notification.
  EXPECT_TRUE(WaitDone(CreateRun(after).run).ok);
}

TEST_F(ExecutorControllerTest, TheRerunPrunesTheWorkdirAndUnsafeLocationsAreRefused) {
  // Detached, so that no ready notification can start the command as well: the only run is the one
  // the test starts by the restore's path.
  ASSERT_NO_FATAL_FAILURE(StartDetached(MakeConfig()));
  const kxlog::Logger logger = capture_.first.Named("bootstrap");
  RunSpec s;
  s.location = "wd-rerun";
  // Just these two files are recorded in the input directory. The two "added" files below exist on
  // disk only, as an interrupted run would leave them, one at the top and one in a subdirectory
  // that also holds a recorded file.
  s.files = {"keep.txt", "sub/kept.bin"};
  // The command lists its directory itself, which shows what was there while it ran; looking only
  // afterwards could not tell pruning before the run from pruning after it.
  s.args = ShArgs("ls -R > listing.txt");
  WriteFile(WorkdirFile(s.location, "keep.txt"), "k");
  WriteFile(WorkdirFile(s.location, "sub/kept.bin"), "k");
  WriteFile(WorkdirFile(s.location, "added.txt"), "from the interrupted run");
  WriteFile(WorkdirFile(s.location, "sub/added.bin"), "from the interrupted run");
  Made m = CreateRun(s);
  kxerr::Error err = ReadyWithoutNotification(logger, m.run);
  ASSERT_FALSE(err) << err.Text();
  Outcome o = WaitDone(m.run);
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_TRUE(fs::exists(WorkdirFile(s.location, "keep.txt")));
  EXPECT_TRUE(fs::exists(WorkdirFile(s.location, "sub/kept.bin")));
  EXPECT_FALSE(fs::exists(WorkdirFile(s.location, "added.txt")));
  EXPECT_FALSE(fs::exists(WorkdirFile(s.location, "sub/added.bin")));
  const std::string listing = ReadFile(WorkdirFile(s.location, "listing.txt"));
  EXPECT_EQ(listing.find("added"), std::string::npos)
      << "pruned before the command ran: " << listing;
  std::vector<std::string> files = o.files;
  std::sort(files.begin(), files.end());
  // The result consists of the two recorded files and the one the command made; listing.txt
  // contains its own name too, since the shell opens it before ls starts.
  EXPECT_EQ(files, (std::vector<std::string>{"keep.txt", "listing.txt", "sub/kept.bin"}));

  // A place that is the storage root or outside it: refused before any file
  // is touched, and nothing runs.
  WriteFile(storage_ + "/root-file.txt", "not to be pruned");
  // The empty location and a/.. both come down to the storage root, a/../.. to its parent, and /x
  // is absolute. If pruning ran on the root it would delete root-file.txt, because these commands
  // record no files at all.
  for (const std::string location : {"", "/x", "a/../..", "a/.."}) {
    SCOPED_TRACE(location);
    RunSpec bad;
    bad.location = location;
    const std::string marker = dir_.Path() + "/ran";
    bad.args = ShArgs("touch " + marker);
    Made b = CreateRun(bad);
    err = ReadyWithoutNotification(logger, b.run);
    // No error is returned although the command is refused: the refusal is recorded on the
    // resource, where the next lines read it.
    EXPECT_FALSE(err) << err.Text();
    Outcome r = WaitDone(b.run, std::chrono::seconds(5));
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("working directory location"), std::string::npos) << r.error;
    // The marker has an absolute path, so it would appear wherever the script ran.
    EXPECT_FALSE(fs::exists(marker));
  }
  EXPECT_TRUE(fs::exists(storage_ + "/root-file.txt"));
}

TEST_F(ExecutorControllerTest, SharedOperations) {
  ASSERT_NO_FATAL_FAILURE(StartDetached(MakeConfig()));
  const kxctx::Context bg = kxctx::Context::Background();

  // Another version of a served name is no type of this controller.
  qxapi::Notification other;
  // The name is one the controller serves, in a version it does not. The notification has to be
  // accepted without an error and without reaching the run command handler, which shows that
  // routing goes by name and version together.
  other.ResourceType = {"RunCommand/executor", "3"};
  other.ResourceID = ResourceID(5);
  kxerr::Error ackErr = RetryConflicts([&] { return impl_->ProcessNotification(bg, other); });
  EXPECT_FALSE(ackErr) << ackErr.Text();
  EXPECT_TRUE(capture_.second->WithMessage("new run command request").empty());

  // An action's failure becomes the resource's error; a resource whose
  // outputs are all assigned is left alone.
  RunSpec s;
  s.location = "wd-shared";
  s.args = ShArgs("true");
  fs::create_directories(storage_ + "/wd-shared");
  Made failing = CreateRun(s);
  // Success is expected although the action fails, because processResource turns the failure into
  // the resource's error and then has nothing left to report.
  EXPECT_FALSE(
      impl_->processResource(bg, "test.processResource", failing.run,
                             [](qxapi::Tx&, uint64_t, int, const qxapi::StructuralResource&) {
                               return kxerr::New("action failed");
                             }));
  EXPECT_EQ(ResourceError(failing.run), "action failed");

  s.location = "wd-shared2";
  fs::create_directories(storage_ + "/wd-shared2");
  Made done = CreateRun(s);
  // The command is run to its end first, as it needs assigned outputs for the next check.
  ASSERT_FALSE(ReadyWithoutNotification(capture_.first, done.run));
  ASSERT_TRUE(WaitDone(done.run).ok);
  bool ran = false;
  EXPECT_FALSE(
      impl_->processResource(bg, "test.processResource", done.run,
                             [&](qxapi::Tx&, uint64_t, int, const qxapi::StructuralResource&) {
                               ran = true;
                               return kxerr::Error();
                             }));
  // The call succeeds without the action having run; a second run of the action would work on a
  // resource that already has its result.
  EXPECT_FALSE(ran);

  s.location = "wd-shared3";
  // No directory is made for this one, since the command is never run; the resource alone is
  // enough to receive an error.
  Made reported = CreateRun(s);
  impl_->reportError(bg, reported.run, kxerr::New("reported failure"));
  EXPECT_EQ(ResourceError(reported.run), "reported failure");

  // The working-directory resource of a place outside the storage is
  // refused before anything is listed.
  kinds::WorkdirV1 in, out;
  in.Storage.Location = "../outside";
  // Opened on the controller's side as writable, as creating a resource would need, and discarded
  // at the end, so nothing of the attempt stays behind.
  auto tx = qx_->NewTx(bg, {.name = "test.createWD", .writable = true});
  ASSERT_TRUE(tx.has_value());
  kxerr::Error err = impl_->createWDResource(**tx, in, out);
  EXPECT_TRUE(kxerr::Is(err, qxapi::ErrPermanent)) << err.Text();
  (*tx)->Discard();

  WriteFile(storage_ + "/gone/deep/file.txt", "x");
  auto view = impl_->storageFS({"gone"});
  EXPECT_EQ(view->Base(), storage_ + "/gone");
  // The view is rooted at the storage and the location is relative to it, so the whole tree below
  // gone is removed and the root itself stays.
  impl_->safeRemoveItem(capture_.first, *impl_->storageFS(), "gone");
  EXPECT_FALSE(fs::exists(storage_ + "/gone"));
  EXPECT_EQ(impl_->packagesFS()->Base(), packages_);
}

TEST_F(ExecutorControllerTest, WithoutDebugLoggingTheConfigurationRecordIsBrief) {
  // A logger of its own at info level, because the shared capture also takes debug records and
  // would lead New to write the full configuration.
  auto [logger, capture] = kxlog::NewCaptureLogger(kxlog::Level::kInfo);
  auto made = Controller::New({logger, nullptr, qx_}, MakeConfig());
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  // The messages are compared whole: the brief record's message starts with these same words and
  // still must not count as a match.
  EXPECT_TRUE(capture->WithMessage("controller configuration").empty());
  auto recs = capture->WithMessage(
      "controller configuration (to see full config dump, enable debug logging level)");
  ASSERT_EQ(recs.size(), 1u);
  // A missing field gives an empty object instead of a parse exception, so the failure shows in
  // the expectations below.
  auto j = nlohmann::json::parse(recs[0].Text("config").value_or("{}"));
  EXPECT_EQ(j["TotalCPU"], 2);
  EXPECT_EQ(j["DefaultQueue"], "heavy");
  EXPECT_EQ(j["Queues"].size(), 4u);
  const std::string text = j.dump();
  // Neither the secret nor the path of the file that holds it may show in the brief record.
  EXPECT_EQ(text.find(kSecretValue), std::string::npos);
  EXPECT_EQ(text.find(secrets_file_), std::string::npos);
}

TEST(WorkdirLocationTest, OnlyPlacesStrictlyBelowTheRootPass) {
  // What counts is where the path ends up, not whether it contains dots: a/../b comes to b and
  // passes, a/.. comes to the root itself and fails, and a/b/../../.. ends one level above the
  // root.
  const std::pair<std::string, bool> cases[] = {
      {"wd", true},     {"workdirs/0x1A", true},
      {"a/../b", true}, {"a/./b/", true},
      {"", false},      {".", false},
      {"./", false},    {"/x", false},
      {"/", false},     {"..", false},
      {"../a", false},  {"a/../..", false},
      {"a/..", false},  {"a/b/../../..", false},
  };
  for (const auto& [location, ok] : cases) {
    kxerr::Error err = CheckWorkdirLocation(location);
    EXPECT_EQ(!err, ok) << Q(location) << ": " << err.Text();
    if (err) {
      // The refusal has to be a permanent error, as the location of a resource does not change and
      // trying again could not help.
      EXPECT_TRUE(kxerr::Is(err, qxapi::ErrPermanent)) << location;
    }
  }
  EXPECT_EQ(WorkdirPath("/srv/storage", "a/b"), "/srv/storage/a/b");
}

TEST(EnvironmentListTest, EachNameOnceAtItsLastOccurrence) {
  // The last positions, counted from 0, are 2 for A, 3 for C and 4 for B, so the result follows
  // that order and not the order of first occurrence. C= keeps its empty value, and B=4=5 is split
  // at the first sign only.
  EXPECT_EQ(LastOccurrenceWins({"A=1", "B=2", "A=3", "C=", "B=4=5"}),
            (kinds::EnvList{"A=3", "C=", "B=4=5"}));
  EXPECT_EQ(EnvNames({"A=1", "BARE", "C=x=y"}), (std::vector<std::string>{"A", "BARE", "C"}));
}

// Adds compute requests to the fixture. A request is answered either by an allocation in its
// output or by an error on the resource; while it waits for capacity it has neither, so the tests
// need a way to tell waiting from not yet handled.
class ComputeTest : public ExecutorControllerTest {
 protected:
  struct Req {
    ResourceID root, request;
  };
  // quota is the raw JSON of the request, so tests can leave out amounts or give impossible ones.
  Req CreateRequest(const std::string& quota) {
    Req r;
    Write("test.createRequest", [&](qxapi::Tx& tx) -> kxerr::Error {
      ResourceID root = tx.CreateRoot({"test/execctlRoot", "1"});
      ResourceID q = tx.CreateValue(kinds::QuotaV1Type, {.Data = quota, .ErrorIfExists = false});
      ResourceID req = tx.CreateEphemeral(kinds::ComputeRequestV1Type(kRunnerType), {});
      tx.SetFieldToResource(req.FieldID("request"), q);
      tx.LockInputs(req);
      tx.CreateField(root.FieldID("keep"), qxapi::FieldTypeDynamic);
      tx.SetFieldToResource(root.FieldID("keep"), req);
      auto p = tx.ToPersistentID(req);
      if (!p) return p.error();
      auto pr = tx.ToPersistentID(root);
      if (!pr) return pr.error();
      // Assigned in one piece at the end, so a repeated attempt overwrites the earlier IDs and no
      // reset is needed at the beginning.
      r = {*pr, *p};
      return {};
    });
    return r;
  }
  // The granted allocation's data, or the request's error.
  struct Grant {
    bool granted = false;
    ResourceID allocation;
    kinds::ComputeLimitsInfo data;
    std::string error;
  };
  // A request that cannot be read gives an empty grant, which WaitGrant takes as still waiting.
  Grant ReadGrant(ResourceID request) {
    Grant g;
    auto tx = client_->NewTx(kxctx::Context::Background(), {.name = "test.read"});
    EXPECT_TRUE(tx.has_value());
    auto info = (*tx)->GetStruct(request, true);
    if (!info) return g;
    if (auto errID = info->GetErrorID(); errID && !errID->IsEmpty())
      g.error = ErrorOf(**tx, *errID);
    if (auto out = info->GetOutput("allocation"); out && *out && (*out)->HasValue()) {
      auto alloc = kinds::GetComputeAllocationV1(**tx, kRunnerType, (*out)->Value, std::nullopt);
      EXPECT_TRUE(alloc.has_value()) << alloc.error().Text();
      // Set as soon as the output has a value, even if the allocation's data then cannot be read;
      // in that case the expectation above fails and the data stay at their defaults.
      g.granted = true;
      g.allocation = (*out)->Value;
      if (alloc) g.data = alloc->record.data;
    }
    (*tx)->Discard();
    return g;
  }
  // The result of the wait is not checked here: after a timeout the returned grant is neither
  // granted nor in error, so the caller has to look at both.
  Grant WaitGrant(ResourceID request) {
    Grant g;
    WaitFor([&] {
      g = ReadGrant(request);
      return g.granted || !g.error.empty();
    });
    return g;
  }
  // Returns once the executor has handled everything committed before: it
  // handles its notifications in order, so when a marker request has its
  // answer, the ones before it were handled. The marker asks for a negative
  // share, so that it is refused at once and holds nothing.
  void Barrier() {
    Req marker = CreateRequest(R"({"queue":"heavy","user":"u","cpuCores":-1,"memory":"1MB"})");
    // A fatal check ends just this method, which is why callers wrap Barrier in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_FALSE(WaitGrant(marker.request).error.empty()) << "the marker was never handled";
    Remove(marker.root);
  }
};

TEST_F(ComputeTest, RequestsAreGrantedWaitAndAreRefused) {
  ASSERT_NO_FATAL_FAILURE(StartController(MakeConfig()));
  // The whole machine (2 cores) for the first; the second waits for it.
  Req first = CreateRequest(R"({"queue":"heavy","user":"u","cpuCores":2,"memory":"1GiB"})");
  Grant g1 = WaitGrant(first.request);
  ASSERT_TRUE(g1.granted) << g1.error;
  EXPECT_EQ(g1.data.Queue, "heavy");
  EXPECT_EQ(g1.data.CPU, 2);
  EXPECT_EQ(g1.data.RAM.Int64(), int64_t(1) << 30);

  Req second = CreateRequest(R"({"queue":"heavy","user":"u","cpuCores":2})");
  // Two registrations mean that both requests have reached the planner. Only then does it say
  // anything that the second has no allocation.
  ASSERT_TRUE(WaitFor([&] {
    return !capture_.second->WithMessage("compute request was registered").empty() &&
           capture_.second->WithMessage("compute request was registered").size() >= 2;
  }));
  ASSERT_NO_FATAL_FAILURE(Barrier());
  // The barrier has passed, so the second request was handled and is really waiting, since the
  // first holds both of the 2 cores.
  EXPECT_FALSE(ReadGrant(second.request).granted) << "no capacity while the first holds it";
  Remove(first.root);  // the request and with it its allocation
  Grant g2 = WaitGrant(second.request);
  EXPECT_TRUE(g2.granted) << g2.error;

  // A queue that is not configured is served by the default queue, with the
  // defaults of its own name.
  Req other = CreateRequest(R"({"queue":"nope","user":"u"})");
  // Removed only after the new request was made, so the capacity freed here is what the request
  // for the unknown queue may need.
  Remove(second.root);
  Grant g3 = WaitGrant(other.request);
  ASSERT_TRUE(g3.granted) << g3.error;
  EXPECT_EQ(g3.data.Queue, "heavy");
  // The request names no amounts, so 1 core and 1 GiB, 1073741824 bytes, are defaults.
  EXPECT_EQ(g3.data.CPU, 1);
  EXPECT_EQ(g3.data.RAM.Int64(), int64_t(1) << 30);

  // A version 2 command runs at once with its allocation, whose limits its
  // expressions see.
  RunSpec v2;
  v2.version = "2";
  v2.location = "wd-v2";
  // The third request is not removed, so its allocation still exists when the command refers to
  // it.
  v2.allocation = g3.allocation;
  // The expression is evaluated against the allocation, which has 1 core, so the file must contain
  // 1 and not the machine's 2.
  v2.options = R"({"env":{"CORES":{"type":"expressionRef","value":"{system.cpu}"}}})";
  v2.args = ShArgs("echo $CORES > cores.txt");
  fs::create_directories(storage_ + "/wd-v2");
  Outcome o = WaitDone(CreateRun(v2).run);
  EXPECT_TRUE(o.ok) << o.error;
  EXPECT_EQ(ReadFile(WorkdirFile("wd-v2", "cores.txt")), "1\n");

  // Refused with an error at once instead of being left to wait: no amount of freed capacity could
  // satisfy it.
  Req negative = CreateRequest(R"({"queue":"heavy","user":"u","cpuCores":-1})");
  Grant g4 = WaitGrant(negative.request);
  EXPECT_FALSE(g4.granted);
  EXPECT_EQ(
      g4.error,
      "computation resources request cannot be met: amount of CPU cores cannot be negative: -1");
}

TEST_F(ComputeTest, WithoutADefaultQueueAnUnknownQueueIsRefusedAndTheServerStaysUp) {
  Config c = MakeConfig();
  // Cleared after MakeConfig, whose LoadDefaults has already run, so that an unknown queue has
  // nothing to fall back on.
  c.service.LocalRunner.DefaultQueueName = "";
  ASSERT_NO_FATAL_FAILURE(StartController(c));
  Req unknown = CreateRequest(R"({"queue":"nope","user":"u"})");
  Grant g = WaitGrant(unknown.request);
  EXPECT_FALSE(g.granted);
  EXPECT_NE(g.error.find("\"nope\" is not configured"), std::string::npos) << g.error;
  // A notification that carries readiness beside the deletion is a
  // deletion, and deleting it reaches no planner either.
  qxapi::Notification n;
  n.ResourceType = impl_->computeRequestType;
  n.ResourceID = unknown.request;
  n.ResourceReady = true;
  n.ResourceDeleted = true;
  // The count is taken beforehand, because the handler has to log the deletion during this very
  // call; the request's root is removed only afterwards.
  const size_t before = capture_.second->WithMessage("compute resources request deleted").size();
  kxerr::Error err =
      RetryConflicts([&] { return impl_->ProcessNotification(kxctx::Context::Background(), n); });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_GT(capture_.second->WithMessage("compute resources request deleted").size(), before);
  Remove(unknown.root);
  // A request for a configured queue is still granted after the refusal and the deletion, which
  // shows that neither broke the planner. Its default memory is 512 shifted by 20, or 536870912
  // bytes.
  Req known = CreateRequest(R"({"queue":"light","user":"u"})");
  Grant k = WaitGrant(known.request);
  ASSERT_TRUE(k.granted) << k.error;
  EXPECT_EQ(k.data.CPU, 1);
  EXPECT_EQ(k.data.RAM.Int64(), int64_t(512) << 20);
}

// Checks the two places where the configuration leaves the process, the log record and the debug
// page, against the same hidden values. Names of environment variables may be shown, so their
// presence is checked too; otherwise an empty record would pass.
TEST_F(ExecutorControllerTest, DebugRecordAndConfigurationShowNoSecretOrEnvironmentValue) {
  Config c = MakeConfig();
  // Unconfigured: the server's whole environment, the marker included.
  c.service.LocalRunner.Environments.local.CommandEnv = std::vector<std::string>{};
  c.service.LocalRunner.CommandEnv = {};
  // Called here by hand because MakeConfig had loaded its defaults before the list was emptied.
  cfg::ApplyCommandEnvDefaults(*c.service.LocalRunner.Environments.local.CommandEnv);
  // A second source with the secret inline, so that both kinds, file and map, are covered.
  c.service.Secrets.push_back(
      cfg::Secret{.Map = std::map<std::string, std::string>{{"INLINE", "inline-secret-value"}}});
  c.common.shared.OrvaneAddr = "<core&>\u2028";  // written escaped into the record
  ASSERT_NO_FATAL_FAILURE(StartController(c));

  auto recs = capture_.second->WithMessage("controller configuration");
  ASSERT_EQ(recs.size(), 1u);
  const std::string config = recs[0].Text("config").value_or("");
  // Puts a known key into the table without starting any work. The task has neither context nor
  // cancel function, which is enough here because the debug record reads only the keys.
  impl_->ActiveTasks()->Set(ResourceID(0x2A), std::make_shared<cancelableTask>());
  kxhttp::Request req;
  kxhttp::Response res;
  impl_->DebugHTTPHandlers().at("debug")(req, res);
  EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
  for (const std::string& text : {config, res.body}) {
    for (const char* hidden : {kMarkerValue, kSecretValue, "inline-secret-value"}) {
      EXPECT_EQ(text.find(hidden), std::string::npos) << hidden << " in " << text;
    }
    EXPECT_NE(text.find(kMarkerName), std::string::npos) << "the names are shown";
    EXPECT_NE(text.find("SECRETS ARE HIDDEN FROM DEBUG INFO"), std::string::npos);
  }
  // The ordered type keeps the keys as they stand in the text; the plain one would sort them and
  // the check of their order could not work.
  auto j = nlohmann::ordered_json::parse(res.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "Config", "PackagesAbsPath", "StorageAbsPath", "ActiveTasksCount",
                      "ActiveTasksKey", "Info", "ComputeRequestType", "ComputeAllocationType",
                      "RunCommandV1Type", "RunCommandV2Type", "SaveRunEnvType", "RunEnvType",
                      "PutAssetType", "Exec", "Limits"}));
  const std::pair<const char*, qxapi::ResourceType> types[] = {
      {"ComputeRequestType", {"ComputeRequest/executor", "1"}},
      {"ComputeAllocationType", {"ComputeAllocation/executor", "1"}},
      {"RunCommandV1Type", {"RunCommand/executor", "1"}},
      {"RunCommandV2Type", {"RunCommand/executor", "2"}},
      {"SaveRunEnvType", {"SaveRunEnv/executor", "1"}},
      {"RunEnvType", {"RunEnv/executor", "1"}},
      {"PutAssetType", {"PackagePutAssetsToWD", "1"}},
  };
  for (const auto& [key, t] : types) {
    EXPECT_EQ(j[key]["name"], t.Name) << key;
    EXPECT_EQ(j[key]["version"], t.Version) << key;
  }
  EXPECT_EQ(j["Info"]["Type"], "Runner/executor");
  EXPECT_EQ(j["ActiveTasksCount"], 1);
  EXPECT_EQ(j["ActiveTasksKey"], nlohmann::ordered_json::array({ResourceID(0x2A).String()}));
  EXPECT_EQ(j["Exec"], "debug info is not implemented");
  EXPECT_EQ(j["StorageAbsPath"], storage_);
  // Emptied in the configuration part, while StorageAbsPath above gives the resolved directory.
  EXPECT_EQ(j["Config"]["R"]["WDStorageRoot"], "");
  EXPECT_EQ(res.body.back(), '\n');
  // In the raw string the backslash sequences are literal characters, so this looks at the bytes
  // sent. The parsed value two lines on has the original characters again, which shows that the
  // escaping loses nothing.
  EXPECT_NE(res.body.find(R"("OrvaneAddr":"\u003ccore\u0026\u003e\u2028")"), std::string::npos)
      << res.body;
  EXPECT_EQ(j["Config"]["Ctl"]["OrvaneAddr"], "<core&>\u2028");
}

// The roots before registration: a missing one is made, the failures come
// one per line in the order packages, working directories, logs dir. The
// unwritable roots are checked in a child that gave up the root user.
TEST_F(ExecutorControllerTest, TheRootsAreCheckedBeforeRegistration) {
  // unprivileged cases run BeforeRegister in a child process without root rights, since permission
  // bits do not stop root from writing.
  struct Case {
    std::string name;
    std::function<void(Config&)> set_up;
    bool unprivileged;
    std::vector<std::string> lines;  // of the error, in order; empty: none
  };
  // One directory for all the unwritable paths, so that their permissions can be set apart from
  // the rest of the test's tree.
  const std::string locked = dir_.Path() + "/locked";
  const std::vector<Case> cases = {
      {"a missing storage root is made",
       [&](Config& c) { c.service.WDStorageRoot = dir_.Path() + "/new/storage"; },
       false,
       {}},
      {"unwritable roots",
       [&](Config& c) {
         // The storage and its logs directory are made in advance and later closed to writing,
         // while the packages root is left missing. The first line of the error is therefore about
         // mkdir and the other two about directories that cannot be written.
         fs::create_directories(locked + "/storage/logs");
         c.service.PackagesRoot = locked + "/no-packages";
         c.service.WDStorageRoot = locked + "/storage";
       },
       true,
       {"packages: mkdir " + locked + "/no-packages: permission denied",
        "working directories: directory \"" + locked + "/storage\" is not writable",
        "logs dir: directory \"" + locked + "/storage/logs\" is not writable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only root can change to another user, so without it this case is passed over and the rest
    // still run.
    if (c.unprivileged && ::geteuid() != 0) {
      std::cerr << "skipped: needs the root user to drop\n";
      continue;
    }
    Config cf = MakeConfig();
    c.set_up(cf);
    const std::string storageRoot = cf.service.WDStorageRoot;
    auto made = Controller::New({capture_.first, nullptr, qx_}, cf);
    ASSERT_TRUE(made) << made.error().Text();
    // Drops the records made while the controller was built, so that the count further down covers
    // BeforeRegister alone.
    capture_.second->TakeAll();
    std::string text;
    if (c.unprivileged) {
      // The unprivileged user reaches the roots, but may write none of them.
      const auto open = fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec;
      // Reaching a directory takes execute permission on each one above it, so the bit is added
      // for others from the temporary directory upward where it is absent. Without it the child
      // would fail on the way and not at the directories under test.
      for (fs::path p = dir_.Path(); p != p.root_path(); p = p.parent_path()) {
        if (fs::perms have = fs::status(p).permissions();
            (have & fs::perms::others_exec) == fs::perms::none) {
          fs::permissions(p, have | fs::perms::others_exec);
        }
      }
      // Others may read and enter but not write, which is the condition the expected messages
      // describe.
      fs::permissions(locked, open);
      fs::permissions(locked + "/storage", open);
      fs::permissions(locked + "/storage/logs", open);
      int out[2];
      ASSERT_EQ(::pipe(out), 0);
      // Forked, not spawned: the child runs this controller object's code as the unprivileged user.
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(out[0]);
        // The group is changed first: once the user ID is given up, the process no longer has the
        // right to change its group. Exit code 2 tells the parent that the child never got to the
        // check.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        // The child has its own copy of memory, so a result kept in a variable would not reach the
        // parent; the text goes back through the pipe. The child then leaves by _exit, so it runs
        // none of the test program's own cleanup.
        const std::string err(
            kxerr::Error((*made)->BeforeRegister(kxctx::Context::Background())).Text());
        (void)!::write(out[1], err.data(), err.size());
        ::_exit(0);
      }
      ::close(out[1]);
      char buf[4096];
      // read returns 0 only when no writing end is open any more. The parent has closed its own,
      // so the loop ends when the child exits.
      for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
      ::close(out[0]);
      int status = 0;
      ::waitpid(pid, &status, 0);
      // Checked before the text is used: empty output from a child that crashed would look like a
      // check without errors.
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    } else {
      kxerr::Error err = (*made)->BeforeRegister(kxctx::Context::Background());
      text = err ? std::string(err.Text()) : "";
      struct stat st {};
      ASSERT_EQ(::stat(storageRoot.c_str(), &st), 0);
      // 0750 gives everything to the owner, read and enter to the group and nothing to others.
      EXPECT_EQ(st.st_mode & 0777, 0750u);
      auto made = capture_.second->WithMessage("Directory \"" + storageRoot +
                                               "\" was created for working directories");
      ASSERT_EQ(made.size(), 1u);
      EXPECT_NE(made[0].Find(kxlog::LogToCLI.key), nullptr) << "told on the console";
    }
    std::vector<std::string> lines;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    // A fatal check, as the loop below uses one index for both lists.
    ASSERT_EQ(lines.size(), c.lines.size()) << text;
    for (size_t i = 0; i < lines.size(); ++i)
      EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u) << lines[i];
    (*made)->Stop({});
    (void)(*made)->Wait(kxctx::Context::Background());
  }
}

// What a save or an asset request got: its error, its outputs.
struct RequestOutcome {
  // Set by an error or by a value in "workdirOut". A run environment alone does not set it, so a
  // save is not taken as finished before its working directory is there as well.
  bool done = false;
  std::string error;
  ResourceID run_env, workdir_out;
  std::vector<std::string> files;  // of "workdirOut"
  std::string hash, root_path, env_type;
};

// Covers the requests whose work goes on in background threads after the handler has returned:
// saved run environments, their removal, and asset copies. Tests either wait for a result on the
// resource or stop the controller to be sure that no thread is left.
class BackgroundTasksTest : public ExecutorControllerTest {
 protected:
  struct Req {
    ResourceID root, id;
  };
  // A working directory at location with files, as a client makes it, and
  // the request made on it by fn (which returns the request).
  Req CreateRequest(const std::string& location, const std::vector<std::string>& files,
                    const std::function<kx::Result<ResourceID>(qxapi::Tx&, ResourceID wd)>& fn) {
    Req r;
    Write("test.createRequest", [&](qxapi::Tx& tx) -> kxerr::Error {
      ResourceID root = tx.CreateRoot({"test/execctlRoot", "1"});
      auto wds = kinds::CreateStorageWorkdirV1(tx, "local", location);
      if (!wds) return wds.error();
      kinds::WorkdirV1Data data;
      data.Files = files;
      data.Paths = std::vector<kinds::WorkdirFilePath>{};
      auto wd = kinds::CreateWorkdirV1(tx, data, *wds, ResourceID(), ResourceID());
      if (!wd) return wd.error();
      // The request is made in the same transaction as its working directory, by a function that
      // also locks its inputs; a failure there aborts the whole transaction.
      auto req = fn(tx, wd->id);
      if (!req) return req.error();
      tx.CreateField(root.FieldID("keep"), qxapi::FieldTypeDynamic);
      tx.SetFieldToResource(root.FieldID("keep"), *req);
      auto pr = tx.ToPersistentID(*req);
      if (!pr) return pr.error();
      auto proot = tx.ToPersistentID(root);
      if (!proot) return proot.error();
      r = {*proot, *pr};
      return {};
    });
    return r;
  }

  // settings is stored as given, so a test can hand over data of the wrong shape and see how the
  // request answers.
  Req CreateSave(const std::string& location, const std::vector<std::string>& files,
                 const std::string& settings) {
    return CreateRequest(
        location, files, [&](qxapi::Tx& tx, ResourceID wd) -> kx::Result<ResourceID> {
          ResourceID req = tx.CreateEphemeral(kinds::SaveRunEnvV1Type(kRunnerType), {});
          tx.SetFieldToResource(req.FieldID("settings"),
                                tx.CreateValue({"test/saveSettings", "1"},
                                               {.Data = settings, .ErrorIfExists = false}));
          tx.SetFieldToResource(req.FieldID("workdirIn"), wd);
          tx.SetFieldToResource(
              req.FieldID("packagesMap"),
              tx.CreateValue({"test/packagesMap", "1"}, {.Data = "{}", .ErrorIfExists = false}));
          tx.LockInputs(req);
          return req;
        });
  }

  // paths goes into the request as raw JSON: a list gives usable data, while a single quoted
  // string gives data of the wrong shape.
  Req CreatePutAssets(const std::string& location, const std::string& pkgPath, bool external,
                      const std::string& paths) {
    return CreateRequest(location, {}, [&](qxapi::Tx& tx, ResourceID wd) -> kx::Result<ResourceID> {
      kinds::InstalledPackageV1Meta meta;
      meta.Path = pkgPath;
      // Decides how the path is read: an external package is given by an absolute path, a managed
      // one by a path below the packages root.
      meta.IsExternal = external;
      auto pkg = kinds::CreateInstalledPackageV1(tx, {}, meta, "name: tools");
      if (!pkg) return kx::Err(pkg.error());
      tx.LockInputs(pkg->id);
      tx.LockOutputs(pkg->id);
      ResourceID req = tx.CreateEphemeral(kinds::PackagePutAssetsToWDV1Type,
                                          {.Data = R"({"paths":)" + paths + "}"});
      tx.SetFieldToResource(req.FieldID("package"), pkg->id);
      tx.SetFieldToResource(req.FieldID("workdirIn"), wd);
      tx.LockInputs(req);
      return req;
    });
  }

  RequestOutcome ReadRequest(ResourceID id) {
    RequestOutcome o;
    auto tx = client_->NewTx(kxctx::Context::Background(), {.name = "test.read"});
    EXPECT_TRUE(tx.has_value());
    auto info = (*tx)->GetStruct(id, true);
    if (!info) return o;
    if (auto errID = info->GetErrorID(); errID && !errID->IsEmpty()) {
      o.done = true;
      o.error = ErrorOf(**tx, *errID);
    }
    if (auto out = info->GetOutput("runEnv"); out && *out && (*out)->HasValue()) {
      o.run_env = (*out)->Value;
      auto read = kinds::GetRunEnvV1(**tx, kRunnerType, o.run_env, std::nullopt, {});
      EXPECT_TRUE(read.has_value()) << read.error().Text();
      const kinds::RunEnvV1 env = read ? read->record : kinds::RunEnvV1();
      // Joined as algorithm, colon and value, the form in which the tests write the expected
      // digests.
      o.hash = env.Data().hash.Alg().String() + ":" + env.Data().hash.Value();
      o.root_path = env.Meta().root_path;
      o.env_type = env.EnvType();
    }
    if (auto out = info->GetOutput("workdirOut"); out && *out && (*out)->HasValue()) {
      o.done = true;
      o.workdir_out = (*out)->Value;
      auto wd = kinds::GetWorkdirV1(**tx, o.workdir_out);
      EXPECT_TRUE(wd) << wd.error().Text();
      if (wd && wd->record.Files) o.files = *wd->record.Files;
      std::sort(o.files.begin(), o.files.end());
    }
    (*tx)->Discard();
    return o;
  }

  RequestOutcome WaitRequest(ResourceID id) {
    RequestOutcome o;
    EXPECT_TRUE(WaitFor([&] { return (o = ReadRequest(id)).done; }))
        << id.String() << " got no result";
    return o;
  }

  // The controller stopped and its background threads joined.
  void StopAndJoin() {
    // The stop comes first, then the last use of impl_ is dropped, and its destructor joins what
    // is still running. impl_ is null afterwards, so a test that goes on has to start a controller
    // again.
    StopController();
    impl_.reset();
  }

  // Returns relative paths in sorted order and leaves directories out, so a tree of empty
  // directories looks like an empty one. It throws if dir does not exist, so an empty result also
  // shows that the directory is there.
  std::vector<std::string> TreeOf(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(BackgroundTasksTest, SavesCopyTheListedPathsAndDigestWhatWasCopied) {
  ASSERT_NO_FATAL_FAILURE(StartController(MakeConfig()));
  // Two directories with equal content but different names, so that the digests can show that
  // content counts and the place does not.
  for (const std::string wd : {"env-a", "env-b"}) {
    WriteFile(WorkdirFile(wd, "bin/run"), "#!/bin/sh\n");
    WriteFile(WorkdirFile(wd, "lib/tool"), "tool");
    WriteFile(WorkdirFile(wd, "lib/other"), "left out");
  }
  fs::create_directories(storage_ + "/env-empty");
  const std::vector<std::string> files = {"bin/run", "lib/other", "lib/tool"};
  // One path names a file and the other a directory, so both kinds of copy are covered, and the
  // order is not alphabetical. lib/other is recorded but not listed and must stay out of the saved
  // tree.
  const std::string settings = R"({"paths":["lib/tool","bin"],"type":"python"})";
  Req a = CreateSave("env-a", files, settings);
  Req b = CreateSave("env-b", files, settings);
  Req empty = CreateSave("env-empty", {}, R"({"paths":[],"type":"none"})");
  // The first path exists and the second does not, so the failure comes in a save that also has
  // something to copy.
  Req missing = CreateSave("env-a", files, R"({"paths":["bin","no-such"],"type":"python"})");
  Req garbled = CreateSave("env-a", files, R"({"paths":"bin"})");

  RequestOutcome oa = WaitRequest(a.id), ob = WaitRequest(b.id), oe = WaitRequest(empty.id);
  for (const auto* o : {&oa, &ob, &oe}) EXPECT_EQ(o->error, "");
  // A save's directory is named after its request, which keeps two saves of equal content apart.
  const std::string dirA = "run-environments/" + a.id.PathString();
  EXPECT_EQ(oa.root_path, dirA);
  EXPECT_EQ(oa.env_type, "python");
  EXPECT_EQ(TreeOf(packages_ + "/" + dirA), (std::vector<std::string>{"bin/run", "lib/tool"}));
  EXPECT_EQ(ReadFile(packages_ + "/" + dirA + "/lib/tool"), "tool");
  EXPECT_EQ(fs::status(packages_ + "/" + dirA).permissions() & fs::perms::all, fs::perms(0750));
  // The new working directory holds all three files, lib/other included: saving copies from it and
  // takes nothing away.
  EXPECT_EQ(oa.files, files) << "the new working directory lists what is there";
  // The prefix has 7 characters and a SHA-256 digest in hexadecimal 64, which makes 71.
  EXPECT_EQ(oa.hash.size(), std::string("sha256:").size() + 64);
  EXPECT_EQ(oa.hash, ob.hash) << "equal content, equal digest";
  EXPECT_EQ(oe.hash, "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(TreeOf(packages_ + "/run-environments/" + empty.id.PathString()).empty());

  RequestOutcome om = WaitRequest(missing.id);
  const std::string from = Q(storage_ + "/env-a"),
                    to = Q(packages_ + "/run-environments/" + missing.id.PathString());
  // Only the part up to the colon is compared; it names both ends of the copy, and the cause
  // follows it.
  EXPECT_EQ(om.error.rfind("failed to copy data from " + from + " to " + to + ": ", 0), 0u)
      << om.error;
  EXPECT_TRUE(om.run_env.IsEmpty()) << "a failed save publishes no run environment";
  EXPECT_TRUE(om.workdir_out.IsEmpty());
  RequestOutcome og = WaitRequest(garbled.id);
  EXPECT_NE(og.error, "") << "settings of the wrong shape are the request's error";
  EXPECT_TRUE(og.run_env.IsEmpty());

  // What another program left in the working directory is no file to save:
  // refused at once by its name there, where opening the FIFO would wait
  // for a writer that never comes.
  fs::create_directories(storage_ + "/env-special");
  kxfs::testing::SpecialFiles special(storage_ + "/env-special");
  // The item names are those the helper creates; the second column is the word the message has to
  // use for each kind.
  for (const auto& [item, kind] : std::vector<std::pair<std::string, std::string>>{
           {"fifo", "named pipe"}, {"sock", "socket"}, {"null", "character device"}}) {
    SCOPED_TRACE(item);
    Req r = CreateSave("env-special", {item}, R"({"paths":[)" + Q(item) + R"(],"type":"t"})");
    RequestOutcome o = WaitRequest(r.id);
    EXPECT_NE(o.error.find(Q(item) + " is a " + kind + ", not a regular file"), std::string::npos)
        << o.error;
    EXPECT_TRUE(o.run_env.IsEmpty());
  }
}

TEST_F(BackgroundTasksTest, DeletedRunEnvironmentsRemoveOnlyTheirOwnDirectory) {
  ASSERT_NO_FATAL_FAILURE(StartController(MakeConfig()));
  WriteFile(packages_ + "/run-environments/0xABC/bin/run", "x");
  WriteFile(packages_ + "/installed/pkg/file", "keep");
  WriteFile(dir_.Path() + "/x/file", "outside");
  // Removal must touch only run-environments/0xABC. The paths ".", "a/..", "/" and "" all come
  // down to the packages root, and "../x" tries for the directory x that stands beside it.
  // "installed" is the entry that gets no packages map, so its directory must survive too.
  const std::vector<std::string> roots = {
      "installed", "run-environments/0xABC", ".", "../x", "a/..", "/", ""};
  std::vector<ResourceID> keep;
  for (const auto& rootPath : roots) {
    Write("test.createRunEnv", [&](qxapi::Tx& tx) -> kxerr::Error {
      ResourceID root = tx.CreateRoot({"test/execctlRoot", "1"});
      // The first has no packages map: it can never be read, and must not
      // stop the controller from serving the others.
      std::optional<qxapi::Reference> packagesMap;
      if (!keep.empty()) {
        packagesMap.emplace();
        packagesMap->R =
            tx.CreateValue({"test/packagesMap", "1"}, {.Data = "{}", .ErrorIfExists = false});
      }
      auto env = kinds::CreateRunEnvV1(tx, kRunnerType, {}, {"client", rootPath}, {}, packagesMap);
      if (!env) return env.error();
      tx.CreateField(root.FieldID("keep"), qxapi::FieldTypeDynamic);
      tx.SetFieldToResource(root.FieldID("keep"), env->ID());
      auto proot = tx.ToPersistentID(root);
      if (!proot) return proot.error();
      keep.push_back(*proot);
      return {};
    });
  }
  // All are removed together, with the unreadable one first, so the others are served only if that
  // one does not block them.
  for (ResourceID root : keep) Remove(root);
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(packages_ + "/run-environments/0xABC"); }));
  EXPECT_TRUE(WaitFor([&] {
    return capture_.second
               ->WithMessage(
                   "run environment root path names the packages root: nothing is removed")
               .size() == 4;
  }));
  // Every removal thread has ended once the controller is stopped.
  StopAndJoin();
  // Looked at only after the join: while a removal was still running, an intact file could yet be
  // deleted.
  EXPECT_EQ(ReadFile(packages_ + "/installed/pkg/file"), "keep");
  EXPECT_EQ(ReadFile(dir_.Path() + "/x/file"), "outside");
  for (const auto& r : capture_.second->WithMessage(
           "run environment root path names the packages root: nothing is removed")) {
    EXPECT_TRUE(r.Text("resource_id").has_value());
  }
}

TEST_F(BackgroundTasksTest, AssetsComeFromExternalAndManagedPackages) {
  // Managed and external packages hold a file of the same name with different content, so reading
  // from the wrong root would show in the copied text.
  ASSERT_NO_FATAL_FAILURE(StartController(MakeConfig()));
  const std::string external = dir_.Path() + "/external/pkg";
  WriteFile(external + "/share/data.txt", "external");
  WriteFile(packages_ + "/managed/pkg/share/data.txt", "managed");
  WriteFile(packages_ + "/managed/pkg/bin/tool", "tool");
  for (const char* wd : {"wd-ext", "wd-man", "wd-empty", "wd-missing"})
    fs::create_directories(storage_ + "/" + wd);
  // Names a directory, where the managed request below names single files; the result lists
  // share/data.txt in both cases, so directories are copied with their content.
  Req ext = CreatePutAssets("wd-ext", external, true, R"(["share"])");
  Req man = CreatePutAssets("wd-man", "managed/pkg", false, R"(["bin/tool","share/data.txt"])");
  Req empty = CreatePutAssets("wd-empty", "managed/pkg", false, "[]");
  Req missing = CreatePutAssets("wd-missing", "managed/pkg", false, R"(["share","no-such"])");
  // Refused for its data, so sharing the directory wd-empty with another request does no harm.
  Req garbled = CreatePutAssets("wd-empty", "managed/pkg", false, R"("share")");

  RequestOutcome oe = WaitRequest(ext.id), om = WaitRequest(man.id), o0 = WaitRequest(empty.id);
  EXPECT_EQ(oe.error, "");
  EXPECT_EQ(oe.files, (std::vector<std::string>{"share/data.txt"}));
  EXPECT_EQ(ReadFile(WorkdirFile("wd-ext", "share/data.txt")), "external");
  EXPECT_EQ(om.files, (std::vector<std::string>{"bin/tool", "share/data.txt"}));
  EXPECT_EQ(ReadFile(WorkdirFile("wd-man", "share/data.txt")), "managed");
  EXPECT_EQ(o0.error, "");
  EXPECT_FALSE(o0.workdir_out.IsEmpty()) << "nothing to copy still gives a working directory";

  RequestOutcome ox = WaitRequest(missing.id);
  const std::string prefix = "failed to copy data from " + Q(packages_ + "/managed/pkg") + " to " +
                             Q(storage_ + "/wd-missing") + ": ";
  // The source in the message is the full path below the packages root, although the request gave
  // only managed/pkg.
  EXPECT_EQ(ox.error.rfind(prefix, 0), 0u) << ox.error;
  EXPECT_TRUE(ox.workdir_out.IsEmpty());
  RequestOutcome og = WaitRequest(garbled.id);
  EXPECT_NE(og.error, "") << "data of the wrong shape is the request's error";
}

// Returns 0 on success; the command's output is thrown away, so callers go by the status alone.
int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A small ext4 file system of the test's own on a loop device, mounted at a
// directory the test picks. Frozen, it holds every writer in the kernel
// until it is thawed; it is thawed and unmounted at the end whatever happened.
class FreezableMount {
 public:
  // Does not throw or fail the test: the reason is kept in why_, and mounted_ becomes true only
  // after the mount succeeded. The caller can then skip the test, and the destructor knows whether
  // there is something to unmount.
  FreezableMount(const std::string& image, const std::string& at) : image_(image), at_(at) {
    if (::geteuid() != 0) {
      why_ = "not root";
      return;
    }
    fs::create_directories(at_);
    // truncate makes a 16 MiB file without writing its blocks, and -F lets mkfs accept a plain
    // file where it expects a device.
    if (Sh("truncate -s 16M " + image_) != 0 || Sh("mkfs.ext4 -q -F " + image_) != 0) {
      why_ = "mkfs.ext4 failed";
      return;
    }
    if (Sh("mount -o loop " + image_ + " " + at_) != 0) {
      why_ = "mounting a loop device is refused here";
      return;
    }
    mounted_ = true;
  }
  ~FreezableMount() {
    Thaw();
    // If the normal unmount is refused because something still uses the directory, the lazy one
    // detaches it now and finishes once it is free.
    if (mounted_ && Sh("umount " + at_) != 0) (void)Sh("umount -l " + at_);
  }
  FreezableMount(const FreezableMount&) = delete;
  FreezableMount& operator=(const FreezableMount&) = delete;

  const std::string& Unavailable() const { return why_; }
  bool Freeze() {
    frozen_ = Sh("fsfreeze -f " + at_) == 0;
    return frozen_;
  }
  void Thaw() {
    // Does nothing unless frozen, so the test can thaw early and the destructor can call this
    // again.
    if (frozen_) (void)Sh("fsfreeze -u " + at_);
    frozen_ = false;
  }

 private:
  std::string image_, at_, why_;
  bool mounted_ = false;
  bool frozen_ = false;
};

// Whether this process holds path open.
bool OpenHere(const std::string& path) {
  // The links under /proc/self/fd give real paths, so the path is resolved first; a symbolic link
  // in the temporary directory's name would otherwise prevent any match.
  const fs::path real = fs::canonical(path);
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // Descriptors may close while the directory is being read. The variant with an error code then
    // gives an empty path, which matches nothing, where the other would throw.
    if (fs::read_symlink(e.path(), ec) == real) return true;
  }
  return false;
}

// A copy held under way by its frozen destination: the request is deleted
// once the copy has its source open and waits to write the file.
TEST_F(BackgroundTasksTest, DeletionDuringTheCopyLeavesNothing) {
  // A first start registers the controller's subscription: the requests'
  // notifications then wait for the second.
  ASSERT_NO_FATAL_FAILURE(StartController(MakeConfig()));
  // The threads have to be gone before the requests are made, or the first controller would serve
  // them ahead of the freeze.
  StopAndJoin();
  WriteFile(WorkdirFile("wd-save", "data"), "saved");
  WriteFile(packages_ + "/slow/pkg/data", "asset");
  // Made before the controller starts, so that the save's own directory,
  // named by its request, is a mount point already: making it then writes
  // nothing on the frozen file system, and the save reaches its copy.
  const Req save = CreateSave("wd-save", {"data"}, R"({"paths":["data"],"type":"t"})");
  const Req assets = CreatePutAssets("wd-assets", "slow/pkg", false, R"(["data"])");
  struct Case {
    std::string name;
    Req r;
    std::string source, destination;
    // How the cancellation cause begins, up to the resource ID; the two kinds of request word it
    // differently.
    std::string cause_prefix;
  };
  const std::vector<Case> cases = {
      {"save", save, WorkdirFile("wd-save", "data"),
       packages_ + "/run-environments/" + save.id.PathString(), "\"'"},
      {"assets", assets, packages_ + "/slow/pkg/data", storage_ + "/wd-assets",
       "put assets task was canceled: resource '"},
  };
  // Held by pointer because a mount can be neither copied nor moved, while a vector has to move
  // its elements as it grows.
  std::vector<std::unique_ptr<FreezableMount>> mounts;
  for (const Case& c : cases) {
    mounts.push_back(std::make_unique<FreezableMount>(dir_ / (c.name + ".img"), c.destination));
    // Leaves the test at once; the mounts made so far are undone by their destructors.
    if (!mounts.back()->Unavailable().empty())
      GTEST_SKIP() << "no file system of the test's own: " << mounts.back()->Unavailable();
    ASSERT_TRUE(mounts.back()->Freeze()) << "fsfreeze refused";
  }
  // The copies' threads are held until the thaw: it comes before the stop
  // at the end, and before the teardown's when an assertion ends the test.
  ASSERT_NO_FATAL_FAILURE(StartController(MakeConfig()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<cancelableTask> task;
    ASSERT_TRUE(WaitFor([&] {
      // The task is copied out of the table, so its context can still be examined after the entry
      // has been deleted and cleaned up.
      auto [t, found] = impl_->ActiveTasks()->Get(c.r.id);
      task = t;
      return found;
    }));
    // The source is opened before the destination is made, and stays open
    // while that waits on the frozen file system.
    ASSERT_TRUE(WaitFor([&] { return OpenHere(c.source); })) << "the copy never opened its source";
    Remove(c.r.root);
    // The cancellation has to arrive while the copy is still held by the freeze, which shows that
    // cancelling does not wait for the copy to end.
    EXPECT_TRUE(WaitFor([&] { return static_cast<bool>(task->ctx.Err()); }));
    // The cause says which resource was deleted; the context's plain error would only say that it
    // was cancelled.
    const std::string cause(task->ctx.Cause().Text());
    EXPECT_EQ(cause.rfind(c.cause_prefix + c.r.id.String() + "' (", 0), 0u) << cause;
    EXPECT_NE(cause.find("was deleted"), std::string::npos) << cause;
  }
  for (auto& m : mounts) m->Thaw();
  StopAndJoin();
  // Each of these records would mean that a cancelled task had still tried to write a result or an
  // error to its deleted request. They are looked for after the join, when no thread is left to
  // write one.
  for (const char* m : {"failed to send error to resource",
                        "failed to set PutAssets result to resource after operation",
                        "failed to create workdir resource after run env save operation"}) {
    EXPECT_TRUE(capture_.second->WithMessage(m).empty()) << m;
  }
}

}  // namespace
}  // namespace orvane::runner::execctl
