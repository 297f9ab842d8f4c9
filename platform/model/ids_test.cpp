/*
 * Pins the exact bytes, texts and error messages of the identifier types: resources, fields,
 * resource types, references and subscriptions, plus the table check in front of a stored key.
 * Where a binary form is tested, a value is encoded, compared with literal bytes and usually
 * decoded again. Many error texts are compared whole, so rewording a message or changing the order
 * of two checks breaks a test. The tests share no state and can run in any order.
 */
#include "platform/model/ids.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/db/table_key.h"
#include "platform/model/tables.h"
#include "platform/model/test_support.h"

namespace orvane::model {
namespace {

using testing::Bytes;
using testing::Encode;

// The two letters come from the top two bits: R or N for the root flag, then L or G for the local
// flag. The other 62 bits follow in upper-case hex without leading zeros, so root plus 31 gives
// "RG:0x1F".
TEST(ResourceIDTest, TextForms) {
  struct Case {
    uint64_t id;
    std::string text;
  };
  const Case cases[] = {
      {0, "NotSet"},
      {ResourceIDRootMask | 31, "RG:0x1F"},
      {ResourceIDLocalMask | 5, "NL:0x5"},
      {ResourceIDRootMask, "RG:0x0"},
      {ResourceIDRootMask | ResourceIDLocalMask | 0xABC, "RL:0xABC"},
      {ResourceIDNumberMask, "NG:0x3FFFFFFFFFFFFFFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ResourceID id(c.id);
    EXPECT_EQ(id.String(), c.text);
    EXPECT_EQ(id.MarshalCLI(), c.text);
    // Zero prints as "NotSet", which the parser refuses, so it is left out of the round trip.
    if (c.id != 0) {
      auto back = ParseResourceID(id.String());
      ASSERT_TRUE(back.has_value()) << back.error().Text();
      EXPECT_EQ(*back, id);
    }
  }
}

// The cases separate the stages of parsing. "NG:0" is too short and "NG:1x1F" lacks the "0x", so
// both have a wrong format, while "NG:0x" has the right shape and fails on its empty digits. In
// "ng:0x1f" both letters are wrong and the root letter is the one reported.
TEST(ResourceIDTest, ParseKeepsItsQuirksAndNamesEveryFailure) {
  const std::string prefix = "failed to parse resource ID from string representation: ";
  const std::string format = prefix + "resource ID string has wrong format. XX:0xNN is expected";
  struct Case {
    std::string text;
    uint64_t want;    // when err is empty
    std::string err;  // the whole error text
  };
  const Case cases[] = {
      {"", 0, format},
      {"NG", 0, format},
      {"NG:0", 0, format},
      {"NG:1x1F", 0, format},
      {"NG:0x", 0, prefix + "parsing \"\": invalid syntax"},
      {"NG:0x1G", 0, prefix + "parsing \"1G\": invalid syntax"},
      {"NG:0x-1", 0, prefix + "parsing \"-1\": invalid syntax"},
      {"NG:0x0x1", 0, prefix + "parsing \"0x1\": invalid syntax"},
      {"NG:0x10000000000000000", 0, prefix + "parsing \"10000000000000000\": value out of range"},
      {"ng:0x1f", 0,
       prefix + "unknown root status in resource ID: '[RN]X:0xNN' does not match \"ng:0x1f\""},
      {"Ng:0x1f", 0,
       prefix + "unknown local status in resource ID: 'X[GL]:0xNN' does not match \"Ng:0x1f\""},
      // The third byte is not examined; digits take either case.
      {"NGx0x1F", 31, ""},
      {"NG:0x1f", 31, ""},
      {"RL:0x1", ResourceIDRootMask | ResourceIDLocalMask | 1, ""},
      // Flag bits of the number itself are kept: N and G never clear them.
      {"NG:0xC000000000000001", ResourceIDRootMask | ResourceIDLocalMask | 1, ""},
      {"NG:0xFFFFFFFFFFFFFFFF", ~uint64_t{0}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseResourceID(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->Uint64(), c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
  EXPECT_FALSE(ParseResourceID(ResourceID().String()).has_value());
}

// The limit is inclusive: ResourceIDNumberMask, 62 one bits, is accepted. The next number would
// occupy bit 62, the local flag, and throws instead.
TEST(ResourceIDTest, NewResourceIdSetsRootAndRefusesOversizedNumbers) {
  EXPECT_EQ(NewResourceId(true, 31).Uint64(), ResourceIDRootMask | 31);
  EXPECT_EQ(NewResourceId(false, ResourceIDNumberMask).Uint64(), ResourceIDNumberMask);
  // Catching by hand gives access to the fault's text, and FAIL keeps a call that returns normally
  // from passing unnoticed.
  try {
    (void)NewResourceId(false, ResourceIDNumberMask + 1);
    FAIL() << "no fault";
  } catch (const kxerr::Fault& f) {
    EXPECT_EQ(f.error().Text(), "id 4611686018427387904 should be less than 4611686018427387903");
  }
}

// With the highest byte first, the flags land in the first byte, where root shows as 0x80.
// Comparing encoded identifiers byte by byte therefore gives the order of the unsigned numbers.
TEST(ResourceIDTest, BinaryFormIsBigEndianWithFlags) {
  ResourceID id(ResourceIDRootMask | 0x0102);
  EXPECT_EQ(Encode(id), (Bytes{0x80, 0, 0, 0, 0, 0, 0x01, 0x02}));
  // The explicit length is needed because the literal contains zero bytes; without it the string
  // would end after "\x80".
  EXPECT_EQ(id.AsImmutableKey().Bytes(), std::string("\x80\0\0\0\0\0\x01\x02", 8));

  ResourceID back;
  // The decoder takes the first eight bytes and ignores the trailing 0xEE, so surplus input is no
  // error.
  Bytes nine = {0, 0, 0, 0, 0, 0, 0, 7, 0xEE};
  ASSERT_FALSE(back.UnmarshalBinary(nine));
  EXPECT_EQ(back, ResourceID(7));

  // One byte short. The text names the UInt64 codec, with no context of the identifier added, and
  // the sentinel can still be found with kxerr::Is.
  Bytes seven(7);
  kxerr::Error err = back.UnmarshalBinary(seven);
  EXPECT_EQ(err.Text(), "can't deserialize 'UInt64' type: a buffer is too small");
  EXPECT_TRUE(kxerr::Is(err, db::ErrSmallBuffer));
}

// A field is eight bytes of resource, a two-byte big-endian length and the name: 8 + 2 + 6 = 16
// for "inputs".
TEST(FieldIDTest, BinaryAndTextForms) {
  FieldID f = ResourceID(ResourceIDRootMask | 31).Field("inputs");
  EXPECT_EQ(f.String(), "RG:0x1F/inputs");
  EXPECT_EQ(f.Size(), 16u);
  Bytes want = {0x80, 0, 0, 0, 0, 0, 0, 0x1F, 0, 6, 'i', 'n', 'p', 'u', 't', 's'};
  EXPECT_EQ(Encode(f), want);
  EXPECT_EQ(f.AsImmutableKey().Bytes(), std::string(want.begin(), want.end()));

  // Decoding through a field encoder consumes exactly the field and keeps the
  // rest for the next one.
  Bytes two = want;
  two.insert(two.end(), want.begin(), want.end());
  db::FieldEncoder dec{db::ByteView(two)};
  FieldID a = UnmarshalFieldID(dec);
  FieldID b = UnmarshalFieldID(dec);
  ASSERT_FALSE(dec.Error());
  // After both reads the decoder's size is 32, so neither read took too few or too many bytes.
  EXPECT_EQ(dec.Size(), two.size());
  EXPECT_EQ(a, f);
  EXPECT_EQ(b, f);

  FieldID empty;
  EXPECT_TRUE(empty.IsEmpty());
  // Either half alone makes a field identifier set: an empty name with resource 1, or the name "x"
  // with a zero resource.
  EXPECT_TRUE(FieldID("", ResourceID(1)).IsSet());
  EXPECT_TRUE(FieldID("x", ResourceID()).IsSet());
}

// The two-byte length limits a name to 65535 bytes, which encodes to 8 + 2 + 65535 = 65545.
TEST(FieldIDTest, NameLengthLimitAndErrors) {
  FieldID max(std::string(65535, 'n'), ResourceID(1));
  EXPECT_FALSE(max.Validate());
  EXPECT_EQ(Encode(max).size(), 65545u);

  FieldID over(std::string(65536, 'n'), ResourceID(1));
  // A name that is too long counts as 0, leaving the eight resource bytes. Size alone therefore
  // does not show that a field can be stored; Validate does.
  EXPECT_EQ(over.Size(), 8u);
  EXPECT_EQ(over.Validate().Text(), "wrong Field ID: field name must be shorter than '65535' bytes");
  // The buffer could hold 8 + 2 + 65536 bytes, so the failure comes from the name limit and not
  // from lack of room.
  Bytes buf(70000, 0xAA);
  db::MarshalResult r = over.MarshalTo(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.Text(),
            "can't serialize 'FieldID' type: wrong Field ID: field name must be shorter than '65535' bytes");
  // The filler is intact because the name is checked before the resource bytes are written.
  EXPECT_EQ(buf[0], 0xAA);
  EXPECT_THROW((void)over.AsImmutableKey(), kxerr::Fault);

  FieldID f("abc", ResourceID(1));
  // The resource takes 8 of the 12 bytes, and "abc" needs 2 + 3 = 5 where 4 remain. The failure
  // thus arises in String16 and carries both contexts.
  Bytes small(12);
  r = f.MarshalTo(small);
  EXPECT_TRUE(kxerr::Is(r.err, db::ErrSmallBuffer));
  EXPECT_EQ(r.err.Text(), "can't serialize 'FieldID' type: can't serialize 'String16' type: a buffer is too small");

  FieldID back;
  // The length announces five bytes of name and one follows.
  Bytes truncated = {0, 0, 0, 0, 0, 0, 0, 1, 0, 5, 'a'};
  EXPECT_EQ(back.UnmarshalBinary(truncated).Text(),
            "can't deserialize 'FieldID' type: can't deserialize 'String16' type: a buffer is too small");
  EXPECT_EQ(back.UnmarshalBinary(Bytes{1, 2}).Text(),
            "can't deserialize 'FieldID' type: can't deserialize 'UInt64' type: a buffer is too small");
}

TEST(FieldIDTest, CompareOrdersByResourceThenName) {
  FieldID b1("b", ResourceID(1));
  FieldID a2("a", ResourceID(2));
  FieldID a1("a", ResourceID(1));
  FieldID root("a", ResourceID(ResourceIDRootMask));
  // The resource decides first: by name alone, "b" would sort after "a".
  EXPECT_EQ(b1.Compare(a2), -1);
  EXPECT_EQ(a2.Compare(b1), 1);
  EXPECT_EQ(a1.Compare(b1), -1);
  EXPECT_EQ(a1.Compare(FieldID("a", ResourceID(1))), 0);
  // Unsigned: a root (bit 63) sorts after every other resource.
  EXPECT_EQ(a2.Compare(root), -1);
}

// A type is stored as name then version, each behind a one-byte length, which is why either part
// may have at most 255 bytes.
TEST(ResourceTypeTest, FormsAndLimits) {
  ResourceType t("abc", "1");
  EXPECT_EQ(t.String(), "abc:1");
  EXPECT_EQ(ResourceType().String(), ":");
  EXPECT_EQ(Encode(t), (Bytes{3, 'a', 'b', 'c', 1, '1'}));
  EXPECT_TRUE(ResourceType("x", "*").AcceptsAnyVersion());
  EXPECT_FALSE(ResourceType("x", "**").AcceptsAnyVersion());

  EXPECT_FALSE(ResourceType(std::string(255, 'n'), "1").Validate());
  struct Case {
    const char* name;
    ResourceType t;
    std::string err;
  };
  const Case cases[] = {
      {"long name", ResourceType(std::string(256, 'n'), "1"),
       "resource type name can't be longer than '255': string is too long"},
      {"long version", ResourceType("n", std::string(256, 'v')),
       "resource type version can't be longer than '255': string is too long"},
      {"both: the name is checked first", ResourceType(std::string(256, 'n'), std::string(256, 'v')),
       "resource type name can't be longer than '255': string is too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kxerr::Error err = c.t.Validate();
    EXPECT_EQ(err.Text(), c.err);
    EXPECT_TRUE(kxerr::Is(err, db::ErrStringTooLong));
    // Two parts of 256 bytes with their length bytes would take 514, so the buffer is large enough
    // and validation alone causes the failure.
    Bytes buf(600);
    db::MarshalResult r = c.t.MarshalTo(buf);
    EXPECT_EQ(r.err.Text(), "can't serialize 'ResourceType' type: " + c.err);
    EXPECT_EQ(r.n, 0u);
    // CopyTo throws where MarshalTo returns an error.
    EXPECT_THROW((void)c.t.CopyTo(buf), kxerr::Fault);
  }

  ResourceType back;
  // The 0xFF after the version is ignored, and the decoded value reports the six bytes it
  // occupies.
  ASSERT_FALSE(back.UnmarshalBinary(Bytes{3, 'a', 'b', 'c', 1, '1', 0xFF}));
  EXPECT_EQ(back, t);
  EXPECT_EQ(back.Size(), 6u);
  EXPECT_EQ(back.UnmarshalBinary(Bytes{3, 'a', 'b', 'c'}).Text(),
            "can't deserialize 'ResourceType' type: can't deserialize 'String8' type: "
            "size of \"\" is less then expected: a buffer is too small");
}

// The two halves are independent: a reference with both counts as a field and as a resource
// reference at once, and its text joins them with "|".
TEST(ReferenceTest, TextForms) {
  FieldID f("out", ResourceID(5));
  struct Case {
    const char* name;
    Reference ref;
    std::string text;
    bool field, resource;
  };
  const Case cases[] = {
      {"empty", Reference(), "", false, false},
      {"field", NewFieldReference(f), "NG:0x5/out", true, false},
      {"resource", ResourceID(7).Reference(), "NG:0x7", false, true},
      {"both", Reference(f, ResourceID(7)), "NG:0x5/out|NG:0x7", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ref.String(), c.text);
    EXPECT_EQ(c.ref.IsFieldRef(), c.field);
    EXPECT_EQ(c.ref.IsResourceRef(), c.resource);
    EXPECT_EQ(c.ref.IsEmpty(), !c.field && !c.resource);
  }
  EXPECT_EQ(f.Reference(), NewFieldReference(f));
  // A reference to a field of resource 5 differs from a reference to resource 5 itself.
  EXPECT_FALSE(f.Reference() == ResourceID(5).Reference());
}

TEST(SubscriptionIDTest, FormsFollowTheResource) {
  SubscriptionID s(ResourceIDRootMask | 2);
  EXPECT_EQ(s.String(), "RG:0x2");
  EXPECT_EQ(s.ResourceID(), ResourceID(ResourceIDRootMask | 2));
  EXPECT_EQ(Encode(s), (Bytes{0x80, 0, 0, 0, 0, 0, 0, 2}));
}

TEST(StoredKeyTest, WrongTableIsRefusedBeforeTheKeyIsRead) {
  // A resource-state key of table 0x0101 read back with the wrong table.
  Bytes key = {0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 9};
  bool called = false;
  // The table number is compared before the callback runs, so the bytes of a key from another
  // table never reach a decoder that would misread them.
  kxerr::Error err = db::UnmarshalTableKey(key, TableResourceState, [&](db::ByteView) {
    called = true;
    return kxerr::Error();
  });
  EXPECT_EQ(err.Text(), "wrong table '0x201', expected '0x101'");
  EXPECT_FALSE(called);
  EXPECT_EQ(db::TableKey(TableResourceState, ResourceID(0x1F)).String(), "TableKey|T:0x101,K:NG:0x1F");
}

}  // namespace
}  // namespace orvane::model
