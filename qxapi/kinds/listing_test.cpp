// The listing and stream kinds through the client against the real server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/helpers.h"
#include "qxapi/kinds/kinds_test_fixture.h"
#include "qxapi/kinds/listing.h"
#include "qxapi/kinds/streams.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::kinds {
namespace {

using qxapi::ResourceID;

// The StreamWorkdir schema covers "fs1" alone, since the storage is part of that type's name. The
// listing kinds need no schema here: the provider's fields are dynamic and are created explicitly.
class ListingServerTest : public testing::KindsFixture {
 protected:
  std::vector<qxapi::ResourceSchema> Schemas() const override {
    return {*WorkdirV1Schema, *CreateStreamV2Schema, *StreamManagerV2Schema,
            StreamWorkdirV1Schema("fs1")};
  }

  // Builds a storage workdir at "/wd" and a workdir on top of it. The storage passed here is the
  // one that readers later report as the workdir's Storage.StorageID.
  WorkdirV1 Workdir(qxapi::Tx& tx, const std::string& storage) {
    auto wds = CreateStorageWorkdirV1(tx, storage, "/wd");
    EXPECT_TRUE(wds.has_value()) << wds.error().Text();
    auto wd = CreateWorkdirV1(tx, {}, *wds, ResourceID(), ResourceID());
    EXPECT_TRUE(wd.has_value()) << wd.error().Text();
    return *wd;
  }

  // Stores s as a JSON string value and returns its persistent ID, which can be compared directly
  // with IDs in records that were read back.
  ResourceID Text(qxapi::Tx& tx, const std::string& s) {
    return tx.ToPersistentID(qxapi::CreateValue(tx, JsonV1Type, MarshalStringV1(s)).value()).value();
  }
};

// Runs in three transactions: the first tries the missing provider and the failures and is
// discarded, the second commits a provider, and the third reads it back without write access.
TEST_F(ListingServerTest, TheProviderListsItsStorages) {
  auto tx = NewTx();
  // Has to come before any creation: a missing provider must be a success that holds an empty
  // optional.
  auto none = FindLsProviderV1(*tx);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->has_value());

  auto fs1 = CreateLsStorageV1(*tx, "fs1");
  ASSERT_TRUE(fs1) << fs1.error().Text();
  auto s3 = CreateLsStorageV1(*tx, "s3");
  ASSERT_TRUE(s3) << s3.error().Text();
  EXPECT_EQ(tx->GetValue(fs1->ID()).value().Type().String(), "LS/fs1:1");
  auto again = CreateLsStorageV1(*tx, "fs1");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->ID(), fs1->ID()) << "one listing resource per storage";

  auto empty = CreateLsStorageV1(*tx, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "failed to create LS/:1 resource: empty StorageID");
  EXPECT_TRUE(kxerr::Is(empty.error(), qxapi::ErrPermanent));

  // "fs1" at position 0 passes and its field is queued; the record without an ID at position 1
  // stops the loop, hence the "(1)" in the message.
  auto broken = CreateLsProviderV1(*tx, {*fs1, LsStorageV1{ResourceID(), "s3"}});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(),
            "failed to create LsProvider resource: storage \"s3\" (1) was not saved to platform "
            "(empty resource ID)");
  // Drops the provider and the "fs1" field queued by the failed call, so the next transaction
  // starts from an empty state.
  tx->Discard();

  auto tx2 = NewTx();
  auto made = CreateLsProviderV1(*tx2, {});
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_TRUE(made->Storages.empty());
  // Created again, because the resources of the first transaction went with its discard.
  auto fs1b = CreateLsStorageV1(*tx2, "fs1");
  ASSERT_TRUE(fs1b) << fs1b.error().Text();
  auto s3b = CreateLsStorageV1(*tx2, "s3");
  ASSERT_TRUE(s3b) << s3b.error().Text();
  auto provider = CreateLsProviderV1(*tx2, {*fs1b, *s3b});
  ASSERT_TRUE(provider) << provider.error().Text();
  EXPECT_EQ(provider->ID(), made->ID()) << "the existing provider is taken";
  // A field that refers to nothing yet.
  tx2->CreateField(provider->StorageFieldID("later"), qxapi::FieldTypeDynamic);
  // Held by a root, as the main data manager's controller resource holds it,
  // so that it outlives the transaction.
  const ResourceID holder = tx2->CreateRoot({"test/lsHolder", "1"});
  // No schema is registered for the holder's type, so its field must be created before it can be
  // set.
  tx2->CreateField(holder.FieldID("ls-provider"), qxapi::FieldTypeDynamic);
  tx2->SetFieldToResource(holder.FieldID("ls-provider"), provider->ID());
  Commit(*tx2);

  auto tx3 = NewTx(false);
  auto found = FindLsProviderV1(*tx3);
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->ID(), provider->ID());
  auto storages = (*found)->Storages;
  // Fields come back in no fixed order, so the records are sorted by storage ID: "fs1", "later",
  // "s3".
  std::sort(storages.begin(), storages.end(),
            [](const LsStorageV1& a, const LsStorageV1& b) { return a.StorageID < b.StorageID; });
  // "later" was created but never set, and must still be listed, with an empty ID.
  EXPECT_EQ(storages, (std::vector<LsStorageV1>{*fs1b, LsStorageV1{ResourceID(), "later"}, *s3b}));
  tx3->Discard();
}

// Creation accepts any workdir; the storage is compared on reading. The cases are a matching
// workdir, one from another storage, none at all, and two resources made by hand with unusual
// types.
TEST_F(ListingServerTest, StreamWorkdirsLieInTheirStorage) {
  auto tx = NewTx();
  const WorkdirV1 here = Workdir(*tx, "fs1");
  const WorkdirV1 there = Workdir(*tx, "fs2");
  auto stream = CreateStreamWorkdirV1(*tx, "fs1", here, "logs/out.txt");
  ASSERT_TRUE(stream.has_value()) << stream.error().Text();
  auto read = GetStreamWorkdirV1(*tx, stream->id, std::nullopt);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  const StreamWorkdirV1& got = read->record;
  EXPECT_EQ(got.StorageID, "fs1");
  EXPECT_EQ(got.FilePath, "logs/out.txt");
  EXPECT_EQ(got.Workdir.ID(), here.ID());

  // The stream's type says "fs1" while its workdir lies in "fs2". Creating it succeeds, and the
  // read below fails permanently.
  auto foreign = CreateStreamWorkdirV1(*tx, "fs1", there, "");
  ASSERT_TRUE(foreign.has_value()) << foreign.error().Text();
  auto f = GetStreamWorkdirV1(*tx, foreign->id, std::nullopt);
  ASSERT_FALSE(f.has_value());
  const kxerr::Error& mismatch = f.error();
  EXPECT_TRUE(kxerr::Is(mismatch, qxapi::ErrPermanent));
  // The stream's ID appears twice in the message, once in the outer wrap and once in the mismatch
  // itself.
  const std::string sid = kxfmt::Quote(foreign->id.String());
  EXPECT_EQ(mismatch.Text(), "cannot get workdir stream " + sid + ": workdir in stream " + sid +
                                 " is not from storage \"fs1\" (WD storage ID is \"fs2\")");

  // A default WorkdirV1 has an empty ID, so the workdir field stays unset and there is no storage
  // to compare: the read succeeds with an empty workdir.
  auto bare = CreateStreamWorkdirV1(*tx, "fs1", WorkdirV1{}, "");
  ASSERT_TRUE(bare.has_value()) << bare.error().Text();
  auto b = GetStreamWorkdirV1(*tx, bare->id, std::nullopt);
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_EQ(b->record.FilePath, "");
  EXPECT_TRUE(b->record.Workdir.ID().IsEmpty());
  const std::optional<qxapi::StructuralResource>& br = b->view;
  ASSERT_TRUE(br.has_value());
  EXPECT_FALSE(br->GetInput("workdir").value()->IsSet());

  // The version is not checked; a name without the prefix is an ordinary
  // error.
  const ResourceID v2 = tx->ToPersistentID(tx->CreateEphemeral({"StreamWorkdir/fs9", "2"}, {})).value();
  // The storage ID is taken from the type name, so "StreamWorkdir/fs9" gives "fs9" even with
  // version "2".
  auto v = GetStreamWorkdirV1(*tx, v2, std::nullopt);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(v->record.StorageID, "fs9");
  // Differs from the accepted names by having "s" where the slash belongs, so it must not pass as
  // a stream workdir.
  const ResourceID other = tx->ToPersistentID(tx->CreateEphemeral({"StreamWorkdirs", "1"}, {})).value();
  auto o = GetStreamWorkdirV1(*tx, other, std::nullopt);
  ASSERT_FALSE(o.has_value());
  const kxerr::Error& oerr = o.error();
  EXPECT_EQ(oerr.Text(), "cannot get workdir stream " + kxfmt::Quote(other.String()) +
                             ": \"StreamWorkdirs:1\" is not a StreamWorkdir resource");
  EXPECT_FALSE(kxerr::Is(oerr, qxapi::ErrPermanent));
  tx->Discard();
}

// Builds the resources field by field instead of through a create function, as a client would, and
// checks that the readers understand them.
TEST_F(ListingServerTest, StreamRequestsMadeByClients) {
  auto tx = NewTx();
  const WorkdirV1 wd = Workdir(*tx, "fs1");
  // The registered schema declares this type's fields, so they can be set below without a
  // CreateField call.
  const ResourceID req = tx->CreateEphemeral(CreateStreamV2Type, {});
  tx->SetFieldToResource(req.FieldID("workdir"), wd.ID());
  tx->SetFieldToResource(req.FieldID("filePath"), Text(*tx, "out.log"));
  const ResourceID reqID = tx->ToPersistentID(req).value();
  auto read = GetCreateStreamV2(*tx, reqID, std::nullopt);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  const CreateStreamV2& got = read->record;
  EXPECT_EQ(got.FilePath, "out.log");
  EXPECT_EQ(got.WD.ID(), wd.ID());
  EXPECT_EQ(got.WD.Storage.StorageID, "fs1");

  // Serves twice: first as a resource of the wrong type for the CreateStream reader, then as the
  // subject of the StreamManager checks.
  const ResourceID manager = tx->CreateEphemeral(StreamManagerV2Type, {});
  auto wrong = GetCreateStreamV2(*tx, tx->ToPersistentID(manager).value(), std::nullopt);
  ASSERT_FALSE(wrong.has_value());
  const kxerr::Error& werr = wrong.error();
  EXPECT_TRUE(kxerr::Is(werr, qxapi::ErrWrongResourceType));
  // Only the start and the end of the message are compared; the part between them is left open.
  EXPECT_TRUE(std::string(werr.Text()).ends_with(
      R"( has wrong resource type "StreamManager:2" ("CreateStream:2" expected))"))
      << werr.Text();
  EXPECT_TRUE(std::string(werr.Text()).starts_with(R"(failed to get "CreateStream:2" resource: )"));

  const ResourceID managerID = tx->ToPersistentID(manager).value();
  // An unset "downloadable" is an error here, unlike an unset storage field of the listing
  // provider, which is read as an empty ID.
  auto unset = GetStreamManagerV2(*tx, managerID, std::nullopt);
  ASSERT_FALSE(unset.has_value());
  EXPECT_TRUE(kxerr::Is(unset.error(), qxapi::ErrFieldIsEmpty)) << unset.error().Text();
  const ResourceID dl = Text(*tx, "download");
  // The field is set through the ID returned on creation and read through the persistent one; both
  // name the same resource, so the same reader now succeeds.
  tx->SetFieldToResource(manager.FieldID("downloadable"), dl);
  auto m = GetStreamManagerV2(*tx, managerID, std::nullopt);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->record.dl_id, dl);
  EXPECT_EQ(m->record.id, managerID);
  tx->Discard();
}

}  // namespace
}  // namespace orvane::kinds
