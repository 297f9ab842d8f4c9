// Blob kinds through the client library against the real API server: the
// identity bytes, one Blob per hash, the finders' (found, error) pairs on
// graphs built by hand, and the storage blob reader's type rules.
#include "qxapi/kinds/blob.h"

#include <gtest/gtest.h>

#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/helpers.h"
#include "qxapi/kinds/kinds_test_fixture.h"
#include "qxapi/qxapi/errors.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::kinds {
namespace {

using qxapi::ResourceID;

// The hex text is the value of the hash; tests use a different one for each Blob they need to tell
// apart.
BlobV1Data Data(const std::string& hex) { return BlobV1Data{"Content/SHA256", kxjson::Hex(hex)}; }

// Provides storage blobs made by the real creator and Blobs put together by hand, so that the
// finder can be shown field states the creator does not produce here.
class BlobTest : public testing::KindsFixture {
 protected:
  std::vector<qxapi::ResourceSchema> Schemas() const override {
    return {*BlobV1Schema, *StorageBlobConvertV1Schema};
  }

  // The path is derived from the hash, so blobs of different hashes also differ in metadata. A
  // failure is recorded with EXPECT and gives back an empty record, since the fatal ASSERT macros
  // cannot be used in a function that returns a value.
  StorageBlobV1 StorageBlob(qxapi::Tx& tx, const std::string& storage, const std::string& hex,
                            bool toPrimary = false) {
    auto sb = CreateStorageBlobV1(
        tx, storage, toPrimary, Data(hex),
        StorageBlobV1Metadata{"dir/" + hex, kxjson::BigUInt<uint64_t>(1024), "txt"});
    EXPECT_TRUE(sb.has_value()) << sb.error().Text();
    return sb.value_or(StorageBlobV1{});
  }

  // A Blob made by hand, with its incarnation field when a storage is given.
  ResourceID HandMadeBlob(qxapi::Tx& tx, const std::string& hex, const std::string& storage,
                          const std::function<void(qxapi::Tx&, const qxapi::FieldID&)>& fill) {
    // The data is marshalled from the same Data(hex) that the finder is later asked for, so the
    // two agree on the identity.
    ResourceID b = tx.CreateSingleton(BlobV1Type, {.Data = marshalJSON(Data(hex)).value()});
    // With an empty storage there is no incarnation field and fill is not called, so the caller
    // may pass nullptr for it.
    if (!storage.empty()) {
      qxapi::FieldID f = b.FieldIDWithPrefix("incarnation", storage);
      tx.CreateField(f, qxapi::FieldTypeDynamic);
      fill(tx, f);
    }
    return tx.ToPersistentID(b).value_or(ResourceID());
  }
};

// Letter case in the hash text is kept: "00FFab" is not turned into lower case. The size is a
// string, so that even 18446744073709551615 survives readers that keep numbers as doubles, which
// are exact for integers only up to 2^53.
TEST_F(BlobTest, IdentityAndMetadataAreWrittenByteForByte) {
  testing::ExpectBytes({
      {"identity keeps the hex text as given", marshalJSON(Data("00FFab")),
       R"({"hashOrigin":"Content/SHA256","hashValue":"00FFab"})"},
      {"empty identity", marshalJSON(BlobV1Data{}), R"({"hashOrigin":"","hashValue":""})"},
      {"metadata with the size as a decimal string",
       marshalJSON(StorageBlobV1Metadata{"a/b", kxjson::BigUInt<uint64_t>(1024), "txt"}),
       R"({"path":"a/b","sizeBytes":"1024","extension":"txt"})"},
      {"metadata of the largest size",
       marshalJSON(StorageBlobV1Metadata{"", kxjson::BigUInt<uint64_t>(UINT64_MAX), ""}),
       R"({"path":"","sizeBytes":"18446744073709551615","extension":""})"},
  });
  // "zz" is no hex text, and the failure has to be a permanent error.
  BlobV1Data bad;
  EXPECT_TRUE(
      kxerr::Is(unmarshalJSON(R"({"hashOrigin":"x","hashValue":"zz"})", bad), qxapi::ErrPermanent));
  EXPECT_TRUE(StorageBlobV1{}.IsEmpty());
  // A storage name alone makes the record non-empty even though it has no id.
  // CreateRefusesAnIncarnationWithoutID builds on this state.
  StorageBlobV1 named;
  named.StorageID = "s1";
  EXPECT_FALSE(named.IsEmpty());
}

// Creates a Blob, commits it, and creates it again by the same hash in a second transaction, which
// must find the first one.
TEST_F(BlobTest, OneBlobPerHashWithItsIncarnation) {
  auto tx = NewTx();
  const StorageBlobV1 sb = StorageBlob(*tx, "s1", "aa01", true);
  auto [made, err] = CreateBlobV1(*tx, Data("aa01"), sb);
  ASSERT_FALSE(err) << err.Text();
  // The creator returns an id that is already persistent, so it can be compared across
  // transactions.
  EXPECT_FALSE(made.id.IsLocal());
  EXPECT_FALSE(made.dummy_id.IsEmpty());
  EXPECT_EQ(made.IncarnationStorage, "s1");
  EXPECT_EQ(made.Incarnation, sb);
  // A root holds the Blob, so that it outlives the transaction.
  const ResourceID root = tx->CreateRoot({"test/kindsRoot", "1"});
  tx->CreateField(root.FieldID("blob"), qxapi::FieldTypeDynamic);
  tx->SetFieldToResource(root.FieldID("blob"), made.id);
  Commit(*tx);

  auto again = NewTx();
  // The returned record tells what this call did. No incarnation was given, so dummy id and
  // storage are empty, although the stored Blob still has its s1 incarnation, as the read below
  // shows.
  auto [second, err2] = CreateBlobV1(*again, Data("aa01"), StorageBlobV1{});
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_EQ(second.id, made.id);
  EXPECT_TRUE(second.dummy_id.IsEmpty());
  EXPECT_EQ(second.IncarnationStorage, "");

  auto got = GetBlobV1(*again, made.id, std::nullopt);
  ASSERT_TRUE(got) << got.error().Text();
  const auto& [read, res] = *got;
  EXPECT_EQ(read, made);
  ASSERT_TRUE(res.has_value());
  // Given the resource with its fields, the getter reads nothing more.
  auto reread = GetBlobV1(*again, ResourceID(), res);
  ASSERT_TRUE(reread) << reread.error().Text();
  EXPECT_EQ(reread->record, made);
  again->Discard();
}

TEST_F(BlobTest, CreateRefusesAnIncarnationWithoutID) {
  // The count for a body that does nothing serves as the baseline, so messages that any
  // transaction costs cancel out of the comparison.
  const int empty = MessagesOf([](qxapi::Tx&) {});
  const int refused = MessagesOf([](qxapi::Tx& tx) {
    StorageBlobV1 unsaved;
    // Storage set but no id: this is not the empty record that means "no incarnation", so the
    // creator must refuse it instead of leaving the incarnation out.
    unsaved.StorageID = "s1";
    auto [b, err] = CreateBlobV1(tx, Data("aa"), unsaved);
    EXPECT_EQ(err.Text(),
              "failed to create Blob resource: Blob incarnation resource was not saved to Platform "
              "(no ID)");
  });
  // The check has to come before the Blob is queued; otherwise a refused call would still leave a
  // resource in the transaction.
  EXPECT_EQ(refused, empty) << "nothing may be queued";
}

// Each Blob below has its own hash and one state of the incarnation field. The table then looks
// them up by hash and compares what the finder reports.
TEST_F(BlobTest, FinderOnGraphs) {
  auto tx = NewTx();
  const StorageBlobV1 sb = StorageBlob(*tx, "s1", "0b01");
  HandMadeBlob(*tx, "0b00", "", nullptr);
  HandMadeBlob(*tx, "0b01", "s1",
               [&](qxapi::Tx& t, const qxapi::FieldID& f) { t.SetDummy(f, sb.id.Ref()); });
  // The field itself carries an error, so there is no dummy to read and the finder must mark the
  // incarnation as broken.
  HandMadeBlob(*tx, "0b02", "s2", [](qxapi::Tx& t, const qxapi::FieldID& f) {
    ASSERT_FALSE(t.SetFieldToErrorMessage(f, "copy lost"));
  });
  HandMadeBlob(*tx, "0b03", "s3",
               [](qxapi::Tx& t, const qxapi::FieldID& f) { t.SetDummy(f, std::nullopt); });
  // An incarnation that names a resource which is no storage blob.
  const ResourceID notABlob = RawValue(*tx, JsonV1Type, R"("x")");
  HandMadeBlob(*tx, "0b04", "s4",
               [&](qxapi::Tx& t, const qxapi::FieldID& f) { t.SetDummy(f, notABlob.Ref()); });

  // What the finder must report for one hash. When err_part is set, only hex and err_part are
  // used, and the remaining columns are not looked at.
  struct Case {
    std::string name;
    std::string hex;
    bool found;
    std::string err_part;  // "" for no error
    bool broken;
    bool dummy;
    std::string storage;
    StorageBlobV1 incarnation;
  };
  // A broken or still missing incarnation is no error: the Blob counts as found, with its storage
  // named and the incarnation left empty. Only a dummy that holds something else than a storage
  // blob makes the lookup fail.
  const Case cases[] = {
      {"unknown hash", "0bff", false, "", false, false, "", {}},
      {"no incarnation", "0b00", true, "", false, false, "", {}},
      {"incarnation set", "0b01", true, "", false, true, "s1", sb},
      {"incarnation broken", "0b02", true, "", true, false, "s2", {}},
      {"dummy without value", "0b03", true, "", false, true, "s3", {}},
      {"dummy holding no storage blob",
       "0b04",
       true,
       "cannot find Blob resource by data: read \"s4\" dummy field value",
       false,
       true,
       "s4",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto find = FindBlobV1(*tx, Data(c.hex));
    if (!c.err_part.empty()) {
      ASSERT_FALSE(find);
      EXPECT_TRUE(std::string(find.error().Text()).starts_with(c.err_part)) << find.error().Text();
      continue;
    }
    ASSERT_TRUE(find) << find.error().Text();
    EXPECT_EQ(find->has_value(), c.found);
    // For an unknown hash the checks below run on a default record, which agrees with the false
    // and empty columns of that row.
    const BlobV1 b = find->value_or(BlobV1{});
    EXPECT_EQ(b.incarnation_broken, c.broken);
    EXPECT_EQ(!b.dummy_id.IsEmpty(), c.dummy);
    EXPECT_EQ(b.IncarnationStorage, c.storage);
    EXPECT_EQ(b.Incarnation, c.incarnation);
    // The identity is compared only when a Blob was found, since the default record has no hash.
    if (c.found) {
      EXPECT_EQ(static_cast<const BlobV1Data&>(b), Data(c.hex));
    }
  }
  tx->Discard();
}

TEST_F(BlobTest, StorageBlobReadersAndTheirTypeRules) {
  auto tx = NewTx();
  const StorageBlobV1 up = StorageBlob(*tx, "s1", "cc01", true);
  const StorageBlobV1 down = StorageBlob(*tx, "s1", "cc02", false);
  // There are two layers here: the outer value says the call succeeded, the inner one that the key
  // exists.
  auto flag = tx->ResourceKeyValueGetIfExists(down.id, std::string(kStorageBlobUploadToPrimaryKey));
  ASSERT_TRUE(flag.has_value()) << flag.error().Text();
  EXPECT_TRUE(flag->has_value()) << "the flag is written also when false";

  // Four resources share these bytes and differ in type or metadata, so whatever the readers do
  // differently with them does not come from the data.
  const std::string identity = marshalJSON(Data("cc03")).value();
  // Metadata and flag are added by hand, which makes this blob complete apart from its version 2.
  // The reader accepts it and takes s9 from the type name.
  const ResourceID v2 = RawValue(*tx, {"Blob/s9", "2"}, identity);
  ASSERT_FALSE(qxapi::SetMetadata(
      *tx, v2, std::string(kStorageBlobInfoKey),
      defaultMarshaler(StorageBlobV1Metadata{"p", kxjson::BigUInt<uint64_t>(5), "e"})));
  tx->ResourceKeyValueSetFlag(v2, std::string(kStorageBlobUploadToPrimaryKey), false);
  const ResourceID noMeta = RawValue(*tx, StorageBlobV1Type("s8"), identity);
  const ResourceID plainBlob = RawValue(*tx, {"Blob", "1"}, identity);
  // The name has a slash and mentions storages, but its head is not "Blob", so the reader must
  // refuse it.
  const ResourceID copy = RawValue(*tx, {"BlobCopy/s1Tos2", "1"}, identity);

  // An empty err means the read succeeds and storage is checked; otherwise err is the beginning of
  // the text and permanent tells whether the error must be a permanent one.
  struct Case {
    std::string name;
    ResourceID id;
    std::string storage;
    std::string err;  // "" for no error
    bool permanent;
  };
  auto q = [](ResourceID id) { return kxfmt::Quote(id.String()); };
  const Case cases[] = {
      {"to primary", up.id, "s1", "", false},
      {"not to primary", down.id, "s1", "", false},
      {"another version", v2, "s9", "", false},
      {"no metadata", noMeta, "",
       "cannot get StorageBlob " + q(noMeta) + ": failed to read Storage Blob resource " +
           q(noMeta) + " metadata: ",
       true},  // the blob's own fault: what reads it fails, not its controller
      {"the Blob type itself", plainBlob, "",
       "cannot get StorageBlob " + q(plainBlob) +
           ": unexpected Storage Blob type \"Blob:1\": resource " + q(plainBlob) +
           " is probably not a Storage Blob",
       true},
      {"a request kind", copy, "",
       "cannot get StorageBlob " + q(copy) +
           ": unexpected Storage Blob type \"BlobCopy/s1Tos2:1\": resource " + q(copy) +
           " is probably not a Storage Blob",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sb = GetStorageBlobV1(*tx, c.id);
    if (!c.err.empty()) {
      ASSERT_FALSE(sb);
      EXPECT_TRUE(std::string(sb.error().Text()).starts_with(c.err)) << sb.error().Text();
      EXPECT_EQ(kxerr::Is(sb.error(), qxapi::ErrPermanent), c.permanent);
      continue;
    }
    ASSERT_TRUE(sb) << sb.error().Text();
    EXPECT_EQ(sb->record.StorageID, c.storage);
    EXPECT_EQ(sb->record.id, c.id);
  }
  // The table compared only storage and id. Here the full record read back must equal what the
  // creator returned.
  for (const StorageBlobV1& want : {up, down}) {
    auto sb = GetStorageBlobV1(*tx, want.id);
    ASSERT_TRUE(sb) << sb.error().Text();
    EXPECT_EQ(sb->record, want);
  }

  // The finder: unknown, known, and known but unreadable.
  auto none = FindStorageBlobV1(*tx, "s1", Data("ccff"));
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->has_value());
  auto known = FindStorageBlobV1(*tx, "s1", Data("cc01"));
  ASSERT_TRUE(known) << known.error().Text();
  ASSERT_TRUE(known->has_value());
  EXPECT_EQ(**known, up);
  // The hash cc03 exists in s8 but without metadata. The finder must report that as an error and
  // not as "not found", which would hide the damaged blob.
  auto broken = FindStorageBlobV1(*tx, "s8", Data("cc03"));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(std::string(broken.error().Text())
                  .starts_with(
                      "cannot find Blob/s8 resource by data: failed to read Storage Blob resource"))
      << broken.error().Text();

  // The storage name becomes part of the resource type, so an empty one is refused with a
  // permanent error.
  auto empty = CreateStorageBlobV1(*tx, "", false, Data("cc04"), {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(),
            "failed to create StorageBlob resource for storage \"\": empty StorageID");
  EXPECT_TRUE(kxerr::Is(empty.error(), qxapi::ErrPermanent));
  tx->Discard();
}

// The request holds its storage blob in the incarnation field, and the reader returns the full
// blob record from there.
TEST_F(BlobTest, ConvertRequestNamesItsStorageBlob) {
  auto tx = NewTx();
  const StorageBlobV1 sb = StorageBlob(*tx, "s1", "dd01");
  auto made = CreateStorageBlobConvertV1(*tx, sb);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  auto got = GetStorageBlobConvertV1(*tx, made->id, std::nullopt);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->record.id, made->id);
  EXPECT_EQ(got->record.Incarnation, sb);

  auto q = [](ResourceID id) { return kxfmt::Quote(id.String()); };
  // Creating a request from an empty storage blob succeeds. The missing blob shows only on
  // reading, as an error that names the empty field.
  auto bare = CreateStorageBlobConvertV1(*tx, StorageBlobV1{});
  ASSERT_TRUE(bare.has_value()) << bare.error().Text();
  auto g2 = GetStorageBlobConvertV1(*tx, bare->id, std::nullopt);
  ASSERT_FALSE(g2);
  EXPECT_TRUE(kxerr::Is(g2.error(), qxapi::ErrFieldIsEmpty)) << g2.error().Text();
  EXPECT_EQ(g2.error().Text(), "cannot get StorageBlobConvert resource " + q(bare->id) +
                           ": cannot get Storage Blob ID: field \"incarnation\" is empty");

  // A resource of another type is refused by its type, before the reader gets to the missing
  // incarnation field: the text speaks of the type only.
  const ResourceID other = tx->ToPersistentID(tx->CreateEphemeral({"test/kinds", "1"}, {})).value();
  auto g3 = GetStorageBlobConvertV1(*tx, other, std::nullopt);
  ASSERT_FALSE(g3);
  EXPECT_TRUE(kxerr::Is(g3.error(), qxapi::ErrPermanent));
  EXPECT_EQ(g3.error().Text(), "cannot get StorageBlobConvert resource " + q(other) +
                           ": \"test/kinds:1\" is not a StorageBlobConvert resource");
  tx->Discard();
}

}  // namespace
}  // namespace orvane::kinds
