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

// Readiness and deduplication read the counters that the input and service
// stages keep: a computation waits for its service field as well as its
// inputs, and becomes an original in the commit that resolves the last.
TEST_F(FieldStageTest, InputAndServiceCountersMakeAComputationReady) {
  ResourceID r;
  Commit([&](Tx& tx) {
    r = *tx.CreateStructResource(calc_, {});
    ASSERT_FALSE(tx.CreateField(r.Field("a"), model::FieldTypeInput));
    ASSERT_FALSE(tx.CreateField(r.Field("s"), model::FieldTypeService));
    ASSERT_FALSE(tx.AssignFieldResourceRef(r.Field("a"), Value(tx, 'a')));
    ASSERT_FALSE(tx.LockInputs(r));
    ASSERT_FALSE(addResourceHolder(tx, r, 1));
  });
  model::ResourceState s = State(r);
  const auto& b = s.Body();
  EXPECT_EQ(b.numberOfInputFieldsSet, 1u);
  EXPECT_EQ(b.numberOfInputFieldsResolved, 1u);
  EXPECT_EQ(b.numberOfInputFieldsFinal, 1u);
  EXPECT_EQ(b.numberOfInputFieldsBroken, 0u);
  EXPECT_EQ(b.numberOfInputFieldsWithCID, 1u);
  EXPECT_EQ(b.numberOfInputFieldsWithTID, 1u);
  EXPECT_EQ(b.inputFieldsCIDModCount, 1u);
  EXPECT_EQ(b.inputFieldsTIDModCount, 1u);
  EXPECT_EQ(b.numberOfServiceFieldsResolved, 0u);
  // The canonical ID needs only the inputs; the service field holds the rest.
  EXPECT_TRUE(s.CanonicalID().IsSet());
  EXPECT_EQ(s.Status(), model::resourceStatusNew);

  uint64_t txID = Commit(
      [&](Tx& tx) { ASSERT_FALSE(tx.AssignFieldResourceRef(r.Field("s"), Value(tx, 's'))); });
  s = State(r);
  EXPECT_EQ(s.Body().numberOfServiceFieldsResolved, 1u);
  EXPECT_EQ(s.Body().numberOfServiceFieldsSet, 0u)
      << "only resolutions of service fields are counted";
  EXPECT_EQ(s.Body().numberOfInputFieldsSet, 1u) << "an unchanged input is not counted again";
  EXPECT_EQ(s.Status(), model::resourceStatusOriginal);
  EXPECT_EQ(CountOf(Fired(txID), model::EventSendResourceReady), 1u);
}

// A computation whose input gets an error counts it set, broken and final,
// builds its error from its inputs, and hands it to its outputs.
TEST_F(FieldStageTest, BrokenInputBreaksTheComputationAndItsOutputs) {
  ResourceID r;
  Commit([&](Tx& tx) {
    r = *tx.CreateStructResource(calc_, {});
    ASSERT_FALSE(tx.CreateField(r.Field("a"), model::FieldTypeInput));
    ASSERT_FALSE(tx.CreateField(r.Field("out"), model::FieldTypeOutput));
    ASSERT_FALSE(tx.LockInputs(r));
    ASSERT_FALSE(addResourceHolder(tx, r, 1));
  });
  Commit([&](Tx& tx) {
    ASSERT_FALSE(tx.AssignFieldError(r.Field("a"), *tx.CreateError("bad input")));
  });
  model::ResourceState s = State(r);
  EXPECT_EQ(s.Body().numberOfInputFieldsSet, 1u);
  EXPECT_EQ(s.Body().numberOfInputFieldsBroken, 1u);
  EXPECT_EQ(s.Body().numberOfInputFieldsFinal, 1u);
  EXPECT_EQ(s.Body().numberOfInputFieldsResolved, 0u);
  EXPECT_EQ(s.Status(), model::resourceStatusError);
  model::FieldState out = Field(r.Field("out"));
  EXPECT_TRUE(out.Error().IsSet());
  EXPECT_EQ(s.Body().numberOfOutputFieldsBroken, 1u);
  EXPECT_EQ(s.Body().numberOfOutputFieldsSet, 1u);
  auto ro = Open(false);
  EXPECT_EQ(out.Error(), *ro->GetResourceErrorID(r));
  ro->Discard();
}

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
    ASSERT_FALSE(tx.createField(r.Field("late"), model::FieldTypeOutput, false));
  });
  auto ro = Open(false);
  const ResourceID resErr = *ro->GetResourceErrorID(r);
  ro->Discard();
  ASSERT_TRUE(resErr.IsSet());
  EXPECT_EQ(Field(r.Field("late")).Error(), resErr);
  EXPECT_EQ(State(r).Body().numberOfOutputFieldsBroken, 1u);
}

// An input's error may only appear: clearing or replacing it stops the
// process before anything is written.
TEST_F(FieldStageTest, InputErrorIsNeverClearedOrReplaced) {
  ResourceID r, firstErr;
  Commit([&](Tx& tx) {
    r = *tx.CreateStructResource(calc_, {});
    ASSERT_FALSE(tx.CreateField(r.Field("a"), model::FieldTypeInput));
    firstErr = *tx.CreateError("first");
    ASSERT_FALSE(tx.AssignFieldError(r.Field("a"), firstErr));
    ASSERT_FALSE(addResourceHolder(tx, r, 1));
  });
  const struct {
    const char* name;
    bool replace;
    const char* message;
  } cases[] = {
      {"clear", false, "transition forbidden: attempt to clear error in field"},
      {"replace", true, "transition forbidden: attempt to change error in field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->TakeAll();
    auto tx = Open();
    ResourceID other = *tx->CreateError("second");
    FieldStateChange* fc = *tx->getFieldStateChange(r.Field("a"));
    fc->MutableNew().SetError(c.replace ? other : ResourceID());
    EXPECT_THROW((void)tx->Commit(), kxerr::Fault);
    EXPECT_EQ(capture_->WithMessage(c.message).size(), 1u);
    tx->Discard();
    EXPECT_EQ(Field(r.Field("a")).Error(), firstErr);
  }
}

// A field whose reference moves from one resource to another holds the new
// one at commit, releases the old one after it, and moves its listener; a
// change of the cache period alone wakes nobody.
TEST_F(FieldStageTest, ReferenceChangeMovesTheHoldAndTheListener) {
  ResourceID root, x, y;
  uint64_t first = Commit([&](Tx& tx) {
    root = *tx.CreateRoot(calc_);
    x = Value(tx, 'x');
    y = Value(tx, 'y');
    ASSERT_FALSE(tx.CreateField(root.Field("d"), model::FieldTypeDynamic));
    ASSERT_FALSE(tx.CreateField(root.Field("g"), model::FieldTypeGenericOTW));
    ASSERT_FALSE(tx.AssignFieldResourceRef(root.Field("d"), x));
    ASSERT_FALSE(tx.AssignFieldResourceRef(root.Field("g"), y));
  });
  EXPECT_EQ(Count(model::ResourceRefCounterByResource(root, x)), 1u);
  EXPECT_TRUE(Stored(model::ResourceListener(root.Field("d"), x)));
  EXPECT_EQ(CountOf(Fired(first), model::EventFieldStateChanged), 2u);

  uint64_t moved =
      Commit([&](Tx& tx) { ASSERT_FALSE(tx.AssignFieldResourceRef(root.Field("d"), y)); });
  EXPECT_EQ(Count(model::ResourceRefCounterByResource(root, y)), 2u) << "d and g both hold y";
  EXPECT_FALSE(Stored(model::ResourceListener(root.Field("d"), x)));
  EXPECT_TRUE(Stored(model::ResourceListener(root.Field("d"), y)));
  auto events = Fired(moved);
  ASSERT_EQ(CountOf(events, model::EventRemoveResourceRef), 1u);
  for (const auto& e : events) {
    if (e->Type() != model::EventRemoveResourceRef) continue;
    const auto& rel = static_cast<const model::SystemEventRemoveResourceRef&>(*e);
    EXPECT_EQ(rel.Source, root);
    EXPECT_EQ(rel.Target, x);
    EXPECT_EQ(rel.Count, 1u);
  }
  // The release itself happens when the event runs.
  EXPECT_EQ(Count(model::ResourceRefCounterByResource(root, x)), 1u);

  uint64_t cached = Commit(
      [&](Tx& tx) { ASSERT_FALSE(tx.SetCachePeriod(root.Field("g"), std::chrono::seconds(5))); });
  EXPECT_EQ(CountOf(Fired(cached), model::EventFieldStateChanged), 0u);
}

// A child referenced by two other resources and by its parent field
// releases, when it becomes standalone, the references mirrored onto the
// parent by the other two, each by its full count.
TEST_F(FieldStageTest, ChildConversionReleasesTheReferencesMirroredOntoItsParent) {
  ResourceID parent, child, a, b;
  Commit([&](Tx& tx) {
    parent = *tx.CreateStructResource(calc_, {});
    ASSERT_FALSE(addResourceHolder(tx, parent, 1));
    a = *tx.CreateRoot(calc_);
    b = *tx.CreateRoot(calc_);
    ASSERT_FALSE(tx.CreateField(parent.Field("c"), model::FieldTypeOutput));
    child = *tx.CreateChildResource(calc_, parent.Field("c"));
    ASSERT_FALSE(tx.CreateField(child.Field("in"), model::FieldTypeInput));
    for (const char* name : {"r1", "r2"}) {
      ASSERT_FALSE(tx.CreateField(a.Field(name), model::FieldTypeDynamic));
      ASSERT_FALSE(tx.AssignFieldResourceRef(a.Field(name), child));
    }
    ASSERT_FALSE(tx.CreateField(b.Field("r"), model::FieldTypeDynamic));
    ASSERT_FALSE(tx.AssignFieldResourceRef(b.Field("r"), child));
  });
  EXPECT_EQ(Count(model::ResourceRefCounterByResource(a, parent)), 2u)
      << "mirrored onto the parent";
  EXPECT_EQ(Count(model::ResourceRefCounterByResource(b, parent)), 1u);
  ASSERT_TRUE(State(child).IsChild());

  uint64_t converted = Commit([&](Tx& tx) {
    ASSERT_FALSE(tx.AssignFieldResourceRef(child.Field("in"), Value(tx, 'v')));
    ASSERT_FALSE(tx.LockInputs(child));
  });
  EXPECT_FALSE(State(child).IsChild());
  EXPECT_FALSE(Field(parent.Field("c")).IsChildReference());
  std::vector<std::pair<ResourceID, uint64_t>> released;
  for (const auto& e : Fired(converted)) {
    if (e->Type() != model::EventRemoveResourceRef) continue;
    const auto& rel = static_cast<const model::SystemEventRemoveResourceRef&>(*e);
    if (rel.Target == parent) released.emplace_back(rel.Source, rel.Count);
  }
  std::sort(released.begin(), released.end());
  std::vector<std::pair<ResourceID, uint64_t>> want{{a, 2}, {b, 1}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(released, want);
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
