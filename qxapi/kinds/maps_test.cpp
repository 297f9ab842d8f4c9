// Standard maps through the client library against the real API server:
// creation with and without locked keys, keys added later, targets that are
// fields of other resources, and the reader's type rules and partial maps.
#include "qxapi/kinds/maps.h"

#include <gtest/gtest.h>

#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/kinds_test_fixture.h"
#include "qxapi/qxapi/errors.h"

namespace orvane::kinds {
namespace {

using qxapi::ResourceID;
using IDMap = std::map<std::string, ResourceID>;

class MapsTest : public testing::KindsFixture {
 protected:
  std::vector<qxapi::ResourceSchema> Schemas() const override { return {}; }

  // Several tests store the same text, such as 1, so the creation is asked not to fail on a value
  // that exists already.
  ResourceID Value(qxapi::Tx& tx, const std::string& data) {
    return tx.CreateValue(JsonV1Type, {.Data = data, .ErrorIfExists = false});
  }
  // Uses EXPECT because the helper returns a value: a failed lookup marks the test as failed and
  // yields an empty id, and the test runs on.
  ResourceID Persistent(qxapi::Tx& tx, ResourceID id) {
    auto p = tx.ToPersistentID(id);
    EXPECT_TRUE(p.has_value()) << p.error().Text();
    return p.value_or(ResourceID());
  }
};

// With no entries the loop in AddToMap does nothing, yet the lock after it must still take effect.
TEST_F(MapsTest, EmptyLockedMapHasNoFieldsAndBothSidesLocked) {
  auto tx = NewTx();
  const ResourceID id = Persistent(*tx, CreateMap(*tx, StdMapV1Type, IDMap{}, true));
  auto r = tx->GetStruct(id, true);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->InputsLocked());
  EXPECT_TRUE(r->OutputsLocked());
  EXPECT_TRUE(r->Info().Fields.empty());
  EXPECT_FALSE(r->HasData());
  EXPECT_EQ(r->Type(), StdMapV1Type);
  tx->Discard();
}

// Key a goes in through CreateMap as a resource id, key b through AddToMap as a Reference, so both
// branches of mapTargetRef are used.
TEST_F(MapsTest, KeysOfTwoCallsAreInputsLockedAfterTheSecond) {
  auto tx = NewTx();
  const ResourceID a = Value(*tx, "1");
  const ResourceID b = Value(*tx, "2");
  const ResourceID local = CreateMap(*tx, BlobMapV1Type, IDMap{{"a", a}}, false);
  EXPECT_TRUE(local.IsLocal()) << "the creator does not wait for the server";
  const ResourceID id = Persistent(*tx, local);
  auto open = tx->GetStruct(id, true);
  ASSERT_TRUE(open.has_value()) << open.error().Text();
  // The inputs have to be open here, or key b could not be added below.
  EXPECT_FALSE(open->InputsLocked());
  EXPECT_TRUE(open->OutputsLocked());

  AddToMap(*tx, id, std::map<std::string, qxapi::Reference>{{"b", b.Ref()}}, true);
  auto [mRead, err] = GetMap(*tx, BlobMapV1Type, id);
  auto& [m, res] = mRead;
  ASSERT_FALSE(err) << err.Text();
  // The map read back holds persistent ids, so the local ids of a and b are translated before the
  // comparison.
  EXPECT_EQ(m, (IDMap{{"a", Persistent(*tx, a)}, {"b", Persistent(*tx, b)}}));
  ASSERT_TRUE(res.has_value());
  EXPECT_TRUE(res->InputsLocked());
  tx->Discard();
}

// The entry k is read twice: while its target field has no value, and after that field was set and
// committed.
TEST_F(MapsTest, AFieldTargetIsFollowedUntilItResolves) {
  auto tx = NewTx();
  const qxapi::ResourceType source{"test/kinds", "1"};
  const ResourceID src = tx->CreateEphemeral(source, {});
  tx->CreateField(src.FieldID("out"), qxapi::FieldTypeOutput);
  tx->LockInputs(src);
  const ResourceID local = CreateEphMap(
      *tx, StdMapV1Type, std::map<std::string, qxapi::FieldID>{{"k", src.FieldID("out")}}, true);
  const ResourceID id = Persistent(*tx, local);

  auto [beforeRead, err] = GetMap(*tx, {}, id);
  auto& [before, res] = beforeRead;
  ASSERT_FALSE(err) << err.Text();
  // A target still pending is neither dropped nor reported as an error; its key stays, with the
  // empty id.
  EXPECT_EQ(before, (IDMap{{"k", ResourceID()}}));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->Type(), StdMapV1Type) << "an ephemeral map keeps the type it is given";
  EXPECT_TRUE(res->Features().Ephemeral);

  const ResourceID v = Value(*tx, "3");
  // Only the source field is set here. The map itself is not touched again, so a changed entry for
  // k shows that the reference was followed.
  tx->SetFieldToResource(src.FieldID("out"), v);
  tx->LockOutputs(src);
  // A root holds the map, so that it outlives the transaction.
  const ResourceID root = tx->CreateRoot({"test/kindsRoot", "1"});
  tx->CreateField(root.FieldID("map"), qxapi::FieldTypeDynamic);
  tx->SetFieldToResource(root.FieldID("map"), local);
  Commit(*tx);

  // A second transaction reads the committed state; the first one is still asked to translate its
  // local ids.
  auto check = NewTx(false);
  auto [afterRead, err2] = GetMap(*check, StdMapV1Type, tx->ToPersistentID(local).value());
  auto& [after, res2] = afterRead;
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_EQ(after, (IDMap{{"k", tx->ToPersistentID(v).value()}}));
  check->Discard();
}

// One map with good inputs a and b and a failed input c is read with no type, its own type and a
// foreign type; a plain value is read last.
TEST_F(MapsTest, ReaderTypeRulesAndInputsInError) {
  auto tx = NewTx();
  const ResourceID a = Value(*tx, "1");
  const ResourceID b = Value(*tx, "2");
  const ResourceID local = CreateMap(*tx, BinaryMapV1Type, IDMap{{"a", a}, {"b", b}}, false);
  tx->CreateField(local.FieldID("c"), qxapi::FieldTypeInput);
  ASSERT_FALSE(tx->SetFieldToErrorMessage(local.FieldID("c"), "no data for c"));
  tx->LockInputs(local);
  const ResourceID id = Persistent(*tx, local);
  const ResourceID value = Persistent(*tx, Value(*tx, "4"));
  const IDMap good{{"a", Persistent(*tx, a)}, {"b", Persistent(*tx, b)}};

  // The empty type goes through GetResource and the exact one through GetCheck; both must end in
  // the same partial answer.
  for (const qxapi::ResourceType& t : {qxapi::ResourceType{}, BinaryMapV1Type}) {
    SCOPED_TRACE(t.String());
    auto [mRead, err] = GetMap(*tx, t, id);
    auto& [m, res] = mRead;
    EXPECT_EQ(m, good);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->ID(), id);
    // The colon and the text after it show that the stored error was wrapped, not replaced by the
    // message without a cause.
    EXPECT_TRUE(std::string(err.Text()).starts_with("field \"c\" has error: ")) << err.Text();
    EXPECT_NE(std::string(err.Text()).find("no data for c"), std::string::npos) << err.Text();
  }

  // A type mismatch ends the read before any input is looked at, so even the good entries a and b
  // are missing.
  auto [mRead, err] = GetMap(*tx, BlobMapV1Type, id);
  auto& [m, res] = mRead;
  EXPECT_TRUE(m.empty());
  EXPECT_FALSE(res.has_value());
  EXPECT_TRUE(kxerr::Is(err, qxapi::ErrWrongResourceType)) << err.Text();

  // The empty type lets the value through the fetch, so the failure comes from the step that views
  // it as structural.
  auto [vmRead, verr] = GetMap(*tx, {}, value);
  auto& [vm, vres] = vmRead;
  EXPECT_TRUE(vm.empty());
  EXPECT_FALSE(vres.has_value());
  EXPECT_TRUE(kxerr::Is(verr, qxapi::ErrPermanent)) << verr.Text();
  EXPECT_NE(std::string(verr.Text()).find("is not structural"), std::string::npos) << verr.Text();
  tx->Discard();
}

}  // namespace
}  // namespace orvane::kinds
