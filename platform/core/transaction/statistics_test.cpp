/*
 * Checks the cost counters a transaction keeps about its own work, through a table of cases. Each
 * case seeds storage, performs operations on an open transaction and returns the totals it
 * expects; the loop at the end runs the table with collection on and again with it off, where
 * every counter must stay zero. In the weights expected here a storage read or write costs 10, a
 * read adds 1 for each full 102400 bytes, and a lookup served from the working set costs 1. The
 * most referenced resource is tracked separately, from the counts met when holders are added or
 * removed.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/core/transaction/listeners.h"
#include "platform/core/transaction/test_support.h"
#include "platform/core/transaction/tx.h"

namespace orvane::core::transaction {
namespace {

using model::ResourceID;

const model::ResourceType kCountedType{"test/thing", "1"};

db::Time T(int64_t ms) { return db::Time::FromUnixMilli(ms); }

// Every counter in one line, so that a failure shows them all.
std::string Text(const Statistics& s) {
  // The state pointer is printed only as set or not set, so the addresses the cases put in
  // LastKnownState matter just for being non-null.
  const MostReferencedResource& m = s.MostReferenced;
  return fmt::format(
      "weight={} resourceReads={} fieldReads={} dbReads={}/{}B dbWrites={}/{}B "
      "mostReferenced={{{} refCount={} type={} kind={} dataSize={} state={}}}",
      s.Weight, s.TotalResourceReads, s.TotalFieldReads, s.TotalDBReadCount, s.TotalDBReadBytes,
      s.TotalDBWriteCount, s.TotalDBWriteBytes, m.ID.String(), m.RefCount, m.Type.String(),
      m.Kind.String(), m.DataSize, m.LastKnownState != nullptr);
}

// The helpers put records straight into storage, before the measured transaction opens, so seeding
// never shows up in its counters.
class StatisticsTest : public testing::EngineTest {
 protected:
  // A stored ephemeral resource with data of size bytes.
  model::ResourceState StoreResource(ResourceID id, size_t size) {
    // Returned so that a case can take its expected byte total from the size of the very record it
    // stored.
    auto s = model::NewEphemeralResourceState(kCountedType, db::Bytes(size, 'x'), T(1000));
    Store(model::ResourceStateKey(id), s);
    return s;
  }
  // Stores the field alone. Loading a field also loads its resource, so a case that reads one
  // stores the resource as well.
  model::FieldState StoreField(const model::FieldID& fid) {
    auto s = model::NewEmptyFieldState(model::FieldTypeDynamic, T(1000));
    Store(model::FieldStateKey(fid), s);
    return s;
  }
};

TEST_F(StatisticsTest, CountedOnlyWithCollectStatisticsOn) {
  // Just the first of these ever gets a stored state; the other two stand for lookups and holds on
  // resources that have none.
  const ResourceID stored(1), missing(2), other(3);
  const model::FieldID field = stored.Field("f");
  // What the cases store before their transaction opens.
  model::ResourceState r;
  // Filled by a case's store step and read by its run step, both of which capture them by
  // reference, so they must outlive the table.
  model::FieldState a, b, c;
  model::ResourceIDToNames names{{model::ResourceName("n")}, stored};
  // The name must point back at the same resource: on removal, a name that belongs to another
  // resource is skipped and its record would not be counted as dropped.
  auto nameIndex = model::NewResourceIndex(names.Names[0], model::TableResourceNameToID, stored);
  struct Case {
    std::string name;
    std::function<void()> store;
    // Runs the operations and returns the counters expected with
    // collectStatistics on.
    std::function<Statistics(Tx&)> run;
  };
  auto none = [] {};
  std::vector<Case> cases = {
      {"a stored resource read twice: one storage read, the second one served in memory",
       [&] { r = StoreResource(stored, 250000); },
       [&](Tx& tx) {
         EXPECT_TRUE(tx.getResourceStateChange(stored));
         EXPECT_TRUE(tx.getResourceStateChange(stored));
         // 250000 data bytes plus a small header divided by 102400 give 2 after rounding down, so
         // the total weight is 10 for the read, 2 for the blocks and 1 for the repeat: 13.
         EXPECT_EQ(r.Size() / 102400, 2u) << "the record spans two full blocks";
         return Statistics{.Weight = 1 + 10 + 2,
                           .TotalResourceReads = 2,
                           .TotalDBReadCount = 1,
                           .TotalDBReadBytes = r.Size()};
       }},
      {"a lookup that finds nothing costs a read of no bytes", none,
       [&](Tx& tx) {
         // Finding nothing is not an error: the call still yields an entry, and the storage read
         // is paid for in full.
         EXPECT_TRUE(tx.getResourceStateChange(missing));
         return Statistics{.Weight = 10, .TotalResourceReads = 1, .TotalDBReadCount = 1};
       }},
      {"a stored field read twice, with its resource",
       [&] {
         // Empty data keeps the record far below one block, so that size adds nothing to the
         // weight.
         r = StoreResource(stored, 0);
         a = StoreField(field);
       },
       [&](Tx& tx) {
         // The first call reads the field and its resource for 20, the second finds the field in
         // memory for 1, and the resource isn't looked up again.
         EXPECT_TRUE(tx.getFieldStateChange(field));
         EXPECT_TRUE(tx.getFieldStateChange(field));
         return Statistics{.Weight = 10 + 10 + 1,
                           .TotalResourceReads = 1,
                           .TotalFieldReads = 2,
                           .TotalDBReadCount = 2,
                           .TotalDBReadBytes = a.Size() + r.Size()};
       }},
      {"loading all fields counts every record the scan meets, a held one as no bytes",
       [&] {
         r = StoreResource(stored, 0);
         a = StoreField(stored.Field("a"));
         b = StoreField(stored.Field("b"));
         c = StoreField(stored.Field("c"));
       },
       [&](Tx& tx) {
         // Loads one field ahead of the scan, so that the scan meets a record the working set
         // already holds.
         EXPECT_TRUE(tx.getFieldStateChange(stored.Field("b")));
         EXPECT_TRUE(tx.loadAllFieldsForResource(stored));
         // b with its resource, the resource again from the working set,
         // then the scan over a, b and c.
         return Statistics{.Weight = 10 + 10 + 1 + 3 * 10,
                           .TotalResourceReads = 2,
                           .TotalFieldReads = 1 + 3,
                           .TotalDBReadCount = 2 + 3,
                           .TotalDBReadBytes = r.Size() + a.Size() + b.Size() + c.Size()};
       }},
      {"deleting a record under a 10-byte key", none,
       [&](Tx& tx) {
         // Nothing was stored under this key, yet the deletion counts as a write. Its bytes are
         // those of the key alone.
         EXPECT_FALSE(tx.dropResourceState(stored));
         return Statistics{.Weight = 10, .TotalDBWriteCount = 1, .TotalDBWriteBytes = 10};
       }},
      {"a resource that leaves storage: its names are read, then every record dropped",
       [&] {
         r = StoreResource(stored, 0);
         Store(names.Key(), names.Value());
         Store(nameIndex.Key(), nameIndex.Value());
       },
       [&](Tx& tx) {
         // The stored state has to be loaded first: an emptied new state on top of an existing old
         // one is what makes the change a removal from storage.
         auto rc = tx.getResourceStateChange(stored);
         EXPECT_TRUE(rc);
         (*rc)->MutableNew() = model::ResourceState();
         EXPECT_FALSE(tx.postWriteStates());
         // The lookup and the list of names; the name record, the list and
         // the state dropped.
         return Statistics{.Weight = 10 + 10 + 3 * 10,
                           .TotalResourceReads = 1,
                           .TotalDBReadCount = 2,
                           .TotalDBReadBytes = r.Size() + names.Key().Size() + names.Value().Size(),
                           .TotalDBWriteCount = 3,
                           .TotalDBWriteBytes = nameIndex.Key().Size() + names.Key().Size() + 10};
       }},
      {"a created root is written with its type index at commit", none,
       [&](Tx& tx) {
         auto id = tx.CreateRoot(kCountedType);
         EXPECT_TRUE(id);
         EXPECT_FALSE(tx.Commit());
         // The working set can still be inspected after the commit, which gives the size of the
         // state that was written.
         const model::ResourceState& s = tx.resourceStateChanges().at(*id)->New();
         // The commit's lookups are all served by the working set.
         uint64_t lookups = tx.statistics().TotalResourceReads;
         // The type index record has no value, so its key is all it adds to the bytes; the state
         // adds its 10-byte key and its own size.
         return Statistics{
             .Weight = lookups + 2 * 10,
             .TotalResourceReads = lookups,
             .TotalDBWriteCount = 2,
             .TotalDBWriteBytes =
                 10 + s.Size() + model::NewResourceTypeIndex(kCountedType, *id).Size()};
       }},
      {"of two resources seen with the same highest count the later one is recorded", none,
       [&](Tx& tx) {
         auto a = tx.CreateEphemeralResource(kCountedType, {});
         // The data is three bytes, a letter between two quote marks, which is where the expected
         // data size of 3 comes from.
         auto b = tx.CreateValueResource(kCountedType, {false, db::Bytes{'"', 'v', '"'}});
         EXPECT_TRUE(a && b);
         EXPECT_FALSE(addResourceHolder(tx, *a, 2));
         EXPECT_FALSE(addResourceHolder(tx, *b, 2));
         // Starting from the actual counters leaves the most referenced resource as the one thing
         // this case checks.
         Statistics want = tx.statistics();
         want.MostReferenced = {.ID = *b,
                                .Type = kCountedType,
                                .Kind = model::ResourceKindValue,
                                .RefCount = 2,
                                .DataSize = 3,
                                .LastKnownState = &tx.resourceStateChanges().at(*b)->New()};
         return want;
       }},
      {"a count read for a resource outside the working set names it without a state", none,
       [&](Tx& tx) {
         // The call is expected to return an error, but the count of 5 is offered before it fails.
         // Without an entry, type, kind and data size keep their defaults.
         EXPECT_TRUE(addResourceHolder(tx, other, 5)) << "it has no entry";
         return Statistics{.MostReferenced = {.ID = other, .RefCount = 5}};
       }},
      {"a lower count than the recorded one changes nothing", none,
       [&](Tx& tx) {
         auto a = tx.CreateEphemeralResource(kCountedType, {});
         EXPECT_TRUE(a);
         EXPECT_FALSE(addResourceHolder(tx, *a, 3));
         // This count of 1 is offered too, although the call fails, and it must not displace the 3
         // already recorded.
         EXPECT_TRUE(addResourceHolder(tx, other, 1)) << "it has no entry";
         Statistics want = tx.statistics();
         want.MostReferenced = {.ID = *a,
                                .Type = kCountedType,
                                .Kind = model::ResourceKindEphemeral,
                                .RefCount = 3,
                                .LastKnownState = &tx.resourceStateChanges().at(*a)->New()};
         return want;
       }},
      {"a release offers the count it leaves",
       [&] {
         r = StoreResource(stored, 4);
         // Seeds ten holds, so that releasing one leaves nine, which is the number the case
         // expects to see recorded.
         Store(model::ResourceRefCounter(stored), db::UInt64(10));
       },
       [&](Tx& tx) {
         auto rc = tx.getResourceStateChange(stored);
         EXPECT_TRUE(rc);
         EXPECT_FALSE(removeResourceHolder(tx, **rc, 1));
         // The single read is the resource's own lookup; reading and lowering the reference
         // counter adds neither weight nor storage reads or writes here.
         return Statistics{.Weight = 10,
                           .TotalResourceReads = 1,
                           .TotalDBReadCount = 1,
                           .TotalDBReadBytes = r.Size(),
                           .MostReferenced = {.ID = stored,
                                              .Type = kCountedType,
                                              .Kind = model::ResourceKindEphemeral,
                                              .RefCount = 9,
                                              .DataSize = 4,
                                              .LastKnownState = &(*rc)->New()}};
       }},
  };
  for (bool on : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (on ? " (on)" : " (off)"));
      // The test framework has already run SetUp once for the whole test, so that environment is
      // torn down first and each case starts with nothing left from the previous one. The last
      // environment is torn down by the framework.
      TearDown();
      SetUp();
      // The switch goes between SetUp and MakeFactory, so that the factory behind Open is built
      // with it.
      settings_.SetCollectStatistics(on);
      MakeFactory();
      c.store();
      auto tx = Open();
      // The operations and their inner checks run in both modes, so switching collection off must
      // not change what they do; only the returned totals are ignored then.
      Statistics want = c.run(*tx);
      EXPECT_EQ(Text(tx->statistics()), Text(on ? want : Statistics{}));
      // Comes after the comparison, and also follows the case that has already committed its
      // transaction.
      tx->Discard();
    }
  }
}

}  // namespace
}  // namespace orvane::core::transaction
