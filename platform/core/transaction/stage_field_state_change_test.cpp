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

}  // namespace
}  // namespace orvane::core::transaction
