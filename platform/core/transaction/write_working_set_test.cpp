#include <gtest/gtest.h>

#include "platform/core/transaction/test_support.h"
#include "platform/core/transaction/tx.h"
#include "platform/model/identities.h"

namespace orvane::core::transaction {
namespace {

model::TopologicalID TID(uint8_t first, uint8_t last) {
  model::TopologicalID::Array b{};
  b[0] = first;
  b[15] = last;
  return model::TopologicalID(b);
}

class RawRecordsTest : public testing::EngineTest {
 protected:
  bool Exists(const db::Key& key) {
    auto t = db_->NewTransaction(kxctx::Context::Background(), "probe", false);
    auto got = t->KeyExists(key);
    t->Discard();
    EXPECT_TRUE(got.has_value());
    return got.value_or(false);
  }
};

// The two links share a field TID as key but live in their own tables: a
// drop of one must leave the other, and the assigned-TID drop must reach
// the same record as the link drop.
TEST_F(RawRecordsTest, LinkDropsRemoveOnlyTheirOwnTable) {
  const model::TopologicalID field = TID(0x00, 1), parent = TID(0x01, 2), assigned = TID(0x00, 3);
  model::FieldTIDtoParentTID parentLink(field, parent);
  model::FieldTIDtoAssignedTID assignedLink(field, assigned);
  Store(parentLink.Key(), parentLink.Value());
  Store(assignedLink.Key(), assignedLink.Value());

  auto tx = Open();
  ASSERT_FALSE(tx->dropTIDtoTID(assignedLink));
  ASSERT_FALSE(tx->Commit());
  EXPECT_FALSE(Exists(assignedLink.Key()));
  EXPECT_TRUE(Exists(parentLink.Key()));

  Store(assignedLink.Key(), assignedLink.Value());
  tx = Open();
  ASSERT_FALSE(tx->dropTIDtoTID(parentLink));
  ASSERT_FALSE(tx->Commit());
  EXPECT_FALSE(Exists(parentLink.Key()));
  EXPECT_TRUE(Exists(assignedLink.Key()));

  tx = Open();
  ASSERT_FALSE(tx->dropTIDtoAssigned(field));
  // A record that is gone already drops without error.
  ASSERT_FALSE(tx->dropTIDtoAssigned(field));
  ASSERT_FALSE(tx->Commit());
  EXPECT_FALSE(Exists(assignedLink.Key()));
}

TEST_F(RawRecordsTest, ParentLinkFromResourceTIDStopsTheProcess) {
  auto tx = Open();
  model::FieldTIDtoParentTID wrong(TID(0x01, 1), TID(0x01, 2));
  try {
    (void)tx->dropTIDtoTID(wrong);
    FAIL() << "no fault";
  } catch (const kxerr::Fault& f) {
    EXPECT_EQ(f.error().Text(), "illegal argument: field Topological ID is required");
  }
  // An assigned link takes either kind of TID as its key.
  model::FieldTIDtoAssignedTID assigned(TID(0x01, 1), TID(0x00, 2));
  EXPECT_FALSE(tx->dropTIDtoTID(assigned));
  tx->Discard();
}

}  // namespace
}  // namespace orvane::core::transaction
