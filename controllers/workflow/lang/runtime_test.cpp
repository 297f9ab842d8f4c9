/*
 * Exercises the template runtime from two sides. Some tests call its C++ interface directly:
 * setters, context copies, module sets, statistics and the JSON forms of the dependency records.
 * Others hand a source text to RunScript with a runtime and compare the script's error, its "out"
 * value or the log records it left. Log output is observed through a capture logger given to the
 * runtime at creation, so a record can only be counted if the module functions reach that very
 * runtime. Most tests walk a table of cases and name the current one with SCOPED_TRACE.
 */
#include "controllers/workflow/lang/runtime.h"

#include <gtest/gtest.h>

#include "controllers/workflow/lang/record.h"
#include "controllers/workflow/lang/test_support.h"
#include "util/kxlog/capture.h"
#include "virla/values.h"

namespace orvane::workflow::lang {
namespace {

// The context is left at its defaults, with no transaction, notification or renderer, so tests
// built on this helper must keep to members that need none of them. Pass a capture logger to see
// what the runtime writes.
std::shared_ptr<RuntimeV1> NewRuntime(kxlog::Logger logger = kxlog::Logger()) {
  return RuntimeV1::Create(std::move(logger), RuntimeContext{});
}

TEST(RuntimeTest, StatsStartAtZeroAndAreHandedOutAsACopy) {
  auto rt = NewRuntime();
  EvalStatistics s = rt->Stats();
  EXPECT_EQ(s.Weight(), 0u);
  EXPECT_EQ(s.CountResourceReads, 0);
  EXPECT_EQ(s.TimeRun.count(), 0);
  // One write goes to the copy and one through the reference that LazyState returns. Only the
  // second may show in later calls of Stats: reads stay 0 while field reads become 1.
  s.CountResourceReads = 5;
  rt->LazyState().stats.CountFieldReads = 1;
  EXPECT_EQ(rt->Stats().CountResourceReads, 0);
  EXPECT_EQ(rt->Stats().CountFieldReads, 1);
}

TEST(RuntimeTest, SettersStoreAndChainThenRefuseARuntimeInUse) {
  auto rt = NewRuntime();
  // Chaining works because each setter returns the runtime itself. The braces follow the member
  // order of TemplateDeps: name, version, then libraries, software and templates.
  rt->WithDeps(TemplateDeps{"tpl", "1.2.3", {}, {}, {}}).WithCoreVersion("9").WithRunners({"r1"});
  EXPECT_EQ(rt->TemplateName(), "tpl");
  EXPECT_EQ(rt->TemplateVersion(), "1.2.3");
  EXPECT_EQ(rt->GetOptions().coreVersion, "9");
  EXPECT_EQ(rt->GetOptions().runners, std::vector<std::string>{"r1"});

  rt->MarkInUse();
  struct Case {
    const char* message;
    // Wrapped in a function so that the setter runs inside the try block below, not while the
    // table is built.
    std::function<void()> call;
  };
  const Case cases[] = {
      {"cannot change deps of APIv1 after it was used by a script", [&] { rt->WithDeps({}); }},
      {"cannot change core version of APIv1 after it was used by a script",
       [&] { rt->WithCoreVersion("x"); }},
      {"cannot change feature flags of APIv1 after it was used by a script",
       [&] { rt->WithFeatureFlags({}); }},
      {"cannot change runners of APIv1 after it was used by a script",
       [&] { rt->WithRunners({}); }},
      {"cannot change expensive assertions of APIv1 after it was used by a script",
       [&] { rt->WithExpensiveAssertions(true); }},
      {"cannot change context loader of APIv1 after it was used by a script",
       [&] { rt->WithContextLoader({}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      c.call();
      // Reached only when the setter returned without raising. It records the failure but does not
      // leave the test, so the remaining setters are still tried.
      ADD_FAILURE() << "no fault";
    } catch (const kxerr::Fault& f) {
      EXPECT_EQ(f.error().Text(), c.message);
    }
  }
  // The refused WithDeps({}) would have emptied the name. Finding "tpl" shows that the refusal
  // comes before anything is stored.
  EXPECT_EQ(rt->TemplateName(), "tpl");
}

// Each setter in the chain works on the copy made by the one before, so b collects all three
// changes while a keeps its own name, flag and empty subscription id.
TEST(RuntimeTest, RunContextSettersLeaveTheReceiverUnchanged) {
  RuntimeContext a;
  a.FuncName = "first";
  RuntimeContext b =
      a.WithFuncName("second").WithIsInit(true).WithSubscriptionID(qxapi::ResourceID(7));
  EXPECT_EQ(a.FuncName, "first");
  EXPECT_FALSE(a.IsInit);
  EXPECT_TRUE(a.SubscriptionID.IsEmpty());
  EXPECT_EQ(b.FuncName, "second");
  EXPECT_TRUE(b.IsInit);
  EXPECT_EQ(b.SubscriptionID.Uint64(), 7u);
}

TEST(RuntimeTest, BuiltinModulesAreFreshMapsBoundToTheSameRuntime) {
  auto [logger, capture] = kxlog::NewCaptureLogger();
  auto rt = NewRuntime(logger);
  BuiltinModuleSet a = rt->builtinModules();
  BuiltinModuleSet b = rt->builtinModules();
  for (const char* name : {"tx", "qxapi", "log"}) {
    // Stops the test on a missing module. Without it, operator[] on the map would insert a null
    // entry under that name and the later calls would go through it.
    ASSERT_TRUE(a.count(name) && b.count(name)) << name;
    EXPECT_NE(a[name].get(), b[name].get()) << name;
  }
  const virla::Obj one = virla::NewString("one");
  // The members are called straight from C++, with a span of one argument and no script. Each set
  // writes one record, and two records in the one capture prove that both sets act on the same
  // runtime.
  ASSERT_TRUE(a["qxapi"]->entries.at("print")->Call(std::span(&one, 1)));
  ASSERT_TRUE(b["qxapi"]->entries.at("print")->Call(std::span(&one, 1)));
  ASSERT_EQ(capture->Size(), 2u);
  EXPECT_EQ(a["log"]->entries.at("info")->TypeName(), "user-function:");
}

TEST(RuntimeTest, DependenciesFieldListsLibsInOrderAndTemplates) {
  struct Case {
    const char* name;
    TemplateDeps deps;
    std::string json;
  };
  TemplateDeps full;
  // "zeta" stands before "alpha" so that output sorted by name would fail. There is a single
  // template because Tpls is an unordered map, and with two the expected text would depend on its
  // iteration order.
  full.Libs = {{"zeta", "1.0.0", {}, ""}, {"alpha", "2.0.0", {}, ""}};
  full.Tpls["sub"] = TemplateInfo{qxapi::ResourceID(1), "sub", "0.1"};
  const Case cases[] = {
      {"empty", TemplateDeps{}, R"({"libs":{},"tpls":{}})"},
      {"libs keep list order", full,
       R"({"libs":{"zeta":"1.0.0","alpha":"2.0.0"},"tpls":{"sub":"0.1"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kxlog::Field f = c.deps.ToLogField();
    EXPECT_EQ(f.key, "dependencies");
    EXPECT_EQ(kxlog::FieldJSON(f), c.json);
  }
}

TEST(EvalStatisticsTest, WeightCountsOperationsAndWholeHundredKiBs) {
  // Sets nine counts to one, plus two durations. The expected weight of 8 is the nine counts less
  // the field creation; the times add nothing.
  auto allOnes = [] {
    EvalStatistics s;
    s.CountResourceReads = s.CountResourceWrites = s.CountFieldReads = s.CountFieldWrites = 1;
    s.CountFieldCreates = s.CountMetadataReads = s.CountMetadataWrites = 1;
    s.CountFutureFieldCreates = s.CountDynamicMapCreates = 1;
    s.TimeRun = std::chrono::seconds(3);
    s.TimeFieldReadTotal = std::chrono::milliseconds(40);
    return s;
  };
  struct Case {
    const char* name;
    EvalStatistics s;
    uint64_t weight;
  };
  EvalStatistics bytes;
  // Just under two units of 102400 bytes counts as 1, and exactly one unit as 1, giving 2.
  // Rounding up would give 3.
  bytes.SizeResourceReadBytesTotal = 204799;
  bytes.SizeResourceWriteBytesTotal = 102400;
  EvalStatistics remainders;
  // Three totals, each one byte short of a unit. Added first they would be 307197 bytes and weigh
  // 2, so the expected 0 shows that each is divided before the sum.
  remainders.SizeResourceReadBytesTotal = remainders.SizeResourceWriteBytesTotal =
      remainders.SizeErrorWriteBytesTotal = 102399;
  EvalStatistics creates;
  creates.CountFieldCreates = 1000;
  const Case cases[] = {
      {"every count one, field creations left out", allOnes(), 8},
      {"each total divided on its own", bytes, 2},
      {"remainders never add up", remainders, 0},
      {"field creations weigh nothing", creates, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.s.Weight(), c.weight);
  }
}

TEST(EvalStatisticsTest, LogFieldHoldsTwentyOneFieldsEndingWithTotalWeight) {
  EvalStatistics s;
  kxlog::Field f = s.ToLogField();
  EXPECT_EQ(f.key, "stats");
  // Compares the whole text, which fixes the names and order of all fields: nine counts, eight
  // times, three byte totals and the weight. Adding or renaming a statistic means changing this
  // string too.
  EXPECT_EQ(
      kxlog::FieldJSON(f),
      R"({"resourceReadsCount":0,"resourceWritesCount":0,"fieldReadsCount":0,"fieldWritesCount":0,)"
      R"("fieldCreatesCount":0,"metadataReadsCount":0,"metadataWritesCount":0,"futureFieldCreatesCount":0,)"
      R"("dynamicMapCreatesCount":0,"compileTime":0,"runTime":0,"resourceReadTime":0,)"
      R"("resourceCreateTime":0,"fieldReadTime":0,"fieldWriteTime":0,"metadataReadTime":0,)"
      R"("metadataWriteTime":0,"resourceReadBytes":0,"resourceWriteBytes":0,"errorWriteBytes":0,)"
      R"("totalWeight":0})");
  // 307200 bytes make three whole units, and two metadata reads add 2, hence the total weight of
  // 5.
  s.SizeErrorWriteBytesTotal = 3 * 102400;
  s.CountMetadataReads = 2;
  const std::string json = kxlog::FieldJSON(s.ToLogField());
  EXPECT_NE(json.find(R"("errorWriteBytes":307200,"totalWeight":5})"), std::string::npos) << json;
}

// Messages and fields are stored as a script would display them: strings gain quotes and escapes,
// while the number 12 stays bare. A field's name and value become text first, so 5 is stored as
// "5" with quotes, and true as a name likewise.
TEST(LogModuleTest, WritesDisplayFormsAtTheMembersLevel) {
  struct Case {
    const char* name;
    std::string src;
    kxlog::Level level;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const Case cases[] = {
      {"a string message keeps its quotes and escapes",
       R"(log.info("say \"hi\"\n"))",
       kxlog::Level::kInfo,
       R"("say \"hi\"\n")",
       {}},
      {"a field's value is text first, then quoted",
       R"(log.warn("w", log.field("key", 5)))",
       kxlog::Level::kWarn,
       R"("w")",
       {{R"("key")", R"("5")"}}},
      {"fields keep argument order",
       R"(log.err(12, log.field("a", "x"), log.field(true, [1, 2])))",
       kxlog::Level::kError,
       "12",
       {{R"("a")", R"("x")"}, {R"("true")", R"("[1, 2]")"}}},
      {"debug", R"(log.debug({}))", kxlog::Level::kDebug, "{}", {}},
      {"print joins with blanks", R"(qxapi.print(1, "a"))", kxlog::Level::kInfo, R"(1 "a")", {}},
      {"print of nothing", R"(qxapi.print())", kxlog::Level::kInfo, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new logger and runtime for each case, so that the count of exactly one record is not
    // disturbed by earlier cases. Even print without arguments must write its one record, with an
    // empty message.
    auto [logger, capture] = kxlog::NewCaptureLogger();
    auto rt = NewRuntime(logger);
    ScriptRun r = RunScript(*rt, c.src);
    ASSERT_EQ(r.error, "");
    auto records = capture->Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, c.level);
    EXPECT_EQ(records[0].message, c.message);
    // Has to stop the case on a mismatch, since the loop below indexes both lists by the expected
    // size.
    ASSERT_EQ(records[0].fields.size(), c.fields.size());
    for (size_t i = 0; i < c.fields.size(); ++i) {
      EXPECT_EQ(records[0].fields[i].key, c.fields[i].first);
      EXPECT_EQ(records[0].fields[i].type, kxlog::FieldType::kString);
      EXPECT_EQ(records[0].fields[i].text, c.fields[i].second);
    }
  }
}

// The index in 'fields[i]' counts from the first argument after the message, so the third argument
// of log.err is fields[1]. That case also has a valid field before the bad one, and still nothing
// is written: the arguments are checked before the record goes out.
TEST(LogModuleTest, ArgumentErrorsStopTheScriptAndWriteNothing) {
  struct Case {
    const char* src;
    std::string error;
  };
  const Case cases[] = {
      {R"(log.field("a"))", "Runtime Error: wrong number of arguments in call to 'user-function:'"},
      {R"(log.info())", "Runtime Error: wrong number of arguments in call to 'user-function:'"},
      {R"(log.info("m", "plain"))",
       "Runtime Error: invalid type for argument 'fields[0]' in call to 'user-function:': expected "
       "logField, "
       "found string"},
      {R"(log.err("m", log.field("a", 1), undefined))",
       "Runtime Error: invalid type for argument 'fields[1]' in call to 'user-function:': expected "
       "logField, "
       "found undefined"},
      {R"(log.field(undefined, 1))",
       "Runtime Error: invalid type for argument 'name' in call to 'user-function:': expected "
       "string, found "
       "undefined"},
      {R"(log.field("n", undefined))",
       "Runtime Error: invalid type for argument 'value' in call to 'user-function:': expected "
       "string, found "
       "undefined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    auto [logger, capture] = kxlog::NewCaptureLogger();
    auto rt = NewRuntime(logger);
    EXPECT_EQ(RunScript(*rt, c.src).error, c.error);
    EXPECT_EQ(capture->Size(), 0u);
  }
}

// A field object compares equal to a plain map with the same members, but not to another field
// object with the same content. It cannot be indexed, changed or iterated. Its copy is an ordinary
// map that takes new members: name, value and x make the length 3.
TEST(LogModuleTest, FieldObjectsAreSealedRecords) {
  auto rt = NewRuntime();
  struct Case {
    const char* src;
    std::string out;
    std::string error;
  };
  const Case cases[] = {
      {R"(out = type_name(log.field("a", "b")))", R"("logField")", ""},
      {R"(out = log.field("a", "b") == log.field("a", "b"))", "false", ""},
      {R"(out = log.field("a", "b") == {name: "a", value: "b"})", "true", ""},
      {R"(f := log.field("a", "b"); c := copy(f); c.x = 1; out = [is_map(c), len(c)])", "[true, 3]",
       ""},
      {R"(out = string(log.field("a", 1)))", "", ""},
      {R"(out = log.field("a", "b")["name"])", "", "Runtime Error: not indexable: logField"},
      {R"(f := log.field("a", "b"); f.name = 1)", "",
       "Runtime Error: not index-assignable: logField"},
      {R"(out = log.field("a", "b") + 1)", "", "Runtime Error: invalid operation: logField + int"},
      {R"(for k, v in log.field("a", "b") {})", "", "Runtime Error: not iterable: logField"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    ScriptRun r = RunScript(*rt, c.src);
    if (c.error.empty()) {
      EXPECT_EQ(r.error, "");
      // An empty expected value means that only success is checked, as for string(log.field("a",
      // 1)).
      if (!c.out.empty()) {
        EXPECT_EQ(r.out, c.out);
      }
    } else {
      // Only the start of the error is compared, so text after the expected part is free to vary;
      // the full error is printed on a mismatch.
      EXPECT_EQ(r.error.substr(0, c.error.size()), c.error) << r.error;
    }
  }
  LogField f("k", "v");
  EXPECT_EQ(f.FName(), R"("k")");
  EXPECT_EQ(f.FValue(), R"("v")");
}

TEST(RecordTest, ARecordHoldingItselfPrintsComparesAndCopiesInAScript) {
  auto rt = NewRuntime();
  auto store = virla::MakeRef<virla::ObjectMap>();
  auto rec = virla::MakeRef<ImmutableStruct>(store);
  // The record wraps the store and the store now holds the record, so printing, comparing or
  // copying without cycle detection would not end.
  store->entries["self"] = rec;
  store->entries["n"] = virla::NewInt(1);
  // Printing shows {...} where the record meets itself, and both member orders are accepted. The
  // second result is false because a record does not equal even itself, while its copy is a map
  // for which c.self == c holds.
  ScriptRun r = RunScript(*rt, R"(
s := string(rec)
c := copy(rec)
out = [s == "{self: {...}, n: 1}" || s == "{n: 1, self: {...}}", rec == rec, is_map(c), c.self == c, type_name(rec)]
)",
                          {{"rec", rec}});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.out, R"([true, false, true, true, "immutableStruct"])");
  store->entries.clear();  // breaks the cycle
}

}  // namespace
}  // namespace orvane::workflow::lang

namespace orvane::workflow::lang {
namespace {

// The dependency records' JSON forms: the exact text, a round trip, and the
// refusals, each naming its key.
TEST(DependencyJSONTest, FormsRoundTripsAndRefusals) {
  std::array<uint8_t, 16> h{};
  // Gives the bytes 0, 17, 34 up to 15 * 17 = 255, all different, so a swapped or dropped byte
  // would change the expected Base64.
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(i * 17);
  // The explicit length 9 is needed because the text contains a zero byte, at which a plain C
  // string would end. That byte and 0xff show that source code survives as raw bytes.
  LibInfo lib{"kx", "1.0.0", kxhash::Hash128Value(h), std::string("x := 1\n\0\xff", 9)};
  EXPECT_EQ(lib.MarshalJSON(),
            R"({"name":"kx","version":"1.0.0","hash":"ABEiM0RVZneImaq7zN3u/w==","sourceCode":"eCA6PSAxCgD/"})");
  LibInfo libBack;
  ASSERT_FALSE(libBack.UnmarshalJSON(lib.MarshalJSON()));
  EXPECT_EQ(libBack.Name, lib.Name);
  EXPECT_EQ(libBack.Hash, lib.Hash);
  EXPECT_EQ(libBack.SourceCode, lib.SourceCode);
  EXPECT_EQ(LibInfo{}.MarshalJSON(), R"({"name":"","version":"","hash":"AAAAAAAAAAAAAAAAAAAAAA==","sourceCode":""})");

  // The top bit is set, so the id is 9223372036854775813, beyond the signed 64-bit range. Handling
  // it as a signed number would print a negative value and fail here.
  const qxapi::ResourceID root((uint64_t{1} << 63) | 5);
  SoftwareInfo sw{root, "samtools", "1.2", qxapi::FieldID{"blob", qxapi::ResourceID(7)}, "{}"};
  EXPECT_EQ(sw.MarshalJSON(),
            R"({"id":9223372036854775813,"name":"samtools","version":"1.2","blobRef":{"ResourceID":7,"Name":"blob"},"descriptor":"e30="})");
  SoftwareInfo swBack;
  ASSERT_FALSE(swBack.UnmarshalJSON(sw.MarshalJSON()));
  EXPECT_EQ(swBack.ID, root);
  EXPECT_TRUE(swBack.BlobRef.IsEqual(sw.BlobRef));
  EXPECT_EQ(swBack.Descriptor, "{}");

  TemplateInfo tpl{qxapi::ResourceID(3), "align", "2"};
  EXPECT_EQ(tpl.MarshalJSON(), R"({"id":3,"name":"align","version":"2"})");
  TemplateInfo tplBack;
  // The keys come in another order and with an unknown one, "other", which must be ignored.
  ASSERT_FALSE(tplBack.UnmarshalJSON(R"({"version":"2","name":"align","id":3,"other":true})"));
  EXPECT_EQ(tplBack.ID, qxapi::ResourceID(3));

  struct Case {
    std::string data, want;
  };
  // Covers a wrong hash length ("AAAA" is valid Base64 but holds three bytes), bad Base64, a wrong
  // kind of value, JSON that is no object, and text that is no JSON.
  for (const Case& c : std::vector<Case>{
           {R"({"hash":"AAAA"})", "cannot read library info member hash: a hash of 3 bytes, not 16"},
           {R"({"sourceCode":"!!"})", "cannot read library info member sourceCode: illegal base64 data at input byte 0"},
           {R"({"name":1})", "cannot read library info member name: not a string"},
           {"[1]", "cannot read library info: not a JSON object"},
           {"{", "cannot read library info: invalid JSON"},
       }) {
    LibInfo l = lib;
    EXPECT_EQ(l.UnmarshalJSON(c.data).Text(), c.want) << c.data;
    EXPECT_EQ(l.Name, "kx") << "a failed read leaves the record";
  }
  SoftwareInfo s;
  EXPECT_EQ(s.UnmarshalJSON(R"({"id":-1})").Text(), "cannot read software info member id: not an unsigned integer");
  // An error inside the nested field id names both keys, the outer blobRef and then ResourceID.
  EXPECT_EQ(s.UnmarshalJSON(R"({"blobRef":{"ResourceID":"x"}})").Text(),
            "cannot read software info member blobRef: ResourceID: not an unsigned integer");
}

}  // namespace
}  // namespace orvane::workflow::lang
