// Blob index, upload and import requests through the client library
// against the real API server: the data as the creators send it, the records
// read back, and the readers' type rules.
#include "qxapi/kinds/blob_requests.h"

#include <gtest/gtest.h>

#include <functional>

#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/helpers.h"
#include "qxapi/kinds/kinds_test_fixture.h"
#include "qxapi/qxapi/errors.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::kinds {
namespace {

using qxapi::ResourceID;

// The readers' error texts show resource ids in this quoted form, so the expected texts below are
// built with the same call.
std::string Q(ResourceID id) { return kxfmt::Quote(id.String()); }

// The error of a read; empty when it succeeded.
template <class T>
kxerr::Error ErrorOf(const kx::Result<T>& r) {
  // An empty Error tests as false and carries no text, so a read that wrongly succeeds fails the
  // text comparison in ReaderTypeRules.
  return r ? kxerr::Error() : r.error();
}

// The hash bytes 0x00 and 0xff must come out as the text "00ff": a writer that dropped the leading
// zero byte would show up here.
BlobIndexV1Data IndexData() {
  return BlobIndexV1Data{"dir/f.txt", "v1",
                         NewHash(HashAlgorithm("sha256"), std::vector<uint8_t>{0x00, 0xff}), true,
                         kxjson::BigUInt<uint64_t>(1024)};
}
// Time and size are both written as decimal strings: 1700000000 seconds after the epoch becomes
// "1700000000", and 1024 bytes becomes "1024".
BlobUploadV1Data UploadData() {
  return BlobUploadV1Data{
      "v2", kxjson::UnixTime(kxjson::UnixTime::TimePoint(std::chrono::seconds(1700000000))),
      "/home/u/f.csv", "sig", kxjson::BigUInt<uint64_t>(1024)};
}
// Without headers the optional stays unset, which is written as null and not as an empty list.
// With them, two pairs are given, so that their order is checked too.
BlobImportExternalV1Data ExternalData(bool headers) {
  BlobImportExternalV1Data d{"https://example.test/f", std::nullopt, "v3"};
  if (headers)
    d.data_headers = std::vector<DataHeader>{{"Authorization", "Bearer t"}, {"X-A", "b"}};
  return d;
}
BlobImportInternalV1Data InternalData() {
  return BlobImportInternalV1Data{"s2", "in/f", "v4", kxjson::BigUInt<uint64_t>(7)};
}

// Runs each test against the server with the blob request schemas in place, and can also store a
// record under a type its creator would not use.
class BlobRequestsTest : public testing::KindsFixture {
 protected:
  // Per-storage kinds have one schema for each storage name, here s1. ReaderTypeRules also makes
  // resources of types that are not in this list.
  std::vector<qxapi::ResourceSchema> Schemas() const override {
    return {*BlobV1Schema,
            *BlobUploadV1Schema,
            *BlobImportExternalV1Schema,
            *BlobImportInternalV1Schema,
            BlobIndexV1Schema("s1"),
            StorageBlobUploadV1Schema("s1"),
            BlobImportExternalStorageV1Schema("s1")};
  }

  // A structural resource of any type with the record as its data.
  template <class D>
  ResourceID Raw(qxapi::Tx& tx, const qxapi::ResourceType& type, const D& data) {
    // The resource type is not tied to the type of the record. The reader tests depend on that to
    // put valid upload data, for instance, under a foreign type name.
    return RawStruct(tx, type, marshalJSON(data).value());
  }
};

// Compares whole strings, so a change in key order, in the spelling of a key such as DataHeaders,
// or in numbers written as strings fails here.
TEST_F(BlobRequestsTest, DataIsWrittenAsTheCreatorsSendIt) {
  // A default Hash is still written as an object with empty alg and value; the hash key is neither
  // dropped nor set to null.
  BlobIndexV1Data noHash = IndexData();
  noHash.hash = Hash();
  testing::ExpectBytes({
      {"index", marshalJSON(IndexData()),
       R"({"path":"dir/f.txt","dataVersion":"v1","hash":{"alg":"sha256","value":"00ff"},"archive":true,"maxSpeedBytes":"1024"})"},
      {"index with the empty hash", marshalJSON(noHash),
       R"({"path":"dir/f.txt","dataVersion":"v1","hash":{"alg":"","value":""},"archive":true,"maxSpeedBytes":"1024"})"},
      {"upload", marshalJSON(UploadData()),
       R"({"dataVersion":"v2","modificationTime":"1700000000","localPath":"/home/u/f.csv","pathSignature":"sig","sizeBytes":"1024"})"},
      {"external import without headers", marshalJSON(ExternalData(false)),
       R"({"dataURL":"https://example.test/f","DataHeaders":null,"dataVersion":"v3"})"},
      {"external import with headers", marshalJSON(ExternalData(true)),
       R"({"dataURL":"https://example.test/f","DataHeaders":[["Authorization","Bearer t"],["X-A","b"]],"dataVersion":"v3"})"},
      {"internal import", marshalJSON(InternalData()),
       R"({"storageId":"s2","path":"in/f","dataVersion":"v4","maxSpeedBytes":"7"})"},
  });

  struct Header {
    std::string json;
    DataHeader want;
  };
  // A header pair read from an array of another length is no error. One element leaves the second
  // part empty, and of three elements the third is dropped, so ["a","b","c"] reads as a and b.
  for (const auto& h : {Header{R"(["a"])", {"a", ""}}, Header{R"(["a","b","c"])", {"a", "b"}}}) {
    DataHeader got;
    EXPECT_FALSE(got.UnmarshalJSON(h.json)) << h.json;
    EXPECT_EQ(got, h.want) << h.json;
  }
  // The wrong length is forgiven but the wrong type is not: a number in place of the name makes
  // the read fail.
  DataHeader bad;
  EXPECT_TRUE(bad.UnmarshalJSON(R"([1,"b"])"));
}

TEST_F(BlobRequestsTest, RecordsReadBackThroughTheServer) {
  auto tx = NewTx();
  // The hold gets its persistent id first, because the loop compares that id with the one read
  // back from the index.
  const ResourceID hold =
      tx->ToPersistentID(tx->CreateValue(JsonV1Type, {.Data = R"("h")"})).value();
  // The first round passes the empty id, meaning no hold, and the second a real resource. Both
  // must read back as they were given.
  for (ResourceID h : {ResourceID(), hold}) {
    SCOPED_TRACE(h.String());
    auto made = CreateBlobIndexV1(*tx, "s1", IndexData(), h);
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    // The storage name is part of the resource type, and this is where the reader gets StorageID
    // from.
    EXPECT_EQ(made->Type(), (qxapi::ResourceType{"BlobIndex/s1", "1"}));
    auto read = GetBlobIndexV1(*tx, made->id, std::nullopt);
    ASSERT_TRUE(read) << read.error().Text();
    const auto& [got, res] = *read;
    EXPECT_EQ(got.hold_id, h);
    EXPECT_EQ(got.StorageID, "s1");
    EXPECT_TRUE(got.Incarnation.IsEmpty());
    // The cast to the data part leaves id, hold, storage and incarnation out of the comparison;
    // those are checked one by one above.
    EXPECT_EQ(static_cast<const BlobIndexV1Data&>(got), IndexData());
    // The hold field is present in both rounds. Only whether it is set tells an index with a hold
    // from one without.
    auto holdField = res->GetOneTimeWritable("hold");
    ASSERT_TRUE(holdField.has_value()) << holdField.error().Text();
    EXPECT_EQ((*holdField)->IsSet(), !h.IsEmpty()) << "hold 0 sets no hold";
  }

  auto upload = CreateStorageBlobUploadV1(*tx, "s1", UploadData());
  ASSERT_TRUE(upload.has_value()) << upload.error().Text();
  auto up = GetStorageBlobUploadV1(*tx, upload->id, std::nullopt);
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(up->record.StorageID, "s1");
  EXPECT_EQ(up->record.Data, UploadData());
  // The view returned by the first read is handed in here, where the other calls pass nullopt.
  // This reader returns the data of a per-storage upload without naming a storage.
  auto anyUp = GetBlobUploadV1(*tx, upload->id, up->view);
  ASSERT_TRUE(anyUp) << anyUp.error().Text();
  EXPECT_EQ(anyUp->record.Data, UploadData());

  for (bool headers : {false, true}) {
    SCOPED_TRACE(headers);
    auto ext = CreateBlobImportExternalStorageV1(*tx, "s1", ExternalData(headers));
    ASSERT_TRUE(ext.has_value()) << ext.error().Text();
    auto got = GetBlobImportExternalStorageV1(*tx, ext->id, std::nullopt);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->record.StorageID, "s1");
    EXPECT_EQ(static_cast<const BlobImportExternalV1Data&>(got->record), ExternalData(headers));

    // The type without a storage has its own reader, so the same data is stored once more under
    // that type and must read back equal.
    const ResourceID plain = Raw(*tx, BlobImportExternalV1Type, ExternalData(headers));
    auto p = GetBlobImportExternalV1(*tx, plain, std::nullopt);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(static_cast<const BlobImportExternalV1Data&>(p->record), ExternalData(headers));
  }

  const ResourceID internal = Raw(*tx, BlobImportInternalV1Type, InternalData());
  auto in = GetBlobImportInternalV1(*tx, internal, std::nullopt);
  ASSERT_TRUE(in) << in.error().Text();
  EXPECT_EQ(in->record.id, internal);
  EXPECT_EQ(static_cast<const BlobImportInternalV1Data&>(in->record), InternalData());
  // All reads above ran inside the one open transaction, so nothing has to be committed before it
  // is dropped.
  tx->Discard();
}

// Uses three transactions: the first makes the index and the storage blob, the second links them,
// and the third reads. The reader thus sees a committed incarnation and not a write still pending.
TEST_F(BlobRequestsTest, AnIndexShowsItsIncarnationOnceSet) {
  auto tx = NewTx();
  auto sb =
      CreateStorageBlobV1(*tx, "s1", false, BlobV1Data{"Content/SHA256", kxjson::Hex("00ff")},
                          StorageBlobV1Metadata{"dir/f.txt", kxjson::BigUInt<uint64_t>(2), "txt"});
  ASSERT_TRUE(sb.has_value()) << sb.error().Text();
  auto made = CreateBlobIndexV1(*tx, "s1", IndexData(), ResourceID());
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  // A root holds both, so that they outlive the transaction.
  const ResourceID root = tx->CreateRoot({"test/kindsRoot", "1"});
  tx->CreateField(root.FieldID("index"), qxapi::FieldTypeDynamic);
  tx->SetFieldToResource(root.FieldID("index"), made->id);
  tx->CreateField(root.FieldID("blob"), qxapi::FieldTypeDynamic);
  tx->SetFieldToResource(root.FieldID("blob"), sb->id);
  Commit(*tx);

  auto serve = NewTx();
  // The index was created without an incarnation. Setting this field later is what makes the
  // reader return one.
  serve->SetFieldToResource(made->IncarnationFieldID(), sb->id);
  Commit(*serve);

  auto read = NewTx(false);
  auto got = GetBlobIndexV1(*read, made->id, std::nullopt);
  ASSERT_TRUE(got) << got.error().Text();
  // Compares the full storage blob record, so the reader must follow the field and read the blob
  // behind it, not just report its id.
  EXPECT_EQ(got->record.Incarnation, *sb);
  read->Discard();
}

TEST_F(BlobRequestsTest, ReaderTypeRules) {
  auto tx = NewTx();
  // The index reader takes the storage from the text after "BlobIndex/" and accepts a type version
  // other than 1, so this resource reads as storage s7.
  const ResourceID index7 = Raw(*tx, {"BlobIndex/s7", "7"}, IndexData());
  // Shares its first letters with BlobIndex but has no slash after them, so a plain comparison of
  // the beginning without the slash would let it through.
  const ResourceID indexer = Raw(*tx, {"BlobIndexer", "1"}, IndexData());
  const ResourceID plainIndex = Raw(*tx, {"BlobIndex", "1"}, IndexData());
  // The type is right and only the data is wrong: archive is a string where a boolean is needed.
  const ResourceID badIndex = RawStruct(*tx, {"BlobIndex/s7", "1"}, R"({"archive":"yes"})");
  const ResourceID otherUpload = Raw(*tx, {"test/kinds", "1"}, UploadData());
  const ResourceID otherExternal = Raw(*tx, {"test/kinds", "2"}, ExternalData(true));
  const ResourceID perStorageExternal =
      Raw(*tx, {"BlobImportExternal/s1", "1"}, ExternalData(true));
  const ResourceID internal2 = Raw(*tx, {"BlobImportInternal", "2"}, InternalData());

  auto i7 = GetBlobIndexV1(*tx, index7, std::nullopt);
  ASSERT_TRUE(i7) << i7.error().Text();
  EXPECT_EQ(i7->record.StorageID, "s7");
  EXPECT_TRUE(i7->record.hold_id.IsEmpty());
  EXPECT_TRUE(i7->record.Incarnation.IsEmpty());

  auto up = GetStorageBlobUploadV1(*tx, otherUpload, std::nullopt);
  ASSERT_TRUE(up) << up.error().Text();
  // The upload reader does not check the type. With no known prefix to remove, the whole name
  // "test/kinds" becomes the storage, not just the part after the slash.
  EXPECT_EQ(up->record.StorageID, "test/kinds");
  EXPECT_EQ(up->record.Data, UploadData());
  auto anyUp = GetBlobUploadV1(*tx, otherUpload, std::nullopt);
  EXPECT_TRUE(anyUp) << anyUp.error().Text();
  auto ext = GetBlobImportExternalStorageV1(*tx, otherExternal, std::nullopt);
  ASSERT_TRUE(ext) << ext.error().Text();
  EXPECT_EQ(ext->record.StorageID, "test/kinds");

  // One failing read: want is the beginning of the error text, and matches points at the library
  // error that must be found in its chain.
  struct Case {
    std::string name;
    std::function<kxerr::Error()> read;
    std::string want;
    const kxerr::Error* matches;
  };
  // The lambdas hold tx and the ids by reference, so they must run before this test body ends and
  // before the transaction is discarded.
  const Case cases[] = {
      {"index without a slash",
       [&] { return ErrorOf(GetBlobIndexV1(*tx, indexer, std::nullopt)); },
       "cannot get BlobIndex " + Q(indexer) +
           ": unexpected BlobIndex type \"BlobIndexer:1\": resource " + Q(indexer) +
           " is probably not a BlobIndex",
       &qxapi::ErrPermanent},
      {"index named without the slash",
       [&] { return ErrorOf(GetBlobIndexV1(*tx, plainIndex, std::nullopt)); },
       "cannot get BlobIndex " + Q(plainIndex) +
           ": unexpected BlobIndex type \"BlobIndex:1\": resource " + Q(plainIndex) +
           " is probably not a BlobIndex",
       &qxapi::ErrPermanent},
      {"index with bad data",
       [&] { return ErrorOf(GetBlobIndexV1(*tx, badIndex, std::nullopt)); },
       "cannot get BlobIndex " + Q(badIndex) + ": failed to parse BlobIndex resource " +
           Q(badIndex) + " data as JSON: ",
       &qxapi::ErrPermanent},
      {"external import of the per-storage type",
       [&] { return ErrorOf(GetBlobImportExternalV1(*tx, perStorageExternal, std::nullopt)); },
       "cannot get BlobImportExternal " + Q(perStorageExternal) + ": resource " +
           Q(perStorageExternal) +
           " has wrong resource type \"BlobImportExternal/s1:1\" (\"BlobImportExternal:1\" "
           "expected)",
       &qxapi::ErrWrongResourceType},
      {"internal import of another version",
       [&] { return ErrorOf(GetBlobImportInternalV1(*tx, internal2, std::nullopt)); },
       "cannot get BlobImportInternal " + Q(internal2) + ": resource " + Q(internal2) +
           " has wrong resource type \"BlobImportInternal:2\" (\"BlobImportInternal:1\" expected)",
       &qxapi::ErrWrongResourceType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kxerr::Error err = c.read();
    // Only the beginning is compared, because the bad data case ends with the JSON reader's own
    // wording.
    EXPECT_TRUE(std::string(err.Text()).starts_with(c.want)) << err.Text();
    EXPECT_TRUE(kxerr::Is(err, *c.matches)) << err.Text();
  }
  tx->Discard();
}

}  // namespace
}  // namespace orvane::kinds
