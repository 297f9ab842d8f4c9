/*
 * Drives the engine through real commits and then reads back what they left in storage: resource
 * states, reference counters, listener and index records, and the events kept in the transaction's
 * record. Most tests follow one path: open a transaction, change the graph, commit, then look with
 * a fresh transaction. Two things are tested more directly, by calling the canonical ID
 * calculation and the link change handling on an open transaction. Whatever must outlive its own
 * commit needs a hold, which is why some steps add a holder before committing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/transaction/listeners.h"
#include "platform/core/transaction/test_support.h"
#include "platform/core/transaction/tx.h"
#include "platform/model/identities.h"
#include "platform/model/listeners.h"
#include "platform/model/system_events.h"
#include "platform/model/tx_info.h"

namespace orvane::core::transaction {
namespace {

using model::ResourceID;

// Sets just the first and last of the bytes and leaves the rest zero, so TIDOf(1, 2) and TIDOf(1,
// 3) differ in the final byte alone.
model::TopologicalID TIDOf(uint8_t first, uint8_t last) {
  model::TopologicalID::Array b{};
  b[0] = first;
  b[15] = last;
  return model::TopologicalID(b);
}

class ResourceStageTest : public testing::EngineTest {
 protected:
  // A failed read comes back as 0. The tests expect 1 or 2 from it, so such a failure can't pass
  // as a correct count.
  uint64_t Counter(const db::Key& key) {
    auto t = db_->NewTransaction(kxctx::Context::Background(), "probe", false);
    auto got = t->GetCounter(key);
    t->Discard();
    return got.value_or(0);
  }
  // A lookup that fails reads as false, the same as a key that isn't there.
  bool Exists(const db::Key& key) {
    auto t = db_->NewTransaction(kxctx::Context::Background(), "probe", false);
    auto got = t->KeyExists(key);
    t->Discard();
    return got.value_or(false);
  }
  // Takes the types from the stored record of a transaction, so it needs the number of one that
  // has committed. A record without an event list gives an empty vector.
  std::vector<model::EventType> Events(uint64_t txID) {
    auto t = db_->NewTransaction(kxctx::Context::Background(), "info", false);
    model::TxInfo info;
    EXPECT_FALSE(t->GetValue(model::TxInfoKey(txID), [&](db::ByteView v) { return info.UnmarshalBinary(v); }));
    t->Discard();
    std::vector<model::EventType> out;
    if (info.Events) {
      for (const auto& e : *info.Events) out.push_back(e.Event->Type());
    }
    return out;
  }
  // Returns the state as it was loaded, not as changed. The copy is made before Discard, because
  // the change entry belongs to the transaction. The lookup result is dereferenced unchecked, so
  // the resource must be loadable.
  model::ResourceState Stored(ResourceID id) {
    auto tx = Open(false);
    model::ResourceState s = (*tx->getResourceStateChange(id))->Old().Clone();
    tx->Discard();
    return s;
  }
  static bool Has(const std::vector<model::EventType>& events, model::EventType t) {
    return std::find(events.begin(), events.end(), t) != events.end();
  }

  const model::ResourceType t_{"calc", "1"};
};

// Two computations of one type and data, without inputs, in separate
// transactions: the first becomes the original of their canonical ID and
// holds itself up; the second becomes its duplicate.
TEST_F(ResourceStageTest, SecondEqualComputationBecomesDuplicateOfTheFirst) {
  // Both computations get these same options. With equal type and data and no inputs, nothing is
  // left that could make their canonical IDs differ.
  interfaces::itx::CreateStructResourceOptions opts;
  opts.Data = db::Bytes{'x'};
  ResourceID first, second;
  uint64_t firstTx, secondTx;
  {
    auto tx = Open();
    first = *tx->CreateStructResource(t_, opts);
    // Locking with no inputs declares the input set complete, and the commit can then settle the
    // canonical ID that is checked below.
    ASSERT_FALSE(tx->LockInputs(first));
    ASSERT_FALSE(tx->Commit());
    firstTx = tx->ID();
  }
  // Read before the second computation exists; its canonical and topological IDs are the reference
  // for the later checks.
  model::ResourceState orig = Stored(first);
  EXPECT_EQ(orig.Status(), model::resourceStatusOriginal);
  ASSERT_TRUE(orig.CanonicalID().IsSet());
  EXPECT_TRUE(orig.TopologicalID().IsResource());
  EXPECT_FALSE(orig.TopologicalID().IsPlaceholder());
  EXPECT_TRUE(orig.DeletedTime().IsUnset()) << "the self-hold keeps a new original";
  EXPECT_EQ(Counter(model::TIDRefCounter(orig.TopologicalID())), 1u);
  auto events = Events(firstTx);
  for (model::EventType t : {model::EventSendResourceReady, model::EventCIDNotify,
                             model::EventRemoveResourceRef, model::EventResourceStateChanged}) {
    EXPECT_TRUE(Has(events, t)) << t.String();
  }

  {
    auto tx = Open();
    second = *tx->CreateStructResource(t_, opts);
    ASSERT_FALSE(tx->LockInputs(second));
    // A client's hold, so that the duplicate outlives the commit.
    ASSERT_FALSE(addResourceHolder(*tx, second, 1));
    ASSERT_FALSE(tx->Commit());
    secondTx = tx->ID();
  }
  model::ResourceState dup = Stored(second);
  EXPECT_EQ(dup.Status(), model::resourceStatusDuplicate);
  EXPECT_EQ(dup.OriginalResourceID(), first);
  EXPECT_EQ(dup.CanonicalID().String(), orig.CanonicalID().String());
  // The duplicate keeps its original alive: the counter for this pair of resources is 1, and a
  // listener record ties the two together.
  EXPECT_EQ(Counter(model::ResourceRefCounterByResource(second, first)), 1u);
  EXPECT_TRUE(Exists(model::OriginalListener(second, first)));
  // The second resource of one topology counts the TID again.
  EXPECT_EQ(Counter(model::TIDRefCounter(orig.TopologicalID())), 2u);
  events = Events(secondTx);
  // Becoming a duplicate is announced by its own event. The canonical ID notice and the ready
  // event, both seen in the first commit, must not appear here.
  EXPECT_TRUE(Has(events, model::EventUpdateSingleDuplicate));
  EXPECT_FALSE(Has(events, model::EventCIDNotify));
  EXPECT_FALSE(Has(events, model::EventSendResourceReady));
}

// Type and data stay the same in all four calls, so a differing result can come only from the
// names or IDs of the inputs. The calculation is called directly, without a commit.
TEST_F(ResourceStageTest, CanonicalIDHashesTypeDataInputNamesAndInputIDs) {
  auto cidOf = [&](const std::vector<std::pair<std::string, uint8_t>>& inputs) {
    // Each call works in its own transaction and discards it, so no run can find a resource left
    // by an earlier one.
    auto tx = Open();
    ResourceID r = *tx->CreateStructResource(t_, {});
    ResourceStateChange* rc = *tx->getResourceStateChange(r);
    for (const auto& [name, id] : inputs) {
      EXPECT_FALSE(tx->CreateField(r.Field(name), model::FieldTypeInput));
      model::FieldState& f = (*tx->getFieldStateChange(r.Field(name)))->MutableNew();
      model::CanonicalID::Array c{};
      c[15] = id;
      f.SetCanonicalID(false, model::CanonicalID(c));
      f.SetTopologicalID(TIDOf(0, id));
      // The IDs were written straight into the field's state, so the resource's tallies of inputs
      // that have them must be raised by hand. With two inputs both tallies reach 2.
      EXPECT_FALSE(rc->MutableNew().IncrementNumberOfInputsWithCId());
      EXPECT_FALSE(rc->MutableNew().IncrementNumberOfInputsWithTId());
    }
    EXPECT_FALSE(tx->LockInputs(r));
    auto tids = tx->calculateResourceIDs(*rc);
    EXPECT_TRUE(tids.has_value());
    // The calculation returns one entry per input, two for the base case, and leaves the canonical
    // ID in the resource's new state.
    EXPECT_EQ(tids->size(), inputs.size());
    std::string cid = rc->New().CanonicalID().String();
    tx->Discard();
    return cid;
  };
  const std::string base = cidOf({{"a", 1}, {"b", 2}});
  EXPECT_EQ(cidOf({{"b", 2}, {"a", 1}}), base) << "inputs are taken in name order";
  // The name c sorts into the place b had and carries the same ID 2, so the name is the sole
  // difference.
  EXPECT_NE(cidOf({{"a", 1}, {"c", 2}}), base) << "names take part";
  EXPECT_NE(cidOf({{"a", 1}, {"b", 3}}), base) << "input IDs take part";
}

// The link records count their target once: a link already stored with the
// same bytes changes no counter, one stored with another target is replaced
// and the displaced target is given back.
TEST_F(ResourceStageTest, LinkChangesCountEachTargetOnce) {
  const model::TopologicalID field = TIDOf(0, 1), a = TIDOf(1, 2), b = TIDOf(1, 3);
  // Both links start from the same field and differ only in their target, so storing one takes the
  // place of the other.
  model::FieldTIDtoParentTID toA(field, a), toB(field, b);
  {
    auto tx = Open();
    ASSERT_FALSE(tx->processTIDtoTIDLinkChange(nullptr, &toA));
    ASSERT_FALSE(tx->Commit());
  }
  EXPECT_EQ(Counter(model::TIDRefCounter(a)), 1u);
  {
    // Another field of the same topology writes the same link.
    auto tx = Open();
    // No event means that nothing was displaced, and the counter of a stays at 1 instead of rising
    // to 2.
    ASSERT_FALSE(tx->processTIDtoTIDLinkChange(nullptr, &toA));
    EXPECT_TRUE(tx->generatedEvents().empty());
    ASSERT_FALSE(tx->Commit());
  }
  EXPECT_EQ(Counter(model::TIDRefCounter(a)), 1u);
  {
    auto tx = Open();
    // The old link is passed as null although one is stored, so the displaced target a has to be
    // found from the stored record.
    ASSERT_FALSE(tx->processTIDtoTIDLinkChange(nullptr, &toB));
    auto events = tx->generatedEvents();
    ASSERT_EQ(events.size(), 1u);
    // The release of a travels as an event naming it, while the commit itself counts b.
    auto* rel = dynamic_cast<const model::SystemEventRemoveTopologicalIdRef*>(events[0].Event.get());
    ASSERT_NE(rel, nullptr);
    EXPECT_TRUE(rel->TopologicalId.Equals(a));
    ASSERT_FALSE(tx->Commit());
  }
  EXPECT_EQ(Counter(model::TIDRefCounter(b)), 1u);
  {
    auto tx = Open();
    // Removing a link without giving a replacement breaks a rule of the method: it throws instead
    // of returning an error, and the transaction is then discarded.
    EXPECT_THROW((void)tx->processTIDtoTIDLinkChange(&toB, nullptr), kxerr::Fault);
    tx->Discard();
  }
}

// A resource broken by an operation of the commit hands its error to its
// outputs without a value.
TEST_F(ResourceStageTest, NewResourceErrorGoesToOutputsWithoutValue) {
  ResourceID r;
  {
    auto tx = Open();
    r = *tx->CreateStructResource(t_, {});
    ASSERT_FALSE(tx->CreateField(r.Field("a"), model::FieldTypeOutput));
    // Without a holder the commit would mark this new resource deleted, and the next transaction
    // would have no live resource to break.
    ASSERT_FALSE(addResourceHolder(*tx, r, 1));
    ASSERT_FALSE(tx->Commit());
  }
  {
    auto tx = Open();
    // The error is set in a later transaction, so it reaches a resource and an output field that
    // are already stored.
    ASSERT_FALSE(tx->SetResourceError(r, *tx->CreateError("boom")));
    ASSERT_FALSE(tx->Commit());
  }
  auto ro = Open(false);
  auto a = ro->GetFieldInfo(r.Field("a"));
  auto resErr = ro->GetResourceErrorID(r);
  ASSERT_TRUE(a.has_value() && resErr.has_value());
  EXPECT_TRUE(resErr->IsSet());
  // The field refers to the very error resource set on its owner, not to another one with equal
  // text.
  EXPECT_EQ(a->Error(), *resErr);
  ro->Discard();
}

// An original that breaks leaves the originals index, so that the next equal
// computation becomes an original itself instead of copying an error.
TEST_F(ResourceStageTest, BrokenOriginalLeavesTheOriginalsIndex) {
  interfaces::itx::CreateStructResourceOptions opts;
  opts.Data = db::Bytes{'y'};
  ResourceID first;
  {
    auto tx = Open();
    first = *tx->CreateStructResource(t_, opts);
    ASSERT_FALSE(tx->LockInputs(first));
    ASSERT_FALSE(tx->Commit());
  }
  // Taken while the original is still healthy, since the index key to look for is derived from it.
  const model::CanonicalID cid = Stored(first).CanonicalID();
  // Proves the entry was there first; otherwise its absence after the error would show nothing.
  ASSERT_TRUE(Exists(cid.ToOriginalsIndex().Key()));
  {
    auto tx = Open();
    ASSERT_FALSE(tx->SetResourceError(first, *tx->CreateError("boom")));
    ASSERT_FALSE(tx->Commit());
  }
  EXPECT_FALSE(Exists(cid.ToOriginalsIndex().Key()));
  ResourceID next;
  {
    auto tx = Open();
    next = *tx->CreateStructResource(t_, opts);
    ASSERT_FALSE(tx->LockInputs(next));
    ASSERT_FALSE(tx->Commit());
  }
  // With the index entry still in place, this equal computation would have been matched to the
  // broken one and become a duplicate.
  EXPECT_EQ(Stored(next).Status(), model::resourceStatusOriginal);
}

// The field type decides: dynamic and GenericMTW fields may be deleted from a living resource, a
// GenericOTW field may not.
TEST_F(ResourceStageTest, OnlyMultipleTimesWritableFieldsMayGoWhileTheirResourceLives) {
  const struct {
    model::FieldType type;
    bool refused;
  } cases[] = {{model::FieldTypeDynamic, false}, {model::FieldTypeGenericMTW, false},
               {model::FieldTypeGenericOTW, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.String());
    ResourceID r;
    {
      auto tx = Open();
      // A root stays alive after its commit without a holder, which gives each case the living
      // owner it needs.
      r = *tx->CreateRoot(t_);
      ASSERT_FALSE(tx->CreateField(r.Field("f"), c.type));
      ASSERT_FALSE(tx->Commit());
    }
    auto tx = Open();
    // Marking succeeds for all three types; the refusal comes only from the commit, when it goes
    // through the field changes.
    ASSERT_FALSE(tx->markFieldDeleted(r.Field("f")));
    kxerr::Error err = tx->Commit();
    if (c.refused) {
      EXPECT_NE(err.Text().find("failed to handle all fields changes: can't delete one time writable field"),
                std::string::npos)
          << err.Text();
      // After a refused commit the transaction is still open to be discarded, while a successful
      // one needs no such step.
      tx->Discard();
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
  }
}

}  // namespace
}  // namespace orvane::core::transaction
