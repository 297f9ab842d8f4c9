#include "qxapi/kinds/catalogue.h"

#include <gtest/gtest.h>

#include "qxapi/kinds/helpers.h"
#include "qxapi/qxapiproto/types.h"

namespace orvane::kinds {
namespace {

TEST(CatalogueTest, WellKnownTypesEqualTheWireBuiltIns) {
  struct Case {
    const qxapi::ResourceType& ours;
    const ::Velmorin::QX::Base::ResourceType& wire;
    qxapi::ResourceType expected;
  };
  const Case cases[] = {
      {BinaryV1Type, qxapiproto::BinaryV1(), {"binary", "1"}},
      {JsonV1Type, qxapiproto::JsonV1(), {"json/object", "1"}},
      {ResourceErrorV1Type, qxapiproto::ResourceErrorV1(), {"json/resourceError", "1"}},
      {ErrorTraceV1Type, qxapiproto::ErrorTraceV1(), {"json/errorTrace", "1"}},
      {StdMapV1Type, qxapiproto::MapV1(), {"std/map", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.String());
    EXPECT_EQ(c.ours, qxapi::ResourceTypeFromAPI(&c.wire));
    EXPECT_EQ(c.ours, c.expected);
  }
}

TEST(CatalogueTest, KindsWithTwoVersionsOrOnlyALaterOne) {
  EXPECT_EQ(StreamManagerV1Type, (qxapi::ResourceType{"StreamManager", "1"}));
  EXPECT_EQ(StreamManagerV2Type, (qxapi::ResourceType{"StreamManager", "2"}));
  EXPECT_EQ(WorkdirCreateV1Type, (qxapi::ResourceType{"WorkdirCreate", "1"}));
  EXPECT_EQ(WorkdirCreateV2Type, (qxapi::ResourceType{"WorkdirCreate", "2"}));
  EXPECT_EQ(BlobDownloadV2Type, (qxapi::ResourceType{"BlobDownload", "2"}));
  EXPECT_EQ(CreateStreamV2Type, (qxapi::ResourceType{"CreateStream", "2"}));
  EXPECT_EQ(InstalledPackageV1Type, (qxapi::ResourceType{"PackageInstalled", "1"}));
}

TEST(CatalogueTest, FixedSchemasDeclareTheirTypeAndFieldsInOrder) {
  struct Case {
    const qxapi::ResourceSchema* schema;
    qxapi::ResourceSchema expected;
  };
  const Case cases[] = {
      {InstalledPackageV1Schema,
       {InstalledPackageV1Type, {{"archive", qxapi::FieldTypeOneTimeWritable}}}},
      {VirlaTemplateOverrideV1Schema,
       {VirlaTemplateOverrideV1Type, {{"tpl", qxapi::FieldTypeService}}}},
      {StreamManagerV1Schema,
       {StreamManagerV1Type,
        {{"downloadable", qxapi::FieldTypeInput}, {"stream", qxapi::FieldTypeDynamic}}}},
      {StreamManagerV2Schema,
       {StreamManagerV2Type,
        {{"downloadable", qxapi::FieldTypeInput}, {"stream", qxapi::FieldTypeDynamic}}}},
      {BlobV1Schema, {BlobV1Type, {}}},
      {BResolveSingleV1Schema,
       {BResolveSingleV1Type,
        {{"ctx", qxapi::FieldTypeInput},
         {"data", qxapi::FieldTypeOutput},
         {"spec", qxapi::FieldTypeOutput},
         {"address", qxapi::FieldTypeOutput}}}},
      {WorkdirFillLocalV1Schema,
       {WorkdirFillLocalV1Type,
        {{"workdir_in", qxapi::FieldTypeInput},
         {"rules", qxapi::FieldTypeInput},
         {"blobs_in", qxapi::FieldTypeInput},
         {"data_in", qxapi::FieldTypeInput},
         {"workdir_out", qxapi::FieldTypeOutput}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.Type.String());
    ASSERT_NE(c.schema, nullptr);
    EXPECT_EQ(*c.schema, c.expected);
  }
}

TEST(CatalogueTest, PerStorageNamesAndTheirPrefixParse) {
  EXPECT_EQ(BlobCopyTypeName("s3a", "fs1"), "BlobCopy/s3aTofs1");
  EXPECT_EQ(BlobCopyDestination("BlobCopy/s3aTofs1", "s3a"), "fs1");
  EXPECT_EQ(BlobCopyDestination("BlobCopy/s3aTofs1", "s3b"), std::nullopt);
  EXPECT_EQ(BlobCopyDestination("BlobIndex/s3aTofs1", "s3a"), std::nullopt);

  struct Case {
    std::string name;
    std::string_view base;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {PerIDTypeName(kStorageBlobBase, "main"), kStorageBlobBase, "main"},
      // The identifier goes in unchanged, slashes included.
      {PerIDTypeName(kRunEnvBase, "a/b"), kRunEnvBase, "a/b"},
      {PerIDTypeName(kBlobIndexBase, ""), kBlobIndexBase, ""},
      // "Blob" is a prefix of other kinds' names: only "Blob/" counts.
      {"BlobIndex/main", kStorageBlobBase, std::nullopt},
      {"RunEnvX/r1", kRunEnvBase, std::nullopt},
      {"Blob", kStorageBlobBase, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IDFromTypeName(c.name, c.base), c.id);
  }
  EXPECT_EQ(PerIDTypeName(kBlobIndexBase, ""), "BlobIndex/");
  EXPECT_EQ(PerIDType(kWorkdirCreateStorageBase, "fs1", "2"),
            (qxapi::ResourceType{"WorkdirCreate/fs1", "2"}));
}

TEST(CatalogueTest, EmptyValueEncodesAsAnEmptyObject) {
  EXPECT_EQ(emptyValueBinary, "{}");
  EXPECT_EQ(marshalJSON(emptyValue).value(), "{}");
}

TEST(CatalogueTest, StringValueCodersRoundTrip) {
  auto data = MarshalStringV1("a\"b")();
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_EQ(*data, R"("a\"b")");
  auto v = UnmarshalStringV1(*data);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, "a\"b");
  auto bad = UnmarshalStringV1("{");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(kxerr::Is(bad.error(), qxapi::ErrPermanent));
}

}  // namespace
}  // namespace orvane::kinds
