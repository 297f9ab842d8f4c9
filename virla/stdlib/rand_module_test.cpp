#include <gtest/gtest.h>

#include <string>

#include "virla/stdlib/members.h"
#include "virla/stdlib/testing.h"

namespace orvane::virla::stdlib {
namespace {

std::string RunRand(const std::string& src) { return RunWithModules({"rand"}, src); }

// Draws of every kind from one object, in a fixed order.
const char* const kDraws = R"(
draws := func(r) {
  b := bytes(11)
  out := [r.int(), r.float(), r.intn(1000), r.exp_float(), r.norm_float(), r.perm(6), r.read(b)]
  c := bytes(3)
  r.read(c)
  for x in b { out = append(out, x) }
  for x in c { out = append(out, x) }
  return append(out, r.intn(9223372036854775807))
}
)";

// A change of generator or of a sampling method shows here.
TEST(RandModuleTest, RecordedSequenceForOneSeed) {
  EXPECT_EQ(RunRand(std::string(kDraws) + "out := draws(rand.rand(42))"),
            "[6965080426129060203, 0.6390313938546974, 752, 0.1464981660482155, 1.118555052457478, "
            "[3, 2, 4, 0, 5, 1], 11, 46, 120, 138, 24, 174, 151, 40, 163, 205, 86, 43, 176, 201, 195, "
            "8722528976625186195]");
}

TEST(RandModuleTest, SeededObjects) {
  struct Case {
    std::string src;
    std::string want;  // the global "out", or the first line of the run's error
  };
  const Case cases[] = {
      {"a := draws(rand.rand(7)); b := draws(rand.rand(7)); out := [a == b, a == draws(rand.rand(8))]",
       "[true, false]"},
      // read carries the unused bytes of a word over, so reads of any
      // lengths give the same stream.
      {"r := rand.rand(3); a := bytes(5); b := bytes(7); r.read(a); r.read(b)\n"
       "s := rand.rand(3); c := bytes(12); s.read(c); out := string(a) + string(b) == string(c)",
       "true"},
      // seed resets the object to what a new one with that seed gives,
      // carried-over bytes included.
      {"r := rand.rand(1); r.read(bytes(3)); r.int(); r.seed(5); out := draws(r) == draws(rand.rand(5))", "true"},
      {"out := [draws(rand.rand(\"42\")) == draws(rand.rand(42)), draws(rand.rand(1.9)) == draws(rand.rand(1))]",
       "[true, true]"},
      {"r := rand.rand(9); c := copy(r); x := c.int(); out := [x == rand.rand(9).int(), r.int() != x]",
       "[true, true]"},
      {"r := rand.rand(2); out := [type_name(r), len(r), r.seed(1)]", R"(["immutable-map", 8, <undefined>])"},
      {"r := rand.rand(2); r.int = 1", "Runtime Error: not index-assignable: immutable-map"},
      {"out := rand.rand()", "Runtime Error: wrong number of arguments in call to 'user-function:rand'"},
      {"out := rand.rand([])",
       "Runtime Error: invalid type for argument 'first' in call to 'user-function:rand': expected "
       "int(compatible), found array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(RunRand(std::string(kDraws) + c.src), c.want);
  }
}

TEST(RandModuleTest, MembersOfModuleAndObject) {
  EXPECT_EQ(randModule()->entries.size(), 9u);
  struct Case {
    std::string src;
    std::string want;
  };
  const Case cases[] = {
      {"ok := true\nfor i := 0; i < 2000; i++ {\n  f := g.float(); n := g.int(); k := g.intn(3); e := g.exp_float()\n"
       "  ok = ok && f >= 0 && f < 1 && n >= 0 && k >= 0 && k < 3 && e >= 0 && is_float(g.norm_float())\n}\n"
       "out := ok",
       "true"},
      {"out := [g.intn(1), g.intn(1.9), g.perm(0), len(g.perm(100))]", "[0, 0, [], 100]"},
      {"p := g.perm(5); seen := {}; for v in p { seen[string(v)] = true }; out := [len(p), len(seen), "
       "seen[\"0\"], seen[\"4\"]]",
       "[5, 5, true, true]"},
      {"b := bytes(0); out := [g.read(b), g.read(bytes(9))]", "[0, 9]"},
      {"b := bytes(64); g.read(b); z := 0; for x in b { if x == 0 { z++ } }; out := z < 16", "true"},
      {"out := g.intn(0)", "Runtime Error: invalid argument to intn"},
      {"out := g.intn(-5)", "Runtime Error: invalid argument to intn"},
      {"out := g.perm(-1)", "Runtime Error: invalid argument to perm"},
      {"out := g.perm(1000000000000)", "Runtime Error: invalid argument to perm: more than 16777216 elements"},
      {"out := g.intn(\"x\")",
       "Runtime Error: invalid type for argument 'first' in call to 'user-function:intn': expected "
       "int(compatible), found string"},
      {"out := g.int(1)", "Runtime Error: wrong number of arguments in call to 'user-function:int'"},
      {"out := g.read(\"ab\")",
       "Runtime Error: invalid type for argument 'first' in call to 'user-function:read': expected bytes, "
       "found string"},
      {"out := g.read()", "Runtime Error: wrong number of arguments in call to 'user-function:read'"},
  };
  for (const char* g : {"rand", "rand.rand(11)"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(g) + ": " + c.src);
      EXPECT_EQ(RunRand(std::string("g := ") + g + "\n" + c.src), c.want);
    }
  }
}

TEST(RandModuleTest, SharedGeneratorIsNotRepeatable) {
  const std::string src = "rand.seed(1); out := [rand.int(), rand.int(), rand.float()]";
  EXPECT_NE(RunRand(src), RunRand(src));
  EXPECT_EQ(RunRand("out := rand.seed(\"12\")"), "<undefined>");
  EXPECT_EQ(RunRand("out := rand.seed([])"),
            "Runtime Error: invalid type for argument 'first' in call to 'user-function:seed': expected "
            "int(compatible), found array");
}

}  // namespace
}  // namespace orvane::virla::stdlib
