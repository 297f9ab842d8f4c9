/*
 * Pins the byte layout and text of table keys, then the way they are read back. The encoding tests
 * build a TableKey over different key types and compare exact bytes, including what is left in the
 * buffer when the key fails. The decoding test passes a recording callback to UnmarshalTableKey to
 * see whether the key part is reached and with which bytes.
 */
#include "platform/db/table_key.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "platform/db/test_bytes.h"
#include "util/kxhash/kxhash.h"

namespace orvane::db {
namespace {

using testing::B;

TEST(TableKeyTest, EncodesTableThenKey) {
  TableKey k(Table(0x0101), UInt64(0x1F));
  EXPECT_EQ(k.Size(), 10u);
  EXPECT_EQ(k.String(), "TableKey|T:0x101,K:0x1F");
  auto enc = MarshalField(k);
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(*enc, B({1, 1, 0, 0, 0, 0, 0, 0, 0, 0x1F}));

  // One byte short of the 10 needed. The table number alone would fit, so the untouched 0xAB fill
  // shows that the size check comes before any write.
  Bytes nine(9, 0xAB);
  MarshalResult r = k.MarshalTo(nine);
  EXPECT_EQ(r.err, ErrSmallBuffer) << "the short-buffer error is bare";
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(nine, Bytes(9, 0xAB));
}

TEST(TableKeyTest, WildcardKeyIsTheWholeTablePrefix) {
  TableKey k(Table(0x0501), WildcardKey());
  EXPECT_EQ(k.Size(), 2u);
  EXPECT_EQ(k.String(), "TableKey|T:0x501,K:*");
  auto enc = MarshalField(k);
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(*enc, B({5, 1}));
}

TEST(TableKeyTest, KeyFailureKeepsTableBytesAndReturnsKeyError) {
  // 65536 is one more than a 16-bit length can express. Such a key reports size 0, so the total of
  // 2 passes the check against 4 bytes and the failure comes only after the table number is
  // written.
  TableKey k(Table(0x0102), String16(std::string(65536, 'x')));
  EXPECT_EQ(k.Size(), 2u);
  Bytes buf(4);
  MarshalResult r = k.MarshalTo(buf);
  EXPECT_EQ(r.n, 2u);
  EXPECT_TRUE(kxerr::Is(r.err, ErrStringTooLong));
  EXPECT_EQ(r.err.Text(), "can't serialize 'String16' type: string is too long");
  EXPECT_EQ(buf, B({1, 2, 0, 0}));
}

TEST(TableKeyTest, TextComponentInPrefixMatchesOnlyThatText) {
  // If the text were stored bare, the key for "ab" would be a prefix of the key for "abc", and a
  // scan by prefix would return both.
  auto ab = MarshalField(TableKey(Table(7), String8("ab")));
  auto abc = MarshalField(TableKey(Table(7), String8("abc")));
  ASSERT_TRUE(ab && abc);
  EXPECT_FALSE(std::equal(ab->begin(), ab->end(), abc->begin()));
}

TEST(TableKeyTest, RunTimeKeyThroughKeyRef) {
  UInt8 inner(3);
  const Key& any = inner;
  TableKey<KeyRef> k(Table(1), KeyRef(any));
  auto enc = MarshalField(k);
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(*enc, B({0, 1, 3}));
  EXPECT_EQ(k.String(), "TableKey|T:0x1,K:0x3");
}

TEST(TableKeyTest, DecodingChecksTheTable) {
  struct Case {
    const char* name;
    Bytes data;
    std::string want_err;
    bool key_called;
    Bytes key_bytes;
  };
  const Case cases[] = {
      {"wrong table", B({0x11, 0x01, 5}), "wrong table '0x1101', expected '0x101'", false, {}},
      {"one byte", B({1}), "can't deserialize 'UInt16' type: a buffer is too small", false, {}},
      {"key gets every byte after the table", B({1, 1, 9, 8, 7}), "", true, B({9, 8, 7})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept apart from got, which would also stay empty if the callback ran with no bytes left.
    bool called = false;
    Bytes got;
    kxerr::Error e = UnmarshalTableKey(c.data, Table(0x0101), [&](ByteView rest) {
      called = true;
      got.assign(rest.begin(), rest.end());
      return kxerr::Error();
    });
    EXPECT_EQ(e.Text(), c.want_err);
    EXPECT_EQ(called, c.key_called);
    EXPECT_EQ(got, c.key_bytes);
  }
  FieldEncoder dec = NewTableKeyDecoder(B({0x11, 0x01}), Table(0x0101));
  EXPECT_FALSE(kxerr::Is(dec.Error(), ErrSmallBuffer)) << "the wrong-table error has no cause";
}

}  // namespace
}  // namespace orvane::db

namespace orvane::db {
namespace {

TEST(TableKeyTest, HashValueKeyPart) {
  std::array<uint8_t, 16> raw{};
  // Bytes 1 to 16 make positions visible: after the 2 table bytes, the last hash byte, 16, lands
  // at index 17.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i + 1);
  TableKey k(Table(0x0201), kxhash::Hash128Value(raw));
  EXPECT_EQ(k.Size(), 18u);
  auto enc = MarshalField(k);
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ((*enc)[0], 2);
  EXPECT_EQ((*enc)[17], 16);
  EXPECT_EQ(k.String(), "TableKey|T:0x201,K:0102030405060708090a0b0c0d0e0f10");
}

TEST(TableKeyDeathTest, ShortBufferForHashValueStopsTheProcess) {
  // One byte less than the hash needs. The encoder is used directly here, without TableKey's size
  // check in front.
  Bytes buf(15);
  FieldEncoder enc(buf);
  // A fault that nothing catches ends the process with its text.
  auto uncaught = [&] {
    // EXPECT_DEATH matches what the dying process wrote to stderr, so the text is printed before
    // the abort.
    try {
      enc.MarshalField(kxhash::Hash128Value());
    } catch (const kxerr::Fault& f) {
      std::fprintf(stderr, "%s\n", f.what());
      std::abort();
    }
  };
  EXPECT_DEATH(uncaught(), "can't serialize 'Hash128Value' type: small buffer");
}

}  // namespace
}  // namespace orvane::db
