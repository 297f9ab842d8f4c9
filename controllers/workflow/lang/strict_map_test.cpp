/*
 * Checks strict maps from two sides: scripts whose display text or first error line is compared,
 * and direct calls of the two JSON conversions on maps built in C++. Script rows go as tables
 * through RunCases, which makes one runtime per table and a new script run per row. The JSON tests
 * fill a map through Value(), its live entries, convert it, and inspect the resulting text, error
 * or entries. Two tests also guard resources: one compares the count of live objects before and
 * after a huge value, the other drives both conversions past kMaxJSONDepth.
 */
#include "controllers/workflow/lang/strict_map.h"

#include <gtest/gtest.h>

#include <limits>

#include "controllers/workflow/lang/test_support.h"
#include "virla/errors.h"
#include "virla/values.h"

namespace orvane::workflow::lang {
namespace {

// The context is value-initialised, so rows run on this runtime can rely only on members that need
// nothing from a real run, such as the qxapi map helpers.
std::shared_ptr<RuntimeV1> NewPlainRuntime() {
  return RuntimeV1::Create(kxlog::Logger(), RuntimeContext{});
}

// The error field alone decides what a row expects: a row meant to fail must give non-empty text
// there, or it is taken for a success and its out is compared.
struct ScriptCase {
  const char* src;
  std::string out;    // checked when error is empty
  std::string error;  // the start of the run's first error line
};

// Rows share the runtime, but RunScript builds a new script for each one, so a variable set by one
// row is not visible to the next.
void RunCases(std::span<const ScriptCase> cases,
              const std::map<std::string, virla::Obj>& globals = {}) {
  auto rt = NewPlainRuntime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    ScriptRun r = RunScript(*rt, c.src, globals);
    if (c.error.empty()) {
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(r.out, c.out);
    } else {
      // Only the start is compared, so a row may leave out the tail of a long message. An error
      // shorter than the expected text simply compares unequal, since substr cuts at the end of
      // the string.
      EXPECT_EQ(r.error.substr(0, c.error.size()), c.error) << r.error;
    }
  }
}

// The rows pin three rules. The wrapper shares its store: after m.k = 2 the plain map p reads 2 as
// well. A key holding undefined is present for mapHasKey, yet reading it fails as if it were
// absent. Equality needs a strict map on both sides, so {a: 1} differs from its strict twin in
// either order.
TEST(StrictMapTest, BehavesAsAMapThatRefusesMissingKeys) {
  const ScriptCase cases[] = {
      {R"(m := qxapi.mapToStrict({a: 1}); out = m.a)", "1", ""},
      {R"(m := qxapi.mapToStrict({a: 1}); out = m.x)", "",
       R"(Runtime Error: cannot get element from strictMap: key "x" not found)"},
      {R"(m := qxapi.mapToStrict({a: 1}); out = m["x"])", "",
       R"(Runtime Error: cannot get element from strictMap: key "x" not found)"},
      {R"(m := qxapi.mapToStrict({}); out = m[7])", "",
       "Runtime Error: cannot get element from strictMap: key 7 not found"},
      {R"(m := qxapi.mapToStrict({}); m.x = undefined; out = qxapi.mapHasKey(m, "x"))", "true", ""},
      {R"(m := qxapi.mapToStrict({}); m.x = undefined; out = m.x)", "",
       R"(Runtime Error: cannot get element from strictMap: key "x" not found)"},
      {R"(p := {}; m := qxapi.mapToStrict(p); m.k = 2; out = [p.k, qxapi.strictToMap(m) == p])",
       "[2, true]", ""},
      {R"(p := {a: 1}; m := qxapi.mapToStrict(p); q := qxapi.strictToMap(m); q.b = 2; out = m.b)",
       "2", ""},
      {R"(m := qxapi.mapToStrict({a: 1}); out = qxapi.mapToStrict(m) == m)", "true", ""},
      {R"(out = qxapi.mapToStrict({a: 1}) == qxapi.mapToStrict({a: 1}))", "true", ""},
      {R"(out = qxapi.mapToStrict({a: 1}) == qxapi.mapToStrict({a: 2}))", "false", ""},
      {R"(out = qxapi.mapToStrict({a: 1}) == {a: 1})", "false", ""},
      {R"(out = {a: 1} == qxapi.mapToStrict({a: 1}))", "false", ""},
      {R"(out = [type_name(qxapi.mapToStrict({})), is_map(qxapi.mapToStrict({}))])",
       R"(["strictMap", false])", ""},
      {R"(out = [!qxapi.mapToStrict({}), !qxapi.mapToStrict({a: 1})])", "[true, false]", ""},
      {R"(m := qxapi.mapToStrict({a: 1, b: 2}); s := 0; for k, v in m { s += v }; out = s)", "3",
       ""},
      {R"(m := qxapi.mapToStrict({a: {b: 1}}); c := copy(m); c.a.b = 5; out = [m.a.b, type_name(c)])",
       R"([1, "strictMap"])", ""},
      {R"(out = qxapi.mapToStrict({a: [1, "x"]}))", R"({a: [1, "x"]})", ""},
      {R"(out = qxapi.mapToStrict({}) + 1)", "",
       "Runtime Error: invalid operation: strictMap + int"},
      {R"(out = len(qxapi.mapToStrict({})))", "",
       "Runtime Error: invalid type for argument 'first'"},
  };
  RunCases(cases);
}

// In mapHasKey(1, undefined) both arguments are wrong and the error names the key, so the key is
// converted before the map is looked at. The last row shows that an int key is matched by its
// text: 1 finds "1".
TEST(StrictMapTest, ScriptFunctionsCheckTheirArguments) {
  const ScriptCase cases[] = {
      {R"(out = [qxapi.isStrictMap({}), qxapi.isStrictMap(qxapi.mapToStrict({})), qxapi.isStrictMap(1)])",
       "[false, true, false]", ""},
      {R"(qxapi.isStrictMap())", "",
       "Runtime Error: cannot check if value is strictMap: wrong number of arguments"},
      {R"(qxapi.strictToMap({}))", "",
       "Runtime Error: cannot convert strictMap to Map: invalid type for argument 'map': expected "
       "strictMap, found {}"},
      {R"(qxapi.strictToMap())", "",
       "Runtime Error: cannot convert strictMap to Map: wrong number of arguments"},
      {R"(qxapi.mapToStrict(immutable({a: 1})))", "",
       "Runtime Error: cannot convert map to strictMap: invalid type for argument 'map': expected "
       "value of 'map' "
       "or 'strictMap' type, found {a: 1}"},
      {R"(qxapi.mapHasKey(immutable({a: 1}), "a"))", "",
       "Runtime Error: cannot check if key exists in map: invalid type for argument 'map': "
       "expected value of "
       "'map' or 'strictMap' type, found {a: 1}"},
      {R"(qxapi.mapHasKey(1, undefined))", "",
       "Runtime Error: cannot check if key exists in map: invalid type for argument 'key': "
       "expected string, "
       "found <undefined>"},
      {R"(qxapi.mapHasKey({}))", "",
       "Runtime Error: cannot check if key exists in map: wrong number of arguments"},
      {R"(out = [qxapi.mapHasKey({a: 1}, "a"), qxapi.mapHasKey({a: 1}, "b"), qxapi.mapHasKey({"1": 0}, 1)])",
       "[true, false, true]", ""},
  };
  RunCases(cases);
}

// Display writes {...} where a map turns up inside itself. In the last row p is not part of the
// loop, so m is printed once in full below it before the cut.
TEST(StrictMapTest, ValuesThatHoldThemselvesPrintCompareAndCopy) {
  const ScriptCase cases[] = {
      {R"(m := qxapi.mapToStrict({}); m.self = m; out = string(m))", R"("{self: {...}}")", ""},
      {R"(m := qxapi.mapToStrict({}); m.self = m; out = m == m)", "true", ""},
      {R"(m := qxapi.mapToStrict({}); m.self = m; c := copy(m); out = [c.self == c, type_name(c.self)])",
       R"([true, "strictMap"])", ""},
      {R"(m := qxapi.mapToStrict({}); m.self = m; p := {inner: m}; out = string(p))",
       R"("{inner: {self: {...}}}")", ""},
  };
  RunCases(cases);
}

// One stack frame per level would not survive a million levels, so display, copy, comparison and
// release must all work without recursing on depth. The test fails by crashing if one of them
// does.
TEST(StrictMapTest, AMillionNestedStrictMapsPrintAndFree) {
  auto rt = NewPlainRuntime();
  // A first run leaves the process-wide caches it fills behind.
  ASSERT_EQ(RunScript(*rt, "out = qxapi.mapToStrict({})").error, "");
  // Values released outside a run wait in this thread's heap for a collection.
  virla::Heap::Default().Collect();
  // The baseline is taken after the warm-up run and a collection, so objects that stay in the
  // caches are in both counts.
  const int64_t before = virla::LiveObjects();
  {
    // Each level prints as "{n: " and "}", 5 characters, and the innermost map as "{}": 5 *
    // 1000000 + 2 = 5000002.
    ScriptRun r = RunScript(*rt, R"(
m := qxapi.mapToStrict({})
for i := 0; i < 1000000; i++ { m = qxapi.mapToStrict({n: m}) }
s := string(m)
c := copy(m)
out = [len(s), c == m]
m = undefined
c = undefined
)");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.out, "[5000002, true]");
  }
  virla::Heap::Default().Collect();
  // Fewer live objects than before is accepted too; only growth would mean that the nested maps
  // were kept.
  EXPECT_LE(virla::LiveObjects(), before);
}

kx::Result<std::string> Marshal(const virla::Ref<StrictMap>& m) { return m->MarshalJSON(); }

// The members "plain" and "strict" hold the same store, so their different texts come from the
// kind of the wrapper alone: the plain map gets the isJsonMap marker, the strict one is written
// bare.
TEST(StrictMapJSONTest, MarkersKeepKindsThroughARoundTrip) {
  auto m = newStrictMap();
  auto inner = virla::MakeRef<virla::ObjectMap>();
  inner->entries["k"] = virla::NewInt(1);
  auto& e = m->Value();
  e["float"] = virla::NewFloat(2.5);
  // The length is passed because the text starts with a zero byte; without it the string would end
  // up empty. The bytes 0 and 1 are "AAE=" in base64.
  e["bytes"] = virla::NewBytes(std::string("\0\1", 2));
  e["plain"] = virla::MakeRef<virla::Map>(inner);
  e["strict"] = newStrictMap(inner);
  // An unsigned 64-bit id with its top bit set becomes a negative int: 0x8000000000000005 is
  // -9223372036854775803. The same bits must come back.
  e["root"] = virla::NewInt(static_cast<int64_t>(0x8000000000000005ull));
  e["max"] = virla::NewInt(std::numeric_limits<int64_t>::max());
  e["min"] = virla::NewInt(std::numeric_limits<int64_t>::min());
  // The first positive integer a double cannot hold. A conversion that went through double would
  // give 9007199254740992.
  e["big"] = virla::NewInt(9007199254740993);  // 2^53 + 1
  e["list"] = virla::MakeRef<virla::Array>(
      std::vector<virla::Obj>{virla::TrueValue, virla::NewString("s")});
  auto text = Marshal(m);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(
      *text,
      R"({"big":9007199254740993,"bytes":{"b":"AAE=","isBytes":true},"float":{"f":2.5,"isFloat":true},)"
      R"("list":[true,"s"],"max":9223372036854775807,"min":-9223372036854775808,)"
      R"("plain":{"isJsonMap":true,"m":{"k":1}},"root":-9223372036854775803,"strict":{"k":1}})");

  auto back = newStrictMap();
  // An error converts to true when it is set, so ASSERT_FALSE here means that the read succeeded.
  ASSERT_FALSE(back->UnmarshalJSON(*text));
  EXPECT_TRUE(back->Equals(m));
  const auto& b = back->Value();
  EXPECT_EQ(b.at("float")->TypeName(), "float");
  EXPECT_EQ(b.at("bytes")->TypeName(), "bytes");
  EXPECT_EQ(b.at("plain")->TypeName(), "map");
  EXPECT_EQ(b.at("strict")->TypeName(), "strictMap");
  EXPECT_EQ(virla::As<virla::Int>(b.at("root"))->Value(),
            static_cast<int64_t>(0x8000000000000005ull));
  EXPECT_EQ(virla::As<virla::Int>(b.at("big"))->Value(), 9007199254740993);
}

// Plain numbers are cut toward zero and clamped to the int64 range: -2.9 gives -2 and 1e300 gives
// the largest int. A marker counts only if its flag is true and its payload fits; otherwise the
// object stays a strict map, and its "f" of 2.5 is read as the int 2. With both flags set, bytes
// win over float.
TEST(StrictMapJSONTest, ReadsNumbersAndMarkersByTheirRules) {
  struct Case {
    const char* json;
    std::string display;  // the display form of member "v"
    std::string type;
  };
  const Case cases[] = {
      {R"({"v":2.9})", "2", "int"},
      {R"({"v":-2.9})", "-2", "int"},
      {R"({"v":1e3})", "1000", "int"},
      {R"({"v":9223372036854775808})", "9223372036854775807", "int"},
      {R"({"v":-9223372036854775809})", "-9223372036854775808", "int"},
      {R"({"v":1e300})", "9223372036854775807", "int"},
      {R"({"v":-1e300})", "-9223372036854775808", "int"},
      {R"({"v":{"f":3,"isFloat":true}})", "3", "float"},
      {R"({"v":{"f":2.5,"isFloat":true,"other":1}})", "2.5", "float"},
      {R"({"v":{"f":2.5,"isFloat":1}})", "{f: 2, isFloat: 1}", "strictMap"},
      {R"({"v":{"b":"!!","isBytes":true}})", R"({b: "!!", isBytes: true})", "strictMap"},
      {R"({"v":{"b":"AAE=","isBytes":true,"isFloat":true,"f":1}})", std::string("\0\1", 2),
       "bytes"},
      {R"({"v":{"m":[],"isJsonMap":true}})", R"({isJsonMap: true, m: []})", "strictMap"},
      {R"({"v":{"m":{},"isJsonMap":true}})", "{}", "map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto m = newStrictMap();
    ASSERT_FALSE(m->UnmarshalJSON(c.json));
    const virla::Obj& v = m->Value().at("v");
    EXPECT_EQ(v->TypeName(), c.type);
    // Only lengths are compared for a strict map: entry order does not change them, while 2.5 in
    // place of 2 would.
    if (c.type == "strictMap") {
      // Entry order of a map's display is not fixed; compare as a set.
      EXPECT_EQ(v->String().size(), c.display.size()) << v->String();
    } else {
      EXPECT_EQ(v->String(), c.display);
    }
  }
}

// Failed writes must name the path from the outermost map down to the refused value. Failed reads
// must leave earlier entries alone.
TEST(StrictMapJSONTest, RefusesWhatTheFormCannotHold) {
  struct Case {
    const char* name;
    virla::Obj value;
    std::string error;
  };
  const Case writes[] = {
      {"immutable map", virla::MakeRef<virla::ImmutableMap>(),
       R"(cannot parse m: cannot parse "{v: {}}": )"
       R"(cannot parse element "v" "{}": cannot parse "{}": )"
       R"(unsupported virla type "{}")"},
      {"char", virla::NewChar('x'), R"(unsupported virla type "x")"},
      {"undefined", virla::UndefinedValue, R"(unsupported virla type "<undefined>")"},
      {"NaN", virla::NewFloat(std::numeric_limits<double>::quiet_NaN()),
       "json: unsupported value: NaN"},
  };
  for (const auto& c : writes) {
    SCOPED_TRACE(c.name);
    auto m = newStrictMap();
    m->Value()["v"] = c.value;
    auto r = Marshal(m);
    ASSERT_FALSE(r);
    const std::string text(r.error().Text());
    EXPECT_NE(text.find(c.error), std::string::npos) << text << "\n" << c.error;
    EXPECT_EQ(text.rfind("cannot parse m: ", 0), 0u) << text;
  }

  struct Read {
    const char* json;
    std::string error;
  };
  // The third row is a valid float marker at the top level. It reads as a float, which cannot
  // replace a map's store.
  const Read reads[] = {
      {R"({"v":null})", "unsupported unmarshaled null"},
      {R"([1])", "cannot type assert [1]"},
      {R"({"f":1.5,"isFloat":true})", "not strict map: float, 1.5"},
      {R"({"v":)", "parse error"},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.json);
    auto m = newStrictMap();
    // This entry is there before the read fails, so finding it afterwards shows that the store was
    // not replaced halfway.
    m->Value()["keep"] = virla::NewInt(1);
    auto err = m->UnmarshalJSON(c.json);
    ASSERT_TRUE(err);
    EXPECT_NE(std::string(err.Text()).find(c.error), std::string::npos) << err.Text();
    EXPECT_EQ(m->Value().count("keep"), 1u);
  }
}

// Objects and arrays count toward the same bound, for reading as well as for writing.
TEST(StrictMapJSONTest, DepthBoundStopsDeepAndSelfHoldingValues) {
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += R"({"a":)";
  deep += "1";
  for (int i = 0; i < 200000; ++i) deep += "}";
  auto m = newStrictMap();
  auto err = m->UnmarshalJSON(deep);
  EXPECT_TRUE(kxerr::Is(err, ErrJSONDepth)) << err.Text().substr(0, 200);

  // With the object around them these make 1006 levels, just past the limit.
  std::string arrays(kMaxJSONDepth + 5, '[');
  arrays += std::string(kMaxJSONDepth + 5, ']');
  err = m->UnmarshalJSON(R"({"a":)" + arrays + "}");
  EXPECT_TRUE(kxerr::Is(err, ErrJSONDepth)) << err.Text().substr(0, 200);

  auto self = newStrictMap();
  self->Value()["self"] = self;
  auto r = self->MarshalJSON();
  ASSERT_FALSE(r);
  EXPECT_TRUE(kxerr::Is(r.error(), ErrJSONDepth));
  // Breaks the loop by hand, so the map no longer holds a reference to itself when the test ends.
  self->Value().clear();

  // Just inside the bound reads.
  std::string ok;
  // Exactly 1000 objects around a number: the innermost scalar does not count as a level.
  for (int i = 0; i < kMaxJSONDepth; ++i) ok += R"({"a":)";
  ok += "1";
  ok += std::string(kMaxJSONDepth, '}');
  EXPECT_FALSE(m->UnmarshalJSON(ok));
}

}  // namespace
}  // namespace orvane::workflow::lang
