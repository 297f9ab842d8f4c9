/*
 * Fixes the stored bytes of the type, name and reference counter indexes, and checks the
 * properties that scans depend on: a prefix matches just the intended keys, and byte order follows
 * identifier order. Keys are encoded to byte vectors, compared with literals and decoded again.
 * Damaged or foreign keys must fail with the expected error.
 */
#include "platform/model/indexes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include "platform/model/test_support.h"

namespace orvane::model {
namespace {

using testing::Bytes;
using testing::Encode;

// The size test must come first, because std::equal reads as many bytes of the key as the prefix
// has and would run past the end of a shorter key.
bool HasPrefix(const Bytes& key, const Bytes& prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

TEST(TypeIndexTest, KeyBytesPrefixesAndText) {
  ResourceTypeIndex idx = NewResourceTypeIndex(ResourceType("abc", "1"), ResourceID(5));
  Bytes key = Encode(idx);
  // Table 0x2401, then length and name, length and version, and the identifier: 2 + 4 + 2 + 8 = 16
  // bytes.
  EXPECT_EQ(key, (Bytes{0x24, 0x01, 3, 'a', 'b', 'c', 1, '1', 0, 0, 0, 0, 0, 0, 0, 5}));
  EXPECT_EQ(idx.Size(), 16u);
  EXPECT_EQ(idx.String(), "ResourceTypeIndex|Type(abc:1),ID(NG:0x5)");

  Bytes namePrefix = Encode(idx.ResourceTypeNamePrefix());
  EXPECT_EQ(namePrefix, (Bytes{0x24, 0x01, 3, 'a', 'b', 'c'}));
  EXPECT_TRUE(HasPrefix(key, Encode(idx.ResourceTypePrefix())));
  EXPECT_TRUE(HasPrefix(key, namePrefix));
  // "abcd" begins with length byte 4 where the prefix has 3, so the two already differ at the
  // third byte.
  Bytes longer = Encode(NewResourceTypeIndex(ResourceType("abcd", "1"), ResourceID(5)));
  EXPECT_FALSE(HasPrefix(longer, namePrefix));

  ResourceTypeIndex back;
  ASSERT_FALSE(back.UnmarshalBinary(key));
  EXPECT_EQ(back.ResourceType(), idx.ResourceType());
  EXPECT_EQ(back.ResourceID(), idx.ResourceID());
}

// Byte vectors compare lexicographically, so the big-endian form matters: 0x100 has its 1 in the
// last byte but one, ahead of the 2 in the last byte of the smaller identifier. The root flag
// raises the first identifier byte to 0x80.
TEST(TypeIndexTest, EntriesOfOneTypeSortByIdentifierWithRootsLast) {
  ResourceType t("t", "1");
  Bytes small = Encode(NewResourceTypeIndex(t, ResourceID(2)));
  Bytes big = Encode(NewResourceTypeIndex(t, ResourceID(0x100)));
  Bytes root = Encode(NewResourceTypeIndex(t, ResourceID(ResourceIDRootMask | 1)));
  EXPECT_LT(small, big);
  EXPECT_LT(big, root);
}

TEST(TypeIndexTest, Failures) {
  ResourceTypeIndex longName(ResourceType(std::string(256, 'n'), "1"), ResourceID(1));
  // Large enough for 2 + 259 + 8 bytes, so the name's length is what fails.
  Bytes buf(400);
  db::MarshalResult r = longName.MarshalTo(buf);
  EXPECT_TRUE(kxerr::Is(r.err, db::ErrStringTooLong));
  EXPECT_EQ(r.err.Text(),
            "can't serialize 'ResourceTypeIndex' type: can't serialize 'ResourceType' type: "
            "resource type name can't be longer than '255': string is too long");

  ResourceTypeIndex idx(ResourceType("abc", "1"), ResourceID(5));
  // One byte less than the 16 needed. The size is tested before anything is written, so the filler
  // must survive.
  Bytes short15(15, 0xEE);
  r = idx.MarshalTo(short15);
  EXPECT_EQ(r.err.Text(), "can't serialize 'ResourceTypeIndex' type: a buffer is too small");
  EXPECT_EQ(short15, Bytes(15, 0xEE));

  ResourceTypeIndex back;
  Bytes truncated = Encode(idx);
  // Table and type still decode; seven bytes are left for the identifier, hence the UInt64 error.
  truncated.pop_back();
  EXPECT_EQ(back.UnmarshalBinary(truncated).Text(),
            "can't deserialize 'ResourceTypeIndex' type: can't deserialize 'UInt64' type: a buffer is too small");
  Bytes other = Encode(idx);
  // Turns the table number into 0x2301 and leaves the rest valid, so the table check alone causes
  // the failure.
  other[0] = 0x23;
  EXPECT_EQ(back.UnmarshalBinary(other).Text(),
            "can't deserialize 'ResourceTypeIndex' type: wrong table '0x2301', expected '0x2401'");
}

TEST(RefCounterTest, KeysPrefixesAndTexts) {
  // The arguments are source 7 and target 9. The key stores 9 first, while the text keeps the
  // direction of the reference.
  ResourceRefCounterByResource pair(ResourceID(7), ResourceID(9));
  Bytes key = Encode(pair);
  EXPECT_EQ(key, (Bytes{0x03, 0x01, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 7}));
  EXPECT_EQ(pair.String(), "ResourceRefCounterByResource|NG:0x7->NG:0x9");

  ResourceRefCounterByResourcePrefix prefix = ResourceID(9).RefCounterPrefix();
  EXPECT_EQ(Encode(prefix), (Bytes{0x03, 0x01, 0, 0, 0, 0, 0, 0, 0, 9}));
  EXPECT_TRUE(HasPrefix(key, Encode(prefix)));
  EXPECT_EQ(prefix.String(), "ResourceRefCounterByResourcePrefix|Target:NG:0x9");

  ResourceRefCounterByResource back;
  ASSERT_FALSE(back.UnmarshalBinary(key));
  EXPECT_EQ(back.Source, ResourceID(7));
  EXPECT_EQ(back.Target, ResourceID(9));

  ResourceRefCounter total = ResourceID(9).RefCounter();
  Bytes totalKey = Encode(total);
  EXPECT_EQ(totalKey, (Bytes{0x04, 0x01, 0, 0, 0, 0, 0, 0, 0, 9}));
  EXPECT_EQ(total.String(), "ResourceRefCounter|NG:0x9");
  // This key is also too short for a pair, yet the wrong table is reported because it is checked
  // first.
  EXPECT_EQ(back.UnmarshalBinary(totalKey).Text(),
            "can't deserialize 'ResourceRefCounterByResource' type: wrong table '0x401', expected '0x301'");
  ResourceRefCounter t;
  ASSERT_FALSE(t.UnmarshalBinary(totalKey));
  EXPECT_EQ(t.ResourceId(), ResourceID(9));
}

TEST(NameIndexTest, NamesAndTheirRecords) {
  ResourceName name("db");
  EXPECT_EQ(Encode(name.Key()), (Bytes{0x22, 0x01, 0, 2, 'd', 'b'}));
  ResourceIndex<ResourceName> byName = NewResourceIndex(name, TableResourceNameToID, ResourceID(3));
  EXPECT_EQ(Encode(byName.Value()), (Bytes{0, 0, 0, 0, 0, 0, 0, 3}));
  // The value holds the identifier and not the name, so the reader supplies the key. Starting from
  // an unset identifier shows that the 3 comes from the decoded bytes.
  ResourceIndex<ResourceName> read(name, TableResourceNameToID, ResourceID());
  ASSERT_FALSE(read.UnmarshalValue(Encode(byName.Value())));
  EXPECT_EQ(read.ResourceID(), ResourceID(3));
  EXPECT_EQ(read.UnmarshalValue(Bytes{1}).Text(), "can't deserialize 'UInt64' type: a buffer is too small");

  ResourceIDToNames names{{ResourceName("a"), ResourceName("bc")}, ResourceID(3)};
  EXPECT_EQ(Encode(names.Key()), (Bytes{0x23, 0x01, 0, 0, 0, 0, 0, 0, 0, 3}));
  Bytes v = Encode(names.Value());
  // A two-byte count, then each name behind its own two-byte length: 2 + 3 + 4 = 9 bytes.
  EXPECT_EQ(v, (Bytes{0, 2, 0, 1, 'a', 0, 2, 'b', 'c'}));
  ResourceIDToNames back{{}, ResourceID(3)};
  ASSERT_FALSE(back.UnmarshalValue(v));
  EXPECT_EQ(back.Names, names.Names);
  // The record still holds two names here, so a count of 0 must replace them and not merely add
  // nothing.
  ASSERT_FALSE(back.UnmarshalValue(Bytes{0, 0}));
  EXPECT_TRUE(back.Names.empty());
  // The count promises three names and the data ends after the first.
  EXPECT_TRUE(kxerr::Is(back.UnmarshalValue(Bytes{0, 3, 0, 1, 'a'}), db::ErrSmallBuffer));

  ResourceName tooLong(std::string(65536, 'n'));
  EXPECT_EQ(tooLong.Size(), 0u);
  EXPECT_TRUE(kxerr::Is(tooLong.Validate(), db::ErrStringTooLong));
}

}  // namespace
}  // namespace orvane::model
