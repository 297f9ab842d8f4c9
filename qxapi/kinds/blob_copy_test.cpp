// Blob copy, materialise and download requests through the client library
// against the real API server: the copy's destination from its type name,
// the readers' type rules and their uneven permanent marks, and requests
// whose inputs are not set.
#include "qxapi/kinds/blob_copy.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/helpers.h"
#include "qxapi/kinds/kinds_test_fixture.h"
#include "qxapi/qxapi/errors.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::kinds {
namespace {

using qxapi::ResourceID;

std::string QuotedID(ResourceID id) { return kxfmt::Quote(id.String()); }

BlobV1Data Sha256Data(const std::string& hex) { return BlobV1Data{"Content/SHA256", kxjson::Hex(hex)}; }

class BlobCopyTest : public testing::KindsFixture {
 protected:
  std::vector<qxapi::ResourceSchema> Schemas() const override {
    return {*BlobV1Schema, *BlobDownloadV2Schema, BlobCopyV1Schema("a", "b"),
            BlobMaterializeV1Schema("s1")};
  }

  StorageBlobV1 StorageBlob(qxapi::Tx& tx, const std::string& storage, const std::string& hex) {
    auto sb = CreateStorageBlobV1(tx, storage, false, Sha256Data(hex),
                                  StorageBlobV1Metadata{"f", kxjson::BigUInt<uint64_t>(3), "bin"});
    EXPECT_TRUE(sb.has_value()) << sb.error().Text();
    return sb.value_or(StorageBlobV1{});
  }

  // A structural resource of any type with the given inputs set.
  ResourceID WithInputs(qxapi::Tx& tx, const qxapi::ResourceType& type, const std::string& data,
                        const std::map<std::string, ResourceID>& inputs) {
    ResourceID local = tx.CreateStruct(type, {.Data = data});
    for (const auto& [name, target] : inputs) {
      tx.CreateField(local.FieldID(name), qxapi::FieldTypeInput);
      tx.SetFieldToResource(local.FieldID(name), target);
    }
    return tx.ToPersistentID(local).value_or(ResourceID());
  }
};

TEST_F(BlobCopyTest, CopyDataAndDestination) {
  testing::ExpectBytes({
      {"speed limit", marshalJSON(BlobCopyV1Data{kxjson::BigUInt<uint64_t>(1024)}),
       R"({"maxSpeedBytes":"1024"})"},
      {"no limit", marshalJSON(BlobCopyV1Data{}), R"({"maxSpeedBytes":"0"})"},
  });

  struct Case {
    std::string name;
    std::string type_name;
    std::string source_storage;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "BlobCopy/aTob", "a", "b"},
      {"source storage holding To", "BlobCopy/aToTob", "aTo", "b"},
      {"no source", "BlobCopy/aTob", "", "BlobCopy/aTob"},
      {"source from another storage", "BlobCopy/aTob", "c", "BlobCopy/aTob"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlobCopyV1 copy;
    copy.rType = {c.type_name, "1"};
    copy.Source.StorageID = c.source_storage;
    EXPECT_EQ(copy.DstStorageID(), c.want);
  }
}

TEST_F(BlobCopyTest, CopyReadsItsSource) {
  auto tx = NewTx();
  const StorageBlobV1 sb = StorageBlob(*tx, "a", "0a01");
  auto made =
      CreateBlobCopyV1(*tx, "a", "b", sb.id.Ref(), BlobCopyV1Data{kxjson::BigUInt<uint64_t>(1024)});
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  EXPECT_EQ(made->Type(), (qxapi::ResourceType{"BlobCopy/aTob", "1"}));
  EXPECT_TRUE(made->Source.IsEmpty());
  EXPECT_EQ(made->DstStorageID(), "BlobCopy/aTob") << "the creator's record has no source";
  EXPECT_EQ(made->MaxSpeed(), 1024u);

  auto read = GetBlobCopyV1(*tx, made->id, std::nullopt);
  ASSERT_TRUE(read) << read.error().Text();
  const auto& [got, res] = *read;
  EXPECT_EQ(got.Source, sb);
  EXPECT_EQ(got.SrcStorageID(), "a");
  EXPECT_EQ(got.DstStorageID(), "b");
  EXPECT_EQ(got.Settings, made->Settings);
  EXPECT_EQ(got.SourceFieldID(), made->id.FieldID("source"));
  EXPECT_EQ(got.IncarnationFieldID(), made->id.FieldID("incarnation"));
  tx->Discard();
}

TEST_F(BlobCopyTest, ReaderTypeRulesAndMissingInputs) {
  auto tx = NewTx();
  const StorageBlobV1 sb = StorageBlob(*tx, "a", "0b01");
  const std::string settings = R"({"maxSpeedBytes":"5"})";
  const ResourceID copy2 = WithInputs(*tx, {"BlobCopy/aTob", "2"}, settings, {{"source", sb.id}});
  auto unsourced = CreateBlobCopyV1(*tx, "a", "b", std::nullopt, {});
  ASSERT_TRUE(unsourced.has_value()) << unsourced.error().Text();
  const ResourceID notCopy = WithInputs(*tx, {"Blob/a", "1"}, settings, {{"source", sb.id}});
  const ResourceID badData = WithInputs(*tx, {"BlobCopy/aTob", "1"}, R"({"maxSpeedBytes":5})", {});

  auto [blob, blobErr] = CreateBlobV1(*tx, Sha256Data("0b01"), sb);
  ASSERT_FALSE(blobErr) << blobErr.Text();
  auto mat = CreateBlobMaterializeV1(*tx, "s1", blob);
  ASSERT_TRUE(mat.has_value()) << mat.error().Text();
  auto unset = CreateBlobMaterializeV1(*tx, "s1", BlobV1{});
  ASSERT_TRUE(unset.has_value()) << unset.error().Text();
  const ResourceID mat3 = WithInputs(*tx, {"BlobMaterialize/s2", "3"}, "", {{"blob", blob.id}});
  const ResourceID notMat = WithInputs(*tx, {"BlobMaterializer", "1"}, "", {{"blob", blob.id}});

  auto readC2 = GetBlobCopyV1(*tx, copy2, std::nullopt);
  ASSERT_TRUE(readC2) << readC2.error().Text();
  const auto& [c2, c2res] = *readC2;
  EXPECT_EQ(c2.DstStorageID(), "b");
  EXPECT_EQ(c2.MaxSpeed(), 5u);
  auto readM = GetBlobMaterializeV1(*tx, mat->id, std::nullopt);
  ASSERT_TRUE(readM) << readM.error().Text();
  const auto& [m, mres] = *readM;
  EXPECT_EQ(m.StorageID, "s1");
  EXPECT_EQ(m.Blob, blob);
  auto readM3 = GetBlobMaterializeV1(*tx, mat3, std::nullopt);
  ASSERT_TRUE(readM3) << readM3.error().Text();
  const auto& [m3, m3res] = *readM3;
  EXPECT_EQ(m3.StorageID, "s2");

  struct Case {
    std::string name;
    std::function<kxerr::Error()> read;
    std::string want;
    bool permanent;
    bool empty_field;
  };
  auto copyErr = [&](ResourceID id) {
    auto read = GetBlobCopyV1(*tx, id, std::nullopt);
    return read ? kxerr::Error() : read.error();
  };
  auto matErr = [&](ResourceID id) {
    auto read = GetBlobMaterializeV1(*tx, id, std::nullopt);
    return read ? kxerr::Error() : read.error();
  };
  auto copyText = [](ResourceID id) {
    return "cannot get BlobCopy resource " + QuotedID(id) + ": cannot read BlobCopy resource " + QuotedID(id) +
           ": ";
  };
  auto matText = [](ResourceID id) {
    return "cannot get BlobMaterialize resource " + QuotedID(id) +
           ": cannot read BlobMaterialize resource " + QuotedID(id) + ": ";
  };
  const Case cases[] = {
      {"copy without source", [&] { return copyErr(unsourced->id); },
       copyText(unsourced->id) + "cannot read source ID: field \"source\" is empty", false, true},
      {"copy of another type", [&] { return copyErr(notCopy); },
       copyText(notCopy) + "\"Blob/a:1\" is not a BlobCopy resource", false, false},
      {"copy with bad data", [&] { return copyErr(badData); }, copyText(badData), true, false},
      {"materialise without blob", [&] { return matErr(unset->id); },
       matText(unset->id) + "cannot get source blob ID: field \"blob\" is empty", false, true},
      {"materialise of another type", [&] { return matErr(notMat); },
       matText(notMat) + "\"BlobMaterializer:1\" is not a BlobMaterialize resource", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kxerr::Error err = c.read();
    EXPECT_TRUE(std::string(err.Text()).starts_with(c.want)) << err.Text();
    EXPECT_EQ(kxerr::Is(err, qxapi::ErrPermanent), c.permanent) << err.Text();
    EXPECT_EQ(kxerr::Is(err, qxapi::ErrFieldIsEmpty), c.empty_field) << err.Text();
  }
  tx->Discard();
}

TEST_F(BlobCopyTest, DownloadWithAndWithoutItsBlob) {
  auto tx = NewTx();
  const StorageBlobV1 sb = StorageBlob(*tx, "a", "0c01");
  auto [blob, blobErr] = CreateBlobV1(*tx, Sha256Data("0c01"), sb);
  ASSERT_FALSE(blobErr) << blobErr.Text();
  const ResourceID bare = RawStruct(*tx, BlobDownloadV2Type, "");
  const ResourceID local = tx->CreateStruct(BlobDownloadV2Type, {});
  tx->SetFieldToResource(local.FieldID("blob"), blob.id);
  const ResourceID withBlob = tx->ToPersistentID(local).value();
  const ResourceID v1 = WithInputs(*tx, {"BlobDownload", "1"}, "", {{"blob", blob.id}});

  auto read0 = GetBlobDownloadV2(*tx, bare, std::nullopt);
  ASSERT_TRUE(read0) << read0.error().Text();
  const auto& [d0, r0] = *read0;
  EXPECT_EQ(d0.id, bare);
  EXPECT_EQ(d0.Blob, BlobV1{});
  auto read1 = GetBlobDownloadV2(*tx, withBlob, std::nullopt);
  ASSERT_TRUE(read1) << read1.error().Text();
  const auto& [d1, r1] = *read1;
  EXPECT_EQ(d1.Blob, blob);

  auto read2 = GetBlobDownloadV2(*tx, v1, std::nullopt);
  ASSERT_FALSE(read2);
  const kxerr::Error& e2 = read2.error();
  EXPECT_TRUE(kxerr::Is(e2, qxapi::ErrWrongResourceType));
  EXPECT_EQ(e2.Text(),
            "cannot get BlobDownload resource " + QuotedID(v1) + ": resource " + QuotedID(v1) +
                " has wrong resource type \"BlobDownload:1\" (\"BlobDownload:2\" expected)");
  tx->Discard();
}

}  // namespace
}  // namespace orvane::kinds
