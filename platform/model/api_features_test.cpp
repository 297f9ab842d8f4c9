/*
 * Pins the stored bytes, the log texts and the error texts of API feature records, field schemas
 * and resource schemas. The tests encode a value, compare it with bytes written out by hand,
 * decode it again and compare the fields. They then feed in wrong, short or oversized data and
 * check both the kind of error and its wording. Since these bytes are a storage format, a changed
 * expectation here means that records already written would be read differently.
 */
#include "platform/model/api_features.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include "platform/model/test_support.h"

namespace orvane::model {
namespace {

using testing::Bytes;
using testing::Encode;

// Builds a schema for tests that need a valid one. A refused schema is reported with its error
// text, and an empty schema is returned so that the calling test goes on instead of reading a
// missing value.
FieldSchema Schema(FieldType t, std::string name) {
  auto f = NewFieldSchema(t, std::move(name));
  EXPECT_TRUE(f.has_value()) << f.error().Text();
  return f ? *f : FieldSchema();
}

TEST(APIFeatureTest, StoredKeyValueAndText) {
  ResourceAPIFeature feature{"upload", ResourceType("blob", "1"), "e", ControllerType("c")};
  ResourceAPIFeatureKey key = feature.Key();
  Bytes k = Encode(key);
  // The table number 0x7301 comes first, then the two parts of the resource type, which have
  // one-byte lengths (4 and 1). The feature name follows with a two-byte length, high byte first,
  // so "upload" begins with 0x00 0x06.
  EXPECT_EQ(k, (Bytes{0x73, 0x01, 0x04, 'b', 'l', 'o', 'b', 0x01, '1', 0x00, 0x06, 'u', 'p', 'l', 'o', 'a', 'd'}));
  EXPECT_EQ(key.String(), "ResourceAPIFeature|blob:1|upload");
  ResourceAPIFeatureValue value(feature.Endpoint, feature.Controller);
  Bytes v = Encode(value);
  EXPECT_EQ(v, (Bytes{0x00, 0x01, 'e', 0x00, 0x01, 'c'}));

  // Two keys back to back through one decoder: each consumes exactly itself.
  Bytes two = k;
  two.insert(two.end(), k.begin(), k.end());
  db::FieldEncoder dec{db::ByteView(two)};
  ResourceAPIFeatureKey a = UnmarshalResourceAPIFeatureKey(dec);
  ResourceAPIFeatureKey b = UnmarshalResourceAPIFeatureKey(dec);
  ASSERT_FALSE(dec.Error());
  EXPECT_EQ(a.Type, key.Type);
  EXPECT_EQ(b.Name, "upload");

  ResourceAPIFeatureValue back;
  ASSERT_FALSE(back.UnmarshalBinary(v));
  EXPECT_EQ(back.Endpoint, "e");
  EXPECT_EQ(back.Controller.String(), "c");

  // Turns table 0x7301 into 0x7601 and leaves the rest of the key well formed, so the table number
  // alone causes the refusal.
  k[0] = 0x76;
  EXPECT_EQ(a.UnmarshalBinary(k).Text(),
            "can't deserialize 'ResourceAPIFeatureKey' type: wrong table '0x7601', expected '0x7301'");
  // The endpoint is complete, but one byte remains where the controller's two-byte length should
  // be.
  EXPECT_TRUE(kxerr::Is(back.UnmarshalBinary(Bytes{0, 1, 'e', 0}), db::ErrSmallBuffer));
  // 65536 is one more than a two-byte length can hold. The 70000-byte buffer has room for the
  // whole key, so the failure must come from the length of the name and not from the space.
  ResourceAPIFeatureKey longName(ResourceType("blob", "1"), std::string(65536, 'n'));
  Bytes buf(70000);
  db::MarshalResult r = longName.MarshalTo(buf);
  EXPECT_TRUE(kxerr::Is(r.err, db::ErrStringTooLong));
  EXPECT_EQ(r.err.Text().substr(0, 46), "can't serialize 'ResourceAPIFeatureKey' type: ");
}

TEST(FieldSchemaTest, AcceptedTypesAndNames) {
  struct Case {
    FieldType type;
    std::string err;
  };
  // An empty err marks a type that must be accepted. The value 9 has no name and is shown by its
  // number.
  const Case cases[] = {
      {FieldTypeInput, ""},
      {FieldTypeOutput, ""},
      {FieldTypeGenericOTW, ""},
      {FieldTypeDynamic, ""},
      {FieldTypeService, ""},
      {FieldTypeGenericMTW, "wrong field type for a field schema: \"GenericMTW\", but need Input, Output or OTW"},
      {FieldTypeUnknown, "wrong field type for a field schema: \"Unknown\", but need Input, Output or OTW"},
      {FieldType(9), "wrong field type for a field schema: \"FieldType(9)\", but need Input, Output or OTW"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type.String());
    auto f = NewFieldSchema(c.type, "f");
    if (c.err.empty()) {
      ASSERT_TRUE(f.has_value());
      EXPECT_EQ(f->Type(), c.type);
    } else {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error().Text(), c.err);
    }
  }
  // The type is valid here, so the name's length decides. The check below compares the last 21
  // characters, which skips the very long quoted name before them.
  auto longName = NewFieldSchema(FieldTypeInput, std::string(65536, 'n'));
  ASSERT_FALSE(longName.has_value());
  EXPECT_TRUE(kxerr::Is(longName.error(), db::ErrStringTooLong));
  EXPECT_EQ(longName.error().Text().substr(longName.error().Text().size() - 21), "\": string is too long");

  FieldSchema f = Schema(FieldTypeInput, "abc");
  // The schema needs six bytes: one for the type, two for the length and three for "abc". The 0xEE
  // filler shows that a refused write leaves the buffer untouched.
  Bytes small(5, 0xEE);
  db::MarshalResult r = f.MarshalTo(small);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.Text(), "can't serialize 'FieldSchema' type: a buffer is too small");
  EXPECT_EQ(small, Bytes(5, 0xEE));

  // A stored type is taken as it is.
  FieldSchema stored;
  // Byte 0x05 is GenericMTW, which NewFieldSchema refuses in the test above. Decoding does not
  // repeat that check, so such a record can still be read.
  ASSERT_FALSE(stored.UnmarshalBinary(Bytes{0x05, 0x00, 0x01, 'm'}));
  EXPECT_EQ(stored.Type(), FieldTypeGenericMTW);
  EXPECT_EQ(stored.Name(), "m");
}

TEST(ResourceSchemaTest, ValueLayout) {
  ResourceSchema schema({Schema(FieldTypeGenericOTW, "settings"), Schema(FieldTypeOutput, "result")});
  Bytes v = Encode(schema);
  // Four bytes of count, then 1 + 2 + 8 for "settings" and 1 + 2 + 6 for "result", make 24.
  ASSERT_EQ(v.size(), 24u);
  EXPECT_EQ((Bytes(v.begin(), v.begin() + 7)), (Bytes{0x00, 0x00, 0x00, 0x02, 0x03, 0x00, 0x08}));

  ResourceSchema back;
  ASSERT_FALSE(back.UnmarshalBinary(v));
  EXPECT_EQ(back.FieldSchemas(), schema.FieldSchemas());
  // The target still holds two fields from the decoding above, so this also shows that a stored
  // empty list replaces them.
  ASSERT_FALSE(back.UnmarshalBinary(Bytes{0, 0, 0, 0}));
  EXPECT_TRUE(back.FieldSchemas().empty());
  EXPECT_EQ(Encode(ResourceSchema()), (Bytes{0, 0, 0, 0}));

  // Cuts the last letter off "result", while its stored length still says six.
  v.pop_back();
  EXPECT_TRUE(kxerr::Is(back.UnmarshalBinary(v), db::ErrSmallBuffer));
  // One byte less than the 24 needed. The error names the list type, Slice32, and not
  // ResourceSchema.
  Bytes small(23);
  db::MarshalResult r = schema.MarshalTo(small);
  EXPECT_EQ(r.err.Text(), "can't serialize 'Slice32' type: a buffer is too small");
}

TEST(ResourceSchemaTest, KeysAndPrefixes) {
  ResourceSchemaKey key(ControllerType("ab"), ResourceType("t", "1"));
  Bytes k = Encode(key);
  EXPECT_EQ(k, (Bytes{0x76, 0x01, 0x00, 0x02, 'a', 'b', 0x01, 't', 0x01, '1'}));
  EXPECT_EQ(key.String(), "ResourceSchemaKey|controller=ab|resource=t:1");

  Bytes prefix = Encode(ResourceSchemaKeyPrefix(ControllerType("ab")));
  EXPECT_EQ(prefix, (Bytes{0x76, 0x01, 0x00, 0x02, 'a', 'b'}));
  EXPECT_EQ(ResourceSchemaKeyPrefix(ControllerType("ab")).String(), "ResourceSchemaKeyPrefix|ab");
  // The length stands before the text, so "ab" and "abc" already differ in the fourth byte (2
  // against 3). A scan with the prefix of one controller therefore does not run into a controller
  // whose name merely starts the same way.
  Bytes abc = Encode(ResourceSchemaKey(ControllerType("abc"), ResourceType("t", "1")));
  EXPECT_FALSE(std::equal(prefix.begin(), prefix.end(), abc.begin()));
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), k.begin()));

  ResourceSchemaKey back;
  ASSERT_FALSE(back.UnmarshalBinary(k));
  EXPECT_EQ(back.ControllerType(), key.ControllerType());
  EXPECT_EQ(back.ResourceType(), key.ResourceType());

  Bytes small(k.size() - 1, 0xEE);
  db::MarshalResult r = key.MarshalTo(small);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.Text(), "can't serialize 'ResourceSchemaKey' type: a buffer is too small");
  EXPECT_TRUE(kxerr::Is(r.err, db::ErrSmallBuffer));
  EXPECT_EQ(small, Bytes(k.size() - 1, 0xEE));
}

}  // namespace
}  // namespace orvane::model
