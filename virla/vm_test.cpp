/*
 * Runs short Virla scripts from source text and compares what they leave behind with expected
 * text. A script goes through RunSource, which builds a new Script, applies an allocation limit
 * and a module set, runs it, and returns an Outcome holding the printed global out and the error
 * text. The tests mostly loop over tables of scripts and expectations, and no state passes from
 * one script to the next. Expected error texts carry line and column numbers, so adding or
 * removing a character in a failing script can shift the position its case must name.
 */
#include "virla/vm.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "virla/containers.h"
#include "virla/module_map.h"
#include "virla/script.h"
#include "virla/values.h"

namespace orvane::virla {
namespace {

// What a test sees of a run. Both members are plain text, so a type is checked through its printed
// form: an int prints as 5, a string as "5" with its quotes.
struct Outcome {
  std::string out;  // the text form of the global "out" after the run
  std::string err;  // the run's (or compilation's) error text, "" for none
};

// Compiles and runs src as the main script. The default limit of -1 sets no bound on counted
// allocations, while 0 fails at the first one. A test that needs modules has to pass the limit
// explicitly, since modules comes last.
Outcome RunSource(const std::string& src, int64_t max_allocs = -1,
                  std::shared_ptr<const ModuleGetter> modules = nullptr) {
  Script s = NewScript(src);
  s.SetMaxAllocs(max_allocs);
  s.SetImports(std::move(modules));
  // Compile errors and runtime errors arrive through the same err, and a run without an error
  // gives an empty string, which the tests compare against.
  auto [c, err] = s.Run();
  Outcome o;
  o.err = err.String();
  // Without a compiled script out stays empty, so a failed compilation shows up in err alone.
  // Several scripts in the allocation tests define no global out and still succeed, so this line
  // relies on Get giving a printable object for a name the script lacks.
  if (c) o.out = c->Get("out").Object()->String();
  return o;
}

// One script expected to succeed. The name labels failures, and out is the printed form: a string
// result is written with escaped quotes, a char result bare.
struct Case {
  const char* name;
  const char* src;
  const char* out;
};

// Top-level variables in these scripts are globals and those inside a func are locals, which take
// different paths through the machine; that is why many cases wrap their work in a function. The
// deep tail recursion makes 100000 calls, far beyond the depth at which the stack overflow cases
// further down fail, so it passes only if a function returning a call to itself reuses its frame.
// Its sum is 100000 * 100001 / 2 = 5000050000.
TEST(VMTest, ProgramsComputeTheirResults) {
  // Two traces. With captured locals, g(x, x) gets a=1, b=1 and raises its own b to 2, giving 12;
  // x is still 1 for g(x, y), where b goes from 2 to 3, giving 13; h() then reads y as 2,
  // untouched by the callee. With two computed arguments, f(1.5) calls g(2.5, 0.5) = 25.5 and
  // g(3.0, 0.5) = 30.5, so the same code that handled ints for f(3) must also handle floats.
  const Case cases[] = {
      {"arithmetic", "out := 1 + 2 * 3 - 4 / 2", "5"},
      {"float and unary", "out := -(1.5) + ^0", "-2.5"},
      {"negative zero", "out := -0.0", "-0"},
      {"minimum int wraps", "out := -(-9223372036854775807 - 1)", "-9223372036854775808"},
      {"closure counter",
       "mk := func() { n := 0; return func() { n++; return n } }\nc := mk()\nc(); c()\nout := c()",
       "3"},
      {"shared cell after return",
       "mk := func() { v := 1; return [func() { v = 10 }, func() { return v }] }\n"
       "fs := mk()\nfs[0]()\nout := fs[1]()",
       "10"},
      {"recursion",
       "fib := func(n) { if n < 2 { return n }; return fib(n-1) + fib(n-2) }\nout := fib(15)",
       "610"},
      {"tail recursion runs deep",
       "f := func(n, acc) { if n == 0 { return acc }; return f(n - 1, acc + n) }\nout := f(100000, "
       "0)",
       "5000050000"},
      {"maps and arrays",
       "m := {a: 1, b: [1, 2, 3]}\nm.b[1] = 20\nm[\"c\"] = m.a + m.b[1]\nout := [m.c, len(m), m.b]",
       "[21, 3, [1, 20, 3]]"},
      {"nested selector assignment", "a := [[0, [0]]]\na[0][1][0] = 7\nout := a", "[[0, [7]]]"},
      {"for-in over map sums values", "s := 0\nfor k, v in {x: 1, y: 2} { s += v }\nout := s", "3"},
      {"for-in over array",
       "s := \"\"\nfor i, v in [\"a\", \"b\"] { s += string(i) + v }\nout := s", "\"0a1b\""},
      {"strings", "s := \"\"\nfor i := 0; i < 3; i++ { s += \"x\" }\nout := s + s[1:]",
       "\"xxxxx\""},
      {"string slice from one", "out := \"abc\"[1:]", "\"bc\""},
      {"array slice clamps", "out := [1, 2, 3][-5:10]", "[1, 2, 3]"},
      {"slice of immutable is mutable and shares",
       "a := [1, 2, 3]\nb := immutable(a)[1:]\nb[0] = 9\nout := [is_array(b), a[1]]", "[true, 9]"},
      {"and keeps falsy left", "n := 0\nf := func() { n = 1; return true }\nout := [0 && f(), n]",
       "[0, 0]"},
      {"or keeps truthy left", "n := 0\nf := func() { n = 1; return true }\nout := [2 || f(), n]",
       "[2, 0]"},
      {"variadic gathers the rest", "f := func(a, ...b) { return b }\nout := f(1, 2, 3, 4)",
       "[2, 3, 4]"},
      {"spread call", "f := func(a, b) { return a - b }\nout := f([5, 3]...)", "2"},
      {"error values", "e := error(\"boom\")\nout := [is_error(e), e.value]", "[true, \"boom\"]"},
      {"immutable map", "m := immutable({a: 1})\nout := type_name(m)", "\"immutable-map\""},
      {"builtin call", "out := append([1], 2, 3)", "[1, 2, 3]"},
      {"local loop",
       "h := func() { s := 0; for i := 0; i < 10; i++ { s += i }; return s }\nout := h()", "45"},
      {"store into a captured local",
       "f := func() { t := 0; g := func() { return t }; for i := 0; i < 5; i++ { t = i + 1 }; "
       "return g() }\n"
       "out := f()",
       "5"},
      {"missing index is undefined", "out := {}[\"x\"]", "<undefined>"},
      // The machine reads globals without counting them; replacing one must
      // not free a value still in use.
      {"function replaces its own global while running",
       "f := func() { f = 0; x := [1]; return x[0] + 6 }\nout := f()", "7"},
      {"callee's global replaced by an argument",
       "g := func(x) { return [x, 1] }\nh := func() { g = 5; return 2 }\nout := g(h())", "[2, 1]"},
      {"global read into a local, then replaced",
       "a := [1, 2]\nf := func() { b := a; a = 0; return b }\nout := f()", "[1, 2]"},
      // A global function called with locals gets their values, a captured
      // one's out of its cell: a store into the parameter stays the callee's
      // (the first call makes the callee's code, the second finds it).
      {"global called with locals, one of them captured",
       "g := func(a, b) { b += 1; return a * 10 + b }\n"
       "f := func() { x := 1; y := 2; h := func() { return y }; return [g(x, x), g(x, y), h()] }\n"
       "out := f()",
       "[12, 13, 2]"},
      {"result computed at the return, in an expression",
       "g := func(a, b) { return a - b }\n"
       "f := func() { x := 7; y := 2; return g(x, y) * g(y, x) }\nout := f()",
       "-25"},
      {"calls with computed arguments, their results added at the return",
       "g := func(n) { return n * 2 }\nf := func(x) { return g(x - 1) + g(1 + x) }\n"
       "out := [f(3), f(1.5), f(3) + f(-3)]",
       "[12, 6, 0]"},
      {"calls with two computed arguments",
       "g := func(a, b) { return a * 10 + b }\nf := func(x) { return [g(x + 1, x - 1), g(x * 2, x "
       "- 1)] }\n"
       "out := [f(3), f(1.5)]",
       "[[42, 62], [25.5, 30.5]]"},
      {"tail call with computed arguments, then floats",
       "t := func(n, acc) { if n <= 0 { return acc }; return t(n - 1, acc + n) }\n"
       "out := [t(4, 0), t(2.5, 0)]",
       "[10, 4.5]"},
      {"captured local returned",
       "f := func() { v := [1]; g := func() { v = [2] }; g(); return v }\nout := f()", "[2]"},
      {"global called with locals replaces itself",
       "g := func(a) { g = 0; return [a] }\nf := func() { x := 3; return g(x) }\nout := [f(), g]",
       "[[3], 0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunSource(c.src);
    // The error is compared first, so a script that fails outright reports its message beside the
    // wrong out. EXPECT rather than ASSERT lets the remaining cases run after a failure.
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, c.out);
  }
}

// The machine computes on plain numbers; the results are those of the
// scalar objects' own operators, in globals (boxed on every store) and in
// locals (kept plain, through the fused steps) alike.
TEST(VMTest, PlainNumbersComputeAsTheirObjects) {
  // The operands are script source, not values, so they can be expressions such as 0.0 / 0.0,
  // which makes a NaN. Each case is run twice, and both forms must print the same out.
  struct OpCase {
    const char* left;
    const char* op;
    const char* right;
    const char* out;
  };
  // Integer results wrap at 64 bits: the largest int plus 1 is the smallest. The smallest int
  // divided by -1 also wraps to itself; in C++ that signed division overflows, which is undefined,
  // so the machine can't leave it to the plain operator. Remainders take the sign of the left
  // operand (-7 % 2 is -1), and shift counts of 64 or more are legal: 1 << 64 is 0 and -8 >> 100
  // is -1. Ordering converts between number types (1.5 < 2 holds), but equality does not: 1 == 1.0
  // is false.
  const OpCase cases[] = {
      {"9223372036854775807", "+", "1", "-9223372036854775808"},
      {"(-9223372036854775807 - 1)", "/", "-1", "-9223372036854775808"},
      {"7", "%", "-1", "0"},
      {"-7", "%", "2", "-1"},
      {"1", "<<", "64", "0"},
      {"-8", ">>", "100", "-1"},
      {"6", "&^", "3", "4"},
      {"6", "^", "3", "5"},
      {"1", "+", "0.5", "1.5"},
      {"0.5", "+", "1", "1.5"},
      {"-0.0", "+", "0.0", "-0"},
      {"0.0", "+", "-0.0", "0"},
      {"'a'", "+", "1", "b"},
      {"1", "+", "'a'", "b"},
      {"'a'", "<", "98", "true"},
      {"2", ">=", "'a'", "false"},
      {"1.5", "<", "2", "true"},
      {"1", "==", "1.0", "false"},
      {"'a'", "==", "97", "false"},
      {"2.0", "==", "2.0", "true"},
      {"0.0 / 0.0", "==", "0.0 / 0.0", "false"},
      {"3", "!=", "4", "true"},
      {"\"k\"", "+", "1", "\"k1\""},
  };
  for (const OpCase& c : cases) {
    // The parentheses keep an operand whole whatever the precedence of the operator between them.
    // The text doubles as the failure label.
    const std::string expr = fmt::format("({}) {} ({})", c.left, c.op, c.right);
    SCOPED_TRACE(expr);
    Outcome global = RunSource("out := " + expr);
    EXPECT_EQ(global.err, "");
    EXPECT_EQ(global.out, c.out);
    // Doubled braces come out as the script's own single braces. The arguments follow the order of
    // the placeholders, so the operator goes last. For 7 % -1 the body is a := 7; b := -1; c := a
    // % b; return c, where keeping c makes the operator store into a local instead of being
    // computed at the return.
    Outcome local = RunSource(fmt::format(
        "f := func() {{ a := {}; b := {}; c := a {} b; return c }}\nout := f()", c.left, c.right,
        c.op));
    EXPECT_EQ(local.err, "");
    EXPECT_EQ(local.out, c.out);
  }
}

// Numbers sit unboxed on the operand stack, so they have to turn into objects when they enter an
// array, map, error or builtin call, and turn back when read. The sharing cases guard the reverse
// direction: after a = [g], the array holds the old value of g, and g = 5 followed by g += 1 must
// give 6 without changing the array's 1.
TEST(VMTest, PlainNumbersLeaveTheMachineAsObjects) {
  const Case cases[] = {
      {"into an array and back",
       "f := func() { a := [0, 0]; a[1] = 5; a[0] = a[1] * 2; return a }\nout := f()", "[10, 5]"},
      {"through a captured cell",
       "f := func() { n := 1; g := func() { n += 2 }; g(); g(); return n }\nout := f()", "5"},
      {"as an error's value", "f := func() { x := 2; return error(x + 1) }\nout := f()",
       "error: 3"},
      {"to a builtin", "f := func() { x := 3; return string(x * 2) }\nout := f()", "\"6\""},
      {"made texts",
       "f := func() { x := -9223372036854775807 - 1; return [string(x), string(x + 1, 0), "
       "string(0) + string(7)] }\nout := f()",
       "[\"-9223372036854775808\", \"-9223372036854775807\", \"07\"]"},
      {"by a spread",
       "f := func(a, b) { return a - b }\ng := func() { x := [9, 4]; return f(x...) }\nout := g()",
       "5"},
      {"as variadic rest",
       "f := func(...r) { return r }\ng := func() { x := 1; return f(x, x + 1) }\nout := g()",
       "[1, 2]"},
      {"as a map value", "f := func() { x := 1; return {a: x + 1} }\nout := f()", "{a: 2}"},
      {"as slice bounds", "f := func() { lo := 1; hi := 3; return \"abcd\"[lo:hi] }\nout := f()",
       "\"bc\""},
      {"as a for-in key and value",
       "f := func() { s := 0; for i, v in [10, 20] { s += i * v }; return s }\nout := f()", "20"},
      // A store over an Int reuses it only when nothing else holds it.
      {"over an element that another array shares",
       "f := func() { a := [1, 2]; b := a + [3]; i := 0; b[i] = 9; a[1] = 7; return [a, b] }\n"
       "out := f()",
       "[[1, 7], [9, 2, 3]]"},
      {"over a global whose value an array took",
       "g := 1\na := [0]\nh := func() { a = [g]; g = 5; g += 1 }\nh()\nout := [g, a]", "[6, [1]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunSource(c.src);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, c.out);
  }
  // A store through a local index must still check the bounds: index 1 is just past the end of a
  // one-element array. The first position is the start of the assignment a[i] = 2 at column 33,
  // not the index; the second is the call of f.
  EXPECT_EQ(RunSource("f := func() { a := [1]; i := 1; a[i] = 2 }\nf()").err,
            "Runtime Error: index out of bounds\n\tat (main):1:33\n\tat (main):2:1");
}

// Covers a module written as script source, imported under two names, and one supplied as a
// ready-made map.
TEST(VMTest, ImportsRunTheirModuleAtEveryImport) {
  auto modules = std::make_shared<ModuleMap>();
  modules->AddSourceModule("counter",
                           std::make_shared<std::string>("export {inc: func(x) { return x + 1 }}"));
  // The value two is an Int made by the host. The script passes it to the source module's inc, so
  // b.inc(c.two) is 3 only if host objects and script values mix freely.
  modules->AddBuiltinModule("consts", MakeRef<ObjectMap>(ObjectMap::Entries{{"two", NewInt(2)}}));
  Outcome o = RunSource(
      "a := import(\"counter\")\nb := import(\"counter\")\nc := import(\"consts\")\n"
      "out := [a.inc(1), b.inc(c.two), type_name(a)]",
      -1, modules);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, "[2, 3, \"immutable-map\"]");
}

// One script expected to fail. The err field is the full error text in the position tests, just
// the position lines in counted_steps, where the shared message is put in front, and empty for
// stack overflows, whose text is too long to write out.
struct ErrCase {
  const char* name;
  const char* src;
  const char* err;
};

// Position lines run from the failing instruction outwards through the active calls. For 1 + "a"
// inside f, the first line is the expression at 2:10 and the second the call f() at 4:1. A
// returned call to another function keeps its caller's line: in the case with local arguments, f
// still appears at 4:40 between the addition in g and the top-level call.
TEST(VMTest, RuntimeErrorsNameTheirPositions) {
  // The stack overflow scripts do some work after the recursive call, such as return 1 or + 1.
  // Returning the call directly would let the frame be reused, and the recursion would never run
  // out of frames. Where f is called with 1 before "a", the same instructions first succeed on
  // ints and then have to report the text operand.
  const ErrCase cases[] = {
      {"not indexable", "out := 1\nx := out[\"a\"]",
       "Runtime Error: not indexable: int\n\tat (main):2:10"},
      {"invalid operation", "x := 1 + \"a\"",
       "Runtime Error: invalid operation: int + string\n\tat (main):1:6"},
      {"negation", "x := -\"a\"", "Runtime Error: invalid operation: -string\n\tat (main):1:7"},
      {"complement", "x := ^1.5", "Runtime Error: invalid operation: ^float\n\tat (main):1:7"},
      {"slice bounds", "x := [1, 2, 3][2:1]",
       "Runtime Error: invalid slice index: 2 > 1\n\tat (main):1:18"},
      {"slice index type", "x := [1][\"a\":]",
       "Runtime Error: invalid slice index type: string\n\tat (main):1:6"},
      {"slice of int", "x := 5[1:]", "Runtime Error: not indexable: int\n\tat (main):1:6"},
      {"not callable", "x := 1\nx()", "Runtime Error: not callable: int\n\tat (main):2:1"},
      {"spread of a non-array", "f := func(a) {}\nx := 1\nf(x...)",
       "Runtime Error: not an array: int\n\tat (main):3:1"},
      {"wrong count", "f := func(a) {}\nf()",
       "Runtime Error: wrong number of arguments: want=1, got=0\n\tat (main):2:1"},
      {"variadic needs its fixed parameters", "f := func(a, ...b) {}\nf()",
       "Runtime Error: wrong number of arguments: want>=1, got=0\n\tat (main):2:1"},
      {"builtin count", "len()",
       "Runtime Error: wrong number of arguments in call to 'builtin-function:len'\n\tat "
       "(main):1:1"},
      {"builtin argument type", "delete(1, \"a\")",
       "Runtime Error: invalid type for argument 'first' in call to 'builtin-function:delete': "
       "expected map, "
       "found int\n\tat (main):1:1"},
      {"not iterable", "for x in 1 {}", "Runtime Error: not iterable: int\n\tat (main):1:10"},
      {"index assign into int", "x := 1\nx[0] = 2",
       "Runtime Error: not index-assignable: int\n\tat (main):2:1"},
      {"index value type", "s := \"ab\"\na := [s]\na[0][0] = 1",
       "Runtime Error: not index-assignable: string\n\tat (main):3:1"},
      {"three lines through a call", "f := func() {\n  return 1 + \"a\"\n}\nf()",
       "Runtime Error: invalid operation: int + string\n\tat (main):2:10\n\tat (main):4:1"},
      {"through a call with local arguments",
       "g := func(a, b) {\n  return a + b\n}\n"
       "f := func() { x := 1; y := \"s\"; return g(x, y) }\nf()",
       "Runtime Error: invalid operation: int + string\n\tat (main):2:10\n\tat (main):4:40\n\tat "
       "(main):5:1"},
      {"wrong count of local arguments",
       "g := func(a) {}\nf := func() { x := 1; y := 2; g(x, y) }\nf()",
       "Runtime Error: wrong number of arguments: want=1, got=2\n\tat (main):2:31\n\tat "
       "(main):3:1"},
      {"local argument to a non-function", "g := 1\nf := func() { x := 1; return g(x) }\nf()",
       "Runtime Error: not callable: int\n\tat (main):2:30\n\tat (main):3:1"},
      {"argument computed from a text",
       "g := func(n) { return n }\nf := func(x) {\n  return g(x - 1)\n}\nf(1)\nf(\"a\")",
       "Runtime Error: invalid operation: string - int\n\tat (main):3:12\n\tat (main):6:1"},
      {"returned difference of a text",
       "g := func(n) { return n }\nf := func(x) {\n  return g(x) - 1\n}\nf(1)\nf(\"a\")",
       "Runtime Error: invalid operation: string - int\n\tat (main):3:10\n\tat (main):6:1"},
      {"stack overflow", "f := func() { f(); return 1 }\nf()", ""},
      {"stack overflow with an argument", "f := func(n) { return f(n) + 1 }\nf(1)", ""},
      {"stack overflow through a local", "f := func() { g := f; g(); return 1 }\nf()", ""},
  };
  for (const ErrCase& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunSource(c.src);
    // The case name decides how it is checked. Renaming one of these would send it to the exact
    // comparison below, where its empty err would no longer match.
    if (std::string(c.name).starts_with("stack overflow")) {
      // 34 is the length of the expected prefix, up to and including the space after "at", so the
      // check ends before the first position.
      EXPECT_EQ(o.err.substr(0, 34), "Runtime Error: stack overflow\n\tat ");
      // One line for the failing instruction, 1023 for the callers.
      EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1024);
    } else {
      EXPECT_EQ(o.err, c.err);
    }
  }
}

// A limit of n lets n counted values through and stops the run at the next one, so the failing
// position tells which step was counted as number n + 1. Pairs of runs, one at the exact need and
// one just below it, fix the count from both sides.
TEST(VMTest, AllocationLimitCountsValues) {
  const char* three_arrays = "a := [1]\nb := [2]\nc := [3]\nout := 1";
  // The third array goes over a limit of 2, so the position is that of [3]. The final out := 1 is
  // a constant and adds nothing, which is why 3 is enough.
  EXPECT_EQ(RunSource(three_arrays, 2).err,
            "Runtime Error: object allocation limit exceeded\n\tat (main):3:6");
  EXPECT_EQ(RunSource(three_arrays, 3).err, "");
  EXPECT_EQ(RunSource(three_arrays, 0).err,
            "Runtime Error: object allocation limit exceeded\n\tat (main):1:6");
  EXPECT_EQ(RunSource(three_arrays, -1).err, "");
  // Operators on integer locals count like any other.
  const char* locals =
      "f := func() {\n  a := 5\n  b := a + 1\n  c := a * b\n  return [c]\n}\nx := f()";
  // Three values count here: a + 1, a * b and the array. The constant 5, the call and the store
  // into x are free. With a limit of 2 the array fails at 5:10, and with 1 the product fails at
  // 4:8.
  EXPECT_EQ(RunSource(locals, 3).err, "");
  EXPECT_EQ(RunSource(locals, 2).err,
            "Runtime Error: object allocation limit exceeded\n\tat (main):5:10\n\tat (main):7:6");
  EXPECT_EQ(RunSource(locals, 1).err,
            "Runtime Error: object allocation limit exceeded\n\tat (main):4:8\n\tat (main):7:6");
  // An operator computed at a return, or for an argument, counts as well.
  const ErrCase counted_steps[] = {
      {"operator on locals at a return", "f := func(a, b) {\n  return a * b\n}\nx := f(2, 3)",
       "\n\tat (main):2:10\n\tat (main):4:6"},
      {"operator on results at a return",
       "f := func(a) { return a }\ng := func() {\n  return f(1) + f(2)\n}\nx := g()",
       "\n\tat (main):3:10\n\tat (main):5:6"},
      {"operator for an argument",
       "f := func(a) { return a }\ng := func() {\n  x := f(1)\n  return f(x + 1)\n}\ny := g()",
       "\n\tat (main):4:12\n\tat (main):6:6"},
  };
  // The arguments of a call that reuses its frame count one each; a limit
  // stops the call at the argument that reaches it.
  const char* tail =
      "t := func(n, acc) {\n  if n == 0 { return acc }\n  return t(n - 1, acc + n)\n}\nx := t(1, "
      "0)";
  // For t(1, 0) the test n == 0 is free, n - 1 is the first count and acc + n the second; the
  // reused frame then returns acc at once. Limit 1 therefore stops at the second argument, column
  // 19, and limit 0 at the first, column 12. The top-level call at 5:6 is the sole caller listed.
  const std::pair<int, const char*> tail_limits[] = {
      {2, ""},
      {1, "Runtime Error: object allocation limit exceeded\n\tat (main):3:19\n\tat (main):5:6"},
      {0, "Runtime Error: object allocation limit exceeded\n\tat (main):3:12\n\tat (main):5:6"},
  };
  for (const auto& [limit, err] : tail_limits) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(RunSource(tail, limit).err, err);
  }
  for (const ErrCase& c : counted_steps) {
    SCOPED_TRACE(c.name);
    // Each of these scripts counts exactly one value, its operator, so 1 passes and 0 fails at
    // that operator. The function calls around it and their constant arguments cost nothing.
    EXPECT_EQ(RunSource(c.src, 1).err, "");
    EXPECT_EQ(RunSource(c.src, 0).err,
              std::string("Runtime Error: object allocation limit exceeded") + c.err);
  }
  // Comparisons, constants and indexing are free; a builtin counts once for
  // its result, whatever it builds inside.
  // A captured counter's steps count once each, fused or not.
  const char* counter = "f := func() { n := 0; g := func() { n++ }; g(); g(); return n }\nx := f()";
  // The two n++ steps take two of the three; the third goes to making the closure g, which
  // captures n.
  EXPECT_EQ(RunSource(counter, 3).err, "");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the failing position open.
  EXPECT_EQ(RunSource(counter, 2).err.rfind("Runtime Error: object allocation limit exceeded", 0), 0u);
  // The array literal and the range call make two. The hundred ints that range builds are not
  // counted, nor are the indexing and the ==. An ordering test such as i < 100 does count, as the
  // loop test below shows.
  EXPECT_EQ(RunSource("x := [1, 2][0] == 1\ny := range(0, 100)", 2).err, "");
  EXPECT_EQ(RunSource("x := 2\ny := string(x)", 1).err, "");
  EXPECT_EQ(RunSource("x := 2\ny := string(x)", 0).err,
            "Runtime Error: object allocation limit exceeded\n\tat (main):2:6");
  // The same script plus a call of len needs a third count, even though its result is a plain int.
  EXPECT_EQ(RunSource("x := [1, 2][0] == 1\ny := range(0, 100)\nz := len(y)", 2).err,
            "Runtime Error: object allocation limit exceeded\n\tat (main):3:6");
}

// A loop whose pass is a test and two integer stores into locals runs a
// whole pass at once where the values allow it; results, counts and error
// positions stay those of the steps one by one, whatever the operands.
TEST(VMTest, LoopPassesRunAsTheirSteps) {
  // Each source is a run of statements placed in the body of f and must leave its result in s,
  // which the wrapper returns. Besides plain int loops, the table has floats, a char, a captured
  // sum and a wrapping one, which must agree with single steps. The wrapping sum adds 45 to
  // 9223372036854775800: 7 reach the largest int, the eighth lands on the smallest, and the
  // remaining 37 give -9223372036854775771.
  const Case cases[] = {
      {"sum to a literal", "s := 0; for i := 0; i < 1000; i++ { s += i }", "499500"},
      {"bound in a local, product, step of three",
       "n := 20; s := 1; for i := 1; i <= n; i += 3 { s *= i }", "1106560"},
      {"counting down", "s := 0; for i := 10; i > 0; i -= 1 { s = s - i }", "-55"},
      {"body reads another local", "k := 5; s := 0; for i := 0; i < 4; i++ { s = k * i }", "15"},
      {"index on the left", "s := 1; for i := 0; i < 4; i++ { s = i - s }", "3"},
      {"test reads the sum", "s := 1; for i := 0; s < 100; i++ { s = s + s }", "128"},
      {"doubling step", "s := 0; for i := 1; i < 100; i = i * 2 { s += i }", "127"},
      {"wrapping sum", "s := 9223372036854775800; for i := 0; i < 10; i++ { s += i }",
       "-9223372036854775771"},
      {"float sum", "s := 0.5; for i := 0; i < 4; i++ { s += i }", "6.5"},
      {"float bound", "s := 0; for i := 0; i < 3.5; i++ { s += i }", "6"},
      {"char sum", "s := 'a'; for i := 0; i < 3; i++ { s += i }", "d"},
      {"captured sum",
       "s := 0; g := func() { return s }; for i := 0; i < 5; i++ { s += i }; s = g() * 2", "20"},
      {"nested", "s := 0; for j := 0; j < 3; j++ { for i := 0; i < 4; i++ { s += i } }", "18"},
      {"index read after the loop", "s := 0; i := 0; for i = 0; i < 7; i++ { s += 2 }; s += i * 100",
       "714"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunSource(fmt::format("f := func() {{ {}; return s }}\nout := f()", c.src));
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, c.out);
  }
  // Each pass counts three (test, sum, step), the last test one and the
  // array one: 302 in all. A limit inside the loop stops it at that step.
  const char* counted =
      "f := func() {\n  s := 0\n  for i := 0; i < 100; i++ {\n    s += i\n  }\n  return [s]\n}\n"
      "x := f()";
  EXPECT_EQ(RunSource(counted, 302).err, "");
  // A limit of l fails at counted step l + 1. Pass 100 makes steps 298 (test), 299 (sum) and 300
  // (step), so limits 297, 298 and 299 stop there in that order; step 301 is the test that ends
  // the loop, and 302 the array. Limits 0 to 2 pin down the first pass in the same way, so a whole
  // pass run at once must not hide which of its steps reached the limit.
  const struct {
    int limit;
    const char* at;  // the failing step
  } limits[] = {
      {301, "6:10"},  // the array
      {300, "3:15"},  // the last test
      {299, "3:24"},  // the last step
      {298, "4:5"},   // the last sum
      {297, "3:15"},  // the test before it
      {2, "3:24"},    {1, "4:5"}, {0, "3:15"},
  };
  for (const auto& l : limits) {
    SCOPED_TRACE(l.limit);
    EXPECT_EQ(RunSource(counted, l.limit).err,
              fmt::format("Runtime Error: object allocation limit exceeded\n\tat (main):{}\n\tat "
                          "(main):8:6",
                          l.at));
  }
}

// Checks the machine's own limit on operand slots, which is separate from the limit on call depth.
TEST(VMTest, OperandStackOverflowEndsTheRunWithoutPositions) {
  // Each nested array literal keeps its first element on the stack.
  std::string src = "x := ";
  // While the innermost array is being built, the 100 outer ones each keep a 1 on the stack, a
  // depth that still has to fit.
  for (int i = 0; i < 100; ++i) src += "[1, ";
  src += "1";
  for (int i = 0; i < 100; ++i) src += "]";
  EXPECT_EQ(RunSource(src).err, "");
  // The spread puts all 3000 elements on the stack as arguments, so 3000 has to stay above
  // StackSize for this to overflow. The array itself is built inside range and takes a single
  // slot.
  Outcome o = RunSource("a := range(0, 3000)\nf := func(...x) { return len(x) }\nout := f(a...)");
  // The error comes back bare, with neither the "Runtime Error:" prefix nor position lines, so its
  // text equals that of the constant.
  EXPECT_EQ(o.err, ErrOperandStackOverflow.String());
}

}  // namespace
}  // namespace orvane::virla
