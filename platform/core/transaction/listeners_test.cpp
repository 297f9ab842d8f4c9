/*
 * Exercises the listener walks and the link counters inside transactions opened by the engine
 * fixture. Where the starting state matters, a first transaction creates and commits resources and
 * a second one works on them. Listener records, and a few counters, are written or deleted
 * directly through LLTx, which allows states such as a listener whose waiter was never created.
 * Results are read back from stored keys, from the transaction's state changes and from the
 * captured log. Each test ends by discarding its last transaction, so the changes under test are
 * not committed.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/core/transaction/listeners.h"
#include "platform/core/transaction/test_support.h"
#include "platform/core/transaction/tx.h"
#include "platform/model/indexes.h"
#include "platform/model/listeners.h"

namespace orvane::core::transaction {
namespace {

using model::FieldID;
using model::ResourceID;

class ListenersTest : public testing::EngineTest {
 protected:
  const model::ResourceType t_{"t", "1"};

  // The stored count under key; 0 when absent.
  static uint64_t Count(Tx& tx, const db::Key& key) {
    // found fails on a read error and *found is false for a missing key. A read error therefore
    // fails the test, while a missing counter reads as 0, which the checks for untouched counters
    // rely on.
    db::UInt64 v(0);
    auto found = tx.LLTx().GetValueIfExists(key, [&](db::ByteView b) { return v.UnmarshalBinary(b); });
    EXPECT_TRUE(found);
    return found && *found ? v.value : 0;
  }
};

// Each walk over three stored listeners of one target whose middle waiter
// does not exist: the first and third get the action, in key order.
TEST_F(ListenersTest, WalksApplyTheActionToLiveWaitersInKeyOrder) {
  ResourceID root, r2, r3;
  {
    // Committing first means the walks below meet waiters that were stored by an earlier
    // transaction.
    auto tx = Open();
    root = *tx->CreateRoot(t_);
    r2 = *tx->CreateRoot(t_);
    r3 = *tx->CreateRoot(t_);
    for (const char* name : {"a", "c", "x"}) {
      ASSERT_FALSE(tx->CreateField(root.Field(name), model::FieldTypeGenericMTW));
    }
    ASSERT_FALSE(tx->Commit());
  }
  const FieldID target = root.Field("x");
  const model::CanonicalID cid(model::CanonicalID::Array{7, 7, 7});
  // Field b was not created above, so it is the waiter that has to be skipped, between a and c.
  const std::vector<FieldID> waiters = {root.Field("a"), root.Field("b"), root.Field("c")};
  auto tx = Open();
  for (const FieldID& w : waiters) {
    // The null value is enough, because a walk decodes the listener from its key.
    ASSERT_FALSE(tx->LLTx().SetValue(model::FieldListener(w, target), nullptr));
    ASSERT_FALSE(tx->LLTx().SetValue(model::ResourceListener(w, r2), nullptr));
    ASSERT_FALSE(tx->LLTx().SetValue(model::FieldCIDListener(w, cid), nullptr));
  }
  // Another target's listener stays out of the walk.
  ASSERT_FALSE(tx->LLTx().SetValue(model::FieldListener(root.Field("z"), root.Field("y")), nullptr));
  // 0x77 is the ID of no resource created here, so it plays the missing waiter.
  for (ResourceID d : {root, ResourceID(0x77), r3}) {
    ASSERT_FALSE(tx->LLTx().SetValue(model::OriginalListener(d, r2), nullptr));
  }

  // Shared by all the rows: the actions append to it and the loop clears it before each walk.
  std::vector<std::string> seen;
  auto onField = [&](FieldStateChange& fc) {
    seen.push_back(fc.FieldID().String());
    return kxerr::Error();
  };
  // A row holds a walk, the IDs its action must see in order, and the warning expected for the
  // missing waiter. The first three rows share waiters and action and differ only in the kind of
  // target.
  struct Case {
    const char* name;
    std::function<kxerr::Error()> walk;
    std::vector<std::string> want;
    const char* warning;
  } cases[] = {
      {"field", [&] { return runForFieldListeners(*tx, target, "act", onField); },
       {waiters[0].String(), waiters[2].String()}, "found listener for deleted field"},
      {"resource", [&] { return runForResourceListeners(*tx, r2, "act", onField); },
       {waiters[0].String(), waiters[2].String()}, "found listener for deleted field"},
      {"CID", [&] { return runForCIDListeners(*tx, cid, "act", onField); },
       {waiters[0].String(), waiters[2].String()}, "found listener for deleted field"},
      {"original",
       [&] {
         return runForOriginalListeners(*tx, r2, "act", [&](ResourceStateChange& rc) {
           seen.push_back(rc.ResourceID().String());
           return kxerr::Error();
         });
       },
       {root.String(), r3.String()}, "found listener for deleted resource"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    // Drops messages logged so far. The first three rows expect the same warning text, so without
    // this the second row would count two instead of one.
    capture_->TakeAll();
    ASSERT_FALSE(c.walk());
    EXPECT_EQ(seen, c.want);
    EXPECT_EQ(capture_->WithMessage(c.warning).size(), 1u);
  }
  // A target without listeners: nothing applied, success.
  seen.clear();
  EXPECT_FALSE(runForFieldListeners(*tx, root.Field("nobody"), "act", onField));
  EXPECT_TRUE(seen.empty());

  // The first failure ends the walk; later waiters get nothing and every
  // record stays.
  int calls = 0;
  // The action name contains spaces and an arrow to show that it goes into the error text as it
  // stands.
  kxerr::Error err = runForFieldListeners(*tx, target, "resolve field->field references",
                                          [&](FieldStateChange&) {
                                            ++calls;
                                            return kxerr::New("boom");
                                          });
  EXPECT_EQ(err.Text(), "resolve field->field references failed: boom");
  // Waiter a fails and c is still to come, so a walk that went on would make this 2.
  EXPECT_EQ(calls, 1);
  // Checks the record of the missing waiter b, the one a walk might be thought to clean up.
  auto kept = tx->LLTx().KeyExists(model::FieldListener(waiters[1], target));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(*kept);
  tx->Discard();
}

TEST_F(ListenersTest, ReferencesHoldTheTargetAndItsAncestors) {
  auto tx = Open();
  ResourceID a = *tx->CreateStructResource(t_, {});
  ResourceID p = *tx->CreateStructResource(t_, {});
  ASSERT_FALSE(tx->CreateField(p.Field("out"), model::FieldTypeOutput));
  // Creating c from p's output field makes p its parent, the link that addResourceReference
  // climbs.
  auto c = tx->CreateChildResource(t_, p.Field("out"));
  ASSERT_TRUE(c) << c.error().Text();
  // Being created as a child does not mark c held; only the reference below does.
  EXPECT_FALSE((*tx->getResourceStateChange(*c))->Held());

  // The weight of 2 goes to c first and then, one step up, to p, so all four counters read 2.
  ASSERT_FALSE(addResourceReference(*tx, a, *c, 2));
  EXPECT_EQ(Count(*tx, model::ResourceRefCounterByResource(a, *c)), 2u);
  EXPECT_EQ(Count(*tx, model::ResourceRefCounterByResource(a, p)), 2u);
  EXPECT_EQ(Count(*tx, model::ResourceRefCounter(*c)), 2u);
  EXPECT_EQ(Count(*tx, model::ResourceRefCounter(p)), 2u);
  EXPECT_TRUE((*tx->getResourceStateChange(*c))->Held());
  EXPECT_TRUE((*tx->getResourceStateChange(p))->Held());

  // From the parent to its own child: the chain stops at the source.
  ASSERT_FALSE(addResourceReference(*tx, p, *c, 1));
  // c goes from 2 to 3, but its parent is the source, so p stays at 2 and no (p, p) counter
  // appears.
  EXPECT_EQ(Count(*tx, model::ResourceRefCounterByResource(p, *c)), 1u);
  EXPECT_EQ(Count(*tx, model::ResourceRefCounterByResource(p, p)), 0u);
  EXPECT_EQ(Count(*tx, model::ResourceRefCounter(*c)), 3u);
  EXPECT_EQ(Count(*tx, model::ResourceRefCounter(p)), 2u);

  // Without a working-set entry a first hold has nothing to mark.
  EXPECT_EQ(addResourceHolder(*tx, ResourceID(0x999), 1).Text(),
            "can't add holder to empty resource state");
  tx->Discard();
}

TEST_F(ListenersTest, ReleasingHolds) {
  ResourceID gc, gc2, root, unheld;
  {
    auto tx = Open();
    gc = *tx->CreateStructResource(t_, {});
    gc2 = *tx->CreateStructResource(t_, {});
    unheld = *tx->CreateStructResource(t_, {});
    root = *tx->CreateRoot(t_);
    // Committed counts: gc 2, gc2 2, unheld 1 and root 1. The second transaction starts from
    // these.
    ASSERT_FALSE(addResourceHolder(*tx, gc, 2));
    ASSERT_FALSE(addResourceHolder(*tx, gc2, 2));
    ASSERT_FALSE(addResourceHolder(*tx, unheld, 1));
    ASSERT_FALSE(addResourceHolder(*tx, root, 1));
    ASSERT_FALSE(tx->Commit());
  }
  auto tx = Open();
  // Loads the entry when it is not yet in the working set, so each check sees the transaction's
  // current state.
  auto change = [&](ResourceID id) { return *tx->getResourceStateChange(id); };
  // 2 - 2 reaches zero and marks gc deleted, while gc2 below goes from 2 to 1 and lives on.
  ASSERT_FALSE(removeResourceHolder(*tx, *change(gc), 2));
  EXPECT_TRUE(change(gc)->New().IsDeleted());
  ASSERT_FALSE(removeResourceHolder(*tx, *change(gc2), 1));
  EXPECT_FALSE(change(gc2)->New().IsDeleted());
  EXPECT_EQ(Count(*tx, model::ResourceRefCounter(gc2)), 1u);
  // The root's count also reaches zero, but it is not subject to garbage collection and stays.
  ASSERT_FALSE(removeResourceHolder(*tx, *change(root), 1));
  EXPECT_FALSE(change(root)->New().IsDeleted());
  // gc2 has 1 hold left, so releasing 5 must be refused.
  EXPECT_EQ(removeResourceHolder(*tx, *change(gc2), 5).Text(), "delta is bigger than counter value");

  // A stored resource with garbage collection always has holds.
  ASSERT_FALSE(tx->LLTx().Delete(model::ResourceRefCounter(unheld)));
  // Loading comes first because addResourceHolder does not load. Otherwise the call would fail
  // with "can't add holder to empty resource state" instead.
  ASSERT_TRUE(tx->getResourceStateChange(unheld));
  EXPECT_EQ(addResourceHolder(*tx, unheld, 1).Text(),
            fmt::format("unexpected state: resource \"{}\" was marked as 'held' with 0 references "
                        "counter",
                        unheld.String()));
  tx->Discard();
}

TEST_F(ListenersTest, LastUseOfAnAlternativeIdentityDropsItsRecord) {
  const model::AlternativeID aid(model::AlternativeID::Array{1, 2, 3});
  const model::FieldAIDtoCID link{aid, model::CanonicalID(model::CanonicalID::Array{9})};
  auto tx = Open();
  // Two uses, so the first release (2 to 1) must keep the record and the second (1 to 0) must drop
  // it.
  ASSERT_FALSE(tx->LLTx().IncrementCounterBy(aid.RefCounter(), 2).err);
  auto value = link.Value();
  ASSERT_FALSE(tx->LLTx().SetValue(link.Key(), &value));
  auto present = [&] { return *tx->LLTx().KeyExists(link.Key()); };
  ASSERT_FALSE(removeAlternativeIdHolder(*tx, aid));
  EXPECT_TRUE(present());
  ASSERT_FALSE(removeAlternativeIdHolder(*tx, aid));
  EXPECT_FALSE(present());
  tx->Discard();
}

TEST_F(ListenersTest, OnlyAnOutputWithItsIdentityDropsItsCIDListener) {
  const model::CanonicalID cid(model::CanonicalID::Array{5, 5});
  auto tx = Open();
  ResourceID s = *tx->CreateStructResource(t_, {});
  struct Case {
    const char* name;
    model::FieldType type;
    bool with_cid;
    bool dropped;
  } cases[] = {
      {"output with CID", model::FieldTypeOutput, true, true},
      {"output without CID", model::FieldTypeOutput, false, false},
      {"input with CID", model::FieldTypeInput, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FieldID fid = s.Field(c.name);
    ASSERT_FALSE(tx->CreateField(fid, c.type));
    FieldStateChange& fc = **tx->getFieldStateChange(fid);
    if (c.with_cid) fc.MutableNew().SetCanonicalID(true, cid);
    // The record is stored in every row, even for the output without a CID. A row that expects no
    // drop thus proves the record was left alone, not that there was nothing to delete.
    model::FieldCIDListener record(fid, cid);
    ASSERT_FALSE(tx->LLTx().SetValue(record, nullptr));
    // Passing a field over is also a success, so only the stored key tells the rows apart.
    ASSERT_FALSE(removeFieldCIDListener(*tx, fc));
    EXPECT_EQ(*tx->LLTx().KeyExists(record), !c.dropped);
  }
  tx->Discard();
}

}  // namespace
}  // namespace orvane::core::transaction
