/*
 * Pins the exact text that the value types write, the values they read and the wording of their
 * errors, first by direct calls and then through JSON records and YAML nodes. Most tests run a
 * table of cases, with SCOPED_TRACE naming the row that fails. Targets that already hold a value
 * show what a failed read does to them: a size drops to 0, while the other types keep what they
 * had.
 */
#include "util/kxjson/values.h"

#include <gtest/gtest.h>

#include "util/kxjson/json.h"
#include "util/kxjson/yaml_codec.h"

namespace orvane::kxjson {
namespace {

constexpr int64_t kGi = int64_t{1} << 30;

TEST(SizeUnitTest, ReadsBothUnitTables) {
  struct Case {
    std::string text;
    int64_t want;
  };
  // The i decides the base: 2g is 2 * 10^9 and 2gi is 2 * 2^30. Text without a unit counts bytes,
  // and a fraction scales its unit, so 1.5GiB is 2^30 + 2^29 and .5KiB is 512.
  const Case cases[] = {
      {"1kb", 1000},      {"1KB", 1000},         {"1kib", 1024},      {"1KiB", 1024},
      {"2g", 2'000'000'000}, {"2gi", 2 * kGi},   {"512", 512},        {"1.5GiB", kGi + kGi / 2},
      {"1KB500B", 1500},  {"10", 10},            {"0", 0},            {"-5MB", -5'000'000},
      {"+3kB", 3000},     {".5KiB", 512},        {"1EiB", int64_t{1} << 60}, {"20GB", 20'000'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SizeUnit s;
    auto err = s.UnmarshalText(c.text);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(s.Int64(), c.want);
  }
}

TEST(SizeUnitTest, ReadFailuresQuoteTheAdjustedText) {
  struct Case {
    std::string text, want;
  };
  // The messages quote the text in upper case, with a B added where it did not end in one: 1xb
  // shows as 1XB, a lone minus as -B and empty text as B. 10EB is 10^19, above the int64_t maximum
  // of about 9.22 * 10^18.
  const Case cases[] = {
      {"", "units: invalid B"},
      // Only the final IB becomes iB, and MIB is in neither table.
      {"1MiB512KiB", "units: unknown unit MIB in 1MIB512KiB"},
      {"1xb", "units: unknown unit XB in 1XB"},
      {"KB", "units: invalid KB"},
      {"1.KB.", "units: invalid 1.KB.B"},
      {"99999999999999999999B", "units: invalid 99999999999999999999B"},
      {"10EB", "units: overflow parsing unit"},
      {"-10EB", "units: overflow parsing unit"},
      {"-", "units: invalid -B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at 77 so that the 0 expected below can only come from the failed read.
    SizeUnit s(77);
    EXPECT_EQ(s.UnmarshalText(c.text).Text(), c.want);
    EXPECT_EQ(s.Int64(), 0);
  }
}

TEST(SizeUnitTest, WritesPartsForms) {
  struct Case {
    int64_t n;
    std::string text, unit;
  };
  // Counts are split from the largest unit down and zero parts are left out: 20'000'000 is 19 *
  // 1048576 + 75 * 1024 + 256, hence 19MiB75KiB256B, but just 20MB in the 1000-based form.
  const Case cases[] = {
      {0, "0B", "0B"},
      {1000, "1KB", "1000B"},
      {1024, "1KB24B", "1KiB"},
      {1500, "1KB500B", "1KiB476B"},
      {20'000'000, "20MB", "19MiB75KiB256B"},
      {1'000'000'000'000'000'000, "1EB", "888PiB182TiB718GiB630MiB256KiB"},
      {kGi + kGi / 2, "1GB610MB612KB736B", "1GiB512MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    SizeUnit s(c.n);
    EXPECT_EQ(s.MarshalText(), c.text);
    EXPECT_EQ(s.Unit().String(), c.unit);
    // The round trip uses the 1000-based text. The 1024-based form is not made for reading back:
    // 1MiB512KiB is refused in the test above.
    SizeUnit back;
    ASSERT_FALSE(back.UnmarshalText(s.MarshalText()));
    EXPECT_EQ(back, s);
  }
  // Sizes are not negative: the form is written but does not read back.
  SizeUnit neg(-1500);
  EXPECT_EQ(neg.MarshalText(), "-1KB-500B");
  SizeUnit back;
  // The minus sign of the second part is taken as the end of the unit before it, hence the unit
  // KB-.
  EXPECT_EQ(back.UnmarshalText(neg.MarshalText()).Text(), "units: unknown unit KB- in -1KB-500B");
}

TEST(SizeUnitTest, LargeCountsReadBackExactly) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // 2^53 + 1, written here in both forms, is the first whole number a double cannot hold, so a
  // reader or writer that went through double would miss it by one.
  const int64_t counts[] = {
      (int64_t{1} << 53) + 1, 9'007'199'254'740'993, 999'999'999'999'999'999, kMax, kMax - 1,
      1'000'000'000'000'000'001, (int64_t{1} << 62) + 7,
  };
  for (int64_t n : counts) {
    SCOPED_TRACE(n);
    SizeUnit back;
    auto err = back.UnmarshalText(SizeUnit(n).MarshalText());
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(back.Int64(), n);
  }
  EXPECT_EQ(SizeUnit(9'007'199'254'740'993).MarshalText(), "9PB7TB199GB254MB740KB993B");

  struct Case {
    std::string text;
    int64_t want;
    std::string err;
  };
  // Fractions join the sum before it is cut to a whole number: 1.5 + 1.5 gives 3, and kMax + 1.5
  // overflows while kMax + 0.5 does not. A leading minus covers the whole sum, so
  // -9223372036854775806B2B is -2^63, which int64_t can hold.
  const Case cases[] = {
      {"9223372036854775807B", kMax, ""},
      {"-9223372036854775807B", -kMax, ""},
      // 2^63 is within the bound but has no count: the nearest one.
      {"9223372036854775806B2B", kMax, ""},
      {"-9223372036854775806B2B", std::numeric_limits<int64_t>::min(), ""},
      {"9223372036854775807B1B", kMax, ""},
      {"9223372036854775807B0.5B", kMax, ""},
      {"9223372036854775807B2B", 0, "units: overflow parsing unit"},
      {"9223372036854775807B1.5B", 0, "units: overflow parsing unit"},
      {"-9223372036854775807B1.5B", 0, "units: overflow parsing unit"},
      {"1.5B1.5B", 3, ""},
      {"-0.5B", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SizeUnit s(77);
    // Rows with an empty err expect success, where Text() is empty.
    EXPECT_EQ(s.UnmarshalText(c.text).Text(), c.err);
    EXPECT_EQ(s.Int64(), c.want);
  }
}

TEST(SizeUnitTest, ApproxString) {
  struct Case {
    int64_t n;
    std::string want;
  };
  // The tilde marks a value that two decimals miss noticeably: 1025 / 1024 is about 1.00098. 2^20
  // + 1 is off by less than a millionth of a MiB and goes without. Whole multiples print no
  // decimals.
  const Case cases[] = {
      {1023, "1023B"},      {1024, "1KiB"},         {1025, "~1.00KiB"},
      {1536, "1.50KiB"},    {(1 << 20) + 1, "1.00MiB"}, {int64_t{1} << 40, "1TiB"},
      {3 * kGi, "3GiB"},    {static_cast<int64_t>(1.2345 * kGi), "~1.23GiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(SizeUnit(c.n).ApproxString(), c.want);
  }
}

TEST(HexTest, ReadsKeepsCaseAndRefusesBadText) {
  Hex h;
  ASSERT_FALSE(h.UnmarshalText("0aFF"));
  EXPECT_EQ(h.MarshalText(), "0aFF");
  ASSERT_FALSE(h.UnmarshalText(""));
  EXPECT_EQ(h.String(), "");
  // The constructor does not check its text, so a value that is not hexadecimal can stand here;
  // finding it after each row shows that a failed read wrote nothing.
  h = Hex("kept");
  struct Case {
    std::string text, want;
  };
  // abc has good digits and only the wrong length. abz and zz0 are odd too, yet the bad digit is
  // what they report. A newline does not print, so its message ends at the code point.
  const Case cases[] = {
      {"abc", "string \"abc\" is not a 'Hex' value: hex: odd length hex string"},
      {"abz", "string \"abz\" is not a 'Hex' value: hex: invalid byte: U+007A 'z'"},
      {"zz0", "string \"zz0\" is not a 'Hex' value: hex: invalid byte: U+007A 'z'"},
      {std::string("0\n", 2), "string \"0\\n\" is not a 'Hex' value: hex: invalid byte: U+000A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(h.UnmarshalText(c.text).Text(), c.want);
    EXPECT_EQ(h.String(), "kept");
  }
  // 0x00 and 0x10 show that zero digits are kept on either side of a byte.
  const uint8_t bytes[] = {0x00, 0xab, 0x10, 0xff};
  EXPECT_EQ(NewHex(bytes).String(), "00ab10ff");
}

TEST(BigIntTest, DecimalTextsAndParserMessages) {
  BigInt<int64_t> i;
  ASSERT_FALSE(i.UnmarshalText("-9223372036854775808"));
  EXPECT_EQ(i.Value(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(i.MarshalText(), "-9223372036854775808");
  // Leaves 42 in i, which the refused texts in the table must not disturb.
  ASSERT_FALSE(i.UnmarshalText("+42"));
  EXPECT_EQ(i.Value(), 42);

  BigUInt<uint64_t> u;
  ASSERT_FALSE(u.UnmarshalText("18446744073709551615"));
  EXPECT_EQ(u.Value(), std::numeric_limits<uint64_t>::max());

  struct Case {
    std::string text;
    bool is_signed;
    std::string want;
  };
  // A plus sign is fine for BigInt but a syntax error for BigUInt, whose parser takes digits only.
  // The two range rows are 2^63 and 2^64, each one past the maximum of its type.
  const Case cases[] = {
      {"abc", true, "cannot unmarshal 'BigInt' value from JSON: cannot parse string value as number: parsing \"abc\": invalid syntax"},
      {"9223372036854775808", true,
       "cannot unmarshal 'BigInt' value from JSON: cannot parse string value as number: parsing \"9223372036854775808\": value out of range"},
      {"", true, "cannot unmarshal 'BigInt' value from JSON: cannot parse string value as number: parsing \"\": invalid syntax"},
      {"+1", false, "cannot unmarshal 'BigUInt' value from JSON: cannot parse string value as number: parsing \"+1\": invalid syntax"},
      {"18446744073709551616", false,
       "cannot unmarshal 'BigUInt' value from JSON: cannot parse string value as number: parsing \"18446744073709551616\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    kxerr::Error err = c.is_signed ? i.UnmarshalText(c.text) : u.UnmarshalText(c.text);
    EXPECT_EQ(err.Text(), c.want);
  }
  EXPECT_EQ(i.Value(), 42);
  EXPECT_EQ(u.Value(), std::numeric_limits<uint64_t>::max());
}

TEST(UnixTimeTest, WholeSecondsOnly) {
  using namespace std::chrono;
  UnixTime t(system_clock::time_point(seconds(1'700'000'000) + milliseconds(999)));
  // 2023-11-14 22:13:20 UTC; the part below the second is dropped.
  EXPECT_EQ(t.MarshalText(), "1700000000");
  UnixTime back;
  ASSERT_FALSE(back.UnmarshalText(t.MarshalText()));
  // t keeps its 999 milliseconds in memory; only the text drops them, so the two differ.
  EXPECT_NE(back, t);
  EXPECT_EQ(back.Value(), system_clock::time_point(seconds(1'700'000'000)));
  EXPECT_EQ(UnixTime(system_clock::time_point(milliseconds(-1))).MarshalText(), "-1");

  // UnixTime reads through BigInt, so the message carries both prefixes, the outer one first.
  auto err = back.UnmarshalText("abc");
  EXPECT_EQ(err.Text(),
            "cannot unmarshal 'UnixTime' value from JSON: cannot unmarshal 'BigInt' value from JSON: cannot parse string "
            "value as number: parsing \"abc\": invalid syntax");
  EXPECT_EQ(back.Value(), system_clock::time_point(seconds(1'700'000'000)));
}

struct Limits {
  SizeUnit size;
  Hex hash;
  UnixTime at;
  BigUInt<uint64_t> big;
};

void to_json(Json& j, const Limits& l) { j = Json{{"size", l.size}, {"hash", l.hash}, {"at", l.at}, {"big", l.big}}; }
// Members are read in this order, so when several texts are bad, the first one here supplies the
// error. at() throws if a key is absent.
void from_json(const Json& j, Limits& l) {
  j.at("size").get_to(l.size);
  j.at("hash").get_to(l.hash);
  j.at("at").get_to(l.at);
  j.at("big").get_to(l.big);
}

TEST(TextValueTest, RecordsCarryTheTextForms) {
  auto l = Decode<Limits>(R"({"size":"20gb","hash":"0aFF","at":"1700000000","big":"18446744073709551615"})");
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(l->size.Int64(), 20'000'000'000);
  // The size was stored as a count, so 20gb returns as 20GB, while the hash keeps its mixed case.
  // The keys are expected in the order to_json lists them, not sorted.
  EXPECT_EQ(Encode(Json(*l)), R"({"size":"20GB","hash":"0aFF","at":"1700000000","big":"18446744073709551615"})");

  auto bad = Decode<Limits>(R"({"size":"1x","hash":"","at":"0","big":"0"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "units: unknown unit XB in 1XB");
  // A JSON number is refused even for a size: from_json takes strings only, so 5 does not become
  // five bytes.
  EXPECT_FALSE(Decode<Limits>(R"({"size":5,"hash":"","at":"0","big":"0"})"));
}

TEST(TextValueTest, YamlScalars) {
  auto node = YAML::Load("limit: 1.5GiB\nhash: 0aFF\nbad: 1xb\nlist: [1]\n");
  EXPECT_EQ(node["limit"].as<SizeUnit>().Int64(), kGi + kGi / 2);
  EXPECT_EQ(node["hash"].as<Hex>().String(), "0aFF");
  // A try block instead of EXPECT_THROW, because the error inside the exception is compared too.
  try {
    (void)node["bad"].as<SizeUnit>();
    FAIL() << "no error";
  } catch (const TextError& e) {
    EXPECT_EQ(e.error().Text(), "units: unknown unit XB in 1XB");
  }
  // A list is no scalar, so decode returns false and yaml-cpp itself throws BadConversion, not
  // TextError.
  EXPECT_THROW((void)node["list"].as<SizeUnit>(), YAML::BadConversion);
  YAML::Emitter out;
  out << YAML::Node(SizeUnit(1500));
  EXPECT_STREQ(out.c_str(), "1KB500B");
}

}  // namespace
}  // namespace orvane::kxjson
