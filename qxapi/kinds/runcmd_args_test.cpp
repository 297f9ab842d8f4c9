#include "qxapi/kinds/runcmd_args.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "qxapi/kinds/helpers.h"

using orvane::qxapi::ResourceID;

namespace orvane::kinds {
namespace {

using kxjson::Json;

TEST(RunCommandArgsTest, FromStringReadsTheNarrowestKind) {
  struct Case {
    std::string in;
    Json want;
  } cases[] = {
      {"1", Json(int64_t{1})},
      {"-42", Json(int64_t{-42})},
      {"0", Json(int64_t{0})},
      {"1e3", Json(1000.0)},
      {"2.5", Json(2.5)},
      {"99999999999999999999", Json(1e20)},
      {"true", Json(true)},
      {"T", Json(true)},
      {"FALSE", Json(false)},
      {"yes", Json("yes")},
      {"tRUE", Json("tRUE")},
      {"", Json("")},
      {" 1", Json(" 1")},
      {"0x1A", Json("0x1A")},
      {"/usr/bin", Json("/usr/bin")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Json got = FromString(c.in);
    EXPECT_EQ(got.type(), c.want.type());
    EXPECT_EQ(got, c.want);
  }
}

TEST(RunCommandArgsTest, StringOfAResult) {
  struct Case {
    Json in;
    std::string want;  // or the error text
  } cases[] = {
      {Json(2.5), "2.500000"},
      {Json(-1.0 / 3), "-0.333333"},
      {Json(int64_t{-7}), "-7"},
      {Json(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Json("x"), "x"},
      {Json(false), "false"},
      {Json(), "cannot convert value '***' to string: unknown value"},
      {Json::parse(R"({"token":"s3cr3t"})"), "cannot convert value '***' to string: unknown value"},
      {Json::parse("[1]"), "cannot convert value '***' to string: unknown value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.dump());
    auto got = String(c.in);
    EXPECT_EQ(got ? *got : got.error().String(), c.want);
  }
}

TEST(RunCommandArgsTest, VariableSubstitution) {
  const std::map<std::string, std::string> values = {{"{a}", "A"}, {"{b.c}", "{a}"}, {"{x}", "X"}};
  struct Case {
    std::string name, in, want;
    std::vector<std::string> resolved;  // in order
  } cases[] = {
      {"one variable", "pre-{a}-post", "pre-A-post", {"{a}"}},
      {"same variable twice is resolved once", "{a}{x}{a}", "AXA", {"{a}", "{x}"}},
      {"values are not scanned again", "{b.c}", "{a}", {"{b.c}"}},
      {"backslash before a closing brace", "a\\}b", "a}b", {}},
      {"backslash before a variable stays", "\\{a}", "\\A", {"{a}"}},
      {"not a variable name", "{1a} {} {a b}", "{1a} {} {a b}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> resolved;
    auto got = substVariables(c.in, [&](const std::string& m) -> kx::Result<std::string> {
      resolved.push_back(m);
      return values.at(m);
    });
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(resolved, c.resolved);
  }
  // The first failure ends rendering.
  int calls = 0;
  auto got = substVariables("{a}{x}", [&](const std::string&) -> kx::Result<std::string> {
    ++calls;
    return kx::Err(kxerr::New("no"));
  });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(calls, 1);
}

TEST(RunCommandArgsTest, ExpressionSubstitution) {
  const kxexpr::Variables vars = {
      {"env", Json::parse(R"({"N":"3"})")},
      {"half", Json(2.5)},
      {"secrets", Json::parse(R"({"token":"s3cr3t"})")},
      {"system", Json::parse(R"({"cpu":4})")},
      {"name", Json("world")},
  };
  struct Case {
    std::string name, in, want;  // want: the text or the error
  } cases[] = {
      {"arithmetic", "-j{system.cpu * 2}", "-j8"},
      {"six decimals", "{half}", "2.500000"},
      {"text", "hello {'dear ' + name}!", "hello dear world!"},
      {"escaped braces around a word", "\\{word\\}", "{word}"},
      {"escaped brace inside an expression", "{'\\}' + name}", "}world"},
      {"same expression twice", "{name}-{name}", "world-world"},
      {"a secret goes only into the result", "--token={secrets.token}", "--token=s3cr3t"},
      {"a missing member yields nothing",
       "{secrets.nope}",
       "expression \"secrets.nope\" evaluated to non-string result '***' with type null: "
       "cannot convert value '***' to string: unknown value"},
      {"a whole map is no text",
       "{secrets}",
       "expression \"secrets\" evaluated to non-string result '***' with type object: "
       "cannot convert value '***' to string: unknown value"},
      {"an evaluation error", "{secrets.token * 2}",
       "cannot evaluate expr expression: \"secrets.token * 2\": invalid operation: string * int"},
      {"a compile error", "{1 +}", "cannot evaluate expr expression: \"1 +\": unexpected end of expression"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = substExpressions(c.in, vars);
    std::string text = got ? *got : got.error().String();
    EXPECT_EQ(text, c.want);
    if (!got) {
      EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
    }
  }
}

TEST(RunCommandArgsTest, OptionsValidation) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> rules;
    std::string want;
  } cases[] = {
      {"braced and bare names", {{"{dir}", "d"}, {"tool.v-1_x", "t"}}, ""},
      {"leading digit",
       {{"1a", "k"}},
       "variable \"1a\" in 'RunCommandOptionsV1.substitutions' has incorrect name. The variable name must match "
       "\"^{[a-zA-Z][.0-9a-zA-Z_-]*}$\""},
      {"a blank and an empty key",
       {{"a b", ""}},
       "variable \"a b\" in 'RunCommandOptionsV1.substitutions' has incorrect name. The variable name must match "
       "\"^{[a-zA-Z][.0-9a-zA-Z_-]*}$\"\n"
       "variable \"a b\" in 'RunCommandOptionsV1.substitutions' refers to empty key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCommandOptionsV1 o;
    o.substitutions = c.rules;
    EXPECT_EQ(o.validate().String(), c.want);
  }
}

TEST(RunCommandArgsTest, JsonForms) {
  RunCommandArgV1 a;
  ASSERT_FALSE(unmarshalJSON(R"({"type":"executableRef","value":"tool","execPath":"bin/x"})", a));
  EXPECT_EQ(a.type, kArgExecutableRef);
  EXPECT_EQ(a.exec_path, "bin/x");
  EXPECT_EQ(marshalJSON(RunCommandArgV1{argType("string"), "v", ""}).value(), R"({"type":"string","value":"v"})");
  auto err = unmarshalJSON(R"({"type":"shell","value":"x"})", a);
  ASSERT_TRUE(err);
  EXPECT_NE(std::string(err.Text()).find("argument type \"shell\" is not supported by controller"),
            std::string::npos)
      << err.Text();
  EXPECT_TRUE(unmarshalJSON(R"({"type":1,"value":"x"})", a));

  // Environment values are literal texts or arguments.
  RunCommandOptionsV1 o;
  const std::string in =
      R"({"queueName":"q","errorLines":5,"skipExitCodeCheck":true,"allowExitCodes":[1,2],)"
      R"("env":{"A":"lit","B":{"type":"variableRef","value":"{x}"}},)"
      R"("additionalPaths":[{"type":"string","value":"/p"}],"substitutions":{"{x}":"k"},)"
      R"("redirectStdout":"out","redirectStderr":"err"})";
  ASSERT_FALSE(unmarshalJSON(in, o));
  ASSERT_EQ(o.env.size(), 2u);
  EXPECT_TRUE(o.env.at("A").IsStr());
  EXPECT_EQ(o.env.at("A").S(), "lit");
  EXPECT_FALSE(o.env.at("B").IsStr());
  EXPECT_EQ(o.env.at("B").V().value, "{x}");
  EXPECT_EQ(marshalJSON(o).value(), in);
  EXPECT_EQ(marshalJSON(RunCommandOptionsV1{}).value(),
            R"({"queueName":"","errorLines":0,"skipExitCodeCheck":false,"redirectStdout":"","redirectStderr":""})");
}

RunCommandArgV1 Arg(std::string_view type, std::string value, std::string execPath = "") {
  return {argType(std::string(type)), std::move(value), std::move(execPath)};
}

TEST(RenderTest, EveryKindOnATable) {
  InstalledPackageV1 pkg;
  pkg.id = ResourceID(3);
  pkg.meta.Path = "pkgs/tool";
  InstalledPackageV1 ext;
  ext.id = ResourceID(4);
  ext.meta.Path = "/opt/ext/";
  ext.meta.IsExternal = true;
  ExecutableInfoV1 exe;
  exe.id = ResourceID(5);
  exe.meta.Path = "bin/exe";
  ExecutableInfoV1 dataExe;
  dataExe.id = ResourceID(6);
  dataExe.data.Path = "/data/exe";
  const RunCommandRefsV1 refs = RunCommandRefsV1Builder(ResourceID(1))
                                    .String("greeting", ValueV1<std::string>(ResourceID(2), "hello"))
                                    .String("braces", ValueV1<std::string>(ResourceID(2), "{greeting}"))
                                    .Package("tool", pkg)
                                    .Package("both", pkg)
                                    .Executable("both", exe)
                                    .Package("ext", ext)
                                    .Executable("exe", exe)
                                    .Executable("dataExe", dataExe)
                                    .Build();
  const std::optional<std::vector<WorkdirFilePath>> paths =
      std::vector<WorkdirFilePath>{{"in", "data/in.csv"}, {"in", "second.csv"}, {"out", "/abs/out"}};
  const std::map<std::string, std::string> rules = {
      {"{g}", "greeting"}, {"{b}", "braces"}, {"{t}", "tool"}, {"{wd}", "in"}, {"{missing}", "nowhere"},
      {"g", "greeting"},   {"t", "tool"}};
  const std::map<std::string, std::string> noMissing = {{"g", "greeting"}, {"t", "tool"}};
  const Secrets secrets = {{"token", "s3cr3t"}, {"", "empty-name"}};
  const EnvMap env = {{"N", "4"}, {"F", "2.5"}, {"S", "text"}, {"B", "true"}};
  ComputeLimitsInfo limits;
  limits.CPU = 8;
  ASSERT_FALSE(limits.RAM.UnmarshalText("2GiB"));

  const std::string missingRef =
      "value for variable \"{missing}\" not found in RunCommand 'refs' map (ref key \"nowhere\") for refs: "
      "{id:NG:0x1 stringRefs:map[braces:{id:NG:0x2} greeting:{id:NG:0x2}] executableRefs:map[both:{id:NG:0x5} "
      "dataExe:{id:NG:0x6} exe:{id:NG:0x5}] packageRefs:map[both:{id:NG:0x3} ext:{id:NG:0x4} tool:{id:NG:0x3}] "
      "runEnvironments:map[]}";
  struct Case {
    std::string name;
    RunCommandArgV1 arg;
    std::string want;  // the text, or the error
    const std::map<std::string, std::string>* rules = nullptr;
    bool with_secrets = true;
  };
  const std::vector<Case> cases = {
      {"string keeps braces", Arg(kArgString, "{g} \\}"), "{g} \\}"},
      {"stringRef", Arg(kArgStringRef, "greeting"), "hello"},
      {"stringRef missing", Arg(kArgStringRef, "nope"),
       "string with key \"nope\" not found in refs map of RunCommand resource"},
      {"variableRef", Arg(kArgVariableRef, "{g}-{t}-{wd}"), "hello-/sw/pkgs/tool-data/in.csv"},
      {"variableRef twice, value not rescanned", Arg(kArgVariableRef, "{g}{b}{g}"), "hello{greeting}hello"},
      {"variableRef escapes", Arg(kArgVariableRef, "a\\}b \\{g}"), "a}b \\hello"},
      {"variableRef secret", Arg(kArgVariableRef, "--token={secrets.token}"), "--token=s3cr3t"},
      {"variableRef secret of the empty name", Arg(kArgVariableRef, "{secrets.}"), "empty-name"},
      {"variableRef secret missing", Arg(kArgVariableRef, "{secrets.nope}"), "secret \"nope\" is not found"},
      {"variableRef secret without secrets", Arg(kArgVariableRef, "{secrets.token}"),
       "secret \"token\" is not found", nullptr, false},
      {"variableRef undefined", Arg(kArgVariableRef, "{nope}"),
       "variable \"{nope}\" is not defined in 'RunCommandOptionsV1.substitutions'"},
      {"variableRef reference missing", Arg(kArgVariableRef, "{missing}"),
       missingRef},
      {"workdirPath first match, as stored", Arg(kArgWorkdirPath, "in"), "data/in.csv"},
      {"workdirPath missing", Arg(kArgWorkdirPath, "nope"),
       "path with key \"nope\" not found in paths map of working directory"},
      {"executableRef package", Arg(kArgExecutableRef, "tool", "bin/run"), "/sw/pkgs/tool/bin/run"},
      {"executableRef package wins over executable", Arg(kArgExecutableRef, "both"), "/sw/pkgs/tool"},
      {"executableRef external package unchanged", Arg(kArgExecutableRef, "ext"), "/opt/ext/"},
      {"executableRef executable", Arg(kArgExecutableRef, "exe", "x"), "/sw/bin/exe/x"},
      {"executableRef executable's data path", Arg(kArgExecutableRef, "dataExe"), "/sw/data/exe"},
      {"executableRef missing", Arg(kArgExecutableRef, "greeting"),
       "executable \"greeting\" not found in refs map of RunCommand resource"},
      {"expressionRef system and env", Arg(kArgExpressionRef, "-j{system.cpu} -m{system.ram.gib}G -n{env.N + 1}"),
       "-j8 -m2G -n5", &noMissing},
      {"expressionRef six decimals", Arg(kArgExpressionRef, "{env.F}"), "2.500000", &noMissing},
      {"expressionRef rules as variables", Arg(kArgExpressionRef, "{g + ' ' + t}"), "hello /sw/pkgs/tool",
       &noMissing},
      {"expressionRef escaped word", Arg(kArgExpressionRef, "\\{word\\}"), "{word}", &noMissing},
      {"expressionRef secret", Arg(kArgExpressionRef, "{secrets.token}"), "s3cr3t", &noMissing},
      {"expressionRef missing key yields nothing", Arg(kArgExpressionRef, "{env.NOPE}"),
       "expression \"env.NOPE\" evaluated to non-string result '***' with type null: "
       "cannot convert value '***' to string: unknown value",
       &noMissing},
      {"expressionRef whole secrets", Arg(kArgExpressionRef, "{secrets}"),
       "expression \"secrets\" evaluated to non-string result '***' with type object: "
       "cannot convert value '***' to string: unknown value",
       &noMissing},
      {"expressionRef whole env", Arg(kArgExpressionRef, "{env}"),
       "expression \"env\" evaluated to non-string result '***' with type object: "
       "cannot convert value '***' to string: unknown value",
       &noMissing},
      {"expressionRef resolves unused rules", Arg(kArgExpressionRef, "{g}"),
       missingRef},
      {"unknown type", Arg("shell", "x"), "unknown argument type \"shell\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.arg.Render("/sw", paths, refs, c.rules ? *c.rules : rules, c.with_secrets ? &secrets : nullptr, &env,
                            &limits);
    std::string text = got ? *got : got.error().String();
    EXPECT_EQ(text, c.want);
    if (!got) {
      EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
      EXPECT_EQ(text.find("empty-name"), std::string::npos);
    }
  }

  // Reserved rule names fail every expression, not a variable template.
  for (const char* reserved : {"env", "secrets", "system"}) {
    SCOPED_TRACE(reserved);
    const std::map<std::string, std::string> r = {{reserved, "greeting"}, {"{g}", "greeting"}};
    auto e = Arg(kArgExpressionRef, "x").Render("/sw", paths, refs, r, nullptr, nullptr, nullptr);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().String(),
              "'env', 'secrets' and 'system' substitution rules are reserved for system needs because they provide "
              "access to appropriate groups of values. Rename \"" +
                  std::string(reserved) + "\" key in substitution rule");
    EXPECT_EQ(Arg(kArgVariableRef, "{g}").Render("/sw", paths, refs, r, nullptr, nullptr, nullptr).value(), "hello");
  }
  // Without secrets, environment and limits the groups are empty maps.
  auto none = Arg(kArgExpressionRef, "{system.cpu}").Render("/", paths, refs, {}, nullptr, nullptr, nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().String().find("with type null"), std::string::npos);
}

}  // namespace
}  // namespace orvane::kinds
