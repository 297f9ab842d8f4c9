/*
 * Fixes how a run command's environment, command name and arguments are rendered, checked and read
 * from storage. The in-memory tests start from Record() and change only what a case needs.
 * Validate is a dry run that gathers problems; after it RenderedEnv has to come first, since it
 * keeps the environment and limits that RenderedCmd and RenderedArgs draw on. The server test
 * stores commands of versions 1 and 2 and takes both through the same sequence.
 */
#include "qxapi/kinds/runcmd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/helpers.h"
#include "qxapi/kinds/kinds_test_fixture.h"
#include "qxapi/kinds/maps.h"
#include "qxapi/qxapi/errors.h"

namespace orvane::kinds {
namespace {

using qxapi::ResourceID;

RunCommandArgV1 Arg(std::string_view type, std::string value) {
  return {argType(std::string(type)), std::move(value), ""};
}

// An environment value is either a plain string, built by Lit, or an argument to be rendered,
// built by Val.
kxjson::StringOr<RunCommandArgV1> Lit(std::string s) { return kxjson::StringOr<RunCommandArgV1>::Str(std::move(s)); }
kxjson::StringOr<RunCommandArgV1> Val(RunCommandArgV1 a) {
  return kxjson::StringOr<RunCommandArgV1>::Val(std::move(a));
}

// A record as the reader would give it: a package "tool" under the root and
// the rule t naming it.
RunCommandRunnerV1or2 Record() {
  RunCommandRunnerV1or2 r;
  InstalledPackageV1 pkg;
  pkg.id = ResourceID(3);
  pkg.meta.Path = "pkgs/tool";
  r.refs = RunCommandRefsV1Builder(ResourceID(1)).Package("tool", pkg).Build();
  // The rule is entered under both spellings because the cases use {t} as a placeholder, as in
  // "{t}/bin", and the bare t as a name inside an expression.
  r.options.substitutions = {{"t", "tool"}, {"{t}", "tool"}};
  r.cmd = Arg(kArgString, "run");
  return r;
}

TEST(RunCommandTest, RenderedEnvPutsThePathLast) {
  struct Case {
    std::string name;
    EnvList defaults;
    std::map<std::string, kxjson::StringOr<RunCommandArgV1>> env;
    std::vector<RunCommandArgV1> paths;
    EnvList want;
  };
  // In the first case PATH is cut from the front by moving the last entry, B=2, into its place;
  // A=1 stays second and PATH is appended. In the second case the PATH entry is joined from the
  // variable "Path" (/first), the rendered extra path (/root/pkgs/tool/bin) and the default
  // (/usr/bin), in that order, and appears under the upper-case name.
  const std::vector<Case> cases = {
      {"PATH first of three: the last entry takes its place",
       {"PATH=/usr/bin:/bin", "A=1", "B=2"}, {}, {}, {"B=2", "A=1", "PATH=/usr/bin:/bin"}},
      {"a PATH variable in mixed case goes before the extra paths and the defaults",
       {"A=1", "PATH=/usr/bin"},
       {{"Path", Lit("/first")}, {"X", Lit("x")}},
       {Arg(kArgVariableRef, "{t}/bin")},
       {"A=1", "X=x", "PATH=/first:/root/pkgs/tool/bin:/usr/bin"}},
      {"an empty default PATH and no extra paths: no PATH entry", {"PATH=", "A=1"}, {}, {}, {"A=1"}},
      {"rendered values", {}, {{"TOOL", Val(Arg(kArgVariableRef, "{t}"))}}, {}, {"TOOL=/root/pkgs/tool"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record per case, so that nothing kept by an earlier RenderedEnv reaches the next
    // one.
    RunCommandRunnerV1or2 r = Record();
    r.options.env = c.env;
    r.options.paths = c.paths;
    auto got = r.RenderedEnv(c.defaults, "/root", nullptr, nullptr);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(RunCommandTest, ValidationCollectsEveryProblem) {
  const Secrets secrets = {{"token", "s3cr3t"}};
  ComputeLimitsInfo limits;
  // Gives system.cpu its value: "run-{system.cpu}" renders as "run-4" further down.
  limits.CPU = 4;
  struct Case {
    std::string name;
    std::function<void(RunCommandRunnerV1or2&)> set;
    std::string want;
  };
  // Expected texts hold one problem per line, in the order Validate finds them: arguments, then
  // paths, then the environment. A bad environment value is reported twice, once for the value
  // itself and once for the render of the whole list. A bad substitution rule ends the check
  // early, so in the last case the missing string "a" is not reported.
  const std::vector<Case> cases = {
      {"sound: a secret in an environment value, system in the command, env in an argument",
       [](RunCommandRunnerV1or2& r) {
         r.options.env = {{"TOKEN", Val(Arg(kArgVariableRef, "{secrets.token}"))}, {"X", Lit("3")}};
         r.cmd = Arg(kArgExpressionRef, "run-{system.cpu}");
         r.args = {Arg(kArgExpressionRef, "{env.X + 1}")};
       },
       ""},
      {"a secret in an argument",
       [](RunCommandRunnerV1or2& r) { r.args = {Arg(kArgString, "a"), Arg(kArgVariableRef, "{secrets.token}")}; },
       "wrong argument 1: secret \"token\" is not found"},
      {"two arguments and a path, arguments first",
       [](RunCommandRunnerV1or2& r) {
         r.args = {Arg(kArgStringRef, "a"), Arg(kArgStringRef, "b")};
         // The environment's own render gives additional paths the
         // secrets; the dry run of the paths does not.
         r.options.paths = {Arg(kArgVariableRef, "{secrets.token}")};
       },
       "wrong argument 0: string with key \"a\" not found in refs map of RunCommand resource\n"
       "wrong argument 1: string with key \"b\" not found in refs map of RunCommand resource\n"
       "wrong PATH[0] value in RunCommand.options: secret \"token\" is not found"},
      {"a bad environment value fails the value and the environment",
       [](RunCommandRunnerV1or2& r) { r.options.env = {{"V", Val(Arg(kArgStringRef, "nope"))}}; },
       "wrong value of environment variable \"V\": string with key \"nope\" not found in refs map of RunCommand "
       "resource\n"
       "wrong env: cannot render envs: wrong value of env \"V\": string with key \"nope\" not found in refs map of "
       "RunCommand resource"},
      {"the rules' problems alone",
       [](RunCommandRunnerV1or2& r) {
         r.options.substitutions = {{"x", ""}};
         r.args = {Arg(kArgStringRef, "a")};
       },
       "variable \"x\" in 'RunCommandOptionsV1.substitutions' refers to empty key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCommandRunnerV1or2 r = Record();
    c.set(r);
    // An error without a problem prints as an empty text, which is how the sound case passes.
    EXPECT_EQ(r.Validate(&secrets, {"SECRET_STORE=topsecret"}, &limits).String(), c.want);
  }

  // What passed renders with the real root, the environment and limits
  // that RenderedEnv kept.
  RunCommandRunnerV1or2 r = Record();
  // Reuses the sound case, so what is rendered here is exactly what Validate accepted above.
  cases[0].set(r);
  auto env = r.RenderedEnv({"A=1"}, "/root", &secrets, &limits);
  ASSERT_TRUE(env.has_value()) << env.error().Text();
  // The default comes first, then the variables in key order. There is no PATH entry, as neither
  // the defaults nor the options supply one.
  EXPECT_EQ(*env, (EnvList{"A=1", "TOKEN=s3cr3t", "X=3"}));
  // RenderedCmd is given no limits, so the 4 can only come from those passed to RenderedEnv.
  EXPECT_EQ(r.RenderedCmd("/root").value(), "run-4");
  // X is the text "3", yet the expression adds to it as a number: 3 + 1 gives "4".
  EXPECT_EQ(r.RenderedArgs("/root", &limits).value(), std::vector<std::string>{"4"});
}

TEST(RunCommandTest, NoSecretOrEnvironmentValueInAnyError) {
  const Secrets secrets = {{"token", "s3cr3t"}};
  const EnvList defaults = {"SECRET_STORE=topsecret", "PATH=/usr/bin"};
  RunCommandRunnerV1or2 r = Record();
  // TOKEN carries the secret's text as a plain string, and BAD evaluates to the whole secrets
  // object, which cannot become a string. The error for BAD therefore has real values at hand that
  // it must mask.
  r.options.env = {{"TOKEN", Lit("s3cr3t")}, {"BAD", Val(Arg(kArgExpressionRef, "{secrets}"))}};
  r.cmd = Arg(kArgExpressionRef, "{env}");
  // Arithmetic on texts that are not numbers makes the evaluator fail while it holds a secret in
  // one argument and a default environment value in the other.
  r.args = {Arg(kArgExpressionRef, "{secrets.token + 1}"), Arg(kArgExpressionRef, "{env.SECRET_STORE * 2}")};
  std::vector<std::string> texts;
  texts.push_back(r.Validate(&secrets, defaults, nullptr).String());
  auto env = r.RenderedEnv(defaults, "/root", &secrets, nullptr);
  // The environment has to fail here, and the command and arguments are still rendered afterwards,
  // so their errors are checked in that state too.
  ASSERT_FALSE(env.has_value());
  texts.push_back(env.error().String());
  // The object appears as '***' in both places where the message quotes it.
  EXPECT_EQ(texts.back(),
            "cannot render envs: wrong value of env \"BAD\": expression \"secrets\" evaluated to non-string result "
            "'***' with type object: cannot convert value '***' to string: unknown value");
  texts.push_back(r.RenderedCmd("/root").error().String());
  texts.push_back(r.RenderedArgs("/root", nullptr).error().String());
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    // An empty text would pass the searches below without proving anything.
    EXPECT_FALSE(t.empty());
    EXPECT_EQ(t.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(t.find("topsecret"), std::string::npos);
    EXPECT_EQ(t.find("/usr/bin"), std::string::npos);
  }
}

TEST(RunCommandTest, FinalRendersReturnTheirFailure) {
  // Passes the dry run, where the package lies at /pkgs/tool, and fails
  // under the real root.
  RunCommandRunnerV1or2 r = Record();
  // In the dry run t is /pkgs/tool and the first branch is taken. Under /root it is
  // /root/pkgs/tool, so the comparison is false and 1 / 0 is evaluated.
  r.cmd = Arg(kArgExpressionRef, "{t == '/pkgs/tool' ? 'run' : 1 / 0}");
  r.args = {Arg(kArgString, "a"), Arg(kArgExpressionRef, "{t == '/pkgs/tool' ? 'ok' : 1 / 0}")};
  ASSERT_FALSE(r.Validate(nullptr, {}, nullptr));
  // This has to succeed, so that the failures below come from the command and the arguments
  // themselves.
  ASSERT_TRUE(r.RenderedEnv({}, "/root", nullptr, nullptr).has_value());
  auto cmd = r.RenderedCmd("/root");
  ASSERT_FALSE(cmd.has_value());
  // A match at position 0 means the text starts with this prefix; what follows it is not compared.
  EXPECT_EQ(cmd.error().String().rfind("wrong cmd name: cannot evaluate expr expression", 0), 0u);
  auto args = r.RenderedArgs("/root", nullptr);
  ASSERT_FALSE(args.has_value());
  // The index counts from zero: argument 0 is the plain "a" and renders, argument 1 fails.
  EXPECT_EQ(args.error().String(),
            "wrong cmd argument 1: cannot evaluate expr expression: \"t == '/pkgs/tool' ? 'ok' : 1 / 0\": "
            "division by zero");
}

TEST(RunCommandTest, EnvironmentLists) {
  ASSERT_EQ(::setenv("ORVANE_KINDS_TEST_DEFINED", "from-os", 1), 0);
  ::unsetenv("ORVANE_KINDS_TEST_UNDEFINED");
  // A bare name takes its value from the process environment and stays bare when it is not defined
  // there; entries that already have a value are left alone.
  EXPECT_EQ(MergeWithOSEnvs({"A=1", "ORVANE_KINDS_TEST_DEFINED", "ORVANE_KINDS_TEST_UNDEFINED", "B=x=y"}),
            (EnvList{"A=1", "ORVANE_KINDS_TEST_DEFINED=from-os", "ORVANE_KINDS_TEST_UNDEFINED", "B=x=y"}));
  // The split is at the first '=', so B keeps "x=y". A bare name maps to an empty text, and of two
  // entries for A the later one wins.
  EXPECT_EQ(EnvsToMap({"A=1", "BARE", "B=x=y", "A=2"}), (EnvMap{{"A", "2"}, {"BARE", ""}, {"B", "x=y"}}));
}

class RunCommandServerTest : public testing::KindsFixture {
 protected:
  std::vector<qxapi::ResourceSchema> Schemas() const override {
    return {RunCommandRunnerV1Schema("executor"), RunCommandRunnerV2Schema("executor"),
            qxapi::NewResourceSchema({"RunCommand/executor", "3"}, {{"options", qxapi::FieldTypeInput}}),
            *WorkdirV1Schema};
  }
};

TEST_F(RunCommandServerTest, ReadsEitherVersionWhole) {
  auto tx = NewTx();
  auto wds = CreateStorageWorkdirV1(*tx, "local", "/wd");
  ASSERT_TRUE(wds.has_value()) << wds.error().Text();
  WorkdirV1Data wdData;
  // Names the file in.csv as "in", the key that the substitution rule for {in} refers to. The
  // references map made below stays empty, so the argument can only be resolved through the
  // working directory.
  wdData.Paths = std::vector<WorkdirFilePath>{{"in", "in.csv"}};
  auto wd = CreateWorkdirV1(*tx, wdData, *wds, ResourceID(), ResourceID());
  ASSERT_TRUE(wd.has_value()) << wd.error().Text();
  auto value = [&](const qxapi::ResourceType& t, const std::string& data) {
    return tx->CreateValue(t, {.Data = data, .ErrorIfExists = false});
  };
  const ResourceID options = value(RunCommandOptionsV1Type, R"({"substitutions":{"{in}":"in"}})");
  const ResourceID cmd = value(RunCommandCmdV1Type, R"({"type":"string","value":"cat"})");
  const ResourceID args = value(RunCommandArgsV1Type, R"([{"type":"variableRef","value":"{in}"}])");
  // A resource of the command's type, to be put where the list of arguments belongs.
  const ResourceID wrongArgs = value(RunCommandCmdV1Type, R"({"type":"string","value":"x"})");
  const ResourceID refs = tx->CreateStruct(RunCommandRefsV1Type, {});
  ComputeLimitsInfo granted;
  granted.CPU = 2;
  const auto made = CreateComputeAllocationV1(*tx, "executor", granted);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  const ComputeAllocationV1& alloc = *made;

  // Ephemeral, as the working directory they point to is.
  auto command = [&](const qxapi::ResourceType& t, ResourceID argsValue, bool withAllocation) {
    ResourceID id = tx->CreateEphemeral(t, {});
    tx->SetFieldToResource(id.FieldID("options"), options);
    tx->SetFieldToResource(id.FieldID("workdirIn"), wd->id);
    tx->SetFieldToResource(id.FieldID("cmd"), cmd);
    tx->SetFieldToResource(id.FieldID("args"), argsValue);
    tx->SetFieldToResource(id.FieldID("refs"), refs);
    if (withAllocation) tx->SetFieldToResource(id.FieldID("allocation"), alloc.id);
    return tx->ToPersistentID(id).value_or(ResourceID());
  };
  const ResourceID v1 = command(RunCommandRunnerV1Type("executor"), args, false);
  const ResourceID v2 = command(RunCommandRunnerV2Type("executor"), args, true);
  const ResourceID badArgs = command(RunCommandRunnerV1Type("executor"), wrongArgs, false);
  // The type name has no "/executor" part, which is what should make the reader refuse it.
  const ResourceID notACommand = tx->ToPersistentID(tx->CreateEphemeral({"RunCommand", "1"}, {})).value_or(ResourceID());

  for (ResourceID id : {v1, v2}) {
    auto read = GetRunCommandRunnerV1or2(*tx, id, std::nullopt);
    ASSERT_TRUE(read.has_value()) << read.error().Text();
    RunCommandRunnerV1or2& rc = read->record;
    EXPECT_EQ(rc.ID(), id);
    // For version 1 the type name is the only place where the executor's name is stored, so the
    // reader has to take it from there.
    EXPECT_EQ(rc.exec_id, "executor");
    ASSERT_EQ(rc.args.size(), 1u);
    // Called even though there is no environment to set, because the two renders below depend on
    // it.
    ASSERT_TRUE(rc.RenderedEnv({}, "/sw", nullptr, nullptr).has_value());
    EXPECT_EQ(rc.RenderedCmd("/sw").value(), "cat");
    EXPECT_EQ(rc.RenderedArgs("/sw", nullptr).value(), std::vector<std::string>{"in.csv"});
    // Only the version 2 command was given an allocation, and the compute limits are present
    // exactly when the allocation is.
    EXPECT_EQ(rc.allocation.has_value(), id == v2);
    EXPECT_EQ(rc.ComputeLimits(nullptr).has_value(), id == v2);
  }

  auto read = GetRunCommandRunnerV1or2(*tx, badArgs, std::nullopt);
  ASSERT_FALSE(read.has_value());
  kxerr::Error err = read.error();
  // The cause must still be found under the two wrappings, which name the resource and then the
  // field.
  EXPECT_TRUE(kxerr::Is(err, qxapi::ErrWrongResourceType));
  EXPECT_EQ(err.String().rfind("failed to read command from resource '" + badArgs.String() +
                                   "' (RunCommand/executor:1): failed to read \"args\" field value: ",
                               0),
            0u)
      << err.Text();

  read = GetRunCommandRunnerV1or2(*tx, notACommand, std::nullopt);
  ASSERT_FALSE(read.has_value());
  err = read.error();
  EXPECT_TRUE(kxerr::Is(err, qxapi::ErrPermanent));
  EXPECT_NE(err.String().find("unexpected RunCommand resource type: probably not a RunCommand"), std::string::npos);
  tx->Discard();
}

}  // namespace
}  // namespace orvane::kinds
