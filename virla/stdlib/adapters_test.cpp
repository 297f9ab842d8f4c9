#include "virla/stdlib/adapters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "virla/containers.h"
#include "virla/errors.h"
#include "virla/module_map.h"
#include "virla/stdlib/testing.h"
#include "virla/values.h"

namespace orvane::virla::stdlib {
namespace {

// The call's outcome: the result's display form, or "fails: " and the
// call error's text.
std::string Outcome(const NativeFunction& fn, const std::vector<Obj>& args) {
  auto r = fn(args);
  if (!r) return "fails: " + std::string(r.error().Text());
  return *r ? (*r)->String() : "<null>";
}

const double kNaN = std::nan("");

TEST(AdaptersTest, ShapesConvertCheckAndBuild) {
  auto id = [](int64_t v) { return v; };
  auto half = [](double v) { return v / 2; };
  struct Case {
    std::string name;
    NativeFunction fn;
    std::vector<Obj> args;
    std::string want;
  };
  const Case cases[] = {
      // Counts.
      {"no arguments wanted", FuncARF([] { return 1.0; }), {NewInt(1)}, "fails: wrong number of arguments"},
      {"two wanted", FuncAFFRF([](double a, double b) { return a + b; }), {NewFloat(1)},
       "fails: wrong number of arguments"},
      {"none given", FuncAFRF(half), {}, "fails: wrong number of arguments"},
      // F: Float, Int and float texts; not Char or Bool.
      {"F from string", FuncAFRF([](double v) { return std::fabs(v); }), {NewString("-2.5")}, "2.5"},
      {"F from int", FuncAFRF(half), {NewInt(3)}, "1.5"},
      {"F from bool", FuncAFRF(half), {TrueValue},
       "fails: invalid type for argument 'first': expected float(compatible), found bool"},
      {"F from char", FuncAFRF(half), {NewChar('a')},
       "fails: invalid type for argument 'first': expected float(compatible), found char"},
      {"F from bad text", FuncAFRF(half), {NewString("x")},
       "fails: invalid type for argument 'first': expected float(compatible), found string"},
      // I and I64: Int, Char, Float cut toward zero, Bool, decimal texts.
      {"I from char", FuncAIRF([](int64_t v) { return static_cast<double>(v); }), {NewChar('a')}, "97"},
      {"I from float", FuncAI64RI64(id), {NewFloat(2.9)}, "2"},
      {"I from negative float", FuncAI64RI64(id), {NewFloat(-2.9)}, "-2"},
      {"I from NaN", FuncAI64RI64(id), {NewFloat(kNaN)}, "-9223372036854775808"},
      {"I from huge float", FuncAI64RI64(id), {NewFloat(1e30)}, "-9223372036854775808"},
      {"I from infinity", FuncAI64RI64(id), {NewFloat(-std::numeric_limits<double>::infinity())},
       "-9223372036854775808"},
      {"I from bool", FuncAI64RI64(id), {TrueValue}, "1"},
      {"I from text", FuncAI64RI64(id), {NewString("-12")}, "-12"},
      {"I from text out of range", FuncAI64RI64(id), {NewString("99999999999999999999")},
       "fails: invalid type for argument 'first': expected int(compatible), found string"},
      {"I from undefined", FuncAI64RI64(id), {UndefinedValue},
       "fails: invalid type for argument 'first': expected int(compatible), found undefined"},
      // S: every value but undefined.
      {"S from int", FuncASRS([](Text s) { return s + "!"; }), {NewInt(12)}, R"("12!")"},
      {"S from undefined", FuncASRS([](Text s) { return s; }), {UndefinedValue},
       "fails: invalid type for argument 'first': expected string(compatible), found undefined"},
      {"second argument named with its own type", FuncASSRI([](Text, Text) { return int64_t{0}; }),
       {NewString("a"), UndefinedValue},
       "fails: invalid type for argument 'second': expected string(compatible), found undefined"},
      {"split on a converted int",
       FuncASSRSs([](Text s, Text sep) { return Strings{s, sep}; }), {NewString("a,b"), NewInt(5)},
       R"(["a,b", "5"])"},
      {"third argument", FuncASSIRSs([](Text, Text, int64_t) { return Strings{}; }),
       {NewString("a"), NewString("b"), NewString("x")},
       "fails: invalid type for argument 'third': expected int(compatible), found string"},
      {"first failure wins", FuncAFIRF([](double, int64_t) { return 0.0; }), {TrueValue, NewString("x")},
       "fails: invalid type for argument 'first': expected float(compatible), found bool"},
      // Y: Bytes or String only.
      {"Y from int", FuncAYRS([](std::string& b) { return b; }), {NewInt(1)},
       "fails: invalid type for argument 'first': expected bytes(compatible), found int"},
      {"Y from string", FuncAYRS([](std::string& b) { return b + "."; }), {NewString("ab")}, R"("ab.")"},
      // Results.
      {"nothing", FuncAR([] {}), {}, "<undefined>"},
      {"int result", FuncARI([] { return int64_t{7}; }), {}, "7"},
      {"bool result", FuncAFIRB([](double f, int64_t i) { return f > static_cast<double>(i); }),
       {NewFloat(2.5), NewInt(2)}, "true"},
      {"texts", FuncARSs([] { return Strings{"a", "b"}; }), {}, R"(["a", "b"])"},
      {"ints", FuncAIRIs([](int64_t n) { return Ints(static_cast<size_t>(n), 4); }), {NewInt(2)}, "[4, 4]"},
      {"value with no error", FuncASRIE([](Text s) -> kx::Result<int64_t> { return s.size(); }),
       {NewString("abc")}, "3"},
      {"value or error", FuncASRYE([](Text) -> kx::Result<std::string> { return kx::Err(kxerr::New("bad")); }),
       {NewString("x")}, R"(error: "bad")"},
      {"bytes result", FuncARYE([]() -> kx::Result<std::string> { return std::string("raw"); }), {}, "raw"},
      {"error only, failing", FuncASRE([](Text s) { return kxerr::Newf("no {}", s); }), {NewString("x")},
       R"(error: "no x")"},
      {"error only, succeeding", FuncAIIRE([](int64_t, int64_t) { return kxerr::Error(); }),
       {NewInt(1), NewInt(2)}, "true"},
      {"list or error", FuncAIRSsE([](int64_t) -> kx::Result<Strings> { return kx::Err(kxerr::New("eof")); }),
       {NewInt(1)}, R"(error: "eof")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(c.fn, c.args), c.want);
  }
}

TEST(AdaptersTest, ConversionFailureLeavesTheHostUncalled) {
  int calls = 0;
  auto fn = FuncASIIRE([&](Text, int64_t, int64_t) {
    ++calls;
    return kxerr::Error();
  });
  auto r = fn(std::vector<Obj>{NewString("p"), NewInt(1), NewString("x")});
  ASSERT_FALSE(r);
  const auto* e = kxerr::As<ErrInvalidArgumentType>(r.error());
  ASSERT_NE(e, nullptr) << "a bare record, which the machine restates with the callee";
  EXPECT_EQ(e->Name(), "third");
  EXPECT_EQ(e->Expected(), "int(compatible)");
  EXPECT_EQ(e->Found(), "string");
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(kxerr::Is(fn(std::vector<Obj>{}).error(), ErrWrongNumArguments));
  EXPECT_EQ(calls, 0);
  auto ok = fn(std::vector<Obj>{NewString("p"), NewInt(1), NewInt(2)});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->get(), TrueValue.get()) << "the shared true value";
  EXPECT_EQ(calls, 1);
}

TEST(AdaptersTest, BytesArgumentsShareTheScriptsStorage) {
  auto write = FuncAYRIE([](std::string& b) -> kx::Result<int64_t> {
    b[0] = 'X';
    return static_cast<int64_t>(b.size());
  });
  Obj bytes = NewBytes("abc");
  EXPECT_EQ(Outcome(write, {bytes}), "3");
  EXPECT_EQ(As<Bytes>(bytes)->Value(), "Xbc");
  Obj text = NewString("abc");
  EXPECT_EQ(Outcome(write, {text}), "3");
  EXPECT_EQ(As<Str>(text)->Value(), "abc") << "a String is copied";

  uint32_t seen = 0;
  auto chmod = osFuncASFmRE([&](Text, uint32_t mode) {
    seen = mode;
    return kxerr::Error();
  });
  EXPECT_EQ(Outcome(chmod, {NewString("f"), NewInt((int64_t{1} << 32) | 0755)}), "true");
  EXPECT_EQ(seen, 0755u) << "the low 32 bits";
  EXPECT_EQ(Outcome(chmod, {NewString("f"), NewInt(-1)}), "true");
  EXPECT_EQ(seen, 0xFFFFFFFFu);
}

TEST(AdaptersTest, WrapError) {
  EXPECT_EQ(wrapError(kxerr::Error()).get(), TrueValue.get());
  Obj e = wrapError(kxerr::Wrap(kxerr::New("cause"), "outer"));
  const auto* err = As<Error>(e);
  ASSERT_NE(err, nullptr);
  ASSERT_NE(As<Str>(err->Value()), nullptr);
  EXPECT_EQ(As<Str>(err->Value())->Value(), "outer: cause");
}

TEST(AdaptersTest, ScriptsSeeTheMemberInTheirErrors) {
  auto modules = NewModuleMap();
  modules->AddBuiltinModule(
      "m", MakeRef<ObjectMap>(ObjectMap::Entries{
               {"abs", NewMember("abs", FuncAFRF([](double v) { return std::fabs(v); }))},
               {"atan2", NewMember("atan2", FuncAFFRF([](double a, double b) { return std::atan2(a, b); }))},
               {"enc", NewMember("", FuncAYRS([](std::string& b) { return b; }))},
               {"remove", NewMember("remove", FuncASRE([](Text s) {
                                      return s == "x" ? kxerr::Error() : kxerr::New("no such file");
                                    }))},
           }));
  std::shared_ptr<const ModuleGetter> getter = std::move(modules);
  struct Case {
    std::string src;
    std::string out;  // the global "out", or the run's error when it stops
  };
  const Case cases[] = {
      {"out := m.abs(\"-2.5\")", "2.5"},
      {"out := m.abs(true)",
       "Runtime Error: invalid type for argument 'first' in call to 'user-function:abs': expected "
       "float(compatible), found bool"},
      {"out := m.atan2(1)", "Runtime Error: wrong number of arguments in call to 'user-function:atan2'"},
      {"out := m.enc(1)",
       "Runtime Error: invalid type for argument 'first' in call to 'user-function:': expected "
       "bytes(compatible), found int"},
      {"out := m.remove(\"x\")", "true"},
      {"r := m.remove(\"y\"); out := [is_error(r), r.value, string(r)]",
       R"([true, "no such file", "error: \"no such file\""])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(RunScript("m := import(\"m\")\n" + c.src, getter), c.out);
  }
}

}  // namespace
}  // namespace orvane::virla::stdlib
