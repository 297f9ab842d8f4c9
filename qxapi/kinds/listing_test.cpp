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

class ListingServerTest : public testing::KindsFixture {
 protected:
  std::vector<qxapi::ResourceSchema> Schemas() const override {
    return {*WorkdirV1Schema, *CreateStreamV2Schema, *StreamManagerV2Schema,
            StreamWorkdirV1Schema("fs1")};
  }

  WorkdirV1 Workdir(qxapi::Tx& tx, const std::string& storage) {
    auto wds = CreateStorageWorkdirV1(tx, storage, "/wd");
    EXPECT_TRUE(wds.has_value()) << wds.error().Text();
    auto wd = CreateWorkdirV1(tx, {}, *wds, ResourceID(), ResourceID());
    EXPECT_TRUE(wd.has_value()) << wd.error().Text();
    return *wd;
  }

  ResourceID Text(qxapi::Tx& tx, const std::string& s) {
    return tx.ToPersistentID(qxapi::CreateValue(tx, JsonV1Type, MarshalStringV1(s)).value()).value();
  }
};

TEST_F(ListingServerTest, TheProviderListsItsStorages) {
  auto tx = NewTx();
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

  auto broken = CreateLsProviderV1(*tx, {*fs1, LsStorageV1{ResourceID(), "s3"}});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(),
            "failed to create LsProvider resource: storage \"s3\" (1) was not saved to platform "
            "(empty resource ID)");
  tx->Discard();

  auto tx2 = NewTx();
  auto made = CreateLsProviderV1(*tx2, {});
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_TRUE(made->Storages.empty());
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
  tx2->CreateField(holder.FieldID("ls-provider"), qxapi::FieldTypeDynamic);
  tx2->SetFieldToResource(holder.FieldID("ls-provider"), provider->ID());
  Commit(*tx2);

  auto tx3 = NewTx(false);
  auto found = FindLsProviderV1(*tx3);
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->ID(), provider->ID());
  auto storages = (*found)->Storages;
  std::sort(storages.begin(), storages.end(),
            [](const LsStorageV1& a, const LsStorageV1& b) { return a.StorageID < b.StorageID; });
  EXPECT_EQ(storages, (std::vector<LsStorageV1>{*fs1b, LsStorageV1{ResourceID(), "later"}, *s3b}));
  tx3->Discard();
}

TEST_F(ListingServerTest, StreamWorkdirsLieInTheirStorage) {
  auto tx = NewTx();
  const WorkdirV1 here = Workdir(*tx, "fs1");
  const WorkdirV1 there = Workdir(*tx, "fs2");
  auto [stream, err] = CreateStreamWorkdirV1(*tx, "fs1", here, "logs/out.txt");
  ASSERT_FALSE(err) << err.Text();
  auto [got, r, gerr] = GetStreamWorkdirV1(*tx, stream.id, std::nullopt);
  ASSERT_FALSE(gerr) << gerr.Text();
  EXPECT_EQ(got.StorageID, "fs1");
  EXPECT_EQ(got.FilePath, "logs/out.txt");
  EXPECT_EQ(got.Workdir.ID(), here.ID());

  auto [foreign, ferr] = CreateStreamWorkdirV1(*tx, "fs1", there, "");
  ASSERT_FALSE(ferr) << ferr.Text();
  auto [f, fr, mismatch] = GetStreamWorkdirV1(*tx, foreign.id, std::nullopt);
  EXPECT_TRUE(kxerr::Is(mismatch, qxapi::ErrPermanent));
  const std::string sid = kxfmt::Quote(foreign.id.String());
  EXPECT_EQ(mismatch.Text(), "cannot get workdir stream " + sid + ": workdir in stream " + sid +
                                 " is not from storage \"fs1\" (WD storage ID is \"fs2\")");

  auto [bare, berr] = CreateStreamWorkdirV1(*tx, "fs1", WorkdirV1{}, "");
  ASSERT_FALSE(berr) << berr.Text();
  auto [b, br, brerr] = GetStreamWorkdirV1(*tx, bare.id, std::nullopt);
  ASSERT_FALSE(brerr) << brerr.Text();
  EXPECT_EQ(b.FilePath, "");
  EXPECT_TRUE(b.Workdir.ID().IsEmpty());
  ASSERT_TRUE(br.has_value());
  EXPECT_FALSE(br->GetInput("workdir").value()->IsSet());

  // The version is not checked; a name without the prefix is an ordinary
  // error.
  const ResourceID v2 = tx->ToPersistentID(tx->CreateEphemeral({"StreamWorkdir/fs9", "2"}, {})).value();
  auto [v, vr, verr] = GetStreamWorkdirV1(*tx, v2, std::nullopt);
  EXPECT_FALSE(verr) << verr.Text();
  EXPECT_EQ(v.StorageID, "fs9");
  const ResourceID other = tx->ToPersistentID(tx->CreateEphemeral({"StreamWorkdirs", "1"}, {})).value();
  auto [o, orr, oerr] = GetStreamWorkdirV1(*tx, other, std::nullopt);
  EXPECT_EQ(oerr.Text(), "cannot get workdir stream " + kxfmt::Quote(other.String()) +
                             ": \"StreamWorkdirs:1\" is not a StreamWorkdir resource");
  EXPECT_FALSE(kxerr::Is(oerr, qxapi::ErrPermanent));
  tx->Discard();
}

TEST_F(ListingServerTest, StreamRequestsMadeByClients) {
  auto tx = NewTx();
  const WorkdirV1 wd = Workdir(*tx, "fs1");
  const ResourceID req = tx->CreateEphemeral(CreateStreamV2Type, {});
  tx->SetFieldToResource(req.FieldID("workdir"), wd.ID());
  tx->SetFieldToResource(req.FieldID("filePath"), Text(*tx, "out.log"));
  const ResourceID reqID = tx->ToPersistentID(req).value();
  auto [got, r, err] = GetCreateStreamV2(*tx, reqID, std::nullopt);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(got.FilePath, "out.log");
  EXPECT_EQ(got.WD.ID(), wd.ID());
  EXPECT_EQ(got.WD.Storage.StorageID, "fs1");

  const ResourceID manager = tx->CreateEphemeral(StreamManagerV2Type, {});
  auto [wrong, wr, werr] = GetCreateStreamV2(*tx, tx->ToPersistentID(manager).value(), std::nullopt);
  EXPECT_TRUE(kxerr::Is(werr, qxapi::ErrWrongResourceType));
  EXPECT_TRUE(std::string(werr.Text()).ends_with(
      R"( has wrong resource type "StreamManager:2" ("CreateStream:2" expected))"))
      << werr.Text();
  EXPECT_TRUE(std::string(werr.Text()).starts_with(R"(failed to get "CreateStream:2" resource: )"));

  const ResourceID managerID = tx->ToPersistentID(manager).value();
  auto [unset, ur, uerr] = GetStreamManagerV2(*tx, managerID, std::nullopt);
  EXPECT_TRUE(kxerr::Is(uerr, qxapi::ErrFieldIsEmpty)) << uerr.Text();
  const ResourceID dl = Text(*tx, "download");
  tx->SetFieldToResource(manager.FieldID("downloadable"), dl);
  auto [m, mr, merr] = GetStreamManagerV2(*tx, managerID, std::nullopt);
  ASSERT_FALSE(merr) << merr.Text();
  EXPECT_EQ(m.dl_id, dl);
  EXPECT_EQ(m.id, managerID);
  tx->Discard();
}

}  // namespace
}  // namespace orvane::kinds
