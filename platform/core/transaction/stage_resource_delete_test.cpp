/*
 * Checks the two steps of a deletion, marking and removal, through what each leaves in storage.
 * Marking hides the resource from listings, clears fields that never got a value and fires an
 * event; removal drops the remaining records. Some tests write states straight into storage with
 * Store, so that they start from an exact record. Each result is read in a new transaction, except
 * the refusal, which is the error text of the commit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/core/transaction/stage_test_support.h"
#include "platform/core/transaction/tx.h"
#include "platform/model/filters.h"
#include "platform/model/system_events.h"
#include "platform/model/tx_info.h"

namespace orvane::core::transaction {
namespace {

using model::ResourceID;
using model::ResourceName;

const db::Time kCreatedAt = db::Time::FromUnixMilli(1700000000000);

using WriteTest = testing::WriteTest;

TEST_F(WriteTest, DeletionMarksFirstAndRemovalDropsEverythingOfTheResource) {
  settings_.EnableResourceMetadata(std::make_shared<ResourceMetadataFabric>(model::TableResourceMetadata));
  MakeFactory();
  // Taken before root exists, so the comparison at the end reveals any record that the removal
  // leaves behind.
  auto empty = GraphKeys();
  ResourceID root;
  {
    auto tx = Open();
    root = *tx->CreateRoot(t_);
    ASSERT_FALSE(tx->CreateField(root.Field("d"), model::FieldTypeDynamic));
    ASSERT_FALSE(tx->ResourceNameSet(root, ResourceName("n")));
    auto md = tx->ResourceMetadata(root, {});
    ASSERT_TRUE(md);
    ASSERT_FALSE((*md)->SetValue(db::UInt64(1), db::UInt64(2)));
    ASSERT_FALSE(tx->Commit());
  }
  uint64_t deletingTx = 0;
  {
    auto tx = Open();
    ASSERT_FALSE(tx->DeleteResource(root));
    // Read before the commit, because the events are looked up by the ID of the transaction that
    // fired them.
    deletingTx = tx->ID();
    ASSERT_FALSE(tx->Commit());
  }
  {
    auto ro = Open(false);
    auto info = ro->GetResourceInfo(root, {});
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->DeletedTime().IsUnset());
    EXPECT_TRUE(Listed(*ro).empty());
    // Names, metadata and fields stay until the resource is removed.
    EXPECT_EQ(*ro->ResourceNameGet(ResourceName("n")), root);
    EXPECT_TRUE(*ro->FieldExists(root.Field("d")));
    ro->Discard();
  }
  auto events = Events(deletingTx);
  // A single event means that marking this root released neither a topological ID nor an original;
  // only the closing event was fired.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, model::EventDeleteResource);

  // A list written before names were kept true may still carry a name that
  // now belongs to another resource; the removal leaves that one alone.
  const ResourceID other = model::NewResourceId(true, 500);
  Store(model::NewResourceIndex(ResourceName("moved"), model::TableResourceNameToID, other).Key(), db::UInt64(other.Uint64()));
  model::ResourceIDToNames stale{{ResourceName("n"), ResourceName("moved")}, root};
  Store(stale.Key(), stale.Value());
  {
    // What the deferred deletion does: the resource leaves the database.
    auto tx = Open();
    (*tx->getResourceStateChange(root))->SetRemoveFromDB();
    ASSERT_FALSE(tx->Commit());
  }
  auto ro = Open(false);
  EXPECT_EQ(*ro->ResourceNameGet(ResourceName("moved")), other);
  EXPECT_FALSE(*ro->ResourceNameExists(ResourceName("n")));
  ro->Discard();
  std::vector<db::Bytes> left = GraphKeys();
  std::vector<db::Bytes> want = empty;
  auto movedKey = db::MarshalField(model::NewResourceIndex(ResourceName("moved"), model::TableResourceNameToID, other).Key());
  ASSERT_TRUE(movedKey);
  // Vector equality depends on order, so this key must come after those of the first snapshot.
  want.push_back(*movedKey);
  EXPECT_EQ(left, want);
}

// The two fields show both results of resetting an unresolved field to its old state. Field b has
// no old state and vanishes with the commit; field a has one, so its record stays, but without its
// reference to 7.
TEST_F(WriteTest, DeletedResourceLosesUnresolvedFieldChanges) {
  const ResourceID root = model::NewResourceId(true, 100);
  Store(model::ResourceStateKey(root), model::NewRootResourceState(t_, std::nullopt, kCreatedAt));
  Store(model::NewResourceTypeIndex(t_, root), db::Empty());
  model::FieldState stored = model::NewEmptyFieldState(model::FieldTypeDynamic, kCreatedAt);
  stored.AssignResourceRef(ResourceID(7));
  Store(model::FieldStateKey(root.Field("a")), stored);

  auto tx = Open();
  ASSERT_FALSE(tx->CreateField(root.Field("b"), model::FieldTypeDynamic));
  ASSERT_FALSE(tx->DeleteResource(root));
  ASSERT_FALSE(tx->Commit());

  auto ro = Open(false);
  EXPECT_FALSE(*ro->FieldExists(root.Field("b")));
  auto a = ro->getFieldStateChange(root.Field("a"));
  ASSERT_TRUE(a);
  // In a new transaction Old() is the stored record, so this checks what the deletion wrote.
  EXPECT_TRUE((*a)->Old().Reference().IsEmpty());
  EXPECT_FALSE((*a)->Old().IsAbsent());
  ro->Discard();
}

TEST_F(WriteTest, HeldResourceCannotBeMarkedDeleted) {
  const ResourceID root = model::NewResourceId(true, 100);
  Store(model::ResourceStateKey(root), model::NewRootResourceState(t_, std::nullopt, kCreatedAt));
  // The check asks whether a counter record exists under the resource's prefix and does not look
  // at its number.
  Store(model::ResourceRefCounter(root), db::UInt64(1));
  auto tx = Open();
  // Marks the state change directly, so the refusal is the one made by the commit stage. The
  // expected text carries one prefix for each wrapping on the way out.
  tx->markResourceDeleted(**tx->getResourceStateChange(root));
  EXPECT_EQ(tx->Commit().Text(),
            "cannot handle post processing: cannot handle resource delete: unexpected state: delete of resource "
            "supported by other objects");
  tx->Discard();
}

}  // namespace
}  // namespace orvane::core::transaction
