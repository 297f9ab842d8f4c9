// The blob helpers against the real API server: the incarnation switch as the
// blob reader sees it after commit, and the storage schemas as the server
// takes them at registration.
#include "controllers/datactl/shared/incarnation.h"

#include <gtest/gtest.h>

#include "controllers/datactl/shared/schemas.h"
#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/kinds_test_fixture.h"

namespace orvane::datactl::shared {
namespace {

using kinds::BlobV1;
using kinds::BlobV1Data;
using kinds::StorageBlobV1;
using qxapi::ResourceID;

const BlobV1Data kData{"Content/SHA256", kxjson::Hex("c0ffee")};

class IncarnationTest : public kinds::testing::KindsFixture {
 protected:
  std::vector<qxapi::ResourceSchema> Schemas() const override { return {*kinds::BlobV1Schema}; }

  StorageBlobV1 Copy(qxapi::Tx& tx, const std::string& storage) {
    auto sb = kinds::CreateStorageBlobV1(tx, storage, false, kData, {"a/b", {}, ""});
    EXPECT_TRUE(sb.has_value()) << sb.error().Text();
    return sb.value_or(StorageBlobV1{});
  }

  // The blob as it is after the last commit.
  BlobV1 Read(ResourceID id) {
    auto tx = NewTx(false);
    auto read = kinds::GetBlobV1(*tx, id, std::nullopt);
    EXPECT_TRUE(read) << read.error().Text();
    const auto& res = read ? read->view : std::nullopt;
    EXPECT_TRUE(res.has_value());
    if (res) {
      EXPECT_EQ(res->DynamicsWithPrefix("incarnation").value_or(std::vector<std::string>{}).size(),
                1u)
          << "one incarnation field at a time";
    }
    tx->Discard();
    return read ? read->record : BlobV1{};
  }

  // Switches the blob to a new copy in storage and commits.
  StorageBlobV1 Switch(const BlobV1& blob, const std::string& storage) {
    auto tx = NewTx();
    StorageBlobV1 sb = Copy(*tx, storage);
    ReplaceIncarnation(*tx, storage, sb.id.Ref(), blob);
    Commit(*tx);
    return sb;
  }
};

TEST_F(IncarnationTest, SwitchesBetweenStoragesAndWithinOne) {
  auto tx = NewTx();
  auto [made, err] = kinds::CreateBlobV1(*tx, kData, StorageBlobV1{});
  ASSERT_FALSE(err) << err.Text();
  const ResourceID root = tx->CreateRoot({"test/kindsRoot", "1"});
  tx->CreateField(root.FieldID("blob"), qxapi::FieldTypeDynamic);
  tx->SetFieldToResource(root.FieldID("blob"), made.id);
  Commit(*tx);
  ASSERT_EQ(made.IncarnationStorage, "");

  struct Step {
    const char* name;
    std::string storage;
  };
  const Step steps[] = {
      {"a blob without incarnation gets its first", "s1"},
      {"another storage takes the place of the old one", "s2"},
      {"the same storage is reset and set again", "s2"},
  };
  BlobV1 blob = made;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const StorageBlobV1 sb = Switch(blob, s.storage);
    const BlobV1 prior = blob;
    blob = Read(made.id);
    EXPECT_EQ(blob.IncarnationStorage, s.storage);
    EXPECT_EQ(blob.Incarnation.id, sb.id);
    EXPECT_FALSE(blob.incarnation_broken);
    EXPECT_NE(blob.dummy_id, prior.dummy_id) << "a fresh dummy each time";
  }
}

TEST_F(IncarnationTest, StorageSchemasRegister) {
  for (const std::string storage : {"main", ""}) {
    SCOPED_TRACE(storage);
    const auto schemas = StorageSchemas(storage);
    std::vector<std::string> types;
    for (const auto& s : schemas) types.push_back(s.Type.String());
    const std::string suffix = storage.empty() ? "" : "/" + storage;
    ASSERT_EQ(types.size(), 8u);
    EXPECT_EQ(types[0], "StorageSpaceRequest" + suffix + ":1");
    EXPECT_EQ(schemas[0].Fields,
              (std::vector<qxapi::FieldSchema>{{"request", qxapi::FieldTypeInput},
                                               {"allocation", qxapi::FieldTypeOutput}}));
    if (storage.empty()) continue;
    EXPECT_EQ(types, (std::vector<std::string>{"StorageSpaceRequest/main:1", "WorkdirCreate/main:1",
                                               "WorkdirCreate/main:2", "WorkdirFill/main:1",
                                               "WorkdirSave/main:1", "BlobIndex/main:1",
                                               "BlobUpload/main:1", "StreamWorkdir/main:1"}));
    auto reg = qx_->ControllerRegister(kxctx::Context::Background(), "storage-main", {}, schemas);
    EXPECT_TRUE(reg.has_value()) << reg.error().Text();
  }
}

}  // namespace
}  // namespace orvane::datactl::shared
