/*
 * Drives the builtin table the way a script does: Call looks a function up by name through Fn,
 * runs it on boxed arguments, and Show or Ints turns the result or the error into one text. Most
 * tests are tables of such calls with the text they must give. Where a function writes into its
 * argument, the argument is checked after the call as well. The last test runs under a small byte
 * budget and counts live objects, so it depends on when the table and its arguments are made.
 */
#include "virla/builtins.h"

#include <gtest/gtest.h>

#include <limits>

#include "virla/containers.h"
#include "virla/errors.h"
#include "virla/testing.h"
#include "virla/values.h"

namespace orvane::virla {
namespace {

// Returns a reference into the table, which lives on after the call. An unknown name is recorded
// as a failure and answered with entry 0, so the caller still has a function to call and the test
// runs on.
const Ref<BuiltinFunction>& Fn(std::string_view name) {
  for (const auto& f : builtinFuncs()) {
    if (f->Name() == name) return f;
  }
  ADD_FAILURE() << "no builtin " << name;
  return builtinFuncs()[0];
}

ObjResult Call(std::string_view name, std::vector<Obj> args) { return Fn(name)->Call(args); }

// "kind:text", "err:text", or "arg:name/expected/found" for a kind error.
std::string Show(const ObjResult& r) {
  // The kind error is taken apart before the general case so that a row can pin which argument was
  // refused, what was expected and what was found. Text values show their quotes: the string 1
  // reads string:"1", the integer reads int:1.
  if (!r) {
    if (auto* e = kxerr::As<ErrInvalidArgumentType>(r.error())) {
      return "arg:" + e->Name() + "/" + e->Expected() + "/" + e->Found();
    }
    return "err:" + r.error().String();
  }
  return (*r)->TypeName() + ":" + (*r)->String();
}

// Moving or inserting an entry would make compiled code call a different function. Index 5 must
// stay "string", since kStringBuiltin names it by number.
TEST(BuiltinsTest, TheTableHasItsFixedOrder) {
  const char* names[] = {"len", "copy", "append", "delete", "splice", "string", "int", "bool",
                         "float", "char", "bytes", "time", "is_int", "is_float", "is_string",
                         "is_bool", "is_char", "is_bytes", "is_array", "is_immutable_array",
                         "is_map", "is_immutable_map", "is_iterable", "is_time", "is_error",
                         "is_undefined", "is_function", "is_callable", "type_name", "format",
                         "range"};
  // Must be an ASSERT: with a shorter table the loop below would read past its end.
  ASSERT_EQ(builtinFuncs().size(), 31u);
  for (size_t i = 0; i < 31; ++i) EXPECT_EQ(builtinFuncs()[i]->Name(), names[i]) << i;
}

TEST(BuiltinsTest, ArgumentCountsAreCheckedBeforeAnyArgument) {
  struct Case {
    const char* name;
    // Both bounds are counts that must be refused: too_few is the largest one below the allowed
    // range, too_many the smallest above it. For range, 1 and 4 are refused, which leaves 2 and 3.
    size_t too_few, too_many;  // SIZE_MAX: no upper bound
  } cases[] = {{"len", 0, 2}, {"copy", 0, 2}, {"append", 1, SIZE_MAX}, {"delete", 1, 3},
               {"splice", 0, SIZE_MAX}, {"string", 0, 3}, {"int", 0, 3}, {"bool", 0, 2},
               {"float", 0, 3}, {"char", 0, 3}, {"bytes", 0, 3}, {"time", 0, 3},
               {"is_int", 0, 2}, {"is_callable", 0, 2}, {"type_name", 0, 2}, {"format", 0, SIZE_MAX},
               {"range", 1, 4}};
  for (const auto& c : cases) {
    // Wrong kinds everywhere: the count error still comes first.
    EXPECT_EQ(Show(Call(c.name, std::vector<Obj>(c.too_few, UndefinedValue))), "err:wrong number of arguments") << c.name;
    // A function without an upper bound has no refused count to try, and a vector of SIZE_MAX
    // elements could not be made.
    if (c.too_many != SIZE_MAX) {
      EXPECT_EQ(Show(Call(c.name, std::vector<Obj>(c.too_many, UndefinedValue))), "err:wrong number of arguments") << c.name;
    }
  }
}

TEST(BuiltinsTest, ContainerFunctions) {
  Ref<Array> one = A({I(1)});
  auto imm = MakeRef<ImmutableArray>(std::vector<Obj>{I(1)});
  auto m = MakeRef<Map>(ObjectMap::Entries{{"a", I(1)}, {"b", I(2)}});
  auto im = MakeRef<ImmutableMap>(ObjectMap::Entries{{"a", I(1)}});
  // The rows share one, imm, m and im, so none of them may change a container: the deletes on m
  // either fail or name a key it lacks. len counts bytes, not characters: the accented letter
  // takes two, which makes 1 + 2 + 3 = 6. Appending to an immutable array gives a plain array.
  struct Case {
    const char* name;
    std::vector<Obj> args;
    std::string want;
  } cases[] = {
      {"len", {S("h\xc3\xa9llo")}, "int:6"},
      {"len", {I(5)}, "arg:first/array/string/bytes/map/int"},
      {"len", {Obj(m)}, "int:2"},
      {"len", {Obj(imm)}, "int:1"},
      {"len", {NewBytes("abc")}, "int:3"},
      {"append", {Obj(one), I(2), I(3)}, "array:[1, 2, 3]"},
      {"append", {Obj(imm), I(2)}, "array:[1, 2]"},
      {"append", {I(1), I(2)}, "arg:first/array/int"},
      {"delete", {Obj(m), I(1)}, "arg:second/string/int"},
      {"delete", {Obj(im), S("a")}, "arg:first/map/immutable-map"},
      {"delete", {Obj(m), S("zz")}, "undefined:<undefined>"},
      {"copy", {Obj(one)}, "array:[1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(Call(c.name, c.args)), c.want) << c.name;
  EXPECT_EQ(one->String(), "[1]") << "append leaves its argument alone";
  EXPECT_EQ(Show(Call("delete", {Obj(m), S("a")})), "undefined:<undefined>");
  // m began with "a" and "b"; deleting "zz" took nothing and deleting "a" left one.
  EXPECT_EQ(m->Value().size(), 1u);
}

TEST(BuiltinsTest, SpliceChecksInStepOrderAndChangesTheArrayInPlace) {
  struct Case {
    // The tail is start, count, then the values to insert. Start 1 and count 2 take out 2 and 3
    // and leave [1, 4]; no tail empties the array. Count 0 only inserts, before index 1. Start 4,
    // the length, is still allowed and removes nothing, while 5 is out of bounds. A count of 100
    // is cut to the three elements left, but a negative one is an error.
    std::vector<Obj> tail;  // after the array [1, 2, 3, 4]
    std::string result, after;
  } cases[] = {
      {{I(1), I(2)}, "array:[2, 3]", "[1, 4]"},
      {{}, "array:[1, 2, 3, 4]", "[]"},
      {{I(1), I(0), S("x"), S("y")}, "array:[]", "[1, \"x\", \"y\", 2, 3, 4]"},
      {{I(4)}, "array:[]", "[1, 2, 3, 4]"},
      {{I(5)}, "err:index out of bounds", "[1, 2, 3, 4]"},
      {{I(-1)}, "err:index out of bounds", "[1, 2, 3, 4]"},
      {{I(1), I(-1)}, "err:index out of bounds", "[1, 2, 3, 4]"},
      {{I(1), I(100)}, "array:[2, 3, 4]", "[1]"},
      {{S("1")}, "arg:second/int/string", "[1, 2, 3, 4]"},
      {{I(9), S("x")}, "err:index out of bounds", "[1, 2, 3, 4]"},  // start before count
      {{I(1), S("x")}, "arg:third/int/string", "[1, 2, 3, 4]"},
  };
  for (const auto& c : cases) {
    // Each row needs an array of its own because splice writes into it. Its text is compared after
    // failed calls too: an error must leave all four elements in place.
    Ref<Array> a = A({I(1), I(2), I(3), I(4)});
    std::vector<Obj> args{Obj(a)};
    args.insert(args.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(Show(Call("splice", args)), c.result);
    EXPECT_EQ(a->String(), c.after);
  }
  auto imm = MakeRef<ImmutableArray>(std::vector<Obj>{I(1)});
  EXPECT_EQ(Show(Call("splice", {Obj(imm)})), "arg:first/array/immutable-array");
}

TEST(BuiltinsTest, ConversionsWithAndWithoutADefault) {
  // A failed conversion is not an error: it gives undefined, or the second argument when there is
  // one. A float loses its fraction, so 3.9 becomes 3. For bool, the integer 0, an empty string,
  // an empty array and an error value are false, while the text "0" and the float 0.0 are true.
  struct Case {
    const char* name;
    std::vector<Obj> args;
    std::string want;
  } cases[] = {
      {"string", {UndefinedValue}, "undefined:<undefined>"},
      {"string", {UndefinedValue, S("x")}, "string:\"x\""},
      {"string", {I(1)}, "string:\"1\""},
      {"int", {S("12")}, "int:12"},
      {"int", {S("x")}, "undefined:<undefined>"},
      {"int", {S("x"), I(0)}, "int:0"},
      {"int", {NewFloat(3.9)}, "int:3"},
      {"int", {NewChar('a')}, "int:97"},
      {"int", {TrueValue}, "int:1"},
      {"float", {S("1.5")}, "float:1.5"},
      {"float", {NewChar('a')}, "undefined:<undefined>"},
      {"char", {I(65)}, "char:A"},
      {"char", {S("A")}, "undefined:<undefined>"},
      {"char", {S("A"), A({})}, "array:[]"},  // a default of any kind
      {"bytes", {I(3)}, std::string("bytes:") + std::string(3, '\0')},
      {"bytes", {A({I(1)})}, "undefined:<undefined>"},
      {"bytes", {S("ab")}, "bytes:ab"},
      {"bytes", {I(-1)}, "err:exceeding bytes size limit"},
      {"bytes", {I(-1), S("d")}, "err:exceeding bytes size limit"},  // never the default
      {"bytes", {I(MaxBytesLen + 1)}, "err:exceeding bytes size limit"},
      {"time", {S("2020")}, "undefined:<undefined>"},
      {"bool", {I(0)}, "bool:false"},
      {"bool", {S("")}, "bool:false"},
      {"bool", {A({})}, "bool:false"},
      {"bool", {Obj(MakeRef<Error>())}, "bool:false"},
      {"bool", {S("0")}, "bool:true"},
      {"bool", {NewFloat(0.0)}, "bool:true"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(Call(c.name, c.args)), c.want) << c.name;

  // Values already of the target kind come back as themselves.
  for (auto [name, value] : {std::pair{"string", S("s")}, {"int", I(1)}, {"float", NewFloat(1)},
                             {"char", NewChar('c')}, {"bool", TrueValue}, {"time", *Call("time", {I(0)})}}) {
    EXPECT_EQ(*Call(name, {value}), value) << name;
  }
  Obj b = NewBytes("xy");
  Obj b2 = *Call("bytes", {b});
  // Obj compares by reference, so equal contents do not make these two equal. Unlike the kinds
  // above, bytes comes back as a new object around the same storage.
  EXPECT_NE(b2, b);
  EXPECT_EQ(As<Bytes>(b2)->Shared(), As<Bytes>(b)->Shared()) << "the bytes are shared, not copied";
  EXPECT_EQ(As<Time>(*Call("time", {I(0)}))->Value().sec, 0);
}

TEST(BuiltinsTest, KindTestsTypeNameAndFormat) {
  // A builtin such as len is callable but is not a "function": that test is for compiled
  // functions. The array test is just as exact and refuses the immutable kind.
  const Obj len = Obj(builtinFuncs()[0]);
  struct Case {
    const char* name;
    Obj arg;
    bool want;
  } cases[] = {
      {"is_function", len, false},
      {"is_function", Obj(MakeRef<CompiledFunction>()), true},
      {"is_callable", len, true},
      {"is_iterable", UndefinedValue, true},
      {"is_iterable", I(1), false},
      {"is_array", Obj(MakeRef<ImmutableArray>()), false},
      {"is_immutable_array", Obj(MakeRef<ImmutableArray>()), true},
      {"is_map", Obj(MakeRef<Map>()), true},
      {"is_undefined", UndefinedValue, true},
      {"is_error", Obj(MakeRef<Error>()), true},
      {"is_int", I(1), true},
      {"is_string", NewChar('a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(*Call(c.name, {c.arg}), BoolValue(c.want)) << c.name;
  EXPECT_EQ(Show(Call("type_name", {Obj(MakeRef<Map>())})), "string:\"map\"");
  Obj verb = S("%d");
  // With the text as its only argument, format hands back the same object and leaves the verb as
  // it is; one more argument turns "%d" into "7".
  EXPECT_EQ(*Call("format", {verb}), verb) << "nothing to format: the text itself";
  EXPECT_EQ(Show(Call("format", {verb, I(7)})), "string:\"7\"");
  EXPECT_EQ(Show(Call("format", {I(1), I(7)})), "arg:format/string/int");
}

// Joins the elements with blanks, as in [0 1 2]; an error keeps the form Show gives it. REQUIRES:
// a successful result is an Array.
std::string Ints(const ObjResult& r) {
  if (!r) return Show(r);
  auto* a = As<Array>(*r);
  std::string s;
  for (const Obj& o : a->Value()) s += (s.empty() ? "" : " ") + o->String();
  return "[" + s + "]";
}

TEST(BuiltinsTest, RangeWalksTowardStopAndEndsBeforeLeavingTheIntegers) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The step is a size without a sign; start and stop set the direction, and stop itself is left
  // out, so 10, 0, 3 gives 10 7 4 1. Near the limits the walk must end before it adds: from kMax -
  // 5 by 4 it reaches kMax - 1, and one more step would overflow. From kMin by kMax it passes -1
  // and kMax - 1.
  struct Case {
    std::vector<Obj> args;
    std::string want;
  } cases[] = {
      {{I(0), I(5)}, "[0 1 2 3 4]"},
      {{I(5), I(0)}, "[5 4 3 2 1]"},
      {{I(0), I(10), I(3)}, "[0 3 6 9]"},
      {{I(10), I(0), I(3)}, "[10 7 4 1]"},
      {{I(3), I(3)}, "[]"},
      {{I(0), I(5), I(0)}, "err:range step must be greater than 0"},
      {{I(0), I(5), I(-1)}, "err:range step must be greater than 0"},
      {{I(0), S("5")}, "arg:stop/int/string"},
      {{S("0"), S("5")}, "arg:start/int/string"},
      {{I(0), I(5), S("1")}, "arg:step/int/string"},
      // Near the ends of the integers the next step would leave them.
      {{I(kMax - 5), I(kMax), I(4)}, "[" + std::to_string(kMax - 5) + " " + std::to_string(kMax - 1) + "]"},
      {{I(kMin + 5), I(kMin), I(4)}, "[" + std::to_string(kMin + 5) + " " + std::to_string(kMin + 1) + "]"},
      {{I(kMax - 1), I(kMax), I(kMax)}, "[" + std::to_string(kMax - 1) + "]"},
      {{I(kMin), I(kMax), I(kMax)}, "[" + std::to_string(kMin) + " -1 " + std::to_string(kMax - 1) + "]"},
      {{I(kMax), I(kMin), I(kMax)}, "[" + std::to_string(kMax) + " 0 " + std::to_string(kMin + 1) + "]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ints(Call("range", c.args)), c.want);
}

TEST(BuiltinsTest, RangeIsChargedToTheByteBudgetBeforeItBuilds) {
  ByteBudget budget(1000);
  ByteBudget::Scope scope(budget);
  (void)builtinFuncs();
  // Taken after the table has been made, since its functions would otherwise count as objects the
  // refused call left behind.
  const int64_t before = LiveObjects();
  EXPECT_EQ(Show(Call("range", {I(0), I(1'000'000)})), "err:memory limit exceeded");
  EXPECT_EQ(LiveObjects(), before) << "nothing was built";
  // The span from the smallest to the largest integer does not fit an int64_t. The length must not
  // wrap to a small number that the budget would let through.
  EXPECT_EQ(Show(Call("range", {I(std::numeric_limits<int64_t>::min()), I(std::numeric_limits<int64_t>::max())})),
            "err:memory limit exceeded");
  {
    // The inner block ends the array's life before the last check on the budget.
    ObjResult held = Call("range", {I(0), I(3)});
    EXPECT_EQ(Ints(held), "[0 1 2]");
    // The sum has no part for the three integers themselves. It also shows that the two refused
    // calls left no charge behind.
    EXPECT_EQ(budget.Used(), ObjectList::kListBytes + 3 * kElementBytes)
        << "the array's blocks and slots are held while it lives";
  }
  EXPECT_EQ(budget.Used(), 0);
}

}  // namespace
}  // namespace orvane::virla
