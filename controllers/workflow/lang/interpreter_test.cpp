/*
 * Runs small scripts through real interpreters and checks the returned error together with the
 * captured log records. RunCode covers the common path, from a runtime with a given template name
 * to the error and the logs of one run. Tests that need their own context, or that call
 * CompileScript or Eval, build the interpreter themselves. The last test reuses one interpreter
 * for many runtimes, to show that nothing a script does to a module reaches the next run.
 */
#include "controllers/workflow/lang/interpreter.h"

#include <gtest/gtest.h>

#include <thread>

#include "controllers/workflow/lang/test_support.h"
#include "util/kxlog/capture.h"

namespace orvane::workflow::lang {
namespace {

// The capture is declared first because the logger's initialiser uses it. The logger writes into
// this shared capture, so the records can be read after the interpreter has logged.
struct Logged {
  std::shared_ptr<kxlog::Capture> capture = std::make_shared<kxlog::Capture>();
  kxlog::Logger logger{kxlog::NewCaptureCore(capture)};
};

TEST(InterpreterTest, DefaultsFillOnlyTheirThreeSettings) {
  Interpreter empty = NewInterpreter({});
  EXPECT_EQ(empty.GetSettings().CoreVersion, "0.0.0");
  EXPECT_EQ(empty.GetSettings().MaxExecutionTime, std::chrono::seconds(60));
  EXPECT_TRUE(empty.GetSettings().Logger.has_value());
  // Absent flags must stay absent: that is what makes CreateRuntime leave the runtime's own flags
  // alone.
  EXPECT_FALSE(empty.GetSettings().FeatureFlags.has_value());

  Settings s;
  s.CoreVersion = "2.1.0";
  // A negative limit is a deliberate choice, so filling the defaults must not turn it back into 60
  // seconds.
  s.MaxExecutionTime = std::chrono::nanoseconds(-1);
  s.LoadDefaults();
  EXPECT_EQ(s.CoreVersion, "2.1.0");
  EXPECT_EQ(s.MaxExecutionTime.count(), -1);

  s.FeatureFlags = std::unordered_map<std::string, bool>{{"f", true}};
  s.Runners = {"r1", "r2"};
  // The interpreter is a temporary that is gone after this statement, so the options checked below
  // must belong to the runtime itself.
  auto rt = Interpreter(s).CreateRuntime(std::nullopt, RuntimeContext{});
  EXPECT_EQ(rt->GetOptions().coreVersion, "2.1.0");
  EXPECT_EQ(rt->GetOptions().featureFlags.at("f"), true);
  EXPECT_EQ(rt->GetOptions().runners, s.Runners);
}

// The run's error for code under a runtime named name (none when empty).
struct RunOutcome {
  kxerr::Error err;
  std::vector<kxlog::CapturedRecord> logs;
};
// The default limit of 20 seconds ends a script that unexpectedly loops, so a broken test fails
// instead of hanging.
RunOutcome RunCode(const std::string& code, const std::string& name, std::vector<LibInfo> libs = {},
                   std::chrono::nanoseconds limit = std::chrono::seconds(20)) {
  Logged logged;
  Settings s;
  s.Logger = logged.logger;
  s.MaxExecutionTime = limit;
  Interpreter interp(s);
  auto rt = interp.CreateRuntime(std::nullopt, RuntimeContext{});
  rt->WithDeps(TemplateDeps{name, name.empty() ? "" : "1.2", std::move(libs), {}, {}});
  auto compiled = CompileForTest(rt, code);
  // A script that does not compile comes back with no records, so a check for exactly one record
  // also catches a snippet that never ran.
  if (!compiled) return {compiled.error(), {}};
  kxerr::Error err = interp.Run(kxctx::Context::Background(), **compiled);
  return {err, logged.capture->Records()};
}

TEST(InterpreterTest, AnEndlessLoopStopsAtTheLimitAndStaysADeadline) {
  auto out = RunCode("x := 0\nfor {\n  x = 1\n}", "tpl", {}, std::chrono::seconds(1));
  ASSERT_TRUE(out.err);
  // The deadline must still be found as the cause beneath the added template name, since callers
  // tell a timeout apart this way.
  EXPECT_TRUE(kxerr::Is(out.err, kxctx::DeadlineExceeded)) << out.err.Text();
  const std::string text(out.err.Text());
  // The core gives the context's own error, with no trace to rename.
  EXPECT_EQ(text, "template: tpl@1.2\n\tcontext deadline exceeded");
  ASSERT_EQ(out.logs.size(), 1u);
  EXPECT_EQ(out.logs[0].message, "cannot run script");
  EXPECT_EQ(out.logs[0].level, kxlog::Level::kError);
  EXPECT_NE(out.logs[0].Find("dependencies"), nullptr);
  EXPECT_EQ(out.logs[0].Text("error"), text);
  EXPECT_NE(out.logs[0].Find("stats"), nullptr);
}

TEST(InterpreterTest, WithoutALimitTheCallersCancellationEndsTheRun) {
  Logged logged;
  Settings s;
  s.Logger = logged.logger;
  s.MaxExecutionTime = std::chrono::nanoseconds(-1);
  Interpreter interp(s);
  auto rt = interp.CreateRuntime(std::nullopt, RuntimeContext{});
  auto compiled = CompileForTest(rt, "for {\n}");
  ASSERT_TRUE(compiled.has_value()) << compiled.error().Text();
  auto [ctx, cancel] = kxctx::WithCancel(kxctx::Context::Background());
  // With the limit switched off, this thread is the only thing that ends the endless loop.
  std::thread canceller([cancel = cancel] {
    // Not a wait: the context ends while the loop runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  kxerr::Error err = interp.Run(ctx, **compiled);
  // Joined before the first ASSERT, because a failing ASSERT leaves the test at once and
  // destroying a thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(kxerr::Is(err, kxctx::Canceled)) << err.Text();
  auto records = logged.capture->WithMessage("cannot run script");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Find("stats"), nullptr) << "statistics go with a deadline only";
}

TEST(InterpreterTest, ARunErrorNamesTheTemplateOrItsDescription) {
  // The line break inside the function puts the failing call g() on the library's second line,
  // hence "mylib:2:" in the trace.
  const std::string lib = "export { f: func() { g := undefined\nreturn g() } }";
  auto named = RunCode("m := import(\"mylib\")\nm.f()", "tpl", {LibInfo{"mylib", "1", {}, lib}});
  ASSERT_TRUE(named.err);
  const std::string text(named.err.Text());
  EXPECT_TRUE(text.starts_with("template: tpl@1.2\n\tRuntime Error: ")) << text;
  EXPECT_NE(text.find("\tat mylib:2:"), std::string::npos) << text;
  EXPECT_NE(text.find("\tat tpl:2:1"), std::string::npos) << text;
  // The main source's placeholder name must be gone from the whole trace, not just from its first
  // position.
  EXPECT_EQ(text.find("(main)"), std::string::npos) << text;
  ASSERT_EQ(named.logs.size(), 1u);
  EXPECT_EQ(named.logs[0].message, "cannot run script");
  EXPECT_EQ(named.logs[0].Find("stats"), nullptr);

  auto described = RunCode("// renders the thing\nx := undefined\nx()", "");
  ASSERT_TRUE(described.err);
  const std::string dtext(described.err.Text());
  EXPECT_TRUE(
      dtext.starts_with("template description:\n// renders the thing\nerror: Runtime Error: "))
      << dtext;
  EXPECT_NE(dtext.find("\tat (main):3:1"), std::string::npos) << dtext;

  // Neither a name nor a description is present, so the error has to come through without any
  // heading.
  auto bare = RunCode("x := undefined\nx()", "");
  ASSERT_TRUE(bare.err);
  EXPECT_TRUE(std::string(bare.err.Text()).starts_with("Runtime Error: ")) << bare.err.Text();
}

TEST(InterpreterTest, AnExitCallIsASuccess) {
  // The lines after the exit call would fail with a runtime error, so an empty error proves that
  // they did not run.
  auto out = RunCode("qxapi := import(\"qxapi\")\nqxapi.exit()\nx := undefined\nx()", "tpl");
  EXPECT_FALSE(out.err) << out.err.Text();
  ASSERT_EQ(out.logs.size(), 1u);
  EXPECT_EQ(out.logs[0].message, "script was interrupted by .exit() call");
  EXPECT_EQ(out.logs[0].level, kxlog::Level::kInfo);
}

TEST(InterpreterTest, ACompileErrorIsLoggedWithTheTemplateAndReturnedUnchanged) {
  Logged logged;
  Settings s;
  s.Logger = logged.logger;
  Interpreter interp(s);
  auto rt = interp.CreateRuntime(std::nullopt, RuntimeContext{});
  // This import is expected to be refused at compile time, so no run is needed to get an error.
  const std::string code = "os := import(\"os\")";
  auto compiled = interp.CompileScript(interp.CreateScript(rt, code));
  ASSERT_FALSE(compiled.has_value());
  auto records = logged.capture->WithMessage("cannot compile script");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Text("template"), code);
  EXPECT_EQ(records[0].Text("error"), std::string(compiled.error().Text()));
  EXPECT_NE(records[0].Find("dependencies"), nullptr);

  // Eval logs the same and gives the same error.
  auto rt2 = interp.CreateRuntime(std::nullopt, RuntimeContext{});
  kxerr::Error err = interp.Eval(kxctx::Context::Background(), rt2, code);
  EXPECT_EQ(err.Text(), compiled.error().Text());
  // The capture still holds the record from CompileScript, so one more from Eval makes two.
  EXPECT_EQ(logged.capture->WithMessage("cannot compile script").size(), 2u);
}

TEST(InterpreterTest, EvalRunsATemplateAndFreezesItsRuntime) {
  Interpreter interp({});
  auto rt = interp.CreateRuntime(std::nullopt, RuntimeContext{});
  EXPECT_FALSE(interp.Eval(kxctx::Context::Background(), rt, "x := 1 + 1"));
  EXPECT_TRUE(rt->InUse());
  EXPECT_GT(rt->Stats().TimeRun.count(), 0);
}

TEST(InterpreterTest, NoTemplateChangesTheModulesTheNextOneImports) {
  Interpreter interp({});
  // Returns what a fresh runtime prints about the three modules. The print goes to the runtime's
  // logger, which is captured, while the interpreter's own logger discards its records.
  auto modulesSeen = [&] {
    Logged logged;
    auto rt = interp.CreateRuntime(logged.logger, RuntimeContext{});
    kxerr::Error err = interp.Eval(kxctx::Context::Background(), rt, R"(
qxapi := import("qxapi")
tx := import("tx")
log := import("log")
qxapi.print(string(qxapi), string(tx), string(log), qxapi.coreVersion)
)");
    EXPECT_FALSE(err) << err.Text();
    auto records = logged.capture->Records();
    // Any count other than one gives an empty string, which cannot equal the earlier text with its
    // version number.
    return records.size() == 1 ? records[0].message : std::string();
  };
  const std::string before = modulesSeen();
  ASSERT_NE(before.find("0.0.0"), std::string::npos) << before;

  // Every runtime imports the same maps: a member that a script could change
  // in place (a container) would carry one run's state into the next.
  auto rt = interp.CreateRuntime(std::nullopt, RuntimeContext{});
  for (const SharedModule& m : rt->sharedModules()) {
    for (const auto& [name, v] : m.map->Value()) {
      const virla::Kind k = v->kind();
      EXPECT_TRUE(k == virla::Kind::kUserFunction || k == virla::Kind::kString ||
                  k == virla::Kind::kInt || k == virla::Kind::kBool)
          << m.name << "." << name << " is a " << v->TypeName();
    }
  }

  // The first five try to alter an imported module directly, by assignment, by a new member or by
  // deletion; the last one alters a copy.
  const char* const changes[] = {
      "qxapi := import(\"qxapi\")\nqxapi.coreVersion = \"9.9.9\"",
      "q := import(\"qxapi\")\nq[\"print\"] = 1",
      "tx := import(\"tx\")\ntx.createStruct = undefined",
      "log := import(\"log\")\nlog.extra = 1",
      "q := import(\"qxapi\")\ndelete(q, \"print\")",
      "q := copy(import(\"qxapi\"))\nq.coreVersion = \"9.9.9\"\nq.extra = 1",
  };
  for (const char* change : changes) {
    SCOPED_TRACE(change);
    // Whether the script fails or succeeds is irrelevant here; what counts is that a later import
    // looks the same as before.
    auto rt = interp.CreateRuntime(std::nullopt, RuntimeContext{});
    (void)interp.Eval(kxctx::Context::Background(), rt, change);
    EXPECT_EQ(modulesSeen(), before);
  }
}

}  // namespace
}  // namespace orvane::workflow::lang
