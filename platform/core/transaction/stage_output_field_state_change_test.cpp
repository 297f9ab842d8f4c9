#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/core/transaction/listeners.h"
#include "platform/core/transaction/stage_test_support.h"
#include "platform/core/transaction/tx.h"
#include "platform/model/identities.h"
#include "platform/model/listeners.h"
#include "platform/model/system_events.h"
#include "platform/model/tx_info.h"

namespace orvane::core::transaction {
namespace {

using model::ResourceID;

using FieldStageTest = testing::StageTest;

// An output that joins a resource already broken (as a duplicate's copy
// may add one) takes the resource's error in the commit that creates it.
TEST_F(FieldStageTest, OutputCreatedOnABrokenResourceTakesItsError) {
  ResourceID r;
  Commit([&](Tx& tx) {
    r = *tx.CreateStructResource(calc_, {});
    ASSERT_FALSE(tx.SetResourceError(r, *tx.CreateError("boom")));
    ASSERT_FALSE(addResourceHolder(tx, r, 1));
  });
  ASSERT_EQ(State(r).Status(), model::resourceStatusError);
  Commit([&](Tx& tx) {
    ASSERT_FALSE(tx.createFieldWithCaller(r.Field("late"), model::FieldTypeOutput, false));
  });
  auto ro = Open(false);
  const ResourceID resErr = *ro->GetResourceErrorID(r);
  ro->Discard();
  ASSERT_TRUE(resErr.IsSet());
  EXPECT_EQ(Field(r.Field("late")).Error(), resErr);
  EXPECT_EQ(State(r).Body().numberOfOutputFieldsBroken, 1u);
}

// An output of a resource without deduplication counts its value and
// writes no glossary record and no link.
TEST_F(FieldStageTest, OutputWithoutDeduplicationOnlyCountsItsValue) {
  ResourceID r;
  Commit([&](Tx& tx) {
    r = *tx.CreateEphemeralResource(calc_, {});
    ASSERT_FALSE(tx.CreateField(r.Field("out"), model::FieldTypeOutput));
    ASSERT_FALSE(tx.LockInputs(r));
    ASSERT_FALSE(addResourceHolder(tx, r, 1));
  });
  Commit([&](Tx& tx) { ASSERT_FALSE(tx.AssignFieldResourceRef(r.Field("out"), Value(tx, 'o'))); });
  const model::ResourceState state = State(r);
  const auto& b = state.Body();
  EXPECT_EQ(b.numberOfOutputFieldsSet, 1u);
  EXPECT_EQ(b.numberOfOutputFieldsResolved, 1u);
  EXPECT_EQ(b.numberOfOutputFieldsBroken, 0u);
  for (const db::Bytes& key : AllKeys()) {
    ASSERT_GE(key.size(), 2u);
    const int table = key[0] << 8 | key[1];
    for (int glossary : {0x4101, 0x3101, 0x4301, 0x4201}) EXPECT_NE(table, glossary);
  }
}

model::AlternativeID AID(uint8_t n) {
  model::AlternativeID::Array b{};
  b[15] = n;
  return model::AlternativeID(b);
}

model::CanonicalID CID(uint8_t n) {
  model::CanonicalID::Array b{};
  b[15] = n;
  return model::CanonicalID(b);
}

template <class ID>
db::Bytes Raw(const ID& id) {
  return db::Bytes(id.Raw().begin(), id.Raw().end());
}

// A TID->AID record already stored with the same bytes is not counted
// again; one stored with another AID is replaced and that AID loses its
// holder (and, at its last, its AID->CID record).
TEST_F(FieldStageTest, TIDtoAIDRecordCountsEachAlternativeIDOnce) {
  model::TopologicalID::Array t{};
  t[15] = 9;
  const model::TopologicalID tid(t);
  const model::FieldTIDtoAID toFirst{tid, AID(1)}, toSecond{tid, AID(2)};
  auto change = [&](const model::FieldTIDtoAID* o, const model::FieldTIDtoAID* n) {
    Commit([&](Tx& tx) {
      FieldStateChange* fc = *tx.getFieldStateChange(ResourceID(5).Field("out"));
      ASSERT_FALSE(tx.processTopologyFieldTIDtoAIDChange(*fc, o, n));
    });
  };
  Store(model::FieldAIDtoCID{AID(1), CID(1)}.Key(), model::FieldAIDtoCID{AID(1), CID(1)}.Value());
  change(nullptr, &toFirst);
  EXPECT_EQ(Count(AID(1).RefCounter()), 1u);
  change(nullptr, &toFirst);  // another field of the same topology
  EXPECT_EQ(Count(AID(1).RefCounter()), 1u);
  change(nullptr, &toSecond);
  EXPECT_EQ(Count(AID(1).RefCounter()), 0u);
  EXPECT_FALSE(Stored(AID(1).ToCanonicalIDKey()))
      << "the last holder took the AID->CID record along";
  EXPECT_EQ(Count(AID(2).RefCounter()), 1u);
  auto stored = Probe([&](db::LLTx& tx) { return tx.GetValueCopy(toSecond.Key()); });
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, Raw(AID(2)));

  auto tx = Open();
  FieldStateChange* fc = *tx->getFieldStateChange(ResourceID(5).Field("out"));
  EXPECT_THROW((void)tx->processTopologyFieldTIDtoAIDChange(*fc, &toSecond, nullptr), kxerr::Fault);
  tx->Discard();
}

// An AID->CID record is created once and may afterwards only be cleared.
TEST_F(FieldStageTest, AIDtoCIDRecordIsOnlyCreatedOrCleared) {
  const model::FieldAIDtoCID set{AID(1), CID(1)}, cleared{AID(1), model::CanonicalID()},
      other{AID(1), CID(2)};
  auto run = [&](const model::FieldAIDtoCID* o, const model::FieldAIDtoCID* n) {
    auto tx = Open();
    FieldStateChange* fc = *tx->getFieldStateChange(ResourceID(5).Field("out"));
    kxerr::Error err = tx->processTopologyFieldAIDtoCIDChange(*fc, o, n);
    if (!err) err = tx->Commit();
    return err;
  };
  ASSERT_FALSE(run(nullptr, &set));
  EXPECT_EQ(Probe([&](db::LLTx& t) { return t.GetValueCopy(set.Key()); }).value_or(db::Bytes()),
            Raw(CID(1)));
  ASSERT_FALSE(run(&set, &cleared));
  EXPECT_EQ(Probe([&](db::LLTx& t) { return t.GetValueCopy(set.Key()); }).value_or(db::Bytes()),
            db::Bytes(16, 0));
  for (const model::FieldAIDtoCID* n :
       {&other, static_cast<const model::FieldAIDtoCID*>(nullptr)}) {
    EXPECT_THROW((void)run(&set, n), kxerr::Fault);
  }
}

}  // namespace
}  // namespace orvane::core::transaction
