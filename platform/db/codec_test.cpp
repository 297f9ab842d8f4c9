/*
 * Checks the exact stored bytes, sizes and error texts of the field codecs, and of the
 * FieldEncoder that strings fields together over one buffer. Most tests encode a value, compare it
 * with hand-written big-endian bytes, decode those bytes into another object and compare again.
 * The small codecs are driven from tables whose case names go into the failure trace, while the
 * larger checks compare two routes to the same bytes, such as owning against borrowed codecs, or a
 * run of fields against single fields. Byte layouts and message texts are compared whole, so
 * changing either in a codec fails here even when encoding and decoding still agree with each
 * other.
 */
#include "platform/db/codec.h"

#include <gtest/gtest.h>

#include "platform/db/test_bytes.h"

#include <functional>

namespace orvane::db {
namespace {

using namespace std::chrono_literals;

using testing::B;

// Parentheses select the count-and-value constructor; braces could be taken as a list holding the
// two values n and b.
Bytes Repeat(size_t n, uint8_t b = 'x') { return Bytes(n, b); }

// Encodes v, checks the exact bytes and size, decodes into a fresh value and
// checks it equals v and consumed exactly its size, also with trailing bytes;
// then checks that every truncation fails with ErrSmallBuffer on both sides.
template <class T>
void CheckRoundTrip(const T& v, const Bytes& want) {
  // The size is settled first because the later steps rely on it. A failed ASSERT returns from
  // this helper alone, so the calling test goes on to its next case.
  ASSERT_EQ(v.Size(), want.size());
  auto enc = MarshalField(v);
  ASSERT_TRUE(enc.has_value()) << enc.error().Text();
  EXPECT_EQ(*enc, want);

  // The extra byte stands for the next field of a record. A codec that took all the remaining
  // input, or insisted on using it up, would fail one of the checks below.
  Bytes withTail = want;
  withTail.push_back(0xEE);
  T got;
  ASSERT_FALSE(got.UnmarshalBinary(withTail));
  EXPECT_TRUE(got == v);
  EXPECT_EQ(got.Size(), want.size());

  // Short encodings are cut at every length. Long ones are cut at 0 to 11 bytes, which covers the
  // length prefix and the first of the body, and at one byte less than the whole: a 65537-byte
  // value is tried at 0 to 11 and 65536, not at 65537 lengths.
  std::vector<size_t> cuts;
  for (size_t n = 0; n < want.size() && n < 12; ++n) cuts.push_back(n);
  if (want.size() > 12) cuts.push_back(want.size() - 1);
  for (size_t n : cuts) {
    // A short heap buffer of exactly n bytes lets the sanitizer catch a read
    // or write past it.
    Bytes shortBuf(want.begin(), want.begin() + static_cast<ptrdiff_t>(n));
    T dec;
    kxerr::Error e = dec.UnmarshalBinary(shortBuf);
    EXPECT_TRUE(kxerr::Is(e, ErrSmallBuffer)) << "decode of " << n << " bytes: " << e.Text();
    // The filler shows partial writes. String8 "ab" needs 3 bytes, so with room for 2 it must fail
    // before storing even its length byte, or the final comparison sees a 2 in place of 0xAB.
    Bytes out(n, 0xAB);
    MarshalResult r = v.MarshalTo(out);
    EXPECT_TRUE(kxerr::Is(r.err, ErrSmallBuffer)) << "encode into " << n << " bytes: " << r.err.Text();
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(out, Bytes(n, 0xAB)) << "a failed encode must leave the buffer as it was";
  }
}

TEST(CodecTest, EveryCodecRoundTripsAtItsExactSize) {
  // Each check is wrapped in a function without arguments because CheckRoundTrip is instantiated
  // for a different codec type in nearly every row, and one array could not hold those values
  // directly.
  struct Case {
    const char* name;
    std::function<void()> check;
  };
  // The rows pin down the layout: integers have the high byte first, negatives are two's
  // complement, and texts and raw slices carry a length prefix of one, two or four bytes. Changing
  // an expected value here means that data already stored would read differently.
  const Case cases[] = {
      {"UInt8", [] { CheckRoundTrip(UInt8(0xAB), B({0xAB})); }},
      {"UInt16", [] { CheckRoundTrip(UInt16(0x0102), B({1, 2})); }},
      {"UInt32", [] { CheckRoundTrip(UInt32(0x01020304), B({1, 2, 3, 4})); }},
      {"UInt64", [] { CheckRoundTrip(UInt64(0x0102030405060708), B({1, 2, 3, 4, 5, 6, 7, 8})); }},
      {"Int32 -1", [] { CheckRoundTrip(Int32(-1), B({0xFF, 0xFF, 0xFF, 0xFF})); }},
      {"Int64 -2", [] { CheckRoundTrip(Int64(-2), B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE})); }},
      {"String8 empty", [] { CheckRoundTrip(String8(""), B({0})); }},
      {"String8", [] { CheckRoundTrip(String8("ab"), B({2, 'a', 'b'})); }},
      {"String8 255",
       [] {
         // One length byte plus 255 characters, the longest text a one-byte length can describe.
         // The first x is then overwritten with the length, 0xFF.
         Bytes want = Repeat(256);
         want[0] = 0xFF;
         CheckRoundTrip(String8(std::string(255, 'x')), want);
       }},
      {"String16", [] { CheckRoundTrip(String16("abc"), B({0, 3, 'a', 'b', 'c'})); }},
      {"String32", [] { CheckRoundTrip(String32("a"), B({0, 0, 0, 1, 'a'})); }},
      {"Raw16", [] { CheckRoundTrip(Raw16(B({9, 8})), B({0, 2, 9, 8})); }},
      {"Raw16 65535",
       [] {
         // Two length bytes plus 65535 of data, the most a two-byte length can describe; both
         // length bytes become 0xFF.
         Bytes want = Repeat(65537);
         want[0] = 0xFF;
         want[1] = 0xFF;
         CheckRoundTrip(Raw16(Repeat(65535)), want);
       }},
      {"Raw32 empty", [] { CheckRoundTrip(Raw32(Bytes{}), B({0, 0, 0, 0})); }},
      {"Raw32", [] { CheckRoundTrip(Raw32(B({7})), B({0, 0, 0, 1, 7})); }},
      {"Time unset", [] { CheckRoundTrip(Time(), Bytes(8, 0)); }},
      {"Time 1999ms", [] { CheckRoundTrip(Time::FromUnixMilli(1999), B({0, 0, 0, 0, 0, 0, 0x07, 0xCF})); }},
      {"Time before 1970",
       [] { CheckRoundTrip(Time::FromUnixMilli(-1), B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})); }},
      {"DurationMs", [] { CheckRoundTrip(DurationMs(-3), B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFD})); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }
}

// Each row checks two things: that the sentinel error is still found by Is beneath any added
// context, and that the full text matches. The prefixes are not uniform: Time reports 'UInt64',
// and a Raw16 that is too long reports the bare sentinel text.
TEST(CodecTest, ErrorTextsNameTheCodec) {
  // The large buffers have room to spare, 300 bytes for a text needing 257 and 70000 for a slice
  // needing 65538, so those rows can fail on length alone. The 7-byte one is a single byte short
  // of a Time.
  Bytes small(1), b300(300), b70000(70000), b7(7);
  struct Case {
    const char* name;
    kxerr::Error err;
    kxerr::Error is;
    std::string text;
  };
  String8 s8;
  String16 s16;
  String32 s32;
  Raw16 r16;
  Raw32 r32;
  Time t;
  DurationMs d;
  UInt64 u64;
  // The codecs run while this array is being built, so each row already holds its finished error
  // when the loop starts.
  const Case cases[] = {
      {"UInt64 encode", UInt64(1).MarshalTo(small).err, ErrSmallBuffer,
       "can't serialize 'UInt64' type: a buffer is too small"},
      {"Int32 decode", Int32().UnmarshalBinary(small), ErrSmallBuffer,
       "can't deserialize 'Int32' type: a buffer is too small"},
      {"String8 too long", String8(std::string(256, 'x')).MarshalTo(b300).err, ErrStringTooLong,
       "can't serialize 'String8' type: string is too long"},
      {"String16 small buffer", String16("abc").MarshalTo(small).err, ErrSmallBuffer,
       "can't serialize 'String16' type: a buffer is too small"},
      {"String8 decode empty", s8.UnmarshalBinary({}), ErrSmallBuffer,
       "can't deserialize 'String8' type: size of \"\" is less then expected: a buffer is too small"},
      {"String8 decode short", s8.UnmarshalBinary(B({5, 'A'})), ErrSmallBuffer,
       "can't deserialize 'String8' type: size of \"A\" is 1, but have to be 5: a buffer is too small"},
      {"String16 decode short", s16.UnmarshalBinary(B({0, 3, 'a'})), ErrSmallBuffer,
       "can't deserialize 'String16' type: a buffer is too small"},
      {"String32 decode short", s32.UnmarshalBinary(B({0, 0})), ErrSmallBuffer,
       "can't deserialize 'String32' type: a buffer is too small"},
      {"Raw16 too long", Raw16(Repeat(65536)).MarshalTo(b70000).err, ErrSliceTooLong, "slice is too long"},
      {"Raw16 small buffer", Raw16(B({1})).MarshalTo(small).err, ErrSmallBuffer, "a buffer is too small"},
      {"Raw16 decode no length", r16.UnmarshalBinary(small), ErrSmallBuffer,
       "can't read raw data from buffer: can't deserialize 'UInt16' type: a buffer is too small"},
      {"Raw32 decode short body", r32.UnmarshalBinary(B({0, 0, 0, 2, 1})), ErrSmallBuffer,
       "can't read raw data from buffer: a buffer is too small"},
      {"Encoded small buffer", Encoded(B({1, 2})).MarshalTo(small).err, ErrSmallBuffer,
       "can't put pre-encoded data into buffer: a buffer is too small"},
      {"Time encode", Time().MarshalTo(b7).err, ErrSmallBuffer,
       "can't serialize 'UInt64' type: a buffer is too small"},
      {"Time decode", t.UnmarshalBinary(b7), ErrSmallBuffer,
       "can't deserialize 'UInt64' type: a buffer is too small"},
      {"DurationMs decode", d.UnmarshalBinary(small), ErrSmallBuffer,
       "can't deserialize 'DurationMs' type: a buffer is too small"},
      {"UInt64 decode", u64.UnmarshalBinary({}), ErrSmallBuffer,
       "can't deserialize 'UInt64' type: a buffer is too small"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(kxerr::Is(c.err, c.is));
    EXPECT_EQ(c.err.Text(), c.text);
  }
}

// A Size of 0 marks a text that cannot be encoded. It can't be confused with an empty String16,
// which still takes 2 bytes for its length. Code that allocates by Size alone would get an empty
// buffer, so the reason has to come from Validate or MarshalTo.
TEST(CodecTest, OversizedTextsReportSizeZeroAndFailValidation) {
  String16 s16(std::string(65536, 'x'));
  EXPECT_EQ(s16.Size(), 0u);
  EXPECT_TRUE(kxerr::Is(s16.Validate(), ErrStringTooLong));
  // Larger than the 65538 bytes the text would take, so the error must come from the length limit
  // and not from lack of room.
  Bytes big(70000);
  EXPECT_TRUE(kxerr::Is(s16.MarshalTo(big).err, ErrStringTooLong));
  // 65535 is the last accepted length and 65536 the first refused, since the prefix has 16 bits.
  EXPECT_FALSE(String16(std::string(65535, 'x')).Validate());
  EXPECT_TRUE(kxerr::Is(String8(std::string(256, 'x')).Validate(), ErrStringTooLong));
  EXPECT_TRUE(kxerr::Is(Raw16(Repeat(65536)).Validate(), ErrSliceTooLong));
  EXPECT_FALSE(Raw16(Repeat(65535)).Validate());
}

TEST(CodecTest, Texts) {
  struct Case {
    std::string got, want;
  };
  // Signed integers print as a sign and a magnitude, so INT32_MIN needs 0x80000000, which does not
  // fit in int32_t and can't be had by negating within that type. Time prints its milliseconds as
  // unsigned, so -1 becomes 2^64 - 1. An unset Time does not print as 0, although it is stored as
  // eight zero bytes.
  const Case cases[] = {
      {UInt8(0).String(), "0x0"},
      {UInt64(255).String(), "0xFF"},
      {Int32(-255).String(), "-0xFF"},
      {Int32(INT32_MIN).String(), "-0x80000000"},
      {Int64(INT64_MIN).String(), "-0x8000000000000000"},
      {Encoded(B({0x0A, 0xFF})).String(), "0aff"},
      {Empty().String(), "nil"},
      {Time::FromUnixMilli(1999).String(), "1999"},
      {Time::FromUnixMilli(-1).String(), "18446744073709551615"},
      {Time().String(), "18446681938112751616"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Both directions matter: a target with enough capacity is refilled in place, and one that is too
// small grows. In either case the old length must not show through, so 10 held bytes become
// exactly 3.
TEST(CodecTest, DecodingReusesStorageAndKeepsExactlyTheDecodedBytes) {
  Raw16 r(Repeat(10));
  // Kept to prove that the decode did not reallocate: the pointer must be the same after 3 bytes
  // replace 10.
  const uint8_t* before = r.value.data();
  ASSERT_FALSE(r.UnmarshalBinary(B({0, 3, 1, 2, 3})));
  EXPECT_EQ(r.value, B({1, 2, 3}));
  EXPECT_EQ(r.value.data(), before);
  Raw16 small(B({1}));
  ASSERT_FALSE(small.UnmarshalBinary(B({0, 3, 1, 2, 3})));
  EXPECT_EQ(small.value, B({1, 2, 3}));

  // Encoded has no length prefix, so decoding takes the whole input as its value. For that reason
  // it can't go through CheckRoundTrip, whose trailing byte would be taken in as well.
  for (size_t held : {10u, 1u}) {
    Encoded e(Repeat(held));
    ASSERT_FALSE(e.UnmarshalBinary(B({4, 5, 6})));
    EXPECT_EQ(e.value, B({4, 5, 6}));
    EXPECT_EQ(e.Size(), 3u);
  }
}

// Record codecs write and read their members through Borrowed and Into; a
// byte or an error text of theirs that differs from the owning codec's would
// change what is stored.
template <class Codec>
void ExpectBorrowedAndIntoMatch(const typename Codec::ValueType& v) {
  SCOPED_TRACE(::testing::Message() << "value of " << v.size() << " bytes");
  Codec owning(v);
  // The view points into v, which outlives it here; a view of a temporary would dangle.
  Borrowed<Codec> borrowed{typename Codec::ValueView(v.data(), v.size())};
  ASSERT_EQ(borrowed.Size(), owning.Size());
  Bytes want = kxerr::MustV(MarshalField(owning));
  Bytes got = kxerr::MustV(MarshalField(borrowed));
  EXPECT_EQ(got, want);
  // Cannot wrap below zero, because even an empty String8 encodes to one byte.
  Bytes shortBuf(want.size() - 1);
  EXPECT_EQ(borrowed.MarshalTo(shortBuf).err.Text(), owning.MarshalTo(shortBuf).err.Text());

  typename Codec::ValueType into{};
  Into<Codec> in(into);
  ASSERT_FALSE(in.UnmarshalBinary(want));
  EXPECT_EQ(into, v);
  EXPECT_EQ(in.Size(), want.size());
  // One byte short of complete. For an empty value this cuts into the length prefix, for longer
  // ones into the body, so both error paths are compared.
  ByteView cut = ByteView(want).first(want.size() - 1);
  Codec fresh;
  std::string wantErr(fresh.UnmarshalBinary(cut).Text());
  // Into writes to a variable owned by the caller, so a failed decode must leave that variable
  // untouched; three k's make a change visible.
  typename Codec::ValueType kept(3, 'k');
  EXPECT_EQ(Into<Codec>(kept).UnmarshalBinary(cut).Text(), wantErr);
  EXPECT_EQ(kept, typename Codec::ValueType(3, 'k'));
}

TEST(CodecTest, BorrowedAndIntoMatchTheOwningCodecs) {
  // 200 stays below the 255-byte limit of String8, so the same lengths suit all five codecs. The
  // codec must be named explicitly in each call, as it can't be deduced from its ValueType.
  for (size_t n : {0u, 1u, 200u}) {
    std::string text(n, 'x');
    ExpectBorrowedAndIntoMatch<String8>(text);
    ExpectBorrowedAndIntoMatch<String16>(text);
    ExpectBorrowedAndIntoMatch<String32>(text);
    ExpectBorrowedAndIntoMatch<Raw16>(Repeat(n));
    ExpectBorrowedAndIntoMatch<Raw32>(Repeat(n));
  }
}

// The prefix claims 4294967295 bytes while 2 follow. The length has to be compared with the
// remaining input before storage is reserved, otherwise six bytes of input could demand 4 GiB.
TEST(CodecTest, CorruptRawLengthDoesNotAllocateIt) {
  Raw32 r;
  kxerr::Error e = r.UnmarshalBinary(B({0xFF, 0xFF, 0xFF, 0xFF, 1, 2}));
  EXPECT_TRUE(kxerr::Is(e, ErrSmallBuffer));
  EXPECT_LT(r.value.capacity(), 1024u);
}

TEST(CodecTest, TimeKeepsWholeMillisecondsAndEpochReadsAsUnset) {
  using Sys = std::chrono::sys_time<std::chrono::nanoseconds>;
  // 1.999999 s is 1999 whole milliseconds, and the remaining 999 microseconds are dropped.
  Time t(Sys(1s + 999999us));
  EXPECT_EQ(t.UnixMilli(), 1999);
  auto enc = MarshalField(t);
  ASSERT_TRUE(enc.has_value());
  Time back;
  ASSERT_FALSE(back.UnmarshalBinary(*enc));
  EXPECT_EQ(back, Time::FromUnixMilli(1999));

  // Rounded down before 1970 too.
  EXPECT_EQ(Time(Sys(-1ns)).UnixMilli(), -1);

  // The epoch is a set time in memory, but its millisecond count is 0 and so it is stored as the
  // same eight zero bytes as an unset Time. The difference is lost on storing: it reads back as
  // unset.
  Time epoch(Sys(0ns));
  EXPECT_FALSE(epoch.IsUnset());
  enc = MarshalField(epoch);
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(*enc, Bytes(8, 0));
  // back still holds 1999 ms from above, so the decode must actively clear it.
  ASSERT_FALSE(back.UnmarshalBinary(*enc));
  EXPECT_TRUE(back.IsUnset());

  // Durations are cut towards zero, unlike times: -1999 us gives -1, where rounding down would
  // give -2.
  EXPECT_EQ(NewDurationMs(-1999us).Milliseconds(), -1);
  EXPECT_EQ(DurationMs(5).Duration(), 5ms);
}

TEST(CodecTest, DurationBeyondNanosecondsSaturatesAndStaysStable) {
  // The largest millisecond count whose nanoseconds fit in int64_t, 9223372036854. One more would
  // need 9223372036855000000 ns, above the maximum of 9223372036854775807, so Duration must clamp
  // before multiplying overflows.
  constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max() / 1000000;
  struct Case {
    const char* name;
    int64_t stored_ms;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"largest exact", kMaxMs, std::chrono::milliseconds(kMaxMs)},
      {"smallest exact", -kMaxMs, std::chrono::milliseconds(-kMaxMs)},
      {"just above", kMaxMs + 1, std::chrono::nanoseconds::max()},
      {"ten trillion", 10'000'000'000'000, std::chrono::nanoseconds::max()},
      {"int64 max", std::numeric_limits<int64_t>::max(), std::chrono::nanoseconds::max()},
      {"just below", -kMaxMs - 1, std::chrono::nanoseconds::min()},
      {"int64 min", std::numeric_limits<int64_t>::min(), std::chrono::nanoseconds::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DurationMs(c.stored_ms).Duration(), c.want);
    // Written back, the span is whole milliseconds within one of it, and
    // reading and writing that changes nothing more.
    const DurationMs again = NewDurationMs(DurationMs(c.stored_ms).Duration());
    // A clamped value does not return to what was stored: 9223372036855 ms clamps to the
    // nanosecond maximum, which is written back as 9223372036854 ms, 775807 ns below that maximum.
    // After this one loss the value stays fixed.
    EXPECT_LT(std::chrono::abs(again.Duration() - c.want), 1ms);
    EXPECT_EQ(NewDurationMs(again.Duration()), again);
  }
}

// The error is sticky, so callers can write many fields and check once at the end. The first error
// is the one kept, and Size stays at the end of the last field that succeeded.
TEST(FieldEncoderTest, FirstFailureStopsEveryLaterOperation) {
  Bytes buf(3);
  FieldEncoder enc(buf);
  EXPECT_EQ(enc.MarshalField(UInt16(0x0102)), 2u);
  EXPECT_EQ(enc.Size(), 2u);
  EXPECT_EQ(enc.MarshalField(UInt32(7)), 0u);
  EXPECT_TRUE(kxerr::Is(enc.Error(), ErrSmallBuffer));
  EXPECT_EQ(enc.Size(), 2u);
  // One byte is still free and this field would fit in it. It is refused all the same, because
  // writing it would leave a record with a field missing in the middle.
  EXPECT_EQ(enc.MarshalField(UInt8(9)), 0u);
  enc.PutBytes(B({1}));
  enc.Shift(1);
  EXPECT_EQ(enc.Size(), 2u);
  EXPECT_EQ(buf, B({1, 2, 0}));
  EXPECT_EQ(enc.Error().Text(), "can't serialize 'UInt32' type: a buffer is too small");
}

TEST(FieldEncoderTest, ReadsFieldByFieldAndLeavesTrailingBytes) {
  Bytes data = B({0, 3, 'A', 'B', 'C', 'D'});
  // The braces keep this a variable; with parentheses around data the line would declare a
  // function. Passing a ByteView sets the encoder up for reading.
  FieldEncoder dec(ByteView{data});
  String16 s;
  dec.UnmarshalField(s);
  ASSERT_FALSE(dec.Error());
  EXPECT_EQ(s.value, "ABC");
  // Two length bytes and three characters; the D that follows belongs to whatever is read next.
  EXPECT_EQ(dec.Size(), 5u);
  EXPECT_EQ(dec.FreeBytes().size(), 1u);
  EXPECT_EQ(dec.GetBytes(1), B({'D'}));
  // Nothing is left, so the result is empty and the error is set. An empty result alone would not
  // tell failure from a request for zero bytes.
  EXPECT_TRUE(dec.GetBytes(1).empty());
  EXPECT_TRUE(kxerr::Is(dec.Error(), ErrSmallBuffer));

  FieldEncoder dec2(ByteView{data});
  Bytes dst(2);
  dec2.GetBytesTo(dst);
  EXPECT_EQ(dst, B({0, 3}));
  // Four bytes remain and five are asked for. The request fails as a whole and the position stays
  // at 2.
  Bytes tooMany(5);
  dec2.GetBytesTo(tooMany);
  EXPECT_TRUE(kxerr::Is(dec2.Error(), ErrSmallBuffer));
  EXPECT_EQ(dec2.Size(), 2u);
}

// A run of fixed-width fields must encode, decode and fail exactly as the same
// fields one by one through MarshalField and UnmarshalField: the records that
// use runs keep their stored bytes and error texts.
TEST(FieldEncoderTest, RunsOfFixedFieldsMatchFieldByField) {
  const uint16_t u16 = 0x0102;
  const int64_t i64 = -2;
  const UInt32 u32(0x03040506);
  const Time t = Time::FromUnixMilli(1999);
  const DurationMs d(-3);
  Bytes want;
  {
    Bytes buf(2 + 8 + 4 + 8 + 8);
    FieldEncoder enc(buf);
    enc.MarshalField(UInt16(u16));
    enc.MarshalField(Int64(i64));
    enc.MarshalField(u32);
    enc.MarshalField(t);
    enc.MarshalField(d);
    ASSERT_FALSE(enc.Error());
    want = buf;
  }
  // Tries every cut from 0 to 30 bytes, so each field in turn is the first that does not fit. With
  // room for 12, the first two fields take 10, UInt32 finds 2 bytes where it needs 4, and both
  // encoders must stop at size 10 with an error naming UInt32.
  for (size_t room = 0; room <= want.size(); ++room) {
    SCOPED_TRACE(room);
    // Exactly the room, on the heap, so that the sanitizer sees a write or a
    // read past it.
    Bytes one(room, 0xAB), run(room, 0xAB);
    FieldEncoder byField(one), byRun(run);
    byField.MarshalField(UInt16(u16));
    byField.MarshalField(Int64(i64));
    byField.MarshalField(u32);
    byField.MarshalField(t);
    byField.MarshalField(d);
    // A run accepts plain integers beside codec objects; a uint16_t must give the same bytes and
    // the same error text as UInt16.
    byRun.MarshalFields(u16, i64, u32, t, d);
    EXPECT_EQ(run, one);
    EXPECT_EQ(byRun.Size(), byField.Size());
    EXPECT_EQ(byRun.Error().Text(), byField.Error().Text());

    Bytes in(want.begin(), want.begin() + static_cast<ptrdiff_t>(room));
    FieldEncoder dec(ByteView{in});
    // Fields that are not reached keep their starting values and are still compared below, so
    // these must start equal to the default-constructed reference codecs.
    uint16_t gotU16 = 0;
    int64_t gotI64 = 0;
    UInt32 gotU32;
    Time gotT;
    DurationMs gotD;
    dec.UnmarshalFields(gotU16, gotI64, gotU32, gotT, gotD);
    FieldEncoder ref(ByteView{in});
    UInt16 refU16;
    Int64 refI64;
    UInt32 refU32;
    Time refT;
    DurationMs refD;
    ref.UnmarshalField(refU16);
    ref.UnmarshalField(refI64);
    ref.UnmarshalField(refU32);
    ref.UnmarshalField(refT);
    ref.UnmarshalField(refD);
    EXPECT_EQ(dec.Size(), ref.Size());
    EXPECT_EQ(dec.Error().Text(), ref.Error().Text());
    // The fields before the first that does not fit are read; the rest stay.
    EXPECT_EQ(gotU16, refU16.value);
    EXPECT_EQ(gotI64, refI64.value);
    EXPECT_TRUE(gotU32 == refU32);
    EXPECT_TRUE(gotT == refT);
    EXPECT_TRUE(gotD == refD);
  }
  // A run after a failure does nothing.
  Bytes buf(1);
  // The 2-byte field fails in this 1-byte buffer. The later uint8_t would fit, which shows that it
  // is the earlier error that stops it.
  FieldEncoder enc(buf);
  enc.MarshalFields(u16);
  kxerr::Error first = enc.Error();
  enc.MarshalFields(uint8_t{1});
  EXPECT_EQ(enc.Error(), first);
  EXPECT_EQ(enc.Size(), 0u);
}

// Texts of every length up to past the short-copy sizes come back whole.
TEST(CodecTest, TextsOfEveryShortLengthRoundTrip) {
  // Starts longer than the first decoded text and is reused throughout, so the pass with n = 0
  // must shorten it to empty and later passes must lengthen it by one each time.
  std::string decoded = "a longer text that is decoded over";
  for (size_t n = 0; n <= 40; ++n) {
    SCOPED_TRACE(n);
    std::string text;
    // Varying letters reveal a copy that shifts, repeats or drops bytes, which a run of one letter
    // could hide.
    for (size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('a' + i % 26));
    Bytes buf(String16::SizeOf(text));
    ASSERT_FALSE(String16::MarshalValue(text, buf).err);
    // With n at most 40, the high length byte is 0 and the low one is n itself.
    Bytes want = B({0, static_cast<int>(n)});
    want.insert(want.end(), text.begin(), text.end());
    EXPECT_EQ(buf, want);
    ASSERT_FALSE(String16::UnmarshalValue(decoded, buf));
    EXPECT_EQ(decoded, text);
    String8 s8;
    Bytes b8(String8::SizeOf(text));
    ASSERT_FALSE(String8::MarshalValue(text, b8).err);
    ASSERT_FALSE(s8.UnmarshalBinary(b8));
    EXPECT_EQ(s8.value, text);
  }
}

// The Must forms throw instead of leaving the error to be looked up later. Both buffers hold one
// byte, too few for the 2-byte write and the 4-byte read.
TEST(FieldEncoderTest, MustVariantsRaiseThePendingError) {
  Bytes buf(1);
  FieldEncoder enc(buf);
  EXPECT_THROW(enc.MustMarshalField(UInt16(1)), kxerr::Fault);
  Bytes data(1);
  FieldEncoder dec(ByteView{data});
  UInt32 v;
  EXPECT_THROW(dec.MustUnmarshalField(v), kxerr::Fault);
}

// Empty succeeds without consuming input: bytes present in the buffer are neither an error when
// decoding nor altered when encoding.
TEST(CodecTest, EmptyTouchesNothing) {
  Bytes buf = B({1, 2});
  MarshalResult r = Empty().MarshalTo(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(buf, B({1, 2}));
  Empty e;
  EXPECT_FALSE(e.UnmarshalBinary(buf));
  EXPECT_EQ(e.Size(), 0u);
}

}  // namespace
}  // namespace orvane::db
