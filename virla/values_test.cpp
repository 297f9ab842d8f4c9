/*
 * Checks the scalar values through the virtual interface that they share, then their conversions,
 * their byte accounting and their pooled storage. Many tests are tables: a loop runs one operation
 * per row and compares the outcome under a trace of the row, so a failure tells which row broke.
 * Operator and index results pass through one text helper, which lets successes and errors stand
 * in the same table as plain strings. The last two tests measure process-wide figures, allocator
 * use and live chunks, against a reading taken just before, so other work between the two readings
 * would disturb them.
 */
#include "virla/values.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "virla/callables.h"
#include "virla/containers.h"
#include "virla/conversions.h"
#include "virla/errors.h"
#include "virla/testing.h"

namespace orvane::virla {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

Obj C(int32_t v) { return NewChar(v); }
Obj ArrayOf(std::vector<Obj> v) { return MakeRef<Array>(std::move(v)); }

// The outcome of an operation as text: "kind:text" or "err:text".
std::string ShowValue(const ObjResult& r) {
  // The order matters: the error is ruled out before the result is dereferenced, and a null object
  // before a method is called on it. A result of 3 from two integers reads "int:3", a refused
  // operator "err:invalid operator".
  if (!r) return "err:" + std::string(r.error().Text());
  if (!*r) return "null";
  return (*r)->TypeName() + ":" + (*r)->String();
}

// Covers wrapping, shifts, mixed kinds and refused pairs. An unsupported pair must come back as an
// error result, so these rows need no exception handling.
TEST(ValuesTest, BinaryOperatorsFollowTheTableOfEachKind) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Obj lhs;
    Op op;
    Obj rhs;
    std::string want;
  };
  // Some rows traced: -7 quo 2 is -3 and the remainder -1, since -3 * 2 - 1 = -7. The largest
  // integer times 2 is 2^64 - 2, which wraps to -2. 'a' is 97, and adding 2^32 + 1 keeps only the
  // low 32 bits, 98, which is 'b'. 100 minus 'a' is the character 3. The smallest integer divided
  // by -1 has no 64-bit result and is undefined in plain C++, so the row pins the wrapped value.
  const Case cases[] = {
      {"quo truncates", I(7), Op::Quo, I(2), "int:3"},
      {"negative quo", I(-7), Op::Quo, I(2), "int:-3"},
      {"rem has the left sign", I(-7), Op::Rem, I(2), "int:-1"},
      {"rem by -1", I(7), Op::Rem, I(-1), "int:0"},
      {"min quo -1", I(kMin), Op::Quo, I(-1), "int:-9223372036854775808"},
      {"quo -1 negates", I(5), Op::Quo, I(-1), "int:-5"},
      {"add wraps", I(kMax), Op::Add, I(1), "int:-9223372036854775808"},
      {"mul wraps", I(kMax), Op::Mul, I(2), "int:-2"},
      {"shl 64", I(1), Op::Shl, I(64), "int:0"},
      {"shl negative count", I(1), Op::Shl, I(-1), "int:0"},
      {"shr arithmetic", I(-8), Op::Shr, I(100), "int:-1"},
      {"shr negative count", I(8), Op::Shr, I(-1), "int:0"},
      {"and not", I(0b1110), Op::AndNot, I(0b0110), "int:8"},
      {"xor", I(6), Op::Xor, I(3), "int:5"},
      {"int less", I(1), Op::Less, I(2), "bool:true"},
      {"int plus float", I(1), Op::Add, F(2.5), "float:3.5"},
      {"float plus int", F(2.5), Op::Add, I(1), "float:3.5"},
      {"float div zero", I(1), Op::Quo, F(0.0), "float:+Inf"},
      {"nan compare", F(NAN), Op::Less, F(1), "bool:false"},
      {"float rem", F(1), Op::Rem, F(1), "err:invalid operator"},
      {"char plus int", C('a'), Op::Add, I(1), "char:b"},
      {"int plus char", I(1), Op::Add, C('a'), "char:b"},
      {"char low 32 bits", C('a'), Op::Add, I((int64_t{1} << 32) + 1), "char:b"},
      {"char mul", C('a'), Op::Mul, I(2), "err:invalid operator"},
      {"char less int", C('a'), Op::Less, I(98), "bool:true"},
      {"char compares sign-widened", C(-1), Op::Less, I(0), "bool:true"},
      {"int minus char", I(100), Op::Sub, C('a'), "char:\x03"},
      {"string join", S("a"), Op::Add, S("b"), "string:\"ab\""},
      {"string plus int", S("a"), Op::Add, I(1), "string:\"a1\""},
      {"string plus array", S("a"), Op::Add, ArrayOf({I(1), S("b")}), "string:\"a[1, \\\"b\\\"]\""},
      {"int plus string", I(1), Op::Add, S("a"), "err:invalid operator"},
      {"string less", S("abc"), Op::Less, S("abd"), "bool:true"},
      {"prefix is less", S("ab"), Op::Less, S("abc"), "bool:true"},
      {"string less int", S("a"), Op::Less, I(1), "err:invalid operator"},
      {"bytes join", NewBytes("a"), Op::Add, NewBytes("b"), "bytes:ab"},
      {"bytes plus string", NewBytes("a"), Op::Add, S("b"), "err:invalid operator"},
      {"bool add", TrueValue, Op::Add, TrueValue, "err:invalid operator"},
      {"undefined add", UndefinedValue, Op::Add, I(1), "err:invalid operator"},
      {"float infinity text", F(inf), Op::Mul, I(-1), "float:-Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShowValue(c.lhs->BinaryOp(c.op, c.rhs)), c.want);
  }
}

// Division by zero leaves by exception instead of an error result, unlike the refused operators
// above.
TEST(ValuesTest, IntegerDivisionByZeroUnwinds) {
  for (Op op : {Op::Quo, Op::Rem}) {
    try {
      (void)I(5)->BinaryOp(op, I(0));
      // Reached only when the call returns normally; without it a missing exception would let the
      // test pass silently.
      ADD_FAILURE() << "no fault";
    } catch (const kxerr::Fault& f) {
      EXPECT_TRUE(kxerr::Is(f.error(), ErrIntegerDivideByZero));
      EXPECT_EQ(f.error().Text(), "runtime error: integer divide by zero");
    }
  }
}

// Compares object identity, not value: an operation that changes nothing hands back its left
// operand instead of a new object. The handles are kept in locals so that there is an object to
// compare the result with.
TEST(ValuesTest, ResultsEqualToTheLeftOperandAreTheLeftObject) {
  Obj i = I(5), f = F(1.5), c = C('a');
  TimeValue tv = TimeUnix(100);
  Obj t = NewTime(tv);
  EXPECT_EQ(*i->BinaryOp(Op::Add, I(0)), i);
  EXPECT_EQ(*i->BinaryOp(Op::Mul, I(1)), i);
  EXPECT_NE(*i->BinaryOp(Op::Add, I(1)), i);
  EXPECT_EQ(*f->BinaryOp(Op::Sub, I(0)), f);
  // 2^32 has zeros in its low 32 bits, so the character stays 97 and the same object comes back.
  EXPECT_EQ(*c->BinaryOp(Op::Add, I(int64_t{1} << 32)), c);
  EXPECT_EQ(*t->BinaryOp(Op::Add, I(0)), t);
  // NaN never equals itself, so the result cannot count as equal to the left operand, and a
  // different object is expected.
  Obj nan = F(NAN);
  EXPECT_NE(*nan->BinaryOp(Op::Add, I(0)), nan);
  // Mixed results are always new.
  EXPECT_NE(*I(0)->BinaryOp(Op::Add, F(0)), nullptr);
}

// Truth does not follow one rule for all kinds: integer 0 is falsy but float 0 is not, as NaN is
// the only falsy float. Text differs as well: a string is shown quoted and escaped, while bytes
// and characters appear raw. A character that is no valid code point, such as a surrogate or a
// negative number, prints as U+FFFD, the three bytes ef bf bd.
TEST(ValuesTest, TextFormsTypeNamesAndTruth) {
  struct Case {
    const char* name;
    Obj v;
    std::string type;
    std::string text;
    bool falsy;
  };
  TimeValue zero;
  // The zone is set because it shows in the text; the other fields stay at their defaults, which
  // stand for the first instant of year 1.
  zero.zone = Zone::UTC();
  const Case cases[] = {
      {"int", I(-12), "int", "-12", false},
      {"int zero", I(0), "int", "0", true},
      {"float whole", F(3.0), "float", "3", false},
      {"float large", F(1e21), "float", "1000000000000000000000", false},
      {"float small", F(1e-7), "float", "0.0000001", false},
      {"float shortest", F(0.1), "float", "0.1", false},
      {"negative zero", F(-0.0), "float", "-0", false},
      {"float zero truthy", F(0.0), "float", "0", false},
      {"nan falsy", F(NAN), "float", "NaN", true},
      {"inf", F(-INFINITY), "float", "-Inf", false},
      {"bool", TrueValue, "bool", "true", false},
      {"char", C(0x4E16), "char", "\xe4\xb8\x96", false},
      {"char surrogate", C(0xD800), "char", "\xef\xbf\xbd", false},
      {"char negative", C(-5), "char", "\xef\xbf\xbd", false},
      {"char zero", C(0), "char", std::string(1, '\0'), true},
      {"string quoted", S("\t\"\xc2\xa0"), "string", "\"\\t\\\"\\u00a0\"", false},
      {"string empty", S(""), "string", "\"\"", true},
      {"bytes raw", NewBytes("a\x01"), "bytes", "a\x01", false},
      {"bytes empty", NewBytes(""), "bytes", "", true},
      {"zero time", NewTime(zero), "time", "0001-01-01 00:00:00 +0000 UTC", true},
      {"undefined", UndefinedValue, "undefined", "<undefined>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.v->TypeName(), c.type);
    EXPECT_EQ(c.v->String(), c.text);
    EXPECT_EQ(c.v->IsFalsy(), c.falsy);
  }
}

TEST(ValuesTest, TimeTextShowsZoneFractionAndMonotonicReading) {
  auto berlin = Zone::Load("Europe/Berlin");
  // Stops the test here when the zone cannot be loaded, since it is dereferenced below.
  ASSERT_TRUE(berlin.has_value());
  TimeValue t;
  t.sec = 1593590400;  // 2020-07-01 08:00:00 UTC
  // 120,000,000 ns is 0.12 s; the text drops the trailing zeros of the fraction.
  t.nsec = 120000000;
  t.zone = *berlin;
  EXPECT_EQ(t.String(), "2020-07-01 10:00:00.12 +0200 CEST");
  // -3 * 3600 - 1800 is -12,600 s, or three and a half hours behind UTC, which turns 08:00 into
  // 04:30. With an empty zone name the offset is printed a second time in its place.
  t.zone = Zone::Fixed("", -3 * 3600 - 1800);
  EXPECT_EQ(t.String(), "2020-07-01 04:30:00.12 -0330 -0330");
  t.zone = Zone::UTC();
  t.has_mono = true;
  // The monotonic reading is in nanoseconds: 1,500,000,001 prints as 1.500000001 seconds after
  // "m=+".
  t.mono = 1500000001;
  EXPECT_EQ(t.String(), "2020-07-01 08:00:00.12 +0000 UTC m=+1.500000001");
  EXPECT_FALSE(Zone::Load("No/Such_Zone").has_value());
}

TEST(ValuesTest, TimeArithmeticAndEquality) {
  TimeValue a = TimeUnix(1000);
  TimeValue b = a;
  b.zone = Zone::UTC();
  Obj ta = NewTime(a), tb = NewTime(b);
  EXPECT_TRUE(ta->Equals(tb)) << "same instant in two zones";
  // An integer added to a time counts nanoseconds, so this is 1.5 s later, and subtracting the two
  // times gives the same integer back.
  Obj later = *ta->BinaryOp(Op::Add, I(1500000000));
  EXPECT_EQ(ShowValue(later->BinaryOp(Op::Sub, ta)), "int:1500000000");
  EXPECT_EQ(ShowValue(later->BinaryOp(Op::Greater, ta)), "bool:true");
  EXPECT_EQ(ShowValue(ta->BinaryOp(Op::GreaterEq, tb)), "bool:true");
  EXPECT_EQ(ShowValue(ta->BinaryOp(Op::Mul, I(2))), "err:invalid operator");
  // A span past 64 bits saturates.
  TimeValue far;
  // Left at its default seconds, this is year 1, about 6.2e10 s before the other time. In
  // nanoseconds that is some 6.2e19, beyond the 9.2e18 that an int64_t can hold, so the difference
  // stops at the maximum.
  far.zone = Zone::UTC();
  EXPECT_EQ(ShowValue(ta->BinaryOp(Op::Sub, NewTime(far))), "int:9223372036854775807");
  // Monotonic readings decide when both have one.
  TimeValue m1 = TimeNow(), m2 = m1;
  // The wall clocks now differ by 100 s while the monotonic readings are still the same, so
  // equality shows which of the two is used.
  m2.sec += 100;
  EXPECT_TRUE(NewTime(m1)->Equals(NewTime(m2)));
}

// Equality is stricter than the operators: integer 1 and float 1.0 can be added, but they are not
// equal. Within floats the usual rules hold, so NaN differs from NaN and 0.0 equals -0.0.
TEST(ValuesTest, EqualityNeverCrossesKinds) {
  EXPECT_FALSE(I(1)->Equals(F(1.0)));
  EXPECT_FALSE(I(1)->Equals(C(1)));
  EXPECT_FALSE(F(NAN)->Equals(F(NAN)));
  EXPECT_TRUE(F(0.0)->Equals(F(-0.0)));
  EXPECT_TRUE(S("a")->Equals(S("a")));
  EXPECT_FALSE(S("a")->Equals(NewBytes("a")));
  EXPECT_TRUE(UndefinedValue->Equals(UndefinedValue));
  EXPECT_EQ(TrueValue->Copy(), TrueValue);
  EXPECT_EQ(UndefinedValue->Copy(), UndefinedValue);
}

TEST(ValuesTest, IndexingStringsBytesAndUndefined) {
  // The literal is split because a hex escape takes in every hex digit that follows, and "c" and
  // "d" are hex digits. Indexing counts characters, not bytes: index 2 is the two-byte character,
  // 4 is "d", and 5 is already past the end.
  Obj s =
      S("ab\xc3\xa9"
        "cd");  // six bytes, five characters
  EXPECT_EQ(ShowValue(s->IndexGet(I(4))), "char:d");
  EXPECT_EQ(ShowValue(s->IndexGet(I(2))), "char:\xc3\xa9");
  // An index outside the string gives undefined, not an error; only an index of the wrong type is
  // an error.
  EXPECT_EQ(*s->IndexGet(I(5)), UndefinedValue);
  EXPECT_EQ(*s->IndexGet(I(-1)), UndefinedValue);
  EXPECT_EQ(ShowValue(s->IndexGet(S("1"))), "err:invalid index type");
  EXPECT_EQ(ShowValue(S("\xff")->IndexGet(I(0))), "char:\xef\xbf\xbd");
  // A byte is read as unsigned: 0xc8 gives 200, not -56.
  EXPECT_EQ(ShowValue(NewBytes("\xc8")->IndexGet(I(0))), "int:200");
  EXPECT_EQ(*UndefinedValue->IndexGet(S("x")), UndefinedValue);
  EXPECT_EQ(ShowValue(I(1)->IndexGet(I(0))), "err:not indexable");
  EXPECT_EQ(I(1)->IndexSet(I(0), I(0)), ErrNotIndexAssignable);
  EXPECT_EQ(s->IndexSet(I(0), I(0)), ErrNotIndexAssignable);
}

TEST(ValuesTest, IterationOfStringsBytesAndUndefined) {
  // An iterator starts before its first element, so Next must succeed before Key and Value are
  // read.
  auto walk = [](const Obj& o) {
    std::string out;
    auto it = o->Iterate();
    while (it->Next()) out += it->Key()->String() + "=" + it->Value()->String() + " ";
    return out;
  };
  EXPECT_EQ(walk(S("a\xc3\xa9")), "0=a 1=\xc3\xa9 ");
  EXPECT_EQ(walk(NewBytes("\x01\xff")), "0=1 1=255 ");
  EXPECT_EQ(walk(UndefinedValue), "");
  // A copy continues from the same place.
  auto it = S("xyz")->Iterate();
  ASSERT_TRUE(it->Next());
  Obj copy = it->Copy();
  // Copy returns a plain object handle, so the cast is needed to reach the iterator methods. The
  // original stands on "x", and one step of the copy reaches "y".
  auto* c = static_cast<Iterator*>(copy.get());
  ASSERT_TRUE(c->Next());
  EXPECT_EQ(c->Value()->String(), "y");
  EXPECT_EQ(it->TypeName(), "string-iterator");
  EXPECT_TRUE(it->IsFalsy());
  EXPECT_FALSE(it->CanIterate());
}

// All threads must get the same vector, even when several decode at once. The long text makes it
// likelier that their first calls overlap.
TEST(ValuesTest, StringCharacterCacheFillsOnceAcrossThreads) {
  Obj s = S(std::string(10000, 'x') + "\xc3\xa9");
  const auto* str = As<Str>(s);
  std::vector<const std::vector<char32_t>*> seen(8);
  {
    // The inner block ends the lifetime of the threads: each jthread joins in its destructor, so
    // the results are complete before they are read below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; i++) {
      // The index is captured by value because the loop goes on changing it. Each thread writes
      // only its own slot of a vector sized beforehand, so the writes need no lock.
      threads.emplace_back([&, i] { seen[i] = &str->Runes(); });
    }
  }
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  // 10,000 letters and one two-byte character: 10,001 characters from 10,002 bytes.
  EXPECT_EQ(seen[0]->size(), 10001u);
}

TEST(ValuesTest, BoolEncodedFormIsOneByte) {
  EXPECT_EQ(As<Bool>(TrueValue)->Encode(), std::string(1, '\1'));
  EXPECT_EQ(As<Bool>(FalseValue)->Encode(), std::string(1, '\0'));
  EXPECT_TRUE(Bool::Decode("\x01"));
  // Only the byte 1 decodes as true; other nonzero bytes do not.
  EXPECT_FALSE(Bool::Decode("\x02"));
  EXPECT_FALSE(Bool::Decode("")) << "an empty form decodes as false";
}

TEST(ValuesTest, ErrorValueTexts) {
  EXPECT_EQ(ErrInvalidRangeStep.Text(), "range step must be greater than 0");
  EXPECT_EQ(ErrNotIndexAssignable.Text(), "not index-assignable");
  auto e = ErrInvalidArgumentType::Make("first", "int", "string");
  EXPECT_EQ(e.Text(), "invalid type for argument 'first': expected int, found string");
  // Gets the typed record back out of the general error, so callers can read its fields instead of
  // parsing the text.
  const auto* rec = kxerr::As<ErrInvalidArgumentType>(e);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Found(), "string");
}

// An empty optional means that the value has no such conversion. The integer and float columns
// differ on purpose: "1_000", "1e3" and "0x1.8p1" (1.5 * 2 = 3) are read as floats but refused as
// integers. Floats are cut toward zero, -9.99 to -9, while NaN and 1e300, which no int64_t can
// hold, give the smallest integer.
TEST(ConversionsTest, ScalarConversionsFollowTheirTables) {
  struct Case {
    const char* name;
    Obj v;
    std::optional<int64_t> as_int;
    std::optional<double> as_float;
  };
  const Case cases[] = {
      {"int", I(5), 5, 5.0},
      {"decimal text", S("12"), 12, 12.0},
      {"plus sign", S("+5"), 5, 5.0},
      {"leading blank", S(" 5"), std::nullopt, std::nullopt},
      {"underscore", S("1_000"), std::nullopt, 1000.0},
      {"base prefix", S("0x10"), std::nullopt, std::nullopt},
      {"int64 max plus one", S("9223372036854775808"), std::nullopt, 9223372036854775808.0},
      {"int64 min", S("-9223372036854775808"), kMin, -9223372036854775808.0},
      {"float cut", F(9.99), 9, 9.99},
      {"negative float cut", F(-9.99), -9, -9.99},
      {"nan", F(NAN), kMin, NAN},
      {"huge float", F(1e300), kMin, 1e300},
      {"true", TrueValue, 1, std::nullopt},
      {"false", FalseValue, 0, std::nullopt},
      {"char", C('a'), 97, std::nullopt},
      {"exponent", S("1e3"), std::nullopt, 1000.0},
      {"infinity", S("INF"), std::nullopt, INFINITY},
      {"too large", S("1e999"), std::nullopt, std::nullopt},
      {"hex float", S("0x1.8p1"), std::nullopt, 3.0},
      {"array", ArrayOf({}), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToInt(c.v), c.as_int);
    EXPECT_EQ(ToInt64(c.v), c.as_int);
    auto f = ToFloat64(c.v);
    // Both sides must agree on having a value before either is dereferenced. A mismatch ends the
    // whole test, not just this row.
    ASSERT_EQ(f.has_value(), c.as_float.has_value());
    // NaN needs its own branch, as comparing it with EXPECT_EQ would fail even for a correct
    // result.
    if (f && std::isnan(*c.as_float)) {
      EXPECT_TRUE(std::isnan(*f));
    } else if (f) {
      EXPECT_EQ(*f, *c.as_float);
    }
  }
  EXPECT_TRUE(std::isnan(*ToFloat64(S("nan"))));
}

// A string converts to its bare text, though inside an array it keeps its quotes. For bytes, a
// Bytes value hands out its own storage, whereas a string gives a copy: writing to that copy must
// leave the string unchanged.
TEST(ConversionsTest, ToStringAndToByteSlice) {
  EXPECT_EQ(ToString(UndefinedValue), std::nullopt);
  EXPECT_EQ(ToString(S("a")), "a");
  EXPECT_EQ(ToString(F(1.0)), "1");
  EXPECT_EQ(ToString(ArrayOf({S("x")})), "[\"x\"]");
  EXPECT_EQ(ToString(C('a')), "a");
  Obj b = NewBytes("ab");
  EXPECT_EQ(ToByteSlice(b)->get(), As<Bytes>(b)->Shared().get()) << "a Bytes shares its storage";
  Obj s = S("ab");
  auto copy = *ToByteSlice(s);
  (*copy)[0] = 'z';
  EXPECT_EQ(As<Str>(s)->Value(), "ab");
  EXPECT_EQ(ToByteSlice(I(1)), std::nullopt);
}

// The calendar library's years end at 32767; a 64-bit second count reaches
// years of twelve digits.
TEST(ValuesTest, TimesFarFromTheEpochPrintTheirYear) {
  struct Case {
    int64_t sec;
    std::string want;
  };
  // The first row is the day after a leap day in a year divisible by 400. The next two sit one
  // second apart on either side of a new year, and the negative row checks the sign of the year.
  // The last is about 338 days short of the largest int64_t second count, so it is the last new
  // year that fits.
  const Case cases[] = {
      {951868800, "2000-03-01 00:00:00 +0000 UTC"},
      {1200110860800, "40000-01-01 00:00:00 +0000 UTC"},
      {1200110860800 - 1, "39999-12-31 23:59:59 +0000 UTC"},
      {-1324445299200, "-40000-01-01 00:00:00 +0000 UTC"},
      {9223372036825516800, "292277026596-01-01 00:00:00 +0000 UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sec);
    EXPECT_EQ(TimeUnix(c.sec).String(), c.want);
  }
}

}  // namespace
}  // namespace orvane::virla

namespace orvane::virla {
namespace {

// The budget counts at least what the values made under it take from the
// allocator: their blocks, the text they hold and its spare capacity.
TEST(ByteBudgetTest, CountsAtLeastWhatValuesTakeFromTheAllocator) {
  // Adds the bytes in use in the malloc heap and those in separately mapped regions, since large
  // blocks may be served by mapping and would be missed otherwise.
  auto inUse = [] {
    struct mallinfo2 m = mallinfo2();
    return static_cast<int64_t>(m.uordblks + m.hblkhd);
  };
  struct Case {
    std::string name;
    std::function<Obj(int)> make;
  };
  const Case cases[] = {
      {"short distinct texts", [](int i) { return NewString(std::to_string(i)); }},
      {"integers", [](int i) { return NewInt(i * 7919); }},
      {"bytes with spare capacity",
       [](int i) {
         std::string s(24, static_cast<char>(i));
         // The text is 24 bytes but its buffer holds at least 4096. Moving the string keeps that
         // buffer, so a budget that counted only the length would fall far short.
         s.reserve(4096);
         return NewBytes(std::move(s));
       }},
      {"maps of one entry",
       [](int i) {
         return Obj(MakeRef<Map>(ObjectMap::Entries{{std::to_string(i), NewInt(i)}}));
       }},
  };
  constexpr int kCount = 20000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit of 2^40 bytes is far above what 20,000 small values need, so it does not get in
    // the way of the measurement.
    ByteBudget budget(int64_t{1} << 40);
    ByteBudget::Scope scope(budget);
    // Read after the budget and its scope are set up, so that only what the values take is
    // measured.
    const int64_t before = inUse();
    std::vector<Obj> items;
    items.reserve(kCount);
    for (int i = 0; i < kCount; ++i) items.push_back(c.make(i));
    // The handle buffer moves into an array made under the same budget. The allocator figure
    // includes that buffer, so the budget must count it too.
    Obj array(MakeRef<Array>(std::move(items)));
    const int64_t taken = inUse() - before;
    // A lower bound, not an equality: the budget may count too much but not too little.
    EXPECT_GE(budget.Used(), taken) << "taken " << taken << " bytes";
  }
}

}  // namespace
}  // namespace orvane::virla

namespace orvane::virla {
namespace {

// The scalars' storage goes back to the allocator once all of it is free,
// wherever the frees happen: on the thread that made the values, on another
// while that thread lives, or after it has ended.
TEST(ScalarBlocksTest, StorageGoesBackWhereverTheValuesAreFreed) {
  // At 32 bytes a block, 20,000 values fill 640,000 bytes, which is at least ten chunks of 64 KiB.
  constexpr int kCount = 20000;  // several chunks
  auto make = [](int from) {
    std::vector<Obj> v;
    v.reserve(kCount);
    for (int i = from; i < from + kCount; ++i) {
      // Integers, floats and characters take turns, so that blocks of all three kinds share the
      // same storage.
      v.push_back(i % 3 == 0 ? NewInt(i) : i % 3 == 1 ? NewFloat(i) : NewChar(i));
    }
    return v;
  };
  // Each object adds its number through the one cast that matches its kind. A wrong total would
  // show that a block was handed out twice or overwritten while in use.
  auto sum = [](const std::vector<Obj>& v) {
    double s = 0;
    for (const Obj& o : v) {
      if (const Int* i = As<Int>(o)) s += static_cast<double>(i->Value());
      if (const Float* f = As<Float>(o)) s += f->Value();
      if (const Char* c = As<Char>(o)) s += c->Value();
    }
    return s;
  };
  // The sum of 0 to 19,999, which is 199,990,000 and exact in a double.
  const double want = (kCount - 1.0) * kCount / 2;
  struct Case {
    std::string name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"freed where made", [&] { std::thread([&] { make(0); }).join(); }},
      {"freed elsewhere after the maker ended",
       [&] {
         std::vector<Obj> made;
         // The join ends the maker before anything is freed, so the blocks outlive the thread that
         // allocated them.
         std::thread([&] { made = make(0); }).join();
         EXPECT_EQ(sum(made), want);
         std::thread([&] { made.clear(); }).join();
       }},
      {"freed elsewhere while the maker lives, which then makes more",
       [&] {
         std::vector<Obj> made;
         std::mutex mu;
         std::condition_variable cv;
         int step = 0;
         // The two threads take turns by the step number under one mutex, which also orders their
         // access to the shared vector. Waiting on a condition over the step means that a
         // notification sent early is not lost.
         std::thread maker([&] {
           std::unique_lock lock(mu);
           made = make(0);
           step = 1;
           cv.notify_all();
           cv.wait(lock, [&] { return step == 2; });
           // Takes in the blocks freed over there while the rest still hold.
           std::vector<Obj> more = make(0);
           EXPECT_EQ(sum(more), want);
           // Half of the values are left, 0 to 9,999, and they must still add up to 49,995,000
           // after the new allocations.
           EXPECT_EQ(sum(made), (kCount / 2 - 1.0) * (kCount / 2) / 2);
         });
         {
           std::unique_lock lock(mu);
           cv.wait(lock, [&] { return step == 1; });
           // Frees the upper half on this thread while the maker is still alive and waiting.
           made.resize(kCount / 2);
           step = 2;
           cv.notify_all();
         }
         // The maker drops its second batch as it ends; the remaining half is then freed here,
         // after its maker is gone.
         maker.join();
         made.clear();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = ScalarBlocks::Chunks();
    c.run();
    // All values are gone and the helper threads have been joined, so an equal count also requires
    // that an ended thread leaves none of its kept empty chunks behind.
    EXPECT_EQ(ScalarBlocks::Chunks(), before);
  }
}

}  // namespace
}  // namespace orvane::virla
