/*
 * Checks the conversions from client library values to the model, and the field id conversion
 * back. The field type test walks a table of raw numbers, including ones that must be refused, and
 * the schema test first converts a good schema and then spoils it with one more field.
 */
#include "platform/model/convert/client.h"

#include <gtest/gtest.h>

#include "platform/model/convert/convert.h"

namespace orvane::model::convert {
namespace {

TEST(ClientConversionTest, FieldTypes) {
  struct Case {
    int32_t client;
    int model;  // -1: refused
  };
  // MULTIPLE_TIMES_WRITABLE converts from the wire but not from the client:
  // controllers may not declare such fields.
  const Case cases[] = {{0, -1}, {1, 1}, {2, 2}, {3, 4}, {4, 3}, {5, -1}, {6, 6}, {7, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    auto got = FieldTypeQxAPIToModel(qxapi::FieldType(c.client));
    if (c.model < 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), fmt::format("cannot convert qxapi field type \"{}\" to model",
                                                qxapi::FieldType(c.client).String()));
      // A refused type holds no value, so the comparison below must not be reached.
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, FieldType(c.model));
  }
  // A number without a name is quoted as an empty string here, whereas the conversion from the
  // wire prints the number itself.
  EXPECT_EQ(FieldTypeQxAPIToModel(qxapi::FieldType(7)).error().Text(),
            "cannot convert qxapi field type \"\" to model");
}

// The same enumeration member goes through both conversions, which pins that they differ on
// purpose and must not be merged.
TEST(ClientConversionTest, MultipleTimesWritablePassesOnlyFromTheWire) {
  auto fromWire = FieldTypeToModel(::Velmorin::QX::Base::MULTIPLE_TIMES_WRITABLE);
  ASSERT_TRUE(fromWire);
  EXPECT_EQ(*fromWire, FieldTypeGenericMTW);
  EXPECT_FALSE(
      FieldTypeQxAPIToModel(qxapi::FieldType(::Velmorin::QX::Base::MULTIPLE_TIMES_WRITABLE)));
}

TEST(ClientConversionTest, Schemas) {
  qxapi::ResourceSchema s = qxapi::NewResourceSchema(
      {"blob", "1"}, {qxapi::NewFieldSchema(qxapi::FieldTypeInput, "in"),
                      qxapi::NewFieldSchema(qxapi::FieldTypeOneTimeWritable, "otw")});
  auto m = ResourceSchemaQxAPIToModel(s);
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_EQ(m->FieldSchemas().size(), 2u);
  EXPECT_EQ(m->FieldSchemas()[1].Type(), FieldTypeGenericOTW);
  EXPECT_EQ(m->FieldSchemas()[1].Name(), "otw");

  // The bad field comes after two good ones, so the error has to name "m" and not the first field.
  s.Fields.push_back(qxapi::NewFieldSchema(qxapi::FieldType(5), "m"));
  auto bad = ResourceSchemaQxAPIToModel(s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "cannot parse field schema for &{\"m\" \"MULTIPLE_TIMES_WRITABLE\"}: "
            "cannot convert qxapi field type \"MULTIPLE_TIMES_WRITABLE\" to model");
}

TEST(ClientConversionTest, TypesAndFieldIDs) {
  EXPECT_EQ(ResourceTypeQxAPIToModel({"blob", "*"}), ResourceType("blob", "*"));
  qxapi::FieldID id = FieldIDModelToQxAPI(FieldID("out", ResourceID(26)));
  EXPECT_EQ(id.Name, "out");
  EXPECT_EQ(id.Resource, qxapi::ResourceID(26));
}

}  // namespace
}  // namespace orvane::model::convert
