/*
 * Exercises template scripts from header extraction through compiling and running to rebinding,
 * mostly by comparing exact texts. RuntimeWith gives a runtime its libraries first, since Compile
 * then builds the script from that runtime and compiles it. The tests run the result and read a
 * global, the runtime's statistics or captured log records. Where rebinding is tested, each
 * runtime logs into its own capture, so a record proves which runtime a copied program called.
 */
#include "controllers/workflow/lang/script.h"

#include <gtest/gtest.h>

#include <thread>

#include "util/kxlog/capture.h"

namespace orvane::workflow::lang {
namespace {

// Sets only the two end bytes, so a printed hash shows both its length and its byte order:
// HashOf(0xAB, 0x0F) prints as AB, 28 zeros, then 0F.
kxhash::Hash128Value HashOf(uint8_t first, uint8_t last) {
  std::array<uint8_t, 16> b{};
  b[0] = first;
  b[15] = last;
  return kxhash::Hash128Value(b);
}

// Each call gives a new runtime with its own statistics. The libraries must be in place before the
// runtime goes to Compile, because CreateScriptV1 takes them from it.
std::shared_ptr<RuntimeV1> RuntimeWith(std::vector<LibInfo> libs,
                                       kxlog::Logger logger = kxlog::Nop()) {
  auto rt = RuntimeV1::Create(std::move(logger), RuntimeContext{});
  rt->WithDeps(TemplateDeps{"", "", std::move(libs), {}, {}});
  return rt;
}

// The temporary module map lives until the end of the return statement, so it outlasts the
// compilation that reads it.
kx::Result<std::shared_ptr<CompiledScriptV1>> Compile(const std::shared_ptr<RuntimeV1>& rt,
                                                      std::string code) {
  return CompileScriptV1(CreateScriptV1(*StandardModulesV1(), rt, std::move(code)));
}

TEST(TemplateHeaderTest, TheLeadingCommentOnATable) {
  struct Case {
    const char* name;
    std::string code;
    int maxLines;
    std::string want;
  };
  // A bare block opener is dropped and collecting starts on the next line, while an opener with
  // text on its line is kept and counts as a line. Line comments count only if they start in the
  // first column and come before any code.
  const Case cases[] = {
      {"line comment", "// renders a thing\nx := 1", 1, "// renders a thing"},
      {"blank line, then a line comment", "\n   \n// desc\nx := 1", 1, "// desc"},
      {"code first", "x := 1\n// late", 1, ""},
      {"indented line comment ends the search", "  // desc\nx := 1", 1, ""},
      {"block comment: the line after the opener, untrimmed",
       "/*\n   the description  \n*/\nx := 1", 1, "   the description  "},
      {"block opener with two asterisks", "/**\n desc\n**/", 1, " desc"},
      {"one-line block comment", "/* all in one */\nx := 1", 1, "/* all in one */"},
      {"block comment opened with text", "/* first\nsecond */", 2, "/* first\nsecond */"},
      {"block comment closer ends it", "/*\nA\n*/\n// after", 3, "A"},
      {"empty line inside a block is collected", "/*\n\nB\n*/", 2, "\nB"},
      {"two line comments", "// a\n// b\n// c", 2, "// a\n// b"},
      {"empty source", "", 1, ""},
      {"no line feed at all", "// only", 1, "// only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(getTemplateHeader(c.code, c.maxLines), c.want);
  }
}

TEST(TemplateHeaderTest, ReadsNoFurtherThanTenPiecesPastTheLimit) {
  // Ten blank lines fill the pieces that are cut; the rest of the text is
  // one piece, taken whole.
  std::string code(10, '\n');
  code += "// far\nx := 1";
  // A limit of 1 leaves 1 + 10 = 11 pieces. Ten are the blank lines, and the eleventh is all the
  // rest, so it counts as one line although it holds a line feed and code.
  EXPECT_EQ(getTemplateHeader(code, 1), "// far\nx := 1");
}

TEST(ScriptTest, TemplatesImportTheOfferedModulesButNeverOs) {
  auto rt = RuntimeWith({});
  auto ok = Compile(rt, R"(
json := import("json"); rand := import("rand"); text := import("text"); b := import("base64")
fmt := import("fmt"); times := import("times"); enum := import("enum"); math := import("math")
hex := import("hex"); tx := import("tx"); qx := import("qxapi"); log := import("log")
)");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  // The compile time lands on the runtime the script was created for, which the test still shares.
  EXPECT_GT(rt->Stats().TimeCompile.count(), 0);
  EXPECT_EQ((*ok)->Size(), (*ok)->Compiled()->Size());
  EXPECT_GT((*ok)->Size(), 0);

  // The import is refused when compiling; nothing has to run for the error to appear.
  auto os = Compile(RuntimeWith({}), R"(os := import("os"))");
  ASSERT_FALSE(os.has_value());
  EXPECT_NE(os.error().Text().find("module 'os' not found"), std::string_view::npos)
      << os.error().Text();
}

TEST(ScriptTest, LibrariesAreImportableAndReplaceModulesOfTheirName) {
  // "math" is also the name of a standard module. The library's pi is 3, so the sum 42 + 3 = 45
  // comes out only if the library took the module's place.
  auto rt = RuntimeWith({LibInfo{"mylib", "1.0", HashOf(1, 2), "export {answer: 42}"},
                         LibInfo{"math", "1.0", {}, "export {pi: 3}"}});
  auto compiled = Compile(rt, R"(
out := import("mylib").answer + import("math").pi
)");
  ASSERT_TRUE(compiled.has_value()) << compiled.error().Text();
  // Run returns an error object, which tests false on success.
  ASSERT_FALSE((*compiled)->Compiled()->Run());
  EXPECT_EQ((*compiled)->Compiled()->Get("out").Int64(), 45);
  EXPECT_EQ((*compiled)->Libs().at("mylib"), HashOf(1, 2));
}

TEST(ScriptTest, LegacyLibrariesCompile) {
  auto libs = LegacyLibs();
  ASSERT_EQ(libs.size(), 3u);
  EXPECT_EQ(libs[0].Name, "kx");
  EXPECT_EQ(libs[1].Name, "kxstd");
  EXPECT_EQ(libs[2].Name, "kxstat");
  for (const auto& l : libs) {
    EXPECT_EQ(l.Version, "1.0.0");
    EXPECT_FALSE(l.Hash.IsSet());
  }
  auto compiled = Compile(RuntimeWith(libs),
                          R"(a := import("kx"); b := import("kxstd"); c := import("kxstat"))");
  ASSERT_TRUE(compiled.has_value()) << compiled.error().Text();
  // Running as well catches errors that compiling the three libraries would not show.
  EXPECT_FALSE((*compiled)->Compiled()->Run());
}

TEST(ScriptTest, ACompileErrorComesBackUnchangedAndIsStillTimed) {
  auto rt = RuntimeWith({});
  auto bad = Compile(rt, "x := ");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Text().find("Parse Error"), std::string_view::npos) << bad.error().Text();
  EXPECT_GT(rt->Stats().TimeCompile.count(), 0);
}

TEST(CompatibilityTest, TheMessageOnTheLibraryCases) {
  // The three libraries share version and text, so the cases differ only in name and hash, the two
  // things the message prints.
  const LibInfo a{"a", "1", HashOf(0xAB, 0x0F), "export {}"};
  const LibInfo zeroA{"a", "1", {}, "export {}"};
  const LibInfo zeroB{"b", "1", {}, "export {}"};
  struct Case {
    const char* name;
    std::vector<LibInfo> compiled;
    std::vector<LibInfo> runtime;
    std::string want;  // empty: compatible
  };
  // An unset hash matches only another unset one: the "another hash" case has the same name on
  // both sides and still fails, so NotSet is no wildcard.
  const Case cases[] = {
      {"no libraries on either side", {}, {}, ""},
      {"the same library and hash", {a}, {a}, ""},
      {"a compiled library the runtime lacks",
       {a},
       {},
       "compiled script is not compatible with the runtime: runtime libraries: \n"
       "compiled libraries: a: AB00000000000000000000000000000F"},
      {"another hash",
       {zeroA},
       {a},
       "compiled script is not compatible with the runtime: runtime libraries: a: "
       "AB00000000000000000000000000000F\n"
       "compiled libraries: a: NotSet"},
      {"a runtime library under another name",
       {zeroA},
       {zeroB},
       "compiled script is not compatible with the runtime: runtime libraries: b: NotSet\n"
       "compiled libraries: a: NotSet"},
      {"two unset hashes agree", {zeroA, zeroB}, {zeroA, zeroB}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto compiled = Compile(RuntimeWith(c.compiled), "x := 1");
    ASSERT_TRUE(compiled.has_value()) << compiled.error().Text();
    auto other = RuntimeWith(c.runtime);
    kxerr::Error err = (*compiled)->runtimeCompatibilityCheck(*other);
    EXPECT_EQ(err ? std::string(err.Text()) : std::string(), c.want);
    // Binding has to agree with the check: a copy comes back exactly when no message is wanted.
    auto bound = (*compiled)->WithRuntimeV1(other);
    EXPECT_EQ(bound.has_value(), c.want.empty());
  }
}

TEST(CompatibilityTest, TwoUnsetHashesPrintAsNotSet) {
  auto compiled = Compile(RuntimeWith({}), "x := 1");
  ASSERT_TRUE(compiled.has_value());
  // This runtime is only compared, never compiled for, so its libraries can have empty texts.
  auto err = (*compiled)->runtimeCompatibilityCheck(
      *RuntimeWith({LibInfo{"p", "1", {}, ""}, LibInfo{"q", "1", {}, ""}}));
  EXPECT_EQ(err.Text(),
            "compiled script is not compatible with the runtime: runtime libraries: p: NotSet, q: "
            "NotSet\n"
            "compiled libraries: ");
}

// Each runtime logs into a capture of its own, so a log record shows which
// runtime a module function was bound to.
struct LoggedRuntime {
  // Must stay declared before rt: members are initialised in declaration order, and rt's logger is
  // built on this capture.
  std::shared_ptr<kxlog::Capture> capture = std::make_shared<kxlog::Capture>();
  std::shared_ptr<RuntimeV1> rt = RuntimeWith({}, kxlog::Logger(kxlog::NewCaptureCore(capture)));
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& r : capture->Records()) out.push_back(r.message);
    return out;
  }
};

TEST(RebindTest, ClonesActOnTheirOwnRuntimesAndTheCachedProgramKeepsItsOwn) {
  // The script logs "1" once per run. A call bound to the wrong runtime would leave one capture
  // empty and put two records in another.
  LoggedRuntime origin, first, second, third;
  auto cached = Compile(origin.rt, R"(
log := import("log")
n := 0
n += 1
log.info(n)
)");
  ASSERT_TRUE(cached.has_value()) << cached.error().Text();

  auto c1 = (*cached)->WithRuntimeV1(first.rt);
  auto c2 = (*cached)->WithRuntimeV1(second.rt);
  ASSERT_TRUE(c1.has_value() && c2.has_value());
  ASSERT_FALSE((*c1)->Compiled()->Run());
  ASSERT_FALSE((*c2)->Compiled()->Run());
  // Cloned only after two other copies have run, and the cached program itself runs last, so a run
  // that changed the shared program would show in either.
  auto c3 = (*cached)->WithRuntimeV1(third.rt);
  ASSERT_TRUE(c3.has_value());
  ASSERT_FALSE((*c3)->Compiled()->Run());
  ASSERT_FALSE((*cached)->Compiled()->Run());

  // Each copy starts from the globals the compile left, not from another
  // copy's run.
  const std::vector<std::string> once{"1"};
  EXPECT_EQ(first.Messages(), once);
  EXPECT_EQ(second.Messages(), once);
  EXPECT_EQ(third.Messages(), once);
  EXPECT_EQ(origin.Messages(), once);
  // Rebinding compiles nothing, so the new runtimes report no compile time.
  for (const auto* r : {&first, &second, &third}) EXPECT_EQ(r->rt->Stats().TimeCompile.count(), 0);
  EXPECT_EQ((*c3)->Header, (*cached)->Header);
}

TEST(RebindTest, ARuntimeOfOtherFactsSeesItsOwnAndRunsAtOnceKeepTheirRuntimes) {
  // Like LoggedRuntime, but with its own function name and init flag, which the script reads back
  // through qxapi.
  struct Runtime {
    std::shared_ptr<kxlog::Capture> capture = std::make_shared<kxlog::Capture>();
    std::shared_ptr<RuntimeV1> rt;
    Runtime(const char* funcName, bool isInit) {
      RuntimeContext ctx;
      ctx.FuncName = funcName;
      ctx.IsInit = isInit;
      rt = RuntimeV1::Create(kxlog::Logger(kxlog::NewCaptureCore(capture)), ctx);
    }
    std::vector<std::string> Messages() const {
      std::vector<std::string> out;
      for (const auto& r : capture->Records()) out.push_back(r.message);
      return out;
    }
  };
  Runtime origin("a", false);
  auto cached = Compile(origin.rt, R"(
qxapi := import("qxapi")
qxapi.print(qxapi.funcName, qxapi.isInit)
)");
  ASSERT_TRUE(cached.has_value()) << cached.error().Text();

  // One of the same facts and one of others, each on several threads at once.
  std::vector<std::unique_ptr<Runtime>> runtimes;
  // Even positions get the facts the program was compiled with, odd ones get others; the check
  // below relies on this order through i % 2.
  for (int i = 0; i < 4; ++i) {
    runtimes.push_back(std::make_unique<Runtime>("a", false));
    runtimes.push_back(std::make_unique<Runtime>("b", true));
  }
  std::vector<std::shared_ptr<CompiledScriptV1>> bound;
  for (const auto& r : runtimes) {
    auto c = (*cached)->WithRuntimeV1(r->rt);
    ASSERT_TRUE(c.has_value());
    bound.push_back(*c);
  }
  // Sized before the threads start, so each thread writes its own element and the vector never
  // moves; no lock is needed.
  std::vector<kxerr::Error> errs(bound.size());
  {
    // The threads join when this block ends, so the cached program runs, and errs is read, only
    // after every copy has finished.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < bound.size(); ++i)
      threads.emplace_back(
          [&, i] { errs[i] = bound[i]->Compiled()->RunContext(kxctx::Context()); });
  }
  ASSERT_FALSE((*cached)->Compiled()->Run());

  for (size_t i = 0; i < runtimes.size(); ++i) {
    EXPECT_FALSE(errs[i]) << errs[i].Text();
    // print quotes strings but not booleans, hence the inner quotation marks.
    const std::vector<std::string> want{i % 2 == 0 ? R"("a" false)" : R"("b" true)"};
    EXPECT_EQ(runtimes[i]->Messages(), want) << i;
  }
  EXPECT_EQ(origin.Messages(), std::vector<std::string>{R"("a" false)"});
}

TEST(RebindTest, ARuntimeInUseIsRefused) {
  auto cached = Compile(RuntimeWith({}), "x := 1");
  ASSERT_TRUE(cached.has_value());
  auto used = RuntimeWith({});
  // Neither side has libraries, so the compatibility check has nothing to object to and the fault
  // can come only from this mark.
  used->MarkInUse();
  try {
    (void)(*cached)->WithRuntimeV1(used);
    // Reached only if binding returns normally; a broken contract is thrown, not handed back in
    // the result.
    ADD_FAILURE() << "no fault";
  } catch (const kxerr::Fault& f) {
    EXPECT_EQ(f.error().Text(), "cannot use the same runtime for several virla scripts");
  }
}

}  // namespace
}  // namespace orvane::workflow::lang
