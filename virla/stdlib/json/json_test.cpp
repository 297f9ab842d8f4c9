/*
 * Checks the JSON codec from both ends: the scanner's error texts and offsets, the values Decode
 * builds, the exact bytes Encode writes, and the output of Indent and HTMLEscape. The table-driven
 * tests name the current case with SCOPED_TRACE, so a failing row can be told from its neighbours.
 * Small helpers build nested texts and script values, or turn a decoded value into one comparable
 * string. The round-trip test joins both directions.
 */
#include "virla/stdlib/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "virla/callables.h"
#include "virla/containers.h"
#include "virla/values.h"

namespace orvane::virla::stdlib::json {
namespace {

// Gives balanced text of 2 * depth bytes whose innermost array is empty, so depth 3 gives [[[]]].
std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The offset counts the bytes read, the offending one included: in "01" the second byte is the bad
// one and the offset is 2.
TEST(ScannerTest, SyntaxErrorsAndOffsets) {
  struct Case {
    std::string in;
    std::string msg;
    int64_t offset;
  };
  // Where the text ends inside a number or a bare literal, the message names a space that the
  // input does not hold, because Eof feeds one to force a decision. Its offset stays at the
  // input's length, as "-" with offset 1 shows. Inside a string that space is legal content, so an
  // open string reports the unexpected end instead.
  const Case cases[] = {
      {"", "unexpected end of JSON input", 0},
      {" \t\r\n", "unexpected end of JSON input", 4},
      {"\"abc", "unexpected end of JSON input", 4},
      {"[1,", "unexpected end of JSON input", 3},
      {"01", "invalid character '1' after top-level value", 2},
      {"[01]", "invalid character '1' after array element", 3},
      {"1 2", "invalid character '2' after top-level value", 3},
      {"[1,]", "invalid character ']' looking for beginning of value", 4},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string", 8},
      {R"({1:2})", "invalid character '1' looking for beginning of object key string", 2},
      {R"({"a" 1})", "invalid character '1' after object key", 6},
      {R"({"a":1 "b"})", R"(invalid character '"' after object key:value pair)", 8},
      {"-", "invalid character ' ' in numeric literal", 1},
      {"-x", "invalid character 'x' in numeric literal", 2},
      {"1.", "invalid character ' ' after decimal point in numeric literal", 2},
      {"1e", "invalid character ' ' in exponent of numeric literal", 2},
      {"1.5e+x", "invalid character 'x' in exponent of numeric literal", 6},
      {"tru", "invalid character ' ' in literal true (expecting 'e')", 3},
      {"tx", "invalid character 'x' in literal true (expecting 'r')", 2},
      {"fx", "invalid character 'x' in literal false (expecting 'a')", 2},
      {"fals", "invalid character ' ' in literal false (expecting 'e')", 4},
      {"nx", "invalid character 'x' in literal null (expecting 'u')", 2},
      {"nul", "invalid character ' ' in literal null (expecting 'l')", 3},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)", 3},
      {R"("\x")", "invalid character 'x' in string escape code", 3},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)", 6},
      {"\x01", R"(invalid character '\x01' looking for beginning of value)", 1},
      {"'", R"(invalid character '\'' looking for beginning of value)", 1},
      {"\xe9", "invalid character '\xc3\xa9' looking for beginning of value", 1},
      {"[1]]", "invalid character ']' after top-level value", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Scanner scan;
    auto err = checkValid(c.in, scan);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.msg);
    // The offset is not part of the message, so the concrete error type has to be recovered to
    // read it.
    const auto* syntax = kxerr::As<SyntaxError>(err);
    ASSERT_NE(syntax, nullptr);
    EXPECT_EQ(syntax->Offset(), c.offset);

    auto decoded = Decode(c.in);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().Text(), c.msg) << "decoding validates the same way";
  }
}

TEST(ScannerTest, QuoteChar) {
  struct Case {
    uint8_t c;
    std::string want;
  };
  const Case cases[] = {
      {'\'', R"('\'')"},  {'"', R"('"')"},      {'\\', R"('\\')"},    {'a', "'a'"},
      {' ', "' '"},       {'\n', R"('\n')"},    {0x07, R"('\a')"},    {0x0b, R"('\v')"},
      {0x0d, R"('\r')"},  {0x00, R"('\x00')"},  {0x1f, R"('\x1f')"},  {0x7f, R"('\x7f')"},
      {0x80, R"('\u0080')"}, {0xa0, R"('\u00a0')"}, {0xad, R"('\u00ad')"}, {0xa1, "'\xc2\xa1'"},
      {0xff, "'\xc3\xbf'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.c));
    EXPECT_EQ(quoteChar(c.c), c.want);
  }
}

TEST(ScannerTest, DepthIsBoundedBeforeAnythingIsBuilt) {
  Scanner scan;
  // One scanner serves all the checkValid calls here, including those after a failure, which works
  // because checkValid resets it first.
  EXPECT_FALSE(checkValid(Nested(kMaxNestingDepth), scan));
  EXPECT_TRUE(Decode(Nested(kMaxNestingDepth)));
  for (size_t depth : {size_t{kMaxNestingDepth + 1}, size_t{100000}}) {
    SCOPED_TRACE(depth);
    auto err = checkValid(Nested(depth), scan);
    EXPECT_EQ(err.Text(), "invalid character '[' exceeded max depth");
    // The failure falls on the first bracket past the limit, so the offset is the same for a text
    // one level too deep and for one of 100000 levels.
    EXPECT_EQ(kxerr::As<SyntaxError>(err)->Offset(), kMaxNestingDepth + 1);
  }
  std::string mixed;
  // Each repeat is 6 bytes and opens two levels, one array and one object. After 5000 repeats
  // 10000 levels are open, so the bracket at byte 30001 is the first one too many; the expected
  // offset therefore depends on a limit of 10000.
  for (int i = 0; i < 50000; ++i) mixed += R"([{"a":)";
  auto decoded = Decode(mixed);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().Text(), "invalid character '[' exceeded max depth");
  EXPECT_EQ(kxerr::As<SyntaxError>(decoded.error())->Offset(), 5000 * 6 + 1);
  // This text is balanced and well formed, so depth is the one thing that can be wrong with it.
  auto arrays = Decode("[" + std::string(100000, '[') + std::string(100000, ']') + "]");
  ASSERT_FALSE(arrays);
  EXPECT_EQ(arrays.error().Text(), "invalid character '[' exceeded max depth");
}

// The decoded value's type and display form, which shows every scalar
// exactly (strings quoted with escapes).
std::string Shape(const Obj& v) { return v->TypeName() + " " + v->String(); }

// The type name is part of the expected text because the display form alone cannot tell 1 from
// 1.0: both print as 1.
TEST(DecodeTest, Values) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Integers beyond 64 bits stop at the nearest limit, while floats overflow to infinity or
  // underflow to zero. 0.0001e400 is 1e396, still too large for a double. The surrogate pair d83d
  // de00 joins into one four-byte character; a lone half becomes U+FFFD, and an ordinary escape
  // after it is still decoded on its own. Some literals are split in two, as in "\xff" "b",
  // because a C++ hex escape would otherwise take the following b as another digit.
  const Case cases[] = {
      {"1", "int 1"},
      {" 1 ", "int 1"},
      {"-0", "int 0"},
      {"1.0", "float 1"},
      {"1e2", "float 100"},
      {"2.5E-1", "float 0.25"},
      {"99999999999999999999", "int 9223372036854775807"},
      {"-99999999999999999999", "int -9223372036854775808"},
      {"1e400", "float +Inf"},
      {"-1e400", "float -Inf"},
      {"0.0001e400", "float +Inf"},
      {"1e-400", "float 0"},
      {"123456789e-500", "float 0"},
      {"true", "bool true"},
      {"false", "bool false"},
      {"null", "undefined <undefined>"},
      {R"("")", R"(string "")"},
      {R"("plain é")", "string \"plain \xc3\xa9\""},
      {R"("\"\\\/\b\f\n\r\t")", R"(string "\"\\/\b\f\n\r\t")"},
      {R"("\ud83d\ude00")", "string \"\xf0\x9f\x98\x80\""},
      {R"("\ud800")", "string \"\xef\xbf\xbd\""},
      {R"("\udc00x")", "string \"\xef\xbf\xbdx\""},
      {R"("\ud800\u0041")", "string \"\xef\xbf\xbd" "A\""},
      {R"("\u00e9\u0041")", "string \"\xc3\xa9" "A\""},
      {"\"a\xff" "b\xc3\"", "string \"a\xef\xbf\xbd" "b\xef\xbf\xbd\""},
      {"[1, 2.0, \"x\", [], {}]", "array [1, 2, \"x\", [], {}]"},
      {R"({"a": {"b": [null]}})", "map {a: {b: [<undefined>]}}"},
      {R"({"a": 1, "a": 2})", "map {a: 2}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = Decode(c.in);
    // Has to stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(Shape(*v), c.want);
  }
  // The expected string is built with an explicit length, as a plain literal would end at the zero
  // byte and compare as empty.
  auto zero = Decode(R"("\u0000")");
  ASSERT_TRUE(zero);
  EXPECT_EQ(As<Str>(*zero)->Value(), std::string(1, '\0'));
  auto neg = Decode("-1e-400");
  ASSERT_TRUE(neg);
  // Negative zero compares equal to zero, so the sign bit is what shows that the minus survived
  // the underflow.
  EXPECT_TRUE(std::signbit(As<Float>(*neg)->Value()));
  // Pointers are compared here: true and null must give the shared objects, not new ones with
  // equal contents.
  EXPECT_EQ(Decode("true")->get(), TrueValue.get());
  EXPECT_EQ(Decode("null")->get(), UndefinedValue.get());
  // Inside an array the display form carries no type names, so the element kinds are checked
  // directly.
  auto array = Decode("[1, 2.0]");
  ASSERT_TRUE(array);
  auto items = As<Array>(*array)->Value();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_NE(As<Int>(items[0]), nullptr);
  EXPECT_NE(As<Float>(items[1]), nullptr);
}

Obj ArrayOf(std::vector<Obj> items) { return Obj(MakeRef<Array>(std::move(items))); }
Obj MapOf(ObjectMap::Entries entries) { return Obj(MakeRef<Map>(std::move(entries))); }

// Compares whole outputs byte for byte, so a change in number format, escaping or time layout
// fails here even if the new text would still be valid JSON.
TEST(EncodeTest, ByteForms) {
  TimeValue epoch;
  epoch.sec = 0;
  epoch.zone = Zone::UTC();
  TimeValue india = epoch;
  india.nsec = 120000000;
  // The offset is 19800 seconds, written as +05:30. The 120000000 nanoseconds set above appear as
  // .12, since trailing zeros of the nine digits are dropped.
  india.zone = Zone::Fixed("IST", 5 * 3600 + 1800);
  TimeValue west = epoch;
  west.sec = 951782400 + 86399;  // 2000-02-29 23:59:59 UTC
  west.nsec = 1;
  // One hour west moves 23:59:59 to 22:59:59 on the same leap day, and the single nanosecond needs
  // all nine fraction digits.
  west.zone = Zone::Fixed("", -3600);
  TimeValue year0 = epoch;
  // The first second that is still accepted; one second less would fall before year 0.
  year0.sec = -62167219200;

  struct Case {
    std::string name;
    Obj value;
    std::string want;
  };
  const Case cases[] = {
      {"int", NewInt(-42), "-42"},
      {"char", NewChar('a'), "97"},
      {"0.1", NewFloat(0.1), "0.1"},
      {"1e21", NewFloat(1e21), "1e+21"},
      {"1e20", NewFloat(1e20), "100000000000000000000"},
      {"1e-7", NewFloat(0.0000001), "1e-7"},
      {"1.5e-7", NewFloat(1.5e-7), "1.5e-7"},
      {"1e-6", NewFloat(0.000001), "0.000001"},
      {"-0", NewFloat(-0.0), "-0"},
      {"1.0", NewFloat(1.0), "1"},
      {"true", TrueValue, "true"},
      {"undefined", UndefinedValue, "null"},
      {"escapes", NewString("\"\\\n\t\r\x01</"), R"("\"\\\n\t\r\u0001</")"},
      {"controls", NewString(std::string("\x08\x0c\x1f\x7f\0", 5)), "\"\\u0008\\u000c\\u001f\x7f\\u0000\""},
      {"unchanged", NewString("\xe2\x80\xa8 \xff&>"), "\"\xe2\x80\xa8 \xff&>\""},
      {"bytes", NewBytes("hello"), R"("aGVsbG8=")"},
      {"bytes binary", NewBytes(std::string("\xfb\xff", 2)), R"("+/8=")"},
      {"empty array", ArrayOf({}), "[]"},
      {"empty map", MapOf({}), "{}"},
      {"immutable array", Obj(MakeRef<ImmutableArray>(std::vector<Obj>{NewInt(1), NewString("x")})), R"([1,"x"])"},
      {"map", MapOf({{"k\"", ArrayOf({TrueValue, FalseValue})}}), R"({"k\"":[true,false]})"},
      {"immutable map", Obj(MakeRef<ImmutableMap>(ObjectMap::Entries{{"a", UndefinedValue}})), R"({"a":null})"},
      {"error inside", ArrayOf({NewInt(1), Obj(MakeRef<Error>(NewString("x")))}), "[1,null]"},
      {"function inside", MapOf({{"f", Obj(MakeRef<UserFunction>("f", NativeFunction()))}}), R"({"f":null})"},
      {"time utc", NewTime(epoch), R"("1970-01-01T00:00:00Z")"},
      {"time offset", NewTime(india), R"("1970-01-01T05:30:00.12+05:30")"},
      {"time west", NewTime(west), R"("2000-02-29T22:59:59.000000001-01:00")"},
      {"year 0", NewTime(year0), R"("0000-01-01T00:00:00Z")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Encode(c.value);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(*out, c.want);
  }
}

// Some rows put the bad value inside a container, after text has already been written, to show
// that the whole call fails instead of returning a part.
TEST(EncodeTest, FailuresGiveNoOutput) {
  TimeValue late;
  late.sec = 253402300800;  // 10000-01-01
  late.zone = Zone::UTC();
  TimeValue wide = late;
  // The copy starts out with the year 10000 second, and the year is checked before the zone.
  // Resetting it to 0 lets the year pass, so the zone error is the one that shows.
  wide.sec = 0;
  wide.zone = Zone::Fixed("W", 86400);
  struct Case {
    std::string name;
    Obj value;
    std::string want;
  };
  const Case cases[] = {
      {"nan in array", ArrayOf({NewInt(1), NewFloat(std::nan(""))}), "unsupported float value"},
      {"inf", NewFloat(std::numeric_limits<double>::infinity()), "unsupported float value"},
      {"-inf in map", MapOf({{"x", NewFloat(-std::numeric_limits<double>::infinity())}}), "unsupported float value"},
      {"year 10000", NewTime(late), "year outside of range [0,9999]"},
      {"zone of 24 hours", ArrayOf({NewTime(wide)}), "timezone hour outside of range [0,23]"},
      // Empty output would read as a document of its own.
      {"error at top", Obj(MakeRef<Error>(NewString("x"))), "unsupported type: error"},
      {"function at top", Obj(MakeRef<UserFunction>("f", NativeFunction())), "unsupported type: user-function:f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Encode(c.value);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), c.want);
  }
}

TEST(EncodeTest, DepthAndSelfReference) {
  auto nest = [](size_t depth) {
    Obj v = ArrayOf({});
    // Starts at 1 because the innermost empty array is already one level.
    for (size_t i = 1; i < depth; ++i) v = ArrayOf({v});
    return v;
  };
  auto ok = Encode(nest(kMaxNestingDepth));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, Nested(kMaxNestingDepth));
  auto deep = Encode(nest(100000));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(kxerr::Is(deep.error(), ErrMaxDepth));
  EXPECT_EQ(deep.error().Text(), "exceeded max depth");

  auto array = MakeRef<Array>(std::vector<Obj>{NewInt(1)});
  // The array now holds itself as its second element, so encoding it would go on as [1,[1,[1,
  // without end if the depth limit did not stop it.
  array->List()->items.push_back(Obj(array));
  auto map = MakeRef<Map>();
  map->Value()["self"] = Obj(map);
  // The map reaches a cycle through either entry, so the result does not depend on which one is
  // written first.
  map->Value()["array"] = Obj(array);
  for (const Obj& v : {Obj(array), Obj(map)}) {
    SCOPED_TRACE(v->TypeName());
    auto out = Encode(v);
    ASSERT_FALSE(out);
    EXPECT_TRUE(kxerr::Is(out.error(), ErrMaxDepth));
  }
  // Takes the cycles apart, so that neither container holds itself or the other when the test
  // ends.
  map->Value().clear();
  array->List()->items.clear();
}

TEST(CodecTest, RoundTrips) {
  // Texts in the encoder's own form come back byte for byte.
  const std::string texts[] = {
      R"([1,-2,2.5,1e+21,1e-7,"a\u0001\"",true,false,null,{"k":[[],{}]}])",
      R"({"x":{"y":{"z":"\u001f\\/"}}})",
      "\"\xf0\x9f\x98\x80 \xe2\x80\xa8\"",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto v = Decode(text);
    ASSERT_TRUE(v) << v.error().Text();
    auto out = Encode(*v);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, text);
  }
  // Values come back equal, with Floats that are whole numbers as Ints.
  Obj value = MapOf({{"a", ArrayOf({NewInt(1), NewFloat(0.5), NewString("\n\xe9")})},
                     {"b", MapOf({{"c", TrueValue}, {"d", UndefinedValue}})},
                     {"e", NewString(std::string(1000, 'z'))}});
  auto text = Encode(value);
  ASSERT_TRUE(text);
  auto back = Decode(*text);
  ASSERT_TRUE(back);
  auto* a = As<Array>(As<Map>(*back)->Value()["a"]);
  ASSERT_NE(a, nullptr);
  // The lone byte E9 goes out unchanged and comes back as the three bytes of U+FFFD, so this
  // string is the one element that differs.
  EXPECT_EQ(a->Value()[2]->String(), "\"\\n\xef\xbf\xbd\"") << "invalid UTF-8 is written as it is and replaced when read";
  // Gives both sides the same string, so that Equals can compare everything else in the two trees.
  As<Array>(As<Map>(value)->Value()["a"])->Value()[2] = NewString("\n");
  a->Value()[2] = NewString("\n");
  EXPECT_TRUE(value->Equals(*back));
  // The text is just 3, without a point or exponent, so the reader has no sign that it was a
  // Float.
  EXPECT_EQ(Shape(*Decode(*Encode(NewFloat(3.0)))), "int 3");
}

TEST(IndentTest, Layout) {
  struct Case {
    std::string in, prefix, indent, want;
  };
  // Single letters as prefix and indent make the layout countable: PII is the prefix and two
  // levels. The first line gets no prefix. Whitespace before and inside the value is dropped while
  // whitespace after it stays, so " [ ] " becomes "[] ". The punctuation inside "a, b: [c]" must
  // not cause a break.
  const Case cases[] = {
      {R"({"a":[1,2],"b":{}})", "", "  ", "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}"},
      {"[]", ">", "\t", "[]"},
      {" [ ] ", ">", "\t", "[] "},
      {"  [1] \n", "", "  ", "[\n  1\n] \n"},
      {R"([1,{"k":"a, b: [c]"}])", "P", "I", "[\nPI1,\nPI{\nPII\"k\": \"a, b: [c]\"\nPI}\nP]"},
      {"  \"s\"", "P", "I", "\"s\""},
      {"-1.5e3\t", "", "x", "-1.5e3\t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto out = Indent(c.in, c.prefix, c.indent);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(*out, c.want);
  }
  const std::pair<std::string, std::string> errors[] = {
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1", "unexpected end of JSON input"},
      {"1 x", "invalid character 'x' after top-level value"},
      {Nested(kMaxNestingDepth + 1), "invalid character '[' exceeded max depth"},
  };
  for (const auto& [in, msg] : errors) {
    // Shortens the trace, because the nested case is thousands of brackets long.
    SCOPED_TRACE(in.substr(0, 20));
    auto out = Indent(in, "", " ");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), msg);
  }
  // With empty prefix and indent the output grows only by line breaks; a one-byte indent would
  // make it grow with the square of the depth.
  EXPECT_TRUE(Indent(Nested(kMaxNestingDepth), "", ""));
}

TEST(HTMLEscapeTest, Escapes) {
  EXPECT_EQ(HTMLEscape("a<b"), R"(a\u003cb)");
  // U+202A follows directly after the two escaped separators and must stay, as must the cut-off
  // sequence E2 80 at the end, which has no third byte to look at.
  EXPECT_EQ(HTMLEscape("<>&\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa\xe2\x80"),
            R"(\u003c\u003e\u0026\u2028\u2029)" "\xe2\x80\xaa\xe2\x80");
  EXPECT_EQ(HTMLEscape("not json {"), "not json {");
}

}  // namespace
}  // namespace orvane::virla::stdlib::json
