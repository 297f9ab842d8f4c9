/*
 * Checks how states enter a transaction's working set and what the change objects report about
 * them. The first three tests go through an open transaction, two of them over records put in
 * storage beforehand, and watch the cached changes, the read counters and the field lists. The
 * later ones mostly build changes from hand-made old and new copies, so that a predicate or
 * summary depends on that pair alone. Settings have to be changed before MakeFactory, and
 * MakeFactory has to run before Open, for a transaction to collect statistics.
 */
#include "platform/core/transaction/working_set.h"

#include <gtest/gtest.h>

#include "platform/core/transaction/test_support.h"

namespace orvane::core::transaction {
namespace {

using model::FieldID;
using model::FieldState;
using model::ResourceID;
using model::ResourceState;
using model::ResourceType;

const ResourceType kType{"test/thing", "1"};

class WorkingSetTest : public testing::EngineTest {
 protected:
  db::Time T(int64_t ms) { return db::Time::FromUnixMilli(ms); }
};

TEST_F(WorkingSetTest, AbsenceIsCachedLikeAnyState) {
  settings_.SetCollectStatistics(true);
  MakeFactory();
  auto tx = Open();
  // Resource 5 was never stored, so this lookup reads storage, finds nothing and caches a change
  // whose two copies are both absent.
  auto first = tx->getResourceStateChange(ResourceID(5));
  ASSERT_TRUE(first);
  EXPECT_TRUE((*first)->IsNoop());
  auto second = tx->getResourceStateChange(ResourceID(5));
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  // The first lookup counts as a storage read and the second as a working-set hit: one database
  // read, two resource reads.
  EXPECT_EQ(tx->statistics().TotalDBReadCount, 1u);
  EXPECT_EQ(tx->statistics().TotalResourceReads, 2u);
  auto field = tx->getFieldStateChange(ResourceID(5).Field("f"));
  ASSERT_TRUE(field);
  EXPECT_TRUE((*field)->IsNoop());
  // getFieldStateChange looks the resource up again, gets the cached change and appends the field
  // to its list, so the pointers match and the list holds one entry.
  EXPECT_EQ(&(*field)->ResourceChange(), *first);
  EXPECT_EQ((*first)->FieldChanges().size(), 1u);
}

TEST_F(WorkingSetTest, MarkingDeletedDropsEveryEditAndKeepsTheSnapshot) {
  ResourceID stored(1);
  Store(model::ResourceStateKey(stored),
        model::NewStructuralResourceState(kType, db::Bytes{1, 2}, T(1000)));
  auto tx = Open();
  auto rc = tx->getResourceStateChange(stored);
  ASSERT_TRUE(rc);
  (*rc)->MutableNew().LockInputs();
  // The input lock above was set on the new copy only. Marking replaces that copy with a clone of
  // the old one before it sets the deletion time, which is why the lock is gone afterwards.
  tx->markResourceDeleted(**rc);
  EXPECT_TRUE((*rc)->IsDelete());
  EXPECT_FALSE((*rc)->New().LockedInputs());
  EXPECT_FALSE((*rc)->New().DeletedTime().IsUnset());
  // The deletion time comes from the transaction's clock, so the expected state borrows it from
  // the result; everything else must equal the old copy.
  ResourceState expect = (*rc)->Old().Clone();
  expect.SetDeleted((*rc)->New().DeletedTime());
  EXPECT_TRUE((*rc)->New().Equals(expect));

  // A resource created in this transaction ends with no copy at all.
  ResourceStateChange* created = tx->setNewResourceState(
      ResourceID(2), model::NewEphemeralResourceState(kType, std::nullopt, T(1000)));
  // setNewResourceState holds a new resource only if its features lack GC, and an ephemeral one
  // has it.
  EXPECT_FALSE(created->Held());
  // The old copy is absent, so its clone is absent too and no deletion time is set on it.
  tx->markResourceDeleted(*created);
  EXPECT_TRUE(created->IsNoop());
}

TEST_F(WorkingSetTest, FieldsLoadOnceAndKeepTheirWorkingCopies) {
  ResourceID rid(3);
  Store(model::ResourceStateKey(rid),
        model::NewEphemeralResourceState(kType, std::nullopt, T(1000)));
  // Stored out of order and in mixed case, so that the sort check at the end can tell byte order
  // from storing order and from an order that ignores case.
  for (const char* name : {"b", "a", "B", "aa"}) {
    Store(model::FieldStateKey(rid.Field(name)),
          model::NewEmptyFieldState(model::FieldTypeDynamic, T(1000)));
  }
  settings_.SetCollectStatistics(true);
  MakeFactory();
  auto tx = Open();
  // An edit made before the scan survives it.
  auto edited = tx->setFieldState(rid.Field("a"), FieldState());
  ASSERT_TRUE(edited);
  // setFieldState first reads the stored record into the old copy and only then replaces the new
  // one, here with an absent state. The field therefore looks removed while its old copy remains.
  EXPECT_FALSE((*edited)->HasNew());
  EXPECT_FALSE((*edited)->Old().IsAbsent());

  auto rc = tx->loadAllFieldsForResource(rid);
  ASSERT_TRUE(rc);
  EXPECT_TRUE((*rc)->AllFieldsLoaded());
  // The scan meets four records. It skips "a", which is already indexed, and enters the other
  // three, so the list holds 1 + 3 = 4 fields with no duplicate.
  EXPECT_EQ((*rc)->FieldChanges().size(), 4u);
  EXPECT_FALSE((*edited)->HasNew());
  uint64_t reads = tx->statistics().TotalDBReadCount;
  // all_fields_loaded_ is set by now, so the second call returns before it opens an iterator and
  // the read count stays put.
  ASSERT_TRUE(tx->loadAllFieldsForResource(rid));
  EXPECT_EQ(tx->statistics().TotalDBReadCount, reads);

  (*rc)->SortFields();
  std::vector<std::string> names;
  for (const FieldStateChange* f : (*rc)->FieldChanges()) names.push_back(f->FieldName());
  // Upper case sorts before lower case in byte order, and "a" comes before the longer "aa".
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "aa", "b"}));
  // "a" keeps its type from the old copy, so it stays indexed by type.
  EXPECT_EQ(tx->fieldsOfType(model::FieldTypeDynamic).size(), 4u);
}

// The fixed time makes two states of one type equal until a test sets something on them, so a
// predicate sees only that difference.
FieldState Field(model::FieldType type) {
  return model::NewEmptyFieldState(type, db::Time::FromUnixMilli(1000));
}

TEST_F(WorkingSetTest, FieldPredicatesReadLiveCopiesOnly) {
  auto tx = Open();
  ResourceStateChange* rc = tx->setNewResourceState(
      ResourceID(4), model::NewEphemeralResourceState(kType, std::nullopt, T(1000)));
  // Builds a change directly from two copies. It enters neither the transaction's index nor the
  // field list of rc, so the pairs don't affect each other. The transaction owns rc and must
  // outlive these changes.
  auto change = [&](const FieldState& old, const FieldState& nw) {
    return std::make_unique<FieldStateChange>(ResourceID(4).Field("f"), old, nw, rc);
  };
  FieldState broken = Field(model::FieldTypeGenericOTW);
  broken.SetError(ResourceID(9));
  // Differs from broken in the deletion time alone, which isolates what a deletion does to a field
  // that already has an error.
  FieldState brokenDeleted = broken.Clone();
  brokenDeleted.SetDeleted(T(2000));
  FieldState deleted = Field(model::FieldTypeGenericOTW);
  deleted.SetDeleted(T(2000));
  FieldState resolved = Field(model::FieldTypeGenericOTW);
  resolved.SetResolvedValue(ResourceID(8));

  // Both copies deleted: nothing became deleted.
  EXPECT_FALSE(change(deleted, deleted)->IsBecameDeleted());
  EXPECT_TRUE(change(Field(model::FieldTypeGenericOTW), deleted)->IsBecameDeleted());
  // An error without a value is set, and stays set once deleted, while its
  // live error reads as empty.
  EXPECT_TRUE(change(Field(model::FieldTypeGenericOTW), broken)->IsBecameSet());
  EXPECT_FALSE(change(broken, brokenDeleted)->IsBecameSet());
  EXPECT_FALSE(change(broken, brokenDeleted)->IsBrokenChange());
  EXPECT_TRUE(change(broken, brokenDeleted)->IsValueChange());
  EXPECT_TRUE(change(Field(model::FieldTypeGenericOTW), resolved)->IsBecameResolved());
  EXPECT_TRUE(change(Field(model::FieldTypeGenericOTW), resolved)->IsClientChange());
  EXPECT_FALSE(change(resolved, resolved)->HasChanges());
  // Replacing applies to multiple-times-writable fields only.
  FieldState d1 = Field(model::FieldTypeDynamic);
  // Cloned from d1 so that the resolved value, resource 8, is the only difference between the two.
  FieldState d2 = d1.Clone();
  d2.SetResolvedValue(ResourceID(8));
  EXPECT_TRUE(change(d1, d2)->IsReplace());
  EXPECT_FALSE(change(Field(model::FieldTypeGenericOTW), resolved)->IsReplace());
  EXPECT_TRUE(change(FieldState(), d1)->IsBecameCreated());
}

TEST_F(WorkingSetTest, ResourcePredicatesFollowFeaturesAndLocks) {
  auto tx = Open();
  // Ephemeral (IO) with one set input; service (no IO) with one set output.
  ResourceState io = model::NewEphemeralResourceState(kType, std::nullopt, T(1000));
  // The counter methods return an error that tests true on failure, so ASSERT_FALSE means the call
  // succeeded. After both calls one of one input is set.
  ASSERT_FALSE(io.IncrementNumberOfInputFields());
  ASSERT_FALSE(io.IncrementNumberOfInputFieldsSet());
  ResourceState ioLocked = io.Clone();
  ioLocked.LockInputs();
  // Both copies have one of one input set; only the lock differs. Inputs count as all set once
  // they are locked as well, so the lock alone triggers the event.
  ResourceStateChange a(ResourceID(1), io.Clone(), ioLocked.Clone(), true);
  EXPECT_TRUE(a.IsInputsBecameLocked());
  EXPECT_TRUE(a.IsAllInputsBecameSet());
  EXPECT_TRUE(a.HasStateChanges());

  ResourceState svc = model::NewServiceResourceState(kType, std::nullopt, T(1000));
  ResourceState svcDone = svc.Clone();
  ASSERT_FALSE(svcDone.IncrementNumberOfOutputFields());
  ASSERT_FALSE(svcDone.IncrementNumberOfOutputFieldsSet());
  ResourceStateChange b(ResourceID(2), svc.Clone(), svcDone.Clone(), true);
  // A service resource locks both sets at creation: with no outputs the old
  // copy already had all of them set, so nothing became set; inputs never do
  // without the IO feature.
  EXPECT_FALSE(b.IsAllInputsBecameSet());
  EXPECT_FALSE(b.IsAllOutputsBecameSet());
  // The same new copy as in b, but with no old copy that already had all outputs set, so here the
  // event does fire.
  ResourceStateChange c(ResourceID(3), ResourceState(), svcDone.Clone(), true);
  EXPECT_TRUE(c.IsAllOutputsBecameSet());
  EXPECT_TRUE(c.IsCreate());
  EXPECT_FALSE(c.IsAllInputsBecameSet());

  ResourceState structural = model::NewStructuralResourceState(kType, std::nullopt, T(1000));
  ResourceState dup = structural.Clone();
  dup.SetStatusDuplicate(ResourceID(7));
  ResourceStateChange d(ResourceID(4), structural.Clone(), dup.Clone(), true);
  EXPECT_TRUE(d.IsResourceBecameDuplicate());
  EXPECT_TRUE(d.IsStatusChanged());
  // Duplicate on both sides: the predicate reports the transition, not the status itself.
  ResourceStateChange e(ResourceID(5), dup.Clone(), dup.Clone(), true);
  EXPECT_FALSE(e.IsResourceBecameDuplicate());
  EXPECT_FALSE(e.HasChanges());
}

TEST_F(WorkingSetTest, ChangeSummaryEventsComeFromTheCopies) {
  ResourceState structural = model::NewStructuralResourceState(kType, std::nullopt, T(1000));
  ResourceState dup = structural.Clone();
  dup.SetStatusDuplicate(ResourceID(7));
  ResourceState io = model::NewEphemeralResourceState(kType, std::nullopt, T(1000));
  ResourceState ioLocked = io.Clone();
  ioLocked.LockInputs();
  ResourceState svcSet = model::NewServiceResourceState(kType, std::nullopt, T(1000));
  ASSERT_FALSE(svcSet.IncrementNumberOfOutputFields());
  ASSERT_FALSE(svcSet.IncrementNumberOfOutputFieldsSet());
  ResourceState deleted = io.Clone();
  deleted.SetDeleted(T(2000));

  using E = model::ResourceEvents;
  struct Case {
    const char* name;
    ResourceState old;
    ResourceState nw;
    E want;
  } cases[] = {
      {"new to duplicate", structural.Clone(), dup.Clone(), E{.ResourceDuplicate = true}},
      {"duplicate stays duplicate", dup.Clone(), dup.Clone(), E{}},
      // No inputs, so locking the inputs of an IO resource sets them all.
      {"inputs locked", io.Clone(), ioLocked.Clone(),
       E{.InputsLocked = true, .AllInputsSet = true}},
      {"created service", ResourceState(), svcSet.Clone(),
       E{.ResourceCreated = true,
         .InputsLocked = true,
         .OutputsLocked = true,
         .AllOutputsSet = true}},
      {"deleted", io.Clone(), deleted.Clone(), E{.ResourceDeleted = true}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceStateChange rc(ResourceID(1), c.old.Clone(), c.nw.Clone(), true);
    model::ResourceChangeSummary s = rc.CreateChangeSummary();
    // Compares all event flags of the summary at once, so an unexpected event fails a case just as
    // a missing one does.
    EXPECT_EQ(static_cast<const E&>(s), c.want);
    EXPECT_EQ(s.ResourceID, ResourceID(1));
    EXPECT_EQ(s.ResourceType, kType);
  }
  // The two copies are equal, so the ready event and the notification can come only from the
  // forced flag.
  ResourceStateChange ready(ResourceID(2), dup.Clone(), dup.Clone(), true);
  ready.ForceEventResourceReady();
  EXPECT_TRUE(ready.CreateChangeSummary().ResourceReady);
  EXPECT_TRUE(ready.CanProduceNotifications());
}

TEST_F(WorkingSetTest, FieldChangesOfASummaryAreTheClientChanges) {
  auto tx = Open();
  ResourceID rid(6);
  ResourceStateChange* rc =
      tx->setNewResourceState(rid, model::NewEphemeralResourceState(kType, std::nullopt, T(1000)));
  ASSERT_TRUE(tx->setFieldState(rid.Field("in"), Field(model::FieldTypeInput)));
  // Looking a field up is enough to enter it in the resource's list, here with both copies absent.
  ASSERT_TRUE(tx->getFieldStateChange(rid.Field("untouched")));
  model::ResourceChangeSummary s = rc->CreateChangeSummary();
  EXPECT_TRUE(s.FieldCreated);
  auto fields = rc->FieldChangeSummaries();
  // Two fields are listed, but "untouched" has no change to show a client, which leaves "in"
  // alone.
  ASSERT_EQ(fields.size(), 1u);
  const model::FieldChange& fc = fields.at(rid.Field("in"));
  // An absent copy becomes an empty optional, and that is how a reader of the summary recognises a
  // created field.
  EXPECT_FALSE(fc.Old.has_value());
  ASSERT_TRUE(fc.New.has_value());
  EXPECT_EQ(fc.New->FieldType(), model::FieldTypeInput);
  EXPECT_TRUE(fc.IsCreated());
}

}  // namespace
}  // namespace orvane::core::transaction
